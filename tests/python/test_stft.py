"""stft_run against a numpy framing reference, its layout, options and refusals."""
import numpy as np
import pytest

import orvane._cpu as cpu
import spectral_ref as ref

RNG = np.random.default_rng(7)
OUTPUTS = ("complex", "magnitude", "power", "db")


def _close(got, want, dtype):
    scale = max(1.0, np.abs(want).max())
    tol = 2e-5 if dtype == np.float32 else 1e-11
    np.testing.assert_allclose(got, want, rtol=0, atol=tol * scale)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("pad_mode", ["reflect", "constant"])
@pytest.mark.parametrize("center", [True, False])
@pytest.mark.parametrize("n_fft", [16, 15])
def test_matches_numpy_reference(n_fft, center, pad_mode, dtype):
    y = RNG.standard_normal((3, 101)).astype(dtype)
    hop = 4
    for output, win in zip(OUTPUTS, ("hann", "blackman", RNG.random(n_fft), "nuttall")):
        got = cpu.stft_run(y, win, n_fft, hop, center, output, pad_mode=pad_mode)
        want = ref.convert(ref.stft(y, win, n_fft, hop, center, pad_mode), output)
        assert got.shape == want.shape
        real = np.float32 if dtype == np.float32 else np.float64
        assert got.dtype == (np.result_type(real, np.complex64) if output == "complex" else real)
        if output == "db" and dtype == np.float32:
            # Decibels of float32 powers: absolute error grows where the power is small.
            np.testing.assert_allclose(got, want, atol=2e-3 * np.abs(want).max())
        else:
            _close(got, want, dtype)


@pytest.mark.parametrize("name", ref.WINDOWS + ("rect",))
def test_named_windows(name):
    y = RNG.standard_normal((2, 64))
    got = cpu.stft_run(y, name, 16, 4, True, "complex")
    want = ref.stft(y, "boxcar" if name == "rect" else name, 16, 4, True)
    _close(got, want, np.float64)


@pytest.mark.parametrize("n, n_fft", [(1, 8), (3, 16), (5, 16), (4, 4)])
def test_reflect_of_short_signals(n, n_fft):
    # The mirror keeps bouncing when the padding is longer than the signal.
    y = RNG.standard_normal((2, n))
    got = cpu.stft_run(y, "hann", n_fft, 2, True, "complex")
    if n == 1:
        fr = np.broadcast_to(y[:, None, :1], (2, got.shape[2], n_fft))
        want = np.fft.rfft(fr * ref.window("hann", n_fft), axis=-1).transpose(0, 2, 1)
    else:
        want = ref.stft(y, "hann", n_fft, 2, True, "reflect")
    _close(got, want, np.float64)


def test_frame_major_layout_and_shapes():
    y = RNG.standard_normal((3, 16)).astype(np.float32)
    m = cpu.stft_run(y, "hann", 8, 2, True, "magnitude")
    assert m.shape == (3, 5, 9) and m.dtype == np.float32
    assert m.strides == (5 * 9 * 4, 4, 5 * 4)
    assert m.transpose(0, 2, 1).flags.c_contiguous
    assert cpu.stft_run(y, "hann", 8, 2, False, "magnitude").shape == (3, 5, 5)
    c = cpu.stft_run(y, "hann", 8, 2, True, "complex")
    assert c.dtype == np.complex64 and c.strides == (5 * 9 * 8, 8, 5 * 8)
    # Centred frame counts: (n - n_fft % 2) // hop + 1.
    for n_fft, frames in ((4, 4), (5, 4)):
        assert cpu.stft_run(np.ones((1, 10)), "hann", n_fft, 3, True, "power").shape[2] == frames
    assert cpu.stft_run(np.ones((1, 8)), "hann", 8, 3, False, "power").shape[2] == 1


def test_values_of_simple_frames():
    ones = np.ones((1, 8))
    c = cpu.stft_run(ones, "boxcar", 8, 8, False, "complex")
    np.testing.assert_allclose(c[0, :, 0], [8, 0, 0, 0, 0], atol=1e-12)
    assert cpu.stft_run(ones, "boxcar", 8, 8, False, "power")[0, 0, 0] == pytest.approx(64)
    db = cpu.stft_run(np.zeros((2, 40)), "hann", 16, 4, True, "db")
    np.testing.assert_allclose(db, -100.0, rtol=1e-12)
    db32 = cpu.stft_run(np.zeros((2, 40), np.float32), "hann", 16, 4, True, "db", eps=1e-3)
    np.testing.assert_allclose(db32, -30.0, rtol=1e-6)
    # Constant padding: the first centred frame of a ramp starts with zeros.
    ramp = np.arange(1, 33, dtype=np.float64)[None]
    got = cpu.stft_run(ramp, "boxcar", 8, 4, True, "complex", pad_mode="constant")
    np.testing.assert_allclose(got[0, 0, 0], ramp[0, :4].sum())
    empty = cpu.stft_run(np.zeros((0, 40)), "hann", 16, 4, True, "complex")
    assert empty.shape == (0, 9, 11)


def test_float_and_double_agree():
    y = RNG.standard_normal((4, 3000))
    a = cpu.stft_run(y, "hann", 256, 64, True, "complex")
    b = cpu.stft_run(y.astype(np.float32), "hann", 256, 64, True, "complex")
    np.testing.assert_allclose(b, a, atol=2e-5 * np.abs(a).max())


