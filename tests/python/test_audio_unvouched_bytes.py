"""Bytes nobody vouches for: frames of a container taken for bare frames,
headers with nothing that chains after them, files of zeros or random bytes
behind one header, junk longer than the look for frames goes, and headers
that state what no decoder takes.  Every road (load, load_bytes,
load_overlapped, load(backend="libav"), AudioStream's reads and length,
info and info_bytes) gives one reading, the ffmpeg CLI's where it reads the
file, or every road refuses with a message that says why.

Fixtures are made here from a short signal with the ffmpeg CLI, or written
byte by byte; the large ones are sparse files made with truncate."""
import os

import numpy as np
import pytest

from audio_fixtures import every_road, ffmpeg, ffmpeg_decode
from orvane import _audio

MIB = 1 << 20
# A recording of a gliding tone, a beating one and noise, whose AC-3
# frames in MPEG-TS packets hold runs that look like bare frames.
NOISY = ("0.3*sin(2*PI*(220+40*t)*t)+0.15*sin(2*PI*1234*t)*sin(2*PI*0.5*t)"
         "+0.05*(random(0)-0.5)|0.3*sin(2*PI*330*t+sin(2*PI*3*t))+0.05*(random(1)-0.5)")


def assert_reads_as(got, ref, tol):
    for road, v in got.items():
        if isinstance(v, str):
            pytest.fail(f"{road} refused: {v}")
        if isinstance(v, int):
            assert v == ref.shape[1], (road, v)
            continue
        assert v.shape == ref.shape, (road, v.shape)
        assert np.abs(v - ref).max() <= tol, road


def assert_refused(got, *why):
    """Every road refuses in the module's form, each naming one of `why`."""
    for road, v in got.items():
        assert isinstance(v, str), (road, "read", getattr(v, "shape", v))
        if road == "load_overlapped" and v == "None":
            continue
        assert v.startswith("orvane"), (road, v)
        assert any(w in v for w in why), (road, v)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """name -> path of the encoded files the cases put together."""
    d = tmp_path_factory.mktemp("unvouched")
    src = d / "m.wav"
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={NOISY}:s=44100:d=20", "-ac", "1", "-c:a", "pcm_s16le",
           src)
    short = d / "short.wav"
    ffmpeg("-i", src, "-t", "3", "-c:a", "pcm_s16le", short)
    out = {}
    for name, inp, args in [
        ("ac3.ts", src, ["-c:a", "ac3", "-b:a", "192k"]),
        ("aac.ts", src, ["-c:a", "aac"]),
        ("ac3.vob", src, ["-c:a", "ac3", "-f", "vob"]),
        ("a.ac3", short, ["-c:a", "ac3"]),
        ("a.aac", short, ["-c:a", "aac", "-f", "adts"]),
        ("a.mp3", short, ["-c:a", "libmp3lame", "-b:a", "128k"]),
        ("bare.mp3", short, ["-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0",
                             "-id3v2_version", "0"]),
        ("c5.tta", short, ["-ac", "5", "-c:a", "tta"]),
        ("a.flac", short, ["-c:a", "flac"]),
    ]:
        out[name] = d / name
        ffmpeg("-i", inp, *args, out[name])
    return d, out


# A container FFmpeg's probe names is that container, whatever runs of
# frames its packets hold.
@pytest.mark.parametrize("name", ["ac3.ts", "aac.ts", "ac3.vob"])
def test_a_container_is_read_as_that_container(made, name):
    path = made[1][name]
    ref = ffmpeg_decode(path)
    assert_reads_as(every_road(path), ref, 1e-6)
    assert _audio.info(str(path))["format"] == "other"


def mpeg_frames(data, count):
    """The first `count` MPEG audio frames (MPEG-1 layer III, with a bit
    rate) of `data`."""
    rates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    p = 0
    for _ in range(count):
        h = data[p:p + 4]
        assert h[0] == 0xFF and h[1] & 0xFE == 0xFA
        p += 144000 * rates[h[2] >> 4] // [44100, 48000, 32000][(h[2] >> 2) & 3] + (h[2] >> 1 & 1)
    return data[:p]


def random_bytes(n, seed):
    return np.random.default_rng(seed).integers(0, 256, n, np.uint8).tobytes()


# Bytes in which no MPEG audio frames follow each other: a header alone
# before zeros or random bytes, free-format headers that do not chain, two
# frames before random bytes.  No road makes audio of them.
NO_CHAIN = {
    "free-format MPEG-2.5 layer II headers 163 bytes apart":
        lambda made: b"\xff\xe5\x07\x56" + random_bytes(159, 0) + b"\xff\xe5\x05\x76",
    "two MP3 frames then 100000 random bytes":
        lambda made: mpeg_frames(made[1]["bare.mp3"].read_bytes(), 2) + random_bytes(100000, 1),
    "an MP3 header then 3 MiB of random bytes":
        lambda made: b"\xff\xe4\x22\x79" + random_bytes(3 * MIB, 2),
}


