#!/usr/bin/env bash
# Incremental build into build/.
#   scripts/build.sh              everything: the modules, the CUDA stand-in
#                                 and the C++ tests
#   scripts/build.sh _cpu _audio  only the named targets (what the demo runs)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${ORVANE_BUILD_DIR:-build}
TARGETS=("$@")
# A build of named targets alone does not need the test-only libraries, so a
# fresh build directory made for it leaves the tests out; a full build turns
# them on (once) in whatever directory it finds.
TESTS=ON
ONLY=()
if ((${#TARGETS[@]})); then TESTS=OFF; ONLY=(--target "${TARGETS[@]}"); fi
GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  echo "build: configuring $BUILD (C++ tests $TESTS)"
  cmake -S . -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$ROOT/.venv/bin/python" -DORVANE_DEV_BUILD=ON \
    -DORVANE_BUILD_TESTS="$TESTS" >/dev/null
elif [ "$TESTS" = ON ] && grep -q '^ORVANE_BUILD_TESTS:BOOL=OFF' "$BUILD/CMakeCache.txt"; then
  echo "build: configuring $BUILD (C++ tests ON)"
  cmake -S . -B "$BUILD" -DORVANE_BUILD_TESTS=ON >/dev/null
fi
echo "build: compiling ${TARGETS[*]:-everything} in $BUILD"
cmake --build "$BUILD" -j "${ORVANE_JOBS:-$(nproc)}" "${ONLY[@]}"
