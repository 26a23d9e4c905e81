"""The register-resident real FFT kernels (odd full-length and even
half-length layouts, one row per transform, forward and inverse, both precisions and half I/O) compiled by the
real NVRTC and run on the stand-in against numpy.fft.rfft/irfft."""
import numpy as np
import pytest

from cuda_helpers import hooks, nvrtc_check, real_fft_tol as _tol, upload as _upload

rf = pytest.importorskip("_rfft_hooks")
gate = pytest.importorskip("_nvrtc_gate")

F16, F32, F64 = 0, 1, 2

# (n, radices, ept): schedules of the driver's rules and the edge shapes.
CASES = [
    (9, [9], 9),                 # odd, one radix: no exchange
    (16, [8], 8),                # even, one radix, T = 1
    (45, [15, 3], 15),           # odd, two passes, digit reversal
    (63, [21, 3], 21),           # odd
    (64, [4, 4, 2], 4),          # even, three passes
    (1000, [10, 10, 5], 10),     # even, not a power of two
    (1024, [8, 8, 8], 8),        # even, power of two (masked mirror)
    (50, [5, 5], 5),             # even, N = 25: odd ept, split rounds
    (675, [15, 15, 3], 15),      # odd, three passes
]


def _np(dt):
    return {F16: np.float16, F32: np.float32, F64: np.float64}[dt]


def _scalars(N, ept, inverse):
    T = N // ept
    s = T * (ept + 1) + 32
    if not inverse:
        s = max(s, 2 * N)
    return (s + 1) & ~1


_compiled = {}


def _fn(key, src, name):
    if key not in _compiled:
        nvrtc_check(gate, src)
        _compiled[key] = hooks.compile(0, src, name)
    return _compiled[key]


def run(n, radices, ept, dt, io, inverse, data, rpb=None):
    hooks.ensure_context(0)
    odd = n % 2 == 1
    N = n if odd else n // 2
    T = N // ept
    rpb = rpb or max(1, 64 // T)
    io = io if io == F16 else dt
    src = rf.emit_rfft_regs(N, radices, dt, rpb, io, ept, odd, inverse)
    name = "orvane_irfft" if inverse else "orvane_rfft"
    fn = _fn((n, tuple(radices), ept, dt, io, inverse, rpb), src, name)
    B = data.shape[0]
    nb = n // 2 + 1
    if inverse:
        xin = np.empty((B, nb, 2), _np(io))
        xin[..., 0], xin[..., 1] = data.real, data.imag
        out_count, out_t = B * n, _np(io)
    else:
        xin = data.astype(_np(io))
        out_count, out_t = B * nb * 2, _np(io)
    tw = _upload(np.exp(-2j * np.pi * np.arange(n) / n)) if dt == F64 else _upload(np.zeros(1, np.complex64))
    xp = _upload(xin)
    op = hooks.raw_alloc(out_count * np.dtype(out_t).itemsize)
    shared = _scalars(N, ept, inverse) * rpb * (8 if dt == F64 else 4)
    hooks.launch(fn, (B + rpb - 1) // rpb, 1, T * rpb, shared,
                 [("p", xp), ("p", op), ("p", tw), ("i", B)], name, 0)
    got = np.frombuffer(hooks.dtoh(op, out_count * np.dtype(out_t).itemsize), out_t).astype(np.float64)
    for p in (tw, xp, op):
        hooks.raw_free(p)
    if inverse:
        return got.reshape(B, n)
    return (got[0::2] + 1j * got[1::2]).reshape(B, nb)


@pytest.mark.parametrize("n, radices, ept", CASES)
@pytest.mark.parametrize("dt, io", [(F64, F64), (F32, F32), (F32, F16)])
@pytest.mark.parametrize("B", [1, 5])
def test_forward_equals_numpy(n, radices, ept, dt, io, B):
    rng = np.random.default_rng(n + B)
    x = rng.standard_normal((B, n))
    if io == F16:
        x = x.astype(np.float16).astype(np.float64)
    want = np.fft.rfft(x, axis=1)
    got = run(n, radices, ept, dt, io, False, x)
    assert np.max(np.abs(got - want)) <= _tol(dt, io, n) * np.max(np.abs(want))


@pytest.mark.parametrize("n, radices, ept", CASES)
@pytest.mark.parametrize("dt, io", [(F64, F64), (F32, F32), (F32, F16)])
@pytest.mark.parametrize("B", [1, 5])
def test_inverse_equals_numpy_and_ignores_dc_nyquist_imaginary(n, radices, ept, dt, io, B):
    rng = np.random.default_rng(2 * n + B)
    X = rng.standard_normal((B, n // 2 + 1)) + 1j * rng.standard_normal((B, n // 2 + 1))
    if io == F16:
        X = X.real.astype(np.float16).astype(np.float64) + 1j * X.imag.astype(np.float16).astype(np.float64)
    want = np.fft.irfft(X, n=n, axis=1)      # numpy drops them too
    got = run(n, radices, ept, dt, io, True, X)
    assert np.max(np.abs(got - want)) <= _tol(dt, io, n) * np.max(np.abs(want)) * 2


@pytest.mark.parametrize("n, radices, ept", [(45, [15, 3], 15), (1000, [10, 10, 5], 10)])
def test_round_trip_and_several_transforms_per_block(n, radices, ept):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((7, n))
    X = run(n, radices, ept, F64, F64, False, x, rpb=3)
    y = run(n, radices, ept, F64, F64, True, X, rpb=3)
    assert np.max(np.abs(y - x)) <= 1e-12 * np.log2(n) * np.max(np.abs(x))
