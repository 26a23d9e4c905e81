#!/usr/bin/env bash
# One idempotent setup for a fresh machine: system packages (only when
# missing), the project's virtual environment on Python 3.10, the PyPI
# packages, then the native build.  Safe to run again at any time; a step
# with nothing to do costs a fraction of a second.
#
#   scripts/setup.sh        everything the tests and benchmarks need
#   scripts/setup.sh demo   only what `make demo` needs (a subset)
#
# ORVANE_PYTHON names the Python 3.10 interpreter for the environment
# (default: pyenv's 3.10.13, else python3.10 on PATH).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
PROFILE=${1:-dev}
case "$PROFILE" in demo | dev) ;; *) echo "usage: $0 [demo|dev]" >&2; exit 2 ;; esac

say() { echo "setup: $*"; }

# The build tools and the libraries behind _audio: all `pip install .` needs.
DEB_DEMO=(
  build-essential cmake ninja-build ccache pkg-config
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libtag1-dev libsoxr-dev libsndfile1-dev libflac-dev libmpg123-dev
)
# The C++ tests, the CUDA driver stand-in, test fixtures and references.
DEB_DEV=(
  libgtest-dev libboost-context-dev
  ffmpeg sox lame flac libebur128-dev libfftw3-dev mkvtoolnix vorbis-tools
)
REQ=(requirements.txt)
DEB=("${DEB_DEMO[@]}")
if [ "$PROFILE" = dev ]; then
  REQ+=(requirements-dev.txt)
  DEB+=("${DEB_DEV[@]}")
fi

missing=()
for p in "${DEB[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "Debian packages: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  say "Debian packages: all ${#DEB[@]} present"
fi

find_python() {
  if [ -n "${ORVANE_PYTHON:-}" ]; then echo "$ORVANE_PYTHON"; return; fi
  local p
  for p in "$HOME/.pyenv/versions/3.10.13/bin/python3.10" python3.10; do
    if command -v "$p" >/dev/null 2>&1; then command -v "$p"; return; fi
  done
}
if [ ! -x .venv/bin/python ]; then
  PY=$(find_python)
  if [ -z "$PY" ] || ! "$PY" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
    echo "setup: no Python 3.10 interpreter found${PY:+ (\"$PY\" is not one)};" \
         "set ORVANE_PYTHON=/path/to/python3.10" >&2
    exit 1
  fi
  say "Python environment: creating .venv from $PY"
  "$PY" -m venv .venv
else
  say "Python environment: .venv ($(.venv/bin/python -c 'import platform; print(platform.python_version())'))"
fi

# A stamp per profile holds the requirement files it was installed from; the
# full install also satisfies the demo's.
VPY=$ROOT/.venv/bin/python
stamp_current() { [ -f "$1" ] && cat "${@:2}" | cmp -s - "$1"; }
DEMO_STAMP=.venv/.requirements-stamp-demo
DEV_STAMP=.venv/.requirements-stamp
if stamp_current "$DEV_STAMP" requirements.txt requirements-dev.txt ||
   { [ "$PROFILE" = demo ] && stamp_current "$DEMO_STAMP" requirements.txt; }; then
  say "PyPI packages: up to date (${REQ[*]})"
else
  say "PyPI packages: installing ${REQ[*]}"
  "$VPY" -m pip install -q --upgrade pip
  "$VPY" -m pip install --progress-bar on -r "${REQ[-1]}"
  cat requirements.txt >"$DEMO_STAMP"
  if [ "$PROFILE" = dev ]; then cat requirements.txt requirements-dev.txt >"$DEV_STAMP"; fi
fi

# Incremental developer build: a persistent build directory; the modules are
# placed into python/orvane so that PYTHONPATH=python imports them.
if [ "${ORVANE_SKIP_BUILD:-0}" != 1 ]; then
  if [ "$PROFILE" = demo ]; then
    "$ROOT/scripts/build.sh" _cpu _audio
  else
    "$ROOT/scripts/build.sh"
  fi
fi
