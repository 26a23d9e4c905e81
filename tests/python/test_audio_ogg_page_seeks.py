"""Seeks in a single Ogg Vorbis or Opus link land on the page its own page
table finds, and a Vorbis link's seeks take the whole decode's first sample
from its granules instead of decoding its first pages: windows (load,
load_bytes) and AudioStream seeks, back and forth on one stream, against
slices of the whole decode, on files of many pages (30 s of tones and gated
noise, so that the Vorbis encoder switches block sizes): libvorbis's and
FFmpeg's encodings, vcut's second piece (its first granule trims its start),
a stream whose end-of-stream page comes early (pages of its serial after
it), and Opus."""
import math

import numpy as np
import pytest

from audio_fixtures import check_slice, ffmpeg, run
import ogg_pages
from orvane import _audio

RATE = 48000
SECONDS = 30
# name -> tolerance: Vorbis to the bit; an Opus decoder started anew
# converges on the whole decode within its pre-roll, not to the bit.
FILES = {"oggenc.ogg": 0.0, "ffmpeg.ogg": 0.0, "piece2.ogg": 0.0, "eos_early.ogg": 0.0,
         "libopus.opus": 1e-3}


def signal():
    tones = ["0.2*sin(2*PI*440*t)+0.1*sin(2*PI*3100*t)", "0.2*sin(2*PI*660*t)"]
    gates = ["gt(mod(t\\,0.37)\\,0.3)", "gt(mod(t\\,0.29)\\,0.21)"]
    chans = [f"{tones[c]}+0.5*(random({c})-0.5)*{gates[c]}" for c in range(2)]
    return ["-f", "lavfi", "-i", f"aevalsrc={'|'.join(chans)}:s={RATE}:d={SECONDS}"]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("ogg_page_seeks")
    src = d / "s.wav"
    ffmpeg(*signal(), "-c:a", "pcm_s16le", src)
    run("oggenc", "-Q", "-q", "4", "-o", d / "oggenc.ogg", src)
    run("vcut", d / "oggenc.ogg", d / "piece1.ogg", d / "piece2.ogg", 700001)
    ffmpeg("-i", src, "-c:a", "libvorbis", d / "ffmpeg.ogg")
    (d / "eos_early.ogg").write_bytes(
        ogg_pages.with_eos_at((d / "ffmpeg.ogg").read_bytes(), -6))
    ffmpeg("-i", src, "-c:a", "libopus", "-b:a", "96k", d / "libopus.opus")
    return d


@pytest.mark.parametrize("name", FILES)
def test_windows_and_seeks_are_slices_of_the_whole_decode(files, name):
    path = files / name
    tol = FILES[name]
    whole, sr = _audio.load(str(path))
    whole = np.atleast_2d(whole)
    n = whole.shape[1]
    assert sr == RATE and n > RATE
    rng = np.random.default_rng(7)
    starts = sorted({int(x) for x in rng.integers(0, n, 24)} |
                    {RATE // 4 + 1, RATE, n - RATE, n - 5, n})
    data = path.read_bytes()
    for i, a in enumerate(starts):
        dur = (0.5, 2.0, 0.01)[i % 3]
        b = min(n, math.floor((a / sr + dur) * sr + 0.5))
        y, _ = _audio.load(str(path), offset=a / sr, duration=dur)
        check_slice(y, whole[:, a:b], tol, ("load", a, dur))
        y, _ = _audio.load_bytes(data, offset=a / sr, duration=dur)
        check_slice(y, whole[:, a:b], tol, ("load_bytes", a, dur))
    rng.shuffle(starts)
    s = _audio.AudioStream(str(path))
    for k, a in enumerate(starts):
        assert s.seek(a)
        m = 1500 + 311 * (k % 7)
        check_slice(s.read(m), whole[:, a:a + m], tol, ("seek", a))
