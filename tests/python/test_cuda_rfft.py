"""The GPU real FFT end to end through `_cuda.real_fft_raw` and `FFTPlan`
on device buffers, run on the stand-in against numpy.fft.rfft/irfft: every
route (register, shared memory, Bluestein, four-step) in double, single and
half-precision I/O, odd and even row counts, rows past the grid's y limit,
spectra with imaginary DC and Nyquist parts, and round trips."""
import numpy as np
import pytest

from cuda_helpers import download, hooks, ok, real_fft_tol, real_rows, real_spectrum, run_py, upload as _upload

_cuda = pytest.importorskip("orvane._cuda")

HALF, SINGLE, DOUBLE = 0, 1, 2
PENDING = "is not built into this tree"

LENGTHS = [4, 5, 7, 9, 15, 16, 25, 45, 105, 459, 621, 675, 1000, 1001, 1024, 2 * 17 * 11, 4096, 16386, 65536]


def _real_t(prec):
    return {HALF: np.float16, SINGLE: np.float32, DOUBLE: np.float64}[prec]


def _result(call, p, B, n, inverse, rt):
    """Runs `call` (skipping a route whose stages this tree lacks) and reads
    its output at `p`: (B, n) reals after an inverse, else (B, n//2+1) bins."""
    try:
        call()
    except RuntimeError as e:
        if PENDING in str(e):
            pytest.skip("route needs a stage not in this tree: " + str(e))
        raise
    hooks.synchronize()
    nb = n // 2 + 1
    got = download(p, B * n if inverse else B * nb * 2, rt).astype(np.float64)
    return got.reshape(B, n) if inverse else (got[0::2] + 1j * got[1::2]).reshape(B, nb)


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
        return _result(lambda: (call or _cuda.real_fft_raw)(xp, op, B, n, inverse, prec, 0, 0), op, B, n, inverse, rt)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(op)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("prec", [DOUBLE, SINGLE, HALF])
def test_forward_equals_numpy(n, prec):
    B = 3 if n < 10000 else 1
    x = real_rows((B, n), prec == HALF, n)
    want = np.fft.rfft(x, axis=1)
    got = rfft_gpu(x, n, prec, False)
    assert np.max(np.abs(got - want)) <= real_fft_tol(prec, prec, n) * np.max(np.abs(want))


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("prec", [DOUBLE, SINGLE, HALF])
def test_inverse_equals_numpy_whatever_dc_and_nyquist_hold(n, prec):
    B = 2 if n < 10000 else 1
    X = real_spectrum(B, n, prec == HALF, 3 * n)
    want = np.fft.irfft(X, n=n, axis=1)      # drops those imaginary parts
    got = rfft_gpu(X, n, prec, True)
    assert np.max(np.abs(got - want)) <= 2 * real_fft_tol(prec, prec, n) * np.max(np.abs(want))


@pytest.mark.parametrize("n", [9, 45, 1000, 1001, 1024, 459, 621])
@pytest.mark.parametrize("prec", [DOUBLE, SINGLE])
@pytest.mark.parametrize("B", [1, 2, 5])
def test_round_trip(n, prec, B):
    x = real_rows((B, n), prec == HALF, B)
    y = rfft_gpu(rfft_gpu(x, n, prec, False), n, prec, True)
    assert np.max(np.abs(y - x)) <= 2 * real_fft_tol(prec, prec, n) * np.max(np.abs(x))


@pytest.mark.parametrize("prec", [DOUBLE, SINGLE])
def test_rows_beyond_the_grid_y_limit(prec):
    n, B = 9, 65537
    x = real_rows((B, n), prec == HALF, 11)
    got = rfft_gpu(x, n, prec, False)
    want = np.fft.rfft(x, axis=1)
    assert np.max(np.abs(got - want)) <= real_fft_tol(prec, prec, n) * np.max(np.abs(want))


def test_plan_runs_the_real_driver():
    x = real_rows((4, 1024), False, 5)
    p = _cuda.FFTPlan(1024, True)
    got = rfft_gpu(x, 1024, SINGLE, False, call=lambda a, b, B, n, inv, prec, dev, s: p.run_ptr(a, b, B, inv, prec, s))
    assert np.max(np.abs(got - np.fft.rfft(x, axis=1))) <= real_fft_tol(SINGLE, SINGLE, 1024) * 40


@pytest.mark.parametrize("prec", [-1, 3, 7])
def test_other_precision_codes_run_in_single_precision(prec):
    x = real_rows((2, 1000), False, 8)
    got = rfft_gpu(x, 1000, SINGLE, False, call=lambda a, b, B, n, inv, _, dev, s: _cuda.real_fft_raw(
        a, b, B, n, inv, prec, dev, s))
    want = np.fft.rfft(x, axis=1)
    assert np.max(np.abs(got - want)) <= real_fft_tol(SINGLE, SINGLE, 1000) * np.max(np.abs(want))


@pytest.mark.parametrize("n, prec", [(12800, DOUBLE), (14720, DOUBLE), (16000, DOUBLE), (14720, SINGLE)])
def test_rows_too_long_for_one_kernel_run_on_several(n, prec):
    x = real_rows((2, n), False, n)
    want = np.fft.rfft(x, axis=1)
    got = rfft_gpu(x, n, prec, False)
    assert np.max(np.abs(got - want)) <= real_fft_tol(prec, prec, n) * np.max(np.abs(want))
    back = rfft_gpu(want, n, prec, True)
    assert np.max(np.abs(back - x)) <= 2 * real_fft_tol(prec, prec, n) * np.max(np.abs(x))


@pytest.mark.parametrize("n", [2, 3])
def test_lengths_2_and_3_have_no_schedule(n):
    with pytest.raises(ValueError, match="^rfft: no native schedule for this n$"):
        _cuda.real_fft_raw(1, 1, 1, n, False, 1, 0, 0)


