"""GPU FFT convolution end to end on the stand-in: `conv_run`,
`conv_cplx_run`, `conv_raw`, `conv_cplx_raw` and `conv_bwd_raw` against
`_cpu` and direct numpy sums (shared and paired kernel rows, wrap-around,
windows, odd and tiny FFT lengths, half I/O, rows past the grid's y extent),
the backward pass by the dot-product identity, and every refused size."""
import numpy as np
import pytest

from cuda_helpers import download as _download, hooks, upload as _upload

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

HALF, SINGLE, DOUBLE = 0, 1, 2
rng = np.random.default_rng(77)


def rows(R, n, dtype=np.float64, cplx=False):
    x = rng.standard_normal((R, n))
    if cplx:
        x = x + 1j * rng.standard_normal((R, n))
    return x.astype(dtype if not cplx else (np.complex64 if dtype == np.float32 else np.complex128))


def circular(a, b, nf):
    """Length-nf circular convolution of zero-padded rows, b broadcast."""
    A = np.zeros((a.shape[0], nf), complex)
    A[:, :a.shape[1]] = a
    B = np.zeros((b.shape[0], nf), complex)
    B[:, :b.shape[1]] = b
    k = (np.arange(nf)[:, None] - np.arange(nf)[None, :]) % nf
    return np.einsum("rj,rtj->rt", A, B[:, k])


def tol(dtype):
    return 3e-5 if dtype in (np.float32, np.complex64) else 1e-11


# (R, Rb, n, m, nf, start, outlen): shared and paired b rows, the full linear
# result, wrap-around, a window starting late, odd lengths, tiny lengths.
CASES = [
    (4, 1, 20, 7, 26, 0, 26),
    (3, 3, 9, 9, 17, 0, 17),
    (2, 2, 12, 10, 15, 0, 15),
    (3, 1, 16, 5, 25, 3, 14),
    (2, 1, 7, 4, 11, 2, 9),
    (1, 1, 1, 1, 1, 0, 1),
    (2, 2, 2, 1, 2, 0, 2),
    (3, 1, 2, 2, 3, 1, 2),
    (2, 2, 3, 3, 3, 0, 3),
]


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("R,Rb,n,m,nf,start,outlen", CASES)
def test_run_equals_cpu_and_numpy(cplx, dtype, R, Rb, n, m, nf, start, outlen):
    a, b = rows(R, n, dtype, cplx), rows(Rb, m, dtype, cplx)
    gpu = (_cuda.conv_cplx_run if cplx else _cuda.conv_run)(a, b, nf, start, outlen)
    ref = (cpu.conv_cplx_run if cplx else cpu.conv_run)(a, b, nf, start, outlen)
    assert gpu.dtype == ref.dtype and gpu.shape == (R, outlen)
    want = circular(a, b, nf)[:, start:start + outlen]
    scale = max(1.0, np.abs(want).max())
    np.testing.assert_allclose(gpu, want if cplx else want.real, atol=tol(dtype) * scale * 4, rtol=0)
    np.testing.assert_allclose(gpu, ref, atol=tol(dtype) * scale * 4, rtol=0)


def test_run_precision_follows_a_and_real_input_to_complex():
    a, b = rows(2, 6), rows(1, 3)
    assert _cuda.conv_run(a.astype(np.float32), b, 8, 0, 8).dtype == np.float32
    assert _cuda.conv_run(a, b.astype(np.float32), 8, 0, 8).dtype == np.float64
    y = _cuda.conv_cplx_run(a, b, 8, 0, 8)
    assert y.dtype == np.complex128
    np.testing.assert_allclose(y.real, cpu.conv_run(a, b, 8, 0, 8), atol=1e-12)
    assert _cuda.conv_run(a, b, 8, 0, 0).shape == (2, 0)
    assert _cuda.conv_run(np.zeros((0, 6)), b, 8, 0, 8).shape == (0, 8)


def _io_types(prec, cplx):
    if cplx:
        return np.complex128 if prec == DOUBLE else np.complex64
    return {HALF: np.float16, SINGLE: np.float32, DOUBLE: np.float64}[prec]


