"""AudioStream's last frames on every format and route: the count is what
remains, the frames are load's, and a caller's buffer past the frames
returned (or past a read of nothing) keeps what it held."""
import subprocess

import numpy as np
import pytest

from orvane import _audio

SENTINEL = np.float32(7.0)
FRAMES = 44201  # one second and 101 frames at 44.1 kHz: no block boundary


def run(*cmd):
    subprocess.run([str(c) for c in cmd], check=True, capture_output=True)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("tail")
    src = d / "s16.wav"
    run("sox", "-R", "-r", 44100, "-c", 2, "-n", "-b", 16, src,
        "synth", f"{FRAMES}s", "sine", "300-3000", "sine", "500", "gain", "-6")
    out = {"wav16": src, "wav_float": d / "f32.wav", "flac": d / "a.flac", "mp3": d / "a.mp3",
           "aiff": d / "a.aiff", "ogg": d / "a.ogg"}
    run("sox", src, "-b", 32, "-e", "floating-point", out["wav_float"])
    run("flac", "-s", "-f", src, "-o", out["flac"])
    run("lame", "--quiet", "-b", 128, src, out["mp3"])
    run("ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, out["aiff"])
    run("ffmpeg", "-nostdin", "-v", "error", "-y", "-i", src, "-c:a", "libvorbis", out["ogg"])
    # A WAV whose header promises more frames than its data holds.
    data = src.read_bytes()
    out["wav_truncated"] = d / "truncated.wav"
    out["wav_truncated"].write_bytes(data[:len(data) * 2 // 3 + 1])
    return {k: str(v) for k, v in out.items()}


ROUTES = {"native": {}, "mono": {"mono": True}, "resampled": {"sr": 22050}}


@pytest.mark.parametrize("route", sorted(ROUTES))
@pytest.mark.parametrize("fmt", ["wav16", "wav_float", "wav_truncated", "flac", "mp3", "aiff",
                                 "ogg"])
def test_last_read_into_leaves_the_rest_of_the_buffer(files, fmt, route):
    kw = ROUTES[route]
    ref = np.atleast_2d(_audio.load(files[fmt], **kw)[0])
    n = ref.shape[1]
    if fmt in ("wav16", "wav_float", "flac", "aiff") and route != "resampled":
        assert n == FRAMES
    s = _audio.AudioStream(files[fmt], **kw)
    c = s.channels
    assert s.read(n - 100).shape[-1] == n - 100
    # The buffer is a slice of a larger array, as a caller reading into a
    # region of its own storage passes it.
    big = np.full((500, c) if c > 1 else 500, SENTINEL, np.float32)
    view = big[100:400]
    got = s.read_into(view)
    assert got == 100
    np.testing.assert_array_equal(view[:got].reshape(got, c).T, ref[:, n - 100:])
    assert np.all(big[:100] == SENTINEL)
    assert np.all(big[100 + got:] == SENTINEL)
    # At the end: nothing read, nothing written.
    view[:] = SENTINEL
    assert s.read_into(view) == 0
    assert np.all(big == SENTINEL)
