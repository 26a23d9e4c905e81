"""Gradients of the GPU STFT family on the stand-in: the complex STFT and
inverse-STFT adjoints by the dot-product identity against the module's own
GPU forward transforms, equality with the CPU module's adjoints, central
finite differences of the magnitude, power and dB outputs, reproducible
slot writes, and every refusal."""
import pathlib

import numpy as np
import pytest

from cuda_helpers import (device_copy, hooks, kernel_folder, kernel_name, ok, on_device, run_py,  # noqa: F401
                          standin_only, texts_for_the_gate, tol)

_cuda = pytest.importorskip("orvane._cuda")
_cpu = pytest.importorskip("orvane._cpu")



def layout(G, kind):
    """G (batch, bins, frames) stored bin-major or frame-major: the array to
    copy and its element strides (batch, bin, frame)."""
    B, nb, nf = G.shape
    if kind == "bins":
        return np.ascontiguousarray(G), (nb * nf, nf, 1)
    return np.ascontiguousarray(G.transpose(0, 2, 1)), (nb * nf, 1, nb)


def stft_adjoint(G, n_fft, hop, center, L, prec, det, kind="bins", window="hann"):
    dtype = np.float64 if prec == 2 else np.float32
    B, nb, nf = G.shape
    arr, strides = layout(G, kind)
    return on_device(lambda gp, gxp: _cuda.stft_adjoint_raw(gp, gxp, B, nb, nf, *strides, n_fft, hop, center, L,
                                                            window, prec, det), [arr], (B, L), dtype)


def mode_adjoint(gS, x, n_fft, hop, center, output, prec, det, eps=1e-10, kind="bins"):
    dtype = np.float64 if prec == 2 else np.float32
    B, nb, nf = gS.shape
    arr, strides = layout(gS, kind)
    L = x.shape[1]
    return on_device(lambda gp, xp, gxp: _cuda.stft_adjoint_mode_raw(gp, xp, gxp, B, nb, nf, *strides, n_fft, hop,
                                                                     center, L, output, eps, "hann", prec, det),
                     [arr, x.astype(dtype)], (B, L), dtype)


# (n_fft, hop, center, prec, deterministic, layout, L): even (power of two,
# a Rader prime factor 17) and odd n_fft, centred or not, slot writes and
# atomics, both gradient layouts; the reflect-edge geometry 8/2/20; a hop
# longer than the frame.
DOT = [(16, 4, True, 2, 0, "bins", 45), (16, 4, False, 1, 1, "frames", 45), (15, 4, True, 2, 1, "frames", 41),
       (15, 5, False, 1, 0, "bins", 52), (34, 8, True, 2, 0, "frames", 90), (34, 9, False, 1, 1, "bins", 77),
       (8, 2, True, 2, 1, "bins", 20), (8, 2, True, 1, 0, "frames", 20),
       (8, 11, False, 2, 1, "bins", 50), (8, 11, False, 1, 0, "frames", 50),  # gaps between frames
       # The staged route, its frames through the inverse real FFT: an even
       # Bluestein half length (67), a prime n_fft in one block and, in
       # double, on the global path.
       (134, 33, True, 2, 0, "bins", 600), (1019, 256, False, 1, 1, "frames", 3000),
       (4001, 1000, True, 2, 1, "frames", 9000)]


@pytest.mark.parametrize("n_fft,hop,center,prec,det,kind,L", DOT)
def test_stft_adjoint_dot_product_and_cpu(n_fft, hop, center, prec, det, kind, L):
    dtype = np.float64 if prec == 2 else np.float32
    rng = np.random.default_rng(n_fft * 7 + hop + L)
    x = rng.standard_normal((2, L)).astype(dtype)
    X = _cuda.stft_run(x, "hann", n_fft, hop, center, "complex")
    G = (rng.standard_normal(X.shape) + 1j * rng.standard_normal(X.shape)).astype(X.dtype)
    gx = stft_adjoint(G, n_fft, hop, center, L, prec, det, kind)
    lhs = np.sum((np.conj(G.astype(np.complex128)) * X).real)
    rhs = np.sum(x.astype(np.float64) * gx)
    scale = np.sum(np.abs(x * gx))
    assert abs(lhs - rhs) <= 8 * tol(dtype, n_fft) * scale
    ref = _cpu.stft_adjoint_run(G.astype(np.complex128), "hann", n_fft, hop, center, L, band_major=True)
    assert np.max(np.abs(gx - ref)) <= 8 * tol(dtype, n_fft) * np.max(np.abs(ref))


