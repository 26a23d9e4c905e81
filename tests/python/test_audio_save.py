"""Encoding: WAV bytes and conversions against numpy formulas and scipy's
reader; FFmpeg containers checked with ffprobe and decoded with PyAV;
AudioWriter block by block and with resampling; files replaced only when
complete."""
import io
import json
import os
import struct
import subprocess

import av
import numpy as np
import pytest
import scipy.io.wavfile
import scipy.signal
import soundfile as sf

from orvane import _audio

SR = 44100


def tone(frames, channels=1, sr=SR, amp=0.5):
    t = np.arange(frames) / sr
    rows = [amp * np.sin(2 * np.pi * (330.0 + 220.0 * c) * t) for c in range(channels)]
    return np.array(rows, np.float32) if channels > 1 else np.float32(rows[0])


def ffprobe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries",
         "stream=codec_name,sample_rate,channels:format=format_name,duration",
         "-of", "json", str(path)], capture_output=True, check=True, text=True).stdout
    j = json.loads(out)
    s = j["streams"][0]
    return (s["codec_name"], int(s["sample_rate"]), int(s["channels"]),
            j["format"]["format_name"], float(j["format"]["duration"]))


def decode(data):
    """Independent decode (PyAV) of an encoded file image to (channels, n)."""
    with av.open(io.BytesIO(data)) as c:
        frames = []
        for f in c.decode(audio=0):
            a = f.to_ndarray()
            if not f.format.is_planar:
                a = a.reshape(-1, f.layout.nb_channels).T
            frames.append(a)
    x = np.concatenate(frames, axis=1)
    if x.dtype == np.int16:
        x = x / 32768.0
    elif x.dtype == np.int32:
        x = x / 2147483648.0
    return x.astype(np.float64)


def listing(d):
    return sorted(os.listdir(d))


# --------------------------------------------------------------------- WAV

def test_wav_header_bytes(tmp_path):
    x = np.array([[0.5, -0.25, 1.0], [0.0, 0.125, -1.0]], np.float32)
    data = _audio.save_bytes(x, 8000, "wav")
    want = (b"RIFF" + struct.pack("<I", 36 + 12) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 2, 8000, 8000 * 4, 4, 16) +
            b"data" + struct.pack("<I", 12) +
            struct.pack("<6h", 16383, 0, -8191, 4095, 32767, -32767))
    assert data == want
    _audio.save(str(tmp_path / "a.wav"), x, 8000, "wav")
    assert (tmp_path / "a.wav").read_bytes() == want


@pytest.mark.parametrize("subtype,dtype,scale", [
    ("", np.int16, 32767.0), ("PCM_16", np.int16, 32767.0),
    ("PCM_24", np.int32, 8388607.0), ("PCM_32", np.int32, 2147483647.0),
    ("FLOAT", np.float32, None)])
def test_wav_subtypes_round_trip(tmp_path, subtype, dtype, scale):
    rng = np.random.default_rng(5)
    x = rng.uniform(-1.3, 1.3, size=(3, 1001)).astype(np.float32)
    x[0, :4] = [np.nan, np.inf, -np.inf, -1.0]
    path = tmp_path / "x.wav"
    _audio.save(str(path), x, 22050, "wav", subtype)
    mem = _audio.save_bytes(x, 22050, "wav", subtype)
    assert path.read_bytes() == mem
    sr, y = scipy.io.wavfile.read(str(path))
    assert sr == 22050 and y.shape == (1001, 3)
    if scale is None:
        np.testing.assert_array_equal(y.T, x)
        return
    # Scale in the writer's precision, clamp, truncate toward zero; NaN is 0.
    s = x * np.float32(scale) if dtype == np.int16 else x.astype(np.float64) * scale
    lo, hi = -(scale + 1), scale
    want = np.trunc(np.clip(np.nan_to_num(s, nan=0.0, posinf=hi, neginf=lo), lo, hi))
    got = y.T.astype(np.int64)
    if subtype == "PCM_24":
        got = got >> 8  # scipy left-justifies 24-bit samples in int32
    np.testing.assert_array_equal(got, want.astype(np.int64))
    assert got[0, 0] == 0 and got[0, 1] == scale and got[0, 2] == -(scale + 1)
    assert got[0, 3] == -scale


