"""The GPU inverse STFT end to end on the stand-in: istft_run and istft_raw
against the CPU module's iSTFT (fused and staged routes, even and odd n_fft,
both write modes, strided spectra, rows at the caller's length), the round
trip from the GPU STFT, and every refusal."""
import numpy as np
import pytest

from cuda_helpers import (device_copy, download as fetch, hooks, kernel_folder, ok, run_py,  # noqa: F401
                          standin_only, tol)

_cuda = pytest.importorskip("orvane._cuda")
_cpu = pytest.importorskip("orvane._cpu")


def envelope(window, n_fft, hop, nf, center, L):
    """The window-square envelope at each output sample."""
    w = np.asarray(_cpu.window_samples(window, n_fft)) if hasattr(_cpu, "window_samples") else None
    if w is None:
        w = np.ones(n_fft) if window == "rect" else 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    out_len = (nf - 1) * hop + n_fft
    env = np.zeros(out_len + L)
    for t in range(nf):
        env[t * hop:t * hop + n_fft] += w * w
    pad = n_fft // 2 if center else 0
    return env[pad:pad + L]


def assert_istft_close(got, ref, env, dtype, n_fft):
    """Equal where the envelope exceeds 1e-8; an error scaled by the inverse
    envelope (the division amplifies the frames' rounding)."""
    assert got.shape == ref.shape
    keep = env > 1e-8
    scale = np.abs(ref).max() * tol(dtype, n_fft) / np.minimum(1.0, env[keep])
    err = np.abs(got.astype(np.float64) - ref)[..., keep]
    assert np.all(err <= 4 * scale), np.max(err / scale)


def spectrum(y, window, n_fft, hop, center):
    """(batch, frames, bins) from the CPU STFT."""
    return np.ascontiguousarray(_cpu.stft_run(y, window, n_fft, hop, center, "complex").transpose(0, 2, 1))


# (n_fft, hop, center, window, dtype): even (power of two, mixed, a Rader
# prime half length) and odd n_fft, hops 1, n/4, n/2, n, centred or not.
RUN = [(16, 4, True, "hann", np.float64), (16, 1, False, "hann", np.float32), (16, 8, True, "hann", np.float32),
       (16, 16, False, "rect", np.float64), (15, 3, True, "hann", np.float64), (15, 7, False, "hann", np.float32),
       (15, 15, True, "rect", np.float32), (12, 3, False, "hann", np.float64), (34, 8, True, "hann", np.float64),
       (17, 4, True, "hann", np.float32)]


@pytest.mark.parametrize("n_fft,hop,center,window,dtype", RUN)
def test_istft_run_equals_cpu(n_fft, hop, center, window, dtype):
    rng = np.random.default_rng(n_fft * 100 + hop)
    y = rng.standard_normal((2, 5 * n_fft + 3)).astype(dtype)
    Z = spectrum(y, window, n_fft, hop, center)
    nf = Z.shape[1]
    pad = n_fft // 2 if center else 0
    span = (nf - 1) * hop + n_fft - pad  # the longest row istft_run returns
    for length in (-1, span - 5, span, span + 9):
        got = _cuda.istft_run(Z, window, n_fft, hop, center, length)
        ref = _cpu.istft_run(Z, window, n_fft, hop, center, length=min(length, span))
        assert got.dtype == dtype
        assert_istft_close(got, ref, envelope(window, n_fft, hop, nf, center, got.shape[1]), dtype, n_fft)


# Frames whose fused kernel does not fit the stand-in's 101,376 bytes of
# shared memory (nor 49,152): istft_run takes the staged route.
@pytest.mark.parametrize("n_fft,dtype", [(4045, np.float64), (6378, np.float64), (8191, np.float64),
                                         (8191, np.float32), (8192, np.float64)])
def test_istft_run_long_frames_equals_cpu(n_fft, dtype):
    hop = n_fft // 4
    y = np.random.default_rng(n_fft).standard_normal((2, 2 * n_fft + 3)).astype(dtype)
    Z = spectrum(y, "hann", n_fft, hop, True)
    got = _cuda.istft_run(Z, "hann", n_fft, hop, True, y.shape[1])
    ref = _cpu.istft_run(Z, "hann", n_fft, hop, True, length=y.shape[1])
    assert got.dtype == dtype
    assert_istft_close(got, ref, envelope("hann", n_fft, hop, Z.shape[1], True, y.shape[1]), dtype, n_fft)


