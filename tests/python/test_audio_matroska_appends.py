"""Matroska files joined with mkvmerge (`mkvmerge -o j.mka a.mka + b.mka`,
pieces of `--split` joined back): every road reads them as the ffmpeg CLI
decodes them, and windows and seeks after each join land where the whole
decode has them.  mkvmerge times blocks in ticks a little shorter than a
sample (22,674 ns at 44.1 kHz, 20,832 ns at 48 kHz) and goes on after a
join from the first file's stated end, not from the samples its packets
decode to."""
import subprocess

import numpy as np
import pytest

from audio_fixtures import ffmpeg, ffmpeg_decode, road_reads
from orvane import _audio

CODECS = {
    "aac": (44100, ["-c:a", "aac", "-aac_pns", "0", "-b:a", "96k"]),
    "mp3": (44100, ["-c:a", "libmp3lame", "-b:a", "128k"]),
    "opus": (48000, ["-c:a", "libopus", "-b:a", "64k"]),
    "vorbis": (44100, ["-c:a", "libvorbis", "-q:a", "3"]),
    "pcm": (48000, ["-c:a", "pcm_s16le"]),
}
# Opus converges on the whole decode after a seek without reaching it
# exactly (up to about 1e-3 here); far below what a sample of misplacement
# of these sweeps gives (above 0.05).
TOL = {"opus": 3e-3}
FIRST_S, SECOND_S = 2.5, 1.2


def sweep(lo, hi, rate, seconds):
    return ["-f", "lavfi", "-i",
            f"aevalsrc=0.3*sin(2*PI*({lo}+{hi}*t)*t)|0.3*sin(2*PI*({hi}-{lo}*t)*t)"
            f":s={rate}:d={seconds}"]


def mkvmerge(*args):
    subprocess.run(["mkvmerge", "-q", *map(str, args)], check=True, capture_output=True)


@pytest.fixture(scope="module")
def joined(tmp_path_factory):
    """{name: (path, rate, [sample where each part starts in the CLI's decode])}."""
    d = tmp_path_factory.mktemp("mka_appends")
    out = {}
    for codec, (rate, enc) in CODECS.items():
        a, b = d / f"{codec}_a.mka", d / f"{codec}_b.mka"
        ffmpeg(*sweep(150, 1800, rate, FIRST_S), *enc, a)
        ffmpeg(*sweep(400, 900, rate, SECOND_S), *enc, b)
        mkvmerge("-o", d / f"{codec}_ab.mka", a, "+", b)
        out[f"{codec}_ab"] = d / f"{codec}_ab.mka"
        # Pieces of one second joined back: two joins.
        mkvmerge("-o", d / f"{codec}_split.mka", "--split", "duration:00:00:01", a)
        pieces = sorted(d.glob(f"{codec}_split-*.mka"))
        assert len(pieces) == 3
        mkvmerge("-o", d / f"{codec}_rejoined.mka", pieces[0], "+", pieces[1], "+", pieces[2])
        out[f"{codec}_rejoined"] = d / f"{codec}_rejoined.mka"
    mkvmerge("-o", d / "opus_aa.mka", d / "opus_a.mka", "+", d / "opus_a.mka")
    out["opus_aa"] = d / "opus_aa.mka"
    return out


NAMES = [f"{c}_{k}" for c in CODECS for k in ("ab", "rejoined")] + ["opus_aa"]


@pytest.mark.parametrize("name", NAMES)
def test_appended_matroska_reads_as_the_cli_on_every_road(joined, name):
    path = joined[name]
    codec = name.split("_")[0]
    rate = CODECS[codec][0]
    ref = ffmpeg_decode(path)
    n = ref.shape[1]
    reads, lengths = road_reads(path, libav=False)
    for road, y in reads.items():
        assert y.shape == ref.shape and np.array_equal(y, ref), road
    assert set(lengths.values()) == {n}, lengths

    tol = TOL.get(codec, 0.0)
    p = str(path)
    # Windows and seeks on both sides of every join (1 s and 2 s into the
    # pieces joined back, 2.5 s into the appends).
    for off in (0.7, 1.3, 2.2, 2.71, 3.3):
        a = int(np.floor(off * rate + 0.5))
        if a >= n:
            continue
        b = min(n, int(np.floor((off + 0.2) * rate + 0.5)))
        y = np.atleast_2d(_audio.load(p, offset=off, duration=0.2)[0])
        assert y.shape == ref[:, a:b].shape, ("window", off)
        assert float(np.abs(y - ref[:, a:b]).max()) <= tol, ("window", off)
    s = _audio.AudioStream(p)
    # Forward past what the first seek needed placed, then back.
    for f in (int(1.0 * rate), int(3.1 * rate), int(1.4 * rate), int(2.3 * rate),
              int(0.5 * rate)):
        if f >= n:
            continue
        assert s.seek(f)
        y = np.atleast_2d(s.read(2000))
        assert y.shape == ref[:, f:f + 2000].shape, ("seek", f)
        assert float(np.abs(y - ref[:, f:f + 2000]).max()) <= tol, ("seek", f)