@pytest.mark.parametrize("prec", [2, 1])
def test_window_array(prec):
    dtype = np.float64 if prec == 2 else np.float32
    rng = np.random.default_rng(21)
    w = rng.uniform(0.2, 1.0, 12)
    x = rng.standard_normal((2, 50)).astype(dtype)
    X = _cuda.stft_run(x, w, 12, 3, True, "complex")
    G = (rng.standard_normal(X.shape) + 1j * rng.standard_normal(X.shape)).astype(X.dtype)
    gx = stft_adjoint(G, 12, 3, True, 50, prec, 1, window=w)
    ref = _cpu.stft_adjoint_run(G.astype(np.complex128), w, 12, 3, True, 50, band_major=True)
    assert np.max(np.abs(gx - ref)) <= 8 * tol(dtype, 12) * np.max(np.abs(ref))


@pytest.mark.parametrize("n_fft,hop,L", [(16, 4, 45), (15, 2, 41)])
def test_slot_writes_reproducible_and_equal_atomics(n_fft, hop, L):
    rng = np.random.default_rng(3)
    nb, nf = n_fft // 2 + 1, 1 + L // hop
    G = rng.standard_normal((2, nb, nf)) + 1j * rng.standard_normal((2, nb, nf))
    for prec, dtype in ((2, np.float64), (1, np.float32)):
        Gd = G.astype(np.complex128 if prec == 2 else np.complex64)
        a = stft_adjoint(Gd, n_fft, hop, True, L, prec, 1)
        b = stft_adjoint(Gd, n_fft, hop, True, L, prec, 1)
        c = stft_adjoint(Gd, n_fft, hop, True, L, prec, 0)
        assert a.tobytes() == b.tobytes()
        assert np.max(np.abs(a - c)) <= 8 * tol(dtype, n_fft) * np.max(np.abs(a))
        x = rng.standard_normal((2, L)).astype(dtype)
        g = rng.standard_normal((2, nb, nf)).astype(dtype)
        m1 = mode_adjoint(g, x, n_fft, hop, True, "db", prec, 1)
        m2 = mode_adjoint(g, x, n_fft, hop, True, "db", prec, 1)
        assert m1.tobytes() == m2.tobytes()


# (n_fft, hop, center, output, prec, deterministic, layout)
MODE = [(16, 4, True, "magnitude", 2, 0, "bins"), (16, 4, False, "power", 1, 1, "frames"),
        (15, 4, True, "db", 2, 1, "frames"), (15, 3, False, "magnitude", 1, 0, "bins"),
        (34, 8, True, "power", 2, 1, "bins"), (34, 8, True, "db", 1, 0, "frames"), (8, 2, True, "magnitude", 2, 1, "bins"),
        (134, 33, True, "magnitude", 1, 1, "frames"), (1019, 256, False, "power", 2, 0, "bins"),
        (4001, 1000, True, "db", 2, 1, "frames")]


@pytest.mark.parametrize("n_fft,hop,center,output,prec,det,kind", MODE)
def test_mode_adjoint_equals_cpu(n_fft, hop, center, output, prec, det, kind):
    dtype = np.float64 if prec == 2 else np.float32
    rng = np.random.default_rng(n_fft + hop * 3)
    L = 20 if n_fft == 8 else 3 * n_fft + 5
    x = rng.standard_normal((2, L)).astype(dtype)
    S = _cuda.stft_run(x, "hann", n_fft, hop, center, output)
    g = rng.standard_normal(S.shape).astype(dtype)
    gx = mode_adjoint(g, x, n_fft, hop, center, output, prec, det, kind=kind)
    ref = _cpu.stft_adjoint_mode_run(g.astype(np.float64), x.astype(np.float64), "hann", n_fft, hop, center, output,
                                     1e-10, band_major=True)
    slack = 1e3 if output == "db" and prec != 2 else 8  # float dB: 1/(|X|^2 + eps) amplifies rounding
    assert np.max(np.abs(gx - ref)) <= slack * tol(dtype, n_fft) * np.max(np.abs(ref))


