#!/usr/bin/env bash
# Runs .ci/run from a fresh clone while stress-ng keeps all but two cores busy
# with CPU, memory and cache pressure, RUNS times in a row, and prints each
# result and how long it took.
#   RUNS      number of runs (default 1)
#   SOURCE    repository to clone (default: this checkout)
#   BRANCH    branch to clone (default: the checkout's current branch)
#   VM_BYTES  memory each of the two memory workers churns (default 2G)
#   WORK      folder for the clones and logs (default: a new folder in /tmp)
#   ISOLATE_SHM  1: run CI with a private /dev/shm (default when root and
#                unshare is there), so that other copies of the test suite
#                on the same machine, which use the same ports, cannot meet
#                this run's shared memory
# Builds run with at most CMAKE_BUILD_PARALLEL_LEVEL jobs (default 4).
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-1}
SOURCE=${SOURCE:-$here}
BRANCH=${BRANCH:-$(git -C "$here" rev-parse --abbrev-ref HEAD)}
VM_BYTES=${VM_BYTES:-2G}
WORK=${WORK:-$(mktemp -d /tmp/ci-under-load.XXXXXX)}
mkdir -p "$WORK"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

if ! command -v stress-ng >/dev/null 2>&1; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y stress-ng
fi

if [ -z "${ISOLATE_SHM:-}" ]; then
  ISOLATE_SHM=0
  [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && ISOLATE_SHM=1
fi
run_ci() {
  if [ "$ISOLATE_SHM" = 1 ]; then
    unshare --mount --propagation private bash -c \
      'mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec bash .ci/run'
  else
    bash .ci/run
  fi
}

# Two memory workers and one cache worker are busy cores too; CPU workers
# fill the rest, leaving two cores.
cores=$(nproc)
cpu=$((cores - 2 - 3))
((cpu < 1)) && cpu=1

stress_pid=""
stop_stress() {
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null
    wait "$stress_pid" 2>/dev/null
    stress_pid=""
  fi
}
trap stop_stress EXIT

failed=0
summary=()
for ((run = 1; run <= RUNS; run++)); do
  dir="$WORK/run$run"
  rm -rf "$dir"
  if ! git clone -q --branch "$BRANCH" "$SOURCE" "$dir/src"; then
    echo "run $run: clone failed"
    exit 2
  fi
  stress-ng --cpu "$cpu" --vm 2 --vm-bytes "$VM_BYTES" --cache 1 --timeout 0 --quiet &
  stress_pid=$!
  start=$(date +%s)
  (cd "$dir/src" && run_ci) >"$dir/ci.log" 2>&1
  rc=$?
  took=$(($(date +%s) - start))
  stop_stress
  result=PASS
  ((rc != 0)) && { result=FAIL; failed=$((failed + 1)); }
  line=$(printf 'run %d: %s in %dm%02ds (log %s)' "$run" "$result" $((took / 60)) $((took % 60)) "$dir/ci.log")
  summary+=("$line")
  echo "$line"
  if ((rc != 0)); then
    grep -E "tests passed|\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|ERROR: |WARNING: ThreadSanitizer" "$dir/ci.log" | head -20
  fi
done
echo "=== $RUNS loaded run(s), $failed failed, stress-ng --cpu $cpu --vm 2 --vm-bytes $VM_BYTES --cache 1 on $cores cores, private /dev/shm: $ISOLATE_SHM"
printf '%s\n' "${summary[@]}"
exit $((failed != 0))
