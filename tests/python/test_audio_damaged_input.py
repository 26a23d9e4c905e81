"""Damaged and unusual inputs through every decoding road: no crash, one
frame count per file on every road, and the valid part decoded as the
intact file decodes it.  The fixtures are small files made with the ffmpeg
CLI and a few bytes of patching."""
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

from audio_fixtures import ffmpeg, ffmpeg_decode
from orvane import _audio


def sine(path, seconds, channels, codec, *extra):
    ffmpeg("-f", "lavfi", "-i", f"sine=f=440:d={seconds}", "-ac", channels, "-c:a", codec,
           *extra, path)


def patched(src, dst, edits):
    b = bytearray(src.read_bytes())
    for off, val in edits:
        b[off:off + len(val)] = val
    dst.write_bytes(bytes(b))
    return dst


def flac_total(src, dst, total):
    # STREAMINFO's 36-bit total: the low nibble of byte 21 and bytes 22..25.
    b = bytearray(src.read_bytes())
    b[21] = (b[21] & 0xF0) | (total >> 32)
    b[22:26] = struct.pack(">I", total & 0xFFFFFFFF)
    dst.write_bytes(bytes(b))
    return dst


def flac_frames(data):
    """Byte offsets of the frame headers and the fixed block size."""
    block = struct.unpack(">H", data[8:10])[0]
    pos, out = data.find(b"\xff\xf8", 42), []
    while pos >= 0:
        out.append(pos)
        pos = data.find(b"\xff\xf8", pos + 2)
    return out, block


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """Name -> (damaged file, intact file it came from)."""
    d = tmp_path_factory.mktemp("damaged")
    f = {}
    sine(d / "s.ogg", 1, 2, "libvorbis")
    sine(d / "m.ogg", 1, 1, "libvorbis")
    (d / "stereo_mono.ogg").write_bytes((d / "s.ogg").read_bytes() + (d / "m.ogg").read_bytes())
    (d / "mono_stereo.ogg").write_bytes((d / "m.ogg").read_bytes() + (d / "s.ogg").read_bytes())
    f["stereo_mono.ogg"] = (d / "stereo_mono.ogg", d / "s.ogg")
    f["mono_stereo.ogg"] = (d / "mono_stereo.ogg", d / "m.ogg")

    sine(d / "s.mp3", 1, 2, "libmp3lame")
    sine(d / "m.mp3", 1, 1, "libmp3lame")
    (d / "stereo_mono.mp3").write_bytes((d / "s.mp3").read_bytes() + (d / "m.mp3").read_bytes())
    f["stereo_mono.mp3"] = (d / "stereo_mono.mp3", d / "s.mp3")

    # MP2 at 384 kbit/s of a tone in noise, damaged where the decoder
    # resynchronises on a false frame header of another rate (12 kHz after
    # the cut, 32 kHz in the zeroed bytes) and then finds the stream's own
    # frames again.
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=6",
           "-f", "lavfi", "-i",
           "anoisesrc=color=pink:sample_rate=44100:amplitude=0.1:seed=3:duration=6",
           "-filter_complex", "amix=inputs=2", "-ac", "2", "-c:a", "mp2", d / "n.mp2")
    data = (d / "n.mp2").read_bytes()
    (d / "cut.mp2").write_bytes(data[:71289] + data[71289 + 4000:])
    f["false_sync_cut.mp2"] = (d / "cut.mp2", d / "n.mp2")
    f["false_sync_zeroed.mp2"] = (patched(d / "n.mp2", d / "zeroed.mp2",
                                          [(247317, bytes(1000))]), d / "n.mp2")

    sine(d / "x.mp3", 0.6, 1, "libmp3lame")
    data = (d / "x.mp3").read_bytes()
    tag = max(data.find(b"Xing"), data.find(b"Info"))
    f["xing_count_1.mp3"] = (patched(d / "x.mp3", d / "xing1.mp3",
                                     [(tag + 8, struct.pack(">I", 1))]), None)
    zeroed = bytearray(data)
    zeroed[len(data) // 2:len(data) // 2 + 1200] = bytes(1200)
    (d / "zeroed.mp3").write_bytes(bytes(zeroed))
    f["zeroed_frames.mp3"] = (d / "zeroed.mp3", d / "x.mp3")
    sine(d / "long.mp3", 2, 2, "libmp3lame", "-b:a", "128k")
    (d / "truncated.mp3").write_bytes((d / "long.mp3").read_bytes()[:5000])
    f["truncated.mp3"] = (d / "truncated.mp3", d / "long.mp3")

    sine(d / "f.flac", 1, 1, "flac")
    f["total_0.flac"] = (flac_total(d / "f.flac", d / "total0.flac", 0), d / "f.flac")
    f["total_1.flac"] = (flac_total(d / "f.flac", d / "total1.flac", 1), d / "f.flac")
    frames, _ = flac_frames((d / "f.flac").read_bytes())
    # Block size and sample rate codes of the second frame header stamped:
    # the header's checksum fails and the decoder loses that frame.
    f["lost_frame.flac"] = (patched(d / "f.flac", d / "lost.flac", [(frames[1] + 2, b"\xff")]),
                            d / "f.flac")

    sine(d / "r.wav", 0.6, 1, "pcm_s16le", "-rf64", "always")
    data = (d / "r.wav").read_bytes()
    at = data.find(b"data")
    # The 32-bit data size is 0 while ds64 holds the true one.
    f["rf64_size_0.wav"] = (patched(d / "r.wav", d / "rf64_0.wav",
                                    [(at + 4, struct.pack("<I", 0))]), d / "r.wav")
    # ds64's data size far beyond the file.
    f["rf64_huge.wav"] = (patched(d / "r.wav", d / "rf64_huge.wav",
                                  [(28, struct.pack("<Q", 0x7FFFFFFFFFFFFFFF))]), d / "r.wav")
    return f


def frames_of(y):
    return np.atleast_2d(y).shape[1]


def stream_all(path, block=4096):
    """Every frame of an AudioStream read in blocks; only the last may be short."""
    s = _audio.AudioStream(str(path))
    parts = []
    while True:
        y = np.atleast_2d(s.read(block))
        if y.shape[1] == 0:
            break
        assert not parts or parts[-1].shape[1] == block, "a short block before the end"
        parts.append(y)
    return np.concatenate(parts, axis=1) if parts else np.zeros((s.channels, 0), np.float32), s


# name -> the decoded frames must equal the intact file's on [0, n - tail)
# to within tol; "half": on the half before the zeroed bytes, less two frames
# of bit reservoir; None compares nothing (the tag decides the trim, or the
# stream goes on past the intact file: the chained-change table compares
# its parts; false_sync_test compares the MP2 files).
PREFIX = {
    "stereo_mono.mp3": None, "zeroed_frames.mp3": "half",
    "false_sync_cut.mp2": None, "false_sync_zeroed.mp2": None,
    "truncated.mp3": (1152, 1e-6), "xing_count_1.mp3": None,
    "total_0.flac": (0, 0), "total_1.flac": (0, 0), "lost_frame.flac": "lost",
    "rf64_size_0.wav": (0, 0), "rf64_huge.wav": (0, 0),
}


@pytest.mark.parametrize("name", sorted(PREFIX))
def test_builtin_roads_agree_on_damaged_files(damaged, name):
    path, intact = damaged[name]
    p = str(path)
    y, sr = _audio.load(p)
    y = np.atleast_2d(y)
    n = y.shape[1]
    assert n > 0
    roads = {
        "serial": np.atleast_2d(_audio.load(p, serial=True)[0]),
        "bytes": np.atleast_2d(_audio.load_bytes(path.read_bytes())[0]),
        "stream": stream_all(path)[0],
    }
    for road, z in roads.items():
        assert z.shape == y.shape, road
        np.testing.assert_array_equal(z, y, err_msg=road)
    assert _audio.info(p)["frames"] == n
    assert _audio.info_bytes(path.read_bytes())["frames"] == n
    assert _audio.AudioStream(p).length == n
    assert abs(frames_of(_audio.load(p, sr=sr // 2)[0]) - n / 2) <= 2
    # A window in the last third (past the damage) is a slice of the whole.
    a = 2 * n // 3
    w = np.atleast_2d(_audio.load(p, offset=a / sr, duration=0.2)[0])
    assert w.shape[1] == min(round(0.2 * sr), n - a)
    np.testing.assert_array_equal(w, y[:, a:a + w.shape[1]])

    rule = PREFIX[name]
    if rule is None:
        return
    ref = np.atleast_2d(_audio.load(str(intact))[0])
    assert ref.shape[0] == y.shape[0] and n <= ref.shape[1]
    if rule == "lost":
        # The lost block keeps its place as silence (libFLAC also silences
        # the block after it); every later sample is where it was.
        _, block = flac_frames(intact.read_bytes())
        assert n == ref.shape[1]
        np.testing.assert_array_equal(y[:, :block], ref[:, :block])
        assert not y[:, block:2 * block].any()
        np.testing.assert_array_equal(y[:, 3 * block:], ref[:, 3 * block:])
    elif rule == "half":
        keep = ref.shape[1] // 2 - 2 * 1152
        np.testing.assert_allclose(y[:, :keep], ref[:, :keep], rtol=0, atol=1e-6)
    else:
        tail, tol = rule
        np.testing.assert_allclose(y[:, :n - tail], ref[:, :n - tail], rtol=0, atol=tol)


@pytest.mark.parametrize("name", ["false_sync_cut.mp2", "false_sync_zeroed.mp2"])
def test_false_sync_of_another_rate_is_silence_not_the_end(damaged, name):
    # The frame a false header starts decodes at another rate: its samples
    # become silence and the stream's own frames go on after it (the stream
    # used to end there: three quarters of the cut file were gone).
    path, intact = damaged[name]
    y = np.atleast_2d(_audio.load(str(path))[0])
    ref = np.atleast_2d(_audio.load(str(intact))[0])
    assert y.shape[1] > 0.95 * ref.shape[1]
    # The last half second is the intact file's, where the damage left it:
    # in place after zeroed bytes, earlier by what was cut.
    tail = y[:, -22050:]
    probe = np.lib.stride_tricks.sliding_window_view(ref[0], 256)
    at = int(np.argmin(np.abs(probe - tail[0, :256]).max(axis=1)))
    np.testing.assert_allclose(tail, ref[:, at:at + 22050], rtol=0, atol=1e-4)
    if name.endswith("zeroed.mp2"):
        # The two frames the zeros cut into are not decoded, as the CLI
        # decodes neither: the samples before them are in place, and those
        # after them from the end back.
        assert y.shape[1] == ffmpeg_decode(path).shape[1] == ref.shape[1] - 2 * 1152
        bad = np.flatnonzero(np.abs(y - ref[:, :y.shape[1]]).max(axis=0) > 1e-4)
        tail = y.shape[1] - bad.min() - 2 * 1152
        np.testing.assert_allclose(y[:, -tail:], ref[:, -tail:], rtol=0, atol=1e-4)


@pytest.mark.parametrize("name", ["stereo_mono.ogg", "mono_stereo.ogg", "stereo_mono.mp3"])
def test_ffmpeg_roads_convert_a_channel_change(damaged, name):
    # The first part's channels throughout, and nothing lost at the change:
    # the part after it is mixed down to one channel, or its one channel is
    # copied to each.
    path, first = damaged[name]
    ref = np.atleast_2d(_audio.load(str(first), backend="libav")[0])
    outs = [_audio.load(str(path), backend="libav")[0],
            _audio.load_overlapped(str(path), 0)[0]]
    if name.endswith(".ogg"):
        outs += [_audio.load(str(path))[0], _audio.load_bytes(path.read_bytes())[0],
                 stream_all(path)[0]]
    n = ref.shape[1]
    for y in outs:
        y = np.atleast_2d(y)
        assert y.shape[0] == ref.shape[0]
        assert 1.9 * 44100 < y.shape[1] < 2.1 * 44100
        # FFmpeg ends the first MP3 part where the next begins, not at its
        # own gapless end.
        keep = n if name.endswith(".ogg") else n - 2000
        np.testing.assert_allclose(y[:, :keep], ref[:, :keep], rtol=0, atol=1e-6)
        if y.shape[0] == 2:
            tail = y[:, -30000:]
            assert tail.any() and (tail[0] == tail[1]).all()


def test_stream_read_allocates_what_can_come(damaged):
    # read(2**31) of a one-second mono file must not ask for 8 GiB: run it
    # with the address space capped far below that.
    path = damaged["total_0.flac"][1]
    code = (
        "import resource, sys\n"
        "from orvane import _audio\n"
        "s = _audio.AudioStream(sys.argv[1])\n"
        "lim = 2 << 30\n"
        "soft, hard = resource.getrlimit(resource.RLIMIT_AS)\n"
        "used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + lim, hard))\n"
        "y = s.read(2**31)\n"
        "print(y.shape[0])\n")
    r = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                       env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) == 44100


@pytest.mark.parametrize("args", [
    ((10, 1), 1, 10**6),
    ((4410, 2), 44100, 2**31 - 1),
    ((10, 1), 10**6, 1),
])
def test_resample_refuses_ratios_out_of_range(args):
    shape, i, o = args
    with pytest.raises(ValueError, match=r"^orvane/soxr: rate ratio out of range"):
        _audio.resample(np.ones(shape, np.float32), i, o)


def test_resample_ratio_limits_are_served():
    for i, o, n in [(1, 4096, 10), (4096, 1, 40960)]:
        y, _ = _audio.resample(np.ones((n, 1), np.float32), i, o)
        assert abs(y.shape[0] - n * o // i) <= 8