@pytest.mark.parametrize("case", NO_CHAIN)
def test_headers_that_do_not_chain_are_refused(made, tmp_path, case):
    path = tmp_path / "x.mp3"
    path.write_bytes(NO_CHAIN[case](made))
    assert_refused(every_road(path), "1 MiB")


# A header in front of 1 GiB of zeros, or of random bytes and zeros: the
# look for a next frame stops after 1 MiB, so no road walks or decodes the
# file (it had taken 35 to 66 s).  The roads given bytes take the first
# 16 MiB, which hold as little.  An ADTS header decodes to nothing FFmpeg
# learns a rate from.
HEADS = {
    "MP3 header, zeros": (".mp3", lambda: b"\xff\xfb\x90\x64", "1 MiB"),
    "MP3 header, random bytes and zeros":
        (".mp3", lambda: b"\xff\xe4\x22\x79" + random_bytes(2 * MIB, 3), "1 MiB"),
    "ADTS header, random bytes and zeros":
        (".aac", lambda: b"\xff\xf1\x4c\x80\x2e\x7f\xfc" + random_bytes(2 * MIB, 5),
         "sample rate of 0"),
}


@pytest.mark.parametrize("case", HEADS)
def test_one_header_before_a_gigabyte_is_refused(tmp_path, case):
    suffix, head, why = HEADS[case]
    path = tmp_path / f"big{suffix}"
    path.write_bytes(head())
    os.truncate(path, 1 << 30)
    with open(path, "rb") as f:
        first = f.read(16 * MIB)
    assert_refused(every_road(path, first), why)


# Whole frames, then zeros to 1 GiB: the stream is its frames on every road,
# read without a walk of the zeros (FFmpeg's demuxer had read them through
# for a next sync for 36 s, and the frame count for 46 s).
@pytest.mark.parametrize("name", ["a.ac3", "a.aac"])
def test_whole_frames_before_a_gigabyte_of_zeros(made, tmp_path, name):
    alone = tmp_path / f"alone{name[1:]}"
    ffmpeg("-i", made[1][name], "-c", "copy", "-frames:a", "20", alone)
    frames = alone.read_bytes()
    path = tmp_path / f"big{name[1:]}"
    path.write_bytes(frames)
    os.truncate(path, 1 << 30)
    with open(path, "rb") as f:
        first = f.read(16 * MIB)
    assert_reads_as(every_road(path, first), ffmpeg_decode(alone), 1e-6)


# A stream that ends in junk longer than the look for frames goes ends
# before the junk on every road: the MP3 file's frames, as the CLI decodes
# the file alone.
def test_frames_before_long_junk_end_there(made, tmp_path):
    plain = made[1]["a.mp3"]
    path = tmp_path / "junk_tail.mp3"
    path.write_bytes(plain.read_bytes() + random_bytes(MIB + 4096, 4))
    assert_reads_as(every_road(path), ffmpeg_decode(plain), 1e-4)


# Bare ADTS or AC-3 frames behind junk: found behind 1 MiB of it, the most
# looked through; behind one byte more, every road refuses and says so.
JUNK = {
    "zeros before ac3": ("a.ac3", bytes(MIB)),
    "0x55 bytes before aac": ("a.aac", b"\x55" * MIB),
}


@pytest.mark.parametrize("case", JUNK)
def test_junk_in_front_of_bare_frames_up_to_the_limit(made, tmp_path, case):
    name, junk = JUNK[case]
    stream = made[1][name]
    ref = ffmpeg_decode(stream)
    at = tmp_path / "at_limit.bin"
    at.write_bytes(junk + stream.read_bytes())
    assert_reads_as(every_road(at), ref, 1e-6)
    past = tmp_path / "past_limit.bin"
    past.write_bytes(junk + junk[:1] + stream.read_bytes())
    assert_refused(every_road(past), "1 MiB")


def flac_rate_zero(made):
    data = bytearray(made[1]["a.flac"].read_bytes())
    assert data[:4] == b"fLaC" and data[4] & 0x7F == 0
    data[18] = data[19] = 0  # the stream info's 20-bit rate, bytes 10-12 of its body
    data[20] &= 0x0F
    return bytes(data)


# Headers that state what no decoder takes: the refusal names the field.
REFUSED = {
    "5-channel TTA": (lambda made: made[1]["c5.tta"].read_bytes(), ".tta", "5 channels"),
    "FLAC stream info with a rate of 0": (flac_rate_zero, ".flac", "sample rate of 0"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_refusals_name_the_field(made, tmp_path, case):
    make, suffix, why = REFUSED[case]
    path = tmp_path / f"x{suffix}"
    path.write_bytes(make(made))
    assert_refused(every_road(path), why)