@pytest.mark.parametrize("channels", [1, 2, 3])
def test_long_input_is_interleaved_exactly(channels):
    # Longer than the interleave block, so block edges are crossed.
    x = np.random.default_rng(channels).standard_normal((channels, 40001)).astype(np.float32)
    data = _audio.save_bytes(x, 16000, "wav", "FLOAT")
    np.testing.assert_array_equal(np.frombuffer(data[44:], np.float32), x.T.ravel())


def test_wav_errors_and_unusual_names(tmp_path):
    with pytest.raises(RuntimeError, match=r"^orvane/wav-write: unknown subtype 'pcm_16' "
                                           r"\(PCM_16\|PCM_24\|PCM_32\|FLOAT\)$"):
        _audio.save_bytes(np.zeros(4, np.float32), SR, "wav", "pcm_16")
    with pytest.raises(RuntimeError, match="^orvane/wav-write: bad parameters$"):
        _audio.save_bytes(np.zeros((0, 4), np.float32), SR, "wav")
    with pytest.raises(RuntimeError, match="^orvane: expected a 1-D or 2-D array$"):
        _audio.save(str(tmp_path / "a.wav"), np.zeros((1, 2, 3), np.float32), SR, "wav")
    with pytest.raises(RuntimeError, match="NUL byte"):
        _audio.save(str(tmp_path / "a\0b.wav"), np.zeros(4, np.float32), SR, "wav")
    # The container decides the writer, the path only the name.
    _audio.save(str(tmp_path / "w.flac"), tone(100), SR, "wav")
    assert (tmp_path / "w.flac").read_bytes()[:4] == b"RIFF"
    assert listing(tmp_path) == ["w.flac"]
    # float64 and strided input are converted.
    x = tone(300, 2).astype(np.float64)[:, ::3]
    assert _audio.save_bytes(x, SR, "wav") == _audio.save_bytes(
        np.ascontiguousarray(x, np.float32), SR, "wav")


# ------------------------------------------------------------------ FFmpeg

CONTAINERS = [
    # ext, codec, rate, lossless
    ("mp3", "mp3", 44100, False),
    ("ogg", "vorbis", 44100, False),
    ("opus", "opus", 48000, False),
    ("flac", "flac", 44100, True),
    ("m4a", "aac", 44100, False),
    ("mp4", "aac", 22050, False),
    ("aiff", "pcm_s16be", 44100, True),
]


@pytest.mark.parametrize("ext,codec,sr,lossless", CONTAINERS)
def test_ffmpeg_containers(tmp_path, ext, codec, sr, lossless):
    x = tone(sr, 2, sr)
    path = tmp_path / f"a.{ext}"
    _audio.save(str(path), x, sr, ext)
    got_codec, got_sr, ch, _, dur = ffprobe(path)
    assert (got_codec, got_sr, ch) == (codec, sr, 2)
    assert dur == pytest.approx(1.0, abs=0.06)
    mem = _audio.save_bytes(x, sr, ext)
    file_bytes = path.read_bytes()
    if ext in ("ogg", "opus"):
        assert abs(len(mem) - len(file_bytes)) < 64   # random Ogg serial numbers
    else:
        assert mem == file_bytes                        # seek-back headers included
    y = decode(mem)
    assert y.shape[0] == 2
    if lossless:
        assert y.shape[1] == sr
        np.testing.assert_allclose(y, x, atol=1.0 / 32768)
    else:
        # Lossy: the tone comes back, delay-aligned by cross-correlation.
        ref = x[0].astype(np.float64)
        lag = int(np.argmax(np.correlate(y[0, :4096], ref[:2048], "valid")))
        seg = y[0, lag + 2000:lag + 20000]
        err = seg - ref[2000:20000]
        assert 10 * np.log10(np.sum(ref[2000:20000] ** 2) / np.sum(err ** 2)) > 15


