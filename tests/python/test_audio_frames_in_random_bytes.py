"""Bare frames between random bytes, and random bytes alone, over many
seeds: every road (load, load_bytes, load_overlapped, load(backend="libav"),
AudioStream's reads, seeks and length, info and info_bytes) takes one
reading.  Frames are read as the ffmpeg CLI decodes them (the file, or the
frames alone where the CLI takes a header in the junk for more); random
bytes are never audio, and every road refuses them with one message.

A header in random bytes whose frame chains to no next frame and holds no
checksum is no frame; an AC-3 or E-AC-3 frame whose checksum holds is one,
alone or not.  Fixtures are cut from short streams the CLI encodes."""
import re
import subprocess

import numpy as np
import pytest

from audio_fixtures import every_road, ffmpeg
from orvane import _audio

SEEDS = range(20)


def random_bytes(n, seed):
    return np.random.default_rng(seed).integers(0, 256, n, np.uint8).tobytes()


def cli_decode(path):
    """The CLI's decode as (2, frames), whatever it reports on the junk."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "quiet", "-i", str(path), "-ac", "2",
                          "-f", "f32le", "-"], capture_output=True).stdout
    return np.frombuffer(raw, np.float32).reshape(-1, 2).T.copy()


def every_road_reasons(path):
    """every_road, with each refusal cut to its reason (the text after the
    road's name and the input's) and load_overlapped's None, its answer to
    an input it cannot open, left out."""
    p = str(path)
    out = {}
    for road, v in every_road(path).items():
        if not isinstance(v, str):
            out[road] = v
        elif v != "None":
            why = re.sub(r"^orvane/\w+: ", "", v)
            for named in (f"{p}: ", "memory buffer: ", "buffer: "):
                why = why.split(named, 1)[-1]
            out[road] = why
    return out


@pytest.fixture(scope="module")
def streams(tmp_path_factory):
    """kind -> (bytes of the encoded stream, its frames' offsets)."""
    d = tmp_path_factory.mktemp("frames_in_random")
    out = {}
    for kind, args, suffix in [("ac3", ["-c:a", "ac3"], "ac3"),
                               ("eac3", ["-c:a", "eac3"], "eac3"),
                               ("adts", ["-c:a", "aac", "-f", "adts"], "aac"),
                               ("mp3", ["-c:a", "libmp3lame", "-write_xing", "0",
                                        "-id3v2_version", "0"], "mp3"),
                               ("mp2", ["-c:a", "mp2"], "mp2")]:
        path = d / f"s.{suffix}"
        ffmpeg("-f", "lavfi", "-i", "sine=f=440:d=1", "-ac", "2", *args, path)
        pos = subprocess.run(["ffprobe", "-v", "quiet", "-show_entries", "packet=pos", "-of",
                              "csv=p=0", str(path)], capture_output=True, text=True).stdout
        out[kind] = (path.read_bytes(), [int(x) for x in pos.split()])
    return out


def assert_one_reading(got, ref, what, tol=1e-6):
    for road, v in got.items():
        assert not isinstance(v, str), (what, road, v)
        if isinstance(v, int):
            assert v == ref.shape[1], (what, road, v)
            continue
        assert v.shape == ref.shape, (what, road, v.shape)
        assert np.abs(v - ref).max() <= tol, (what, road)


# (kind, front, frames, half a frame more, tail): `front` and `tail` random
# bytes around the first `frames` whole frames of the stream and, where
# asked, the first half of the next.  The cut frame, its tail random bytes,
# fails its checksum (AC-3, E-AC-3) or the decoder (ADTS): the CLI decodes
# the whole frames alone.  FFmpeg's probe had found E-AC-3 headers in the
# junk (refused for want of a channel count), its parser junk frames
# (1,115 frames read, or a change to 3 or 4 channels refused) while the
# count said 1,536; the cut ADTS frame was counted (2,048) and decoded into
# nothing (1,024).
CUT = {
    "AC-3 frame and a half between random bytes": ("ac3", 100_000, 1, True, 100_000),
    "E-AC-3 frame and a half between random bytes": ("eac3", 100_000, 1, True, 100_000),
    "ADTS frame and a half before random bytes": ("adts", 0, 1, True, 100_000),
}


@pytest.mark.parametrize("case", CUT)
def test_frames_between_random_bytes_read_as_the_cli(streams, tmp_path, case):
    kind, front, count, half, tail = CUT[case]
    data, pos = streams[kind]
    end = pos[count] + ((pos[count + 1] - pos[count]) // 2 if half else 0)
    frames = data[pos[0]:end]
    for seed in SEEDS:
        path = tmp_path / f"{seed}.bin"
        path.write_bytes(random_bytes(front, 2 * seed) + frames + random_bytes(tail, 2 * seed + 1))
        ref = cli_decode(path)
        assert ref.shape[1] == count * (1024 if kind == "adts" else 1536), (case, seed)
        assert_one_reading(every_road_reasons(path), ref, (case, seed))
        s = _audio.AudioStream(str(path))
        s.seek(500)
        assert np.abs(np.atleast_2d(s.read(300)) - ref[:, 500:800]).max() <= 1e-6, (case, seed)


# Ten whole frames between 100,000 random bytes each: the frames, as the CLI
# decodes them alone (given the file it takes a header in the junk in front
# for a stream and leaves out the first frame, or refuses the file).
@pytest.mark.parametrize("kind", ["ac3", "eac3", "adts"])
def test_whole_frames_between_random_bytes_are_the_frames(streams, tmp_path, kind):
    data, pos = streams[kind]
    alone = tmp_path / f"alone.{'aac' if kind == 'adts' else kind}"
    alone.write_bytes(data[pos[0]:pos[10]])
    ref = cli_decode(alone)
    assert ref.shape[1] == 10 * (1024 if kind == "adts" else 1536)
    for seed in SEEDS:
        path = tmp_path / f"{seed}.bin"
        path.write_bytes(random_bytes(100_000, 2 * seed) + alone.read_bytes() +
                         random_bytes(100_000, 2 * seed + 1))
        assert_one_reading(every_road_reasons(path), ref, (kind, seed))


# Random bytes of any size, under any name, are refused on every road with
# one message.  Named .bin, 400,000 of them had opened by path as FFmpeg's
# binary text (by the name alone) and failed with 'no audio stream 0', where
# the same bytes in memory were refused as no format.
@pytest.mark.parametrize("suffix", ["", ".mp3", ".aac", ".ac3", ".bin"])
def test_random_bytes_are_refused_alike(tmp_path, suffix):
    for seed in SEEDS:
        for size in (1000, 100_000, 400_000):
            path = tmp_path / f"r{size}{suffix}"
            path.write_bytes(random_bytes(size, 1000 + seed))
            got = every_road_reasons(path)
            assert all(isinstance(v, str) for v in got.values()), (seed, size, got)
            assert len(set(got.values())) == 1, (seed, size, got)


# Ten whole MPEG audio frames (layer III, layer II) before 100,000 random
# bytes: the frames, as the CLI decodes them alone.  Seed 1's bytes begin
# with a header of another layout (MPEG-2.5 layer II, 209 bytes) where the
# next frame goes, after which none follows: the walk had taken it for a
# damaged header inside the stream, so that info and the stream's length
# stated 12,672 frames, FFmpeg's road failed ("Invalid frame size (209)")
# and the reads gave 11,520.
@pytest.mark.parametrize("kind", ["mp3", "mp2"])
def test_mpeg_frames_before_random_bytes_are_the_frames(streams, tmp_path, kind):
    data, pos = streams[kind]
    alone = tmp_path / f"alone.{kind}"
    alone.write_bytes(data[pos[0]:pos[10]])
    ref = cli_decode(alone)
    assert ref.shape[1] == 11520
    for seed in SEEDS:
        path = tmp_path / f"{seed}.{kind}"
        path.write_bytes(alone.read_bytes() + random_bytes(100_000, 2 * seed + 1))
        assert_one_reading(every_road_reasons(path), ref, (kind, seed), 1e-4)
