"""Ordinary files, made the everyday way with the ffmpeg CLI (see
ordinary_files): every road reads them as the CLI decodes them
(`ffmpeg -i F -f f32le -`), bit for bit: load, load_bytes, load_overlapped,
load(backend="libav"), AudioStream's reads, seeks and length, windows by
offset and duration, info and info_bytes.

Apart from the gapless trim the package documents: an MP4 edit list's
priming and end, which the CLI honours at the start only (the reference is
the CLI's decode up to the edit's end, where the sample table counts the
samples; the MP3 encoder's delay and padding of a bare MP3 are the built-in
reader's, whose files are not in this table).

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

import struct

from audio_fixtures import ffmpeg_decode, read_all
from ordinary_files import ROWS, SOURCES, Maker
from orvane import _audio

MP4 = ("m4a", "mp4", "mov", "frag.mp4")
WINDOW_TOL = {"ac3": 1e-2, "opus": 1e-3}
# (offset s, duration s) windows: across frames 3,072 and on, to the end,
# and a short one off any frame boundary.
WINDOWS = [(0.5, 0.3), (0.71, -1.0), (0.3117, 0.2)]
SEEKS = [30000, 7000, 41000]


def rough_table(how):
    """The MP4 sample table was written from another container's rounded
    timestamps."""
    return how.split("-")[-1] in ("mkv", "webm", "ts", "nut")


def left_to_lengths(codec, how, target):
    """Rows that disagree only in a length the stream's end is read from,
    whose mending is another change's: a reason, or None."""
    if target in MP4 and rough_table(how) and (
            (target == "frag.mp4" and how.endswith("mkv") and codec in ("aac", "alac", "mp3")) or
            (how == "ss-ts" and codec in ("ac3", "mp3")) or (codec == "pcm" and how == "via-mkv")):
        return "an MP4 end from rounded durations: fragments out of Matroska, -ss copies out of " \
               "MPEG-TS, PCM out of Matroska"
    return None


def left_here(codec, how, target):
    """Rows that still disagree after this change: a reason, or None."""
    if how == "via-nut" and codec in ("opus", "vorbis") and target not in ("webm", "mkv", "caf"):
        return "Opus and Vorbis copied from NUT: granules and edit list against the decoder's pre-skip"
    if target == "frag.mp4" and not rough_table(how):
        return "the end of a fragmented MP4's edit list"
    if codec == "vorbis" and how in ("via-mkv", "via-webm") and target in ("ogg", "oga"):
        return "the last granule of Vorbis copied from Matroska into Ogg"
    return None


def marks(name):
    codec, _, how, target = ROWS[name]
    reason = left_to_lengths(codec, how, target) or left_here(codec, how, target)
    return [pytest.mark.xfail(reason=reason, strict=False)] if reason else []


@pytest.fixture(scope="session")
def maker(tmp_path_factory):
    return Maker(tmp_path_factory.mktemp("ordinary"))


def reference(path, codec, how, target, channels):
    """The CLI's decode, up to an edit list's end where the table counts
    the samples."""
    ref = ffmpeg_decode(path)
    assert ref.shape[0] == channels
    data = path.read_bytes()
    if target in MP4 and not rough_table(how) and data.find(b"elst") > 0:
        ref = ref[:, :audio_edit_frames(data, _audio.info(str(path))["samplerate"])]
    return ref


def audio_edit_frames(data, rate):
    """Frames the audio track's edit states: the last track's (a video
    track comes first in these files), in the movie's time scale."""
    mvhd, elst = data.find(b"mvhd"), data.rfind(b"elst")
    assert data[mvhd + 4] == 0 and data[elst + 4] == 0  # version 0: 32-bit times
    scale = struct.unpack_from(">I", data, mvhd + 16)[0]
    return struct.unpack_from(">I", data, elst + 12)[0] * rate // scale


def same(got, ref, tol, what):
    got = np.atleast_2d(got)
    assert got.shape == ref.shape, what
    if ref.size:
        err = float(np.abs(got - ref).max())
        assert err <= tol, (what, err)


@pytest.mark.parametrize("name", [pytest.param(n, marks=marks(n)) for n in ROWS])
def test_every_road_reads_the_file_as_the_cli_decodes_it(maker, name):
    path = maker.get(name)
    if path is None:
        pytest.skip("ffmpeg does not make this file")
    codec, src, how, target = ROWS[name]
    rate, ch = SOURCES[src]
    ref = reference(path, codec, how, target, ch)
    n = ref.shape[1]
    p, data = str(path), path.read_bytes()
    assert _audio.info(p)["samplerate"] == rate

    for road, y in (("load", _audio.load(p)[0]), ("load_bytes", _audio.load_bytes(data)[0]),
                    ("libav", _audio.load(p, backend="libav")[0]),
                    ("load_overlapped", _audio.load_overlapped(p, rate)[0])):
        same(y, ref, 0.0, road)
    s = _audio.AudioStream(p)
    assert (_audio.info(p)["frames"], _audio.info_bytes(data)["frames"], s.length) == (n, n, n)
    same(read_all(s, 10007), ref, 0.0, "AudioStream")

    tol = WINDOW_TOL.get(codec, 0.0)
    for i, (off, dur) in enumerate(WINDOWS):
        a = int(np.floor(off * rate + 0.5))
        b = n if dur < 0 else min(n, int(np.floor((off + dur) * rate + 0.5)))
        same(_audio.load(p, offset=off, duration=dur)[0], ref[:, a:b], tol, ("window", off))
        if i == 0:
            same(_audio.load_bytes(data, offset=off, duration=dur)[0], ref[:, a:b], tol,
                 ("window of bytes", off))
    s = _audio.AudioStream(p)
    for f in SEEKS:
        assert s.seek(f)
        same(s.read(3000), ref[:, f:f + 3000], tol, ("seek", f))


# Codecs in the containers people keep them in: the table must hold these.
USUAL = {"aac": ["m4a", "mkv", "aac"], "mp3": ["mp4", "mkv"], "opus": ["opus", "webm", "mp4"],
         "vorbis": ["ogg", "webm", "mkv"], "flac": ["flac", "oga", "mkv"],
         "alac": ["m4a", "caf"], "ac3": ["ac3", "mp4", "mkv"], "wavpack": ["wv", "mkv"],
         "pcm": ["wav", "caf", "mov"]}


def test_the_table_holds_every_codec_in_its_usual_containers(maker):
    missing = []
    for codec, targets in USUAL.items():
        for target in targets:
            for how in ("direct", "via-mkv"):
                name = next((r for r, (c, _, h, t) in ROWS.items()
                             if (c, h, t) == (codec, how, target)), None)
                if name is None and how == "via-mkv" and target == "mkv":
                    continue  # the copy of a file into its own kind
                if name is None or maker.get(name) is None:
                    missing.append((codec, how, target))
    assert missing == []
