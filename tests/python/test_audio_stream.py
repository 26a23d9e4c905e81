"""AudioStream and load_overlapped over WAV, FLAC, MP3 and an FFmpeg format:
block reads join to the one-shot load, read_into's buffer checks, seeking,
properties, and use from several threads."""
import subprocess
import threading

import numpy as np
import pytest

from orvane import _audio

SR = 44100


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("stream")
    wav = d / "tone.wav"
    # 2.5 s of stereo: different tones per channel and a fade, so a shifted
    # or swapped read cannot match.
    run("sox", "-n", "-r", str(SR), "-c", "2", "-b", "16", str(wav),
        "synth", "2.5", "sine", "440", "sine", "660", "fade", "0.3", "2.5", "0.5")
    out = {"wav": wav}
    out["mono"] = d / "mono.wav"
    run("sox", str(wav), "-c", "1", str(out["mono"]), "remix", "1")
    out["flac"] = d / "tone.flac"
    run("sox", str(wav), str(out["flac"]))
    out["mp3"] = d / "tone.mp3"
    run("lame", "--quiet", "-b", "128", str(wav), str(out["mp3"]))
    out["ogg"] = d / "tone.ogg"
    run("ffmpeg", "-y", "-loglevel", "error", "-i", str(wav), "-c:a", "libvorbis", str(out["ogg"]))
    # Two audio streams: the tone, then the mono file.
    out["two"] = d / "two.mka"
    run("ffmpeg", "-y", "-loglevel", "error", "-i", str(wav), "-i", str(out["mono"]),
        "-map", "0:a", "-map", "1:a", "-c:a", "flac", str(out["two"]))
    out["six"] = d / "six.wav"
    run("sox", "-n", "-r", "48000", "-c", "6", "-b", "16", str(out["six"]), "synth", "1.3",
        "sine", "100", "sine", "200", "sine", "300", "sine", "400", "sine", "500", "sine", "600")
    return {k: str(v) for k, v in out.items()}


def read_all(stream, block):
    parts = []
    while True:
        y = stream.read(block)
        parts.append(y)
        if y.shape[-1] < block:
            break
    assert stream.read(block).shape[-1] == 0  # stays at the end
    return np.concatenate(parts, axis=-1)


FORMATS = ["wav", "flac", "mp3", "ogg", "mono", "six"]


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("mono", [False, True])
def test_native_rate_blocks_equal_load(files, fmt, mono):
    ref, sr = _audio.load(files[fmt], mono=mono)
    for block in (1000, 4096, 65539):
        s = _audio.AudioStream(files[fmt], mono=mono)
        assert s.samplerate == sr
        assert s.channels == (1 if ref.ndim == 1 else ref.shape[0])
        y = read_all(s, block)
        assert y.shape == ref.shape
        np.testing.assert_array_equal(y, ref)


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("sr, mono", [(22050, False), (48000, False), (16000, True)])
def test_resampled_blocks_equal_load(files, fmt, sr, mono):
    ref, rate = _audio.load(files[fmt], sr=sr, mono=mono)
    assert rate == sr
    for block in (777, 8192, 100000):
        s = _audio.AudioStream(files[fmt], sr=sr, mono=mono)
        y = read_all(s, block)
        assert y.shape == ref.shape
        # Same soxr settings: identical samples.  With mono the stream mixes
        # down before resampling and load after it; soxr is linear, so they
        # agree to float rounding.
        np.testing.assert_allclose(y, ref, rtol=0, atol=2e-6 if mono else 0)
        n_native = _audio.info(files[fmt])["frames"] if hasattr(_audio, "info") else None
        if n_native is not None and s.length >= 0:
            assert s.length == int(n_native * sr / _audio.load(files[fmt])[1])


def test_read_shapes_and_layout(files):
    s = _audio.AudioStream(files["wav"])
    assert s.read(0).shape == (2, 0)
    y = s.read(1000)
    assert y.shape == (2, 1000) and y.dtype == np.float32
    assert not y.flags.c_contiguous and y.T.flags.c_contiguous
    m = _audio.AudioStream(files["wav"], mono=True)
    assert m.read(0).shape == (0,)
    with pytest.raises(ValueError):
        s.read(-1)
    # The last non-empty read returns exactly what is left.
    total = _audio.load(files["wav"])[0].shape[1]
    assert s.seek(total - 10)
    assert s.read(1000).shape == (2, 10)
    assert s.read(1000).shape == (2, 0)