ROUTES_CODE = """
    import numpy as np, _cuda_hooks as h
    from orvane import _cuda
    h.ensure_context(0)
    rng = np.random.default_rng(1)
    out = []
    for n, prec, inverse in CASES:
        rt = np.float64 if prec == 2 else np.float32
        x = rng.standard_normal((3, n))
        if inverse:
            X = np.fft.rfft(x, axis=1)
            X[:, 0] += 2j       # not Hermitian: DC and Nyquist carry
            X[:, -1] -= 1j      # imaginary parts a real row has not
            data = np.stack([X.real, X.imag], -1).astype(rt)
        else:
            data = x.astype(rt)
        nout = 3 * n if inverse else 3 * (n // 2 + 1) * 2
        xp = h.raw_alloc(data.nbytes); h.htod(xp, data.tobytes())
        op = h.raw_alloc(nout * np.dtype(rt).itemsize)
        _cuda.real_fft_raw(xp, op, 3, n, inverse, prec, 0, 0)
        h.synchronize()
        out.append(np.frombuffer(h.dtoh(op, nout * np.dtype(rt).itemsize), rt).tolist())
    print(repr(out))
"""

# Each length crosses routes under the settings below: register or shared
# kernel, fused or split four-step, the shared-memory limit.
ROUTE_CASES = [(64, 2, False), (64, 2, True), (1000, 2, True), (2 ** 15, 2, True), (2 ** 17, 1, False),
               (2 ** 17, 1, True), (45, 2, True)]


@pytest.mark.parametrize("env", [
    {"CUDASIM_SMEM_OPTIN": "6000"},     # off the register kernels, smaller four-step tiles
    {"ORVANE_RFFT_NO_REGS": "1"},       # even lengths on the shared-memory kernel
    {"ORVANE_RFFT_MIN": "4"},           # register kernels for the inverse too
    {"ORVANE_RFFT_FUSED": "0"},
])
def test_every_route_gives_the_same_numbers(env):
    code = ROUTES_CODE.replace("CASES", repr(ROUTE_CASES))
    base = eval(ok(run_py(code, env={"CUDASIM_SMEM_OPTIN": "232448"})))
    other = eval(ok(run_py(code, env=env)))
    for (n, prec, inverse), u, v in zip(ROUTE_CASES, base, other):
        u, v = np.array(u), np.array(v)
        tol = (1e-12 if prec == 2 else 3e-6) * np.log2(n) * 4 * np.max(np.abs(u))
        assert np.max(np.abs(u - v)) <= tol, (n, prec, inverse)


@pytest.mark.parametrize("n, prec", [(1024, SINGLE), (45, DOUBLE), (1000, DOUBLE)])
@pytest.mark.parametrize("inverse", [False, True])
def test_in_place(n, prec, inverse):
    """x == out: the rows of the two sides differ in length, so the driver
    stages the input; the result is that of separate buffers."""
    hooks.ensure_context(0)
    B, nb, rt = 3, n // 2 + 1, _real_t(prec)
    if inverse:
        X = real_spectrum(B, n, prec == HALF, 7)
        data = np.empty((B, nb, 2), rt)
        data[..., 0], data[..., 1] = X.real, X.imag
        want, count = np.fft.irfft(X, n=n, axis=1), B * n
    else:
        x = real_rows((B, n), prec == HALF, 7)
        data, want, count = x.astype(rt), np.fft.rfft(x, axis=1), B * nb * 2
    size = max(data.nbytes, count * np.dtype(rt).itemsize)
    p = hooks.raw_alloc(size)
    try:
        hooks.htod(p, data.tobytes())
        got = _result(lambda: _cuda.real_fft_raw(p, p, B, n, inverse, prec, 0, 0), p, B, n, inverse, rt)
    finally:
        hooks.raw_free(p)
    assert np.max(np.abs(got - want)) <= 2 * real_fft_tol(prec, prec, n) * np.max(np.abs(want))


def test_complex_plan_runs_the_complex_driver():
    hooks.ensure_context(0)
    z = np.random.default_rng(2).standard_normal((3, 64, 2))
    p = _cuda.FFTPlan(64, False)
    xp, op = _upload(z), hooks.raw_alloc(z.nbytes)
    try:
        p.run_ptr(xp, op, 3, False, 2, 0)
        hooks.synchronize()
        got = np.frombuffer(hooks.dtoh(op, z.nbytes), np.complex128).reshape(3, 64)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(op)
    want = np.fft.fft(z[..., 0] + 1j * z[..., 1], axis=1)
    assert np.max(np.abs(got - want)) <= 1e-12 * 6 * np.max(np.abs(want))


def test_record_hit_on_another_device_makes_its_context_current():
    from cuda_helpers import need_devices
    need_devices(2)
    n, B = 1000, 2
    x = real_rows((B, n), False, 4)
    want = np.fft.rfft(x, axis=1)
    for _ in range(2):  # the second call is served by the launch record
        hooks.ensure_context(1)
        xp, op = _upload(x), hooks.raw_alloc(B * (n // 2 + 1) * 16)
        hooks.ensure_context(0)  # another device's context is current now
        try:
            _cuda.real_fft_raw(xp, op, B, n, False, DOUBLE, 1, 0)
            hooks.ensure_context(1)
            hooks.synchronize()
            got = np.frombuffer(hooks.dtoh(op, B * (n // 2 + 1) * 16), np.complex128).reshape(B, -1)
        finally:
            hooks.ensure_context(1)
            hooks.raw_free(xp)
            hooks.raw_free(op)
        assert np.max(np.abs(got - want)) <= 1e-12 * 10 * np.max(np.abs(want))
    hooks.ensure_context(0)
