#!/usr/bin/env bash
# Runs tests while stress-ng keeps the machine busy with CPU, memory and
# cache workers, RUNS times in a row, and prints each result and how long it
# took. By default each run is .ci/run in a fresh clone; with TESTS set it is
# the tests of built folders that the pattern picks.
#   RUNS      number of runs (default 1)
#   LOAD      workers per core (default: workers on all but two cores); LOAD=4
#             makes four times as many workers as cores: an eighth of them
#             memory workers, an eighth cache workers, the rest CPU workers
#   VM_BYTES  memory each memory worker churns (default: 2G, and with LOAD set
#             at most a quarter of the available memory over all of them)
#   TESTS     a ctest pattern (-R): each run is these tests of BUILD_DIRS
#             instead of .ci/run, e.g. TESTS='^(MyrSpace|EndToEnd|Memory)'
#   BUILD_DIRS  built folders whose tests TESTS picks (default: build)
#   JOBS      ctest jobs of such a run (default 4)
#   SIDE_CTEST  a built folder: its whole ctest runs over and over beside
#             each run (as a second CI on the machine would), the round under
#             way finished after the run; its results are listed apart
#             (default: none)
#   SOURCE    repository to clone (default: this checkout)
#   BRANCH    branch to clone (default: the checkout's current branch)
#   WORK      folder for the clones and logs (default: a new folder in /tmp)
#   ISOLATE_SHM  1: run each run (and the side ctest) with a private /dev/shm
#                (default when root and unshare is there), so that other
#                copies of the test suite on the same machine cannot meet
#                this run's shared memory
# Builds run with at most CMAKE_BUILD_PARALLEL_LEVEL jobs (default 4).
# The machine may be shared: keep heavy load to short rounds.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-1}
SOURCE=${SOURCE:-$here}
BRANCH=${BRANCH:-$(git -C "$here" rev-parse --abbrev-ref HEAD)}
WORK=${WORK:-$(mktemp -d /tmp/ci-under-load.XXXXXX)}
TESTS=${TESTS:-}
BUILD_DIRS=${BUILD_DIRS:-build}
JOBS=${JOBS:-4}
SIDE_CTEST=${SIDE_CTEST:-}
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
# Runs a command line (bash -c) with a private /dev/shm when asked to.
in_own_shm() {
  if [ "$ISOLATE_SHM" = 1 ]; then
    unshare --mount --propagation private bash -c \
      "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec bash -c \"\$0\"" "$1"
  else
    bash -c "$1"
  fi
}

cores=$(nproc)
if [ -n "${LOAD:-}" ]; then
  total=$((LOAD * cores))
  vm=$((total / 8)); ((vm < 1)) && vm=1
  cache=$((total / 8)); ((cache < 1)) && cache=1
  cpu=$((total - vm - cache)); ((cpu < 1)) && cpu=1
  if [ -z "${VM_BYTES:-}" ]; then
    avail_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
    per=$((avail_kb / 4 / vm))
    ((per > 2097152)) && per=2097152
    ((per < 65536)) && per=65536
    VM_BYTES="${per}K"
  fi
else
  # Two memory workers and one cache worker are busy cores too; CPU workers
  # fill the rest, leaving two cores.
  vm=2; cache=1
  cpu=$((cores - 2 - 3)); ((cpu < 1)) && cpu=1
  VM_BYTES=${VM_BYTES:-2G}
fi
load_line="stress-ng --cpu $cpu --vm $vm --vm-bytes $VM_BYTES --cache $cache on $cores cores"

