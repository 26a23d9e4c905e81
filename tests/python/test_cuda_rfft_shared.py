"""The shared-memory real FFT kernels (full-length and half-length modes,
one row per transform), the Bluestein real kernels and the fused mirror stage of the long real
FFT, compiled by the real NVRTC and run on the stand-in against numpy:
loads (asynchronous copies included), folds, splits, chirps, single writers
and stores."""
import struct

import numpy as np
import pytest

from cuda_helpers import (download, hooks, nvrtc_check, ok, real_fft_tol as _tol, real_rows, real_spectrum, run_py,
                          upload as _upload)

rf = pytest.importorskip("_rfft_hooks")
gate = pytest.importorskip("_nvrtc_gate")

F16, F32, F64 = 0, 1, 2


def _np(dt):
    return {F16: np.float16, F32: np.float32, F64: np.float64}[dt]


def _get(p, dtype, count):
    return download(p, count, dtype).astype(np.float64)


_fns = {}


def _fn(src, name):
    if src not in _fns:
        nvrtc_check(gate, src)
        _fns[src] = hooks.compile(0, src, name)
    return _fns[src]


def _halves(X, io):
    a = np.empty(X.shape + (2,), _np(io))
    a[..., 0], a[..., 1] = X.real, X.imag
    return a


def _tw(n, dt):
    return _upload(np.exp(-2j * np.pi * np.arange(n) / n) if dt == F64 else np.zeros(1, np.complex64))


def run_shared(n, dt, io, inverse, data, tpf, rpb=1, async_load=True):
    hooks.ensure_context(0)
    full = n % 2 == 1
    io = io if io == F16 else dt
    m = n if full else n // 2
    src = rf.emit_rfft_shared(n, rf.factorize(m), dt, tpf, rpb, io, full, inverse, async_load)
    name = "orvane_irfft" if inverse else "orvane_rfft"
    fn = _fn(src, name)
    B, nb = data.shape[0], n // 2 + 1
    xin = _halves(data, io) if inverse else data.astype(_np(io))
    count = B * n if inverse else B * nb * 2
    xp, tw = _upload(xin), _tw(n, dt)
    op = hooks.raw_alloc(count * np.dtype(_np(io)).itemsize)
    shared = rf.shared_stride(m) * rpb * (16 if dt == F64 else 8)
    hooks.launch(fn, (B + rpb - 1) // rpb, 1, tpf * rpb, shared,
                 [("p", xp), ("p", op), ("p", tw), ("i", B)], name, 0)
    got = _get(op, _np(io), count)
    for p in (xp, tw, op):
        hooks.raw_free(p)
    return got.reshape(B, n) if inverse else (got[0::2] + 1j * got[1::2]).reshape(B, nb)


# (n, tpf, rpb): full-length mode (odd n), half-length mode, several regions.
SHAPES = [(15, 16, 1), (45, 16, 1), (45, 16, 3), (16, 16, 1), (100, 16, 2), (64, 16, 3)]


@pytest.mark.parametrize("n, tpf, rpb", SHAPES)
@pytest.mark.parametrize("dt, io", [(F64, F64), (F32, F32), (F32, F16)])
@pytest.mark.parametrize("B", [1, 5])
def test_shared_forward(n, tpf, rpb, dt, io, B):
    x = real_rows((B, n), io == F16, n + B)
    want = np.fft.rfft(x, axis=1)
    got = run_shared(n, dt, io, False, x, tpf, rpb if n % 2 == 0 else 1)
    assert np.max(np.abs(got - want)) <= _tol(dt, io, n) * np.max(np.abs(want))


@pytest.mark.parametrize("n, tpf, rpb", SHAPES)
@pytest.mark.parametrize("dt, io", [(F64, F64), (F32, F32), (F32, F16)])
@pytest.mark.parametrize("B", [1, 5])
def test_shared_inverse_ignores_dc_and_nyquist_imaginary(n, tpf, rpb, dt, io, B):
    X = real_spectrum(B, n, io == F16, 2 * n + B)
    want = np.fft.irfft(X, n=n, axis=1)
    got = run_shared(n, dt, io, True, X, tpf, rpb if n % 2 == 0 else 1)
    assert np.max(np.abs(got - want)) <= 2 * _tol(dt, io, n) * np.max(np.abs(want))


