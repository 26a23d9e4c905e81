#!/usr/bin/env bash
# Incremental build of the three modules, the CUDA stand-in and the C++ tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${ORVANE_BUILD_DIR:-build}
GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$ROOT/.venv/bin/python" -DORVANE_DEV_BUILD=ON >/dev/null
fi
cmake --build "$BUILD" -j "${ORVANE_JOBS:-$(nproc)}"
