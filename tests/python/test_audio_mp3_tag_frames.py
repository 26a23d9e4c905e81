"""MP3 files whose bytes say more than their frames: a first frame that
holds a VBRI tag instead of audio, free-format files (frames whose headers
state no bit rate) joined to others, files joined with an ID3v2 tag between
them, a Xing tag whose byte count falls short of the file, and bytes that
are no frame in front of the first one.  Every road
reads each file alike: the tag frame is not played, each joined file is
decoded as it decodes alone (its own gapless trim), and FFmpeg's road loses
no frame and keeps the trim.  The references are the ffmpeg CLI's decodes of
the pieces: a VBRI file's frames after its tag frame (which is what the CLI
makes of the whole file: it skips the frame and trims no delay), and a
free-format file's frames with their bit rate stated in their headers (the
CLI cannot read free format)."""
import struct

import numpy as np
import pytest

from audio_fixtures import cli_decode_bytes, read_all, road_reads, run
from orvane import _audio

RATE = 44100
TOL = 1e-5  # libmpg123 against FFmpeg's decoder on the same frames (3e-6 seen)
KBPS = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]


def frame_bytes(h, kbps=None):
    """Bytes of an MPEG-1 layer III frame at 44.1 kHz whose header is `h`;
    `kbps` for a free-format one, whose header does not say."""
    return 144 * 1000 * (kbps or KBPS[h[2] >> 4]) // RATE + ((h[2] >> 1) & 1)


def first_frame(data):
    """The first frame of a file as lame writes it (no ID3v2 tag): the bytes
    it takes, given that it is the Xing or Info tag frame."""
    free = data[2] >> 4 == 0
    n = frame_bytes(data, 320 if free else None)
    assert data[36:40] in (b"Xing", b"Info")
    return n


