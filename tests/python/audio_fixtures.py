"""Small deterministic audio files made with the sox, flac, lame and ffmpeg
command-line tools, once per test session, and the ffmpeg CLI's own decode
of a file as the reference; every road that reads a file (load, load_bytes,
info, info_bytes, AudioStream) held against one reference."""
import pathlib
import struct
import subprocess

import numpy as np
import pytest

from orvane import _audio

SECONDS = 7  # long enough for every parallel road (> 131072 frames at 44.1 kHz)

# Sweeps rather than steady tones: a misaligned or missing frame shows as a
# large error instead of hiding behind a period.
STEREO = ["synth", str(SECONDS), "sine", "200-4000", "sine", "5000-300", "gain", "-6"]


def run(*cmd):
    subprocess.run([str(c) for c in cmd], check=True, capture_output=True)


def sox(out, rate, channels, fmt_args, synth=None):
    synth = synth or STEREO
    run("sox", "-R", "-n", "-r", rate, "-c", channels, *fmt_args, out, *synth)


def ffmpeg(*args):
    run("ffmpeg", "-nostdin", "-v", "error", "-y", *args)


def chirp_input(rate, channels, frames=None, seconds=None):
    """ffmpeg input arguments for a chirp per channel, `frames` samples or
    `seconds` long."""
    chans = "|".join(f"0.3*sin(2*PI*({200 + 300 * c}+{900 + 200 * c}*t)*t)"
                     for c in range(channels))
    if frames is not None:
        return ["-f", "lavfi", "-i", f"aevalsrc={chans}:s={rate}",
                "-af", f"atrim=end_sample={frames}"]
    return ["-f", "lavfi", "-i", f"aevalsrc={chans}:s={rate}:d={seconds}"]


