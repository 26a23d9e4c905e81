"""What stands in front of a stream: an ID3v2 tag in front of a file of any
format, and junk bytes in front of bare ADTS and AC-3 frames.  Every road
(load, load_bytes, load_overlapped, load(backend="libav"), AudioStream's
reads and length, info and info_bytes, a window, a seek) reads the stream
behind them, and each length is the frames its decode gives.

Fixtures are files the ffmpeg CLI encodes from a short sweep, prefixed here
with a tag this file writes or with junk.  The references are the 16-bit
source of a lossless file and the ffmpeg CLI's decode of a lossy one without
the bytes in front, which the CLI also gives for each file behind a tag, but
for MP4: its sample table points at bytes counted from the
start of the file, which the tag moves (the CLI decodes noise and refuses
it), where the package reads the stream behind the tag as it stands alone;
and after one stray 0xFF byte, which FFmpeg's ADTS parser takes for the start
of a frame (misreading the first frames), where the package reads the frames
as they are."""
import struct

import numpy as np
import pytest
import soundfile as sf

from audio_fixtures import ffmpeg, ffmpeg_decode, mp4_edit_frames, read_all
from orvane import _audio

SECONDS = 2
SWEEP = "0.3*sin(2*PI*(200+900*t)*t)|0.3*sin(2*PI*(500+1300*t)*t)"
MP3_TOL = 1e-4  # the built-in MPEG audio decoder and FFmpeg's differ by a few 1e-6

# file name -> (source rate, encoder arguments, the format info names, lossy).
# A lossless file's reference is its 16-bit source itself.
FORMATS = {
    "a.ac3": (48000, ["-c:a", "ac3"], "other", True),
    "a.ogg": (44100, ["-c:a", "libvorbis"], "ogg", True),
    "a.opus": (48000, ["-c:a", "libopus"], "ogg", True),
    "a.wv": (44100, ["-c:a", "wavpack"], "other", False),
    "a.mka": (44100, ["-c:a", "flac"], "other", False),
    "a.wav": (44100, ["-c:a", "pcm_s16le"], "wav", False),
    "a.w64": (44100, ["-c:a", "pcm_s24le", "-f", "w64"], "wav", False),
    "a.caf": (44100, ["-c:a", "pcm_s16le"], "other", False),
    "a.aiff": (44100, ["-c:a", "pcm_s16be"], "other", False),
    "a.au": (44100, ["-c:a", "pcm_s16be"], "other", False),
    "a.m4a": (44100, ["-c:a", "aac"], "mp4", True),
    "a.flac": (44100, ["-c:a", "flac"], "flac", False),
    "a.aac": (48000, ["-c:a", "aac", "-f", "adts"], "other", True),
    "a.mp3": (44100, ["-c:a", "libmp3lame"], "mp3", True),
}


def id3v2_tag(size, version=3, footer=False):
    """An ID3v2 tag of `size` bytes: a title frame and padding, with a
    footer (version 4) where asked."""
    title = b"\x03" + b"a title"
    frame = b"TIT2" + struct.pack(">I", len(title)) + b"\0\0" + title
    body = frame + bytes(size - 10 - len(frame) - (10 if footer else 0))
    syncsafe = bytes((len(body) >> s) & 0x7F for s in (21, 14, 7, 0))
    flags = b"\x10" if footer else b"\x00"
    head = b"ID3" + bytes([version, 0]) + flags + syncsafe
    return head + body + (b"3DI" + bytes([version, 0]) + flags + syncsafe if footer else b"")


def apev2_tag():
    """An APEv2 tag with a header (as some taggers put in front of a
    stream): a title item between the header and the footer."""
    value = b"a title"
    item = struct.pack("<II", len(value), 0) + b"Title\0" + value
    size = len(item) + 32  # the items and the footer
    def block(flags):
        return b"APETAGEX" + struct.pack("<IIII", 2000, size, 1, flags) + bytes(8)
    return block(0xA0000000) + item + block(0x80000000)


# Junk that begins like an MPEG audio frame header (MPEG-1 layer III,
# 128 kb/s, 44.1 kHz), then bytes that are no frame.
def mpeg_like_junk(n):
    rng = np.random.default_rng(88)
    return b"\xff\xfb\x90\x64" + rng.integers(0, 256, n - 4, dtype=np.uint8).tobytes()


