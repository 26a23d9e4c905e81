"""The subtype of a save to a lossless FFmpeg container: each subtype the
container stores is written at that depth (as libsndfile, or where it
cannot read the file ffprobe, finds it) and loads back as the CLI decodes
it; the others are refused by name before anything is written; lossy
containers ignore it.  (PCM_24 to FLAC, AIFF, CAF or Wave64 had written 16
bits without a word.)"""
import json
import re
import subprocess

import numpy as np
import pytest
import soundfile as sf

from audio_fixtures import ffmpeg_decode
from orvane import _audio

SR = 48000
ALL = ("PCM_16", "PCM_24", "PCM_32", "FLOAT")
# extension -> (the muxer a refusal names, the subtypes it stores)
HOLDS = {
    "flac": ("flac", ("PCM_16", "PCM_24")),
    "oga": ("oga", ("PCM_16", "PCM_24")),        # FLAC in Ogg
    "tta": ("tta", ("PCM_16", "PCM_24")),
    "aiff": ("aiff", ALL),
    "aifc": ("aiff", ALL),
    "caf": ("caf", ALL),
    "au": ("au", ALL),
    "ircam": ("ircam", ALL),
    # Float Wave64 is FFmpeg's extensible fmt chunk, which libsndfile
    # reads as 32-bit integers.
    "w64": ("w64", ("PCM_16", "PCM_24", "PCM_32")),
    "voc": ("voc", ("PCM_16",)),
    "wv": ("wv", ALL),
}
# What an empty subtype writes (as it did).
DEFAULT = {ext: "PCM_16" for ext in HOLDS} | {"wv": "FLOAT"}
WRITERS = ("save", "save_bytes", "AudioWriter")


def signal(channels=2, frames=4800):
    t = np.arange(frames) / SR
    return np.stack([0.6 * np.sin(2 * np.pi * (300 + 200 * c) * t + c)
                     for c in range(channels)]).astype(np.float32)


def write(writer, path, x, ext, subtype):
    if writer == "save":
        _audio.save(str(path), x, SR, ext, subtype)
    elif writer == "save_bytes":
        path.write_bytes(_audio.save_bytes(x, SR, ext, subtype))
    else:
        w = _audio.AudioWriter(str(path), SR, x.shape[0], ext, subtype)
        w.write(x[:, :1000])
        w.write(x[:, 1000:])
        w.close()


def stored_subtype(path):
    """The depth the file holds: libsndfile's word where it reads the
    format, else ffprobe's sample format and bits."""
    try:
        return sf.info(str(path)).subtype
    except Exception:
        pass
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=codec_name,sample_fmt,bits_per_raw_sample,bits_per_sample",
                          "-of", "json", str(path)], check=True, capture_output=True,
                         text=True).stdout
    s = json.loads(out)["streams"][0]
    if s["codec_name"].startswith("pcm_"):
        kind, bits = s["codec_name"][4], s["codec_name"][5:7]
        return "FLOAT" if kind == "f" else f"PCM_{bits}"
    if s["sample_fmt"].startswith("flt"):
        return "FLOAT"
    raw = int(s.get("bits_per_raw_sample", 0) or 0)
    return f"PCM_{raw or (16 if s['sample_fmt'].startswith('s16') else 32)}"


CASES = [(ext, st) for ext, (_, holds) in HOLDS.items() for st in holds]


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("ext,subtype", CASES)
def test_subtype_is_stored_and_loads_back(tmp_path, ext, subtype, writer):
    x = signal()
    path = tmp_path / f"out.{ext}"
    write(writer, path, x, ext, subtype)
    assert stored_subtype(path) == subtype
    y, sr = _audio.load(str(path))
    assert sr == SR and y.shape == x.shape
    np.testing.assert_array_equal(y, ffmpeg_decode(path))
    bits = {"PCM_16": 16, "PCM_24": 24, "PCM_32": 32}.get(subtype)
    tol = 0.0 if bits is None else 2.0 ** (1 - bits)
    assert np.abs(y - x).max() <= tol


@pytest.mark.parametrize("ext", sorted(HOLDS))
def test_empty_subtype_writes_what_it_wrote(tmp_path, ext):
    path = tmp_path / f"out.{ext}"
    _audio.save(str(path), signal(), SR, ext)
    assert stored_subtype(path) == DEFAULT[ext]


REFUSED = [(ext, st) for ext, (_, holds) in HOLDS.items()
           for st in (*[s for s in ALL if s not in holds], "PCM_U8", "pcm_24")]


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("ext,subtype", REFUSED)
def test_other_subtypes_are_refused_by_name(tmp_path, ext, subtype, writer):
    muxer, holds = HOLDS[ext]
    path = tmp_path / f"out.{ext}"
    want = f"orvane/libav-write: unknown subtype '{subtype}' for {muxer} ({'|'.join(holds)})"
    with pytest.raises(RuntimeError, match="^" + re.escape(want) + "$"):
        write(writer, path, signal(), ext, subtype)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("ext", ["mp3", "ogg", "opus", "m4a", "ac3", "wma"])
def test_lossy_containers_ignore_the_subtype(tmp_path, ext):
    x = signal()
    plain, deep = tmp_path / f"plain.{ext}", tmp_path / f"deep.{ext}"
    _audio.save(str(plain), x, SR, ext)
    _audio.save(str(deep), x, SR, ext, "PCM_24")
    a, b = _audio.load(str(plain))[0], _audio.load(str(deep))[0]
    assert a.shape == b.shape
    np.testing.assert_allclose(b, a, rtol=0, atol=1e-3)
