"""The GPU real FFT end to end through `_cuda.real_fft_raw` and `FFTPlan`
on device buffers, run on the stand-in against numpy.fft.rfft/irfft: every
route (register, shared memory, Bluestein, four-step) in double, single and
half-precision I/O, odd and even row counts, rows past the grid's y limit,
spectra with imaginary DC and Nyquist parts, and round trips."""
import numpy as np
import pytest

from cuda_helpers import hooks, ok, run_py

_cuda = pytest.importorskip("orvane._cuda")

HALF, SINGLE, DOUBLE = 0, 1, 2
PENDING = "is not built into this tree"

LENGTHS = [4, 5, 7, 9, 15, 16, 25, 45, 105, 459, 621, 675, 1000, 1001, 1024, 2 * 17 * 11, 4096, 16386, 65536]


def _real_t(prec):
    return {HALF: np.float16, SINGLE: np.float32, DOUBLE: np.float64}[prec]


def _upload(a):
    a = np.ascontiguousarray(a)
    p = hooks.raw_alloc(max(a.nbytes, 1))
    hooks.htod(p, a.tobytes())
    return p


def rfft_gpu(data, n, prec, inverse, call=None):
    """Runs one batch; `data` is (B, n) reals or (B, n//2+1) bins."""
    hooks.ensure_context(0)
    rt = _real_t(prec)
    B, nb = data.shape[0], n // 2 + 1
    if inverse:
        xin = np.empty((B, nb, 2), rt)
        xin[..., 0], xin[..., 1] = data.real, data.imag
        count = B * n
    else:
        xin = data.astype(rt)
        count = B * nb * 2
    xp = _upload(xin)
    op = hooks.raw_alloc(count * np.dtype(rt).itemsize)
    try:
        try:
            (call or _cuda.real_fft_raw)(xp, op, B, n, inverse, prec, 0, 0)
        except RuntimeError as e:
            if PENDING in str(e):
                pytest.skip("route needs a stage not in this tree: " + str(e))
            raise
        hooks.synchronize()
        got = np.frombuffer(hooks.dtoh(op, count * np.dtype(rt).itemsize), rt).astype(np.float64)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(op)
    return got.reshape(B, n) if inverse else (got[0::2] + 1j * got[1::2]).reshape(B, nb)


def _tol(prec, n):
    lg = max(1.0, np.log2(n))
    return {HALF: 3e-3, SINGLE: 3e-6, DOUBLE: 1e-12}[prec] * lg


def _rows(B, n, prec, seed):
    x = np.random.default_rng(seed).standard_normal((B, n))
    return x.astype(np.float16).astype(np.float64) if prec == HALF else x


