"""Frames lost from FLAC and WavPack files, every road side by side.  A
frame or block removed whole leaves its neighbours whole: the stream goes
on with the next one, as the ffmpeg CLI decodes it (a join of two cuts
makes the same bytes), and that frame keeps its samples.  A damaged frame
header loses that frame alone: the frames before it are intact on FFmpeg's
road too.  The fixtures are short chirps made with ffmpeg and cut here."""
import struct

import numpy as np
import pytest

from audio_fixtures import ffprobe_packets, chirp_input, ffmpeg, ffmpeg_decode, read_all, road_reads
from orvane import _audio

RATE = 44100


def wavpack_blocks(data):
    """Byte offsets of the blocks of a WavPack file."""
    out, at = [], 0
    while data.startswith(b"wvpk", at):
        out.append(at)
        at += struct.unpack_from("<I", data, at + 4)[0] + 8
    return out


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """Name -> (path, intact path, frames of the intact file)."""
    d = tmp_path_factory.mktemp("removed")
    out = {}
    for name, ch, codec in (("mono.flac", 1, "flac"), ("stereo.flac", 2, "flac"),
                            ("stereo.wv", 2, "wavpack")):
        ffmpeg(*chirp_input(RATE, ch, seconds=3), "-c:a", codec, d / name)
        out[name] = d / name
    # A steady tone: FFmpeg's parser gives the packet that runs frame 0 on
    # into a damaged header the later frame's timestamp.
    ffmpeg("-f", "lavfi", "-i", f"sine=f=440:d=3:r={RATE}", "-c:a", "flac", d / "tone.flac")
    out["tone.flac"] = d / "tone.flac"
    return d, out


def removed(made, name, k):
    d, src = made
    data = src[name].read_bytes()
    if name.endswith(".wv"):
        at = wavpack_blocks(data)
    else:
        at = [p for _, _, p in ffprobe_packets(src[name])]
    path = d / f"removed{k}_{name}"
    path.write_bytes(data[:at[k]] + data[at[k + 1]:])
    return path


REMOVED = [("mono.flac", 1), ("mono.flac", 12), ("stereo.flac", 0), ("stereo.flac", 25),
           ("stereo.wv", 1), ("stereo.wv", 3)]


@pytest.mark.parametrize("name,k", REMOVED)
def test_a_frame_removed_whole_reads_as_the_cli(made, name, k):
    path = removed(made, name, k)
    ref = ffmpeg_decode(path)
    intact = ffmpeg_decode(made[1][name])
    assert ref.shape[1] < intact.shape[1]  # the CLI goes on with the next frame
    reads, lengths = road_reads(path)
    reads["serial"] = np.atleast_2d(_audio.load(str(path), serial=True)[0])
    reads["libav serial"] = np.atleast_2d(_audio.load(str(path), backend="libav", threads=1)[0])
    reader = _audio.AudioStream(str(path), stream=-1)
    lengths["libav reader"] = reader.length
    reads["libav reader"] = read_all(reader, 10007)
    n = ref.shape[1]
    assert lengths == {k: n for k in lengths}, (name, k)
    for road, y in reads.items():
        assert y.shape == ref.shape and np.array_equal(y, ref), (name, k, road)
    # Windows and seeks across the place of the removed frame.
    for backend in ("built-in", "libav"):
        kw = {"backend": "libav"} if backend == "libav" else {}
        for start in range(0, n, n // 7):
            y = _audio.load(str(path), offset=start / RATE, duration=0.25, **kw)[0]
            want = ref[:, start:start + RATE // 4]
            assert np.array_equal(np.atleast_2d(y), want), (name, k, backend, start)
    for stream in (0, -1):
        s = _audio.AudioStream(str(path), stream=stream)
        for pos in [*range(n - 1, 0, -(n // 5)), 0]:
            assert s.seek(pos), (name, k, stream, pos)
            y = np.atleast_2d(s.read(5000))
            assert np.array_equal(y, ref[:, pos:pos + 5000]), (name, k, stream, pos)


@pytest.mark.parametrize("byte", [0, 2, 4])
@pytest.mark.parametrize("j", [1, 2])
@pytest.mark.parametrize("name", ["tone.flac", "stereo.flac"])
def test_a_damaged_header_loses_its_frame_alone(made, tmp_path, name, j, byte):
    # FFmpeg's parser runs frame 0 on into the frame whose header is
    # damaged and times the packet by the later one: frame 0 had been
    # trimmed away on FFmpeg's road (of the tone).  Every road holds it; the damaged frame
    # is silence in its place.
    src = made[1][name]
    frames = ffprobe_packets(src)
    b = bytearray(src.read_bytes())
    b[frames[j][2] + byte] ^= 0x10
    path = tmp_path / "damaged.flac"
    path.write_bytes(bytes(b))
    want = ffmpeg_decode(src)
    first, k, _ = frames[j]
    want[:, first:first + k] = 0
    reads, lengths = road_reads(path)
    reads["libav serial"] = np.atleast_2d(_audio.load(str(path), backend="libav", threads=1)[0])
    assert lengths == {r: want.shape[1] for r in lengths}, (name, j, byte)
    for road, y in reads.items():
        assert y.shape == want.shape, (name, j, byte, road)
        bad = [f for f, n, _ in frames if not np.array_equal(y[:, f:f + n], want[:, f:f + n])]
        assert not bad, (name, j, byte, road, "frames starting at", bad[:4])
