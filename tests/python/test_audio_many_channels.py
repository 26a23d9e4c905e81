"""Saves of more channels than a surround layout has: every container that
save, save_bytes and AudioWriter (also resampling) write takes as many as
its encoder does and loads them back on every road, each channel in its
place; the rest are refused before anything is written, with the count and
the counts the format holds, and no file is left behind.  (A 9-channel
Vorbis, Matroska or WavPack save had ended the process, and a 9-channel
Creative Voice file had lost frames on every read.)"""
import re

import numpy as np
import pytest

from audio_fixtures import road_reads
from orvane import _audio

SR = 48000
N = 9600
# Up to what FFmpeg's converter holds; the WAV writer writes more.
ANY = range(1, 65)
WAV = range(1, 1000)
AAC = set(range(1, 9)) | {16}
# extension -> (the encoder's name in a refusal, the counts it holds as a
# refusal states them, the counts it takes, tolerance of a lossless read or
# None)
HOLDS = {
    "wav": (None, None, WAV, 2.0 / 32768),
    "aiff": (None, None, ANY, 2.0 / 32768),
    "caf": (None, None, ANY, 2.0 / 32768),
    "au": (None, None, ANY, 2.0 / 32768),
    "w64": (None, None, ANY, 2.0 / 32768),
    "aifc": (None, None, ANY, 2.0 / 32768),
    "ircam": (None, None, ANY, 2.0 / 32768),
    "voc": (None, None, ANY, 2.0 / 32768),
    # FFmpeg's TTA decoder reads no five-channel file back
    "tta": ("tta", "1 to 4, 6 to 16", [*range(1, 5), *range(6, 17)], 2.0 / 32768),
    "ogg": (None, None, ANY, None),              # Vorbis
    "mka": (None, None, ANY, None),              # Vorbis
    "opus": (None, None, ANY, None),
    "webm": (None, None, ANY, None),             # Opus
    "flac": ("flac", "1 to 8", range(1, 9), 2.0 / 32768),
    "oga": ("flac", "1 to 8", range(1, 9), 2.0 / 32768),
    "wv": ("wavpack", "1 to 8", range(1, 9), 0.0),
    "m4a": ("aac", "1 to 8, 16", AAC, None),
    "mp4": ("aac", "1 to 8, 16", AAC, None),
    "mp3": ("libmp3lame", "1, 2", range(1, 3), None),
    "wma": ("wmav2", "1, 2", range(1, 3), None),
    "ac3": ("ac3", "1 to 6", range(1, 7), None),
    "ra": ("ac3", "1 to 6", range(1, 7), None),
    "mp2": ("mp2", "1, 2", range(1, 3), None),
}
COUNTS = (9, 16, 64, 65, 100)
WRITERS = ("save", "save_bytes", "AudioWriter", "AudioWriter in_sr")
IN_SR = 32000


def tones(channels, frames, sr):
    """Channel c a low tone of its own (one an LFE channel's low pass keeps),
    so that a read shows which input channel each of its channels carries."""
    t = np.arange(frames) / sr
    return np.array([0.4 * np.sin(2 * np.pi * (31 + 9 * c) * t) for c in range(channels)],
                    np.float32)


def placed(y, x):
    """For each channel of y, the channel of x it carries (correlation above
    0.95), or -1."""
    c = np.corrcoef(np.vstack([y[:, 2000:-2000], x[:, 2000:-2000]]))[:len(y), len(y):]
    return [int(np.argmax(r)) if r.max() > 0.95 else -1 for r in c]


def write(tmp_path, ext, x, writer):
    path = tmp_path / f"out.{ext}"
    if writer == "save":
        _audio.save(str(path), x, SR, ext)
    elif writer == "save_bytes":
        data = _audio.save_bytes(x, SR, ext)
        path.write_bytes(data)
    else:
        w = _audio.AudioWriter(str(path), SR, x.shape[0], ext,
                               in_sr=IN_SR if writer == "AudioWriter in_sr" else 0)
        for a in range(0, x.shape[1], 4000):
            w.write(x[:, a:a + 4000])
        w.close()
    return path


# Every writer at 9 channels; more through save alone.
CASES = [(ext, ch, writer) for ext in HOLDS for ch in COUNTS if ch in HOLDS[ext][2]
         for writer in (WRITERS if ch == COUNTS[0] else WRITERS[:1])]


@pytest.mark.parametrize("ext,channels,writer", CASES)
def test_every_channel_loads_back_in_its_place(tmp_path, ext, channels, writer):
    _, _, _, tol = HOLDS[ext]
    what = (ext, channels, writer)
    resampled = writer == "AudioWriter in_sr"
    x = tones(channels, N * IN_SR // SR if resampled else N, IN_SR if resampled else SR)
    path = write(tmp_path, ext, x, writer)
    reads, lengths = road_reads(path)
    n = lengths["info"]
    assert lengths == {k: n for k in lengths}, what
    ref = reads["load"]
    assert ref.shape == (channels, n), what
    for road, y in reads.items():
        assert np.array_equal(y, ref), (what, road)
    if resampled:
        x = tones(channels, N, SR)
    assert placed(ref[:, :N], x[:, :n]) == list(range(channels)), what
    if resampled:
        return
    if tol is not None:
        assert n == N and np.abs(ref - x).max() <= tol, what
    else:
        mid = slice(2000, min(n, N) - 2000)
        err = ref[:, mid] - x[:, mid]
        assert 10 * np.log10(np.sum(x[:, mid] ** 2) / np.sum(err ** 2)) > 15, what


# (extension, channels, what the refusal says after "does not support N
# channels ")
REFUSED = [(ext, ch, f"(supported: {holds}); mix down to {max(takes)} channels or fewer first")
           for ext, (name, holds, takes, _) in HOLDS.items() if name and "," not in holds[3:]
           for ch in COUNTS if ch > max(takes)]
REFUSED += [
    ("tta", 5, "(supported: 1 to 4, 6 to 16); mix down to 4 channels or fewer first"),
    ("tta", 17, "(supported: 1 to 4, 6 to 16); mix down to 16 channels first"),
    ("m4a", 9, "(supported: 1 to 8, 16); mix down to 8 channels or fewer first"),
    ("mp4", 17, "(supported: 1 to 8, 16); mix down to 16 channels first"),
    ("aac", 64, "(supported: 1 to 8, 16); mix down to 16 channels first"),
    ("opus", 65, "(supported: 1 to 64); mix down to 64 channels or fewer first"),
    ("aiff", 65, "(supported: 1 to 64); mix down to 64 channels or fewer first"),
]
NAMES = {ext: name for ext, (name, *_) in HOLDS.items()} | {"aac": "aac", "opus": "libopus",
                                                            "aiff": "pcm_s16be"}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("ext,channels,holds", REFUSED)
def test_refused_before_anything_is_written(tmp_path, ext, channels, holds, writer):
    want = f"orvane/libav-write: {NAMES[ext]} does not support {channels} channels {holds}"
    with pytest.raises(RuntimeError, match="^" + re.escape(want) + "$"):
        write(tmp_path, ext, tones(channels, 2000, SR), writer)
    assert list(tmp_path.iterdir()) == []
