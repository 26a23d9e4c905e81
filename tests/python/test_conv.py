"""FFT convolution of row sets and its backward pass, against scipy and direct
numpy sums; the size checks that keep every copy inside the padded rows."""
import numpy as np
import pytest
import scipy.signal as ss

import orvane._cpu as cpu

rng = np.random.default_rng(1234)


def rows(R, n, dtype=np.float64, cplx=False):
    x = rng.standard_normal((R, n))
    if cplx:
        x = x + 1j * rng.standard_normal((R, n))
        dtype = np.complex64 if dtype == np.float32 else np.complex128
    return x.astype(dtype)


def circular(a, b, nf):
    """Circular convolution of length nf of zero-padded rows (b broadcast)."""
    A = np.zeros((a.shape[0], nf), complex)
    A[:, :a.shape[1]] = a
    B = np.zeros((b.shape[0], nf), complex)
    B[:, :b.shape[1]] = b
    out = np.zeros_like(A)
    for t in range(nf):
        out[:, t] = np.sum(A * B[:, (t - np.arange(nf)) % nf], axis=1)
    return out


def tol(dtype):
    return 2e-5 if dtype in (np.float32, np.complex64) else 1e-11


@pytest.mark.parametrize("fn,cplx", [(cpu.conv_run, False), (cpu.conv_cplx_run, True)])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("R,Rb,n,m", [(4, 1, 50, 9), (3, 3, 17, 17), (1, 1, 1, 1), (5, 5, 64, 3)])
def test_forward_matches_fftconvolve(fn, cplx, dtype, R, Rb, n, m):
    a, b = rows(R, n, dtype, cplx), rows(Rb, m, dtype, cplx)
    full = n + m - 1
    ref = ss.fftconvolve(a.astype(complex if cplx else float), b, axes=-1)
    # Exact-length and padded FFTs, full result and an inner window.
    for nf, start, outlen in [(full, 0, full), (full + 13, 0, full), (full + 5, 2, max(full - 4, 0))]:
        y = fn(a, b, nf, start, outlen)
        assert y.shape == (R, outlen)
        want = ref[:, start:start + outlen]
        scale = np.abs(ref).max()
        np.testing.assert_allclose(y, want, atol=tol(dtype) * scale * 10, rtol=0)
    exp = (np.complex128 if dtype == np.float64 else np.complex64) if cplx else dtype
    assert y.dtype == exp


@pytest.mark.parametrize("fn,cplx", [(cpu.conv_run, False), (cpu.conv_cplx_run, True)])
@pytest.mark.parametrize("R,Rb,n,m,nf", [(3, 1, 20, 9, 20), (2, 2, 12, 12, 15), (1, 1, 7, 5, 8)])
def test_forward_wraps_when_short(fn, cplx, R, Rb, n, m, nf):
    a, b = rows(R, n, cplx=cplx), rows(Rb, m, cplx=cplx)
    y = fn(a, b, nf, 0, nf)
    want = circular(a, b, nf)
    np.testing.assert_allclose(y, want if cplx else want.real, atol=1e-11)


def test_forward_precision_and_conversion():
    a32, b64 = rows(2, 10, np.float32), rows(1, 4)
    assert cpu.conv_run(a32, b64, 13, 0, 13).dtype == np.float32
    assert cpu.conv_cplx_run(rows(2, 10), b64, 13, 0, 13).dtype == np.complex128
    assert cpu.conv_cplx_run(a32, b64, 13, 0, 13).dtype == np.complex64
    # Real data as complex gives the real result; lists and int arrays convert.
    a, b = rows(3, 9), rows(1, 4)
    np.testing.assert_allclose(cpu.conv_cplx_run(a, b, 12, 0, 12).imag, 0, atol=1e-12)
    np.testing.assert_allclose(cpu.conv_cplx_run(a, b, 12, 0, 12).real,
                               cpu.conv_run(a, b, 12, 0, 12), atol=1e-12)
    y = cpu.conv_run([[1.0, 2.0, 3.0]], np.array([[0, 1]]), 4, 0, 4)
    assert y.dtype == np.float64
    np.testing.assert_allclose(y, [[0.0, 1.0, 2.0, 3.0]], atol=1e-12)
    y = cpu.conv_run(np.array([[1, 2, 3]], np.int16), [[0.0, 1.0]], 4, 0, 4)
    assert y.dtype == np.float32
    np.testing.assert_allclose(y, [[0.0, 1.0, 2.0, 3.0]], atol=1e-6)


def test_forward_shift_kernel_and_empty():
    a = rows(2, 6)
    d = np.zeros((1, 4)); d[0, 3] = 1.0
    y = cpu.conv_run(a, d, 9, 1, 8)
    want = np.zeros((2, 8)); want[:, 2:8] = a
    np.testing.assert_allclose(y, want, atol=1e-12)
    assert cpu.conv_run(a, d, 9, 0, 0).shape == (2, 0)
    assert cpu.conv_run(np.zeros((0, 5)), d, 9, 0, 3).shape == (0, 3)


