#!/usr/bin/env bash
# Builds _audio and the audio C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs the audio tests on that
# build.  A local check, not part of CI; extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${ORVANE_ASAN_DIR:-build-asan}
GEN=()
command -v ninja >/dev/null && GEN=(-G Ninja)
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_SANITIZE=ON \
    -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
fi
AUDIO_TESTS=$(cd tests/cpp/audio && ls test_*.cpp | sed 's/^/audio_/; s/\.cpp$//')
cmake --build "$BUILD" -j "${ORVANE_JOBS:-4}" --target _audio _cpu $AUDIO_TESTS
# The modules of this build, next to the package's Python files.
PKG="$BUILD/python/orvane"
mkdir -p "$PKG"
cp python/orvane/*.py "$PKG/"
ln -sf "$(pwd)/$BUILD"/_audio*.so "$(pwd)/$BUILD"/_cpu*.so "$PKG/"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" -R '^audio_' --output-on-failure
# Python itself is not instrumented: the runtime is preloaded.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  PYTHONPATH="$ROOT/$BUILD/python" \
  .venv/bin/python -m pytest tests/python/test_audio_*.py -p no:cacheprovider "$@"
