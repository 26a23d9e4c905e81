"""Inputs FFmpeg's road opens, each read on every road (load, load_bytes,
load(backend="libav"), load_overlapped, AudioStream's reads, seeks and
length, info and info_bytes) against the ffmpeg CLI's decode: a broadcast
recording's second language behind its video, an AC-3 frame between random
bytes, and junk past the look for frames in a file named for the frames it
does not hold.  FFmpeg prints nothing on any of them: its log lines go into
the errors they explain."""
import re
import subprocess
import sys

import numpy as np
import pytest

from audio_fixtures import ffmpeg, road_reads
from orvane import _audio

MIB = 1 << 20
VIDEO = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=4"]
TONES = ["-f", "lavfi", "-i", "sine=f=440:d=4", "-f", "lavfi", "-i", "sine=f=660:d=2"]


def cli_decode(path, stream, channels):
    """The ffmpeg CLI's decode as (channels, frames), whatever it reports on
    the bytes it cannot decode (its exit status then says so)."""
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "quiet", "-i", str(path), "-map",
                          f"0:a:{stream}", "-f", "f32le", "-"], capture_output=True).stdout
    return np.frombuffer(raw, np.float32).reshape(-1, channels).T.copy()


def random_bytes(n, seed):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()


def broadcast(d, audio_codecs):
    """MPEG-TS of a video and two audio tracks, the video's packets first."""
    path = d / f"two_languages_{'_'.join(audio_codecs)}.ts"
    ffmpeg(*VIDEO, *TONES, "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v", "mpeg2video",
           *sum([[f"-c:a:{k}", c] for k, c in enumerate(audio_codecs)], []), path)
    return path


def ac3_between_random_bytes(d):
    """100,000 random bytes, the first 1,536 bytes of an AC-3 file (one
    whole frame and part of the next) and 100,000 random bytes."""
    src = d / "stereo.ac3"
    ffmpeg("-f", "lavfi", "-i", "sine=f=440:d=3", "-ac", "2", "-c:a", "ac3", "-b:a", "320k", src)
    path = d / "ac3_in_random.bin"
    path.write_bytes(random_bytes(100_000, 0) + src.read_bytes()[:1536] +
                     random_bytes(100_000, 1))
    return path


CASES = {
    # (maker, audio stream, frames the CLI decodes)
    "TS, video and two AAC tracks, second": (lambda d: broadcast(d, ["aac", "aac"]), 1, 90112),
    "TS, video and two AAC tracks, first": (lambda d: broadcast(d, ["aac", "aac"]), 0, 178176),
    "TS, video, MP3 and AAC, first": (lambda d: broadcast(d, ["libmp3lame", "aac"]), 0, 178560),
    "TS, video, MP3 and AAC, second": (lambda d: broadcast(d, ["libmp3lame", "aac"]), 1, 90112),
    # The whole frame alone, as the earlier reading had it: the cut one,
    # its tail random bytes, fails its checksum and decodes to nothing.
    "AC-3 frame and a half between random bytes": (ac3_between_random_bytes, 0, 1536),
}


