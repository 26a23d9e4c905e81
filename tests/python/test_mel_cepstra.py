"""mel_run, cepstra_run and cepstra_gm_run against numpy/scipy references,
their layouts, the floor rules of the cepstra gradient, and their refusals."""
import numpy as np
import pytest
import scipy.fft

import orvane._cpu as cpu
import spectral_ref as ref

RNG = np.random.default_rng(5)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("center, pad_mode", [(True, "reflect"), (True, "constant"), (False, "reflect")])
@pytest.mark.parametrize("n_fft", [32, 33])
def test_mel_matches_filterbank_of_spectrum(n_fft, center, pad_mode, dtype):
    y = RNG.standard_normal((2, 300)).astype(dtype)
    fb = ref.triangular_fb(7, n_fft, zero_row=3)
    for power, output in ((1.0, "power"), (2.0, "power"), (0.5, "power"), (3.0, "db"), (1.0, "db")):
        got = cpu.mel_run(y, "hann", fb, n_fft, 8, center, power, output, pad_mode=pad_mode)
        want = ref.mel(y, "hann", fb, n_fft, 8, center, power, output, pad_mode)
        assert got.shape == want.shape and got.dtype == dtype
        tol = (2e-5 if dtype == np.float32 else 1e-11) * max(1, np.abs(want).max())
        np.testing.assert_allclose(got, want, atol=tol)
        if output == "db":  # the empty band sits at 10 log10(eps)
            np.testing.assert_allclose(got[:, 3], -100.0, rtol=1e-6)
        else:
            assert not got[:, 3].any()


@pytest.mark.parametrize("eps", [0.0, 1e-40, float("nan"), float("inf"), float("-inf"), np.float32("-inf")])
def test_float_decibels_outside_positive_normals_follow_the_formula(eps):
    """A zero band with eps 0, a subnormal eps and non-finite ones: float
    decibels are 10 log10(sum + eps) as numpy gives them in double (-inf,
    NaN, +inf), not read from exponent bits that hold none."""
    y = RNG.standard_normal((2, 300)).astype(np.float32)
    fb = ref.triangular_fb(7, 32, zero_row=3)
    got = cpu.mel_run(y, "hann", fb, 32, 8, True, 2.0, "db", eps=eps)
    S = cpu.stft_run(np.zeros((1, 64), np.float32), "hann", 16, 4, True, "db", eps=eps)
    with np.errstate(divide="ignore", invalid="ignore"):
        want = ref.mel(y.astype(np.float64), "hann", fb, 32, 8, True, 2.0, "db", eps=float(eps))
        silent = 10 * np.log10(float(eps))
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-5 * 400, equal_nan=True)
    np.testing.assert_allclose(S, np.full(S.shape, silent), rtol=1e-6, equal_nan=True)


def test_mel_layout_and_precision():
    y = RNG.standard_normal((3, 200))
    fb = ref.triangular_fb(6, 64)
    m = cpu.mel_run(y, "hann", fb, 64, 16, True, 2.0, "power")
    assert m.shape == (3, 6, 13) and m.strides == (6 * 13 * 8, 8, 6 * 8)
    assert m.transpose(0, 2, 1).flags.c_contiguous
    assert cpu.mel_run(y.astype(np.int16), "hann", fb, 64, 16, True, 2.0, "power").dtype == np.float32
    assert cpu.mel_run(y.astype(np.float32), "hann", fb.astype(np.float16), 64, 16, True, 2.0,
                       "db").dtype == np.float32
    # 513 bins serve n_fft 1024 and 1025 alike; an empty bank gives no bands.
    for n_fft, frames in ((1024, 5), (1025, 4)):
        assert cpu.mel_run(np.zeros((1, 2048)), "hann", np.zeros((2, 513)), n_fft, 512, True, 2.0,
                           "power").shape == (1, 2, frames)
    assert cpu.mel_run(y, "hann", np.zeros((0, 33)), 64, 16, True, 2.0, "db").shape == (3, 0, 13)


FB = np.ones((4, 5))
Y = np.zeros((1, 64))