def raw_call(fn, ins, out_shape, out_dtype, *args):
    hooks.ensure_context(0)
    ptrs = [_upload(x) for x in ins]
    op = hooks.raw_alloc(max(int(np.prod(out_shape)) * np.dtype(out_dtype).itemsize, 1))
    try:
        fn(*ptrs, op, *args)
        hooks.synchronize()
        return _download(op, out_shape, out_dtype)
    finally:
        for p in ptrs + [op]:
            hooks.raw_free(p)


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("prec", [HALF, SINGLE, DOUBLE])
@pytest.mark.parametrize("R,Rb,n,m,nf,start,outlen", [CASES[0], CASES[3], CASES[6], CASES[7]])
def test_raw_equals_cpu(cplx, prec, R, Rb, n, m, nf, start, outlen):
    io = _io_types(prec, cplx)
    a, b = rows(R, n, cplx=cplx).astype(io), rows(Rb, m, cplx=cplx).astype(io)
    fn = _cuda.conv_cplx_raw if cplx else _cuda.conv_raw
    got = raw_call(fn, [a, b], (R, outlen), io, R, Rb, n, m, nf, start, outlen, prec)
    # The reference sees exactly the values the device read.
    ref = (cpu.conv_cplx_run if cplx else cpu.conv_run)(a.astype(np.complex128 if cplx else np.float64),
                                                         b.astype(np.complex128 if cplx else np.float64),
                                                         nf, start, outlen)
    scale = max(1.0, np.abs(ref).max())
    t = 4e-3 if io == np.float16 else tol(io if not cplx else (np.float64 if prec == DOUBLE else np.float32))
    np.testing.assert_allclose(got.astype(ref.dtype), ref, atol=t * scale * 4, rtol=0)


def _bwd_ref(cplx, gy, w, nf, off, s0, sl, sum_rows):
    f = cpu.conv_cplx_bwd_run if cplx else cpu.conv_bwd_run
    return f(gy, w, nf, off, s0, sl, sum_rows)


# (R, Rw, leng, lenw, nf, off, sl_start, sl_len)
BWD = [
    (3, 1, 12, 5, 16, 0, 4, 12),
    (2, 2, 9, 9, 17, 3, 0, 17),
    (3, 3, 4, 2, 5, 1, 1, 3),
    (2, 1, 2, 2, 3, 0, 0, 3),
    (3, 2, 6, 3, 8, 1, 0, 8),  # w rows neither 1 nor R: row 0 serves every row
]


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("prec", [HALF, SINGLE, DOUBLE])
@pytest.mark.parametrize("sum_rows", [False, True])
@pytest.mark.parametrize("R,Rw,leng,lenw,nf,off,s0,sl", BWD)
def test_backward_raw_equals_cpu(cplx, prec, sum_rows, R, Rw, leng, lenw, nf, off, s0, sl):
    io = _io_types(prec, cplx)
    gy, w = rows(R, leng, cplx=cplx).astype(io), rows(Rw, lenw, cplx=cplx).astype(io)
    out_rows = 1 if sum_rows else R
    got = raw_call(_cuda.conv_bwd_raw, [gy, w], (out_rows, sl), io, R, Rw, leng, lenw, nf, off, s0, sl,
                   int(sum_rows), int(cplx), prec)
    wide = np.complex128 if cplx else np.float64
    ref = _bwd_ref(cplx, gy.astype(wide), w.astype(wide), nf, off, s0, sl, sum_rows)
    scale = max(1.0, np.abs(ref).max())
    t = 4e-3 if io == np.float16 else tol(np.float64 if prec == DOUBLE else np.float32)
    np.testing.assert_allclose(got.astype(ref.dtype), ref, atol=t * scale * 4, rtol=0)


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("R,Rb,n,m,nf,start,outlen", [(3, 1, 6, 4, 16, 3, 8), (2, 2, 5, 3, 7, 2, 5)])
def test_backward_is_the_adjoint_of_the_forward(cplx, R, Rb, n, m, nf, start, outlen):
    """<g, conv(a, b)> = <bwd(g, b), a>: the gradient of the window with
    respect to a correlates g, placed at start - m + 1, with b."""
    a, b, g = rows(R, n, cplx=cplx), rows(Rb, m, cplx=cplx), rows(R, outlen, cplx=cplx)
    y = (_cuda.conv_cplx_run if cplx else _cuda.conv_run)(a, b, nf, start, outlen)
    off = start - m + 1
    ga = raw_call(_cuda.conv_bwd_raw, [g, b], (R, n), g.dtype, R, Rb, outlen, m, nf, off, 0, n, 0, int(cplx),
                  DOUBLE)
    lhs = np.vdot(y, g) if cplx else np.dot(y.ravel(), g.ravel())
    rhs = np.vdot(a, ga) if cplx else np.dot(a.ravel(), ga.ravel())
    assert abs(lhs - rhs) <= 1e-10 * (1 + abs(lhs))


