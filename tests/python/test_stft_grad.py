"""Gradients of the STFT (complex, magnitude, power, dB) and of the mel
spectrogram, checked against a numpy STFT: exactly against its dense matrix on
tiny sizes, by the dot-product identity on larger ones, and against central
finite differences for the nonlinear outputs."""
import numpy as np
import pytest

import orvane._cpu as cpu

rng = np.random.default_rng(7)


def frame_count(n, n_fft, hop, center):
    return (n - n_fft % 2) // hop + 1 if center else (n - n_fft) // hop + 1


def ref_stft(y, win, n_fft, hop, center, pad_mode, nf=None):
    """(batch, frames, bins) STFT; padding by index mapping, period 2n - 2."""
    y = np.atleast_2d(y)
    n = y.shape[-1]
    pad = n_fft // 2 if center else 0
    nf = frame_count(n, n_fft, hop, center) if nf is None else nf
    out = np.zeros((y.shape[0], nf, n_fft // 2 + 1), complex)
    for t in range(nf):
        idx = np.arange(n_fft) + t * hop - pad
        if pad_mode == "reflect":
            if n == 1:
                src = np.zeros_like(idx)
            else:
                r = np.mod(idx, 2 * n - 2)
                src = np.where(r < n, r, 2 * n - 2 - r)
            fr = y[:, src]
        else:
            fr = np.where((idx >= 0) & (idx < n), y[:, np.clip(idx, 0, n - 1)], 0.0)
        out[:, t] = np.fft.rfft(fr * win, axis=-1)
    return out


def window(n_fft):
    return 0.6 + 0.4 * rng.random(n_fft)  # no symmetry to hide index mistakes


def cgrad(shape, dtype=np.complex128):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)


# (n_fft, hop, center, pad_mode, n, frames or None for the frame-count rule)
DENSE_CASES = [
    (1, 1, True, "reflect", 4, None),
    (2, 1, True, "reflect", 5, None),
    (3, 2, True, "constant", 7, None),
    (4, 1, False, "constant", 6, None),
    (5, 2, True, "reflect", 3, None),
    (8, 3, True, "reflect", 3, None),      # padding longer than the signal
    (8, 2, True, "reflect", 1, None),      # everything folds into one sample
    (8, 2, True, "constant", 1, None),
    (6, 9, False, "constant", 30, None),   # hop > n_fft: gaps get nothing
    (7, 3, False, "reflect", 20, None),    # samples after the last frame
    (6, 2, True, "reflect", 9, 9),         # frames past the end fold back
    (6, 2, True, "constant", 9, 9),
    (5, 4, False, "constant", 12, 1),
]


@pytest.mark.parametrize("n_fft,hop,center,pad_mode,n,nf", DENSE_CASES)
def test_complex_gradient_is_the_dense_transpose(n_fft, hop, center, pad_mode, n, nf):
    win = window(n_fft)
    nf = frame_count(n, n_fft, hop, center) if nf is None else nf
    cols = ref_stft(np.eye(n), win, n_fft, hop, center, pad_mode, nf)  # column j: STFT of e_j
    G = cgrad((2, nf, n_fft // 2 + 1))
    want = np.einsum("jtk,btk->bj", cols.real, G.real) + np.einsum("jtk,btk->bj", cols.imag, G.imag)
    gx = cpu.stft_adjoint_run(G, win, n_fft, hop, center, n, pad_mode)
    assert gx.shape == (2, n) and gx.dtype == np.float64
    np.testing.assert_allclose(gx, want, atol=1e-12, rtol=0)


@pytest.mark.parametrize("n_fft,hop", [(512, 128), (513, 100), (64, 64), (30, 47), (400, 160)])
@pytest.mark.parametrize("center,pad_mode", [(True, "reflect"), (True, "constant"), (False, "constant")])
def test_complex_gradient_dot_product_identity(n_fft, hop, center, pad_mode):
    n = 3000
    win = window(n_fft)
    y = rng.standard_normal((3, n))
    X = ref_stft(y, win, n_fft, hop, center, pad_mode)
    G = cgrad(X.shape)
    lhs = np.sum(X.real * G.real + X.imag * G.imag)
    gx = cpu.stft_adjoint_run(G, win, n_fft, hop, center, n, pad_mode)
    assert np.isclose(np.sum(y * gx), lhs, rtol=1e-11, atol=1e-9)
    # Band-major layout of the same values, and float32, agree.
    gT = np.ascontiguousarray(G.transpose(0, 2, 1))
    np.testing.assert_array_equal(
        cpu.stft_adjoint_run(gT, win, n_fft, hop, center, n, pad_mode, band_major=True), gx)
    g32 = cpu.stft_adjoint_run(G.astype(np.complex64), win, n_fft, hop, center, n, pad_mode)
    assert g32.dtype == np.float32
    np.testing.assert_allclose(g32, gx, atol=2e-5 * np.abs(gx).max())


def ref_adjoint(G, win, n_fft, hop, center, pad_mode, n):
    """numpy transpose of ref_stft: inverse real DFT of the halved interior
    bins, windowed, scattered back through the padding."""
    H = np.array(G, complex)
    H[..., 1:(n_fft + 1) // 2] *= 0.5
    frames = np.fft.irfft(H, n=n_fft, axis=-1) * n_fft * win
    pad = n_fft // 2 if center else 0
    gx = np.zeros((G.shape[0], n))
    for t in range(G.shape[1]):
        idx = np.arange(n_fft) + t * hop - pad
        if pad_mode == "reflect":
            r = np.mod(idx, 2 * n - 2) if n > 1 else np.zeros_like(idx)
            src, keep = np.where(r < n, r, 2 * n - 2 - r), np.ones(n_fft, bool)
        else:
            src, keep = idx, (idx >= 0) & (idx < n)
        for b in range(G.shape[0]):
            np.add.at(gx[b], src[keep], frames[b, t][keep])
    return gx


# Long signals: each thread overlap-adds its own frames (recomputing the ones
# that reach back); tiny hops store every frame's gradient instead.
@pytest.mark.parametrize("n_fft,hop,n,batch,center,pad_mode", [
    (512, 128, 60000, 2, True, "reflect"),
    (513, 100, 30001, 3, True, "constant"),
    (64, 200, 40000, 2, False, "constant"),
    (512, 4, 2000, 1, True, "reflect"),
    (30, 7, 50000, 2, True, "reflect"),
])
@pytest.mark.parametrize("threads", [1, 0])
def test_long_signals_match_the_numpy_transpose(n_fft, hop, n, batch, center, pad_mode, threads):
    win = window(n_fft)
    y = rng.standard_normal((batch, n))
    nf = frame_count(n, n_fft, hop, center)
    G = cgrad((batch, nf, n_fft // 2 + 1))
    gS = rng.standard_normal(G.shape)
    old = cpu.get_num_threads()
    try:
        cpu.set_num_threads(threads)
        gx = cpu.stft_adjoint_run(G, win, n_fft, hop, center, n, pad_mode)
        gp = cpu.stft_adjoint_mode_run(gS, y, win, n_fft, hop, center, "power", 1e-10, pad_mode)
    finally:
        cpu.set_num_threads(old)
    want = ref_adjoint(G, win, n_fft, hop, center, pad_mode, n)
    np.testing.assert_allclose(gx, want, atol=1e-10 * np.abs(want).max(), rtol=0)
    X = ref_stft(y, win, n_fft, hop, center, pad_mode)
    want = ref_adjoint(2 * gS * X, win, n_fft, hop, center, pad_mode, n)
    np.testing.assert_allclose(gp, want, atol=1e-10 * np.abs(want).max(), rtol=0)


def mode_output(X, mode, eps):
    p = X.real ** 2 + X.imag ** 2
    return {"magnitude": np.sqrt(p), "power": p, "db": 10 * np.log10(p + eps)}[mode]


def numeric_gradient(f, y, h=1e-6):
    g = np.zeros_like(y)
    for idx in np.ndindex(y.shape):
        d = np.zeros_like(y)
        d[idx] = h
        g[idx] = (f(y + d) - f(y - d)) / (2 * h)
    return g


@pytest.mark.parametrize("mode", ["magnitude", "power", "db"])
@pytest.mark.parametrize("n_fft,hop,center,pad_mode", [(8, 3, True, "reflect"), (7, 2, True, "constant"),
                                                       (6, 4, False, "constant")])
def test_mode_gradient_matches_finite_differences(mode, n_fft, hop, center, pad_mode):
    n, eps = 19, 1e-10
    win = window(n_fft)
    y = rng.standard_normal((2, n))
    nf = frame_count(n, n_fft, hop, center)
    gS = rng.standard_normal((2, nf, n_fft // 2 + 1))
    loss = lambda v: np.sum(gS * mode_output(ref_stft(v, win, n_fft, hop, center, pad_mode), mode, eps))
    gx = cpu.stft_adjoint_mode_run(gS, y, win, n_fft, hop, center, mode, eps, pad_mode)
    np.testing.assert_allclose(gx, numeric_gradient(loss, y), rtol=1e-6, atol=1e-6)
    gT = np.ascontiguousarray(gS.transpose(0, 2, 1))
    np.testing.assert_array_equal(
        cpu.stft_adjoint_mode_run(gT, y, win, n_fft, hop, center, mode, eps, pad_mode, band_major=True), gx)
    g32 = cpu.stft_adjoint_mode_run(gS, y.astype(np.float32), win, n_fft, hop, center, mode, eps, pad_mode)
    assert g32.dtype == np.float32
    np.testing.assert_allclose(g32, gx, rtol=1e-3, atol=1e-3 * np.abs(gx).max())


def test_mode_gradient_of_silence_is_finite():
    y = np.zeros((1, 64))
    gS = np.ones((1, frame_count(64, 16, 4, True), 9))
    assert not cpu.stft_adjoint_mode_run(gS, y, "hann", 16, 4, True, "magnitude").any()
    assert not cpu.stft_adjoint_mode_run(gS, y, "hann", 16, 4, True, "db").any()


def mel_filterbank(n_mels, half):
    fb = np.zeros((n_mels, half))
    for m in range(n_mels):
        lo = 1 + m * (half - 2) // (n_mels + 1)
        fb[m, lo:lo + 3] = rng.random(3) + 0.1
    fb[n_mels // 2] = 0.0  # an empty band contributes nothing
    return fb


@pytest.mark.parametrize("output", ["power", "db"])
@pytest.mark.parametrize("power", [1.0, 2.0])
@pytest.mark.parametrize("n_fft,hop,center,pad_mode", [(16, 5, True, "reflect"), (15, 4, False, "constant"),
                                                       (16, 3, True, "constant")])
def test_mel_gradient_matches_finite_differences(output, power, n_fft, hop, center, pad_mode):
    n, eps, half = 40, 1e-10, n_fft // 2 + 1
    win = window(n_fft)
    fb = mel_filterbank(5, half)
    y = rng.standard_normal((2, n))
    nf = frame_count(n, n_fft, hop, center)
    gM = rng.standard_normal((2, nf, 5))

    def mel(v):
        X = np.abs(ref_stft(v, win, n_fft, hop, center, pad_mode))
        M = (X if power == 1.0 else X ** 2) @ fb.T
        return 10 * np.log10(M + eps) if output == "db" else M

    gx = cpu.mel_adjoint_run(gM, y, win, fb, n_fft, hop, center, power, output, eps, pad_mode)
    np.testing.assert_allclose(gx, numeric_gradient(lambda v: np.sum(gM * mel(v)), y), rtol=1e-6, atol=1e-6)
    gT = np.ascontiguousarray(gM.transpose(0, 2, 1))
    np.testing.assert_array_equal(
        cpu.mel_adjoint_run(gT, y, win, fb, n_fft, hop, center, power, output, eps, pad_mode, True), gx)
    g32 = cpu.mel_adjoint_run(gM, y.astype(np.float32), win, fb, n_fft, hop, center, power, output, eps,
                              pad_mode)
    assert g32.dtype == np.float32
    np.testing.assert_allclose(g32, gx, rtol=1e-3, atol=1e-3 * np.abs(gx).max())


def test_mel_power_other_than_one_uses_squared_magnitude():
    fb = mel_filterbank(4, 9)
    y = rng.standard_normal((1, 50))
    gM = rng.standard_normal((1, frame_count(50, 16, 4, True), 4))
    runs = [cpu.mel_adjoint_run(gM, y, "hann", fb, 16, 4, True, p, "power") for p in (0.5, 2.0, 3.0)]
    np.testing.assert_array_equal(runs[0], runs[1])
    np.testing.assert_array_equal(runs[0], runs[2])


@pytest.mark.parametrize("n_fft", [512, 513, 100])
def test_results_do_not_depend_on_the_thread_budget(n_fft):
    n, hop, half = 20000, 128, n_fft // 2 + 1
    y = rng.standard_normal((3, n))
    fb = mel_filterbank(20, half)
    nf = frame_count(n, n_fft, hop, True)
    G = cgrad((3, nf, half))
    gS = rng.standard_normal((3, nf, half))
    gM = rng.standard_normal((3, nf, 20))
    calls = [
        lambda: cpu.stft_adjoint_run(G, "hann", n_fft, hop, True, n),
        lambda: cpu.stft_adjoint_mode_run(gS, y, "hann", n_fft, hop, True, "db"),
        lambda: cpu.stft_adjoint_mode_run(gS.astype(np.float32), y.astype(np.float32), "hann", n_fft, hop,
                                          True, "magnitude"),
        lambda: cpu.mel_adjoint_run(gM, y, "hann", fb, n_fft, hop, True, 2.0, "db"),
    ]
    old = cpu.get_num_threads()
    try:
        runs = []
        for nt in (1, 3, 0):
            cpu.set_num_threads(nt)
            runs.append([c() for c in calls])
    finally:
        cpu.set_num_threads(old)
    for other in runs[1:]:
        for a, b in zip(runs[0], other):
            np.testing.assert_array_equal(a, b)


def test_empty_gradients_give_zeros():
    gx = cpu.stft_adjoint_run(np.zeros((2, 0, 5), complex), "hann", 8, 20, True, 7)
    assert gx.shape == (2, 7) and not gx.any()
    assert cpu.stft_adjoint_run(np.zeros((0, 3, 5), complex), "hann", 8, 2, True, 7).shape == (0, 7)
    x0 = np.zeros((1, 0))
    assert cpu.stft_adjoint_mode_run(np.ones((1, 1, 5)), x0, "hann", 8, 2, True, "power").shape == (1, 0)
    assert cpu.stft_adjoint_run(np.ones((1, 1, 5), complex), "hann", 8, 2, True, 0).shape == (1, 0)


G8 = np.zeros((1, 3, 5), complex)
S8 = np.zeros((1, 3, 5))
X8 = np.zeros((1, 20))
FB = np.ones((4, 5))
M8 = np.zeros((1, 3, 4))

ERRORS = [
    (lambda: cpu.stft_adjoint_run(np.zeros((1, 3, 4), complex), "hann", 8, 2, True, 20), ValueError,
     "gradient bins must be n_fft/2+1"),
    (lambda: cpu.stft_adjoint_run(np.zeros((3, 5), complex), "hann", 8, 2, True, 20), ValueError,
     "expected a 3-D (batch, frames, bins) array"),
    (lambda: cpu.stft_adjoint_run(G8, "hann", 8, 0, True, 20), ValueError, "hop_length must be >= 1, got 0"),
    (lambda: cpu.stft_adjoint_run(G8, "hann", 8, 2, True, -1), ValueError, "array dimension must be non-negative"),
    (lambda: cpu.stft_adjoint_run(G8, "Hann", 8, 2, True, 20), ValueError, "got 'Hann'"),
    (lambda: cpu.stft_adjoint_run(G8, "hann", 8, 2, True, 20, "edge"), ValueError,
     "pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    (lambda: cpu.stft_adjoint_run(G8, np.ones(7), 8, 2, True, 20), ValueError, "window array must have"),
    (lambda: cpu.stft_adjoint_run(G8.astype(np.complex64), np.ones((2, 8)), 8, 2, True, 20), ValueError,
     "window must be a name or a 1-D float array"),
    (lambda: cpu.stft_adjoint_run(G8.real.astype(np.float16), "hann", 8, 2, True, 20), TypeError,
     "float16 input is not supported here; cast to float32"),
    (lambda: cpu.stft_adjoint_mode_run(S8, X8, "hann", 8, 2, True, "complex"), ValueError,
     "use stft_adjoint_run for complex gradients"),
    (lambda: cpu.stft_adjoint_mode_run(S8, X8, "hann", 8, 2, True, "complex", 1e-10, "edge"), ValueError,
     "pad_mode must be"),
    (lambda: cpu.stft_adjoint_mode_run(S8, X8, "hann", 8, 2, True, "DB"), ValueError,
     "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'DB'"),
    (lambda: cpu.stft_adjoint_mode_run(S8[0], X8, "hann", 8, 2, True, "db"), ValueError,
     "expected gS (batch, frames, bins) and x (batch, samples)"),
    (lambda: cpu.stft_adjoint_mode_run(S8, X8, "hann", 6, 2, True, "db"), ValueError,
     "gradient bins must be n_fft/2+1"),
    (lambda: cpu.stft_adjoint_mode_run(S8, np.zeros((2, 20)), "hann", 8, 2, True, "db"), ValueError,
     "gS has 1 rows; expected the batch of x, 2"),
    (lambda: cpu.stft_adjoint_mode_run(S8, X8, "hann", 8, -3, True, "db"), ValueError, "hop_length must be >= 1"),
    (lambda: cpu.stft_adjoint_mode_run(S8, X8.astype(np.float16), "hann", 8, 2, True, "db"), TypeError,
     "float16"),
    (lambda: cpu.mel_adjoint_run(M8, X8, "hann", FB, 8, 2, True, 2.0, "magnitude"), ValueError,
     "mel output must be 'power' or 'db'"),
    (lambda: cpu.mel_adjoint_run(M8, X8, "hann", FB, 8, 2, True, 2.0, "complex", 1e-10, "edge"), ValueError,
     "pad_mode must be"),
    (lambda: cpu.mel_adjoint_run(M8, X8, "hann", FB, 8, 2, True, 2.0, "Power"), ValueError, "got 'Power'"),
    (lambda: cpu.mel_adjoint_run(M8, X8, "hann", FB[0], 8, 2, True, 2.0, "db"), ValueError,
     "filterbank must be 2-D (n_mels, bins)"),
    (lambda: cpu.mel_adjoint_run(M8[0], X8, "hann", FB, 8, 2, True, 2.0, "db"), ValueError,
     "expected gM (batch, frames, mels) and x (batch, samples)"),
    (lambda: cpu.mel_adjoint_run(M8, X8, "hann", np.ones((5, 5)), 8, 2, True, 2.0, "db"), ValueError,
     "filterbank shape must be (n_mels, n_fft/2+1)"),
    (lambda: cpu.mel_adjoint_run(M8, X8, "hann", np.ones((4, 4)), 8, 2, True, 2.0, "db"), ValueError,
     "filterbank shape must be (n_mels, n_fft/2+1)"),
    (lambda: cpu.mel_adjoint_run(M8, np.zeros((3, 20)), "hann", FB, 8, 2, True, 2.0, "db"), ValueError,
     "gM has 1 rows; expected the batch of x, 3"),
    (lambda: cpu.mel_adjoint_run(M8, X8, "hann", FB, 8, 0, True, 2.0, "db"), ValueError, "hop_length must be >= 1"),
    (lambda: cpu.mel_adjoint_run(M8, X8, "hann", FB, 0, 2, True, 2.0, "db"), ValueError,
     "filterbank shape must be"),
]


@pytest.mark.parametrize("call,exc,msg", ERRORS)
def test_argument_errors(call, exc, msg):
    with pytest.raises(exc) as e:
        call()
    assert msg in str(e.value)


def test_n_fft_below_one_is_refused_by_the_window():
    with pytest.raises(ValueError, match=r"win_length must be in \[1, n_fft\], got 0"):
        cpu.stft_adjoint_run(np.zeros((1, 2, 1), complex), "hann", 0, 2, True, 20)


@pytest.mark.skipif(not hasattr(cpu, "cepstra_gm_run"), reason="cepstra not built")
@pytest.mark.parametrize("top_db,center,pad_mode", [(-1.0, True, "reflect"), (15.0, False, "constant")])
def test_cepstra_gradient_chains_into_the_mel_gradient(top_db, center, pad_mode):
    n_fft, hop, n, n_out, lifter, eps = 16, 5, 48, 4, 3.0, 1e-10
    fb = mel_filterbank(6, n_fft // 2 + 1)
    fb[3, 4] = 0.7  # keep every band live: the log needs a nonzero sum
    win = window(n_fft)
    y = rng.standard_normal((2, n))
    C = cpu.cepstra_run(y, win, fb, n_fft, hop, center, n_out, lifter, top_db, eps, pad_mode)
    gC = rng.standard_normal(C.shape)
    gM = cpu.cepstra_gm_run(gC, y, win, fb, n_fft, hop, center, n_out, lifter, top_db, eps, pad_mode)
    gx = cpu.mel_adjoint_run(gM, y, win, fb, n_fft, hop, center, 2.0, "db", eps, pad_mode)
    loss = lambda v: np.sum(gC * cpu.cepstra_run(v, win, fb, n_fft, hop, center, n_out, lifter, top_db, eps,
                                                 pad_mode))
    np.testing.assert_allclose(gx, numeric_gradient(loss, y), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("n_fft,hop,center,pad_mode,window", [(512, 128, True, "reflect", "hann"),
                                                              (301, 77, True, "constant", "blackman"),
                                                              (64, 100, False, "constant", "hamming")])
def test_adjoints_of_the_module_forward(n_fft, hop, center, pad_mode, window):
    """The gradients are the transposes of stft_run and mel_run themselves:
    same window, framing and padding, and stft_run's layout taken as is."""
    y = rng.standard_normal((2, 5000))
    Z = cpu.stft_run(y, window, n_fft, hop, center, "complex", pad_mode)
    G = Z.transpose(0, 2, 1)  # (batch, frames, bins), C-contiguous without a copy
    assert G.flags.c_contiguous
    W = cgrad(G.shape)
    gx = cpu.stft_adjoint_run(W, window, n_fft, hop, center, y.shape[1], pad_mode)
    assert np.isclose(np.sum(y * gx), np.sum(G.real * W.real + G.imag * W.imag), rtol=1e-10)
    # A linear output's gradient of sum(out * g) at y is the gradient itself:
    # power is quadratic, so <grad, y> = 2 * sum(g * power).
    P = cpu.stft_run(y, window, n_fft, hop, center, "power", pad_mode).transpose(0, 2, 1)
    gS = rng.standard_normal(P.shape)
    gp = cpu.stft_adjoint_mode_run(gS, y, window, n_fft, hop, center, "power", 1e-10, pad_mode)
    assert np.isclose(np.sum(gp * y), 2 * np.sum(gS * P), rtol=1e-9)
    fb = mel_filterbank(12, n_fft // 2 + 1)
    M = cpu.mel_run(y, window, fb, n_fft, hop, center, 2.0, "power", pad_mode).transpose(0, 2, 1)
    gM = rng.standard_normal(M.shape)
    gm = cpu.mel_adjoint_run(gM, y, window, fb, n_fft, hop, center, 2.0, "power", 1e-10, pad_mode)
    assert np.isclose(np.sum(gm * y), 2 * np.sum(gM * M), rtol=1e-9)
