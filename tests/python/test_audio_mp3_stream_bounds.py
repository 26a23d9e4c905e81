"""Where an MP3 stream begins, what its LAME tag trims, and what lies between
its frames, read alike on every road (load, load_bytes, load_overlapped,
load(backend="libav"), AudioStream's reads, length and seeks, info and
info_bytes) as the ffmpeg CLI decodes it (-f f32le):

- a stray ADTS or AC-3 header in front of the MP3's frames (one frame of
  another stream, or a lone header stating more bytes than it has): the
  stream whose frames chain is the MP3 (it had been read as 1,024 samples
  of AAC, or refused).  The reference is the CLI's decode of the MP3 alone:
  the CLI's own for an untagged one (which the package read before the
  stray header was taken for a stream); for a tagged one the CLI plays the
  tag frame, which bytes in front hide from it, as audio and trims nothing,
  where the package reads it as the MP3 alone, as it does behind any junk;
- a Xing frame count of 0 or 1 under an intact LAME tag: the encoder delay
  is trimmed as the CLI trims it (and as the package had before a count of
  0 or 1 was read as stating no trim);
- random bytes over 40-70 % of a CBR file: the frames before and after them
  are decoded, not the bytes (noise had been decoded out of false syncs in
  them, or the stream had ended there).  The reference is the CLI's decode
  of the frames with those bytes taken out (from the frame they cut into to
  the first frame after them); the CLI's decode of the damaged file itself
  agrees with it up to the junk and from the end back to it.

- a file cut short by bytes, its last frame partial: where the bytes left
  hold the frame's main data (those lost are unused, or the reservoir of a
  frame that is not there), every road decodes it as the CLI does, as the
  intact file (libmpg123 had passed over it); elsewhere no road decodes it
  (FFmpeg's road had made it of the bytes and zeros for the rest, as the
  CLI does), and every road reads the frames before it, as the CLI decodes
  the file cut where that frame begins;
- one broken frame header in the middle: every road reads the frames
  around it and the frame before it, as the CLI decodes those frames (the
  CLI's reading of the damaged file itself varies with its timestamps);
- a Xing frame count of 0 or 1 whose first audio frame is stamped with
  another rate: the tag frame heads the stream, its delay trimmed, and the
  stamped frame is passed over as FFmpeg's demuxer passes over it (the CLI's
  reading; FFmpeg's road had decoded the delay as audio, 1,105 samples
  more, and a stamp of 32 kHz had lost the frame after it on the built-in
  roads).

Lengths of files over 1 MiB are also held against their decodes where their
Xing tag agrees with them and where it does not (a cut, a join, junk, a
halved count): info reads an agreeing tag without walking every frame."""
import struct

import numpy as np
import pytest

from audio_fixtures import cli_decode_bytes, ffmpeg, ffmpeg_decode, road_reads, run
from orvane import _audio

RATE = 44100
TOL = 1e-5  # libmpg123 against FFmpeg's decoder on the same frames


def mpeg_frames(data):
    """Byte offsets of the frames of an MPEG-1 layer III stream at 44.1 kHz
    that begins at byte 0 and holds nothing else."""
    kbps = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    at, out = 0, []
    while at + 4 <= len(data) and data[at] == 0xFF:
        out.append(at)
        at += 144000 * kbps[data[at + 2] >> 4] // RATE + (data[at + 2] >> 1 & 1)
    assert at == len(data)
    return out


def adts_header(size):
    """A 7-byte ADTS header (AAC LC, 48 kHz, stereo) stating `size` bytes."""
    return bytes([0xFF, 0xF1, 0x4C, 0x80 | size >> 11, size >> 3 & 0xFF, (size & 7) << 5 | 0x1F,
                  0xFC])


def first_frame(data, ac3=False):
    """The first frame of a bare ADTS or AC-3 stream."""
    if ac3:
        assert data[:2] == b"\x0b\x77" and data[4] == 0x14  # 48 kHz, 192 kbit/s: 768 bytes
        return data[:768]
    return data[:(data[3] & 3) << 11 | data[4] << 3 | data[5] >> 5]


def xing_count(data, count, padding=None):
    """The file with its Xing frame count stamped `count` (and its LAME
    tag's padding `padding`)."""
    out = bytearray(data)
    assert out[36:40] == b"Xing" and out[43] & 1
    out[44:48] = struct.pack(">I", count)
    if padding is not None:
        lame = out.index(b"LAME", 0, 400)
        v = int.from_bytes(out[lame + 21:lame + 24], "big")
        out[lame + 21:lame + 24] = ((v >> 12) << 12 | padding).to_bytes(3, "big")
    return bytes(out)


