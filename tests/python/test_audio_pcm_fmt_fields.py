"""WAV, RF64 and Wave64 whose fmt fields derived from the frame (block
alignment, byte rate) contradict the channels and sample size, on every
road (load, load_bytes, load_overlapped, load(backend="libav"), windows,
info, info_bytes, AudioStream length, reads and seeks) against libsndfile,
which reads a frame as channels times sample bytes:

- stereo 16-bit WAV with a block alignment of 2, 6 or 8, 24-bit Wave64
  with 4: every road had refused them;
- 24-bit WAV with a block alignment of 0: load had read 26,434 of 26,460
  frames, AudioStream stopped after 682 and its seeks read nothing;
- 16-bit WAV, RF64 or Wave64 with a block alignment of 0 and a byte rate of
  16: seeks landed 11,024 frames early;
- the same edits over every WAV-family fixture the tests make.

A header whose block alignment and byte rate agree on blocks of no whole
number of frames stays refused (test_audio_pcm_headers.py)."""
import re
import struct

import numpy as np
import pytest
import soundfile as sf

from audio_fixtures import ffmpeg, read_all, road_reads
from orvane import _audio

RATE = 44100
FRAMES = 26460  # 0.6 s


@pytest.fixture(scope="module")
def clean(tmp_path_factory):
    """Stereo noise, 0.6 s, as the files the edits start from."""
    d = tmp_path_factory.mktemp("fmt_fields")
    noise = ["-f", "lavfi", "-i", f"anoisesrc=d=0.6:r={RATE}", "-ac", "2"]
    out = {}
    for name, args in {"wav16": ["-c:a", "pcm_s16le"], "wav24": ["-c:a", "pcm_s24le"],
                       "rf64_16": ["-c:a", "pcm_s16le", "-rf64", "always"],
                       "w64_16": ["-c:a", "pcm_s16le", "-f", "w64"],
                       "w64_24": ["-c:a", "pcm_s24le", "-f", "w64"]}.items():
        p = d / f"{name}.{'w64' if name.startswith('w64') else 'wav'}"
        ffmpeg(*noise, *args, str(p))
        out[name] = p
    return out


def fmt_body(data):
    """Offset of the fmt chunk's body (RIFF, RF64 or Wave64)."""
    at = data.find(b"fmt ")
    return at + (24 if data[:4] == b"riff" else 8)


def edited(data, align=None, byte_rate=None):
    data = bytearray(data)
    f = fmt_body(data)
    if byte_rate is not None:
        data[f + 8:f + 12] = struct.pack("<I", byte_rate)
    if align is not None:
        data[f + 12:f + 14] = struct.pack("<H", align)
    return bytes(data)


def libsndfile(path):
    y, sr = sf.read(str(path), dtype="float32", always_2d=True)
    return y.T.copy(), sr


def assert_every_road_reads(path, ref, sr):
    """Every road gives libsndfile's samples and length, windows and seeks
    included."""
    n = ref.shape[1]
    reads, lengths = road_reads(path)
    assert lengths == {k: n for k in lengths}, path.name
    for road, y in reads.items():
        assert y.shape == ref.shape, (path.name, road)
        np.testing.assert_array_equal(y, ref, err_msg=f"{path.name} {road}")
    # Windows by offset (built-in and FFmpeg's road), seeks anywhere.
    a, b = n // 3, n // 3 + n // 5
    for backend in ("auto", "libav"):
        win = np.atleast_2d(_audio.load(str(path), offset=a / sr, duration=(b - a) / sr,
                                        backend=backend)[0])
        np.testing.assert_array_equal(win, ref[:, a:b], err_msg=f"{path.name} {backend}")
    s = _audio.AudioStream(str(path))
    for k in (977, n // 2, n - 1000, 0):
        assert s.seek(k), (path.name, k)
        np.testing.assert_array_equal(np.atleast_2d(s.read(700)), ref[:, k:k + 700],
                                      err_msg=f"{path.name} seek {k}")


# (source, block alignment, byte rate or None to keep it)
ODD_FIELDS = [
    ("wav16", 2, None), ("wav16", 6, None), ("wav16", 8, None), ("w64_24", 4, None),
    ("wav24", 0, None), ("wav16", 0, 16), ("rf64_16", 0, 16), ("w64_16", 0, 16),
    # Blocks of two whole frames, the byte rate agreeing: libsndfile and the
    # CLI read it as the clean file.
    ("wav16", 8, 8 * RATE),
]


@pytest.mark.parametrize("source,align,byte_rate", ODD_FIELDS)
def test_derived_fields_yield_to_the_frame(clean, tmp_path, source, align, byte_rate):
    src = clean[source]
    path = tmp_path / f"odd{src.suffix}"
    path.write_bytes(edited(src.read_bytes(), align, byte_rate))
    ref, sr = libsndfile(path)
    want, _ = libsndfile(src)
    assert ref.shape == (2, FRAMES) and sr == RATE
    np.testing.assert_array_equal(ref, want)  # libsndfile reads it as the clean file
    assert_every_road_reads(path, ref, sr)


WAV_FAMILY = ["s16.wav", "u8.wav", "s24.wav", "s32.wav", "f32.wav", "mono.wav", "ch6.wav",
              "ch8.wav", "rf64.wav", "w64.wav", "truncated.wav"]


@pytest.mark.parametrize("name", WAV_FAMILY)
@pytest.mark.parametrize("how", ["align 0", "align one byte more", "byte rate 16"])
def test_every_wav_fixture_reads_so_with_its_derived_fields_off(audio_files, tmp_path, name,
                                                                 how):
    """The fixtures' own headers are consistent; with one derived field off
    they read as before, as libsndfile reads them."""
    src = audio_files[name]
    data = src.read_bytes()
    f = fmt_body(data)
    channels, _, _, align, bits = struct.unpack_from("<HIIHH", data, f + 2)
    assert align == channels * bits // 8  # the rule never touches the fixture itself
    path = tmp_path / name
    path.write_bytes(edited(data, **{"align 0": {"align": 0},
                                     "align one byte more": {"align": align + 1},
                                     "byte rate 16": {"align": 0, "byte_rate": 16}}[how]))
    ref, sr = libsndfile(path)
    want, _ = libsndfile(src)
    np.testing.assert_array_equal(ref, want)
    assert_every_road_reads(path, ref, sr)


def test_blocks_of_no_whole_frames_stay_refused(clean, tmp_path):
    """Block alignment and byte rate both state 6-byte blocks of 4-byte
    frames: the header names two layouts."""
    path = tmp_path / "two_layouts.wav"
    path.write_bytes(edited(clean["wav16"].read_bytes(), 6, 6 * RATE))
    want = ("the header's block alignment of 6 bytes contradicts its 2 channels of 16 bits "
            "(4 bytes a frame)")
    for call in (lambda: _audio.load(str(path)), lambda: _audio.info(str(path)),
                 lambda: _audio.load_bytes(path.read_bytes()),
                 lambda: _audio.load(str(path), backend="libav"),
                 lambda: read_all(_audio.AudioStream(str(path)), 4096)):
        with pytest.raises(RuntimeError, match=re.escape(want)):
            call()
