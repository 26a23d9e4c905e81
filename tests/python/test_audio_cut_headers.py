"""Cut and stamped headers of WAV, RF64, Wave64, AIFF and FLAC files: every
road (load, serial load, int16 load, load_bytes, info, info_bytes,
AudioStream's length and what it reads) gives one answer, the samples the
file holds, or every road refuses the file.

The files are encoded by the ffmpeg CLI from 16-bit sources, so that every
format holds the source's samples exactly: the reference is soundfile's read
of the source, cut where the damage ends the samples."""
import struct

import numpy as np
import pytest
import soundfile as sf

from audio_fixtures import chirp_input, ffmpeg, read_all, roads_agree
from orvane import _audio

# name -> (channels, rate, frames): even frame counts, so that no container
# pads the samples.
SOURCES = {"stereo": (2, 22050, 6618), "mono": (1, 16000, 4802), "three": (3, 8000, 2402)}
# name -> (source, ffmpeg arguments)
BASES = {
    "s16.wav": ("stereo", ["-c:a", "pcm_s16le"]),
    "f32.wav": ("stereo", ["-c:a", "pcm_f32le"]),
    "ext24.wav": ("three", ["-c:a", "pcm_s24le"]),  # WAVE_FORMAT_EXTENSIBLE
    "rf64.wav": ("stereo", ["-c:a", "pcm_s16le", "-rf64", "always"]),
    "s16.w64": ("stereo", ["-c:a", "pcm_s16le", "-f", "w64"]),
    "f32.w64": ("mono", ["-c:a", "pcm_f32le", "-f", "w64"]),
    "s16.aiff": ("stereo", ["-c:a", "pcm_s16be"]),
    "s16.flac": ("stereo", ["-c:a", "flac"]),
}


def stamp(data, at, value):
    b = bytearray(data)
    b[at:at + len(value)] = value
    return bytes(b)


def after(data, tag, skip=0):
    """Offset `skip` bytes past the first occurrence of `tag`."""
    at = data.find(tag)
    assert at >= 0, tag
    return at + skip


def as_int8(data, _ref):
    """The samples of an AIFF's SSND chunk (offset 0) read as 8-bit, two
    channels: what FFmpeg makes of a COMM sample size of 0."""
    at = after(data, b"SSND", 16)
    return np.frombuffer(data[at:], np.int8).reshape(-1, 2).T.astype(np.float32) / 128


def flac_first_frame(data):
    """Offset of the first frame of a FLAC stream (after its metadata)."""
    at = 4
    while True:
        last, size = data[at] & 0x80, int.from_bytes(data[at + 1:at + 4], "big")
        at += 4 + size
        if last:
            return at


def flac_first_subframe(data):
    """Offset of the first subframe header: after the first frame's header
    (sync and codes, a one-byte frame number, the block size and rate the
    codes put at its end, a CRC-8)."""
    at = flac_first_frame(data)
    block, rate = data[at + 2] >> 4, data[at + 2] & 0x0F
    extra = {6: 1, 7: 2}.get(block, 0) + {12: 1, 13: 2, 14: 2}.get(rate, 0)
    return at + 4 + 1 + extra + 1


def wasted_bits_set(data):
    """The first subframe's wasted-bits flag set."""
    at = flac_first_subframe(data)
    return stamp(data, at, bytes([data[at] | 1]))


def id3v2_in_front(data):
    """An ID3v2.3 tag with a title frame and padding, longer than what the
    sniffer reads first, in front of the stream."""
    title = b"\x03" + "a title".encode() * 8
    frame = b"TIT2" + struct.pack(">I", len(title)) + b"\0\0" + title
    body = frame + bytes(100)
    size = bytes((len(body) >> s) & 0x7F for s in (21, 14, 7, 0))  # syncsafe
    return b"ID3\x03\x00\x00" + size + body + data


def first_block_silent(data, ref):
    """The source with the first block (the stream info's size) silent."""
    y = ref.copy()
    y[:, :struct.unpack(">H", data[8:10])[0]] = 0
    return y


