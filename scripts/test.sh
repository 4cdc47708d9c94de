#!/usr/bin/env bash
# Builds the kit and runs every test (GoogleTest programs and the kit's
# self-tests) under CTest.
#   BUILD_DIR        build folder (default: build-test, a folder of its own: it is
#                    built with crash points, which an install must not have)
#   SANITIZE=1       build with AddressSanitizer and UndefinedBehaviorSanitizer
#   SANITIZE=thread  build with ThreadSanitizer; any report fails its test
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build-test}
SAN=OFF; TSAN=OFF; BENCH=ON; EXTRA=()
# The sanitizer builds check the tests; the benchmarks are built once, in the
# normal build. The thread build stays lean: no Python module (the
# interpreter cannot load the ThreadSanitizer runtime after its start).
case "${SANITIZE:-0}" in
  1) SAN=ON; BENCH=OFF ;;
  thread) TSAN=ON; BENCH=OFF; EXTRA=(-DZULTA_PYTHON=OFF) ;;
esac
# The test build compiles the crash points in, for the crash recovery tests.
cmake -S . -B "$BUILD_DIR" -G Ninja -DZULTA_SANITIZE=$SAN -DZULTA_TSAN=$TSAN -DZULTA_BENCH=$BENCH \
  -DZULTA_CRASH_POINTS=ON "${EXTRA[@]}"
cmake --build "$BUILD_DIR"
JOBS=${JOBS:-$(nproc)}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