@pytest.mark.parametrize("kwargs, exc, msg", [
    ({"output": "magnitude"}, ValueError, "mel output must be 'power' or 'db'"),
    ({"output": "complex"}, ValueError, "mel output must be 'power' or 'db'"),
    ({"output": "Power"}, ValueError,
     "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'Power'"),
    ({"output": "complex", "pad_mode": "edge"}, ValueError,
     "pad_mode must be 'constant' or 'reflect'; got 'edge'"),
    ({"fb": np.ones(5)}, ValueError, "filterbank must be 2-D (n_mels, bins)"),
    ({"y": np.zeros(64)}, ValueError, "expected a 2-D (batch, samples) array"),
    ({"fb": np.ones((4, 4))}, ValueError, "filterbank has 4 bins; expected n_fft/2+1 = 5"),
    ({"n_fft": 512, "fb": np.ones((4, 256))}, ValueError,
     "filterbank has 256 bins; expected n_fft/2+1 = 257"),
    ({"center": False, "y": np.zeros((1, 7))}, ValueError,
     "input of 7 samples is shorter than n_fft with center=False"),
    ({"hop": 0}, ValueError, "hop_length must be >= 1, got 0"),
    ({"n_fft": 0, "fb": np.ones((4, 1))}, ValueError, "win_length must be in [1, n_fft], got 0"),
    ({"window": [1.0] * 7}, ValueError, "window array must have win_length (8) samples, got 7"),
    ({"y": np.zeros((2, 0))}, ValueError,
     "reflect padding needs at least one sample; got an empty signal (use pad_mode='constant')"),
    ({"y": np.zeros((1, 64), np.float16)}, TypeError,
     "float16 input is not supported here; cast to float32"),
])
def test_mel_refusals(kwargs, exc, msg):
    args = dict(y=Y, window="hann", fb=FB, n_fft=8, hop=2, center=True, power=2.0, output="power")
    args.update(kwargs)
    with pytest.raises(exc) as e:
        cpu.mel_run(**args)
    assert str(e.value) == msg


def _log_mel(y, fb, n_fft, hop, center, pad_mode="reflect", eps=1e-10):
    return ref.mel(y, "hann", fb, n_fft, hop, center, 2.0, "db", pad_mode, eps)  # (b, m, t)


def _floored(L, top_db):
    if top_db < 0:
        return L
    return np.maximum(L, L.max(axis=(1, 2), keepdims=True) - top_db)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("top_db, lifter", [(-1.0, 0.0), (20.0, 22.0), (80.0, -1.0), (0.0, 3.0)])
def test_cepstra_matches_dct_of_floored_log_mel(top_db, lifter, dtype):
    n_fft, hop, n_bands, n_out = 64, 16, 12, 8
    y = RNG.standard_normal((3, 400)).astype(dtype)
    y[1] *= 1e-3  # each item floors at its own maximum
    y[2, :200] = 0
    fb = ref.triangular_fb(n_bands, n_fft)
    got = cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, n_out, lifter, top_db)
    L = _floored(_log_mel(y, fb, n_fft, hop, True), top_db)
    want = scipy.fft.dct(L, type=2, norm="ortho", axis=1)[:, :n_out] * \
        ref.lifter_scale(n_out, lifter)[None, :, None]
    assert got.shape == want.shape and got.dtype == dtype
    assert got.strides == tuple(np.dtype(dtype).itemsize * s for s in (n_out * want.shape[2], 1, n_out))
    np.testing.assert_allclose(got, want, atol=(2e-3 if dtype == np.float32 else 1e-9))


def test_cepstra_coefficient_counts():
    y = RNG.standard_normal((2, 300))
    fb = ref.triangular_fb(10, 64)
    a = cpu.cepstra_run(y, "hann", fb, 64, 16, True, 14, 0.0, -1.0)
    L = _log_mel(y, fb, 64, 16, True)
    # Rows beyond the band count continue the DCT-II formula.
    k = np.arange(14)[:, None]
    m = np.arange(10)[None]
    D = np.sqrt(2 / 10) * np.cos(np.pi * k * (2 * m + 1) / 20)
    D[0] = np.sqrt(1 / 10)
    np.testing.assert_allclose(a, np.einsum("km,bmt->bkt", D, L), atol=1e-9)
    assert cpu.cepstra_run(y, "hann", fb, 64, 16, True, 0, 0.0, 80.0).shape == (2, 0, 19)
    np.testing.assert_array_equal(cpu.cepstra_run(y, "hann", fb, 64, 16, True, 5, 0.0, -1.0),
                                  cpu.cepstra_run(y, "hann", fb, 64, 16, True, 5, -1.0, -5.0))
    assert not cpu.cepstra_run(y, "hann", np.zeros((0, 33)), 64, 16, True, 3, 0.0, 80.0).any()