@pytest.mark.parametrize("output", ["magnitude", "power", "db"])
@pytest.mark.parametrize("n_fft,hop,center", [(16, 4, True), (15, 4, False)])
def test_mode_adjoint_central_differences(output, n_fft, hop, center):
    rng = np.random.default_rng(11)
    L = 3 * n_fft + 2
    x = rng.standard_normal((1, L))
    v = rng.standard_normal((1, L))
    S = _cuda.stft_run(x, "hann", n_fft, hop, center, output)
    g = rng.standard_normal(S.shape)

    def loss(xx):
        return np.sum(g * _cuda.stft_run(xx, "hann", n_fft, hop, center, output))

    h = 1e-5
    fd = (loss(x + h * v) - loss(x - h * v)) / (2 * h)
    gx = mode_adjoint(g, x, n_fft, hop, center, output, 2, 1)
    assert abs(np.sum(gx * v) - fd) <= 1e-6 * max(1.0, abs(fd))


@pytest.mark.parametrize("output", ["magnitude", "power", "db"])
def test_silent_signal_gives_zero_gradient(output):
    # Every bin is 0: the magnitude floor, the power factor and the dB
    # factor all give a zero, finite gradient.
    x = np.zeros((1, 40))
    g = np.ones((1, 9, 11))
    gx = mode_adjoint(g, x, 16, 4, True, output, 2, 0)
    assert np.all(gx == 0)


def test_power_is_twice_complex_adjoint_of_gX():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((1, 50))
    X = _cuda.stft_run(x, "hann", 16, 4, True, "complex")
    g = rng.standard_normal(X.shape)
    a = mode_adjoint(g, x, 16, 4, True, "power", 2, 1)
    b = stft_adjoint(g * X, 16, 4, True, 50, 2, 1)
    assert np.max(np.abs(a - 2 * b)) <= 1e-12 * np.max(np.abs(a))


def test_mixpad_layout_keeps_spectrum_apart():
    # Under ORVANE_MIXPAD the transform row spreads out; the spectrum area
    # and the Rader scratch of n_fft 34 (= 2 x 17) must still not overlap it.
    code = """
    import sys; sys.path.insert(0, %r)
    import numpy as np
    import test_cuda_stft_adjoint as t
    import orvane._cuda as _cuda, orvane._cpu as _cpu
    rng = np.random.default_rng(2)
    x = rng.standard_normal((2, 90))
    for out in ("magnitude", "db"):
        S = _cuda.stft_run(x, "hann", 34, 8, True, out)
        g = rng.standard_normal(S.shape)
        gx = t.mode_adjoint(g, x, 34, 8, True, out, 2, 1)
        ref = _cpu.stft_adjoint_mode_run(g, x, "hann", 34, 8, True, out, 1e-10, band_major=True)
        assert np.max(np.abs(gx - ref)) <= 1e-10 * np.max(np.abs(ref)), out
    G = rng.standard_normal((2, 18, 12)) + 1j * rng.standard_normal((2, 18, 12))
    gx = t.stft_adjoint(G, 34, 8, True, 90, 2, 0)
    ref = _cpu.stft_adjoint_run(G, "hann", 34, 8, True, 90, band_major=True)
    assert np.max(np.abs(gx - ref)) <= 1e-10 * np.max(np.abs(ref))
    print("ok")
    """ % str(__import__("pathlib").Path(__file__).parent)
    assert "ok" in ok(run_py(code, env={"ORVANE_MIXPAD": "1"}))


# (n_fft, hop, center, prec, L)
ISTFT = [(16, 4, True, 2, 40), (16, 8, False, 1, 56), (15, 5, True, 2, 44), (15, 4, False, 1, 39),
         (34, 8, True, 2, 70), (8, 2, True, 1, 20)]


@pytest.mark.parametrize("n_fft,hop,center,prec,L", ISTFT)
def test_istft_adjoint_dot_product_and_cpu(n_fft, hop, center, prec, L):
    dtype = np.float64 if prec == 2 else np.float32
    cdtype = np.complex128 if prec == 2 else np.complex64
    rng = np.random.default_rng(n_fft + L)
    nb = n_fft // 2 + 1
    pad = n_fft // 2 if center else 0
    nf = 1 + (L + 2 * pad - n_fft) // hop
    Z = (rng.standard_normal((2, nf, nb)) + 1j * rng.standard_normal((2, nf, nb))).astype(cdtype)
    y = _cuda.istft_run(Z, "hann", n_fft, hop, center, L)
    gy = rng.standard_normal(y.shape).astype(dtype)
    gz = on_device(lambda gp, zp: _cuda.istft_adjoint_raw(gp, zp, 2, L, n_fft, hop, center, nf, "hann", prec),
                   [gy], (2, nf, nb), cdtype)
    lhs = np.sum(y.astype(np.float64) * gy)
    rhs = np.sum((np.conj(gz.astype(np.complex128)) * Z).real)
    scale = np.sum(np.abs(gz) * np.abs(Z))
    assert abs(lhs - rhs) <= 8 * tol(dtype, n_fft) * scale
    ref = np.asarray(_cpu.istft_adjoint_run(gy.astype(np.float64), "hann", n_fft, hop, center, nf))
    if ref.shape != gz.shape:
        ref = ref.transpose(0, 2, 1)
    assert np.max(np.abs(gz - ref)) <= 8 * tol(dtype, n_fft) * np.max(np.abs(ref))