def test_rows_past_the_grid_y_extent_are_sliced():
    R = 65537
    a, b = rows(R, 3), rows(1, 2)
    y = _cuda.conv_run(a, b, 4, 0, 4)
    np.testing.assert_allclose(y, cpu.conv_run(a, b, 4, 0, 4), atol=1e-12)
    bp = rows(R, 2)
    np.testing.assert_allclose(_cuda.conv_run(a, bp, 4, 1, 3), cpu.conv_run(a, bp, 4, 1, 3), atol=1e-12)
    got = raw_call(_cuda.conv_bwd_raw, [a, b], (1, 4), np.float64, R, 1, 3, 2, 4, 0, 0, 4, 1, 0, DOUBLE)
    np.testing.assert_allclose(got, cpu.conv_bwd_run(a, b, 4, 0, 0, 4, True), atol=1e-9)


BAD_FORWARD = [
    # (a shape, b shape, nf, start, outlen, message part)
    ((2, 8), (3, 4), 16, 0, 4, "conv: b rows must be 1 or match a"),
    ((8,), (1, 4), 16, 0, 4, "expected 2-D (rows, samples) arrays"),
    ((2, 8), (1, 4), 0, 0, 0, "conv: nf must be in [1, 2147483647], got 0"),
    ((2, 8), (1, 4), 2**31, 0, 4, "nf must be in"),
    ((2, 8), (1, 4), 7, 0, 4, "conv: a rows of 8 samples do not fit nf = 7"),
    ((2, 3), (1, 9), 8, 0, 4, "conv: b rows of 9 samples do not fit nf = 8"),
    ((2, 8), (1, 4), 11, 8, 4, "conv: window [8, 8 + 4) must lie within [0, nf = 11)"),
    ((2, 8), (1, 4), 11, -1, 4, "must lie within"),
    ((2, 8), (1, 4), 11, 2**62, 2**62, "must lie within"),
    ((2, 8), (1, 4), 11, 0, -1, "conv: window length must not be negative, got -1"),
]


@pytest.mark.parametrize("fn", ["conv_run", "conv_cplx_run"])
@pytest.mark.parametrize("ash,bsh,nf,start,outlen,msg", BAD_FORWARD)
def test_run_refuses_bad_sizes(fn, ash, bsh, nf, start, outlen, msg):
    with pytest.raises(ValueError) as e:
        getattr(_cuda, fn)(np.ones(ash), np.ones(bsh), nf, start, outlen)
    assert msg in str(e.value)


@pytest.mark.parametrize("fn", ["conv_raw", "conv_cplx_raw"])
@pytest.mark.parametrize("R,Rb,n,m,nf,start,outlen,msg", [
    (2, 3, 8, 4, 16, 0, 4, "conv: b rows must be 1 or match a"),
    (2, 1, 8, 4, 0, 0, 4, "nf must be in"),
    (2, 1, 8, 4, 7, 0, 4, "a rows of 8 samples do not fit nf = 7"),
    (2, 1, -1, 4, 7, 0, 4, "conv: a rows must not have a negative length"),
    (2, 1, 3, 9, 8, 0, 4, "b rows of 9 samples do not fit nf = 8"),
    (2, 1, 8, 4, 11, 8, 4, "window [8, 8 + 4) must lie within [0, nf = 11)"),
    (2**31, 1, 8, 4, 16, 0, 4, "conv: rows must not exceed 2147483647"),
])
def test_raw_refuses_bad_sizes_before_touching_pointers(fn, R, Rb, n, m, nf, start, outlen, msg):
    with pytest.raises(ValueError) as e:
        getattr(_cuda, fn)(0, 0, 0, R, Rb, n, m, nf, start, outlen, SINGLE)
    assert msg in str(e.value)


