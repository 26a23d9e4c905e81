"""The element-wise halves of the long real FFT: the split of a half-length
spectrum into real-FFT bins (every output mode and precision) and the
Hermitian fold before an inverse, compiled by the real NVRTC and run on the
stand-in against numpy."""
import numpy as np
import pytest

from cuda_helpers import download, hooks, nvrtc_check, upload as _upload

rf = pytest.importorskip("_rfft_hooks")
gate = pytest.importorskip("_nvrtc_gate")

F16, F32, F64 = 0, 1, 2
COMPLEX, MAGNITUDE, POWER, DB = 0, 1, 2, 3
EPS = 1e-10


@pytest.mark.parametrize("dt", [F32, F64])
@pytest.mark.parametrize("mode", [COMPLEX, MAGNITUDE, POWER, DB])
@pytest.mark.parametrize("out_dt", [F16, F32, F64])
def test_split_texts_compile(dt, mode, out_dt):
    eps = 1.2345678901234567e-7
    src = rf.emit_rfft_split(64, 256, dt, mode, out_dt, eps)
    assert "orvane_rsplit(" in src and "__launch_bounds__(256" in src
    # The floor is printed with all 17 significant digits.
    assert ("#define EPS %.17g\n" % eps in src) == (mode == DB)
    nvrtc_check(gate, src)


@pytest.mark.parametrize("dt, io", [(F32, F32), (F32, F16), (F64, F64), (F64, F16)])
def test_pack_texts_compile(dt, io):
    src = rf.emit_irfft_pack(64, 256, dt, io)
    assert "orvane_rpack(" in src
    nvrtc_check(gate, src)


def _np_c(dt):
    return np.complex128 if dt == F64 else np.complex64


def _io_np(dt):
    return {F16: np.float16, F32: np.float32, F64: np.float64}[dt]


def _tw(N, dt):
    if dt != F64:
        return _upload(np.zeros(1, np.complex64))
    return _upload(np.exp(-2j * np.pi * np.arange(N) / N))


@pytest.fixture(scope="module")
def rows():
    hooks.ensure_context(0)
    rng = np.random.default_rng(7)
    return rng.standard_normal((3, 96))


def _run_split(x, dt, mode, out_dt):
    B, N = x.shape
    M = N // 2
    z = np.fft.fft(x[:, 0::2] + 1j * x[:, 1::2], axis=1).astype(_np_c(dt))
    zp, tw = _upload(z), _tw(N, dt)
    if mode == COMPLEX:
        out_np, per = _io_np(out_dt), 2
    else:
        out_np, per = _io_np(out_dt), 1
    op = hooks.raw_alloc(B * (M + 1) * per * np.dtype(out_np).itemsize)
    fn = hooks.compile(0, rf.emit_rfft_split(N, 256, dt, mode, out_dt, EPS), "orvane_rsplit")
    hooks.launch(fn, (M + 256) // 256, B, 256, 0, [("p", zp), ("p", op), ("p", tw), ("i", B)], "orvane_rsplit", 0)
    got = download(op, B * (M + 1) * per, out_np).astype(np.float64)
    for p in (zp, tw, op):
        hooks.raw_free(p)
    if mode == COMPLEX:
        return (got[0::2] + 1j * got[1::2]).reshape(B, M + 1)
    return got.reshape(B, M + 1)


@pytest.mark.parametrize("dt", [F32, F64])
@pytest.mark.parametrize("mode", [COMPLEX, MAGNITUDE, POWER, DB])
@pytest.mark.parametrize("out_dt", [F16, None])
def test_split_equals_numpy_rfft(rows, dt, mode, out_dt):
    out_dt = dt if out_dt is None else out_dt
    x = rows.copy()
    x[1] = 0.0  # a zero row: the dB floor
    X = np.fft.rfft(x, axis=1)
    want = {COMPLEX: X, MAGNITUDE: np.abs(X), POWER: np.abs(X) ** 2,
            DB: 10 * np.log10(np.abs(X) ** 2 + EPS)}[mode]
    got = _run_split(x, dt, mode, out_dt)
    scale = np.max(np.abs(want)) if mode != DB else 1.0
    tol = {F16: 2e-3, F32: 3e-6 * 7, F64: 1e-12 * 7}[out_dt] * (4 if mode == POWER else 1)
    if mode == DB:
        tol = {F16: 0.1, F32: 1e-4, F64: 1e-9}[out_dt]
    assert np.max(np.abs(got - want)) <= tol * scale


@pytest.mark.parametrize("dt, io", [(F32, F32), (F32, F16), (F64, F64), (F64, F16)])
def test_pack_then_inverse_gives_the_samples(rows, dt, io):
    x = rows.astype(np.float16).astype(np.float64) if io == F16 else rows
    B, N = x.shape
    M = N // 2
    X = np.fft.rfft(x, axis=1)
    # Imaginary parts at DC and Nyquist carry nothing a real signal has:
    # they must not change the result.
    X[:, 0] += 5j
    X[:, M] -= 3j
    if io == F16:
        Xin = np.empty((B, M + 1, 2), np.float16)
        Xin[..., 0], Xin[..., 1] = X.real, X.imag
        Xd = Xin[..., 0].astype(np.float64) + 1j * Xin[..., 1].astype(np.float64)
        xref = np.fft.irfft(Xd, n=N, axis=1)
    else:
        Xin = X.astype(_np_c(dt))
        xref = x
    xp, tw = _upload(Xin), _tw(N, dt)
    zp = hooks.raw_alloc(B * M * np.dtype(_np_c(dt)).itemsize)
    fn = hooks.compile(0, rf.emit_irfft_pack(N, 256, dt, io), "orvane_rpack")
    hooks.launch(fn, (M + 255) // 256, B, 256, 0, [("p", xp), ("p", zp), ("p", tw), ("i", B)], "orvane_rpack", 0)
    z = download(zp, (B, M), _np_c(dt)).astype(np.complex128)
    for p in (xp, tw, zp):
        hooks.raw_free(p)
    pairs = np.fft.ifft(z, axis=1)
    got = np.empty_like(x)
    got[:, 0::2], got[:, 1::2] = pairs.real, pairs.imag
    tol = 1e-12 * 7 if dt == F64 else 3e-6 * 7
    assert np.max(np.abs(got - xref)) <= tol * np.max(np.abs(xref)) * 4