# (n_fft, hop, center, frames, length): the signals istft_run returns, by
# default (-1) or cut to a length, at or below the centre padding: 32 samples
# of two centred frames of 64, none of one, an odd n_fft, uncentred frames;
# 41 is sent to Bluestein, so its gradient takes the staged route.
SHORT = [(64, 32, True, 2, -1), (64, 32, True, 1, -1), (64, 16, True, 2, 20), (15, 5, True, 2, -1),
         (15, 5, True, 1, 7), (16, 4, False, 1, -1), (16, 4, False, 3, 5), (41, 10, True, 2, -1),
         (41, 10, True, 1, 3)]


@pytest.mark.parametrize("prec", [2, 1])
@pytest.mark.parametrize("n_fft,hop,center,nf,length", SHORT)
def test_istft_adjoint_short_signals(n_fft, hop, center, nf, length, prec):
    dtype = np.float64 if prec == 2 else np.float32
    cdtype = np.complex128 if prec == 2 else np.complex64
    rng = np.random.default_rng(n_fft + nf + length)
    nb = n_fft // 2 + 1
    Z = (rng.standard_normal((2, nf, nb)) + 1j * rng.standard_normal((2, nf, nb))).astype(cdtype)
    y = _cuda.istft_run(Z, "hann", n_fft, hop, center, length)
    L = y.shape[1]
    assert L <= n_fft // 2 or not center
    gy = rng.standard_normal(y.shape).astype(dtype)
    gz = on_device(lambda gp, zp: _cuda.istft_adjoint_raw(gp, zp, 2, L, n_fft, hop, center, nf, "hann", prec),
                   [gy], (2, nf, nb), cdtype)
    ref = np.asarray(_cpu.istft_adjoint_run(gy.astype(np.float64), "hann", n_fft, hop, center, nf))
    ref = ref.transpose(0, 2, 1)
    slack = 8 * tol(dtype, n_fft) * (100 if n_fft == 41 else 1)
    assert np.max(np.abs(gz - ref)) <= slack * np.max(np.abs(ref), initial=0)
    lhs = np.sum(y.astype(np.float64) * gy)
    rhs = np.sum((np.conj(gz.astype(np.complex128)) * Z).real)
    assert abs(lhs - rhs) <= slack * np.sum(np.abs(gz) * np.abs(Z))


