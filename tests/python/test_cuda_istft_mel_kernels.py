"""The kernels of the GPU inverse STFT and mel spectrogram: every text the
emitters write compiles with the real NVRTC, and the element-wise kernels of
the staged inverse STFT (pack, gather, window, normalisation) run on the
stand-in against numpy, row offsets and the zeros past the signal included."""
import numpy as np
import pytest

from cuda_helpers import download as get, hooks, nvrtc_check, on_device0, upload as dev  # noqa: F401

im = pytest.importorskip("_istft_mel_hooks")
gate = pytest.importorskip("_nvrtc_gate")

F16, F32, F64 = 0, 1, 2
NP = {F16: np.float16, F32: np.float32, F64: np.float64}
CNP = {F32: np.complex64, F64: np.complex128}
POWER, DB = 2, 3


# (n_fft, hop, dt, in_dt, win_kind, deterministic): even (power of two and
# mixed, a Rader prime half length), odd (mixed, a Rader prime), both write
# modes, half spectra, every window kind.
FRAMES = [(16, 4, F32, F32, 0, True), (34, 8, F64, F64, 0, False), (12, 3, F32, F16, 1, False),
          (15, 5, F32, F32, 2, True), (17, 4, F64, F16, 0, True), (21, 7, F32, F32, 3, False),
          (2048, 512, F64, F64, 0, False)]


@pytest.mark.parametrize("n_fft,hop,dt,in_dt,win_kind,det", FRAMES)
def test_frame_kernels_compile(n_fft, hop, dt, in_dt, win_kind, det):
    src = im.frames_source(n_fft, hop, dt, in_dt, win_kind, det)
    tpf = im.frames_tpf(n_fft)
    assert (f"__launch_bounds__({tpf}) istft_frames(const icplx* __restrict__ Z, " in src)
    assert ("atomicAdd" in src) != det
    assert ("twg[" in src) == (dt == F64)
    nvrtc_check(gate, src)


@pytest.mark.parametrize("dt,in_dt,out_dt", [(F32, F32, F32), (F64, F64, F64), (F32, F16, F16), (F64, F64, F16)])
@pytest.mark.parametrize("win_kind", [0, 1, 3])
@pytest.mark.parametrize("det", [False, True])
def test_normalize_kernels_compile(dt, in_dt, out_dt, win_kind, det):
    src = im.normalize_source(24, 6, dt, in_dt, out_dt, win_kind, det)
    sc, osc = ("double" if dt == F64 else "float"), {F16: "__half", F32: "float", F64: "double"}[out_dt]
    assert (f" istft_normalize(const {sc}* __restrict__ yraw, {osc}* __restrict__ y, const {sc}* __restrict__ win, "
            "I64 L, int pad, int NF, I64 out_len, I64 row0)") in src
    nvrtc_check(gate, src)


@pytest.mark.parametrize("dt,io", [(F32, F32), (F32, F16), (F64, F64), (F64, F16)])
def test_pipeline_kernels_compile(dt, io):
    for src, sig in [(im.pack_source(24, dt, io), "orvane_zpack("), (im.gather_source(25, dt, io), "orvane_zgather("),
                     (im.wscale_source(25, dt), "orvane_wscale(")]:
        assert sig in src and "__launch_bounds__(256)" in src
        nvrtc_check(gate, src)


# (n_fft, dt, in_dt, out_dt, mode, mel_pow, win_kind, core_override, fpb):
# the power-of-two kernel over the Cooley-Tukey, warp and EPT16 cores with
# several frames per block, the mixed even and odd kernels (one with a Rader
# prime), half input and output, dB and linear, magnitudes and powers.
MEL = [(256, F32, F32, F32, POWER, 2, 0, 1, 2), (512, F64, F64, F64, DB, 1, 0, 0, 0), (64, F16, F16, F16, DB, 2, 1, 0, 2),
       (512, F32, F16, F16, POWER, 1, 2, 2, 0), (2048, F32, F32, F32, DB, 2, 3, 3, 0),
       (1024, F16, F16, F16, POWER, 1, 0, 3, 0), (12, F32, F32, F32, POWER, 1, 0, 0, 0),
       (15, F64, F64, F64, DB, 2, 0, 0, 0), (400, F32, F16, F16, DB, 2, 1, 0, 0), (34, F64, F64, F64, POWER, 1, 0, 0, 0),
       (51, F32, F32, F32, POWER, 2, 3, 0, 0)]


