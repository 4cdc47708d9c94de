#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when some are missing.
set -euo pipefail
# With arguments, installs those Debian packages only (scripts/bench-deps.sh).
if (($#)); then
  pkgs=("$@")
else
  pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev python3-dev python3-venv python3-pip pkg-config)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi

(($#)) && exit 0

# Python tools from the package index, for the interpreter the build uses
# (python3 on the PATH): the pinned SWIG that generates the extension module
# (4.4 and later write multi-phase initialisation) and pytest for its tests.
SWIG_VERSION=4.5.1
if ! python3 -c "import swig, sys; sys.exit(swig.__version__ != '$SWIG_VERSION')" 2>/dev/null ||
   ! python3 -c "import pytest" 2>/dev/null; then
  PIP_BREAK_SYSTEM_PACKAGES=1 python3 -m pip install --disable-pip-version-check "swig==$SWIG_VERSION" pytest
fi
