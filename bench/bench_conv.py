"""FFT convolution of row sets and its backward pass, against scipy's
fftconvolve and oaconvolve on the same batches."""
import numpy as np
import scipy.fft
import scipy.signal as ss

import orvane._cpu as cpu
from run import best_time


def _rows(R, n, dtype, cplx=False):
    rng = np.random.default_rng(0)
    x = rng.standard_normal((R, n))
    if cplx:
        x = x + 1j * rng.standard_normal((R, n))
    return x.astype(dtype)


def run():
    out = []
    cases = [
        # (label, R, n, Rb, m, dtype, complex)
        ("64x16384 * 1x513 f32", 64, 16384, 1, 513, np.float32, False),
        ("64x16384 * 1x513 f64", 64, 16384, 1, 513, np.float64, False),
        ("256x4096 * 256x4096 f32", 256, 4096, 256, 4096, np.float32, False),
        ("1024x1000 * 1x64 f64", 1024, 1000, 1, 64, np.float64, False),
        ("32x8192 * 1x1024 c64", 32, 8192, 1, 1024, np.complex64, True),
    ]
    for label, R, n, Rb, m, dt, cplx in cases:
        a, b = _rows(R, n, dt, cplx), _rows(Rb, m, dt, cplx)
        full = n + m - 1
        nf = scipy.fft.next_fast_len(full, real=not cplx)
        fn = cpu.conv_cplx_run if cplx else cpu.conv_run
        t = best_time(lambda: fn(a, b, nf, 0, full))
        t_fft = best_time(lambda: ss.fftconvolve(a, b, axes=-1))
        out.append(("conv " + label, t, "scipy fftconvolve", t_fft))
        t_oa = best_time(lambda: ss.oaconvolve(a, b, axes=-1))
        out.append(("conv " + label, t, "scipy oaconvolve", t_oa))
    # Backward: gradient of a (correlation with b) and of a broadcast b (row sum).
    for label, R, n, m, dt in [("64x16384, 1x513 f32", 64, 16384, 513, np.float32),
                               ("256x4096, 1x4096 f64", 256, 4096, 4096, np.float64)]:
        a, b = _rows(R, n, dt), _rows(1, m, dt)
        full = n + m - 1
        g = _rows(R, full, dt)
        nf = scipy.fft.next_fast_len(full, real=True)
        t = best_time(lambda: cpu.conv_bwd_run(g, b, nf, 0, m - 1, n, False))
        t_ref = best_time(lambda: ss.fftconvolve(g, b[:, ::-1], mode="valid", axes=-1))
        out.append(("conv_bwd grad a " + label, t, "scipy fftconvolve valid", t_ref))
        t = best_time(lambda: cpu.conv_bwd_run(g, a, nf, 0, n - 1, m, True))
        t_ref = best_time(lambda: ss.fftconvolve(g, a[:, ::-1], mode="valid", axes=-1).sum(0))
        out.append(("conv_bwd grad b (row sum) " + label, t, "scipy fftconvolve valid+sum", t_ref))
    return out
