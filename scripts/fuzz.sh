#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/fuzz_*.cpp) with clang and runs each for
# FUZZ_SECONDS seconds (default 20) on a small seed corpus made here.
#   FUZZ_BUILD_DIR  build folder (default: build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
SECONDS_EACH=${FUZZ_SECONDS:-20}
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DZULTA_FUZZ=ON -DZULTA_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

targets=()
for src in fuzz/fuzz_*.cpp; do
  [ -e "$src" ] || continue
  targets+=("$(basename "$src" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build "$BUILD_DIR" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Seeds: a few small documents and texts that every target can start from.
seeds="$work/seeds"
mkdir -p "$seeds"
printf '%s' '<library name="central" open="true"><book id="b1" lang="en"><title>Hello World</title><author>Ixo</author></book></library>' >"$seeds/doc.xml"
printf '%s' '<?xml version="1.0" encoding="utf-8"?><setup><track a=1 b='"'"'2'"'"' c/><!-- c --></setup>' >"$seeds/decl.xml"
printf '%s' '<!DOCTYPE x [ <!ENTITY e "v"> ]><a>&lt;&#65;&#x42;<![CDATA[<&>]]></a>' >"$seeds/doctype.xml"
printf '%s' '{"key": [1, 2.5, "text", {"inner": null}], "b": true}' >"$seeds/json.txt"
printf '%s' 'TWFuIGlzIGRpc3Rpbmd1aXNoZWQ=' >"$seeds/b64.txt"
printf 'a\xc3\xa9\xe0\x00b' >"$seeds/bytes.bin"

# Seeds of one target: deeply nested messages and documents, hostile texts.
python3 scripts/fuzz_seeds.py "$work/target_seeds"

status=0
for t in "${targets[@]}"; do
  echo "--- $t (${SECONDS_EACH}s)"
  corpus="$work/corpus_$t"
  mkdir -p "$corpus"
  cp "$seeds"/* "$corpus"/
  # A target's own seeds join its corpus; those longer than the fuzzing
  # length (deep nesting) are run once on their own instead, as mutating
  # inputs that long would slow the whole run.
  if [ -d "$work/target_seeds/$t" ]; then
    long=()
    for f in "$work/target_seeds/$t"/*; do
      if [ "$(stat -c %s "$f")" -gt 4096 ]; then long+=("$f"); else cp "$f" "$corpus"/; fi
    done
    if [ ${#long[@]} -gt 0 ] && ! "$BUILD_DIR/fuzz/$t" -timeout=60 -rss_limit_mb=4096 \
        "${long[@]}" >"$work/$t.seeds.log" 2>&1; then
      echo "FAILED: $t on a seed"
      tail -60 "$work/$t.seeds.log"
      status=1
    fi
  fi
  if ! "$BUILD_DIR/fuzz/$t" -max_total_time="$SECONDS_EACH" -max_len=4096 -rss_limit_mb=4096 \
      -timeout=10 -print_final_stats=1 -artifact_prefix="$work/$t-" "$corpus" >/dev/null 2>"$work/$t.log"; then
    echo "FAILED: $t"
    tail -60 "$work/$t.log"
    mkdir -p fuzz-artifacts
    cp "$work/$t"-* fuzz-artifacts/ 2>/dev/null || true
    status=1
  else
    grep -E "stat::number_of_executed_runs|Done" "$work/$t.log" | tail -2 || true
  fi
done
exit $status
