"""FLAC streams whose stream info contradicts their frames, and a damaged
first frame, through every road side by side: the frames say what they hold
(their channels, their sample size, their first sample), and every road
gives the intact file's reading of them.  A stream info of one channel over
stereo frames had given 0 frames and empty arrays without an error on the
built-in roads and a mono mix on FFmpeg's; one of 24 bits over 16-bit frames
had given FFmpeg's road (2, 0); a damaged first frame had moved every later
sample of FFmpeg's road a frame earlier.  The fixtures are stamped into a
file the flac CLI wrote."""
import numpy as np
import pytest

from audio_fixtures import ffmpeg_decode, read_all, road_reads, run, sox
from orvane import _audio

SR = 44100


def stamp_layout(data, channels=None, bits=None):
    """The stream info's channels (bits 3-1 of byte 20, less one) and sample
    size (bit 0 of byte 20 and the top of byte 21, less one) stamped."""
    b = bytearray(data)
    assert b[:4] == b"fLaC" and b[4] & 0x7F == 0
    if channels is not None:
        b[20] = (b[20] & 0xF1) | (channels - 1) << 1
    if bits is not None:
        b[20] = (b[20] & 0xFE) | (bits - 1) >> 4
        b[21] = (b[21] & 0x0F) | ((bits - 1) & 0x0F) << 4
    return bytes(b)


def first_frame_at(data):
    """Byte where the first frame starts, past the metadata blocks."""
    p = 4
    while True:
        last = data[p] & 0x80
        p += 4 + int.from_bytes(data[p + 1:p + 4], "big")
        if last:
            return p


def damage_first_frame(data):
    """Bytes of the first frame's residual flipped: its checksum fails."""
    b = bytearray(data)
    at = first_frame_at(data)
    for k in range(200, 210):
        b[at + k] ^= 0x5A
    return bytes(b)


def flip_first_header(data):
    """A block size bit of the first frame's header: its CRC-8 fails."""
    b = bytearray(data)
    b[first_frame_at(data) + 2] ^= 0x10
    return bytes(b)


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    """(path, the ffmpeg CLI's decode) of an intact 16-bit stereo file of
    3 s at 44.1 kHz (above the size at which load goes parallel), frames
    of 4096 samples."""
    d = tmp_path_factory.mktemp("flac_headers")
    wav = d / "src.wav"
    sox(wav, SR, 2, ["-b", "16"], ["synth", "3", "sine", "200-4000", "sine", "5000-300",
                                    "gain", "-6"])
    path = d / "src.flac"
    run("flac", "-s", "-f", "--blocksize=4096", wav, "-o", path)
    return path, ffmpeg_decode(path)


def silent_first(ref):
    y = ref.copy()
    y[:, :4096] = 0
    return y


# name -> (the bytes from the intact ones, the reading from the intact
# decode, whether the ffmpeg CLI decodes it as every road does)
CASES = {
    "stream info of 1 channel over stereo frames":
        (lambda d: stamp_layout(d, channels=1), lambda r: r, True),
    "stream info of 8 channels over stereo frames":
        (lambda d: stamp_layout(d, channels=8), lambda r: r, True),
    "stream info of 24 bits over 16-bit frames":
        (lambda d: stamp_layout(d, bits=24), lambda r: r, False),
    "stream info of 1 channel and 8 bits over 16-bit stereo frames":
        (lambda d: stamp_layout(d, channels=1, bits=8), lambda r: r, False),
    "damaged first frame": (damage_first_frame, silent_first, False),
    "first frame header bit": (flip_first_header, silent_first, False),
}


@pytest.fixture(scope="module")
def stamped(source, tmp_path_factory):
    d = tmp_path_factory.mktemp("flac_stamped")
    src, ref = source
    out = {}
    for name, (make, want, _) in CASES.items():
        path = d / f"{len(out)}.flac"
        path.write_bytes(make(src.read_bytes()))
        out[name] = (path, want(ref))
    return out


@pytest.mark.parametrize("case", CASES)
def test_every_road_reads_what_the_frames_hold(stamped, case):
    path, want = stamped[case]
    reads, lengths = road_reads(path)
    reads["serial"] = np.atleast_2d(_audio.load(str(path), serial=True)[0])
    reads["libav serial"] = np.atleast_2d(_audio.load(str(path), backend="libav", threads=1)[0])
    reads["libav stream -1"] = np.atleast_2d(_audio.load(str(path), stream=-1)[0])
    reader = _audio.AudioStream(str(path), stream=-1)
    lengths["libav reader"] = reader.length
    reads["libav reader"] = read_all(reader, 10007)
    for stream in (0, -1):
        i = _audio.info(str(path), stream=stream)
        lengths[f"info stream {stream}"] = i["frames"]
        assert (i["channels"], i["samplerate"]) == (2, SR), (case, stream)
    assert _audio.info_bytes(path.read_bytes())["channels"] == 2, case
    n = want.shape[1]
    assert lengths == {k: n for k in lengths}, case
    for road, y in reads.items():
        assert y.shape == want.shape and np.array_equal(y, want), (case, road)
    if CASES[case][2]:
        assert np.array_equal(ffmpeg_decode(path), want), case


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("backend", ["auto", "libav"])
def test_windows_are_slices_of_the_whole(stamped, case, backend):
    # Into the first frame, across its end, and to the end of the stream.
    path, want = stamped[case]
    for start, count in ((100, 6000), (4000, 300), (90000, None)):
        y = _audio.load(str(path), backend=backend, offset=start / SR,
                        duration=count / SR if count else -1)[0]
        end = start + count if count else None
        assert np.array_equal(np.atleast_2d(y), want[:, start:end]), (case, backend, start)


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("stream", [0, -1], ids=["built-in reader", "libav reader"])
def test_seeks_land_on_the_frames_samples(stamped, case, stream):
    path, want = stamped[case]
    s = _audio.AudioStream(str(path), stream=stream)
    for pos in (5000, 7, 4096, 120000):
        assert s.seek(pos), (case, pos)
        y = np.atleast_2d(s.read(3000))
        assert np.array_equal(y, want[:, pos:pos + 3000]), (case, stream, pos)
