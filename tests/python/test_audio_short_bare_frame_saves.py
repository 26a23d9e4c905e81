"""Short ADTS and AC-3 streams the package writes load back on every road:
a few frames at any rate, whatever the content.  At 88.2 and 96 kHz FFmpeg's
probe took some ADTS files (a 440 Hz tone of 577 frames at 88.2 kHz mono)
for an MPEG transport stream by a guess and found no stream in them, and at
48 kHz some AC-3 files for H.263 video or nothing; every frame header states
the rate and channels, and the bytes are read as the frames they are.

Reference: the ffmpeg CLI's decode of the file told its format (its probe
takes none of these files by itself), which holds every sample written: the
stream has whole frames, the encoder's delay in front."""
import subprocess

import numpy as np
import pytest

from audio_fixtures import road_reads
from orvane import _audio

RATES = (88200, 96000, 44100)
CHANNELS = (1, 2)
SIGNALS = ("tone", "noise", "silence")
# Around half a frame of 1024 (577 made the unreadable file), and one past
# a frame.
LENGTHS = (576, 577, 1025)
ROADS = ("save", "save_bytes", "AudioWriter")


def signal(kind, channels, frames, sr):
    t = np.arange(frames) / sr
    if kind == "tone":
        x = np.tile(0.5 * np.sin(2 * np.pi * 440 * t), (channels, 1))
    elif kind == "noise":
        x = np.random.default_rng(frames + channels).uniform(-0.5, 0.5, (channels, frames))
    else:
        x = np.zeros((channels, frames))
    return x.astype(np.float32)


def written(path, x, sr, road, container="aac"):
    if road == "save":
        _audio.save(str(path), x, sr, container)
    elif road == "save_bytes":
        path.write_bytes(_audio.save_bytes(x, sr, container))
    else:
        w = _audio.AudioWriter(str(path), sr, x.shape[0], container)
        half = x.shape[1] // 2
        w.write(x[:, :half])
        w.write(x[:, half:])
        w.close()


def ffmpeg_told(path, channels, demuxer="aac"):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", demuxer, "-i", str(path),
                          "-f", "f32le", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.float32).reshape(-1, channels).T


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("kind", SIGNALS)
@pytest.mark.parametrize("channels", CHANNELS)
@pytest.mark.parametrize("sr", RATES)
def test_short_adts_loads_back_on_every_road(tmp_path, sr, channels, kind, n, road):
    path = tmp_path / "short.aac"
    written(path, signal(kind, channels, n, sr), sr, road)
    ref = ffmpeg_told(path, channels)
    assert ref.shape[1] >= n and ref.shape[1] % 1024 == 0
    every_road_reads(path, ref, sr)


def every_road_reads(path, ref, sr):
    reads, lengths = road_reads(path, libav=False)
    for name, y in reads.items():
        assert y.shape == ref.shape, name
        np.testing.assert_allclose(y, ref, rtol=0, atol=1e-6, err_msg=name)
    assert set(lengths.values()) == {ref.shape[1]}, lengths
    info = _audio.info(str(path))
    assert (info["samplerate"], info["channels"]) == (sr, ref.shape[0])


@pytest.mark.parametrize("road", ["save", "AudioWriter"])
@pytest.mark.parametrize("n", [577, 1536, 2049])
@pytest.mark.parametrize("kind", ["tone", "noise"])
@pytest.mark.parametrize("channels", [1, 6])
@pytest.mark.parametrize("sr", [44100, 48000])
def test_short_ac3_loads_back_on_every_road(tmp_path, sr, channels, kind, n, road):
    path = tmp_path / "short.ac3"
    written(path, signal(kind, channels, n, sr), sr, road, "ac3")
    ref = ffmpeg_told(path, channels, "ac3")
    assert ref.shape[1] >= n and ref.shape[1] % 1536 == 0
    every_road_reads(path, ref, sr)


def test_the_file_that_was_taken_for_a_transport_stream(tmp_path):
    # The file of the report, and what FFmpeg's probe makes of it alone:
    # nothing it can decode.
    path = tmp_path / "tone.aac"
    x = signal("tone", 1, 577, 88200)
    _audio.save(str(path), x, 88200, "aac")
    probe = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f", "f32le",
                            "-"], capture_output=True)
    assert probe.returncode != 0 or not probe.stdout
    y = np.atleast_2d(_audio.load(str(path))[0])
    assert y.shape == (1, 2048)
    # The tone is in place after the encoder's delay of 1024 frames.
    err = y[0, 1024 + 100:1024 + 577] - x[0, 100:]
    assert np.sqrt(np.mean(err ** 2)) < 0.1 * np.sqrt(np.mean(x[0, 100:] ** 2))