def junk_over(data, lo, hi, seed):
    """The file with bytes [lo, hi) of it (fractions) random."""
    a, b = int(len(data) * lo), int(len(data) * hi)
    rng = np.random.default_rng(seed)
    return data[:a] + rng.integers(0, 256, b - a, dtype=np.uint8).tobytes() + data[b:]


def junk_taken_out(clean, lo, hi):
    """The file `junk_over` damages with the bytes it takes away from the
    decode: from the frame the junk cuts into to the first frame after it."""
    frames = mpeg_frames(clean)
    a, b = int(len(clean) * lo), int(len(clean) * hi)
    cut = max(f for f in frames if f < a)
    after = min(f for f in frames if f >= b)
    return clean[:cut] + clean[after:], cut, frames


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    d = tmp_path_factory.mktemp("mp3_bounds")
    files = {}

    def sweep(name, seconds):
        wav = d / name
        run("sox", "-R", "-n", "-r", RATE, "-c", 2, "-b", 16, wav, "synth", seconds,
            "sine", "200-4000", "sine", "5000-300", "gain", "-6")
        return wav

    short, seven, twenty = sweep("s1.wav", 1.46), sweep("s7.wav", 7), sweep("s20.wav", 20)
    for name, args, src in (("cbr", ["-b", "128"], short), ("untagged", ["-t", "-b", "128"], short),
                            ("vbr", ["-V", "4"], sweep("s15.wav", 1.5)), ("vbr7", ["-V", "4"], seven),
                            ("cbr20", ["-b", "128"], twenty)):
        run("lame", "--quiet", *args, src, d / f"{name}.mp3")
        files[name] = (d / f"{name}.mp3").read_bytes()
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=0.2:r=48000:seed=4", "-ac", 2, "-c:a", "aac",
           "-f", "adts", d / "a.aac")
    files["adts"] = first_frame((d / "a.aac").read_bytes())
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=0.2:r=48000:seed=4", "-ac", 2, "-c:a", "ac3",
           "-b:a", "192k", "-f", "ac3", d / "a.ac3")
    files["ac3"] = first_frame((d / "a.ac3").read_bytes(), ac3=True)
    return d, files


def id3v2(size):
    body = size - 10
    return b"ID3\x03\x00\x00" + bytes((body >> s) & 0x7F for s in (21, 14, 7, 0)) + bytes(body)


# name -> (the file, the bytes whose CLI decode is its reference).
FRONTS = {
    "ADTS frame, untagged CBR": lambda f: (f["adts"] + f["untagged"], f["untagged"]),
    "ADTS frame, LAME CBR": lambda f: (f["adts"] + f["cbr"], f["cbr"]),
    "ADTS header stating 300 bytes, untagged CBR": lambda f: (adts_header(300) + f["untagged"],
                                                              f["untagged"]),
    "ADTS header stating 300 bytes, LAME CBR": lambda f: (adts_header(300) + f["cbr"], f["cbr"]),
    "ID3v2 tag, ADTS frame, LAME CBR": lambda f: (id3v2(500) + f["adts"] + f["cbr"], f["cbr"]),
    "AC-3 frame, untagged CBR": lambda f: (f["ac3"] + f["untagged"], f["untagged"]),
}
# name -> the file; its reference is the CLI's decode of it.
COUNTS = {
    "Xing frame count 0": lambda f: xing_count(f["vbr"], 0),
    "Xing frame count 1": lambda f: xing_count(f["vbr"], 1),
    # FFmpeg takes padding - 529 samples off what the delay leaves of the
    # first frame where they fit (47 samples here).
    "Xing frame count 1, padding 540": lambda f: xing_count(f["vbr"], 1, 540),
    "Xing frame count 1, padding 576": lambda f: xing_count(f["vbr"], 1, 576),
    "Xing frame count 1, 7 s": lambda f: xing_count(f["vbr7"], 1),
    "Xing frame count 0, 7 s": lambda f: xing_count(f["vbr7"], 0),
}
JUNK = {"random bytes over 40-70 %, seed 1": 1, "random bytes over 40-70 %, seed 2": 2}
# name -> (the file, bytes of its last frame kept (below 0: bytes off its
# end), whether those bytes hold the frame's main data).
CUTS = {
    "LAME CBR, 1 byte off": ("cbr", -1, True),
    "LAME CBR, header and side information of the last frame": ("cbr", 36, False),
    "LAME CBR 20 s, header and side information of the last frame": ("cbr20", 36, False),
    # The frame's main data ends before the 200 bytes (the second granule
    # holds none).
    "LAME CBR 20 s, 200 bytes off": ("cbr20", -200, True),
    "LAME VBR, 1 byte off": ("vbr", -1, True),
    "LAME VBR, 100 bytes of the last frame": ("vbr", 100, True),
    "untagged CBR, 1 byte off": ("untagged", -1, True),
    "untagged CBR, 100 bytes of the last frame": ("untagged", 100, False),
    "LAME VBR 7 s, 1 byte off": ("vbr7", -1, True),
    "LAME VBR 7 s, header and side information of the last frame": ("vbr7", 36, False),
}


