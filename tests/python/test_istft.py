"""istft_run: round trip, NOLA verdict, layouts and refusals; istft_adjoint_run
by the dot-product identity."""
import numpy as np
import pytest
import scipy.signal

import orvane._cpu as cpu
import spectral_ref as ref

RNG = np.random.default_rng(11)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n_fft, hop, win, center", [
    (16, 4, "hann", True), (16, 4, "hann", False), (15, 5, "hamming", True),
    (32, 8, "blackman", True), (16, 16, "boxcar", False), (9, 3, "nuttall", False),
])
def test_round_trip(n_fft, hop, win, center, dtype):
    y = RNG.standard_normal((3, 211)).astype(dtype)
    X = cpu.stft_run(y, win, n_fft, hop, center, "complex")
    back = cpu.istft_run(X.transpose(0, 2, 1), win, n_fft, hop, center, length=y.shape[1])
    assert back.dtype == dtype and back.shape == y.shape and back.flags.c_contiguous
    w = ref.window(win, n_fft)
    # Samples covered by frames with a usable envelope.
    off = n_fft // 2 if center else 0
    env = np.zeros(hop * (X.shape[2] - 1) + n_fft)
    for j in range(X.shape[2]):
        env[j * hop:j * hop + n_fft] += w ** 2
    env = env[off:off + y.shape[1]]
    ok = np.zeros(y.shape[1], bool)
    ok[:len(env)] = env > 1e-3  # float32 rounding is divided by the envelope
    tol = 5e-5 if dtype == np.float32 else 1e-11
    np.testing.assert_allclose(back[:, ok], y[:, ok], atol=tol)
    if not center and win == "hann":
        assert np.all(back[:, 0] == 0)


def test_against_scipy_istft_from_reference_spectrum():
    # A spectrum that is no STFT of any signal: the least-squares overlap-add.
    n_fft, hop, nf = 16, 4, 12
    Z = RNG.standard_normal((2, nf, 9)) + 1j * RNG.standard_normal((2, nf, 9))
    got = cpu.istft_run(Z, "hann", n_fft, hop, False)
    w = ref.window("hann", n_fft)
    fr = np.fft.irfft(Z, n=n_fft, axis=-1) * w
    full = hop * (nf - 1) + n_fft
    acc, env = np.zeros((2, full)), np.zeros(full)
    for j in range(nf):
        acc[:, j * hop:j * hop + n_fft] += fr[:, j]
        env[j * hop:j * hop + n_fft] += w ** 2
    want = np.where(env > 1e-300, acc / np.where(env > 1e-300, env, 1), acc)
    np.testing.assert_allclose(got, want, atol=1e-12)
    # Imaginary parts of the DC and Nyquist bins are ignored.
    Z2 = Z.copy()
    Z2[..., 0] = Z2[..., 0].real
    Z2[..., -1] = Z2[..., -1].real
    np.testing.assert_array_equal(cpu.istft_run(Z2, "hann", n_fft, hop, False), got)


def test_band_major_lengths_and_tail():
    Z = RNG.standard_normal((2, 5, 5)) + 1j * RNG.standard_normal((2, 5, 5))
    a = cpu.istft_run(Z, "hann", 8, 2, True)
    b = cpu.istft_run(np.ascontiguousarray(Z.transpose(0, 2, 1)), "hann", 8, 2, True, band_major=True)
    c = cpu.istft_run(Z.transpose(0, 2, 1), "hann", 8, 2, True, band_major=True)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a, c)
    assert a.shape == (2, 8)
    assert cpu.istft_run(Z, "hann", 8, 2, False).shape == (2, 16)
    Z9 = RNG.standard_normal((1, 5, 5)) + 0j
    assert cpu.istft_run(Z9, "hann", 9, 2, True).shape == (1, 9)
    long = cpu.istft_run(Z, "hann", 8, 2, True, length=20)
    np.testing.assert_array_equal(long[:, :8], a)
    assert not long[:, 12:].any()
    assert cpu.istft_run(Z, "hann", 8, 2, True, length=0).shape == (2, 0)
    with pytest.raises(ValueError, match="^array dimension must be non-negative$"):
        cpu.istft_run(np.zeros((1, 0, 5), complex), "hann", 8, 2, True)
    # Zero frames with an explicit length: all zeros.
    assert not cpu.istft_run(np.zeros((1, 0, 5), complex), "hann", 8, 2, True, length=6).any()