# name -> (file, what goes in front of it).
TAGGED = {f"3000-byte ID3v2.3 tag before {name[2:]}": (name, id3v2_tag(3000))
          for name in FORMATS}
TAGGED |= {
    # Larger than FFmpeg's probe and I/O buffer; a tag of version 4 with a
    # footer, and a second tag after it.
    "70000-byte ID3v2.4 tag with a footer before wav": (
        "a.wav", id3v2_tag(70000, version=4, footer=True)),
    "70000-byte ID3v2.4 tag with a footer before ac3": (
        "a.ac3", id3v2_tag(70000, version=4, footer=True)),
    "two ID3v2 tags before ogg": ("a.ogg", id3v2_tag(500) + id3v2_tag(3000)),
    "ID3v2 tag and junk before ac3": ("a.ac3", id3v2_tag(3000) + mpeg_like_junk(777)),
    "two ID3v2 tags before flac": ("a.flac", id3v2_tag(500) + id3v2_tag(3000)),
    "three ID3v2 tags before flac": ("a.flac", id3v2_tag(500) + id3v2_tag(70000) + id3v2_tag(200)),
    "APEv2 tag before flac": ("a.flac", apev2_tag()),
    "APEv2 tag before ogg": ("a.ogg", apev2_tag()),
    "APEv2 and ID3v2 tags before flac": ("a.flac", apev2_tag() + id3v2_tag(3000)),
    "APEv2 tag before mp3": ("a.mp3", apev2_tag()),
}
JUNK = {
    "one 0xFF byte before aac": ("a.aac", b"\xff"),
    "one byte before ac3": ("a.ac3", b"\x12"),
    "seven bytes of text before ac3": ("a.ac3", b"junk!!!"),
    "5000 zero bytes before aac": ("a.aac", bytes(5000)),
    "5000 zero bytes before ac3": ("a.ac3", bytes(5000)),
    "5000 bytes like an MPEG frame before aac": ("a.aac", mpeg_like_junk(5000)),
    "5000 bytes like an MPEG frame before ac3": ("a.ac3", mpeg_like_junk(5000)),
    # Behind the tag: FFmpeg is given the stream from the tag's end on, the
    # junk included, which hides the gapless tag frame from its demuxer.
    "APEv2 tag and seven bytes of text before mp3": ("a.mp3", apev2_tag() + b"junk!!!"),
}
CASES = TAGGED | JUNK


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """file name -> (path, the reference: (channels, frames) float32)."""
    d = tmp_path_factory.mktemp("front_bytes")
    sources = {}
    for rate in {r for r, *_ in FORMATS.values()}:
        src = d / f"src{rate}.wav"
        ffmpeg("-f", "lavfi", "-i", f"aevalsrc={SWEEP}:s={rate}:d={SECONDS}", "-c:a", "pcm_s16le",
               src)
        sources[rate] = (src, sf.read(src, dtype="float32", always_2d=True)[0].T.copy())
    out = {}
    for name, (rate, args, _, lossy) in FORMATS.items():
        path = d / name
        ffmpeg("-i", sources[rate][0], *args, path)
        ref = ffmpeg_decode(path) if lossy else sources[rate][1]
        if name.endswith(".m4a"):  # the package ends the stream where its edit list does
            ref = ref[:, :mp4_edit_frames(path, rate)]
        out[name] = (path, ref)
    return d, out


def fronted(made, case):
    d, files = made
    name, front = CASES[case]
    path, ref = files[name]
    out = d / f"fronted_{list(CASES).index(case)}_{name}"
    out.write_bytes(front + path.read_bytes())
    tol = MP3_TOL if name.endswith(".mp3") else 0.0
    return out, ref, tol


def every_road(path, rate):
    """road -> (channels, frames) array; road -> stated length."""
    p, data = str(path), path.read_bytes()
    reads = {
        "load": _audio.load(p)[0],
        "load_bytes": _audio.load_bytes(data)[0],
        "load_overlapped": _audio.load_overlapped(p, rate)[0],
        "libav": _audio.load(p, backend="libav")[0],
        "int16": _audio.load(p, dtype="int16")[0].astype(np.float32) / 32768,
        "AudioStream": read_all(_audio.AudioStream(p), 10007),
    }
    lengths = {
        "info": _audio.info(p)["frames"],
        "info_bytes": _audio.info_bytes(data)["frames"],
        "AudioStream.length": _audio.AudioStream(p).length,
    }
    return {k: np.atleast_2d(v) for k, v in reads.items()}, lengths


