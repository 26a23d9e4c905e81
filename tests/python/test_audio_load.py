"""Decoding through _audio.load / load_bytes / info against the ffmpeg CLI,
windows against slices of whole decodes, routes, result arrays and
messages."""
import gc
import math
import struct

import numpy as np
import pytest

from audio_fixtures import SECONDS, ffmpeg_decode
from orvane import _audio

PCM = ["s16.wav", "u8.wav", "s24.wav", "s32.wav", "f32.wav", "mono.wav", "ch6.wav",
       "ch8.wav", "rf64.wav", "w64.wav", "truncated.wav", "s16.flac", "ch6.flac",
       "mono24.flac"]
MP3 = ["tag.mp3", "notag.mp3", "vbr.mp3", "mpeg2_mono.mp3"]
LOSSY = ["vorbis.ogg", "opus.opus", "aac.m4a", "wma.wma"]
FORMAT = {"wav": "wav", "flac": "flac", "mp3": "mp3", "ogg": "ogg", "opus": "ogg",
          "m4a": "mp4", "mka": "other", "wma": "other"}


def load2d(*args, **kw):
    y, sr = _audio.load(*args, **kw)
    return np.atleast_2d(y), sr


def start_of(offset, sr):
    return math.floor(offset * sr + 0.5) if offset > 0 else 0


@pytest.mark.parametrize("name", PCM + MP3 + LOSSY)
def test_decode_matches_ffmpeg(audio_files, name):
    path = str(audio_files[name])
    ref = ffmpeg_decode(path)
    if name == "aac.m4a":
        # The ffmpeg CLI keeps the encoder's padding past the end that the
        # MP4 edit list states (the source's length).
        ref = ref[:, :SECONDS * 44100]
    y, sr = load2d(path)
    assert y.dtype == np.float32 and y.shape == ref.shape
    # PCM and FLAC are bit-exact; MP3 comes from another decoder (a shifted or
    # missing frame of these sweeps is off by ~0.1).
    tol = 0.0 if name in PCM else 1e-4 if name in MP3 else 0.0
    np.testing.assert_allclose(y, ref, rtol=0, atol=tol)
    info = _audio.info(path)
    assert list(info) == ["frames", "samplerate", "channels", "streams", "format"]
    assert info["samplerate"] == sr and info["channels"] == ref.shape[0]
    assert info["format"] == FORMAT[name.rsplit(".", 1)[1]]
    if name in PCM[:-5] or name in MP3 + LOSSY:
        assert info["frames"] == ref.shape[1]
        assert _audio.AudioStream(path).length == ref.shape[1]


@pytest.mark.parametrize("name", ["f32.wav", "s24.wav", "s16.flac"] + MP3)
def test_parallel_equals_serial(audio_files, name):
    path = str(audio_files[name])
    par, _ = load2d(path)
    ser, _ = load2d(path, serial=True)
    # MP3 segments are stitched where they agree to 1e-6.
    np.testing.assert_allclose(par, ser, rtol=0, atol=1e-6 if name in MP3 else 0)


@pytest.mark.parametrize("name", ["truncated.wav", "f32.wav", "u8.wav", "s16.flac", "tag.mp3"])
def test_general_decoder_equals_direct_route(audio_files, name):
    # A target rate equal to the file's skips the resampler but takes the
    # general decoders instead of the direct route into the result array.
    path = str(audio_files[name])
    direct, sr = load2d(path)
    general, _ = load2d(path, sr=sr)
    np.testing.assert_allclose(general, direct, rtol=0, atol=1e-6 if name in MP3 else 0)
    w, _ = load2d(path, sr=sr, offset=1.25, duration=2.5)
    s = start_of(1.25, sr)
    np.testing.assert_allclose(w, direct[:, s:s + w.shape[1]], rtol=0, atol=1e-6)