@pytest.mark.parametrize("case", MEL, ids=[f"{c[0]}_{c[1]}_{c[4]}_{c[5]}" for c in MEL])
def test_mel_kernels_compile(case):
    n_fft, dt, in_dt, out_dt, mode, mel_pow, win_kind, core, fpb = case
    k = im.mel_kernel(n_fft, n_fft // 4, n_fft // 2, 4 * n_fft, 13, dt, in_dt, out_dt, mode, 1.2345678901234567e-10,
                      5, mel_pow, win_kind, core, fpb)
    src = k["source"]
    assert f"__launch_bounds__({k['block']}) orvane_mel(" in src
    assert "#define EPS %.17g\n" % 1.2345678901234567e-10 in src
    # Powers and band sums stay in float for half kernels.
    assert ("double acc" in src) == (dt == F64) and ("float acc" in src) == (dt != F64)
    nvrtc_check(gate, src)


def test_mel_power_rows_follow_the_frame_buffers():
    # F32, n_fft 512, 4 frames per block, no shared table: 4 x 273 complex
    # entries of frame buffers, then 4 x 257 float powers.
    k = im.mel_kernel(512, 128, 256, 4096, 29, F32, F32, F32, POWER, 1e-10, 3, 2, 0, 1, 4)
    if not k["use_lut"] or k["lut_global"]:
        assert "pow_all = (TG float*)(sh_all + TWN + (long)F * 273);" in k["source"]
        assert k["shared"] == 4 * 273 * 8 + 4 * 257 * 4
    # Mixed even 12 (transform 6) and odd 15 (one frame per block): the power
    # row starts after the transform's row of the shared layout.
    k12 = im.mel_kernel(12, 3, 6, 48, 13, F32, F32, F32, POWER, 1e-10, 3, 2, 0, 0, 0)
    k15 = im.mel_kernel(15, 3, 7, 48, 13, F32, F32, F32, POWER, 1e-10, 3, 2, 0, 0, 0)
    assert k12["shared"] == 48 + 7 * 4 and k15["shared"] == 120 + 8 * 4
    # the iSTFT frame kernels of the same transform lengths use the same layout
    assert k12["shared"] - 7 * 4 == im.frames_shared_bytes(12, F32)
    assert k15["shared"] - 8 * 4 == im.frames_shared_bytes(15, F32)


def spectrogram(rng, B, nf, nb, dt):
    Z = rng.standard_normal((B, nb, nf)) + 1j * rng.standard_normal((B, nb, nf))
    return Z.astype(CNP[dt])


@pytest.mark.parametrize("dt,io", [(F32, F32), (F64, F64), (F64, F16)])
def test_pack_folds_to_the_half_length_inverse(dt, io):
    N, B, nf = 24, 2, 3
    M, nb = N // 2, N // 2 + 1
    rng = np.random.default_rng(dt)
    Z = spectrogram(rng, B, nf, nb, F64)
    if io == F16:
        Z = (Z.real.astype(np.float16) + 1j * Z.imag.astype(np.float16)).astype(np.complex128)
        zin = np.stack([Z.real, Z.imag], -1).astype(np.float16)
    else:
        zin = Z.astype(CNP[dt])
    fn, _ = hooks.cached_fn(f"t_zpack_{N}_{dt}_{io}", 0, im.pack_source(N, dt, io), "orvane_zpack")
    tw = np.exp(-2j * np.pi * np.arange(N) / N).astype(np.complex128)
    zp, tp = dev(zin), dev(tw)
    out = hooks.raw_alloc(B * nf * M * 16)
    try:
        hooks.htod(out, np.zeros(B * nf * M, np.complex128).tobytes())
        # rows 1..4 of 6 only (a row offset), strides of a (batch, bins, frames) array
        hooks.launch(fn, 1, 4, 256, 0, [("p", zp), ("p", out), ("p", tp), ("i", nf), ("p", nb * nf), ("p", nf),
                                        ("p", 1), ("p", 1)], "orvane_zpack", 0)
        hooks.synchronize()
        z = get(out, (B * nf, M), CNP[dt])
    finally:
        for p in (zp, tp, out):
            hooks.raw_free(p)
    ref = np.fft.irfft(Z.transpose(0, 2, 1).reshape(B * nf, nb), N)  # ignores Im of bins 0 and N/2
    back = np.fft.ifft(z.astype(np.complex128), axis=1)
    got = np.stack([back.real, back.imag], -1).reshape(B * nf, N)
    tol = 1e-13 if dt == F64 else 1e-6
    np.testing.assert_allclose(got[1:5], ref[1:5], atol=tol * np.abs(ref).max())
    assert not z[0].any() and not z[5].any()


