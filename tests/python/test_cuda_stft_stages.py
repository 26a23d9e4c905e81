"""The element-wise kernels of the staged STFT and mel routes run on the
stand-in against numpy: framing with reflect padding and a row offset, the
output mode of spectrum rows in every output type, the mel reduction."""
import numpy as np
import pytest

from cuda_helpers import download as get, hooks, on_device0, upload as dev  # noqa: F401

stft_hooks = pytest.importorskip("_stft_hooks")

F16, F32, F64 = 0, 1, 2
NP = {F16: np.float16, F32: np.float32, F64: np.float64}


@pytest.mark.parametrize("n_fft,hop,pad,dt,io", [(16, 5, 8, F32, F32), (12, 3, 6, F64, F64), (16, 4, 0, F32, F16),
                                                 (10, 7, 5, F64, F16)])
def test_frames_reflect_window_and_row_offset(n_fft, hop, pad, dt, io):
    B, L = 4, 40
    rng = np.random.default_rng(n_fft)
    y = rng.standard_normal((B, L)).astype(NP[io])
    win = rng.uniform(0.5, 1.0, n_fft).astype(NP[dt])
    nf = 1 + (L + 2 * pad - n_fft) // hop
    src = stft_hooks.frames_source(n_fft, hop, pad, dt, io, False)
    fn, _ = hooks.cached_fn(stft_hooks.frames_key(n_fft, hop, pad, dt, io), 0, src, "orvane_frames")
    yp, wp = dev(y), dev(win)
    fp = hooks.raw_alloc(B * nf * n_fft * np.dtype(NP[dt]).itemsize)
    try:
        hooks.htod(fp, np.zeros(B * nf * n_fft, NP[dt]).tobytes())
        # rows 1 and 2 only: a launch covers grid-y rows from its row offset
        hooks.launch(fn, nf, 2, 256, 0, [("p", yp), ("p", fp), ("p", wp), ("i", nf), ("i", L), ("p", 1)],
                     "orvane_frames", 0)
        hooks.synchronize()
        got = get(fp, (B, nf, n_fft), NP[dt])
    finally:
        for p in (yp, wp, fp):
            hooks.raw_free(p)
    padded = np.pad(y.astype(np.float64), ((0, 0), (pad, pad)), mode="reflect")
    idx = np.arange(nf)[:, None] * hop + np.arange(n_fft)[None, :]
    want = padded[:, idx] * win.astype(np.float64)
    tol = 1e-6 if dt == F32 else 1e-15
    np.testing.assert_allclose(got[1:3], want[1:3], rtol=tol, atol=tol)
    assert not got[0].any() and not got[3].any()


@pytest.mark.parametrize("mode", [0, 1, 2, 3])
@pytest.mark.parametrize("dt,out", [(F32, F32), (F64, F64), (F32, F16), (F64, F16), (F32, F64)])
def test_spectrum_mode(mode, dt, out):
    n_fft, rows = 21, 5
    nb = n_fft // 2 + 1
    rng = np.random.default_rng(mode)
    z = (rng.standard_normal((rows, nb)) + 1j * rng.standard_normal((rows, nb))) * 30
    z[0, 0] = 0
    z = z.astype(np.complex128 if dt == F64 else np.complex64)
    eps = 1e-10
    fn, _ = hooks.cached_fn(f"test_smode_{n_fft}_{dt}_{mode}_{out}", 0,
                            stft_hooks.smode_source(n_fft, dt, mode, out, eps, 0), "orvane_smode")
    width = 2 if mode == 0 else 1
    zp = dev(z)
    op = hooks.raw_alloc(rows * nb * width * np.dtype(NP[out]).itemsize)
    try:
        hooks.launch(fn, 1, rows, 256, 0, [("p", zp), ("p", op), ("i", rows)], "orvane_smode", 0)
        hooks.synchronize()
        got = get(op, (rows, nb * width), NP[out]).astype(np.float64)
    finally:
        hooks.raw_free(zp)
        hooks.raw_free(op)
    p = np.abs(z.astype(np.complex128)) ** 2
    want = {0: np.stack([z.real, z.imag], -1).reshape(rows, -1), 1: np.sqrt(p), 2: p,
            3: 10 * np.log10(p + eps)}[mode]
    rtol = 2e-3 if out == F16 else 1e-6 if F32 in (dt, out) else 1e-14
    np.testing.assert_allclose(got, want, rtol=rtol, atol=rtol * np.abs(want).max() * (mode == 0))
    if mode == 3:
        assert got[0, 0] == pytest.approx(-100.0, rel=rtol)


@pytest.mark.parametrize("dt,db,out", [(F32, False, F32), (F64, True, F64), (F32, True, F16)])
def test_mel_reduction(dt, db, out):
    nb, n_mels, rows = 17, 5, 3
    rng = np.random.default_rng(1)
    fb = np.zeros((n_mels, nb))
    for m in range(n_mels - 1):  # the last band stays empty
        fb[m, 2 * m + 1: 2 * m + 6] = rng.uniform(0.1, 1.0, 5)
    lo = np.array([np.flatnonzero(r)[0] if r.any() else 0 for r in fb], np.int32)
    w, off = [], [0]
    for m, r in enumerate(fb):
        nz = np.flatnonzero(r)
        if nz.size:
            w.extend(r[lo[m]: nz[-1] + 1])
        off.append(len(w))
    w = np.array(w, NP[dt])
    off = np.array(off, np.int32)
    P = rng.uniform(0, 4, (rows + 2, nb)).astype(NP[dt])
    eps = 1e-6
    fn, _ = hooks.cached_fn(f"test_melred_{nb}_{n_mels}_{dt}_{db}_{out}", 0,
                            stft_hooks.melred_source(nb, n_mels, dt, db, eps, out), "orvane_melred")
    ptrs = [dev(a) for a in (P, lo, off, w)]
    mp = hooks.raw_alloc((rows + 2) * n_mels * np.dtype(NP[out]).itemsize)
    try:
        hooks.htod(mp, np.zeros((rows + 2) * n_mels, NP[out]).tobytes())
        hooks.launch(fn, 1, rows, 256, 0, [("p", ptrs[0]), ("p", mp), ("p", ptrs[1]), ("p", ptrs[2]),
                                           ("p", ptrs[3]), ("p", 2)], "orvane_melred", 0)
        hooks.synchronize()
        got = get(mp, (rows + 2, n_mels), NP[out]).astype(np.float64)
    finally:
        for p in ptrs + [mp]:
            hooks.raw_free(p)
    want = P.astype(np.float64) @ fb.T
    if db:
        want = 10 * np.log10(want + eps)
    rtol = 2e-3 if out == F16 else 1e-5 if dt == F32 else 1e-13
    np.testing.assert_allclose(got[2:], want[2:], rtol=rtol, atol=rtol)
    assert not got[:2].any()
