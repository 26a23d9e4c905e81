#!/usr/bin/env bash
# One idempotent setup for a fresh machine: system packages (only when
# missing), the project's virtual environment on Python 3.10.13, the PyPI
# packages, then the native build.  Safe to run again at any time.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

DEB_PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config libgtest-dev
  # _audio
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libtag1-dev libsoxr-dev libsndfile1-dev libflac-dev libmpg123-dev
  # the CUDA driver stand-in used by the tests
  libboost-context-dev
  # test fixtures and references
  ffmpeg sox lame flac libebur128-dev libfftw3-dev
)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

PY=${ORVANE_PYTHON:-$HOME/.pyenv/versions/3.10.13/bin/python3.10}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
VPY=$ROOT/.venv/bin/python
STAMP=.venv/.requirements-stamp
if [ ! -f "$STAMP" ] || ! cmp -s requirements-dev.txt "$STAMP"; then
  "$VPY" -m pip install -q --upgrade pip
  "$VPY" -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$STAMP"
fi

# Incremental developer build: a persistent build directory; the modules are
# placed into python/orvane so that PYTHONPATH=python imports them.
if [ "${ORVANE_SKIP_BUILD:-0}" != 1 ]; then
  "$ROOT/scripts/build.sh"
fi
