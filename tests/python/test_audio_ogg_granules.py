"""Ogg streams whose granule positions say where they start and end beyond
what their packets decode to, on every road (info, info_bytes, load,
load_bytes, load(backend="libav"), load_overlapped, AudioStream's length,
reads and seeks, windows):

- a Vorbis stream whose first page's granule is below what its packets
  decode to starts after those samples, as libvorbis trims them: the pieces
  vcut cuts sample-exact, which join back to the whole file;
- a stream ends at its end-of-stream page: pages of its serial after it are
  no part of it (a new link may follow);
- streams whose granules go below zero (encoded with `-itsoffset -2`, cut
  with `-ss ... -c copy` into small pages) start at their first sample;
- an Opus file with an ID3v2.4 tag after it whose text holds bytes that
  look like pages and frames reads as its pages hold.

References: soundfile (libsndfile, which decodes with libvorbis) for Vorbis,
chains as the concatenation of its reading of each link (it reads the first
link only).  One exception: the Vorbis stream with granules below zero,
where libvorbis's start trim, bounded by one packet, drops the 1,024
samples of the first page's last packet from the middle of that page's
output; there the CLI's decode keeps every sample (it equals libsndfile's
elsewhere).  Opus: the ffmpeg CLI's decode, of the same stream with its
granules moved up to start at 0 where they go below it (the CLI's demuxer
refuses such pages and decodes nothing, without an error)."""
import numpy as np
import pytest
import soundfile as sf

from audio_fixtures import chirp_input, ffmpeg, ffmpeg_decode, read_all, road_reads, run
import ogg_pages
from orvane import _audio

RATE = 44100
FRAMES = 264600  # 6 s
CUT_AT = 100000
TOL = {"vorbis": 1e-6, "opus": 0.0}
WINDOW_TOL = {"vorbis": 1e-6, "opus": 1e-3}

FAKE_PAGE = (b"OggS\x00\x02" + bytes(20) + b"\x01\x13" +
             b"OpusHead\x01\x02\x38\x01\x80\xbb\x00\x00\x00\x00\x00")
TAG_TEXT = (b"notes " + FAKE_PAGE + b" fLaC\x00\x00\x00\x22 \xff\xfb\x90\x64\x00\x00 "
            b"\xff\xf1\x50\x80\x02\x1f\xfc OggS\x00\x00 end")


def syncsafe(n):
    return bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])


def id3v24_with_footer(text):
    body = b"\x03" + text
    frame = b"TXXX" + syncsafe(len(body)) + b"\x00\x00" + body
    size = syncsafe(len(frame))
    return b"ID3\x04\x00\x10" + size + frame + b"3DI\x04\x00\x10" + size


def soundfile_read(path):
    return np.ascontiguousarray(sf.read(str(path), dtype="float32", always_2d=True)[0].T)


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    """name -> (path, codec, reference)."""
    d = tmp_path_factory.mktemp("ogg_granules")
    src = d / "s.wav"
    ffmpeg(*chirp_input(RATE, 2, frames=FRAMES), "-c:a", "pcm_s16le", src)
    src48 = d / "s48.wav"
    ffmpeg(*chirp_input(48000, 2, seconds=6.1277), "-c:a", "pcm_s16le", src48)
    whole = d / "oggenc.ogg"
    run("oggenc", "-Q", "-q", "4", "-o", whole, src)
    run("vcut", whole, d / "piece1.ogg", d / "piece2.ogg", CUT_AT)
    out = {}

    def vorbis(name, data, ref=None):
        path = d / name
        if data is not None:
            path.write_bytes(data)
        out[name] = (path, "vorbis", soundfile_read(path) if ref is None else ref)

    vorbis("oggenc.ogg", None)
    vorbis("piece1.ogg", None)
    vorbis("piece2.ogg", None)
    pieces = [(d / f"piece{k}.ogg").read_bytes() for k in (1, 2)]
    vorbis("pieces_joined.ogg", pieces[0] + pieces[1],
           np.concatenate([out["piece1.ogg"][2], out["piece2.ogg"][2]], axis=1))
    # The end-of-stream flag on the 4th of 6 pages: two pages of the serial
    # follow it; then the same with a link after them.
    eos = ogg_pages.with_eos_at(whole.read_bytes(), 3)
    vorbis("eos_early.ogg", eos)
    vorbis("eos_early_then_link.ogg", eos + pieces[0],
           np.concatenate([out["eos_early.ogg"][2], out["piece1.ogg"][2]], axis=1))

    ffmpeg("-itsoffset", "-2", "-i", src, "-c:a", "libvorbis", "-q:a", "4", d / "early.ogg")
    out["early.ogg"] = (d / "early.ogg", "vorbis", ffmpeg_decode(d / "early.ogg"))
    ffmpeg("-i", src, "-c:a", "libvorbis", "-q:a", "4", d / "v.ogg")
    ffmpeg("-ss", "2.3", "-i", d / "v.ogg", "-c", "copy", "-page_duration", "20000",
           d / "v_ss.ogg")
    vorbis("v_ss.ogg", None)

    def opus(name, path, pages_of=None):
        data = path.read_bytes()
        start = ogg_pages.opus_start((pages_of or path).read_bytes())
        ref_path = path
        if start < 0:
            ref_path = d / f"raised_{name}"
            ref_path.write_bytes(ogg_pages.shifted(data, -start))
        out[name] = (path, "opus", ffmpeg_decode(ref_path))

    ffmpeg("-itsoffset", "-2", "-i", src48, "-c:a", "libopus", d / "early.opus")
    opus("early.opus", d / "early.opus")
    ffmpeg("-i", src48, "-c:a", "libopus", d / "o.opus")
    ffmpeg("-ss", "2.3", "-i", d / "o.opus", "-c", "copy", "-page_duration", "20000",
           d / "o_ss.opus")
    opus("o_ss.opus", d / "o_ss.opus")
    tagged = d / "id3_after.opus"
    tagged.write_bytes((d / "o.opus").read_bytes() + id3v24_with_footer(TAG_TEXT))
    opus("id3_after.opus", tagged, pages_of=d / "o.opus")
    return out


