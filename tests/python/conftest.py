import pathlib
import sys

import pytest

# The test-only helper modules are built into build/testing.
ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "build" / "testing"))

# Audio fixture files made with the sox, flac, lame and ffmpeg CLIs, and the
# helpers that read a file on every road (their asserts explained as in tests).
pytest.register_assert_rewrite("audio_fixtures")
from audio_fixtures import audio_files  # noqa: E402,F401


import zlib  # noqa: E402

import numpy as np  # noqa: E402


@pytest.fixture(autouse=True)
def _data_independent_of_test_order(request):
    """A module-level generator (RNG or rng) starts afresh for each test,
    seeded from the test's id: a test sees the same data whichever tests ran
    before it in its worker (pytest-xdist spreads them differently)."""
    mod = request.module
    for name in ("RNG", "rng"):
        if isinstance(getattr(mod, name, None), np.random.Generator):
            setattr(mod, name, np.random.default_rng(zlib.crc32(request.node.nodeid.encode())))