def as_frames_of(ref, channels):
    """The source's interleaved samples read as whole frames of `channels`."""
    flat = ref.T.ravel()
    n = flat.size // channels
    return flat[:n * channels].reshape(n, channels).T


# name -> (base, damage: bytes -> bytes, what every road gives: the frames
# of the source, the samples a function of the damaged bytes gives, or None
# where every road refuses).
CASES = {
    "wav cut inside fmt": ("s16.wav", lambda d: d[:30], None),
    "wav cut inside the data chunk's size": ("s16.wav", lambda d: d[:after(d, b"data", 6)], 0),
    "wav cut inside a frame": ("s16.wav", lambda d: d[:-3], 6617),
    # libsndfile stops at a chunk whose name is not text; the chunk's size
    # still leads to the samples.
    "wav chunk name not text": ("s16.wav", lambda d: stamp(d, after(d, b"LIST", 2), b"\0"), 6618),
    "wav LIST entry size stamped": (
        "s16.wav", lambda d: stamp(d, after(d, b"ISFT", 4), struct.pack("<I", 8)), 6618),
    # A sub-format GUID that names no format is not guessed at.
    "wavex sub-format GUID stamped": (
        "ext24.wav", lambda d: stamp(d, after(d, b"fmt ", 8 + 28), b"\x55"), None),
    "rf64 ds64 name stamped": ("rf64.wav", lambda d: stamp(d, after(d, b"ds64"), b"xs64"), 6618),
    "rf64 ds64 table length stamped": (
        "rf64.wav", lambda d: stamp(d, after(d, b"ds64", 8 + 24), struct.pack("<I", 3)), 6618),
    "w64 riff GUID stamped": ("s16.w64", lambda d: stamp(d, 10, b"\x00"), None),
    "w64 fmt size past the end": (
        "s16.w64", lambda d: stamp(d, after(d, b"fmt ", 18), b"\xff"), 6618),
    # AIFF goes to FFmpeg, whose decode reads the SSND chunk its walk over
    # the chunks finds; its length came from the COMM chunk.
    "aiff cut inside COMM": ("s16.aiff", lambda d: d[:after(d, b"COMM", 12)], None),
    "aiff cut inside SSND's header": ("s16.aiff", lambda d: d[:after(d, b"SSND", 10)], 0),
    "aiff FORM size short": ("s16.aiff", lambda d: stamp(d, 4, struct.pack(">I", 30)), 0),
    "aiff COMM size past the end": (
        "s16.aiff", lambda d: stamp(d, after(d, b"COMM", 4), struct.pack(">I", 0x10012)), 0),
    "aiff COMM size odd": (
        "s16.aiff", lambda d: stamp(d, after(d, b"COMM", 4), struct.pack(">I", 17)), 0),
    "aiff COMM frame count stamped": (
        "s16.aiff", lambda d: stamp(d, after(d, b"COMM", 10), struct.pack(">I", 1)), 6618),
    "aiff sample size 0": (
        "s16.aiff", lambda d: stamp(d, after(d, b"COMM", 14), struct.pack(">H", 0)), as_int8),
    # More channels than FFmpeg's converter holds are converted apart: the
    # samples are read as frames of the channels stated.
    "aiff channels past the converter": (
        "s16.aiff", lambda d: stamp(d, after(d, b"COMM", 8), struct.pack(">H", 258)),
        lambda d, ref: as_frames_of(ref, 258)),
    # The stream info after the marker still shows FLAC (FFmpeg takes a
    # path's .flac name for the marker, which its bytes do not have).
    "flac marker stamped": ("s16.flac", lambda d: stamp(d, 3, b"D"), 6618),
    # libFLAC stops for good at a frame it cannot parse: the frame is lost,
    # the rest read.
    "flac subframe header stamped": ("s16.flac", wasted_bits_set, first_block_silent),
    # Taggers put ID3v2 tags in front of FLAC streams too: the stream is
    # read after the tag (it had been taken for MP3 and refused).
    "flac behind an ID3v2 tag": ("s16.flac", id3v2_in_front, 6618),
    # Intact files whose samples some roads misread.
    "w64 float": ("f32.w64", lambda d: d, 4802),
    "wav float": ("f32.wav", lambda d: d, 6618),
}


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """base name -> (path, the source's (channels, frames) float32 samples)."""
    d = tmp_path_factory.mktemp("cut_headers")
    refs = {}
    for name, (ch, rate, frames) in SOURCES.items():
        ffmpeg(*chirp_input(rate, ch, frames), "-c:a", "pcm_s16le", d / f"{name}.src.wav")
        refs[name] = sf.read(d / f"{name}.src.wav", dtype="float32", always_2d=True)[0].T
    out = {}
    for name, (src, args) in BASES.items():
        ffmpeg("-i", d / f"{src}.src.wav", *args, d / name)
        out[name] = (d / name, refs[src])
    return out