def test_refusals():
    x = np.zeros((1, 40))
    p = device_copy(np.zeros(4096))
    try:
        with pytest.raises(ValueError, match="half gradients compute in f32"):
            _cuda.stft_adjoint_raw(p, p, 1, 9, 11, 99, 11, 1, 16, 4, True, 40, "hann", 0)
        with pytest.raises(ValueError, match="half gradients compute in f32"):
            _cuda.istft_adjoint_raw(p, p, 1, 40, 16, 4, True, 11, "hann", 0)
        with pytest.raises(ValueError, match="bins must be n_fft/2\\+1"):
            _cuda.stft_adjoint_raw(p, p, 1, 8, 11, 88, 11, 1, 16, 4, True, 40, "hann", 2)
        with pytest.raises(ValueError, match="output"):
            _cuda.stft_adjoint_mode_raw(p, p, p, 1, 9, 11, 99, 11, 1, 16, 4, True, 40, "complex", 1e-10, "hann", 2)
        # A signal not longer than the reflect padding (the inverse
        # transform's gradient takes it: test_istft_adjoint_short_signals).
        for L in (8, 3):
            with pytest.raises(ValueError, match="exceed pad"):
                _cuda.stft_adjoint_raw(p, p, 1, 9, 2, 18, 2, 1, 16, 4, True, L, "hann", 2)
            with pytest.raises(ValueError, match="exceed pad"):
                _cuda.stft_adjoint_mode_raw(p, p, p, 1, 9, 2, 18, 2, 1, 16, 4, True, L, "power", 1e-10, "hann", 2)
        with pytest.raises(ValueError, match="length must be at least 0"):
            _cuda.istft_adjoint_raw(p, p, 1, -1, 16, 4, True, 2, "hann", 2)
        with pytest.raises(ValueError, match="frames exceed"):
            _cuda.stft_adjoint_mode_raw(p, p, p, 1, 9, 12, 108, 12, 1, 16, 4, True, 40, "power", 1e-10, "hann", 2)
        with pytest.raises(ValueError):
            _cuda.stft_adjoint_raw(0, p, 1, 9, 11, 99, 11, 1, 16, 4, True, 40, "hann", 2)
        with pytest.raises(ValueError):  # an allocation smaller than the call touches
            _cuda.stft_adjoint_raw(p, p, 1, 9, 11, 99, 11, 1, 16, 4, True, 40000, "hann", 2)
        with pytest.raises(TypeError):
            _cuda.stft_adjoint_raw(-1, p, 1, 9, 11, 99, 11, 1, 16, 4, True, 40, "hann", 2)
        big = hooks.raw_alloc(65536 * 9 * 16)
        try:  # the fused kernels keep grid.y = batch and refuse more rows
            with pytest.raises(RuntimeError, match="batch exceeds grid.y limit"):
                _cuda.stft_adjoint_raw(big, big, 65536, 9, 1, 9, 1, 1, 16, 4, False, 16, "hann", 2)
        finally:
            hooks.raw_free(big)
        # An empty batch returns before touching anything.
        assert _cuda.stft_adjoint_raw(p, p, 0, 9, 11, 99, 11, 1, 16, 4, True, 40, "hann", 2) is None
    finally:
        hooks.raw_free(p)
    del x


# The staged route: 41 is a length the GPU sends to Bluestein, so every
# gradient of it runs the element-wise kernels around batched FFTs.
@pytest.mark.parametrize("prec", [2, 1])
@pytest.mark.parametrize("center", [True, False])
def test_staged_route_equals_cpu(prec, center):
    dtype = np.float64 if prec == 2 else np.float32
    cdtype = np.complex128 if prec == 2 else np.complex64
    n_fft, hop, L = 41, 10, 127
    rng = np.random.default_rng(41 + prec)
    x = rng.standard_normal((2, L))
    X = _cuda.stft_run(x, "hann", n_fft, hop, center, "complex")
    G = rng.standard_normal(X.shape) + 1j * rng.standard_normal(X.shape)
    slack = 8 * tol(dtype, n_fft)
    # Reproducible whatever the deterministic argument says.
    a = stft_adjoint(G.astype(cdtype), n_fft, hop, center, L, prec, 0, "frames")
    b = stft_adjoint(G.astype(cdtype), n_fft, hop, center, L, prec, 0, "frames")
    assert a.tobytes() == b.tobytes()
    ref = _cpu.stft_adjoint_run(G, "hann", n_fft, hop, center, L, band_major=True)
    assert np.max(np.abs(a - ref)) <= slack * np.max(np.abs(ref))
    for output in ("magnitude", "power", "db"):
        g = rng.standard_normal(X.shape)
        gx = mode_adjoint(g.astype(dtype), x.astype(dtype), n_fft, hop, center, output, prec, 0)
        ref = _cpu.stft_adjoint_mode_run(g, x, "hann", n_fft, hop, center, output, 1e-10, band_major=True)
        k = 1e3 if output == "db" and prec != 2 else 8
        assert np.max(np.abs(gx - ref)) <= k * tol(dtype, n_fft) * np.max(np.abs(ref)), output
    nf = X.shape[2]
    gy = rng.standard_normal((2, L))
    gz = on_device(lambda gp, zp: _cuda.istft_adjoint_raw(gp, zp, 2, L, n_fft, hop, center, nf, "hann", prec),
                   [gy.astype(dtype)], (2, nf, 21), cdtype)
    ref = np.asarray(_cpu.istft_adjoint_run(gy, "hann", n_fft, hop, center, nf))
    if ref.shape != gz.shape:
        ref = ref.transpose(0, 2, 1)
    assert np.max(np.abs(gz - ref)) <= 100 * slack * np.max(np.abs(ref))


