#!/usr/bin/env bash
# Builds the kit and runs its main program: the self-test driver, which runs
# the default set of the kit's embedded self-tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja
cmake --build "$BUILD_DIR" --target ZULTATest
"$BUILD_DIR"/ZULTATest "$@"