def _damaged_mp3s(audio_files, d):
    """A tagged stream cut short (its tag then contradicts its data) and an
    untagged one with garbage in its middle (the frame walk resynchronises):
    both decoded from the start, without the frame index."""
    tag = audio_files["tag.mp3"].read_bytes()
    notag = bytearray(audio_files["notag.mp3"].read_bytes())
    notag[len(notag) // 2:len(notag) // 2 + 3000] = np.random.default_rng(5).bytes(3000)
    (d / "cut.mp3").write_bytes(tag[:len(tag) * 2 // 3])
    (d / "garbled.mp3").write_bytes(bytes(notag))
    return {"cut.mp3": d / "cut.mp3", "garbled.mp3": d / "garbled.mp3"}


@pytest.mark.parametrize("name", MP3 + ["cut.mp3", "garbled.mp3", "s16.flac", "ch6.flac",
                                        "mono24.flac"])
def test_serial_direct_route_equals_general_decoder(audio_files, tmp_path, name):
    # On one thread the direct route decodes into storage that is never
    # cleared: every frame it returns must be one the decode wrote, the same
    # as the general decoder's to the bit, whole, downmixed and windowed.
    path = str({**audio_files, **_damaged_mp3s(audio_files, tmp_path)}[name])
    direct, sr = load2d(path, serial=True)
    assert direct.shape[1] >= sr
    general, _ = load2d(path, sr=sr, serial=True)
    np.testing.assert_array_equal(direct, general)
    mono, _ = _audio.load(path, mono=True, serial=True)
    np.testing.assert_array_equal(mono, _audio.load(path, sr=sr, mono=True, serial=True)[0])
    if name.endswith(".flac"):
        w, _ = load2d(path, offset=0.25, duration=0.5, serial=True)
        np.testing.assert_array_equal(w, load2d(path, sr=sr, offset=0.25, duration=0.5,
                                                serial=True)[0])


# (offset, duration) windows: rounding of both ends, open ends, past the end.
WINDOWS = [(0.5, 2.0), (1.0, -1.0), (0.0, 3.3), (5.0, 20.0), (0.00001, 0.25),
           (2.0, 0.5 + 0.7 / 44100), (6.9999, 1.0), (100.0, 1.0), (0.0, 0.0)]


@pytest.mark.parametrize("name", ["s16.wav", "f32.wav", "s16.flac", "tag.mp3", "notag.mp3",
                                  "mpeg2_mono.mp3"])
def test_windows_are_slices(audio_files, name):
    path = str(audio_files[name])
    whole, sr = load2d(path)
    total = whole.shape[1]
    data = audio_files[name].read_bytes()
    for offset, duration in WINDOWS:
        s = min(start_of(offset, sr), total)
        # The MP3 window decoder truncates the duration; the others round it.
        mp3_route = name.endswith(".mp3")
        n = total - s if duration < 0 else (
            math.trunc(duration * sr) if mp3_route else math.floor(duration * sr + 0.5))
        n = max(min(n, total - s), 0)
        for kw in ({}, {"serial": True}):
            w, wsr = load2d(path, offset=offset, duration=duration, **kw)
            assert wsr == sr and w.shape == (whole.shape[0], n), (offset, duration, kw)
            np.testing.assert_allclose(w, whole[:, s:s + n], rtol=0, atol=1e-6)
        b, _ = _audio.load_bytes(data, offset=offset, duration=duration)
        np.testing.assert_allclose(np.atleast_2d(b).reshape(whole.shape[0], -1),
                                   whole[:, s:s + np.atleast_2d(b).shape[-1]], rtol=0, atol=1e-6)
        if not mp3_route or duration < 0:
            assert np.atleast_2d(b).shape[-1] == n or (b.size == 0 and n == 0)


def test_mp3_roads_agree(audio_files):
    """Whole file, general window road (mono), int16 and bytes give one length."""
    path = str(audio_files["tag.mp3"])
    whole, sr = load2d(path)
    mono, _ = _audio.load(path, mono=True)
    np.testing.assert_allclose(mono, whole.mean(axis=0), atol=1e-6)
    w, _ = _audio.load(path, offset=1.0, duration=2.0, mono=True)
    np.testing.assert_allclose(w, whole[:, sr:3 * sr].mean(axis=0), atol=1e-6)
    i16, _ = _audio.load(path, dtype="int16")
    assert i16.shape == whole.shape and np.abs(i16 / 32768.0 - whole).max() < 2e-4
    b, _ = _audio.load_bytes(audio_files["tag.mp3"].read_bytes())
    np.testing.assert_array_equal(b, whole)


@pytest.mark.parametrize("name,tol", [("vorbis.ogg", 0.0), ("opus.opus", 1e-4), ("aac.m4a", 1e-4)])
def test_ffmpeg_windows(audio_files, name, tol):
    path = str(audio_files[name])
    whole, sr = load2d(path)
    for offset, duration in [(1.5, 2.0), (0.01, 1.0), (3.3, -1.0), (math.nan, 0.5)]:
        w, _ = load2d(path, offset=offset, duration=duration)
        s = start_of(offset, sr)
        n = whole.shape[1] - s if duration < 0 else round(duration * sr)
        assert abs(w.shape[1] - n) <= 1, (offset, duration)
        # Counted in samples after a seek with pre-roll: aligned to the
        # sample; the decoders' own state leaves AAC and Opus a few 1e-5
        # apart (the last frame of AAC's padding more).
        inner = min(w.shape[1], whole.shape[1] - s - 2048)
        np.testing.assert_allclose(w[:, :inner], whole[:, s:s + inner], rtol=0, atol=tol)
    past, _ = load2d(path, offset=100.0)
    assert past.shape == (2, 0)


def test_streams(audio_files):
    path = str(audio_files["two_streams.mka"])
    info = _audio.info(path, stream=1)
    assert (info["streams"], info["channels"], info["samplerate"]) == (2, 1, 16000)
    y, sr = _audio.load(path, stream=1)
    np.testing.assert_array_equal(y, ffmpeg_decode(path, stream=1)[0])
    with pytest.raises(RuntimeError, match=r"^orvane/libav: no audio stream 2$"):
        _audio.load(path, stream=2)
    with pytest.raises(RuntimeError, match=r"^orvane/libav: no audio stream 2$"):
        _audio.info(path, stream=2)
    assert _audio.info(path, stream=-1)["channels"] == 2
    # A built-in format with another stream number, or another backend, goes
    # through FFmpeg with the same samples.
    wav = str(audio_files["s16.wav"])
    assert _audio.info(wav, stream=-1)["streams"] == 1
    np.testing.assert_array_equal(_audio.load(wav, backend="libav")[0], _audio.load(wav)[0])


@pytest.mark.parametrize("name", PCM[:6] + ["s16.flac"] + MP3 + LOSSY + ["two_streams.mka"])
def test_bytes_equal_files(audio_files, name):
    path = audio_files[name]
    data = path.read_bytes()
    # MP3 files decode in stitched parallel segments, buffers serially.
    np.testing.assert_allclose(_audio.load_bytes(data)[0], _audio.load(str(path))[0],
                               rtol=0, atol=1e-6 if name in MP3 else 0)
    assert _audio.info_bytes(data) == _audio.info(str(path))
    # Any buffer object, also a strided one, gives the same bytes.
    strided = np.repeat(np.frombuffer(data, np.uint8), 2)[::2]
    assert not strided.flags.c_contiguous
    np.testing.assert_array_equal(_audio.load_bytes(strided)[0], _audio.load_bytes(data)[0])


def test_int16_routes(audio_files):
    wav = str(audio_files["s16.wav"])
    y, sr = _audio.load(wav, dtype="int16")
    assert y.dtype == np.int16 and y.flags.c_contiguous
    np.testing.assert_array_equal(y, ffmpeg_decode(wav, fmt="s16le"))
    m, _ = _audio.load(wav, dtype="int16", mono=True)
    np.testing.assert_array_equal(
        m, ((y[0].astype(np.float32) + y[1].astype(np.float32)) * 0.5).astype(np.int16))
    # Float routes scale back by 32768: a 16-bit FLAC of the same audio
    # gives the same samples.
    f, _ = _audio.load(str(audio_files["s16.flac"]), dtype="int16")
    np.testing.assert_array_equal(f, y)
    r, rsr = _audio.load(wav, dtype="int16", sr=16000)
    assert rsr == 16000 and r.dtype == np.int16


def test_result_arrays_own_their_memory(audio_files):
    wav = str(audio_files["s24.wav"])
    y, _ = _audio.load(wav)
    assert y.shape[0] == 2 and not y.flags.owndata and y.flags.f_contiguous
    keep = y[1, 1000:1010].copy()
    view = y[1, 1000:1010]
    del y
    gc.collect()
    _audio.load(wav)  # reuse the heap
    np.testing.assert_array_equal(view, keep)
    mono_file = str(audio_files["mono.wav"])
    v, _ = _audio.load(mono_file)
    c, _ = _audio.load(mono_file, mono=True)
    assert v.ndim == 1 and not v.flags.owndata
    assert c.flags.owndata and np.array_equal(c, v)
    s, _ = _audio.load(str(audio_files["ch6.wav"]), mono=True)
    full, _ = _audio.load(str(audio_files["ch6.wav"]))
    np.testing.assert_allclose(s, full.mean(axis=0), atol=1e-6)


def test_load_wav_planar(audio_files):
    y, sr = _audio.load_wav_planar(str(audio_files["s16.wav"]), 0.5, 1.0)
    assert y.shape == (2, sr) and y.flags.c_contiguous
    np.testing.assert_array_equal(y, _audio.load(str(audio_files["s16.wav"]), offset=0.5,
                                                 duration=1.0)[0])
    for name in ["ch6.wav", "mono.wav"]:
        p, _ = _audio.load_wav_planar(str(audio_files[name]), 0.0, -1.0)
        np.testing.assert_array_equal(p, _audio.load(str(audio_files[name]))[0])
    assert _audio.load_wav_planar(str(audio_files["s24.wav"]), 0.0, -1.0) is None
    assert _audio.load_wav_planar("/nonexistent.wav", 0.0, -1.0) is None


def test_resampled_load(audio_files):
    path = str(audio_files["s16.flac"])
    y, sr = _audio.load(path, sr=16000, res_type="soxr_vhq")
    x, _ = _audio.load(path)
    ref, _ = _audio.resample(np.ascontiguousarray(x.T), 44100, 16000, "soxr_vhq")
    assert sr == 16000
    np.testing.assert_array_equal(y, ref.T)
    b, _ = _audio.load_bytes(audio_files["s16.flac"].read_bytes(), sr=16000, res_type="soxr_vhq")
    np.testing.assert_array_equal(b, y)
    # A small MP3 that is resampled decodes serially: same samples.
    m, _ = _audio.load(str(audio_files["mpeg2_mono.mp3"]), sr=8000)
    assert m.shape[0] == pytest.approx(155520 * 8000 / 22050, abs=2)


def test_messages(audio_files):
    wav = str(audio_files["s16.wav"])
    with pytest.raises(RuntimeError, match=r"^orvane: dtype must be 'float32' or 'int16'$"):
        _audio.load("/nonexistent.wav", dtype="float64")
    with pytest.raises(RuntimeError, match=r"^orvane: unknown res_type 'hq'"):
        _audio.load(wav, sr=22050, res_type="hq")
    assert _audio.load(wav, res_type="hq")[1] == 44100
    with pytest.raises(RuntimeError, match=r"^orvane/libav: cannot open /nonexistent.wav$"):
        _audio.load("/nonexistent.wav")
    with pytest.raises(RuntimeError, match=r"^orvane/libav: cannot open /nonexistent.wav$"):
        _audio.info("/nonexistent.wav")
    for fn in (_audio.load_bytes, _audio.info_bytes):
        with pytest.raises(RuntimeError, match=r"^orvane: empty buffer$"):
            fn(b"RIF")
    with pytest.raises(RuntimeError, match=r"^orvane/dr: cannot decode wav buffer$"):
        _audio.load_bytes(b"RIFF\0\0\0\0WAVEjunk")
    with pytest.raises(RuntimeError, match=r"^orvane: cannot read buffer info$"):
        _audio.info_bytes(b"fLaCjunkjunk")
    with pytest.raises(RuntimeError, match=r"^orvane/libav: "):
        _audio.load_bytes(b"\x00" * 64)
    with pytest.raises(TypeError):
        _audio.load(wav, sr=16000.0)


def test_non_strict_bytes_fall_back_to_ffmpeg(audio_files, tmp_path):
    # A WAV of a codec the built-in decoder does not read.
    from audio_fixtures import ffmpeg
    out = tmp_path / "adpcm.wav"
    ffmpeg("-i", audio_files["mono.wav"], "-c:a", "adpcm_yamaha", out)
    data = out.read_bytes()
    with pytest.raises(RuntimeError, match=r"^orvane/dr: cannot decode wav buffer$"):
        _audio.load_bytes(data)
    y, sr = _audio.load_bytes(data, strict=False)
    assert sr == 16000 and 48000 <= y.shape[0] < 50000


# ---- hostile inputs ----

@pytest.mark.parametrize("name", ["s16.wav", "s16.flac", "tag.mp3", "vorbis.ogg"])
def test_unusual_offsets_and_durations(audio_files, name):
    path = str(audio_files[name])
    whole, sr = load2d(path)
    for offset, duration in [(math.nan, -1.0), (-math.inf, math.nan), (0.0, math.inf),
                             (-5.0, 1e300)]:
        y, _ = load2d(path, offset=offset, duration=duration)
        np.testing.assert_array_equal(y, whole)
    for offset in [math.inf, 1e300, 1e18]:
        y, _ = load2d(path, offset=offset, duration=1.0)
        assert y.shape == (whole.shape[0], 0)


def _patch(data, at, new):
    return data[:at] + new + data[at + len(new):]


def test_lying_headers_do_not_size_buffers(audio_files, tmp_path):
    # A FLAC whose stream info claims 2^36 - 1 frames.
    flac = audio_files["s16.flac"].read_bytes()
    assert flac[:4] == b"fLaC"
    # STREAMINFO: 4 bits of the 36-bit sample count end byte 21 of the block
    # (offset 8 + 13), the rest fill bytes 22-25.
    b = bytearray(flac)
    b[8 + 13] |= 0x0F
    b[8 + 14:8 + 18] = b"\xff\xff\xff\xff"
    p = tmp_path / "huge.flac"
    p.write_bytes(bytes(b))
    y, _ = _audio.load(str(p))
    whole, _ = _audio.load(str(audio_files["s16.flac"]))
    np.testing.assert_array_equal(y[:, : whole.shape[1]], whole)
    # An MP3 whose Xing tag claims 2^31 frames.
    mp3 = audio_files["tag.mp3"].read_bytes()
    i = mp3.find(b"Info") if b"Info" in mp3[:4096] else mp3.find(b"Xing")
    p = tmp_path / "huge.mp3"
    p.write_bytes(_patch(mp3, i + 8, struct.pack(">I", 0x7FFFFFFF)))
    for kw in ({}, {"offset": 1.0}, {"dtype": "int16"}, {"offset": 1.0, "mono": True},
               {"serial": True}):
        y, _ = _audio.load(str(p), **kw)
        assert y.shape[-1] < 44100 * 8
    assert _audio.load_bytes(p.read_bytes(), offset=1.0)[0].shape[-1] < 44100 * 8


def test_truncated_flac_windows_follow_the_data(audio_files, tmp_path):
    # The stream info promises 308700 frames; only the frames present count,
    # so a window past them is empty and one inside them is a slice.
    data = audio_files["s16.flac"].read_bytes()
    p = tmp_path / "cut.flac"
    p.write_bytes(data[: len(data) // 3])
    y, _ = _audio.load(str(p))  # the frames that are there
    assert 0 < y.shape[1] < 308700
    assert _audio.info(str(p))["frames"] == y.shape[1]
    assert _audio.load(str(p), offset=6.0, duration=0.5)[0].shape == (2, 0)
    w, _ = _audio.load(str(p), offset=1.0, duration=0.5)
    np.testing.assert_array_equal(w, y[:, 44100:44100 + 22050])


def test_paths_are_local_files_only(audio_files):
    wav = str(audio_files["s16.wav"])
    for url in ["concat:" + wav + "|" + wav, "subfile,,start,0,end,0,,:" + wav,
                "http://127.0.0.1:9/x.wav"]:
        with pytest.raises(RuntimeError, match=r"^orvane/libav: cannot open "):
            _audio.load(url)
    playlist = ("#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:7,\n" + wav +
                "\n#EXT-X-ENDLIST\n").encode()
    with pytest.raises(RuntimeError, match=r"^orvane/libav: "):
        _audio.load_bytes(playlist)


def test_mp3_changing_channels_decodes_every_part(audio_files, tmp_path):
    # Untagged parts (lame -t): each decodes whole from its first frame, and
    # the stereo part is mixed down to the first part's one channel.
    from audio_fixtures import run
    mono, stereo = tmp_path / "m.mp3", tmp_path / "s.mp3"
    run("lame", "--quiet", "-t", "-m", "m", audio_files["s16.wav"], mono)
    run("lame", "--quiet", "-t", audio_files["s16.wav"], stereo)
    joined = tmp_path / "ms.mp3"
    joined.write_bytes(mono.read_bytes() + stereo.read_bytes())
    first, rate = _audio.load(str(mono))
    second = _audio.load(str(stereo))[0].mean(axis=0)
    whole = np.concatenate([first, second])
    for kw, want in (({}, whole), ({"serial": True}, whole),
                     ({"offset": 1.0}, whole[rate:]),
                     ({"dtype": "int16"}, np.clip(np.round(whole * 32768), -32768, 32767))):
        y, _ = _audio.load(str(joined), **kw)
        assert y.shape == want.shape, kw
        np.testing.assert_allclose(y, want, rtol=0, atol=1e-6 if "dtype" not in kw else 1)
    np.testing.assert_allclose(_audio.load_bytes(joined.read_bytes())[0], whole, atol=1e-6)
    assert _audio.info(str(joined))["frames"] == whole.shape[0]
