#!/usr/bin/env bash
# Installs the optional libraries that the side-by-side benchmarks time the
# kit against (bench/bench_vs_*.cpp, bench/compare_*.cpp).  The build never needs them: each one
# is used only when it is found.
set -euo pipefail
exec bash "$(dirname "$0")/deps.sh" libmsgpack-dev libflatbuffers-dev flatbuffers-compiler \
  libpugixml-dev libtinyxml2-dev libxml2-dev libzmq3-dev