def stamp_rate(data, rate_bits):
    """The file with the header of its first frame after the tag frame
    stamped with another rate index (1: 48 kHz, 2: 32 kHz)."""
    out = bytearray(data)
    at = mpeg_frames(data)[1]
    out[at + 2] = out[at + 2] & ~0x0C | rate_bits << 2
    return bytes(out)


# name -> (the file, the header byte zeroed in its middle frame).
BROKEN = {"LAME CBR 20 s, sync byte zeroed": ("cbr20", 0),
          "LAME VBR 7 s, second header byte zeroed": ("vbr7", 1)}
# name -> (the file before the stamp, the rate index stamped); the
# reference is the CLI's decode of the stamped file.
STAMPED = {
    "Xing frame count 0, first audio frame stamped 48 kHz": (lambda f: xing_count(f["vbr"], 0), 1),
    "Xing frame count 1, first audio frame stamped 32 kHz": (lambda f: xing_count(f["vbr"], 1), 2),
    "Xing frame count 0, 7 s, first audio frame stamped 32 kHz": (
        lambda f: xing_count(f["vbr7"], 0), 2),
}


def assert_roads(path, ref, where=None):
    reads, lengths = road_reads(path)
    where = np.ones(ref.shape[1], bool) if where is None else where
    for road, y in reads.items():
        assert y.shape == ref.shape, road
        assert np.abs(y - ref)[:, where].max() <= TOL, road
    assert lengths == dict.fromkeys(lengths, ref.shape[1])
    # Windows and seeks are slices of the whole.
    whole = reads["load"]
    n = whole.shape[1]
    s = _audio.AudioStream(str(path))
    for f in (10, n // 3, n // 2 + 77, n - 3000):
        w = np.atleast_2d(_audio.load(str(path), offset=f / RATE, duration=0.05)[0])
        np.testing.assert_array_equal(w, whole[:, f:f + round(0.05 * RATE)], err_msg=str(f))
        assert s.seek(f)
        np.testing.assert_array_equal(np.atleast_2d(s.read(2000)), whole[:, f:f + 2000],
                                      err_msg=str(f))


@pytest.mark.parametrize("case", FRONTS)
def test_the_mp3_behind_a_stray_header(encoded, tmp_path, case):
    _, files = encoded
    data, ref_bytes = FRONTS[case](files)
    path = tmp_path / "fronted.mp3"
    path.write_bytes(data)
    ref = cli_decode_bytes(tmp_path, "ref", ref_bytes)
    assert_roads(path, ref)
    i = _audio.info(str(path))
    assert (i["format"], i["samplerate"], i["channels"]) == ("mp3", RATE, 2)
    if case.startswith("ADTS frame, untagged"):
        # The CLI reads the file itself so (the untagged MP3, 64,512 frames).
        np.testing.assert_array_equal(ffmpeg_decode(path), ref)
        assert ref.shape[1] == 57 * 1152


@pytest.mark.parametrize("case", COUNTS)
def test_a_void_xing_count_trims_the_lame_delay(encoded, tmp_path, case):
    _, files = encoded
    path = tmp_path / "count.mp3"
    path.write_bytes(COUNTS[case](files))
    ref = ffmpeg_decode(path)
    assert_roads(path, ref)
    # The delay is gone, the padding kept: the frames after the tag frame
    # less the LAME tag's delay and the decoder's 529 samples, and with a
    # count of 1 the padding FFmpeg finds in the first frame.
    frames = len(mpeg_frames(COUNTS[case](files))) - 1
    lost = {"padding 540": 11, "padding 576": 47}
    extra = next((v for k, v in lost.items() if k in case), 0)
    assert ref.shape[1] == frames * 1152 - 1105 - extra


@pytest.mark.parametrize("case", JUNK)
def test_junk_between_frames_is_not_decoded(encoded, tmp_path, case):
    _, files = encoded
    clean = files["cbr20"]
    path = tmp_path / "junk.mp3"
    path.write_bytes(junk_over(clean, 0.4, 0.7, JUNK[case]))
    kept, cut, frames = junk_taken_out(clean, 0.4, 0.7)
    ref = cli_decode_bytes(tmp_path, "kept", kept)
    # The frames before the junk and after it, less the delay (the stream
    # ends before its tag's count: no padding is trimmed).
    before = sum(1 for f in frames[1:] if f < cut)
    assert ref.shape[1] == (len(mpeg_frames(kept)) - 1) * 1152 - 1105
    seam = before * 1152 - 1105
    assert_roads(path, ref)
    # The CLI on the damaged file: the same samples up to the junk, and from
    # the end back to the fifth frame after it (its decoder state takes some
    # frames to settle after the seam).
    own = ffmpeg_decode(path)
    assert np.abs(own[:, :seam] - ref[:, :seam]).max() <= TOL
    tail = ref.shape[1] - seam - 5 * 1152
    assert np.abs(own[:, -tail:] - ref[:, -tail:]).max() <= TOL


@pytest.mark.parametrize("case", CUTS)
def test_a_last_frame_cut_short(encoded, tmp_path, case):
    _, files = encoded
    name, keep, held = CUTS[case]
    clean = files[name]
    last = mpeg_frames(clean)[-1]
    data = clean[:keep] if keep < 0 else clean[:last + keep]
    path = tmp_path / "cut.mp3"
    path.write_bytes(data)
    own = ffmpeg_decode(path)
    intact = cli_decode_bytes(tmp_path, "intact", clean)
    if held:
        # The bytes lost are none of the frame's: the CLI decodes the file
        # as the intact one, and so does every road.
        np.testing.assert_array_equal(own, intact)
        assert_roads(path, own)
        return
    # The CLI makes a frame of the bytes and zeros for the rest, which no
    # road does: they read the frames before it, as the CLI decodes the
    # file cut where that frame begins, and as it decodes the cut file up
    # to that frame.
    ref = cli_decode_bytes(tmp_path, "whole_frames", clean[:last])
    assert own.shape[1] > ref.shape[1]
    m = min(own.shape[1], intact.shape[1])
    assert not np.array_equal(own[:, :m], intact[:, :m])
    assert np.abs(own[:, :ref.shape[1]] - ref).max() <= TOL
    assert_roads(path, ref)


@pytest.mark.parametrize("case", BROKEN)
def test_one_broken_header_is_read_alike_on_every_road(encoded, tmp_path, case):
    # The walk takes the broken frame and the one before it for junk (it
    # cannot tell a damaged header from junk that cuts into that frame), as
    # in the junk table above: every road reads the frames around them,
    # their padding kept (the stream ends short of its tag's count).  The
    # CLI on the file itself reads it by its timestamps, one way for one
    # file and another for the next (it passes over the broken frame and
    # the one after it, or one frame more, and trims the padding only where
    # its timestamps count the frames it lost).
    _, files = encoded
    name, byte = BROKEN[case]
    clean = files[name]
    frames = mpeg_frames(clean)
    k = len(frames) // 2
    data = bytearray(clean)
    data[frames[k] + byte] = 0
    path = tmp_path / "broken.mp3"
    path.write_bytes(bytes(data))
    reads, lengths = road_reads(path)
    # The frames kept, as the CLI decodes them: FFmpeg's road decodes just
    # that, the built-in roads (libmpg123) too but for five frames after
    # the seam, where the two decoders make their own of a bit reservoir
    # that went with the frames taken out.
    ref = cli_decode_bytes(tmp_path, "kept", clean[:frames[k - 1]] + clean[frames[k + 1]:])
    assert ref.shape[1] == (len(frames) - 3) * 1152 - 1105
    assert lengths == dict.fromkeys(lengths, ref.shape[1])
    np.testing.assert_array_equal(reads.pop("libav"), ref)
    whole = reads["load"]
    seam = (k - 2) * 1152 - 1105
    where = np.ones(ref.shape[1], bool)
    where[seam:seam + 5 * 1152] = False
    assert np.abs(whole - ref)[:, where].max() <= TOL
    for road, y in reads.items():
        assert y.shape == whole.shape, road
        assert np.abs(y - whole).max() <= TOL, road


# Files over 1 MiB, whose tag info reads without walking every frame where
# the tag agrees with them: name -> (the file from the clean one, whether
# the CLI's length is the reference; else the roads agree with load).
LONG = {
    "intact": (lambda c: c, True),
    "cut at its frame nearest 70 %": (
        lambda c: c[:min(mpeg_frames(c), key=lambda f: abs(f - len(c) * 7 // 10))], True),
    # Each file joined on decodes as it decodes alone (its own trim).
    "joined to itself": (lambda c: c + c, False),
    "random bytes over 40-70 %": (lambda c: junk_over(c, 0.4, 0.7, 3), False),
    "Xing frame count halved": (
        lambda c: c[:44] + struct.pack(">I", struct.unpack(">I", c[44:48])[0] // 2) + c[48:],
        False),
    "an ID3v1 tag after it": (lambda c: c + b"TAG" + bytes(125), True),
}


@pytest.fixture(scope="module")
def long_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("mp3_long")
    wav = d / "s.wav"
    run("sox", "-R", "-n", "-r", RATE, "-c", 2, "-b", 16, wav, "synth", 120, "sine", "200-4000",
        "sine", "5000-300", "gain", "-6")
    out = {}
    for name, args in (("cbr", ["-b", "128"]), ("vbr", ["-V", "2"])):
        run("lame", "--quiet", *args, wav, d / f"{name}.mp3")
        out[name] = d / f"{name}.mp3"
        assert out[name].stat().st_size > 1 << 20
    # A cut with -c copy, whose Xing tag FFmpeg writes anew for its bytes.
    ffmpeg("-ss", 20, "-i", out["vbr"], "-c", "copy", d / "copy_cut.mp3")
    out["copy_cut"] = d / "copy_cut.mp3"
    return d, out


@pytest.mark.parametrize("case", LONG)
@pytest.mark.parametrize("kind", ["cbr", "vbr"])
def test_lengths_of_long_files_whose_tag_agrees_or_not(long_files, case, kind):
    d, files = long_files
    make, by_cli = LONG[case]
    clean = files[kind].read_bytes()
    if "Xing" in case:
        at = clean.index(b"Xing" if kind == "vbr" else b"Info", 0, 64)
        assert at == 36
    path = d / f"{kind}_{list(LONG).index(case)}.mp3"
    path.write_bytes(make(clean))
    n = np.atleast_2d(_audio.load(str(path))[0]).shape[1]
    data = path.read_bytes()
    lengths = {
        "info": _audio.info(str(path))["frames"],
        "info_bytes": _audio.info_bytes(data)["frames"],
        "AudioStream.length": _audio.AudioStream(str(path)).length,
        "libav": np.atleast_2d(_audio.load(str(path), backend="libav")[0]).shape[1],
        "load_bytes": np.atleast_2d(_audio.load_bytes(data)[0]).shape[1],
    }
    assert lengths == dict.fromkeys(lengths, n)
    if by_cli:
        assert n == ffmpeg_decode(path).shape[1]
    # Seeks land where the whole decode has the samples, by the frame index
    # the walk took down where the tag holds, else by the scan's.
    whole = np.atleast_2d(_audio.load(str(path))[0])
    s = _audio.AudioStream(str(path))
    for f in (1, n // 3 + 5, 2 * n // 3 - 7, n - 1500):
        assert s.seek(f)
        np.testing.assert_array_equal(np.atleast_2d(s.read(1000)), whole[:, f:f + 1000],
                                      err_msg=str(f))


def test_a_copy_cut_reads_as_the_cli_decodes_it(long_files):
    _, files = long_files
    path = files["copy_cut"]
    ref = ffmpeg_decode(path)
    reads, lengths = road_reads(path)
    assert lengths == dict.fromkeys(lengths, ref.shape[1])
    for road, y in reads.items():
        assert y.shape == ref.shape and np.abs(y - ref).max() <= TOL, road
