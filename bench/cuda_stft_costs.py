"""Host cost of a cached GPU STFT call, launches per STFT on each route and
the global-memory traffic per output bin of the fused kernel against the
minimum (each sample read once, each bin written once).

Run like the tests, on the stand-in or a GPU:
  LD_LIBRARY_PATH=build/testing/cudasim/lib CUDASIM_CACHE_DIR=build/cudasim-cache \
  PYTHONPATH=python:build/testing .venv/bin/python bench/cuda_stft_costs.py
On the stand-in a launch runs the kernel on the host before it returns, so
the per-call figures include that; the bare launch of a one-thread kernel is
printed for comparison.
"""
import numpy as np

import _cuda_hooks as h
from cuda_bench_util import nop_launch, per_call, upload
from orvane import _cuda

def host_costs():
    h.ensure_context(0)
    n_fft, L = 16, 16
    x = upload(np.zeros(L, np.float32))
    out = h.raw_alloc(9 * 8)
    raw = per_call(lambda: _cuda.stft_raw(x, out, 1, L, n_fft, 16, False, "complex", 1e-10, "hann", 1),
                   n=2000, rounds=5)
    plan = _cuda.STFTPlan(n_fft, 16, 0, "hann", False, "complex", "", "fp32", "cuda:0", 0, 0, 0, "auto", 1e-10)
    run = per_call(lambda: plan.run_ptr(x, out, 1, L), n=2000, rounds=5)
    bare = per_call(nop_launch(x), n=2000, rounds=5)
    print(f"cached stft_raw call (n_fft 16, one frame): {raw * 1e6:.1f} us")
    print(f"cached STFTPlan.run_ptr call (same STFT):   {run * 1e6:.1f} us")
    print(f"bare launch of a one-block kernel:          {bare * 1e6:.1f} us")
    h.raw_free(x)
    h.raw_free(out)


def traffic():
    print("fused route, bytes of global memory per output bin (float I/O, complex output):")
    print("  n_fft  hop  window  core   fpb  fused  minimum  ratio")
    for n_fft, dtype, window in [(512, "fp32", "hann"), (512, "fp32", "nuttall"), (2048, "fp32", "hann"),
                                 (512, "fp64", "hann"), (4096, "fp64", "hann")]:
        hop = n_fft // 4
        p = _cuda.STFTPlan(n_fft, hop, 0, window, True, "complex", "", dtype, "cuda:0", 0, 0, 0, "auto", 1e-10)
        cfg = p.config()
        el = 8 if dtype == "fp64" else 4
        nb = n_fft // 2 + 1
        win_bytes = 0 if (dtype == "fp32" and window == "hann") else n_fft * el  # table read per frame
        twn = 3 * n_fft // 4 if dtype == "fp64" else 0                          # staged per block
        per_frame = n_fft * el + win_bytes + twn * 2 * el / cfg["fpb"] + nb * 2 * el
        fused = per_frame / nb
        minimum = (hop * el + nb * 2 * el) / nb
        print(f"  {n_fft:5d} {hop:4d}  {window:7s} {cfg['core']:6s} {cfg['fpb']:3d}  {fused:5.1f}  {minimum:7.1f}"
              f"  {fused / minimum:5.2f}")


def launches():
    print("kernel launches per STFT (B signal rows, nf frames, rows = B * nf, both at most 65535):")
    print("  fused (ct, warp, ept16, mixed even and odd): 1")
    print("  staged, even n_fft: orvane_frames + the complex FFT of n_fft/2 (1 single-kernel or")
    print("    one-kernel Bluestein, 2 four-step) + orvane_rsplit = 3 or 4")
    print("  staged, odd n_fft: orvane_frames + the real FFT of n_fft (1 single-kernel or real")
    print("    Bluestein; 7 for three-kernel Bluestein over four-step) + orvane_smode = 3 to 9")
    print("  beyond 65535 rows the framing and the last kernel add one launch per further slice")


if __name__ == "__main__":
    host_costs()
    traffic()
    launches()