def refusals(path):
    """road -> the RuntimeError it raised, or None where it read."""
    p, data = str(path), path.read_bytes()
    calls = {
        "load": lambda: _audio.load(p),
        "serial": lambda: _audio.load(p, serial=True),
        "int16": lambda: _audio.load(p, dtype="int16"),
        "load_bytes": lambda: _audio.load_bytes(data),
        "info": lambda: _audio.info(p),
        "info_bytes": lambda: _audio.info_bytes(data),
        "stream": lambda: read_all(_audio.AudioStream(p), 4096),
    }
    out = {}
    for road, call in calls.items():
        try:
            call()
            out[road] = None
        except RuntimeError as e:
            out[road] = e
    return out


def every_road(path, want, what):
    """Every road reads `want`, or (want None) refuses."""
    refused = refusals(path)
    p = str(path)
    if want is None:
        for road, e in refused.items():
            assert e is not None and str(e).startswith("orvane"), (what, road)
        return
    assert not any(refused.values()), (what, refused)
    roads_agree(path, want, 0.0, what)
    np.testing.assert_array_equal(np.atleast_2d(_audio.load(p, serial=True)[0]), want,
                                  err_msg=f"{what}: serial")
    x = want.astype(np.float64) * 32768  # the int16 rule: rounded half away from zero
    np.testing.assert_array_equal(np.atleast_2d(_audio.load(p, dtype="int16")[0]),
                                  np.fix(x + np.copysign(0.5, x)).clip(-32768, 32767),
                                  err_msg=f"{what}: int16")


@pytest.mark.parametrize("name", CASES)
def test_every_road_agrees_on_damaged_headers(made, tmp_path, name):
    base, damage, give = CASES[name]
    src, ref = made[base]
    path = tmp_path / ("damaged" + src.suffix)
    path.write_bytes(damage(src.read_bytes()))
    if callable(give):
        want = give(path.read_bytes(), ref)
    else:
        want = None if give is None else ref[:, :give]
    every_road(path, want, name)


# Files cut inside their first sample frame hold no sample: every road,
# FFmpeg's reader and load_overlapped among them, reads 0 frames (the
# reader had refused the one short packet as damage: "no packet of the
# stream could be decoded").
FIRST_FRAME_CUTS = {
    "aiff cut one byte into its samples": ("s16.aiff", lambda d: d[:after(d, b"SSND", 17)]),
    "wav cut inside its first frame": ("s16.wav", lambda d: d[:after(d, b"data", 10)]),
    "wav data chunk shorter than a frame": (
        "s16.wav", lambda d: stamp(d, after(d, b"data", 4), struct.pack("<I", 2))[:after(d, b"data", 10)]),
}


@pytest.mark.parametrize("name", FIRST_FRAME_CUTS)
def test_a_cut_inside_the_first_frame_reads_empty_on_every_road(made, tmp_path, name):
    base, damage = FIRST_FRAME_CUTS[name]
    src, ref = made[base]
    path = tmp_path / ("cut" + src.suffix)
    path.write_bytes(damage(src.read_bytes()))
    every_road(path, ref[:, :0], name)
    p = str(path)
    for road, y in (("libav", _audio.load(p, backend="libav")[0]),
                    ("load_overlapped", _audio.load_overlapped(p, 0)[0])):
        assert np.atleast_2d(y).shape == (2, 0), (name, road)