@pytest.mark.parametrize("R,Rw,leng,lenw,nf,off,s0,sl,msg", [
    (2, 0, 8, 4, 16, 0, 0, 4, "conv: w must have at least one row"),
    (2, 1, 8, 4, 2**31, 0, 0, 4, "nf must be in"),
    (2, 1, 8, 17, 16, 0, 0, 4, "w rows of 17 samples do not fit nf = 16"),
    (2, 1, 8, 4, 16, 9, 0, 4, "gy rows of 8 samples placed at off = 9 must lie within [0, nf = 16)"),
    (2, 1, 8, 4, 16, -1, 0, 4, "placed at off = -1"),
    (2, 1, 8, 4, 16, 0, 13, 4, "window [13, 13 + 4) must lie within"),
    (2, 1, 8, 4, 16, 0, 0, -1, "window length must not be negative"),
])
def test_backward_raw_refuses_bad_sizes(R, Rw, leng, lenw, nf, off, s0, sl, msg):
    with pytest.raises(ValueError) as e:
        _cuda.conv_bwd_raw(0, 0, 0, R, Rw, leng, lenw, nf, off, s0, sl, 0, 0, SINGLE)
    assert msg in str(e.value)


def test_raw_empty_calls_return_and_zero_pointers_are_refused():
    hooks.ensure_context(0)
    # Nothing to write: no launch, no pointer is looked at.
    _cuda.conv_raw(0, 0, 0, 0, 1, 8, 4, 16, 0, 4, SINGLE)
    _cuda.conv_raw(0, 0, 0, 3, 1, 8, 4, 16, 0, 0, SINGLE)
    _cuda.conv_cplx_raw(0, 0, 0, -2, 1, 8, 4, 16, 0, 4, DOUBLE)
    _cuda.conv_bwd_raw(0, 0, 0, 0, 1, 8, 4, 16, 0, 0, 4, 0, 0, SINGLE)
    # A sum over no rows is a row of zeros.
    out = _upload(np.full(4, 7.0))
    try:
        _cuda.conv_bwd_raw(0, 0, out, 0, 1, 8, 4, 16, 0, 0, 4, 1, 0, DOUBLE)
        hooks.synchronize()
        assert not _download(out, (4,), np.float64).any()
    finally:
        hooks.raw_free(out)
    a = _upload(np.ones(16, np.float32))
    try:
        with pytest.raises(ValueError, match="conv: y_ptr"):
            _cuda.conv_raw(a, a, 0, 2, 1, 8, 4, 16, 0, 4, SINGLE)
        with pytest.raises(ValueError, match="conv: a_ptr"):
            _cuda.conv_raw(a, a, a, 4, 1, 8, 4, 16, 0, 4, SINGLE)  # 128 bytes in 64
        with pytest.raises(ValueError, match="conv: out_ptr"):
            _cuda.conv_bwd_raw(a, a, 0, 2, 1, 8, 4, 16, 0, 0, 4, 1, 0, SINGLE)
    finally:
        hooks.raw_free(a)


def test_run_refuses_half_input():
    with pytest.raises(TypeError, match="float16 input is not supported here; cast to float32"):
        _cuda.conv_run(np.ones((1, 4), np.float16), np.ones((1, 2)), 5, 0, 5)
    with pytest.raises(TypeError, match="float16"):
        _cuda.conv_cplx_run(np.ones((1, 4), np.float16), np.ones((1, 2)), 5, 0, 5)