@pytest.mark.parametrize("dt,io", [(F32, F32), (F64, F16)])
def test_gather_copies_rows_in_place(dt, io):
    N, B, nf = 25, 2, 2
    nb = N // 2 + 1
    Z = spectrogram(np.random.default_rng(3), B, nf, nb, F64)
    zin = np.stack([Z.real, Z.imag], -1).astype(np.float16) if io == F16 else Z.astype(CNP[dt])
    if io == F16:
        Z = zin[..., 0].astype(np.float64) + 1j * zin[..., 1].astype(np.float64)
    fn, _ = hooks.cached_fn(f"t_zgather_{N}_{dt}_{io}", 0, im.gather_source(N, dt, io), "orvane_zgather")
    zp = dev(zin)
    out = hooks.raw_alloc(B * nf * nb * 16)
    try:
        hooks.htod(out, np.zeros(B * nf * nb, np.complex128).tobytes())
        hooks.launch(fn, 1, 3, 256, 0, [("p", zp), ("p", out), ("i", nf), ("p", nb * nf), ("p", nf), ("p", 1),
                                        ("p", 1)], "orvane_zgather", 0)
        hooks.synchronize()
        z = get(out, (B * nf, nb), CNP[dt])
    finally:
        hooks.raw_free(zp)
        hooks.raw_free(out)
    want = Z.transpose(0, 2, 1).reshape(B * nf, nb).copy()
    want[:, 0] = want[:, 0].real
    np.testing.assert_allclose(z[1:4], want[1:4], rtol=1e-6)
    assert not z[0].any()


def test_window_scale_and_normalize_with_row_offsets():
    n_fft, hop, nf, B, dt = 8, 3, 4, 3, F64
    rng = np.random.default_rng(5)
    frames = rng.standard_normal((B, nf, n_fft))
    win = rng.uniform(0.5, 1.0, n_fft)
    ws, _ = hooks.cached_fn("t_wscale_8", 0, im.wscale_source(n_fft, dt), "orvane_wscale")
    nz, _ = hooks.cached_fn("t_norm_8_3", 0, im.normalize_source(n_fft, hop, dt, dt, dt, 0, True), "istft_normalize")
    out_len, pad = (nf - 1) * hop + n_fft, n_fft // 2
    L = out_len + 5  # longer than the signal: zeros past its end, rows at stride L
    fp, wp = dev(frames), dev(win)
    yp = hooks.raw_alloc(B * L * 8)
    try:
        hooks.htod(yp, np.full(B * L, 7.0).tobytes())
        hooks.launch(ws, nf, 2, 256, 0, [("p", fp), ("p", wp), ("i", nf), ("p", 1)], "orvane_wscale", 0)
        hooks.launch(nz, 1, 2, 256, 0, [("p", fp), ("p", yp), ("p", wp), ("p", L), ("i", pad), ("i", nf),
                                        ("p", out_len), ("p", 1)], "istft_normalize", 0)
        hooks.synchronize()
        scaled = get(fp, (B, nf, n_fft), np.float64)
        y = get(yp, (B, L), np.float64)
    finally:
        for p in (fp, wp, yp):
            hooks.raw_free(p)
    np.testing.assert_array_equal(scaled[0], frames[0])
    np.testing.assert_allclose(scaled[1:], frames[1:] * win, rtol=1e-15)
    acc = np.zeros((B, out_len))
    env = np.zeros(out_len)
    for t in range(nf):
        acc[:, t * hop:t * hop + n_fft] += scaled[:, t]
        env[t * hop:t * hop + n_fft] += win ** 2
    want = np.zeros((B, L))
    want[:, :out_len - pad] = (acc / env)[:, pad:]
    np.testing.assert_allclose(y[1:], want[1:], rtol=1e-14, atol=1e-15)
    assert np.all(y[0] == 7.0)