def correlate_rows(g, w, n_out):
    """out[r][i] = sum_t g[r][t] * conj(w[r or 0][t - i]) for i < n_out."""
    out = np.zeros((g.shape[0], n_out), complex)
    for r in range(g.shape[0]):
        wr = w[r if w.shape[0] == g.shape[0] else 0]
        for i in range(n_out):
            for k in range(len(wr)):
                if 0 <= i + k < g.shape[1]:
                    out[r, i] += g[r, i + k] * np.conj(wr[k])
    return out


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("R,Rb,n,m,pad", [(3, 1, 16, 5, 0), (2, 2, 9, 9, 7), (1, 1, 4, 6, 3)])
def test_backward_is_the_adjoint(cplx, dtype, R, Rb, n, m, pad):
    fwd = cpu.conv_cplx_run if cplx else cpu.conv_run
    bwd = cpu.conv_cplx_bwd_run if cplx else cpu.conv_bwd_run
    a, b = rows(R, n, dtype, cplx), rows(Rb, m, dtype, cplx)
    full = n + m - 1
    nf = full + pad
    g = rows(R, full, dtype, cplx)
    y = fwd(a, b, nf, 0, full)

    def inner(u, v):
        return np.sum((np.conj(u) * v).real, dtype=np.float64)

    # Gradient with respect to a: the gradient correlated with b.
    ga = bwd(g, b, nf, 0, m - 1, n, False)
    assert ga.shape == (R, n)
    t = tol(dtype) * 50 * np.sqrt(R * full)
    assert abs(inner(g, y) - inner(ga, a)) <= t * (abs(inner(g, y)) + 1)
    np.testing.assert_allclose(ga, correlate_rows(g, b, n) if cplx else correlate_rows(g, b, n).real,
                               atol=t)
    # Gradient with respect to b, summed over the rows it was broadcast to.
    gb = bwd(g, a, nf, 0, n - 1, m, Rb == 1)
    assert gb.shape == ((1, m) if Rb == 1 else (R, m))
    assert abs(inner(g, y) - inner(gb, b)) <= t * (abs(inner(g, y)) + 1)
    ref = correlate_rows(g, a, m)
    ref = ref.sum(axis=0, keepdims=True) if Rb == 1 else ref
    np.testing.assert_allclose(gb, ref if cplx else ref.real, atol=t)


def test_backward_pairing_offsets_and_conjugation():
    gy, w3, w2 = rows(3, 8), rows(3, 4), rows(2, 4)
    # Any row count other than R pairs every row with the first row of w.
    np.testing.assert_allclose(cpu.conv_bwd_run(gy, w2, 16, 0, 0, 16, False),
                               cpu.conv_bwd_run(gy, w2[:1], 16, 0, 0, 16, False), atol=1e-12)
    # Summed over one row equals the row itself; with no rows, zeros.
    one = cpu.conv_bwd_run(gy[:1], w3[:1], 16, 3, 1, 12, False)
    np.testing.assert_array_equal(cpu.conv_bwd_run(gy[:1], w3[:1], 16, 3, 1, 12, True), one)
    z = cpu.conv_bwd_run(np.zeros((0, 8)), w3, 16, 0, 0, 5, True)
    assert z.shape == (1, 5) and not z.any()
    # An identity kernel at offset off returns the gradient shifted by off.
    out = cpu.conv_bwd_run(gy, [[1.0]], 12, 2, 1, 11, False)
    want = np.zeros((3, 11)); want[:, 1:9] = gy
    np.testing.assert_allclose(out, want, atol=1e-12)
    # Complex: w = i v gives -i times the result for v; real data agrees with the real form.
    gc, v = rows(2, 8, cplx=True), rows(1, 4, cplx=True)
    r1 = cpu.conv_cplx_bwd_run(gc, 1j * v, 12, 0, 0, 12, False)
    np.testing.assert_allclose(r1, -1j * cpu.conv_cplx_bwd_run(gc, v, 12, 0, 0, 12, False), atol=1e-12)
    np.testing.assert_allclose(cpu.conv_cplx_bwd_run(gy, w3, 16, 0, 0, 16, True).real,
                               cpu.conv_bwd_run(gy, w3, 16, 0, 0, 16, True), atol=1e-12)