def test_async_copy_only_where_the_layout_allows():
    def has_async(n, dt, io, rpb, async_load=True):
        return "cp.async" in rf.emit_rfft_shared(n, rf.factorize(n // 2), dt, 16, rpb, io, False, False, async_load)
    assert has_async(64, F32, F32, 1)
    assert has_async(64, F32, F32, 4)                 # stride 32: every region on 16 bytes
    assert not has_async(64, F32, F32, 1, False)      # the caller's row is not 16-byte aligned
    assert not has_async(64, F64, F64, 1)
    assert not has_async(64, F32, F16, 1)
    assert "cp.async" not in rf.emit_rfft_shared(15, [5, 3], F32, 16, 1, F32, True, False, True)


def test_element_loads_give_the_same_numbers_as_async_copies():
    x = real_rows((3, 64), False, 1)
    a = run_shared(64, F32, F32, False, x, 16, 1, True)
    b = run_shared(64, F32, F32, False, x, 16, 1, False)
    assert np.array_equal(a, b)


def test_padded_layout_takes_element_loads_in_a_fresh_process():
    out = ok(run_py("""
        import _rfft_hooks as rf
        s = rf.emit_rfft_shared(64, rf.factorize(32), 1, 16, 1, 1, False, False, True)
        print("cp.async" in s, "((i)>>4)" in s)
    """, env={"ORVANE_MIXPAD": "1"}))
    assert out.split() == ["False", "True"]


# Bluestein real kernels, one row per transform.

def run_bluestein(N, dt, inverse, data):
    hooks.ensure_context(0)
    L = N if N % 2 else N // 2  # an even row as its N/2 sample pairs
    plan = rf.bluestein_plan(N, inverse, dt, 10**9)
    M, tpf = plan["M"], plan["tpf"]
    # An odd row convolves only over its K = (N + 1) / 2 bins: the filter
    # holds lags -(N-1)..K-1 forward, -(K-1)..N-1 inverse; M >= N + K - 1
    # keeps them apart.
    K = (N + 1) // 2 if N % 2 else L
    assert M >= L + K - 1
    pos, neg = (L, K) if inverse else (K, L)
    src = rf.emit_rfft_bluestein(N, M, rf.factorize(M), dt, tpf, 1, inverse)
    name = "orvane_irfft" if inverse else "orvane_rfft"
    fn = _fn(src, name)
    s = -1.0 if not inverse else 1.0
    k = np.arange(L)
    chirp = np.exp(1j * s * np.pi * ((k * k) % (2 * L)) / L)
    f = np.zeros(M, complex)
    f[0] = np.conj(chirp[0])
    f[1:pos] = np.conj(chirp[1:pos])
    f[M - neg + 1:] = np.conj(chirp[1:neg])[::-1]
    filt = np.fft.fft(f)
    cd = np.complex128 if dt == F64 else np.complex64
    B, nb = data.shape[0], N // 2 + 1
    xin = data.astype(cd) if inverse else data.astype(_np(dt))
    count = B * N if inverse else B * nb * 2
    bufs = [_upload(xin), None, _tw(M, dt), _upload(chirp.astype(cd)), _upload(filt.astype(cd))]
    bufs[1] = hooks.raw_alloc(count * np.dtype(_np(dt)).itemsize)
    shared = rf.bluestein_plan(N, inverse, dt, 10**9)["shared"]
    scale = 1.0 / L if inverse else 1.0
    hooks.launch(fn, B, 1, tpf, shared,
                 [("p", bufs[0]), ("p", bufs[1]), ("p", bufs[2]), ("p", bufs[3]), ("p", bufs[4]),
                  ("p", struct.unpack("<Q", struct.pack("<d", scale))[0]) if dt == F64 else ("f", scale),
                  ("i", B)], name, 0)
    got = _get(bufs[1], _np(dt), count)
    for p in bufs:
        hooks.raw_free(p)
    return got.reshape(B, N) if inverse else (got[0::2] + 1j * got[1::2]).reshape(B, nb)


@pytest.mark.parametrize("N", [5, 41, 46])
@pytest.mark.parametrize("dt", [F64, F32])
@pytest.mark.parametrize("B", [1, 4, 5])
def test_bluestein_forward_and_inverse(N, dt, B):
    x = real_rows((B, N), dt == F16, N * B)
    X = run_bluestein(N, dt, False, x)
    tol = (1e-12 if dt == F64 else 3e-6) * np.log2(4 * N) * 4
    assert np.max(np.abs(X - np.fft.rfft(x, axis=1))) <= tol * np.max(np.abs(X))
    # Non-Hermitian input: the imaginary parts of DC and Nyquist, which a
    # real row has not, are ignored.
    S = real_spectrum(B, N, dt == F16, N + B)
    y = run_bluestein(N, dt, True, S)
    assert np.max(np.abs(y - np.fft.irfft(S, n=N, axis=1))) <= tol * np.max(np.abs(y))


# The fused mirror stage of the long real FFT.

def _stage1(x, m1, m2):
    """The four-step stage-1 intermediate of the sample pairs of each row:
    element (c, k2) at c m2 + k2, twiddled by exp(-2 pi i c k2 / M)."""
    M = m1 * m2
    z = x[:, 0::2] + 1j * x[:, 1::2]
    cols = z.reshape(-1, m2, m1)                       # z[j2 m1 + c] at [j2, c]
    F = np.fft.fft(cols, axis=1)                       # over j2: [k2, c]
    c, k2 = np.arange(m1)[None, :], np.arange(m2)[:, None]
    F = F * np.exp(-2j * np.pi * c * k2 / M)[None]
    return np.transpose(F, (0, 2, 1)).reshape(-1, M)   # [c, k2] row-major


@pytest.mark.parametrize("m1, m2, T", [(4, 8, 2), (8, 8, 4), (3, 6, 1), (5, 2, 1), (4, 12, 2)])
@pytest.mark.parametrize("dt, io", [(F64, F64), (F32, F32), (F32, F16)])
def test_mirror_stage_writes_every_bin_once(m1, m2, T, dt, io):
    hooks.ensure_context(0)
    M, B = m1 * m2, 3
    N = 2 * M
    x = real_rows((B, N), False, M)
    mid = _stage1(x, m1, m2).astype(np.complex128 if dt == F64 else np.complex64)
    tpf = 128
    src = rf.emit_rfft_mirror2(M, m1, m2, T, tpf, dt, io)
    fn = _fn(src, "orvane_rfft2")
    io = io if io == F16 else dt
    zp, tw = _upload(mid), _tw(N, dt)
    count = B * (M + 1) * 2
    op = hooks.raw_alloc(count * np.dtype(_np(io)).itemsize)
    # NaN everywhere first: a bin nobody writes stays NaN.
    hooks.htod(op, np.full(count, np.nan, _np(io)).tobytes())
    elems = 2 * T * m1
    shared = (elems + ((elems - 1) >> 4) + 1) * (16 if dt == F64 else 8)
    hooks.launch(fn, m2 // (2 * T) + 1, B, tpf, shared, [("p", zp), ("p", op), ("p", tw), ("i", B)],
                 "orvane_rfft2", 0)
    got = _get(op, _np(io), count)
    got = (got[0::2] + 1j * got[1::2]).reshape(B, M + 1)
    for p in (zp, tw, op):
        hooks.raw_free(p)
    want = np.fft.rfft(x, axis=1)
    assert not np.isnan(got).any()
    tol = 3e-3 if io == F16 else (1e-12 if dt == F64 else 3e-6)
    assert np.max(np.abs(got - want)) <= tol * np.log2(N) * np.max(np.abs(want))


def test_mirror_stage_store_guards():
    src = rf.emit_rfft_mirror2(32, 4, 8, 2, 128, F32, F32)
    assert "if (c <= 4) ob[k] =" in src
    assert "if ((c > 0 && c < 4) || (c == 0 && k1 == 0)) {" in src


@pytest.mark.parametrize("N, dt", [(621, F64), (621, F32), (5, F64), (41, F32), (2858, F64)])
@pytest.mark.parametrize("inverse", [False, True])
def test_bluestein_kernel_indexes_the_shared_memory_its_driver_sizes(N, dt, inverse):
    plan = rf.bluestein_plan(N, inverse, dt, 10**9)
    src = rf.emit_rfft_bluestein(N, plan["M"], rf.factorize(plan["M"]), dt, plan["tpf"], 1, inverse)
    shift = 3 if dt == F64 else 4
    assert "#define SHP(i) ((i)+((i)>>%d))\n" % shift in src
    elems = plan["shared"] // (16 if dt == F64 else 8)
    assert "cplx* bufA = shbuf + (threadIdx.x / TPF) * %d;" % elems in src
    # The highest index the kernel touches lies inside the row.
    M = plan["M"]
    assert (M - 1) + ((M - 1) >> shift) < elems


# Odd rows whose subsequences share half-length transforms: each decimation
# radix, a length no small radix divides (left whole), direct sub-lengths,
# several rows per block (each row's bins from its own samples only).
@pytest.mark.parametrize("n, tpf, rpb", [(9, 8, 1), (33, 16, 2), (35, 16, 3), (143, 32, 2), (169, 32, 1),
                                         (1001, 128, 1), (1001, 64, 2), (201, 64, 1), (17 * 19, 64, 1)])
@pytest.mark.parametrize("dt, io", [(F64, F64), (F32, F32), (F32, F16)])
def test_shared_forward_odd_rows_split(n, tpf, rpb, dt, io):
    B = 2 * rpb + 1
    x = real_rows((B, n), io == F16, 3 * n + B)
    x[1] = 0.0
    want = np.fft.rfft(x, axis=1)
    got = run_shared(n, dt, io, False, x, tpf, rpb)
    assert np.max(np.abs(got - want)) <= _tol(dt, io, n) * np.max(np.abs(want))
    assert np.all(got[1] == 0) and np.all(got[:, 0].imag == 0)
