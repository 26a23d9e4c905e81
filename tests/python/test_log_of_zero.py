"""Decibels of silence with eps 0 (or an eps that rounds to 0 in float32) on
both modules: the forward values are what the arithmetic of -inf gives
(-inf, and NaN where a sum meets +inf and -inf), never finite numbers made
from a stand-in for -inf; the gradients put NaN exactly on the samples that
lie in a silent frame, no sample further."""
import numpy as np
import pytest
import scipy.fft

import spectral_ref as ref
from cuda_helpers import kernel_folder, on_device  # noqa: F401

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

SINGLE, DOUBLE = 1, 2
DT = {SINGLE: np.float32, DOUBLE: np.float64}
N_MELS, N_OUT, LIFTER = 8, 4, 0.0


def dct_rows(n_out, n_in, lifter):
    return scipy.fft.dct(np.eye(n_in), type=2, norm="ortho", axis=0)[:n_out] * \
        ref.lifter_scale(n_out, lifter)[:, None]


def ieee_dct(D, M):
    """D times each frame of M (frames, bands), summed term by term as IEEE
    arithmetic does: -inf times a positive weight is -inf, times a negative
    one +inf, and -inf + inf is NaN."""
    with np.errstate(invalid="ignore"):
        return (D[None, :, :] * M[:, None, :]).sum(axis=2)