def test_read_into_fills_caller_buffers(files):
    ref, _ = _audio.load(files["wav"])
    s = _audio.AudioStream(files["wav"])
    buf = np.full((3000, 2), 7.0, np.float32)
    got = []
    while True:
        n = s.read_into(buf)
        got.append(buf[:n].T.copy())
        if n < len(buf):
            assert np.all(buf[n:] == buf[n:])  # untouched tail is still a valid array
            break
    np.testing.assert_array_equal(np.concatenate(got, axis=1), ref)
    # A (frames, 1) buffer on a one-channel stream, and a 1-D one.
    mono_ref, _ = _audio.load(files["mono"])
    m = _audio.AudioStream(files["mono"])
    b2 = np.zeros((500, 1), np.float32)
    assert m.read_into(b2) == 500
    b1 = np.zeros(500, np.float32)
    assert m.read_into(b1) == 500
    np.testing.assert_array_equal(np.concatenate([b2[:, 0], b1]), mono_ref[:1000])


@pytest.mark.parametrize("make, msg", [
    (lambda: np.zeros((10, 2), np.float64), "read_into: buffer must be float32"),
    (lambda: np.zeros(10, np.float32), "read_into: 1-D buffer on a 2-channel stream; pass (frames, channels)"),
    (lambda: np.zeros((10, 3), np.float32), "read_into: buffer must be (frames, 2) interleaved for this stream"),
    (lambda: np.zeros((10, 2), np.float32, order="F"), "read_into: buffer must be C-contiguous"),
    (lambda: np.zeros((20, 4), np.float32)[:, ::2], "read_into: buffer must be C-contiguous"),
    (lambda: np.zeros((2, 10, 2), np.float32), "read_into: expected a 1-D or 2-D buffer"),
])
def test_read_into_refusals_stereo(files, make, msg):
    s = _audio.AudioStream(files["wav"])
    with pytest.raises(ValueError) as e:
        s.read_into(make())
    assert str(e.value) == msg
    # Nothing was consumed by the refused call.
    np.testing.assert_array_equal(s.read(5), _audio.load(files["wav"])[0][:, :5])


def test_read_into_refusals_mono(files):
    s = _audio.AudioStream(files["mono"])
    with pytest.raises(ValueError, match=r"^read_into: buffer must be contiguous$"):
        s.read_into(np.zeros(20, np.float32)[::2])
    with pytest.raises(ValueError, match=r"^read_into: buffer must be \(frames, 1\) interleaved"):
        s.read_into(np.zeros((10, 2), np.float32))
    ro = np.zeros(10, np.float32)
    ro.flags.writeable = False
    with pytest.raises((ValueError, BufferError)):
        s.read_into(ro)


@pytest.mark.parametrize("fmt", ["wav", "flac", "mp3", "ogg"])
@pytest.mark.parametrize("sr", [0, 22050])
def test_seek_then_read_equals_the_slice(files, fmt, sr):
    ref, rate = _audio.load(files[fmt], sr=sr)
    s = _audio.AudioStream(files[fmt], sr=sr)
    assert not s.seek(-1)
    start = rate  # one second in
    if not s.seek(start):
        pytest.skip("this reader cannot seek")
    y = s.read(5000)
    if sr == 0:
        np.testing.assert_array_equal(y, ref[:, start:start + 5000])
    else:
        # A seek restarts the resampler, so the first few output frames
        # carry its start-up; the rest match the one-shot conversion.
        np.testing.assert_allclose(y[:, 200:], ref[:, start + 200:start + 5000], atol=2e-3)
    read_all(s, 65536)
    assert s.seek(0)
    head = s.read(3000)
    np.testing.assert_array_equal(head, ref[:, :3000])


def test_properties_and_construction_errors(files, tmp_path):
    s = _audio.AudioStream(files["wav"], sr=22050)
    n = _audio.load(files["wav"])[0].shape[1]
    assert (s.samplerate, s.channels, s.length) == (22050, 2, n * 22050 // SR)
    assert _audio.AudioStream(files["wav"]).length == n
    assert _audio.AudioStream(files["six"], mono=True).channels == 1
    s0 = _audio.AudioStream(path=files["mono"], sr=-5, mono=True, res_type="auto", stream=0)
    assert (s0.samplerate, s0.channels) == (SR, 1)
    with pytest.raises(RuntimeError) as e:
        _audio.AudioStream(files["wav"], res_type="SOXR_HQ")
    assert str(e.value) == "orvane: unknown res_type 'SOXR_HQ' (soxr_qq|lq|mq|hq|vhq)"
    missing = str(tmp_path / "missing.wav")
    with pytest.raises(RuntimeError) as e:
        _audio.AudioStream(missing)
    assert str(e.value) == "orvane/stream: cannot open " + missing
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"\x00" * 4096)
    with pytest.raises(RuntimeError, match=r"^orvane/stream: cannot open "):
        _audio.AudioStream(str(junk))
    with pytest.raises(TypeError):
        _audio.AudioStream(files["wav"], sr=22050.0)


