"""The GPU batched complex FFT on the stand-in: fft_run and fft_raw against
numpy.fft, their argument checks, and the per-thread launch records."""
import threading

import numpy as np
import pytest

from cuda_helpers import download as get, hooks, need_devices, ok, run_py, standin_only

_cuda = pytest.importorskip("orvane._cuda")

MISSING = "not built into this tree"


@pytest.fixture(autouse=True)
def device0():
    hooks.ensure_context(0)


def routed(fn):
    """Runs fn; skips when a kernel family it routes to is not in this tree."""
    try:
        return fn()
    except RuntimeError as e:
        if MISSING in str(e):
            pytest.skip(str(e))
        raise


def put(a):
    a = np.ascontiguousarray(a)
    p = hooks.dev_alloc(max(a.nbytes, 1), 0)
    hooks.htod(p, a.tobytes())
    return p


def rows(B, N, dtype, seed=0):
    rng = np.random.default_rng(seed + 7 * N + B)
    return (rng.standard_normal((B, N)) + 1j * rng.standard_normal((B, N))).astype(dtype)


def ref(x, inverse):
    x = x.astype(np.complex128)
    return np.fft.ifft(x, axis=1) if inverse else np.fft.fft(x, axis=1)


def tol(N, prec):
    lg = max(1.0, np.log2(max(N, 2)))
    return {2: 1e-12 * lg, 1: 3e-6 * lg, 0: 3e-3 * lg}[prec]


def check_close(got, want, N, prec):
    scale = np.max(np.abs(want)) + 1e-30
    err = np.max(np.abs(got.astype(np.complex128) - want)) / scale
    assert err < tol(N, prec), (N, prec, err)


# --- fft_run: dtype rules, shapes, messages --------------------------------


@pytest.mark.parametrize("bad", [np.zeros(4, np.complex64), np.zeros((2, 2, 2), np.complex64),
                                 np.array([["a", "b"]])])
def test_fft_run_refuses_what_is_not_rows_of_complex(bad):
    with pytest.raises(ValueError, match=r"fft: x must be \[B, N\] complex"):
        _cuda.fft_run(bad, False)


def test_fft_run_takes_arrays_only():
    with pytest.raises(TypeError):
        _cuda.fft_run([[1.0, 2.0]], False)


@pytest.mark.parametrize("shape", [(0, 8), (3, 0)])
@pytest.mark.parametrize("dtype,out", [(np.complex128, np.complex128), (np.float64, np.complex64)])
def test_fft_run_empty_gives_empty(shape, dtype, out):
    r = _cuda.fft_run(np.zeros(shape, dtype), False)
    assert r.shape == shape and r.dtype == out


@pytest.mark.parametrize("dtype,out", [(np.complex128, np.complex128), (np.complex64, np.complex64),
                                       (np.float64, np.complex64), (np.float32, np.complex64),
                                       (np.int16, np.complex64)])
def test_fft_run_precision_follows_the_dtype(dtype, out):
    x = (np.arange(24).reshape(3, 8) % 5).astype(dtype)
    r = routed(lambda: _cuda.fft_run(x, False))
    assert r.dtype == out and r.shape == (3, 8) and r.flags.c_contiguous
    check_close(r, ref(x, False), 8, 2 if out == np.complex128 else 1)
    back = _cuda.fft_run(r, True)
    check_close(back, x.astype(np.complex128), 8, 2 if out == np.complex128 else 1)


def test_fft_run_non_contiguous_and_byte_swapped_inputs():
    x = rows(6, 12, np.complex128)
    t = np.ascontiguousarray(x.T).T  # same values, Fortran order
    check_close(routed(lambda: _cuda.fft_run(t, False)), ref(x, False), 12, 2)
    swapped = x.astype(x.dtype.newbyteorder())
    r = _cuda.fft_run(swapped, False)
    assert r.dtype == np.complex64  # not numpy's own complex128 descriptor


# --- fft_raw: pointer, size and prec checks --------------------------------


def test_fft_raw_empty_batch_returns_before_any_check():
    _cuda.fft_raw(0, 0, 0, 64, False, 1, 0, 0)
    _cuda.fft_raw(0, 0, -3, 64, False, 1, 0, 0)