def vbri(data, delay=0):
    """The file with its Xing or Info tag frame made a VBRI tag frame (side
    information zeroed, the tag 32 bytes after the header), as encoders of
    that family write it: the frames after it and the bytes of the file."""
    n = first_frame(data)
    frames = struct.unpack(">I", data[44:48])[0]
    toc = [n // 8] * 8
    tag = b"VBRI" + struct.pack(">HHHIIHHHH", 1, delay, 75, len(data), frames, len(toc), 1, 2,
                                frames // len(toc) + 1)
    body = bytearray(n - 4)
    body[32:32 + len(tag) + 2 * len(toc)] = tag + struct.pack(f">{len(toc)}H", *toc)
    return data[:4] + bytes(body) + data[n:]


def stated_bit_rate(data):
    """A free-format file at 320 kbit/s with that bit rate stated in every
    frame header: the same frames, in a form the ffmpeg CLI decodes."""
    out = bytearray(data)
    at = 0
    while at + 4 <= len(out):
        assert out[at] == 0xFF and out[at + 2] >> 4 == 0, at
        size = frame_bytes(out[at:at + 4], 320)
        out[at + 2] |= KBPS.index(320) << 4
        at += size
    assert at == len(out)
    return bytes(out)


def id3v2(size):
    """An ID3v2.3 tag of `size` bytes holding one title frame."""
    body = size - 10
    syncsafe = bytes((body >> s) & 0x7F for s in (21, 14, 7, 0))
    text = b"\0" + b"t" * (body - 11)
    return b"ID3\x03\x00\x00" + syncsafe + b"TIT2" + struct.pack(">I", len(text)) + b"\0\0" + text


def short_byte_count(data, by):
    """The file with its Xing tag's byte count `by` bytes short."""
    out = bytearray(data)
    assert out[36:40] == b"Xing" and out[43] & 2
    at = 40 + (4 if out[43] & 1 else 0) + 4
    out[at:at + 4] = struct.pack(">I", struct.unpack(">I", out[at:at + 4])[0] - by)
    return bytes(out)


def xing_count(data, count):
    """The file with its Xing tag's frame count stamped `count`."""
    out = bytearray(data)
    assert out[36:40] == b"Xing" and out[43] & 1
    out[44:48] = struct.pack(">I", count)
    return bytes(out)


def tag_id(data, old, new):
    """The file with the id `old` of its first frame's Xing or LAME tag
    written `new` (a damaged id)."""
    at = data.index(old, 0, 2048)
    return data[:at] + new + data[at + 4:]


def lead_mode_as_next(data):
    """The file (an ID3v2 tag, then frames) with its first frame's channel
    mode and flags stated as the next frame's: two channels coded apart,
    which decode alike, in a form the ffmpeg CLI does not pass over."""
    at = 10 + sum(b << s for b, s in zip(data[6:10], (21, 14, 7, 0)))
    n = frame_bytes(data[at:at + 4])
    out = bytearray(data)
    assert out[at + 3] >> 6 == 0 and out[at + n] == 0xFF and out[at + n + 3] >> 6 == 1
    out[at + 3] = out[at + n + 3] & 0xCF
    return bytes(out)


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    """A 1.5 s stereo sweep as lame writes it: VBR, CBR with its Info frame,
    CBR without a tag frame, and free format."""
    d = tmp_path_factory.mktemp("mp3tags")
    wav = d / "src.wav"
    run("sox", "-R", "-n", "-r", RATE, "-c", 2, "-b", 16, wav, "synth", "1.5",
        "sine", "200-4000", "sine", "5000-300", "gain", "-6")
    files = {}
    for name, args in {"vbr": ["-V", "4"], "cbr": ["-b", "128"], "untagged": ["-t", "-b", "128"],
                       "free": ["--freeformat", "-b", "320"]}.items():
        run("lame", "--quiet", *args, wav, d / f"{name}.mp3")
        files[name] = (d / f"{name}.mp3").read_bytes()
    # FFmpeg's encoder writes an ID3v2 tag, then a stereo tag frame before
    # joint-stereo frames.
    run("ffmpeg", "-nostdin", "-v", "error", "-i", wav, "-c:a", "libmp3lame", "-q:a", "4",
        d / "ffmpeg.mp3")
    files["ffmpeg"] = (d / "ffmpeg.mp3").read_bytes()
    return d, files


def bare(data):
    """The frames after a file's first (tag) frame."""
    return data[first_frame(data):]


# name -> the pieces joined into the file, each a pair of its bytes and the
# bytes the CLI's reference decodes for it; and the error FFmpeg's road gives
# where it cannot decode a piece (None: it reads the file).  The references
# of pieces that begin with a tag frame are decoded apart, as those pieces
# are; those of untagged pieces one after the other, as one stream.
CASES = {
    "VBRI": (lambda f: [(vbri(f["vbr"]), bare(f["vbr"]))], None),
    # The delay a VBRI tag states is not trimmed, as FFmpeg does not.
    "VBRI stating a delay": (lambda f: [(vbri(f["vbr"], 1105), bare(f["vbr"]))], None),
    "VBRI then CBR": (lambda f: [(vbri(f["vbr"]), bare(f["vbr"])), (f["cbr"], f["cbr"])], None),
    "CBR then VBRI": (lambda f: [(f["cbr"], f["cbr"]), (vbri(f["vbr"]), bare(f["vbr"]))], None),
    # FFmpeg cannot open a free-format file, as the CLI cannot.
    "free format": (lambda f: [(f["free"], stated_bit_rate(f["free"]))], "cannot open"),
    "VBR then free format": (
        lambda f: [(f["vbr"], f["vbr"]), (f["free"], stated_bit_rate(f["free"]))],
        "part 2 of the joined MP3 stream is free-format"),
    "free format then VBR": (
        lambda f: [(f["free"], stated_bit_rate(f["free"])), (f["vbr"], f["vbr"])],
        "part 1 of the joined MP3 stream is free-format"),
    # Both untagged: the decoders go on through the tag, the second file's
    # frames after the first's as in one stream.
    "untagged CBR, ID3v2 tag, untagged CBR": (
        lambda f: [(f["untagged"], f["untagged"]),
                   (id3v2(3000) + f["untagged"], f["untagged"])], None),
    "untagged CBR, ID3v1 and ID3v2 tags, untagged CBR": (
        lambda f: [(f["untagged"] + b"TAG" + bytes(125), f["untagged"]),
                   (id3v2(3000) + f["untagged"], f["untagged"])], None),
    "Xing byte count 5000 short": (
        lambda f: [(short_byte_count(f["vbr"], 5000), f["vbr"])], None),
    # Bytes before the first frame hide the tag frame from FFmpeg's
    # demuxer unless they are passed over (FFmpeg's road had read the
    # encoder delay as audio and lost as much at the end).
    "one 0xFF byte, then VBR": (lambda f: [(b"\xff" + f["vbr"], f["vbr"])], None),
    # A frame count of 0 or 1 states no length: the tag frame is passed
    # over, the LAME tag's encoder delay trimmed and no padding, as the CLI
    # reads the file (libmpg123 had trimmed nothing or a frame more).
    "Xing frame count 0": (lambda f: [(xing_count(f["vbr"], 0),) * 2], None),
    "Xing frame count 1": (lambda f: [(xing_count(f["vbr"], 1),) * 2], None),
    # A tag id that is not "Xing", "Info" or "LAME" (nor "Lavc", "Lavf" of
    # FFmpeg's encoders) holds no trim to trust.  A damaged LAME id: the
    # tag frame is passed over and nothing trimmed, as the CLI reads it
    # (libmpg123 had trimmed the delay and padding, FFmpeg's road had
    # given as many samples untrimmed, its tail lost).
    "LAME id damaged": (lambda f: [(tag_id(f["vbr"], b"LAME", b"LAMF"), bare(f["vbr"]))], None),
    # A damaged Xing id: the frame is no tag frame but audio (silence) on
    # every road, as the CLI plays it.  In FFmpeg's own files the CLI
    # passes over that frame (its channel mode differs from the next
    # frame's), so its reference states the next frame's mode, under which
    # it decodes alike; FFmpeg's road had lost the frame.
    "Xing id damaged": (lambda f: [(tag_id(f["vbr"], b"Xing", b"Xinh"),) * 2], None),
    "ID3v2 tag, FFmpeg's VBR, Xing id damaged": (
        lambda f: [(tag_id(f["ffmpeg"], b"Xing", b"Xinh"),
                    lead_mode_as_next(tag_id(f["ffmpeg"], b"Xing", b"Xinh")))], None),
    "ID3v2 tag, FFmpeg's VBR, its LAME tag (Lavc)": (
        lambda f: [(f["ffmpeg"], f["ffmpeg"])], None),
    "ID3v2 tag, stray bytes, VBR": (
        lambda f: [(id3v2(300) + bytes(range(0x11, 0x88, 0x11)) + f["vbr"], f["vbr"])], None),
}


@pytest.fixture(params=CASES)
def case(request, encoded, tmp_path):
    """The joined file, its reference, the frames where the built-in road
    is held to it, where each piece begins in it, and the error of FFmpeg's
    road (or None)."""
    pieces, libav_error = CASES[request.param]
    pieces = pieces(encoded[1])
    path = tmp_path / "joined.mp3"
    path.write_bytes(b"".join(p for p, _ in pieces))
    refs = [cli_decode_bytes(tmp_path, f"ref{k}", r) for k, (_, r) in enumerate(pieces)]
    starts = np.cumsum([0] + [r.shape[1] for r in refs])[:-1]
    ref = np.concatenate(refs, axis=1)
    where = np.ones(ref.shape[1], bool)
    if "untagged" in request.param:
        ref = cli_decode_bytes(tmp_path, "ref", b"".join(r for _, r in pieces))
        assert ref.shape[1] == sum(r.shape[1] for r in refs)
        # libmpg123 takes up the stream after a tag without the synthesis
        # filter's state from the frame before it (some hundred samples
        # differ by up to 3e-3), as where it resynchronises after damage.
        for s in starts[1:]:
            where[s:s + 1152] = False
    return path, ref, where, starts, libav_error


def test_the_cli_skips_a_vbri_frame_and_trims_no_delay(encoded, tmp_path):
    # The rule every road follows, as the CLI reads a VBRI file.
    vbr = encoded[1]["vbr"]
    ref = cli_decode_bytes(tmp_path, "bare", bare(vbr))
    for delay in (0, 1105):
        np.testing.assert_array_equal(cli_decode_bytes(tmp_path, f"vbri{delay}", vbri(vbr, delay)), ref)
    assert ref.shape[1] % 1152 == 0


def test_every_road_reads_the_file_as_its_pieces_decode(case):
    path, ref, where, _, libav_error = case
    reads, lengths = road_reads(path, libav=libav_error is None)
    for road, y in reads.items():
        assert y.shape == ref.shape, road
        assert np.abs(y - ref)[:, where].max() <= TOL, road
    assert lengths == dict.fromkeys(lengths, ref.shape[1])
    assert _audio.info(str(path))["format"] == "mp3"
    if libav_error is not None:
        with pytest.raises(RuntimeError, match=libav_error):
            _audio.load(str(path), backend="libav")


def test_windows_and_seeks_are_slices_of_the_whole(case):
    path, ref, where, starts, libav_error = case
    n = ref.shape[1]
    data = path.read_bytes()
    whole = np.atleast_2d(_audio.load(str(path))[0])
    libav = None if libav_error else np.atleast_2d(_audio.load(str(path), backend="libav")[0])
    # Windows across the start of each later piece, one at the beginning
    # and one running past the end.
    firsts = [1500 + int(s) for s in starts] + [int(s) - 1500 for s in starts[1:]] + [n - 2000]
    for f in firsts:
        want = min(round(0.1 * RATE), n - f)
        for road, w in (
                ("load", _audio.load(str(path), offset=f / RATE, duration=0.1)[0]),
                ("load_bytes", _audio.load_bytes(data, offset=f / RATE, duration=0.1)[0])):
            w = np.atleast_2d(w)
            np.testing.assert_array_equal(w, whole[:, f:f + want], err_msg=f"{road} {f}")
        if libav is not None:
            w = np.atleast_2d(_audio.load(str(path), offset=f / RATE, duration=0.1,
                                          backend="libav")[0])
            assert w.shape[1] == want, f
            assert np.abs(w - ref[:, f:f + want])[:, where[f:f + want]].max() <= TOL, f
        # To the end from an offset.
        tail = np.atleast_2d(_audio.load(str(path), offset=f / RATE)[0])
        np.testing.assert_array_equal(tail, whole[:, f:], err_msg=str(f))
    s = _audio.AudioStream(str(path))
    for f in firsts + [10, n]:
        assert s.seek(f)
        np.testing.assert_array_equal(np.atleast_2d(s.read(3000)), whole[:, f:f + 3000],
                                      err_msg=str(f))
    assert read_all(s, 4096).shape[1] == 0