def test_long_signal_many_segments():
    y = RNG.standard_normal((8, 300_000))  # a result large enough to be streamed out
    X = cpu.stft_run(y, "hann", 64, 16, True, "complex")
    back = cpu.istft_run(X.transpose(0, 2, 1), "hann", 64, 16, True, length=y.shape[1])
    np.testing.assert_allclose(back, y, atol=1e-11)


def _nola_windows():
    alt = np.tile([1.0, 0.0], 8)
    return [("hann", 16, 16), ("hann", 16, 8), ("hann", 16, 12), ("boxcar", 16, 16),
            ("bartlett", 16, 8), ("bartlett", 16, 16), ("hamming", 16, 16), ("blackman", 16, 5),
            (alt, 16, 2), (alt, 16, 3), (alt, 16, 1), (np.r_[np.ones(8), np.zeros(8)], 16, 9),
            (np.r_[np.ones(8), np.zeros(8)], 16, 8)]


@pytest.mark.parametrize("win, n_fft, hop", _nola_windows())
def test_nola_verdict_matches_scipy(win, n_fft, hop):
    w = ref.window(win, n_fft)
    ok = scipy.signal.check_NOLA(w, n_fft, n_fft - hop)
    Z = np.ones((1, 4, n_fft // 2 + 1), complex)
    if ok:
        cpu.istft_run(Z, win, n_fft, hop, False)
        cpu.istft_adjoint_run(np.ones((1, 40)), win, n_fft, hop, False, 4)
    else:
        for call in (lambda: cpu.istft_run(Z, win, n_fft, hop, False),
                     lambda: cpu.istft_adjoint_run(np.ones((1, 40)), win, n_fft, hop, False, 4)):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == "window/hop combination violates NOLA; inversion is not possible"


def test_nola_threshold_and_nan():
    # A phase sum exactly at the threshold fails, just above it passes, NaN passes.
    at = np.sqrt(1e-11)
    assert at * at == 1e-11
    Z = np.ones((1, 3, 2), complex)
    with pytest.raises(ValueError, match="violates NOLA"):
        cpu.istft_run(Z, [at, 1.0], 2, 2, False)
    cpu.istft_run(Z, [np.nextafter(at, 1.0), 1.0], 2, 2, False)
    cpu.istft_run(Z, [np.nan, 1.0], 2, 2, False)


def _dot(a, b):
    return np.sum(a.real * b.real + a.imag * b.imag)


@pytest.mark.parametrize("n_fft, hop, center, out_len, win", [
    (16, 4, True, None, "hann"), (16, 4, False, None, "hann"), (15, 4, True, 50, "hamming"),
    (16, 5, True, 200, "blackman"), (2, 1, False, None, "boxcar"), (9, 9, False, 30, "boxcar"),
    (16, 4, False, 10, "bartlett"),
])
def test_adjoint_dot_product_identity(n_fft, hop, center, out_len, win):
    nf = 13
    half = n_fft // 2 + 1
    Z = RNG.standard_normal((2, nf, half)) + 1j * RNG.standard_normal((2, nf, half))
    y = cpu.istft_run(Z, win, n_fft, hop, center, length=-1 if out_len is None else out_len)
    g = RNG.standard_normal(y.shape)
    gZ = cpu.istft_adjoint_run(g, win, n_fft, hop, center, nf)
    assert gZ.shape == (2, half, nf) and gZ.dtype == np.complex128
    assert gZ.strides == (half * nf * 16, 16, half * 16)
    np.testing.assert_allclose(_dot(y, g), _dot(Z, gZ.transpose(0, 2, 1)), rtol=1e-10)
    assert not gZ[:, 0].imag.any()
    if n_fft % 2 == 0:
        assert not gZ[:, -1].imag.any()
    g32 = cpu.istft_adjoint_run(g.astype(np.float32), win, n_fft, hop, center, nf)
    assert g32.dtype == np.complex64
    np.testing.assert_allclose(g32, gZ, atol=1e-5 * np.abs(gZ).max())


def test_adjoint_of_a_long_row():
    # Many frames whose neighbours are all present, split over several parts.
    n_fft, hop, nf = 64, 16, 3000
    Z = RNG.standard_normal((1, nf, 33)) + 1j * RNG.standard_normal((1, nf, 33))
    y = cpu.istft_run(Z, "hamming", n_fft, hop, True)
    g = RNG.standard_normal(y.shape)
    gZ = cpu.istft_adjoint_run(g, "hamming", n_fft, hop, True, nf)
    np.testing.assert_allclose(_dot(y, g), _dot(Z, gZ.transpose(0, 2, 1)), rtol=1e-10)


def test_adjoint_with_no_frames_and_precision():
    assert cpu.istft_adjoint_run(np.ones((2, 10)), "hann", 8, 2, True, 0).shape == (2, 5, 0)
    Z = np.ones((1, 4, 5), np.complex64)
    assert cpu.istft_run(Z, "hann", 8, 2, True).dtype == np.float32
    assert cpu.istft_run(Z.real.astype(np.float64), "hann", 8, 2, True).dtype == np.float64
    with pytest.raises(TypeError, match="float16 input is not supported here; cast to float32"):
        cpu.istft_run(np.ones((1, 4, 5), np.float16), "hann", 8, 2, True)


Z5 = np.ones((1, 4, 5), complex)


@pytest.mark.parametrize("call, msg", [
    (lambda: cpu.istft_run(np.ones((4, 5), complex), "hann", 8, 2, True),
     "expected a 3-D (batch, frames, bins) array"),
    (lambda: cpu.istft_run(np.ones((1, 3, 512), complex), "hann", 512, 128, True),
     "spectrum has 512 bins; expected n_fft/2+1 = 257"),
    (lambda: cpu.istft_run(Z5, "hann", 8, 2, True, band_major=True),
     "spectrum has 4 bins; expected n_fft/2+1 = 5"),
    (lambda: cpu.istft_run(np.ones((4,)), "Hann", 8, 2, True),
     "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
     "'bartlett', 'boxcar') or a float array; got 'Hann'"),
    (lambda: cpu.istft_run(Z5, "hann", 8, 0, True), "hop_length must be in [1, n_fft] for inversion, got 0"),
    (lambda: cpu.istft_run(Z5, "hann", 8, 9, True), "hop_length must be in [1, n_fft] for inversion, got 9"),
    (lambda: cpu.istft_run(Z5, "hann", 8, -2, True), "hop_length must be in [1, n_fft] for inversion, got -2"),
    (lambda: cpu.istft_run(np.ones((1, 4, 1), complex), "hann", 0, 1, True),
     "win_length must be in [1, n_fft], got 0"),
    (lambda: cpu.istft_run(np.ones((1, 4, 0), complex), "hann", -2, 1, True),
     "win_length must be in [1, n_fft], got -2"),
    (lambda: cpu.istft_run(Z5, [1.0, 1.0], 8, 2, True),
     "window array must have win_length (8) samples, got 2"),
    (lambda: cpu.istft_adjoint_run(np.ones(10), "hann", 8, 2, True, 3),
     "expected a 2-D (batch, samples) array"),
    (lambda: cpu.istft_adjoint_run(np.ones((1, 10)), "hann", 8, 0, True, 3),
     "hop_length must be in [1, n_fft] for inversion, got 0"),
    (lambda: cpu.istft_adjoint_run(np.ones((1, 10)), "hann", 0, 1, True, 3),
     "win_length must be in [1, n_fft], got 0"),
    (lambda: cpu.istft_adjoint_run(np.ones((1, 10)), "hann", 8, 2, True, -1),
     "array dimension must be non-negative"),
])
def test_refusals(call, msg):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == msg