@pytest.mark.parametrize("prec,elem", [(2, 16), (1, 8), (0, 4), (5, 8), (-1, 8)])
def test_fft_raw_checks_pointers_and_sizes(prec, elem):
    B, N = 3, 64
    good = hooks.dev_alloc(B * N * elem, 0)
    short = hooks.raw_alloc(B * N * elem - 8)
    try:
        with pytest.raises(ValueError, match="fft: x_ptr: null device pointer"):
            _cuda.fft_raw(0, good, B, N, False, prec, 0, 0)
        with pytest.raises(ValueError, match="fft: out_ptr: null device pointer"):
            _cuda.fft_raw(good, 0, B, N, False, prec, 0, 0)
        with pytest.raises(ValueError, match="fft: out_ptr: the buffer holds"):
            _cuda.fft_raw(good, short, B, N, False, prec, 0, 0)
        with pytest.raises(ValueError, match="fft: n must be at least 1"):
            _cuda.fft_raw(good, good, B, 0, False, prec, 0, 0)
        with pytest.raises(ValueError, match="fft: batch exceeds 2147483647 rows"):
            _cuda.fft_raw(good, good, 2**31, N, False, prec, 0, 0)
    finally:
        hooks.dev_release(good, 0)
        hooks.raw_free(short)


def test_fft_raw_argument_types():
    with pytest.raises(TypeError):
        _cuda.fft_raw(-1, 0, 1, 8, False, 1, 0, 0)
    with pytest.raises(TypeError):
        _cuda.fft_raw(0, 0, 1, 8.0, False, 1, 0, 0)


@standin_only
def test_fft_raw_refuses_a_pointer_of_another_device():
    need_devices(2)
    hooks.ensure_context(1)
    p1 = hooks.raw_alloc(64 * 8)
    hooks.ensure_context(0)
    p0 = hooks.dev_alloc(64 * 8, 0)
    try:
        with pytest.raises(ValueError, match="fft: x_ptr: pointer is on device 1"):
            _cuda.fft_raw(p1, p0, 1, 64, False, 1, 0, 0)
    finally:
        hooks.dev_release(p0, 0)
        hooks.ensure_context(1)
        hooks.raw_free(p1)
        hooks.ensure_context(0)


# --- numerics against numpy -------------------------------------------------

NUMERIC_N = [1, 2, 3, 8, 12, 15, 17, 34, 64, 90, 96, 97, 100, 121, 169, 256, 272, 289, 343, 441, 512,
             625, 720, 1000, 1009, 1024, 1200, 1331, 2048, 4096, 4608, 8191, 8192, 16384, 32768, 65536,
             2 * 509]
DT = {2: np.complex128, 1: np.complex64, 0: np.complex64}


def raw_run(x, prec, inverse, in_place, dev=0):
    B, N = x.shape
    hooks.ensure_context(dev)
    if prec == 0:
        host = np.empty((B, N, 2), np.float16)
        host[..., 0], host[..., 1] = x.real, x.imag
    else:
        host = x.astype(DT[prec])
    px = put(host)
    py = px if in_place else hooks.dev_alloc(host.nbytes, 0)
    try:
        routed(lambda: _cuda.fft_raw(px, py, B, N, inverse, prec, dev, 0))
        hooks.ensure_context(dev)
        hooks.synchronize()
        if prec == 0:
            h = get(py, (B, N, 2), np.float16).astype(np.float64)
            return h[..., 0] + 1j * h[..., 1]
        return get(py, (B, N), DT[prec])
    finally:
        hooks.ensure_context(dev)
        hooks.dev_release(px, 0)
        if not in_place:
            hooks.dev_release(py, 0)
        hooks.ensure_context(0)


@pytest.mark.parametrize("N", NUMERIC_N)
@pytest.mark.parametrize("prec", [2, 1, 0])
def test_fft_raw_matches_numpy(N, prec):
    B = 3
    x = rows(B, N, np.complex128)
    for inverse, in_place in [(False, False), (True, True)]:
        got = raw_run(x, prec, inverse, in_place)
        xin = x if prec else (x.real.astype(np.float16).astype(np.float64)
                              + 1j * x.imag.astype(np.float16).astype(np.float64))
        want = ref(xin, inverse)
        check_close(got, want, N, prec)


# Products of primes above 13 once made one thread's straight-line stage of
# hundreds of points: 34357 = 17 43 47 (four steps of 731 and 47), 4757 =
# 67 71 in one kernel.
@pytest.mark.parametrize("N", [34357, 4757])
def test_fft_raw_lengths_with_long_prime_products(N):
    x = rows(2, N, np.complex128)
    check_close(raw_run(x, 1, False, False), ref(x, False), N, 1)


@pytest.mark.parametrize("N,prec", [(17, 1), (97, 2), (97, 0)])
def test_batches_beyond_grid_y(N, prec):
    B = 65537
    x = rows(B, N, np.complex128)
    if prec == 0:
        x = x.astype(np.complex64).view(np.float32).astype(np.float16).astype(np.float32).view(np.complex64)
    check_close(raw_run(x, prec, False, False), ref(x, False), N, prec)