def assert_same(got, want, prec):
    """NaN and infinity positions equal, finite values close."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    np.testing.assert_array_equal(np.isposinf(got), np.isposinf(want))
    np.testing.assert_array_equal(np.isneginf(got), np.isneginf(want))
    fin = np.isfinite(want)
    scale = max(1.0, np.abs(want[fin]).max()) if fin.any() else 1.0
    np.testing.assert_allclose(got[fin], want[fin], rtol=0, atol=(3e-4 if prec == SINGLE else 1e-9) * scale)


# ---- forward values -------------------------------------------------------

N_FFT, HOP, L = 32, 8, 400
FB = ref.triangular_fb(N_MELS, N_FFT)


def quiet_middle(prec, seed=0):
    """Noise with silence from sample 100 to 299: frames 13 to 33 are zero."""
    y = np.random.default_rng(seed).standard_normal((1, L))
    y[:, 100:300] = 0
    return y.astype(DT[prec])


def log_mel_ref(y):
    with np.errstate(divide="ignore"):
        return ref.mel(y.astype(np.float64), "hann", FB, N_FFT, HOP, True, 2.0, "db", eps=0.0)


def cepstra_ref(y, top_db):
    """Per frame: the DCT of the log-mel floored at the row's maximum minus
    top_db (no floor when negative)."""
    M = log_mel_ref(y)[0].T  # (frames, bands)
    if top_db >= 0:
        M = np.maximum(M, M.max() - top_db)
    return ieee_dct(dct_rows(N_OUT, N_MELS, LIFTER), M).T[None]


FORWARD = {
    "cepstra": (lambda m, y, top_db, eps: m.cepstra_run(y, "hann", FB, N_FFT, HOP, True, N_OUT, LIFTER, top_db, eps),
                cepstra_ref),
    "mel db": (lambda m, y, top_db, eps: m.mel_run(y, "hann", FB, N_FFT, HOP, True, 2.0, "db", eps=eps),
               lambda y, top_db: log_mel_ref(y)),
    "stft db": (lambda m, y, top_db, eps: m.stft_run(y, "hann", N_FFT, HOP, True, "db", eps=eps),
                lambda y, top_db: ref.convert(ref.stft(y, "hann", N_FFT, HOP, True), "db", eps=0.0)),
}


@pytest.mark.parametrize("module", ["cpu", "cuda"])
@pytest.mark.parametrize("prec, eps", [(DOUBLE, 0.0), (SINGLE, 0.0), (SINGLE, 1e-50)], ids=["f64", "f32", "f32-tiny-eps"])
@pytest.mark.parametrize("signal", ["silent", "quiet middle"])
@pytest.mark.parametrize("op, top_db", [("cepstra", 80.0), ("cepstra", -1.0), ("mel db", None), ("stft db", None)])
def test_forward_log_of_zero(op, top_db, signal, prec, eps, module):
    y = np.zeros((1, L), DT[prec]) if signal == "silent" else quiet_middle(prec)
    run, want = FORWARD[op]
    with np.errstate(divide="ignore"):
        expected = want(y, top_db)
    got = run(cpu if module == "cpu" else _cuda, y, top_db, eps)
    assert_same(got, expected, prec)


# ---- NaN support of the gradients -----------------------------------------

G_HOP, G_L = 10, 300


def g_fb(n_fft):
    return ref.triangular_fb(6, n_fft)


def gradient_fixture(prec, n_fft):
    """Noise with samples 45 to 195 silent (with n_fft 31, hop 10: frames 6 to
    18 all zero)."""
    x = np.random.default_rng(5).standard_normal((1, G_L))
    x[:, 45:196] = 0
    return x.astype(DT[prec])


def nan_samples_by_rule(x, n_fft):
    """The samples that lie in a frame whose samples are all zero."""
    pad = n_fft // 2
    nf = 1 + (G_L - 1) // G_HOP if n_fft % 2 else 1 + G_L // G_HOP
    padded = np.pad(x[0].astype(np.float64), pad, mode="reflect")
    mask = np.zeros(G_L, bool)
    for t in range(nf):
        if not padded[t * G_HOP:t * G_HOP + n_fft].any():
            lo = t * G_HOP - pad
            mask[max(lo, 0):max(lo + n_fft, 0)] = True
    return mask, nf


def grad_mel(module, x, g, n_fft, eps, prec):
    if module == "cpu":
        return cpu.mel_adjoint_run(g, x, "hann", g_fb(n_fft), n_fft, G_HOP, True, 2.0, "db", eps=eps, band_major=True)
    B, nm, nf = g.shape
    return on_device(lambda gp, xp, gxp: _cuda.mel_adjoint_raw(gp, xp, gxp, B, nm, nf, nm * nf, nf, 1, g_fb(n_fft), n_fft,
                                                               G_HOP, True, G_L, 2.0, "db", eps, "hann", prec),
                     [g, x], x.shape, DT[prec])


def grad_cepstra(module, x, g, n_fft, eps, prec):
    if module == "cpu":
        gM = cpu.cepstra_gm_run(g, x, "hann", g_fb(n_fft), n_fft, G_HOP, True, N_OUT, 22.0, 80.0, eps=eps)
        return cpu.mel_adjoint_run(gM, x, "hann", g_fb(n_fft), n_fft, G_HOP, True, 2.0, "db", eps=eps)
    return on_device(lambda gp, xp, gxp: _cuda.cepstra_adjoint_raw(gp, xp, gxp, 1, G_L, g_fb(n_fft), n_fft, G_HOP, True,
                                                                   N_OUT, 22.0, 80.0, eps, "hann", prec),
                     [g, x], x.shape, DT[prec])


def grad_stft(module, x, g, n_fft, eps, prec):
    if module == "cpu":
        return cpu.stft_adjoint_mode_run(g, x, "hann", n_fft, G_HOP, True, "db", eps, band_major=True)
    B, nb, nf = g.shape
    return on_device(lambda gp, xp, gxp: _cuda.stft_adjoint_mode_raw(gp, xp, gxp, B, nb, nf, nb * nf, nf, 1, n_fft,
                                                                     G_HOP, True, G_L, "db", eps, "hann", prec),
                     [g, x], x.shape, DT[prec])


GRADIENTS = {"mel db": (grad_mel, lambda nb: 6), "cepstra": (grad_cepstra, lambda nb: N_OUT),
             "stft db": (grad_stft, lambda nb: nb)}


@pytest.mark.parametrize("prec, eps", [(DOUBLE, 0.0), (SINGLE, 0.0), (SINGLE, 1e-50)], ids=["f64", "f32", "f32-tiny-eps"])
@pytest.mark.parametrize("op", sorted(GRADIENTS))
def test_gradient_nan_only_on_silent_frames(op, prec, eps):
    n_fft = 31
    x = gradient_fixture(prec, n_fft)
    want, nf = nan_samples_by_rule(x, n_fft)
    assert want.any() and not want.all()
    grad, width = GRADIENTS[op]
    g = np.random.default_rng(9).standard_normal((1, width(n_fft // 2 + 1), nf)).astype(DT[prec])
    got = {m: grad(m, x, g, n_fft, eps, prec) for m in ("cpu", "cuda")}
    for m, gx in got.items():
        np.testing.assert_array_equal(np.isnan(gx[0]), want, err_msg=m)
        assert np.isfinite(gx[0][~want]).all(), m
    # Away from the silent frames the two modules agree.
    assert_same(got["cuda"][0][~want], got["cpu"][0][~want], prec)
