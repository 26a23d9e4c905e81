"""Lengths of undamaged files whose audio was copied into another container
(`ffmpeg -i a -c:a copy b`): every road (load, load_bytes, load_overlapped,
backend="libav", AudioStream's reads, seeks and length, windows, info and
info_bytes) gives the ffmpeg CLI's decode bit for bit.

Each row's fault, before: a length that the container states and the
decode does not deliver, or a start or end taken from timestamps that do
not count samples:
- CAF counts every packet as a whole frame (the last ALAC or FLAC frame is
  shorter), and FFmpeg's CAF muxer writes the frame size of a copied stream
  as it finds it (FLAC and Opus from Matroska: billions of frames);
- NUT states where its last packet starts (WavPack: a whole block short);
- Matroska gives ALAC no duration the length could be counted from;
- MP4 durations copied from Matroska are milliseconds rounded (ALAC 4101
  for 4096, AAC 1017 for 1024), and a copy from CAF leaves the last
  sample's duration 0: neither ends the track where its samples do;
- Ogg granule positions copied from Matroska or NUT timestamps are not
  where the FLAC frames begin and end."""
import numpy as np
import pytest

from audio_fixtures import chirp_input, ffmpeg, ffmpeg_decode, read_all
from orvane import _audio

# source name -> (channels, rate, seconds)
SOURCES = {"stereo": (2, 44100, 1.3), "mono48": (1, 48000, 1.3), "stereo2s": (2, 44100, 2.2)}

# name -> (source, [(ffmpeg arguments, suffix), ...]): each step reads the
# file the one before wrote; the last one's file is read.
COPY = ["-c:a", "copy"]
ROWS = {
    "alac in caf": ("stereo", [(["-c:a", "alac"], ".caf")]),
    "flac in caf": ("stereo", [(["-c:a", "flac"], ".caf")]),
    "flac mkv to caf": ("stereo", [(["-c:a", "flac"], ".mkv"), (COPY, ".caf")]),
    "opus mkv to caf": ("stereo", [(["-c:a", "libopus"], ".mkv"), (COPY, ".caf")]),
    "alac caf to mkv": ("stereo", [(["-c:a", "alac"], ".caf"), (COPY, ".mkv")]),
    "alac mono caf to mkv": ("mono48", [(["-c:a", "alac"], ".caf"), (COPY, ".mkv")]),
    "wavpack in nut": ("stereo", [(["-c:a", "wavpack"], ".nut")]),
    "wavpack wv to nut": ("mono48", [(["-c:a", "wavpack"], ".wv"), (COPY, ".nut")]),
    "alac mkv to m4a": ("stereo", [(["-c:a", "alac"], ".mkv"), (COPY, ".m4a")]),
    "alac mono mkv to m4a": ("mono48", [(["-c:a", "alac"], ".mkv"), (COPY, ".m4a")]),
    "alac caf to m4a": ("stereo", [(["-c:a", "alac"], ".caf"), (COPY, ".m4a")]),
    "aac mkv to m4a": ("stereo", [(["-c:a", "aac"], ".mkv"), (COPY, ".m4a")]),
    "flac mkv to oga": ("stereo", [(["-c:a", "flac"], ".mkv"), (COPY, ".oga")]),
    "flac nut to oga": ("stereo2s", [(["-c:a", "flac"], ".nut"), (COPY, ".oga")]),
}


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """source name -> 16-bit WAV path of a sweep per channel."""
    d = tmp_path_factory.mktemp("remux_sources")
    out = {}
    for name, (ch, rate, secs) in SOURCES.items():
        out[name] = d / f"{name}.wav"
        ffmpeg(*chirp_input(rate, ch, seconds=secs), "-c:a", "pcm_s16le", out[name])
    return out


@pytest.fixture(params=list(ROWS))
def copied(request, sources, tmp_path):
    """(row name, path of the copied file, the CLI's decode of it)."""
    src, steps = ROWS[request.param]
    path = sources[src]
    for k, (args, suffix) in enumerate(steps):
        out = tmp_path / f"step{k}{suffix}"
        ffmpeg("-i", path, *args, out)
        path = out
    return request.param, path, ffmpeg_decode(path)


def test_every_road_reads_the_cli_decode(copied):
    what, path, ref = copied
    p, data = str(path), path.read_bytes()
    n, rate = ref.shape[1], _audio.info(p)["samplerate"]
    s = _audio.AudioStream(p)
    lengths = {"info": _audio.info(p)["frames"], "info_bytes": _audio.info_bytes(data)["frames"],
               "AudioStream.length": s.length}
    assert lengths == dict.fromkeys(lengths, n), (what, n)
    reads = {
        "load": _audio.load(p)[0],
        "load_bytes": _audio.load_bytes(data)[0],
        "libav": _audio.load(p, backend="libav")[0],
        "load_overlapped": _audio.load_overlapped(p, rate)[0],
        "AudioStream": read_all(s, 10007),
    }
    for road, y in reads.items():
        np.testing.assert_array_equal(np.atleast_2d(y), ref, err_msg=f"{what}: {road}")


def test_windows_and_seeks_are_slices_of_the_cli_decode(copied):
    what, path, ref = copied
    p = str(path)
    n, rate = ref.shape[1], _audio.info(p)["samplerate"]
    # One inside, one that runs to the end (the last frame's samples).
    for offset, duration in ((0.37, 0.5), ((n - 3000) / rate, -1.0)):
        a = round(offset * rate)
        b = n if duration < 0 else round((offset + duration) * rate)
        y = np.atleast_2d(_audio.load(p, offset=offset, duration=duration)[0])
        np.testing.assert_array_equal(y, ref[:, a:b], err_msg=f"{what}: window at {offset}")
    s = _audio.AudioStream(p)
    for frame in (n // 3, n - 2500):
        assert s.seek(frame), (what, frame)
        got = np.atleast_2d(read_all(s, 4096))
        np.testing.assert_array_equal(got, ref[:, frame:], err_msg=f"{what}: seek {frame}")