def test_ffmpeg_memory_containers_by_muxer_name():
    x = tone(8000)
    adts = _audio.save_bytes(x, SR, "aac")
    assert adts[0] == 0xFF and (adts[1] & 0xF6) == 0xF0          # ADTS sync word
    wav = _audio.save_bytes(x, SR, "wav", "FLOAT")
    assert wav[20:22] == b"\x03\x00" and len(wav) == 44 + 4 * 8000
    # Muxer names and file extensions both name a container.
    assert _audio.save_bytes(x, SR, "ipod") == _audio.save_bytes(x, SR, "m4a")
    for bad in ("nosuch", "x.m4a", ""):
        with pytest.raises(RuntimeError) as e:
            _audio.save_bytes(x, SR, bad)
        assert str(e.value) == f"orvane/libav-write: cannot infer output format from '{bad}'"


def test_path_decides_ffmpeg_container(tmp_path):
    _audio.save(str(tmp_path / "a.ogg"), tone(4410), SR, "flac")
    assert ffprobe(tmp_path / "a.ogg")[3] == "ogg"


def test_mp3_bitrate_modes():
    x = tone(SR)
    vbr = _audio.save_bytes(x, SR, "mp3")
    cbr = _audio.save_bytes(x, SR, "mp3", bitrate=192000)
    assert b"Xing" in vbr[:2000] and b"Info" in cbr[:2000]
    assert len(cbr) == pytest.approx(192000 / 8, rel=0.1)


def test_sample_rate_refusal_keeps_existing_file(tmp_path):
    path = tmp_path / "a.opus"
    path.write_bytes(b"precious")
    msg = ("orvane/libav-write: libopus does not support 44100 Hz (supported: 48000, 24000, "
           "16000, 12000, 8000); resample first, e.g. orvane.audio.resample(y, 44100, 48000)")
    with pytest.raises(RuntimeError) as e:
        _audio.save(str(path), tone(100), 44100, "opus")
    assert str(e.value) == msg
    with pytest.raises(RuntimeError, match="cannot infer output format"):
        _audio.save(str(tmp_path / "a.unknownext"), tone(100), SR, "mp3")
    with pytest.raises(RuntimeError, match="for writing$"):
        _audio.save(str(tmp_path / "nodir" / "a.mp3"), tone(100), SR, "mp3")
    # A URL is a local path like any other: no protocol is ever opened.
    with pytest.raises(RuntimeError, match=r"cannot open http://127\.0\.0\.1:9/a\.mp3 for writing$"):
        _audio.save("http://127.0.0.1:9/a.mp3", tone(100), SR, "mp3")
    assert path.read_bytes() == b"precious"
    assert listing(tmp_path) == ["a.opus"]


def test_save_replaces_existing_file_whole(tmp_path):
    path = tmp_path / "a.flac"
    path.write_bytes(b"old" * 100000)
    os.chmod(path, 0o640)
    _audio.save(str(path), tone(1000), SR, "flac")
    assert path.read_bytes()[:4] == b"fLaC"
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert listing(tmp_path) == ["a.flac"]


# ------------------------------------------------------------- AudioWriter

@pytest.mark.parametrize("ext,sr", [("wav", SR), ("flac", SR), ("mp3", SR), ("m4a", SR),
                                    ("opus", 48000)])