# A script ended by a signal (even SIGKILL, or SIGTERM while a run is in the
# foreground, when bash runs no exit trap) leaves no workers behind: a
# watcher ends them within a second of the script's end.
script_pid=$$
watch_stress() {
  local s=$1
  while kill -0 "$script_pid" 2>/dev/null && kill -0 "$s" 2>/dev/null; do
    sleep 1
  done
  ((s > 0)) && kill "$s" 2>/dev/null
}
stress_pid=""
watch_pid=""
stop_stress() {
  if [ -n "$watch_pid" ] && ((watch_pid > 0)); then
    kill "$watch_pid" 2>/dev/null
    wait "$watch_pid" 2>/dev/null
  fi
  watch_pid=""
  if [ -n "$stress_pid" ] && ((stress_pid > 0)); then
    kill "$stress_pid" 2>/dev/null
    wait "$stress_pid" 2>/dev/null
  fi
  stress_pid=""
}
# The side ctest: its whole suite over and over until $1.stop appears or the
# script has ended (the round under way is finished); a line per round in $1.
side_pid=""
side_loop() {
  local log=$1 round=0
  while [ ! -e "$log.stop" ] && kill -0 "$script_pid" 2>/dev/null; do
    round=$((round + 1))
    in_own_shm "ctest --test-dir '$SIDE_CTEST' -j $JOBS --output-on-failure" >"$log.$round" 2>&1
    echo "side round $round: rc $? $(grep -E 'tests passed' "$log.$round" | tail -1)" >>"$log"
    grep -E '\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout' "$log.$round" >>"$log"
  done
}
stop_side() {
  if [ -n "$side_pid" ] && ((side_pid > 0)); then
    touch "$1.stop"
    wait "$side_pid" 2>/dev/null
  fi
  side_pid=""
}
dir=""
# Left early, the load goes first; the side ctest's round under way ends on
# its own.
trap 'stop_stress; stop_side "$dir/side.log"' EXIT

failed=0
summary=()
for ((run = 1; run <= RUNS; run++)); do
  dir="$WORK/run$run"
  rm -rf "$dir"
  mkdir -p "$dir"
  if [ -z "$TESTS" ]; then
    if ! git clone -q --branch "$BRANCH" "$SOURCE" "$dir/src"; then
      echo "run $run: clone failed"
      exit 2
    fi
  fi
  stress-ng --cpu "$cpu" --vm "$vm" --vm-bytes "$VM_BYTES" --cache "$cache" --timeout 0 --quiet &
  stress_pid=$!
  watch_stress "$stress_pid" &
  watch_pid=$!
  if [ -n "$SIDE_CTEST" ]; then
    side_loop "$dir/side.log" &
    side_pid=$!
  fi
  start=$(date +%s)
  if [ -z "$TESTS" ]; then
    (cd "$dir/src" && in_own_shm "bash .ci/run") >"$dir/ci.log" 2>&1
    rc=$?
  else
    rc=0
    for b in $BUILD_DIRS; do
      in_own_shm "ctest --test-dir '$b' -R '$TESTS' -j $JOBS --output-on-failure" >>"$dir/ci.log" 2>&1 || rc=1
    done
  fi
  took=$(($(date +%s) - start))
  uptime_line=$(cut -d' ' -f1-3 /proc/loadavg)
  # (The side ctest's round under way ends under the load too.)
  stop_side "$dir/side.log"
  stop_stress
  result=PASS
  ((rc != 0)) && { result=FAIL; failed=$((failed + 1)); }
  line=$(printf 'run %d: %s in %dm%02ds, load at its end %s (log %s)' "$run" "$result" $((took / 60)) \
    $((took % 60)) "$uptime_line" "$dir/ci.log")
  summary+=("$line")
  echo "$line"
  if ((rc != 0)); then
    grep -E "tests passed|\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|ERROR: |WARNING: ThreadSanitizer" "$dir/ci.log" | head -20
  fi
  if [ -f "$dir/side.log" ]; then
    summary+=("  beside it: $(grep -c '^side round' "$dir/side.log") side ctest round(s), log $dir/side.log")
    sed 's/^/  /' "$dir/side.log"
  fi
done
echo "=== $RUNS loaded run(s), $failed failed, $load_line, private /dev/shm: $ISOLATE_SHM"
printf '%s\n' "${summary[@]}"
exit $((failed != 0))