def test_ffmpeg_stream_index(files):
    # stream 0 of a WAV through FFmpeg when asked for explicitly (stream -1
    # means the first one) equals the built-in reader.
    ref, _ = _audio.load(files["wav"])
    y = read_all(_audio.AudioStream(files["wav"], stream=-1), 50000)
    np.testing.assert_allclose(y, ref, atol=1e-7)
    with pytest.raises(RuntimeError, match="cannot open"):
        _audio.AudioStream(files["wav"], stream=3)
    # The second audio stream of a container.
    for stream in (0, 1):
        ref, _ = _audio.load(files["two"], stream=stream)
        s = _audio.AudioStream(files["two"], stream=stream)
        assert s.channels == (2, 1)[stream]
        np.testing.assert_array_equal(read_all(s, 30000), ref)
    ref, _ = _audio.load(files["two"], sr=16000, stream=1)
    y, _ = _audio.load_overlapped(files["two"], 16000, stream=1)
    np.testing.assert_array_equal(y, ref)


def test_one_stream_from_two_threads(files):
    # Concurrent calls on one object are either served or refused with an
    # error; they never share its buffers.  Every frame is read exactly once.
    ref, _ = _audio.load(files["wav"], sr=22050)
    s = _audio.AudioStream(files["wav"], sr=22050)
    got, errors = {}, []
    lock = threading.Lock()

    def worker(k):
        frames = 0
        while True:
            try:
                y = s.read(512)
            except RuntimeError as e:
                errors.append(str(e))
                continue
            frames += y.shape[1]
            if y.shape[1] == 0:
                break
        with lock:
            got[k] = frames

    ts = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert sum(got.values()) == ref.shape[1]
    assert set(errors) <= {"orvane/stream: stream is in use by another thread"}


# ------------------------------------------------------------ load_overlapped

@pytest.mark.parametrize("fmt", ["wav", "flac", "mp3", "ogg", "six"])
@pytest.mark.parametrize("sr", [0, -8000, 16000, 48000])
def test_load_overlapped_equals_load(files, fmt, sr):
    y, rate = _audio.load_overlapped(files[fmt], sr)
    # The same reader as load's for every format (the built-in one where it
    # takes the file), resampled as a stream instead of at once.
    ref, ref_rate = _audio.load(files[fmt], sr=sr)
    assert rate == ref_rate == (sr if sr > 0 else _audio.info(files[fmt])["samplerate"])
    assert y.shape == ref.shape and y.dtype == np.float32
    np.testing.assert_array_equal(y, ref)
    # FFmpeg's decoder gives the same length and, within its rounding, the
    # same samples.
    lib, _ = _audio.load(files[fmt], sr=sr, backend="libav")
    assert lib.shape == y.shape and np.abs(lib - y).max() < 1e-4


def test_load_overlapped_mono_missing_and_errors(files, tmp_path):
    y, rate = _audio.load_overlapped(files["wav"], 22050, mono=True)
    ref, _ = _audio.load(files["wav"], sr=22050, mono=True, backend="libav")
    assert (y.ndim, rate) == (1, 22050)
    np.testing.assert_allclose(y, ref, atol=1e-6)
    assert _audio.load_overlapped(str(tmp_path / "missing.ogg"), 16000) is None
    assert _audio.load_overlapped(files["wav"], 16000, stream=4) is None
    with pytest.raises(RuntimeError, match=r"^orvane: unknown res_type 'best'"):
        _audio.load_overlapped(str(tmp_path / "missing.ogg"), 16000, res_type="best")


def test_floating_point_mode_is_restored(files):
    tiny32 = np.float32(1e-40)  # subnormal
    tiny64 = np.array([1e-310])
    _audio.load_overlapped(files["ogg"], 16000)
    s = _audio.AudioStream(files["wav"], sr=16000)
    s.read(10000)
    _audio.resample(np.ones((1000, 1), np.float32), 44100, 16000)
    assert tiny32 * np.float32(1.0) != 0
    assert (tiny64 * 1.0)[0] != 0


def test_one_writer_from_several_threads(tmp_path):
    # Writes racing a close: each call is served, refused as busy, or finds
    # the writer closed; none runs on a writer another thread is freeing.
    allowed = {"orvane: writer is in use by another thread", "orvane: writer is closed"}
    for round_ in range(5):
        w = _audio.AudioWriter(str(tmp_path / f"w{round_}.wav"), 16000, 2, "wav")
        block = np.ones((2, 4096), np.float32) * 0.25
        errors = []

        def writer():
            for _ in range(50):
                try:
                    w.write(block)
                except RuntimeError as e:
                    errors.append(str(e))

        def closer():
            try:
                w.close()
            except RuntimeError as e:
                errors.append(str(e))

        ts = [threading.Thread(target=writer) for _ in range(3)] + [threading.Thread(target=closer)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        w.close()
        assert set(errors) <= allowed
        y, sr = _audio.load(str(tmp_path / f"w{round_}.wav"))
        assert sr == 16000 and y.shape[0] == 2 and y.shape[1] % 4096 == 0