def test_writer_blocks_equal_save(tmp_path, ext, sr):
    x = tone(30000, 2, sr)
    whole = tmp_path / f"whole.{ext}"
    _audio.save(str(whole), x, sr, ext)
    path = tmp_path / f"blocks.{ext}"
    w = _audio.AudioWriter(str(path), sr, 2, ext)
    for a, b in [(0, 1), (1, 1000), (1000, 1000), (1000, 17000), (17000, 30000)]:
        w.write(x[:, a:b])
    w.close()
    w.close()
    if ext == "opus":
        assert ffprobe(path)[:3] == ffprobe(whole)[:3]
        np.testing.assert_allclose(decode(path.read_bytes()), decode(whole.read_bytes()),
                                   atol=1e-6)
    else:
        assert path.read_bytes() == whole.read_bytes()


def test_writer_resamples_to_file_rate(tmp_path):
    path = tmp_path / "r.wav"
    x = tone(48000, 2, 48000)
    w = _audio.AudioWriter(str(path), 44100, 2, "wav", "FLOAT", in_sr=48000, res_type="soxr_vhq")
    for a in range(0, 48000, 4800):
        w.write(x[:, a:a + 4800])
    w.close()
    sr, y = scipy.io.wavfile.read(str(path))
    assert sr == 44100 and abs(y.shape[0] - 44100) <= 2
    ref = scipy.signal.resample_poly(x.astype(np.float64), 147, 160, axis=1)
    np.testing.assert_allclose(y[1000:43000].T, ref[:, 1000:43000], atol=2e-3)


def test_writer_dropped_without_close_finishes(tmp_path):
    import gc
    for ext in ("wav", "mp3"):
        path = tmp_path / f"d.{ext}"
        w = _audio.AudioWriter(str(path), SR, 1, ext, in_sr=22050)
        w.write(tone(22050, sr=22050))
        assert not path.exists()
        del w
        gc.collect()
        _, sr, ch, _, dur = ffprobe(path)
        assert (sr, ch) == (SR, 1) and dur == pytest.approx(1.0, abs=0.05)
    assert listing(tmp_path) == ["d.mp3", "d.wav"]


def test_writer_errors(tmp_path):
    path = tmp_path / "e.wav"
    w = _audio.AudioWriter(str(path), SR, 2, "wav")
    with pytest.raises(RuntimeError, match="^orvane: block has 1 channels, writer expects 2$"):
        w.write(np.zeros(10, np.float32))
    with pytest.raises(RuntimeError, match="^orvane: expected a 1-D or 2-D array$"):
        w.write(np.zeros((2, 2, 2), np.float32))
    w.write(np.zeros((2, 0), np.float32))
    w.close()
    with pytest.raises(RuntimeError, match="^orvane: writer is closed$"):
        w.write(np.zeros((2, 10), np.float32))
    assert path.read_bytes()[40:44] == b"\0\0\0\0"
    # res_type matters only when resampling; a bad one then creates no file.
    _audio.AudioWriter(str(tmp_path / "ok.wav"), SR, 1, "wav", in_sr=SR, res_type="nope").close()
    with pytest.raises(RuntimeError, match=r"^orvane: unknown res_type 'nope' "):
        _audio.AudioWriter(str(tmp_path / "no.wav"), SR, 1, "wav", in_sr=48000, res_type="nope")
    with pytest.raises(RuntimeError, match="^orvane/wav-write: unknown subtype"):
        _audio.AudioWriter(str(tmp_path / "no.wav"), SR, 1, "wav", "PCM_8")
    assert listing(tmp_path) == ["e.wav", "ok.wav"]


# ---------------------------------------------------------- through load

@pytest.mark.parametrize("subtype,step", [("PCM_16", 2.0 ** -15), ("PCM_24", 2.0 ** -23),
                                          ("PCM_32", 2.0 ** -31), ("FLOAT", 0.0)])