BAD_FORWARD = [
    # (a shape, b shape, nf, start, outlen, exception, message part)
    ((2, 8), (3, 4), 16, 0, 4, ValueError, "conv: b rows must be 1 or match a"),
    ((1, 8), (2, 4), 16, 0, 4, ValueError, "conv: b rows must be 1 or match a"),
    ((8,), (1, 4), 16, 0, 4, ValueError, "expected 2-D (rows, samples) arrays"),
    ((2, 8), (4,), 16, 0, 4, ValueError, "expected 2-D (rows, samples) arrays"),
    ((2, 8), (1, 4), 0, 0, 0, ValueError, "nf must be in [1, 2147483647]"),
    ((2, 8), (1, 4), -5, 0, 0, ValueError, "nf must be in"),
    ((2, 8), (1, 4), 2**31, 0, 4, ValueError, "nf must be in"),
    ((2, 8), (1, 4), 7, 0, 4, ValueError, "a rows of 8 samples do not fit nf = 7"),
    ((2, 3), (1, 9), 8, 0, 4, ValueError, "b rows of 9 samples do not fit nf = 8"),
    ((2, 8), (1, 4), 11, 8, 4, ValueError, "window [8, 8 + 4) must lie within [0, nf = 11)"),
    ((2, 8), (1, 4), 11, -1, 4, ValueError, "must lie within"),
    ((2, 8), (1, 4), 11, 2**62, 2**62, ValueError, "must lie within"),
    ((2, 8), (1, 4), 11, 0, -1, ValueError, "array dimension must be non-negative"),
]


@pytest.mark.parametrize("fn", [cpu.conv_run, cpu.conv_cplx_run])
@pytest.mark.parametrize("ash,bsh,nf,start,outlen,exc,msg", BAD_FORWARD)
def test_forward_refuses_bad_sizes(fn, ash, bsh, nf, start, outlen, exc, msg):
    with pytest.raises(exc, match=None) as e:
        fn(np.ones(ash), np.ones(bsh), nf, start, outlen)
    assert msg in str(e.value)


BAD_BACKWARD = [
    # (gy shape, w shape, nf, off, sl_start, sl_len, exception, message part)
    ((2, 8), (0, 4), 16, 0, 0, 4, ValueError, "conv: w must have at least one row"),
    ((2, 8), (1, 4), 0, 0, 0, 4, ValueError, "nf must be in"),
    ((2, 8), (1, 4), 2**31, 0, 0, 4, ValueError, "nf must be in"),
    ((2, 8), (1, 17), 16, 0, 0, 4, ValueError, "w rows of 17 samples do not fit nf = 16"),
    ((2, 8), (1, 4), 16, 9, 0, 4, ValueError, "gy rows of 8 samples placed at off = 9"),
    ((2, 8), (1, 4), 16, -1, 0, 4, ValueError, "placed at off = -1"),
    ((2, 8), (1, 4), 16, 0, 13, 4, ValueError, "window [13, 13 + 4) must lie within"),
    ((2, 8), (1, 4), 16, 0, -2, 4, ValueError, "must lie within"),
    ((2, 8), (1, 4), 16, 0, 0, -1, ValueError, "array dimension must be non-negative"),
    ((2, 8, 1), (1, 4), 16, 0, 0, 4, ValueError, "expected 2-D (rows, samples) arrays"),
    ((8,), (1, 4), 16, 0, 0, 4, IndexError, "invalid axis: 1 (ndim = 1)"),
    ((2, 8), (), 16, 0, 0, 4, IndexError, "invalid axis: 0 (ndim = 0)"),
]


@pytest.mark.parametrize("fn", [cpu.conv_bwd_run, cpu.conv_cplx_bwd_run])
@pytest.mark.parametrize("gsh,wsh,nf,off,s0,sl,exc,msg", BAD_BACKWARD)
def test_backward_refuses_bad_sizes(fn, gsh, wsh, nf, off, s0, sl, exc, msg):
    with pytest.raises(exc) as e:
        fn(np.ones(gsh), np.ones(wsh), nf, off, s0, sl, False)
    assert msg in str(e.value)


def test_float16_and_argument_errors():
    with pytest.raises(TypeError, match="float16 input is not supported here; cast to float32"):
        cpu.conv_run(np.ones((1, 4), np.float16), np.ones((1, 2)), 5, 0, 5)
    with pytest.raises(TypeError, match="float16"):
        cpu.conv_cplx_bwd_run(np.ones((1, 4), np.float16), np.ones((1, 2)), 5, 0, 0, 5, True)
    with pytest.raises(TypeError):
        cpu.conv_run(np.ones((1, 4)), np.ones((1, 2)), 5, 0)
    with pytest.raises(TypeError):
        cpu.conv_run(np.ones((1, 4)), np.ones((1, 2)), 5.5, 0, 5)


@pytest.mark.parametrize("nf", [360, 353, 341])  # row-engine, prime and odd lengths
def test_thread_budget_does_not_change_results(nf):
    a, b = rows(40, 300), rows(40, 40)
    g = rows(40, 339)
    ac, bc = rows(40, 300, cplx=True), rows(1, 40, cplx=True)
    old = cpu.get_num_threads()
    try:
        res = []
        for nt in (1, 3, 0):
            cpu.set_num_threads(nt)
            res.append((cpu.conv_run(a, b, nf, 0, 339), cpu.conv_bwd_run(g, b, nf, 0, 39, 300, True),
                        cpu.conv_bwd_run(g, a, nf, 0, 299, 40, True), cpu.conv_cplx_run(ac, bc, nf, 0, 339)))
    finally:
        cpu.set_num_threads(old)
    for r in res[1:]:
        for x, y in zip(res[0], r):
            np.testing.assert_array_equal(x, y)