def _model(L, gC, D, top_db):
    """<gC, D @ floor(L)> with L as (batch, frames, bands)."""
    Lf = _floored(L.transpose(0, 2, 1), top_db)  # (b, m, t)
    return np.sum(gC * np.einsum("km,bmt->bkt", D, Lf))


@pytest.mark.parametrize("top_db", [-1.0, 15.0, 40.0])
def test_cepstra_gradient_against_finite_differences(top_db):
    n_fft, hop, n_bands, n_out = 32, 8, 6, 5
    y = RNG.standard_normal((2, 60))
    y[1] *= 0.01
    y[:, :20] *= 1e-3  # quiet frames that a floor lifts
    fb = ref.triangular_fb(n_bands, n_fft)
    lifter = 4.0
    L = cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db").transpose(0, 2, 1).copy()
    if top_db >= 0:  # away from ties with the floor
        floor = L.max(axis=(1, 2), keepdims=True) - top_db
        assert np.abs(L - floor).min() > 10 * 1e-5 and (L < floor).any()
    gC = RNG.standard_normal((2, n_out, L.shape[1]))
    gM = cpu.cepstra_gm_run(gC, y, "hann", fb, n_fft, hop, True, n_out, lifter, top_db)
    assert gM.shape == L.shape and gM.flags.c_contiguous
    D = np.array(ref.lifter_scale(n_out, lifter)[:, None] *
                 scipy.fft.dct(np.eye(n_bands), type=2, norm="ortho", axis=0)[:n_out])
    h = 1e-5
    fd = np.zeros_like(L)
    for idx in np.ndindex(L.shape):
        Lp, Lm = L.copy(), L.copy()
        Lp[idx] += h
        Lm[idx] -= h
        fd[idx] = (_model(Lp, gC, D, top_db) - _model(Lm, gC, D, top_db)) / (2 * h)
    np.testing.assert_allclose(gM, fd, atol=1e-6)
    g32 = cpu.cepstra_gm_run(gC, y.astype(np.float32), "hann", fb, n_fft, hop, True, n_out, lifter,
                             top_db)
    assert g32.dtype == np.float32
    np.testing.assert_allclose(g32, gM, atol=1e-4)


def test_cepstra_gradient_ties_and_floor_edge():
    # Two identical bank rows, weighted to hold the maximum of every frame,
    # tie exactly: the lower band receives the redistributed gradient, and
    # with top_db 0 the other sits exactly on the floor and keeps its own.
    n_fft, hop, n_bands, n_out = 16, 4, 5, 4
    y = RNG.standard_normal((1, 64))
    fb = ref.triangular_fb(n_bands, n_fft)
    fb[2] *= 1e3
    fb[3] = fb[2]
    L = cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db").transpose(0, 2, 1)[0]
    t = int(np.argmax(L[:, 2]))
    assert L[t, 2] == L[t, 3] == L.max()
    gC = RNG.standard_normal((1, n_out, L.shape[0]))
    D = scipy.fft.dct(np.eye(n_bands), type=2, norm="ortho", axis=0)[:n_out]
    G = np.einsum("km,kt->tm", D, gC[0])
    gM = cpu.cepstra_gm_run(gC, y, "hann", fb, n_fft, hop, True, n_out, 0.0, 0.0)[0]
    clamped = L < L.max()
    want = np.where(clamped, 0.0, G)
    want[t, 2] += G[clamped].sum()
    np.testing.assert_allclose(gM, want, atol=1e-12)
    # A silent signal: nothing lies below the floor, the gradient is D^T gC.
    gs = cpu.cepstra_gm_run(gC, np.zeros_like(y), "hann", fb, n_fft, hop, True, n_out, 0.0, 0.0)[0]
    np.testing.assert_allclose(gs, G, atol=1e-12)
    assert not cpu.cepstra_gm_run(np.zeros((1, 0, L.shape[0])), y, "hann", fb, n_fft, hop, True, 0,
                                  0.0, 10.0).any()


FB9 = np.ones((4, 9))
Y64 = np.zeros((2, 64))