def _strided(Z, axis, step):
    """A view holding Z's values with a stride of `step` elements on `axis`."""
    shape = list(Z.shape)
    shape[axis] *= abs(step)
    big = np.zeros(shape, Z.dtype)
    idx = [slice(None)] * 3
    idx[axis] = slice(None, None, step)
    big[tuple(idx)] = Z
    return big[tuple(idx)]


# Views of a (batch, frames, bins) spectrum, read by the kernel through their
# own strides (uploaded as the span they occupy) or, when the span is mostly
# gaps, packed first.
LAYOUTS = {
    "bins-major storage": lambda Z: np.ascontiguousarray(Z.transpose(0, 2, 1)).transpose(0, 2, 1),
    "Fortran": np.asfortranarray,
    "frame step 2": lambda Z: _strided(Z, 1, 2),
    "frame step 5 (packed)": lambda Z: _strided(Z, 1, 5),
    "negative frame step": lambda Z: _strided(Z, 1, -1),
    "negative bin step": lambda Z: _strided(Z, 2, -1),
    "negative batch step": lambda Z: _strided(Z, 0, -1),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("n_fft,dtype", [(16, np.float32), (15, np.float64)])
def test_istft_run_reads_any_layout(layout, n_fft, dtype):
    hop = 4
    y = np.random.default_rng(5).standard_normal((3, 4 * n_fft + 1)).astype(dtype)
    Z = spectrum(y, "hann", n_fft, hop, True)
    view = LAYOUTS[layout](Z)
    np.testing.assert_array_equal(view, Z)
    want = _cuda.istft_run(Z, "hann", n_fft, hop, True, y.shape[1])
    got = _cuda.istft_run(view, "hann", n_fft, hop, True, y.shape[1])
    assert_istft_close(got, want, envelope("hann", n_fft, hop, Z.shape[1], True, y.shape[1]), dtype, n_fft)


# (n_fft, hop, center, prec, deterministic, layout): the fused kernels (even,
# odd) and the staged route (a half length or length of a large prime
# factor: 134 and 67), both write modes, spectra stored frame-major or as a
# transposed (batch, bins, frames) array.
RAW = [(16, 4, True, 2, 1, "frames"), (16, 4, False, 1, 0, "bins"), (15, 5, True, 1, 1, "bins"),
       (15, 4, False, 2, 0, "frames"), (134, 33, True, 2, 0, "bins"), (134, 67, False, 1, 1, "frames"),
       (67, 16, True, 1, 0, "frames"), (67, 20, False, 2, 1, "bins"),
       # a prime n_fft whose double frames run on the global Bluestein path
       (4001, 1000, True, 2, 1, "frames")]


@pytest.mark.parametrize("n_fft,hop,center,prec,det,layout", RAW)
def test_istft_raw_equals_cpu(n_fft, hop, center, prec, det, layout):
    dtype = np.float64 if prec == 2 else np.float32
    rng = np.random.default_rng(n_fft + hop)
    B = 2
    y = rng.standard_normal((B, 4 * n_fft + 1)).astype(dtype)
    Z = spectrum(y, "hann", n_fft, hop, center)
    _, nf, nb = Z.shape
    # junk in the imaginary parts of bin 0 and the Nyquist bin is ignored
    Zj = Z.copy()
    Zj[:, :, 0] += 3j
    if n_fft % 2 == 0:
        Zj[:, :, -1] -= 5j
    if layout == "bins":
        dev_z = np.ascontiguousarray(Zj.transpose(0, 2, 1))
        strides = (nb * nf, nf, 1)
    else:
        dev_z = Zj
        strides = (nb * nf, 1, nb)
    pad = n_fft // 2 if center else 0
    full = (nf - 1) * hop + n_fft
    L = full - pad + 7  # longer than the signal
    zp = device_copy(dev_z)
    yp = device_copy(np.full((B, L), 9.0, dtype))
    try:
        assert _cuda.istft_raw(zp, yp, B, nb, nf, *strides, n_fft, hop, center, L, "hann", prec, det) is None
        hooks.synchronize()
        got = fetch(yp, (B, L), dtype)
    finally:
        hooks.raw_free(zp)
        hooks.raw_free(yp)
    ref = _cpu.istft_run(Z, "hann", n_fft, hop, center, length=full - pad)
    assert_istft_close(got[:, :full - pad], ref, envelope("hann", n_fft, hop, nf, center, full - pad), dtype, n_fft)
    assert np.all(got[:, full - pad:] == 0)  # rows in place, zeros past the end


@pytest.mark.parametrize("n_fft", [16, 15, 134])
def test_deterministic_bits_and_atomic_rounding(n_fft):
    hop, B = n_fft // 4, 3
    y = np.random.default_rng(1).standard_normal((B, 6 * n_fft)).astype(np.float32)
    Z = spectrum(y, "hann", n_fft, hop, True)
    _, nf, nb = Z.shape
    L = (nf - 1) * hop + n_fft - 2 * (n_fft // 2)
    zp = device_copy(Z)
    outs = []
    try:
        for det in (1, 1, 0):
            yp = hooks.raw_alloc(B * L * 4)
            try:
                _cuda.istft_raw(zp, yp, B, nb, nf, nb * nf, 1, nb, n_fft, hop, True, -1, "hann", 1, det)
                hooks.synchronize()
                outs.append(fetch(yp, (B, L), np.float32).copy())
            finally:
                hooks.raw_free(yp)
    finally:
        hooks.raw_free(zp)
    assert outs[0].tobytes() == outs[1].tobytes()
    np.testing.assert_allclose(outs[2], outs[0], atol=1e-5 * np.abs(outs[0]).max())


@pytest.mark.parametrize("n_fft", [16, 15, 134, 67])
def test_half_precision_raw(n_fft):
    """binary16 spectra and output on the fused (16, 15) and staged (134, 67)
    routes."""
    hop, B = n_fft // 4, 2
    y = np.random.default_rng(2).standard_normal((B, 4 * n_fft + 36)).astype(np.float32)
    Z = spectrum(y, "hann", n_fft, hop, True)
    _, nf, nb = Z.shape
    L = (nf - 1) * hop + n_fft - 2 * (n_fft // 2)
    zh = np.stack([Z.real, Z.imag], -1).astype(np.float16)
    zp = device_copy(zh)
    yp = hooks.raw_alloc(B * L * 2)
    try:
        _cuda.istft_raw(zp, yp, B, nb, nf, nb * nf, 1, nb, n_fft, hop, True, -1, "hann", 0)
        hooks.synchronize()
        got = fetch(yp, (B, L), np.float16).astype(np.float64)
    finally:
        hooks.raw_free(zp)
        hooks.raw_free(yp)
    np.testing.assert_allclose(got, y[:, :L], atol=5e-3 * np.abs(y).max())


@pytest.mark.parametrize("n_fft,dtype", [(16, np.float32), (15, np.float64), (400, np.float32)])
def test_round_trip_from_the_gpu_stft(n_fft, dtype):
    hop = n_fft // 4
    y = np.random.default_rng(3).standard_normal((2, 3 * n_fft + 11)).astype(dtype)
    X = _cuda.stft_run(y, "hann", n_fft, hop, True, "complex")
    back = _cuda.istft_run(np.ascontiguousarray(X.transpose(0, 2, 1)), "hann", n_fft, hop, True, y.shape[1])
    np.testing.assert_allclose(back, y, atol=30 * tol(dtype, n_fft) * np.abs(y).max())


@pytest.mark.parametrize("call,msg", [
    (lambda Z: _cuda.istft_run(Z, "hann", 16, 16, True), "istft: window/hop combination violates NOLA"),
    (lambda Z: _cuda.istft_run(Z, "hann", 16, 0, True), r"istft: hop must be in \[1, n_fft\]"),
    (lambda Z: _cuda.istft_run(Z, "hann", 16, 17, True), r"istft: hop must be in \[1, n_fft\]"),
    (lambda Z: _cuda.istft_run(Z, "hann", 18, 4, True), r"istft: bins must be n_fft/2\+1"),
    (lambda Z: _cuda.istft_run(Z[0], "hann", 16, 4, True), r"expected a 3-D \(batch, frames, bins\) array"),
    (lambda Z: _cuda.istft_raw(0, 0, 1, 9, 4, 36, 1, 9, 16, 16, True, -1, "hann", 1),
     "istft: window/hop combination violates NOLA"),
    (lambda Z: _cuda.istft_raw(0, 0, 1, 9, 4, 36, 1, 9, 16, 0, True, -1, "hann", 1), r"hop must be in \[1, n_fft\]"),
    (lambda Z: _cuda.istft_raw(0, 0, 1, 8, 4, 36, 1, 9, 16, 4, True, -1, "hann", 1), r"bins must be n_fft/2\+1"),
    (lambda Z: _cuda.istft_raw(0, 0, 1, 9, 4, 36, 1, 9, 16, 4, True, -1, "hann", 1), "z_ptr"),
])
def test_refusals(call, msg):
    Z = np.zeros((1, 4, 9), np.complex64)
    with pytest.raises(ValueError, match=msg):
        call(Z)


def test_raw_edges():
    # an empty batch returns before any pointer is looked at
    assert _cuda.istft_raw(0, 0, 0, 9, 4, 36, 1, 9, 16, 4, True, -1, "hann", 1) is None
    Z = np.zeros((1, 4, 9), np.complex64)
    zp = device_copy(Z)
    small = hooks.raw_alloc(4 * 11)
    try:
        with pytest.raises(ValueError, match="y_ptr"):
            _cuda.istft_raw(zp, small, 1, 9, 4, 36, 1, 9, 16, 4, True, 12, "hann", 1)
        with pytest.raises(ValueError, match="z_ptr"):  # strides reaching past the allocation
            _cuda.istft_raw(zp, small, 1, 9, 4, 36, 1, 10, 16, 4, True, 4, "hann", 1)
    finally:
        hooks.raw_free(zp)
        hooks.raw_free(small)


def raw_case(n_fft, hop, det):
    """istft_raw in double of a fixed signal's spectrum (frames-major),
    with the CPU iSTFT of the same spectrum."""
    y = np.random.default_rng(n_fft).standard_normal((2, 5 * n_fft)).astype(np.float64)
    Z = spectrum(y, "hann", n_fft, hop, True)
    B, nf, nb = Z.shape
    L = (nf - 1) * hop + n_fft - 2 * (n_fft // 2)
    zp = device_copy(Z)
    yp = hooks.raw_alloc(B * L * 8)
    try:
        _cuda.istft_raw(zp, yp, B, nb, nf, nb * nf, 1, nb, n_fft, hop, True, -1, "hann", 2, det)
        hooks.synchronize()
        got = fetch(yp, (B, L), np.float64).copy()
    finally:
        hooks.raw_free(zp)
        hooks.raw_free(yp)
    return got, Z


CHILD = """
    import numpy as np, sys
    sys.path.insert(0, {tests!r})
    import test_cuda_istft as t
    from orvane import _cuda, _cpu
    worst = 0.0
    for i, (n_fft, hop) in enumerate({sizes}):
        got, Z = t.raw_case(n_fft, hop, 1)
        np.save({out!r} + "/case%d.npy" % i, got)
        ref = _cpu.istft_run(Z, "hann", n_fft, hop, True)
        run = _cuda.istft_run(Z, "hann", n_fft, hop, True)
        worst = max(worst, np.abs(got - ref).max(), np.abs(run - ref).max())
    print(worst)
"""


@standin_only
def test_fused_equals_staged_and_padded_layout(tmp_path):
    """A small opt-in shared-memory limit sends istft_raw and istft_run
    through the staged route, which agrees with the fused kernels here and
    with the CPU iSTFT; the padded shared
    layout (ORVANE_MIXPAD) with a Rader prime fits its allocation."""
    import pathlib
    tests = str(pathlib.Path(__file__).parent)
    sizes = ((256, 64), (255, 64), (200, 50))
    code = CHILD.format(tests=tests, sizes=sizes, out=str(tmp_path))
    assert float(ok(run_py(code, env={"CUDASIM_SMEM_OPTIN": "1024", "CUDASIM_DEVICES": "1"})).split()[-1]) < 1e-12
    for i, (n_fft, hop) in enumerate(sizes):
        fused, _ = raw_case(n_fft, hop, 1)
        np.testing.assert_allclose(np.load(tmp_path / ("case%d.npy" % i)), fused, atol=1e-13)
    code = CHILD.format(tests=tests, sizes=((34, 8), (17, 4), (16, 4)), out=str(tmp_path))
    assert float(ok(run_py(code, env={"ORVANE_MIXPAD": "1"})).split()[-1]) < 1e-12


def test_fused_batch_above_grid_y_is_refused():
    hooks.ensure_context(0)
    B, n_fft, hop, nf = 65536, 4, 1, 2
    zp = hooks.raw_alloc(B * nf * 3 * 8)
    yp = hooks.raw_alloc(B * 3 * 4)
    try:
        with pytest.raises(RuntimeError, match="istft_frames: batch exceeds grid.y limit"):
            _cuda.istft_raw(zp, yp, B, 3, nf, nf * 3, 1, 3, n_fft, hop, True, -1, "hann", 1, 1)
    finally:
        hooks.raw_free(zp)
        hooks.raw_free(yp)
