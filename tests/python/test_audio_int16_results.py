"""dtype="int16" gives back the samples a 16-bit file stores, on the routes
that decode to float first (FLAC, FFmpeg's PCM and lossless codecs) as on
the integer WAV route; soundfile's int16 read is the reference."""
import subprocess

import numpy as np
import pytest
import soundfile as sf

from orvane import _audio

RATE = 44100


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("int16")
    rng = np.random.default_rng(5)
    x = rng.integers(-32768, 32768, size=(30000, 2), dtype=np.int16)
    x[:4] = [[-32768, 32767], [32767, -32768], [-1, 1], [0, 0]]  # both ends of the range
    wav = d / "s16.wav"
    sf.write(wav, x, RATE, subtype="PCM_16")
    out = {"wav": wav, "flac": d / "s16.flac", "aiff": d / "s16.aiff", "w64": d / "s16.w64"}
    subprocess.run(["flac", "-s", "-f", str(wav), "-o", str(out["flac"])], check=True)
    for k, codec in (("aiff", "pcm_s16be"), ("w64", "pcm_s16le")):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(wav), "-c:a", codec,
                        str(out[k])], check=True)
    return {k: str(v) for k, v in out.items()}


@pytest.mark.parametrize("fmt, kw", [
    ("flac", {}), ("flac", {"serial": True}), ("flac", {"offset": 0.2, "duration": 0.3}),
    ("wav", {"backend": "libav"}), ("aiff", {}), ("w64", {"backend": "libav"}), ("wav", {}),
])
def test_int16_load_equals_the_stored_samples(files, fmt, kw):
    ref = sf.read(files[fmt], dtype="int16", always_2d=True)[0].T
    y, sr = _audio.load(files[fmt], dtype="int16", **kw)
    start = round(kw.get("offset", 0) * RATE)
    count = round(kw["duration"] * RATE) if "duration" in kw else ref.shape[1] - start
    assert sr == RATE and y.dtype == np.int16
    np.testing.assert_array_equal(y, ref[:, start:start + count])


@pytest.mark.parametrize("fmt", ["flac", "aiff", "wav"])
def test_int16_load_bytes_equals_the_stored_samples(files, fmt):
    ref = sf.read(files[fmt], dtype="int16", always_2d=True)[0].T
    with open(files[fmt], "rb") as f:
        y, _ = _audio.load_bytes(f.read(), dtype="int16")
    np.testing.assert_array_equal(y, ref)


def test_int16_of_float_samples_rounds_and_clamps(tmp_path):
    # A float WAV decodes to its own values; int16 is x * 32768 rounded half
    # away from zero and clamped, NaN 0.
    v = np.array([1.0, -1.0, 1.5, -1.5, 0.5 / 32768, -0.5 / 32768, 1.49 / 32768, 2.5 / 32768,
                  np.nan, 32766.6 / 32768], np.float32)
    p = tmp_path / "f.wav"
    sf.write(p, v, 8000, subtype="FLOAT")
    y, _ = _audio.load(str(p), dtype="int16", backend="libav")
    np.testing.assert_array_equal(y, [32767, -32768, 32767, -32768, 1, -1, 1, 3, 0, 32767])