def test_staged_rows_past_grid_y():
    # 65537 batch rows: the row kernels and the crop slice the grid.
    rng = np.random.default_rng(9)
    B, n_fft, L = 65537, 41, 41
    G = rng.standard_normal((B, 21, 1)) + 1j * rng.standard_normal((B, 21, 1))
    gx = stft_adjoint(G, n_fft, 5, False, L, 2, 0)
    for rows in (slice(0, 2), slice(65534, 65537)):
        ref = _cpu.stft_adjoint_run(G[rows], "hann", n_fft, 5, False, L, band_major=True)
        assert np.max(np.abs(gx[rows] - ref)) <= 1e-12 * np.max(np.abs(ref))


def test_fused_equals_staged(tmp_path):
    # With 1024 bytes of shared memory n_fft 96 in double takes the staged
    # route in a child process; here it runs fused.
    rng = np.random.default_rng(96)
    n_fft, hop, L = 96, 24, 300
    x = rng.standard_normal((2, L))
    X = _cuda.stft_run(x, "hann", n_fft, hop, True, "complex")
    G = rng.standard_normal(X.shape) + 1j * rng.standard_normal(X.shape)
    g = rng.standard_normal(X.shape)
    gy = rng.standard_normal((2, L))
    nf = X.shape[2]
    np.savez(tmp_path / "in.npz", x=x, G=G, g=g, gy=gy)

    def run_all():
        out = {"cplx": stft_adjoint(G, n_fft, hop, True, L, 2, 1)}
        for m in ("magnitude", "power", "db"):
            out[m] = mode_adjoint(g, x, n_fft, hop, True, m, 2, 1)
        out["istft"] = on_device(lambda a, b: _cuda.istft_adjoint_raw(a, b, 2, L, n_fft, hop, True, nf, "hann", 2),
                                 [gy], (2, nf, n_fft // 2 + 1), np.complex128)
        return out

    code = """
    import sys; sys.path.insert(0, %r)
    import numpy as np
    import test_cuda_stft_adjoint as t
    import orvane._cuda as _cuda
    d = np.load(%r)
    x, G, g, gy = d["x"], d["G"], d["g"], d["gy"]
    out = {"cplx": t.stft_adjoint(G, 96, 24, True, 300, 2, 1)}
    for m in ("magnitude", "power", "db"):
        out[m] = t.mode_adjoint(g, x, 96, 24, True, m, 2, 1)
    nf = G.shape[2]
    out["istft"] = t.on_device(lambda a, b: _cuda.istft_adjoint_raw(a, b, 2, 300, 96, 24, True, nf, "hann", 2),
                               [gy], (2, nf, 49), np.complex128)
    np.savez(%r, **out)
    print("ok")
    """ % (str(__import__("pathlib").Path(__file__).parent), str(tmp_path / "in.npz"), str(tmp_path / "out.npz"))
    assert "ok" in ok(run_py(code, env={"CUDASIM_SMEM_OPTIN": "1024", "CUDASIM_DEVICES": "1"}))
    staged = np.load(tmp_path / "out.npz")
    fused = run_all()
    for k, v in fused.items():
        assert np.max(np.abs(staged[k] - v)) <= 1e-12 * np.max(np.abs(v)), k


# Every kernel text the staged gradient compiles (its packing and chain
# kernels, the inverse real FFT of its frames, the windowed frames, and the
# mel gradient's packing into the same rows), written in a child process by
# the stand-in (CUDASIM_SOURCE_DIR), compiles with the real NVRTC for every
# gate architecture.
CHILD = """
import sys
sys.path.insert(0, {tests!r})
import test_cuda_stft_adjoint as t
import test_cuda_call_allocations as a
STAGED = (134, 1019, 4001)
for case in [c for c in t.DOT if c[0] in STAGED]:
    t.test_stft_adjoint_dot_product_and_cpu(*case)
for case in [c for c in t.MODE if c[0] in STAGED]:
    t.test_mode_adjoint_equals_cpu(*case)
call, check = a.mel_adjoint_case(40)
check(call())
print("ok")
"""


@standin_only
def test_every_staged_gradient_text_passes_the_gate(tmp_path):
    gate, texts = texts_for_the_gate(CHILD.format(tests=str(pathlib.Path(__file__).parent)), tmp_path)
    names = {kernel_name(t) for t in texts}
    assert {"orvane_gadjpack", "orvane_gchain", "orvane_gwreal", "orvane_meladjpack", "orvane_irfft"} <= names, names
    for t in texts:
        assert gate.compile(t) == "", t[:400]