def test_records_of_two_threads():
    # Each thread keeps its own launch records; both give the same numbers.
    x = rows(2, 4096, np.complex64)
    first = raw_run(x, 1, False, False)
    out = {}

    def other():
        hooks.ensure_context(0)
        out["r"] = raw_run(x, 1, False, False)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    check_close(first, ref(x, False), 4096, 1)
    check_close(out["r"], ref(x, False), 4096, 1)


@standin_only
def test_memo_hit_makes_its_device_current():
    need_devices(2)
    x = rows(2, 4096, np.complex64)
    raw_run(x, 1, False, False)  # record of device 0 on this thread
    hooks.ensure_context(1)
    got = raw_run_current_device_0(x)
    check_close(got, ref(x, False), 4096, 1)
    assert hooks.current_device() == 0


def raw_run_current_device_0(x):
    # Buffers of device 0 while device 1's context is current: the record of
    # device 0 must make its own context current before launching.
    B, N = x.shape
    hooks.ensure_context(0)
    px = put(x)
    py = hooks.dev_alloc(x.nbytes, 0)
    hooks.ensure_context(1)
    try:
        routed(lambda: _cuda.fft_raw(px, py, B, N, False, 1, 0, 0))
        hooks.synchronize()
        return get(py, (B, N), np.complex64)
    finally:
        hooks.ensure_context(0)
        hooks.dev_release(px, 0)
        hooks.dev_release(py, 0)


@pytest.mark.parametrize("smem", [49152, 232448])
def test_single_and_multi_kernel_routes_agree(smem):
    code = f"""
        import numpy as np
        from orvane import _cuda
        rng = np.random.default_rng(1)
        # float: register, Bluestein (one kernel or global), mixed or
        # four-step by the limit; double: mixed or four-step, Bluestein.
        for N, dt, tol in ((8192, np.complex64, 4e-5), (8191, np.complex64, 4e-5),
                           (9000, np.complex64, 4e-5), (16384, np.complex64, 4e-5),
                           (4608, np.complex128, 2e-11), (1009, np.complex128, 2e-11)):
            x = (rng.standard_normal((2, N)) + 1j * rng.standard_normal((2, N))).astype(dt)
            for inv in (False, True):
                r = _cuda.fft_run(x, inv)
                xd = x.astype(np.complex128)
                w = np.fft.ifft(xd, axis=1) if inv else np.fft.fft(xd, axis=1)
                err = np.max(np.abs(r - w)) / np.max(np.abs(w))
                assert err < tol, (N, inv, err)
        print("ok")
    """
    p = run_py(code, env={"CUDASIM_SMEM_OPTIN": str(smem)})
    if MISSING in p.stderr:
        pytest.skip("kernel families not in this tree")
    assert "ok" in ok(p)


@pytest.mark.parametrize("N,prec,B", [(96, 1, 9), (121, 2, 9), (169, 2, 13), (343, 2, 7), (1000, 1, 2)])
def test_rows_per_block_plus_one(N, prec, B):
    # The last block holds one row; the others must not be written past it.
    x = rows(B, N, np.complex128)
    check_close(raw_run(x, prec, False, False), ref(x, False), N, prec)


@standin_only
@pytest.mark.parametrize("N,prec", [(4096, 1), (64, 2), (1024, 0)])
def test_second_device_has_its_own_records(N, prec):
    need_devices(2)
    x = rows(3, N, np.complex128)
    xin = x if prec else (x.real.astype(np.float16).astype(np.float64)
                          + 1j * x.imag.astype(np.float16).astype(np.float64))
    for dev in (0, 1, 0, 1):
        check_close(raw_run(x, prec, False, False, dev=dev), ref(xin, False), N, prec)


@pytest.mark.parametrize("N", [1024, 4096, 97, 65536])
@pytest.mark.parametrize("offset", [8, 4])
def test_rows_off_the_16_byte_boundary(N, offset):
    # 8: a legal float2 row start that no float4 may read; 4: not even an
    # element boundary (the driver copies such rows through its own blocks).
    B = 2
    x = rows(B, N, np.complex64)
    nbytes = x.nbytes
    px = hooks.dev_alloc(nbytes + 16, 0)
    py = hooks.dev_alloc(nbytes + 16, 0)
    try:
        hooks.htod(px + offset, x.tobytes())
        _cuda.fft_raw(px + offset, py + offset, B, N, False, 1, 0, 0)
        _cuda.fft_raw(px + offset, px + offset, B, N, True, 1, 0, 0)  # in place, inverse
        hooks.synchronize()
        check_close(get(py + offset, (B, N), np.complex64), ref(x, False), N, 1)
        check_close(get(px + offset, (B, N), np.complex64), ref(x, True), N, 1)
    finally:
        hooks.dev_release(px, 0)
        hooks.dev_release(py, 0)
