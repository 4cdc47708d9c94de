#!/usr/bin/env bash
# Installs the optional libraries that the side-by-side benchmarks time the
# kit against (bench/bench_vs_*.cpp).  The build never needs them: each one
# is used only when it is found.
set -euo pipefail
pkgs=(libmsgpack-dev libflatbuffers-dev flatbuffers-compiler libpugixml-dev libtinyxml2-dev libxml2-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
