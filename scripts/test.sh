#!/usr/bin/env bash
# Builds the kit and runs every test (GoogleTest programs and the kit's
# self-tests) under CTest.
#   BUILD_DIR   build folder (default: build)
#   SANITIZE=1  build with AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build}
SAN=OFF; BENCH=ON
# The sanitizer build checks the tests; the benchmarks are built once, in the
# normal build.
[ "${SANITIZE:-0}" = 1 ] && { SAN=ON; BENCH=OFF; }
cmake -S . -B "$BUILD_DIR" -G Ninja -DZULTA_SANITIZE=$SAN -DZULTA_BENCH=$BENCH
cmake --build "$BUILD_DIR"
JOBS=${JOBS:-$(nproc)}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