def _make(d: pathlib.Path):
    f = {}

    def p(name):
        f[name] = d / name
        return f[name]

    sox(p("s16.wav"), 44100, 2, ["-b", "16"])
    sox(p("u8.wav"), 22050, 2, ["-b", "8", "-e", "unsigned-integer"])
    sox(p("s24.wav"), 44100, 2, ["-b", "24"])
    sox(p("s32.wav"), 44100, 2, ["-b", "32"])
    sox(p("f32.wav"), 48000, 2, ["-b", "32", "-e", "floating-point"])
    sox(p("mono.wav"), 16000, 1, ["-b", "16"], ["synth", "3", "sine", "100-3000"])
    sox(p("ch6.wav"), 48000, 6, ["-b", "16"],
        ["synth", "1", "sine", "100-900", "sine", "200", "sine", "300-50", "sine", "400",
         "sine", "500-1500", "sine", "600"])
    sox(p("ch8.wav"), 44100, 8, ["-b", "24"],
        ["synth", "1"] + sum([["sine", f"{100 * k}-{150 * k}"] for k in range(1, 9)], []))
    ffmpeg("-i", f["s24.wav"], "-c:a", "pcm_s24le", "-rf64", "always", p("rf64.wav"))
    ffmpeg("-i", f["s16.wav"], "-c:a", "pcm_s16le", "-f", "w64", p("w64.wav"))
    # A 24-bit file whose header promises more frames than its data holds.
    data = f["s24.wav"].read_bytes()
    p("truncated.wav").write_bytes(data[: len(data) * 2 // 3 + 1])

    run("flac", "-s", "-f", f["s16.wav"], "-o", p("s16.flac"))
    run("flac", "-s", "-f", f["ch6.wav"], "-o", p("ch6.flac"))
    sox(p("mono24.wav"), 96000, 1, ["-b", "24"], ["synth", "2", "sine", "50-20000"])
    run("flac", "-s", "-f", f["mono24.wav"], "-o", p("mono24.flac"))

    run("lame", "--quiet", "-b", "128", f["s16.wav"], p("tag.mp3"))
    run("lame", "--quiet", "-t", "-b", "128", f["s16.wav"], p("notag.mp3"))
    run("lame", "--quiet", "-V", "4", f["s16.wav"], p("vbr.mp3"))
    run("lame", "--quiet", "-m", "m", "--resample", "22.05", f["s16.wav"], p("mpeg2_mono.mp3"))

    ffmpeg("-i", f["s16.wav"], "-c:a", "libvorbis", "-q:a", "4", p("vorbis.ogg"))
    ffmpeg("-i", f["s16.wav"], "-c:a", "libopus", "-b:a", "96k", p("opus.opus"))
    ffmpeg("-i", f["s16.wav"], "-c:a", "aac", "-b:a", "128k", p("aac.m4a"))
    # WMA in ASF, whose header states the span of its packets' times: the
    # decoder drops two frames at the start and adds one at the end.
    ffmpeg("-i", f["s16.wav"], "-c:a", "wmav2", p("wma.wma"))
    ffmpeg("-i", f["s16.wav"], "-i", f["mono.wav"], "-map", "0:a", "-map", "1:a",
           "-c:a", "flac", p("two_streams.mka"))
    return f


@pytest.fixture(scope="session")
def audio_files(tmp_path_factory):
    """Name -> path of every fixture file."""
    return _make(tmp_path_factory.mktemp("audio"))


def ffmpeg_decode(path, stream=0, fmt="f32le"):
    """(channels, frames) array of the ffmpeg CLI's decode of one audio stream."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", f"a:{stream}", "-show_entries",
         "stream=channels", "-of", "csv=p=0", str(path)],
        check=True, capture_output=True, text=True).stdout
    ch = int(probe.split()[0].strip(","))
    raw = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-map", f"0:a:{stream}",
         "-f", fmt, "-"], check=True, capture_output=True).stdout
    dt = np.float32 if fmt == "f32le" else np.int16
    return np.frombuffer(raw, dt).reshape(-1, ch).T.copy()


def mp4_edit_frames(path, rate):
    """Frames the first edit of an MP4 file states: its duration in the
    movie's time scale, at the stream's rate."""
    data = path.read_bytes()
    mvhd = data.find(b"mvhd")
    assert data[mvhd + 4] == 0  # version 0: 32-bit times
    scale = struct.unpack_from(">I", data, mvhd + 16)[0]
    elst = data.find(b"elst")
    assert data[elst + 4] == 0 and struct.unpack_from(">I", data, elst + 8)[0] >= 1
    duration = struct.unpack_from(">I", data, elst + 12)[0]
    return duration * rate // scale


def read_all(stream, block):
    parts = []
    while True:
        y = np.atleast_2d(stream.read(block))
        if y.shape[1] == 0:
            return np.concatenate(parts, axis=1) if parts else y
        parts.append(y)


def roads_agree(path, ref, tol, what, stream=0, where=slice(None)):
    """Every road gives the reference's samples (at the frames `where`
    picks) and length."""
    n = ref.shape[1]
    data = path.read_bytes()
    for road, y in (("load", _audio.load(str(path), stream=stream)[0]),
                    ("load_bytes", _audio.load_bytes(data, stream=stream)[0])):
        y = np.atleast_2d(y)
        assert y.shape == ref.shape, (what, road)
        assert n == 0 or np.abs(y - ref)[:, where].max() <= tol, (what, road)
    assert _audio.info(str(path), stream=stream)["frames"] == n, what
    assert _audio.info_bytes(data, stream=stream)["frames"] == n, what
    s = _audio.AudioStream(str(path), stream=stream)
    assert s.length == n, what
    y = read_all(s, 10007)
    assert y.shape == ref.shape, (what, "AudioStream")
    assert n == 0 or np.abs(y - ref)[:, where].max() <= tol, (what, "AudioStream")


def every_road(path, data=None):
    """road -> (channels, frames) array, or the RuntimeError's text
    (load_overlapped's None, its answer to a file it cannot open, as
    "None")."""
    p = str(path)
    data = path.read_bytes() if data is None else data

    def overlapped():
        got = _audio.load_overlapped(p, 0)  # 0: at the file's own rate
        return "None" if got is None else got[0]

    calls = {
        "load": lambda: _audio.load(p)[0],
        "load_bytes": lambda: _audio.load_bytes(data)[0],
        "load_overlapped": overlapped,
        "libav": lambda: _audio.load(p, backend="libav")[0],
        "AudioStream": lambda: read_all(_audio.AudioStream(p), 10007),
        "info": lambda: _audio.info(p)["frames"],
        "info_bytes": lambda: _audio.info_bytes(data)["frames"],
        "AudioStream.length": lambda: _audio.AudioStream(p).length,
    }
    out = {}
    for road, call in calls.items():
        try:
            v = call()
            out[road] = v if isinstance(v, (int, str)) else np.atleast_2d(v)
        except RuntimeError as e:
            out[road] = str(e)
    return out


def road_reads(path, stream=0, libav=True):
    """Every road's reading of one file, side by side: the samples each
    decoding road gives ((channels, frames) arrays) and the length each
    stating road gives.  `libav` adds load(backend="libav"), which belongs
    only where a built-in reader also takes the file."""
    data = path.read_bytes()
    rate = _audio.info(str(path), stream=stream)["samplerate"]
    reads = {
        "load": _audio.load(str(path), stream=stream)[0],
        "load_bytes": _audio.load_bytes(data, stream=stream)[0],
        "load_overlapped": _audio.load_overlapped(str(path), rate, stream=stream)[0],
    }
    if libav:
        reads["libav"] = _audio.load(str(path), stream=stream, backend="libav")[0]
    s = _audio.AudioStream(str(path), stream=stream)
    reads["AudioStream"] = read_all(s, 10007)
    lengths = {
        "info": _audio.info(str(path), stream=stream)["frames"],
        "info_bytes": _audio.info_bytes(data, stream=stream)["frames"],
        "AudioStream.length": s.length,
    }
    return {k: np.atleast_2d(v) for k, v in reads.items()}, lengths


def ffprobe_packets(path):
    """(first sample, samples, byte offset) of every packet, from ffprobe."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_packets", "-show_entries", "packet=pts,duration,pos",
         "-of", "compact=p=0", str(path)], check=True, capture_output=True, text=True).stdout
    rows = [dict(kv.split("=") for kv in line.split("|")) for line in out.split()]
    return [(int(r["pts"]), int(r["duration"]), int(r["pos"])) for r in rows]


def check_slice(got, ref, tol, what):
    """`got` (one row or (channels, frames)) is `ref` in shape and within `tol`."""
    got = np.atleast_2d(got)
    assert got.shape == ref.shape, what
    if ref.size:
        err = np.abs(got - ref).max()
        assert err <= tol, (what, err)


def cli_decode_bytes(tmp_path, name, data, suffix=".mp3"):
    """The ffmpeg CLI's decode of `data` as a file of its own."""
    p = tmp_path / f"{name}{suffix}"
    p.write_bytes(data)
    return ffmpeg_decode(p)
