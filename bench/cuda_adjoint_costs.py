"""Host cost of cached GPU STFT-family gradient calls (stft_adjoint_raw,
stft_adjoint_mode_raw, istft_adjoint_raw) next to their forward calls, and
their kernel launches and global-memory traffic per call on each route.

Run like the tests, on the stand-in or a GPU:
  LD_LIBRARY_PATH=build/testing/cudasim/lib CUDASIM_CACHE_DIR=build/cudasim-cache \
  PYTHONPATH=python:build/testing .venv/bin/python bench/cuda_adjoint_costs.py
On the stand-in a launch runs the kernel on the host before it returns, so
the per-call figures include that.
"""
import numpy as np

import _cuda_hooks as h
from cuda_bench_util import per_call, upload
from orvane import _cuda


def host_costs():
    h.ensure_context(0)
    n_fft, hop, L = 16, 16, 16
    nb, nf = n_fft // 2 + 1, 1
    x = upload(np.ones(L, np.float32))
    g = upload(np.ones(nb * nf, np.complex64))
    gx = h.raw_alloc(L * 4)
    rows = [
        ("stft_raw (forward, complex)",
         lambda: _cuda.stft_raw(x, g, 1, L, n_fft, hop, False, "complex", 1e-10, "hann", 1)),
        ("stft_adjoint_raw deterministic",
         lambda: _cuda.stft_adjoint_raw(g, gx, 1, nb, nf, nb, 1, nb, n_fft, hop, False, L, "hann", 1, 1)),
        ("stft_adjoint_raw atomic",
         lambda: _cuda.stft_adjoint_raw(g, gx, 1, nb, nf, nb, 1, nb, n_fft, hop, False, L, "hann", 1, 0)),
        ("stft_adjoint_mode_raw power",
         lambda: _cuda.stft_adjoint_mode_raw(g, x, gx, 1, nb, nf, nb, 1, nb, n_fft, hop, False, L, "power", 1e-10,
                                             "hann", 1, 1)),
        ("istft_raw (forward)",
         lambda: _cuda.istft_raw(g, gx, 1, nb, nf, nb, 1, nb, n_fft, hop, False, -1, "rect", 1, 1)),
        ("istft_adjoint_raw",
         lambda: _cuda.istft_adjoint_raw(x, g, 1, L, n_fft, hop, False, nf, "rect", 1)),
    ]
    for name, fn in rows:
        print(f"cached {name:34s} (n_fft 16, one frame): {per_call(fn, sync=True) * 1e6:7.1f} us")
    for p in (x, g, gx):
        h.raw_free(p)


def traffic():
    print("per call, B items, L samples, nf frames, n = n_fft, nb = n/2+1, e = bytes per real, S(x) = ceil(x/65535):")
    print("  stft (forward, fused):        1 launch;  reads ~B*L*e, writes B*nf*nb*2e")
    print("  stft_adjoint fused, slots:    2 launches (stft_adjoint, stft_adjoint_crop); reads B*nf*nb*2e,"
          " writes+reads B*nf*n*e slots, writes B*L*e")
    print("  stft_adjoint fused, atomic:   memset + 2 launches; reads B*nf*nb*2e, B*nf*n atomic adds onto"
          " B*out_len*e, crop reads <= 3*B*L*e, writes B*L*e")
    print("  stft_adjoint_mode fused:      as above, plus the recomputation's read of ~B*L*e; g is real (B*nf*nb*e)")
    print("  stft_adjoint staged:          S(rows) pack + FFT (1 launch single-kernel, more on four-step/Bluestein)"
          " + S(rows) wreal + S(B) crop = 4;  ~B*nf*n*(2e*5 + 2e) bytes moved")
    print("  stft_adjoint_mode staged:     + staged STFT recompute (3 launches) + S(rows) chain = 7")
    print("  istft (forward, fused):       2 launches (+memset atomic); reads B*nf*nb*2e, slots/atomics, writes B*L*e")
    print("  istft_adjoint fused:          2 launches (istft_adjoint_pre, istft_adjoint); reads B*L*e,"
          " writes+reads B*out_len*e, writes B*nf*nb*2e")
    print("  istft_adjoint staged:         S(B) pre + S(rows) gather + real FFT + S(rows) store = 4")
    print("With hop = n/4 (nf*n ~ 4L): STFT forward ~ 3L*e per item, its slot gradient ~ 3L*e + 8L*e = 11L*e")
    print("(~3.5x the bytes, 2 launches vs 1); the atomic gradient ~ 2L*e + 4L*e = 6L*e but 4L atomic adds.")
    print("iSTFT forward (slots) ~ 2L*e + 8L*e + L*e, its gradient ~ L*e + 2L*e + 2L*e = 5L*e (fewer than forward).")


if __name__ == "__main__":
    host_costs()
    traffic()
