#!/usr/bin/env bash
# Runs pytest in the project's environment on the developer build.
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONPATH="$(pwd)/python${PYTHONPATH:+:$PYTHONPATH}"
# _cuda runs on the CPU stand-in for the driver and NVRTC unless a real GPU
# is asked for; nothing else loads these libraries.
BUILD=${ORVANE_BUILD_DIR:-build}
case "$BUILD" in /*) ;; *) BUILD="$(pwd)/$BUILD" ;; esac
if [ "${ORVANE_REAL_CUDA:-0}" != 1 ] && [ -d "$BUILD/testing/cudasim/lib" ]; then
  export LD_LIBRARY_PATH="$BUILD/testing/cudasim/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export CUDASIM_CACHE_DIR="${CUDASIM_CACHE_DIR:-$BUILD/cudasim-cache}"
  # Three devices: two of one capability (they share compiled kernels) and
  # one of another.
  export CUDASIM_DEVICES="${CUDASIM_DEVICES:-3}" CUDASIM_CC="${CUDASIM_CC:-8.6,8.6,8.9}"
fi
exec .venv/bin/python -m pytest "$@"