@pytest.mark.parametrize("case", CASES)
def test_every_road_reads_the_stream_behind(made, case):
    path, ref, tol = fronted(made, case)
    name = CASES[case][0]
    rate = FORMATS[name][0]
    reads, lengths = every_road(path, rate)
    table = {road: y.shape for road, y in reads.items()} | lengths
    assert all(v == ref.shape[1] for v in lengths.values()), table
    for road, y in reads.items():
        assert y.shape == ref.shape, (road, table)
        # int16 rounds each sample to 1/32768.
        err = tol + (0.5 / 32768 + 1e-7 if road == "int16" else 0.0)
        assert np.abs(y - ref).max() <= err, road
    info = _audio.info(str(path))
    assert (info["samplerate"], info["channels"]) == (rate, ref.shape[0])
    if case in TAGGED:
        assert info["format"] == FORMATS[name][2]
    assert _audio.load(str(path))[1] == rate


# Windows and seeks: each road's window, and what AudioStream reads after a
# seek, are the same samples as on the file without the bytes in front (a
# lossy decoder's warm-up after a seek makes them differ slightly from the
# whole decode's, alike on both files).
WINDOWED = ["3000-byte ID3v2.3 tag before wav", "3000-byte ID3v2.3 tag before ac3",
            "3000-byte ID3v2.3 tag before m4a", "3000-byte ID3v2.3 tag before ogg",
            "3000-byte ID3v2.3 tag before flac", "5000 bytes like an MPEG frame before aac",
            "one 0xFF byte before aac", "one byte before ac3"]


def windows_and_seeks(path, rate, a, k, frames):
    p, data = str(path), path.read_bytes()
    out = {
        "load": _audio.load(p, offset=a / rate, duration=k / rate)[0],
        "load_bytes": _audio.load_bytes(data, offset=a / rate, duration=k / rate)[0],
        "libav": _audio.load(p, offset=a / rate, duration=k / rate, backend="libav")[0],
    }
    s = _audio.AudioStream(p)
    for f in (a, 17, frames - 3000):
        assert s.seek(f), f
        out[f"seek {f}"] = s.read(2000)
    return {road: np.atleast_2d(y) for road, y in out.items()}


@pytest.mark.parametrize("case", WINDOWED)
def test_windows_and_seeks_behind(made, case):
    path, ref, tol = fronted(made, case)
    name = CASES[case][0]
    rate = FORMATS[name][0]
    a, k = ref.shape[1] // 2 - 1234, 20000
    got = windows_and_seeks(path, rate, a, k, ref.shape[1])
    plain = windows_and_seeks(made[1][name][0], rate, a, k, ref.shape[1])
    for road, y in got.items():
        assert y.shape == (ref.shape[0], 2000 if road.startswith("seek") else k), road
        np.testing.assert_array_equal(y, plain[road], err_msg=road)
    # The window is where the whole read has it.
    assert np.abs(got["load"] - ref[:, a:a + k]).max() <= tol + 2e-4


def test_junk_alone_is_refused_on_every_road(tmp_path):
    """Bytes like an MPEG frame header with no frames after them hold no
    stream: every road refuses, none returns noise."""
    path = tmp_path / "junk.bin"
    path.write_bytes(mpeg_like_junk(20000))
    data = path.read_bytes()
    calls = {
        "load": lambda: _audio.load(str(path)),
        "load_bytes": lambda: _audio.load_bytes(data),
        "libav": lambda: _audio.load(str(path), backend="libav"),
        "info": lambda: _audio.info(str(path)),
        "AudioStream": lambda: read_all(_audio.AudioStream(str(path)), 4096),
    }
    for road, call in calls.items():
        with pytest.raises(RuntimeError, match="^orvane"):
            call()


def test_load_wav_planar_leaves_a_tagged_wav_to_the_other_roads(made):
    """load_wav_planar reads a WAV file from its first byte: behind a tag it
    gives None (the other roads read the stream behind the tag), never the
    samples shifted by the tag's bytes."""
    tagged, ref, _ = fronted(made, "3000-byte ID3v2.3 tag before wav")
    assert _audio.load_wav_planar(str(tagged), 0.0, -1.0) is None
    plain = made[1]["a.wav"][0]
    y, rate = _audio.load_wav_planar(str(plain), 0.0, -1.0)
    assert rate == 44100 and np.array_equal(y, ref)