def test_wav_round_trip_through_load(tmp_path, subtype, step):
    x = tone(5000, 2, amp=0.9)
    path = tmp_path / "l.wav"
    _audio.save(str(path), x, 32000, "wav", subtype)
    y, sr = _audio.load(str(path))
    z, sr2 = _audio.load_bytes(_audio.save_bytes(x, 32000, "wav", subtype))
    assert sr == sr2 == 32000 and y.shape == z.shape == x.shape
    np.testing.assert_array_equal(y, z)
    # Truncation toward zero with a 2^(b-1) - 1 scale loses at most two steps.
    np.testing.assert_allclose(y, x, atol=2 * step, rtol=0)
    if step:
        assert np.all(np.abs(y) <= np.abs(x) + 1e-7)


@pytest.mark.parametrize("ext,lossless", [("flac", True), ("mp3", False)])
def test_encoded_round_trip_through_load(ext, lossless):
    x = tone(30001, 2)
    y, sr = _audio.load_bytes(_audio.save_bytes(x, SR, ext))
    # The MP3 length tag, patched in memory at the end, gives the exact
    # length back to a gapless decoder.
    assert sr == SR and y.shape == x.shape
    if lossless:
        np.testing.assert_allclose(y, x, atol=1.0 / 32768)
    else:
        err = y[:, 1000:-1000] - x[:, 1000:-1000]
        assert 10 * np.log10(np.sum(x[:, 1000:-1000] ** 2) / np.sum(err ** 2)) > 20


# --------------------------------------------------------------------- TTA

def tta_written(tmp_path, x, subtype, writer):
    path = tmp_path / f"{writer}.tta"
    if writer == "save":
        _audio.save(str(path), x, 48000, "tta", subtype)
    elif writer == "save_bytes":
        path.write_bytes(_audio.save_bytes(x, 48000, "tta", subtype))
    else:
        w = _audio.AudioWriter(str(path), 48000, x.shape[0], "tta", subtype)
        for a in range(0, x.shape[1], 3000):
            w.write(x[:, a:a + 3000])
        w.close()
    return path


# A TTA file is as deep as the subtype asks, 16 bits where none is given
# (it had been 8 bits whatever was asked: error 3.9e-03).
@pytest.mark.parametrize("writer", ["save", "save_bytes", "AudioWriter"])
@pytest.mark.parametrize("subtype,bits", [("", 16), ("PCM_16", 16), ("PCM_24", 24)])
def test_tta_keeps_the_bit_depth_asked_for(tmp_path, subtype, bits, writer):
    x = tone(12000, 2, amp=0.9)
    x[1, ::7] *= -1.0  # not a scaled copy of channel 0
    path = tta_written(tmp_path, x, subtype, writer)
    data = path.read_bytes()
    assert data[:4] == b"TTA1" and struct.unpack("<HHHI", data[4:14]) == (1, 2, bits, 48000)
    cli = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "f32le", "-"],
                         capture_output=True, check=True).stdout
    ref = np.frombuffer(cli, np.float32).reshape(-1, 2).T
    assert ref.shape == x.shape
    # Within one step of the depth asked for (24 bits are cut from 32-bit
    # samples), and no finer: the file holds that depth, not more.
    step = 2.0 ** (1 - bits)
    err = np.abs(ref.astype(np.float64) - x)
    assert step / 8 < err.max() <= step
    y, sr = _audio.load(str(path))
    assert sr == 48000
    np.testing.assert_array_equal(y, ref)


def test_tta_refuses_other_subtypes_before_any_file(tmp_path):
    x = tone(4000, 2)
    for subtype in ("PCM_32", "FLOAT", "PCM_8", "pcm_16"):
        want = f"^orvane/libav-write: unknown subtype '{subtype}' for tta \\(PCM_16\\|PCM_24\\)$"
        with pytest.raises(RuntimeError, match=want):
            _audio.save(str(tmp_path / "a.tta"), x, 48000, "tta", subtype)
        with pytest.raises(RuntimeError, match=want):
            _audio.save_bytes(x, 48000, "tta", subtype)
        with pytest.raises(RuntimeError, match=want):
            _audio.AudioWriter(str(tmp_path / "b.tta"), 48000, 2, "tta", subtype)
    assert listing(tmp_path) == []
