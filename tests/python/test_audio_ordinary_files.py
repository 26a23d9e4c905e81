"""Ordinary files, made the everyday way with the ffmpeg CLI (see
ordinary_files): every road reads them as the CLI decodes them
(`ffmpeg -i F -f f32le -`), bit for bit: load, load_bytes, load_overlapped,
load(backend="libav"), AudioStream's reads, seeks and length, windows by
offset and duration, info and info_bytes.

Apart from the gapless trim the package documents: an MP4 edit list's
priming and end, which the CLI honours at the start only (the reference is
the CLI's decode up to the edit's end, where the sample table counts the
samples, and up to the end the samples' durations state where no edit list
does, as in fragments; the MP3 encoder's delay and padding of a bare MP3
are the built-in reader's, whose files are not in this table).

Timestamps that went through Matroska (milliseconds) or MPEG-TS (90 kHz)
space 1024-sample frames by 1014, 1025 or 1023 in the MP4 sample table they
end up in: a decoded frame must follow the one before it all the same.

Windows and seeks are bit for bit too, but for two decoders whose state no
pre-roll restores: AC-3's dither draws from a decoder-wide random state, and
Opus converges on the whole decode after a seek without reaching it exactly;
their tolerances stay far below what one sample of misplacement of these
sweeps gives (above 0.05)."""
import numpy as np
import pytest

from audio_fixtures import ffmpeg, ffmpeg_decode, road_reads
from ordinary_files import CODECS, CUTS_JOINS, ROWS, SOURCES, shared_table
from orvane import _audio

WINDOW_TOL = {"ac3": 1e-2, "opus": 1e-3}
# (offset s, duration s) windows: across frames 3,072 and on, to the end,
# and a short one off any frame boundary.
WINDOWS = [(0.5, 0.3), (0.71, -1.0), (0.3117, 0.2)]
SEEKS = [30000, 7000, 41000]
# Files the built-in readers take, where load(backend="libav") is a road of
# its own (elsewhere it is load's).
BUILT_IN = ("wav", "flac")
# Rows of cuts and joins that still disagree, by the fault; marked
# strictly, so that each mark goes once its row reads right.
LEFT_TO_OTHERS = {
    # The table's reference is the end the durations state for these and
    # the whole decode for a copy out of Matroska, whose fragments look the
    # same: aac-st44-via-mkv.frag.mp4 is spaced by 1024 at all but 2 of 55
    # samples, its last whole, its durations 9 samples short of the decode;
    # the AAC join at all but 1 of 77, its last whole, 14 short.  No rule
    # of the bytes reads both as the table wants (the MP3 join's seam, 317
    # short, is more than rounding gives, and is told apart).
    "fragmented MP4 joined with -f concat is read past the end its samples' durations state": (
        "aac-st44-join2.frag.mp4"),
}
LEFT = {row: reason for reason, rows in LEFT_TO_OTHERS.items() for row in rows.split()}


def marks(name):
    reason = LEFT.get(name)
    return [pytest.mark.xfail(reason=reason, strict=True)] if reason else []


@pytest.fixture(scope="session")
def table(tmp_path_factory, worker_id):
    """The files and the CLI's decodes, made once for every test worker."""
    base = tmp_path_factory.getbasetemp()
    return shared_table((base.parent if worker_id != "master" else base) / "ordinary")


def same(got, ref, tol, what):
    got = np.atleast_2d(got)
    assert got.shape == ref.shape, what
    if ref.size:
        err = float(np.abs(got - ref).max())
        assert err <= tol, (what, err)


@pytest.mark.parametrize("name", [pytest.param(n, marks=marks(n)) for n in ROWS])
def test_every_road_reads_the_file_as_the_cli_decodes_it(table, name):
    made = table(name)
    if made is None:
        pytest.skip("ffmpeg does not make this file")
    path, ref = made
    codec, src, how, target = ROWS[name]
    rate, ch = SOURCES[src]
    n = ref.shape[1]
    p, data = str(path), path.read_bytes()
    assert ref.shape[0] == ch and _audio.info(p)["samplerate"] == rate

    reads, lengths = road_reads(path, libav=target in BUILT_IN)
    for road, y in reads.items():
        same(y, ref, 0.0, road)
    assert set(lengths.values()) == {n}, lengths

    tol = WINDOW_TOL.get(codec, 0.0)
    windows, seeks = WINDOWS, SEEKS
    if how in CUTS_JOINS:
        # Past every join (the last at 72 % of a join of two, 77 % of three).
        windows = WINDOWS + [(round(0.8 * n / rate, 4), 0.15)]
        seeks = SEEKS + [int(0.81 * n)]
    for i, (off, dur) in enumerate(windows):
        a = int(np.floor(off * rate + 0.5))
        b = n if dur < 0 else min(n, int(np.floor((off + dur) * rate + 0.5)))
        same(_audio.load(p, offset=off, duration=dur)[0], ref[:, a:b], tol, ("window", off))
        if i == 0:
            same(_audio.load_bytes(data, offset=off, duration=dur)[0], ref[:, a:b], tol,
                 ("window of bytes", off))
    s = _audio.AudioStream(p)
    for f in seeks:
        assert s.seek(f)
        same(s.read(3000), ref[:, f:f + 3000], tol, ("seek", f))


def test_windows_past_rounded_ogg_granules_land_in_place(tmp_path):
    # Vorbis copied out of Matroska into Ogg: its pages carry granules
    # rounded to the millisecond, 16 or 32 samples off at 48 kHz.  Long
    # enough for pages between the first and the last, where seeks land.
    src, mkv, ogg = tmp_path / "s.wav", tmp_path / "a.mkv", tmp_path / "a.ogg"
    ffmpeg("-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*(150+900*t)*t)|"
           "0.3*sin(2*PI*(2500-400*t)*t):s=48000:d=4.2", "-c:a", "pcm_s16le", src)
    ffmpeg("-i", src, *CODECS["vorbis"], mkv)
    ffmpeg("-i", mkv, "-c:a", "copy", ogg)
    ref = ffmpeg_decode(ogg)
    n, p = ref.shape[1], str(ogg)
    same(_audio.load(p)[0], ref, 0.0, "load")
    assert _audio.info(p)["frames"] == n
    for off in (1.7, 2.45, 3.3):
        a = int(off * 48000)
        same(_audio.load(p, offset=off, duration=0.3)[0], ref[:, a:a + 14400], 0.0,
             ("window", off))
    s = _audio.AudioStream(p)
    for f in (150001, 100000):
        assert s.seek(f)
        same(s.read(3000), ref[:, f:f + 3000], 0.0, ("seek", f))


# Codecs in the containers people keep them in: the table must hold these.
USUAL = {"aac": ["m4a", "mkv", "aac"], "mp3": ["mp4", "mkv"], "opus": ["opus", "webm", "mp4"],
         "vorbis": ["ogg", "webm", "mkv"], "flac": ["flac", "oga", "mkv"],
         "alac": ["m4a", "caf"], "ac3": ["ac3", "mp4", "mkv"], "wavpack": ["wv", "mkv"],
         "pcm": ["wav", "caf", "mov"]}


def test_the_table_holds_every_codec_in_its_usual_containers(table):
    missing = []
    for codec, targets in USUAL.items():
        for target in targets:
            for how in ("direct", "via-mkv"):
                name = next((r for r, (c, _, h, t) in ROWS.items()
                             if (c, h, t) == (codec, how, target)), None)
                if name is None and how == "via-mkv" and target == "mkv":
                    continue  # the copy of a file into its own kind
                if name is None or table(name) is None:
                    missing.append((codec, how, target))
    assert missing == []