def _bins(B, n, prec, seed):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((B, n // 2 + 1)) + 1j * rng.standard_normal((B, n // 2 + 1))
    if prec == HALF:
        X = X.real.astype(np.float16).astype(np.float64) + 1j * X.imag.astype(np.float16).astype(np.float64)
    return X  # imaginary parts at DC and (even n) Nyquist included


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("prec", [DOUBLE, SINGLE, HALF])
def test_forward_equals_numpy(n, prec):
    B = 3 if n < 10000 else 1
    x = _rows(B, n, prec, n)
    want = np.fft.rfft(x, axis=1)
    got = rfft_gpu(x, n, prec, False)
    assert np.max(np.abs(got - want)) <= _tol(prec, n) * np.max(np.abs(want))


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("prec", [DOUBLE, SINGLE, HALF])
def test_inverse_equals_numpy_whatever_dc_and_nyquist_hold(n, prec):
    B = 2 if n < 10000 else 1
    X = _bins(B, n, prec, 3 * n)
    want = np.fft.irfft(X, n=n, axis=1)      # drops those imaginary parts
    got = rfft_gpu(X, n, prec, True)
    assert np.max(np.abs(got - want)) <= 2 * _tol(prec, n) * np.max(np.abs(want))


@pytest.mark.parametrize("n", [9, 45, 1000, 1001, 1024, 459, 621])
@pytest.mark.parametrize("prec", [DOUBLE, SINGLE])
@pytest.mark.parametrize("B", [1, 2, 5])
def test_round_trip(n, prec, B):
    x = _rows(B, n, prec, B)
    y = rfft_gpu(rfft_gpu(x, n, prec, False), n, prec, True)
    assert np.max(np.abs(y - x)) <= 2 * _tol(prec, n) * np.max(np.abs(x))


@pytest.mark.parametrize("prec", [DOUBLE, SINGLE])
def test_rows_beyond_the_grid_y_limit(prec):
    n, B = 9, 65537
    x = _rows(B, n, prec, 11)
    got = rfft_gpu(x, n, prec, False)
    want = np.fft.rfft(x, axis=1)
    assert np.max(np.abs(got - want)) <= _tol(prec, n) * np.max(np.abs(want))


def test_plan_runs_the_real_driver():
    x = _rows(4, 1024, SINGLE, 5)
    p = _cuda.FFTPlan(1024, True)
    got = rfft_gpu(x, 1024, SINGLE, False, call=lambda a, b, B, n, inv, prec, dev, s: p.run_ptr(a, b, B, inv, prec, s))
    assert np.max(np.abs(got - np.fft.rfft(x, axis=1))) <= _tol(SINGLE, 1024) * 40


@pytest.mark.parametrize("n", [2, 3])
def test_lengths_2_and_3_have_no_schedule(n):
    with pytest.raises(ValueError, match="^rfft: no native schedule for this n$"):
        _cuda.real_fft_raw(1, 1, 1, n, False, 1, 0, 0)


SMEM_CODE = """
    import numpy as np, _cuda_hooks as h
    from orvane import _cuda
    h.ensure_context(0)
    rng = np.random.default_rng(1)
    out = []
    for n, prec, inverse in [(64, 2, False), (64, 2, True), (2 ** 17, 1, False), (1000, 1, False)]:
        rt = np.float64 if prec == 2 else np.float32
        x = rng.standard_normal((3, n)).astype(rt)
        if inverse:
            x = np.fft.rfft(x.astype(np.float64), axis=1).astype(np.complex128 if prec == 2 else np.complex64)
        nout = 3 * n if inverse else 3 * (n // 2 + 1) * 2
        xp = h.raw_alloc(x.nbytes); h.htod(xp, x.tobytes())
        op = h.raw_alloc(nout * np.dtype(rt).itemsize)
        try:
            _cuda.real_fft_raw(xp, op, 3, n, inverse, prec, 0, 0)
            h.synchronize()
            out.append(np.frombuffer(h.dtoh(op, nout * np.dtype(rt).itemsize), rt).tolist())
        except Exception as e:
            out.append(type(e).__name__ + ": " + str(e))
    print(repr(out))
"""


def test_small_and_large_shared_memory_limits_give_the_same_numbers():
    # A small limit moves these lengths off the single-block or fused routes.
    small = ok(run_py(SMEM_CODE, env={"CUDASIM_SMEM_OPTIN": "6000"}))
    large = ok(run_py(SMEM_CODE, env={"CUDASIM_SMEM_OPTIN": "232448"}))
    a, b = eval(small), eval(large)
    for u, v in zip(a, b):
        if isinstance(u, str) or isinstance(v, str):
            if PENDING in str(u) + str(v):
                continue
            assert u == v
        else:
            assert np.allclose(u, v, rtol=0, atol=1e-4 * max(1.0, np.max(np.abs(v))))
    if all(isinstance(u, str) and PENDING in u for u in a + b):
        pytest.skip("the shared-memory and four-step routes need stages not in this tree")


@pytest.mark.parametrize("n, prec", [(1024, SINGLE), (45, DOUBLE), (1000, DOUBLE)])
@pytest.mark.parametrize("inverse", [False, True])
def test_in_place(n, prec, inverse):
    """x == out: the rows of the two sides differ in length, so the driver
    stages the input; the result is that of separate buffers."""
    hooks.ensure_context(0)
    B, nb, rt = 3, n // 2 + 1, _real_t(prec)
    if inverse:
        X = _bins(B, n, prec, 7)
        data = np.empty((B, nb, 2), rt)
        data[..., 0], data[..., 1] = X.real, X.imag
        want, count = np.fft.irfft(X, n=n, axis=1), B * n
    else:
        x = _rows(B, n, prec, 7)
        data, want, count = x.astype(rt), np.fft.rfft(x, axis=1), B * nb * 2
    size = max(data.nbytes, count * np.dtype(rt).itemsize)
    p = hooks.raw_alloc(size)
    try:
        hooks.htod(p, data.tobytes())
        try:
            _cuda.real_fft_raw(p, p, B, n, inverse, prec, 0, 0)
        except RuntimeError as e:
            if PENDING in str(e):
                pytest.skip("route needs a stage not in this tree: " + str(e))
            raise
        hooks.synchronize()
        got = np.frombuffer(hooks.dtoh(p, count * np.dtype(rt).itemsize), rt).astype(np.float64)
    finally:
        hooks.raw_free(p)
    got = got.reshape(B, n) if inverse else (got[0::2] + 1j * got[1::2]).reshape(B, nb)
    assert np.max(np.abs(got - want)) <= 2 * _tol(prec, n) * np.max(np.abs(want))
