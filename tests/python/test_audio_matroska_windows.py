"""Windows and seeks in Matroska written by FFmpeg, whose blocks are timed
in milliseconds (ticks longer than a sample): indexed (cues at the end) and
written to a pipe (no cues, no length, no seek table).  The blocks' places
are counted in samples from what each states it decodes to, so that a
window or a seek is decoded from a key block near it, and gives the whole
decode's samples."""
import subprocess

import numpy as np
import pytest

from audio_fixtures import ffmpeg, ffmpeg_decode, read_all
from orvane import _audio

SECONDS = 24
CODECS = {
    "opus": (48000, ["-c:a", "libopus", "-b:a", "96k"]),
    "vorbis": (44100, ["-c:a", "libvorbis", "-q:a", "4"]),
    "mp3": (44100, ["-c:a", "libmp3lame", "-b:a", "128k"]),
    "aac": (48000, ["-c:a", "aac", "-aac_pns", "0", "-b:a", "128k"]),
}
# After a seek the decoders converge on the whole decode's samples within
# their pre-roll (Opus to about 1e-6); a sample of misplacement in these
# sweeps differs by more than 1e-2.
TOL = 1e-4


def sweep(rate):
    return ["-f", "lavfi", "-i",
            f"aevalsrc=0.3*sin(2*PI*(150+200*t)*t)|0.3*sin(2*PI*(3000-90*t)*t):s={rate}"
            f":d={SECONDS}"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("mka_windows")
    out = {}
    for codec, (rate, enc) in CODECS.items():
        indexed = d / f"{codec}.mka"
        ffmpeg(*sweep(rate), *enc, indexed)
        piped = d / f"{codec}_pipe.mka"
        with open(piped, "wb") as f:
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *sweep(rate), *enc, "-f",
                            "matroska", "pipe:1"], stdout=f, check=True)
        assert b"\x1c\x53\xbb\x6b" in indexed.read_bytes()  # Cues
        assert b"\x1c\x53\xbb\x6b" not in piped.read_bytes()
        out[codec] = (rate, indexed, piped)
    return out


@pytest.mark.parametrize("written", ["indexed", "to a pipe"])
@pytest.mark.parametrize("codec", CODECS)
def test_windows_and_seeks_are_the_whole_decodes_samples(files, codec, written):
    rate, indexed, piped = files[codec]
    path = indexed if written == "indexed" else piped
    ref = ffmpeg_decode(path)
    n = ref.shape[1]
    whole = np.atleast_2d(_audio.load(str(path))[0])
    assert whole.shape == ref.shape and np.abs(whole - ref).max() <= TOL
    assert _audio.info(str(path))["frames"] == n
    s = _audio.AudioStream(str(path))
    assert s.length == n
    for offset in (17.25, 3.0, 0.75, SECONDS - 0.5):
        for road, y in (("load", _audio.load(str(path), offset=offset, duration=1.5)[0]),
                        ("load_bytes", _audio.load_bytes(path.read_bytes(), offset=offset,
                                                         duration=1.5)[0])):
            a = round(offset * rate)
            y = np.atleast_2d(y)
            assert y.shape[1] == min(round(1.5 * rate), n - a), (road, offset)
            assert np.abs(y - whole[:, a:a + y.shape[1]]).max() <= TOL, (road, offset)
    for at in (rate * 19 + 333, rate * 2 + 7, 100, n - 2000):
        assert s.seek(at)
        y = np.atleast_2d(s.read(rate // 2))
        assert y.shape[1] == min(rate // 2, n - at), at
        assert np.abs(y - whole[:, at:at + y.shape[1]]).max() <= TOL, at
    assert s.seek(0)
    assert np.abs(read_all(s, 10007) - whole).max() <= TOL