NAMES = ["oggenc.ogg", "piece1.ogg", "piece2.ogg", "pieces_joined.ogg", "eos_early.ogg",
         "eos_early_then_link.ogg", "early.ogg", "v_ss.ogg", "early.opus", "o_ss.opus",
         "id3_after.opus"]


def close(got, ref, tol, what):
    got = np.atleast_2d(got)
    assert got.shape == ref.shape, (what, got.shape, ref.shape)
    if ref.size:
        err = float(np.abs(got - ref).max())
        assert err <= tol, (what, err)


@pytest.mark.parametrize("name", NAMES)
def test_every_road_reads_the_granules_as_the_reference(cases, name):
    path, codec, ref = cases[name]
    n = ref.shape[1]
    rate = _audio.info(str(path))["samplerate"]
    reads, lengths = road_reads(path)
    for road, y in reads.items():
        close(y, ref, TOL[codec], road)
    assert set(lengths.values()) == {n}, lengths

    tol = WINDOW_TOL[codec]
    p, data = str(path), path.read_bytes()
    # From the start, across a piece's join, and to the end.
    for off, dur in ((0.0, 0.25), (0.31, 0.2), (round(0.37 * n / rate, 4), 0.3),
                     (round(0.9 * n / rate, 4), -1.0)):
        a = int(np.floor(off * rate + 0.5))
        b = n if dur < 0 else min(n, int(np.floor((off + dur) * rate + 0.5)))
        close(_audio.load(p, offset=off, duration=dur)[0], ref[:, a:b], tol, ("window", off))
        close(_audio.load_bytes(data, offset=off, duration=dur)[0], ref[:, a:b], tol,
              ("window of bytes", off))
    s = _audio.AudioStream(p)
    for f in (int(0.38 * n), 500, int(0.75 * n), n - 1000):
        assert s.seek(f)
        close(s.read(3000), ref[:, f:f + 3000], tol, ("seek", f))


def test_vcut_pieces_join_back_to_the_whole_file(cases):
    # The pieces hold the whole file's samples between them, each the
    # length vcut cut it to: the second piece starts with no extra samples.
    whole = np.atleast_2d(_audio.load(str(cases["oggenc.ogg"][0]))[0])
    first = np.atleast_2d(_audio.load(str(cases["piece1.ogg"][0]))[0])
    second = np.atleast_2d(_audio.load(str(cases["piece2.ogg"][0]))[0])
    assert (first.shape[1], second.shape[1]) == (CUT_AT, FRAMES - CUT_AT)
    close(np.concatenate([first, second], axis=1), whole, 1e-6, "joined")
    joined = np.atleast_2d(_audio.load(str(cases["pieces_joined.ogg"][0]))[0])
    close(joined, whole, 1e-6, "chained")


def test_files_written_whole_read_as_the_cli_decodes_them(cases):
    # Where the first granule needs no trim, libvorbis's reading is the
    # CLI's: nothing changes for them.
    for name in ("oggenc.ogg", "piece1.ogg", "v_ss.ogg"):
        path, _, ref = cases[name]
        close(_audio.load(str(path))[0], ffmpeg_decode(path), 0.0, name)
        close(ref, ffmpeg_decode(path), 1e-6, name)


@pytest.mark.parametrize("name", ["piece1.ogg", "piece2.ogg", "pieces_joined.ogg"])
def test_windows_halfway_between_samples_start_at_the_later_one(cases, name):
    # An offset that falls halfway between two samples (the middle of a
    # piece of odd length, say) starts at the later one, as rounding halves
    # away from zero does, on every windowing road; a window one sample
    # early would differ from the reference by a whole sample's step.
    path, _, ref = cases[name]
    n = ref.shape[1]
    p, data = str(path), path.read_bytes()
    for k in (0, 1023, 4096, n // 2, n - 2000):
        off = (k + 0.5) / RATE
        for dur in (0.0105, 0.25):
            b = min(n, int(np.floor((off + dur) * RATE + 0.5)))
            want = ref[:, k + 1:b]
            close(_audio.load(p, offset=off, duration=dur)[0], want, 1e-6, ("load", k, dur))
            close(_audio.load_bytes(data, offset=off, duration=dur)[0], want, 1e-6,
                  ("load_bytes", k, dur))
            close(_audio.load(p, offset=off, duration=dur, backend="libav")[0], want, 1e-6,
                  ("libav", k, dur))
