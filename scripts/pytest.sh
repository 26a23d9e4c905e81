#!/usr/bin/env bash
# Runs pytest in the project's environment on the developer build.
set -euo pipefail
cd "$(dirname "$0")/.."
export PYTHONPATH="$(pwd)/python${PYTHONPATH:+:$PYTHONPATH}"
exec .venv/bin/python -m pytest "$@"