@pytest.mark.parametrize("fn, kwargs, msg", [
    ("run", {"pad_mode": "Reflect"}, "pad_mode must be 'constant' or 'reflect'; got 'Reflect'"),
    ("run", {"fb": np.ones(9)}, "filterbank must be 2-D (n_bands, bins)"),
    ("gm", {"fb": np.ones(9)}, "filterbank must be 2-D (n_bands, bins)"),
    ("run", {"y": np.zeros(64)}, "expected a 2-D (batch, samples) array"),
    ("gm", {"y": np.zeros(64)}, "expected gC (batch, n_out, frames) and y (batch, samples)"),
    ("gm", {"gC": np.zeros((2, 3))}, "expected gC (batch, n_out, frames) and y (batch, samples)"),
    ("gm", {"gC": np.zeros((2, 3, 16))}, "expected gC (batch, n_out, frames) and y (batch, samples)"),
    ("gm", {"gC": np.zeros((1, 3, 17))}, "expected gC (batch, n_out, frames) and y (batch, samples)"),
    ("gm", {"gC": np.zeros((2, 2, 17))}, "expected gC (batch, n_out, frames) and y (batch, samples)"),
    ("run", {"fb": np.ones((4, 8))}, "filterbank has 8 bins; expected n_fft/2+1 = 9"),
    ("gm", {"fb": np.ones((4, 8))}, "filterbank has 8 bins; expected n_fft/2+1 = 9"),
    ("run", {"center": False, "y": np.zeros((1, 15))},
     "input of 15 samples is shorter than n_fft with center=False"),
    ("gm", {"hop": 0}, "hop_length must be >= 1, got 0"),
    ("run", {"hop": -1}, "hop_length must be >= 1, got -1"),
    ("run", {"n_fft": 0, "fb": np.ones((4, 1))}, "win_length must be in [1, n_fft], got 0"),
    ("gm", {"n_fft": -1, "fb": np.ones((4, 1)), "gC": np.zeros((2, 3, 65))},
     "win_length must be in [1, n_fft], got -1"),
    ("run", {"window": np.ones(4)}, "window array must have win_length (16) samples, got 4"),
    ("run", {"window": "rectangular"},
     "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
     "'bartlett', 'boxcar') or a float array; got 'rectangular'"),
    ("run", {"n_out": -1}, "n_out must be >= 0, got -1"),
    ("run", {"y": np.zeros((2, 0))},
     "reflect padding needs at least one sample; got an empty signal (use pad_mode='constant')"),
    ("gm", {"y": np.zeros((2, 0)), "gC": np.zeros((2, 3, 1))},
     "reflect padding needs at least one sample; got an empty signal (use pad_mode='constant')"),
])
def test_cepstra_refusals(fn, kwargs, msg):
    args = dict(y=Y64, window="hann", fb=FB9, n_fft=16, hop=4, center=True, n_out=3, lifter=0.0,
                top_db=80.0)
    if fn == "gm":
        args["gC"] = np.zeros((2, 3, 17))
    args.update(kwargs)
    f = cpu.cepstra_run if fn == "run" else cpu.cepstra_gm_run
    with pytest.raises(ValueError) as e:
        f(**args)
    assert str(e.value) == msg
    with pytest.raises(TypeError, match="float16 input is not supported here"):
        cpu.cepstra_run(Y64.astype(np.float16), "hann", FB9, 16, 4, True, 3, 0.0, 80.0)


@pytest.mark.parametrize("top_db", [-1.0, 12.0])
def test_cepstra_gradient_chains_into_the_mel_gradient(top_db):
    # cepstra_gm_run's layout is what mel_adjoint_run reads: together they give
    # the gradient of the coefficients with respect to the signal.
    n_fft, hop, n_out = 32, 8, 6
    fb = ref.triangular_fb(8, n_fft)
    y = RNG.standard_normal((2, 90))
    y[:, :30] *= 0.05
    args = ("hann", fb, n_fft, hop, True, n_out, 5.0, top_db)
    C = cpu.cepstra_run(y, *args)
    gC = RNG.standard_normal(C.shape)
    gM = cpu.cepstra_gm_run(np.ascontiguousarray(gC), y, *args)
    gy = cpu.mel_adjoint_run(gM, y, "hann", fb, n_fft, hop, True, 2.0, "db")
    dy = RNG.standard_normal(y.shape)
    h = 1e-6
    if top_db >= 0:  # no log-mel value within reach of the floor
        L = cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db")
        floor = L.max(axis=(1, 2), keepdims=True) - top_db
        assert (L < floor).any() and np.abs(L - floor).min() > 1e-3
    fd = np.sum(gC * (cpu.cepstra_run(y + h * dy, *args) - cpu.cepstra_run(y - h * dy, *args))) / (2 * h)
    np.testing.assert_allclose(np.sum(gy * dy), fd, rtol=1e-5)
