"""Host cost of cached GPU inverse STFT and mel calls (istft_raw, mel_raw)
and their kernel launches per call on each route.

Run like the tests, on the stand-in or a GPU:
  LD_LIBRARY_PATH=build/testing/cudasim/lib CUDASIM_CACHE_DIR=build/cudasim-cache \
  PYTHONPATH=python:build/testing .venv/bin/python bench/cuda_istft_mel_costs.py
On the stand-in a launch runs the kernel on the host before it returns, so
the per-call figures include that; bare launches of one block of 32 and of
256 threads are printed for comparison.
"""
import numpy as np

import _cuda_hooks as h
from cuda_bench_util import nop_launch, per_call, upload
from orvane import _cuda

def host_costs():
    h.ensure_context(0)
    n_fft, hop, nf = 16, 16, 1
    nb = n_fft // 2 + 1
    z = upload(np.zeros(nb * nf, np.complex64))
    y = upload(np.zeros(n_fft, np.float32))
    m = h.raw_alloc(4 * 4)
    fb = np.ones((4, nb))
    for det in (1, 0):
        t = per_call(lambda: _cuda.istft_raw(z, y, 1, nb, nf, nb, 1, nb, n_fft, hop, False, -1, "rect", 1, det),
                     n=500, sync=True)
        print(f"cached istft_raw call (n_fft 16, one frame, {'deterministic' if det else 'atomic'}): {t * 1e6:.1f} us")
    t = per_call(lambda: _cuda.mel_raw(y, m, 1, n_fft, fb, n_fft, hop, False, 2.0, "power", 1e-10, "hann", 1),
                 n=500, sync=True)
    print(f"cached mel_raw call (n_fft 16, one frame, 4 bands):               {t * 1e6:.1f} us")
    launch = nop_launch(y)
    for threads in (32, 256):
        bare = per_call(lambda: launch(threads), n=500, sync=True)
        print(f"bare launch of one block of {threads:3d} threads:                      {bare * 1e6:.1f} us")
    for p in (z, y, m):
        h.raw_free(p)


def launches():
    print("kernel launches per call (B items, nf frames, rows = B * nf, S(x) = ceil(x / 65535)):")
    print("  istft_raw fused:  istft_frames + istft_normalize = 2 (+1 memset in the atomic mode; B <= 65535)")
    print("  istft_run:        2 (+1 synchronous memset)")
    print("  istft_raw staged: S(rows) orvane_zpack | orvane_zgather + the inverse FFT over rows (1 single-kernel,"
          " more on four-step / Bluestein routes) + S(B) orvane_wscale + S(B) istft_normalize = 4 for small B")
    print("  mel_raw / mel_run fused: orvane_mel = 1 (B <= 65535)")
    print("  mel_raw staged:   S(B) orvane_frames + the FFT over rows + S(rows) orvane_rsplit | orvane_smode"
          " + S(rows) orvane_melred = 4 for small B")


if __name__ == "__main__":
    host_costs()
    launches()