@pytest.mark.parametrize("case", CASES)
def test_every_road_reads_as_the_cli(tmp_path, case):
    make, stream, frames = CASES[case]
    path = make(tmp_path)
    ref = cli_decode(path, stream, _audio.info(str(path), stream=stream)["channels"])
    assert ref.shape[1] == frames
    reads, lengths = road_reads(path, stream)
    for road, y in reads.items():
        assert y.shape == ref.shape, (road, y.shape)
        assert np.abs(y - ref).max() <= 1e-6, road
    assert set(lengths.values()) == {frames}, lengths
    assert _audio.info(str(path), stream=stream)["streams"] == (2 if path.suffix == ".ts" else 1)
    # Seeks land on the whole decode's samples.
    s = _audio.AudioStream(str(path), stream=stream)
    for at in (frames // 3, 1000, 0, frames - 500):
        assert s.seek(at)
        y = np.atleast_2d(s.read(700))
        np.testing.assert_array_equal(y, ref[:, at:at + 700], err_msg=str(at))


# Junk past the 1 MiB looked through in front of AC-3 frames, in a file
# whose name (.ac3) would make FFmpeg's probe take it for AC-3 on the path
# roads alone: every road refuses alike, naming the bound.
@pytest.mark.parametrize("junk", ["zeros", "0x55 bytes", "random bytes"])
def test_junk_past_the_limit_is_refused_whatever_the_name(tmp_path, junk):
    src = tmp_path / "a.ac3"
    ffmpeg("-f", "lavfi", "-i", "sine=f=440:d=3", "-ac", "2", "-c:a", "ac3", src)
    pad = {"zeros": bytes(MIB + 1), "0x55 bytes": b"\x55" * (MIB + 1),
           "random bytes": random_bytes(MIB + 1, 2)}[junk]
    path = tmp_path / "past_limit.ac3"
    path.write_bytes(pad + src.read_bytes())
    p, data = str(path), path.read_bytes()
    calls = {
        "load": lambda: _audio.load(p),
        "load_bytes": lambda: _audio.load_bytes(data),
        "libav": lambda: _audio.load(p, backend="libav"),
        "AudioStream": lambda: _audio.AudioStream(p),
        "info": lambda: _audio.info(p),
        "info_bytes": lambda: _audio.info_bytes(data),
    }
    for road, call in calls.items():
        with pytest.raises(RuntimeError, match="within 1 MiB of the start"):
            call()
    assert _audio.load_overlapped(p, 0) is None


# An ordinary load prints nothing on standard error (fd 2, where FFmpeg's
# log goes), in a process of its own.
QUIET = """
import sys
from orvane import _audio
for p in sys.argv[1:]:
    _audio.load(p)
    _audio.info(p)
    _audio.load_bytes(open(p, "rb").read())
    s = _audio.AudioStream(p)
    s.seek(s.length // 2)
    while s.read(65536).shape[-1]:
        pass
"""


def test_ordinary_files_print_nothing(tmp_path):
    links = []
    for k, (rate, ch) in enumerate([(16000, 1), (48000, 2)]):
        links.append(tmp_path / f"link{k}.ogg")
        ffmpeg("-f", "lavfi", "-i", f"sine=f=440:d=1:r={rate}", "-ac", str(ch), "-c:a",
               "libvorbis", links[-1])
    chained = tmp_path / "chained.ogg"
    chained.write_bytes(b"".join(p.read_bytes() for p in links))
    ts = tmp_path / "a.ts"
    ffmpeg("-f", "lavfi", "-i", "sine=f=440:d=3", "-c:a", "aac", ts)
    cut = tmp_path / "cut.ts"
    data = ts.read_bytes()
    cut.write_bytes(data[:len(data) // 2 + 100])  # inside a packet
    # The cut TS makes FFmpeg's AAC decoder log an error (the CLI prints it).
    cli = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(cut), "-f", "f32le",
                          "-"], capture_output=True)
    assert b"[aac" in cli.stderr
    r = subprocess.run([sys.executable, "-c", QUIET, str(chained), str(cut)],
                       capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    assert r.stderr == b""


# A failure FFmpeg explains carries its words: PCM in Matroska relabelled
# as FLAC, whose decoder refuses every packet.
def test_a_failure_carries_ffmpegs_reason(tmp_path):
    src = tmp_path / "pcm.mka"
    ffmpeg("-f", "lavfi", "-i", "sine=d=1", "-c:a", "pcm_s16le", src)
    data = bytearray(src.read_bytes())
    at = data.find(b"A_PCM/INT/LIT")
    data[at:at + 13] = b"A_FLAC" + bytes(7)
    path = tmp_path / "relabelled.mka"
    path.write_bytes(bytes(data))
    why = "no packet of the stream could be decoded; FFmpeg: [flac] decode_frame() failed"
    for call in (lambda: _audio.load(str(path)), lambda: _audio.load_bytes(bytes(data)),
                 lambda: _audio.load(str(path), backend="libav")):
        with pytest.raises(RuntimeError, match=r"^orvane/libav: " + re.escape(why) + "$"):
            call()
