import pathlib
import sys

# The test-only helper modules are built into build/testing.
ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "build" / "testing"))

# Audio fixture files made with the sox, flac, lame and ffmpeg CLIs.
from audio_fixtures import audio_files  # noqa: E402,F401