def test_many_frames_across_threads():
    # Enough frames for several parts and partial groups at the part ends.
    y = RNG.standard_normal((5, 4099))
    got = cpu.stft_run(y, "hann", 64, 7, True, "power")
    _close(got, ref.convert(ref.stft(y, "hann", 64, 7, True), "power"), np.float64)
    # Reproducible to the bit, whatever ran before.
    cpu.stft_run(RNG.standard_normal((3, 999)), "hann", 64, 7, True, "power")
    np.testing.assert_array_equal(cpu.stft_run(y, "hann", 64, 7, True, "power"), got)


@pytest.mark.parametrize("output, dtype", [("complex", np.float32), ("power", np.float64),
                                           ("db", np.float64)])
def test_large_results(output, dtype):
    # Results of many megabytes are streamed out past the caches.
    y = RNG.standard_normal((2, 600_001)).astype(dtype)
    got = cpu.stft_run(y, "hann", 256, 64, True, output)
    assert got.nbytes >= 16 << 20
    want = ref.convert(ref.stft(y, "hann", 256, 64, True), output)
    _close(got, want, dtype)


def test_precision_rule():
    ints = np.arange(64).reshape(2, 32)
    assert cpu.stft_run(ints, "hann", 8, 2, True, "complex").dtype == np.complex64
    assert cpu.stft_run(ints, "hann", 8, 2, True, "power").dtype == np.float32
    assert cpu.stft_run([[0.0] * 32], "hann", 8, 2, True, "power").dtype == np.float64
    with pytest.raises(TypeError, match="^float16 input is not supported here; cast to float32$"):
        cpu.stft_run(np.zeros((1, 32), np.float16), "hann", 8, 2, True, "power")
    # A non-contiguous view is copied, not misread.
    y = RNG.standard_normal((2, 64))
    np.testing.assert_allclose(cpu.stft_run(y[:, ::2], "hann", 8, 2, True, "power"),
                               cpu.stft_run(y[:, ::2].copy(), "hann", 8, 2, True, "power"))


def test_window_arguments():
    y = RNG.standard_normal((1, 32))
    hann = cpu.stft_run(y, "hann", 8, 2, True, "power")
    np.testing.assert_allclose(cpu.stft_run(y, np.array([], float), 8, 2, True, "power"), hann,
                               rtol=1e-12)
    w = np.arange(8, dtype=np.int64)
    np.testing.assert_allclose(cpu.stft_run(y, w, 8, 2, True, "power"),
                               cpu.stft_run(y, w.astype(float), 8, 2, True, "power"))


Y = np.zeros((1, 32))


@pytest.mark.parametrize("args, kwargs, exc, msg", [
    ((Y, "Hann", 8, 2, True, "power"), {}, ValueError,
     "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
     "'bartlett', 'boxcar') or a float array; got 'Hann'"),
    ((Y, np.ones((2, 8)), 8, 2, True, "power"), {}, ValueError,
     "window must be a name or a 1-D float array"),
    ((Y, None, 8, 2, True, "power"), {}, ValueError, "window must be a name or a 1-D float array"),
    ((Y, "hann", 8, 2, True, "DB"), {}, ValueError,
     "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'DB'"),
    ((Y, "hann", 8, 2, True, "power"), {"pad_mode": "edge"}, ValueError,
     "pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    ((np.zeros(32), "hann", 8, 2, True, "power"), {}, ValueError,
     "expected a 2-D (batch, samples) array"),
    ((np.zeros((1, 3)), "hann", 4, 2, False, "power"), {}, ValueError,
     "input of 3 samples is shorter than n_fft with center=False"),
    ((Y, [0.5, 1.0, 0.5], 4, 2, True, "power"), {}, ValueError,
     "window array must have win_length (4) samples, got 3"),
    ((Y, "hann", 0, 2, True, "power"), {}, ValueError, "win_length must be in [1, n_fft], got 0"),
    ((Y, "hann", -4, 2, True, "power"), {}, ValueError, "win_length must be in [1, n_fft], got -4"),
    ((Y, "hann", 8, 0, True, "power"), {}, ValueError, "hop_length must be >= 1, got 0"),
    ((Y, "hann", 8, -3, False, "complex"), {}, ValueError, "hop_length must be >= 1, got -3"),
    ((np.zeros((2, 0)), "hann", 8, 2, True, "power"), {}, ValueError,
     "reflect padding needs at least one sample; got an empty signal (use pad_mode='constant')"),
    ((Y, "hann", 8.0, 2, True, "power"), {}, TypeError, None),
])
def test_refusals(args, kwargs, exc, msg):
    with pytest.raises(exc) as e:
        cpu.stft_run(*args, **kwargs)
    if msg is not None:
        assert str(e.value) == msg


def test_window_list_matching_n_fft_and_empty_signal_with_constant_padding():
    y = RNG.standard_normal((1, 12))
    got = cpu.stft_run(y, [0.5, 1.0, 0.5], 3, 1, True, "complex")
    _close(got, ref.stft(y, [0.5, 1.0, 0.5], 3, 1, True), np.float64)
    z = cpu.stft_run(np.zeros((2, 0)), "hann", 8, 2, True, "power", pad_mode="constant")
    assert z.shape == (2, 5, 1) and not z.any()
