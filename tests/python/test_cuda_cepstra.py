"""GPU cepstra end to end on the stand-in: `cepstra_run` against
`_cpu.cepstra_run` (lifter 0 and 22, no floor, floor at the maximum, a
floor of 80 dB), `cepstra_raw` on device log-mel rows against a direct
numpy DCT in double, float and half I/O, and the refused sizes."""
import numpy as np
import pytest

import spectral_ref as ref
from cuda_helpers import hooks

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

HALF, SINGLE, DOUBLE = 0, 1, 2
RNG = np.random.default_rng(19)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("top_db", [-1.0, 0.0, 80.0])
@pytest.mark.parametrize("lifter", [0.0, 22.0])
def test_run_equals_cpu(dtype, top_db, lifter):
    n_fft, hop, n_bands, n_out = 64, 16, 12, 8
    y = RNG.standard_normal((3, 400)).astype(dtype)
    y[1] *= 1e-3  # each item floors at its own maximum
    y[2, :200] *= 1e-5
    fb = ref.triangular_fb(n_bands, n_fft)
    got = _cuda.cepstra_run(y, "hann", fb, n_fft, hop, False, n_out, lifter, top_db)
    want = cpu.cepstra_run(y, "hann", fb, n_fft, hop, False, n_out, lifter, top_db)
    assert got.shape == want.shape and got.dtype == dtype and got.strides == want.strides
    scale = np.abs(want).max()
    np.testing.assert_allclose(got, want, atol=(3e-4 if dtype == np.float32 else 1e-9) * scale)


def test_run_empty_and_bandless():
    y = RNG.standard_normal((2, 300))
    fb = ref.triangular_fb(10, 64)
    assert _cuda.cepstra_run(y, "hann", fb, 64, 16, True, 0, 0.0, 80.0).shape == (2, 0, 19)
    assert _cuda.cepstra_run(np.zeros((0, 300)), "hann", fb, 64, 16, True, 4, 0.0, 80.0).shape == (0, 4, 19)
    z = _cuda.cepstra_run(y, "hann", np.zeros((0, 33)), 64, 16, True, 3, 0.0, 80.0)
    assert z.shape == (2, 3, 19) and not z.any()
    with pytest.raises(ValueError, match="n_out must be >= 0"):
        _cuda.cepstra_run(y, "hann", fb, 64, 16, True, -1, 0.0, 80.0)


def _dct(n_out, n_in, lifter):
    """The orthonormal DCT-II rows, liftered."""
    k = np.arange(n_out)[:, None]
    m = np.arange(n_in)[None]
    D = np.sqrt(2 / n_in) * np.cos(np.pi * k * (2 * m + 1) / (2 * n_in))
    D[0] = np.sqrt(1 / n_in)
    return D * ref.lifter_scale(n_out, lifter)[:, None]


def _raw(M, n_out, lifter, top_db, prec):
    io = {HALF: np.float16, SINGLE: np.float32, DOUBLE: np.float64}[prec]
    B, nf, n_in = M.shape
    m = np.ascontiguousarray(M.astype(io))
    hooks.ensure_context(0)
    mp = hooks.raw_alloc(m.nbytes)
    hooks.htod(mp, m.tobytes())
    op = hooks.raw_alloc(B * nf * n_out * np.dtype(io).itemsize)
    try:
        _cuda.cepstra_raw(mp, op, B, nf, n_in, n_out, lifter, top_db, prec)
        hooks.synchronize()
        got = np.frombuffer(hooks.dtoh(op, B * nf * n_out * np.dtype(io).itemsize), io)
    finally:
        hooks.raw_free(mp)
        hooks.raw_free(op)
    return m.astype(np.float64), got.reshape(B, nf, n_out).astype(np.float64)


@pytest.mark.parametrize("prec", [HALF, SINGLE, DOUBLE])
@pytest.mark.parametrize("top_db", [-1.0, 0.0, 6.0])
def test_raw_equals_a_direct_dct(prec, top_db):
    """Rows of (item, frame, band); each item floored at its own maximum."""
    M = RNG.uniform(-60.0, 0.0, (3, 5, 13))
    M[1] -= 30.0
    seen, got = _raw(M, 7, 22.0, top_db, prec)
    floored = seen if top_db < 0 else np.maximum(seen, seen.max(axis=(1, 2), keepdims=True) - top_db)
    want = np.einsum("km,btm->btk", _dct(7, 13, 22.0), floored)
    tol = {HALF: 5e-3, SINGLE: 2e-6, DOUBLE: 1e-12}[prec]
    np.testing.assert_allclose(got, want, atol=tol * np.abs(want).max())


@pytest.mark.parametrize("args,msg", [
    ((2, 2**31, 4, 3), "cepstra: frames must be in [0, 2147483647], got 2147483648"),
    ((2, -1, 4, 3), "cepstra: frames must be in"),
    ((2, 3, -1, 3), "cepstra: n_in must be >= 0, got -1"),
    ((2, 3, 4, -2), "cepstra: n_out must be >= 0, got -2"),
    ((2**31, 1, 4, 3), "cepstra: batch must not exceed 2147483647"),
    ((2**30, 2**30, 4, 3), "cepstra: batch * frames * n_out is too large"),
])
def test_raw_refuses_sizes_before_touching_pointers(args, msg):
    B, nf, n_in, n_out = args
    with pytest.raises(ValueError) as e:
        _cuda.cepstra_raw(0, 0, B, nf, n_in, n_out, 0.0, -1.0, SINGLE)
    assert msg in str(e.value)


def test_raw_empty_returns_and_zero_pointers_are_refused():
    _cuda.cepstra_raw(0, 0, 0, 5, 4, 3, 0.0, 80.0, SINGLE)
    _cuda.cepstra_raw(0, 0, 2, 5, 4, 0, 0.0, 80.0, SINGLE)
    with pytest.raises(ValueError, match="cepstra: m_ptr"):
        _cuda.cepstra_raw(0, 0, 2, 5, 4, 3, 0.0, 80.0, SINGLE)
