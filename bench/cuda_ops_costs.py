"""Host cost of cached GPU convolution, cepstra, constant-Q and chroma calls
on device pointers, and the launches each call makes.

Run like the tests, on the stand-in or a GPU:
  LD_LIBRARY_PATH=build/testing/cudasim/lib CUDASIM_CACHE_DIR=build/cudasim-cache \
  PYTHONPATH=python:build/testing:tests/python .venv/bin/python bench/cuda_ops_costs.py
On the stand-in a launch runs the kernel on the host before it returns, so
the per-call figures include that; the sizes are tiny to keep it small.
"""
import numpy as np

import _cuda_hooks as h
import cqt_ref
from cuda_bench_util import buf, nop_launch, per_call
from orvane import _cuda


def host_costs():
    h.ensure_context(0)
    a, b, y = buf(1 << 16), buf(1 << 16), buf(1 << 16)
    rows = [
        ("cached conv_raw, float, 2 rows of 16 * 8, nf 32", lambda: _cuda.conv_raw(a, b, y, 2, 1, 16, 8, 32, 0, 23, 1)),
        ("cached conv_raw, half I/O, same", lambda: _cuda.conv_raw(a, b, y, 2, 1, 16, 8, 32, 0, 23, 0)),
        ("cached conv_cplx_raw, float, same", lambda: _cuda.conv_cplx_raw(a, b, y, 2, 1, 16, 8, 32, 0, 23, 1)),
        ("cached conv_bwd_raw, real, row sum", lambda: _cuda.conv_bwd_raw(a, b, y, 2, 1, 16, 8, 32, 0, 0, 16, 1, 0, 1)),
        ("cached cepstra_raw, 2 x 4 frames x 16 bands -> 8, floor",
         lambda: _cuda.cepstra_raw(a, y, 2, 4, 16, 8, 22.0, 80.0, 1)),
    ]
    n_levels, octs, n_bins = cqt_ref.build_plan(bpo=2, n_oct=2, hop=32, n_fft=32)
    frames = cqt_ref.level_frames(128, 32, 16)
    rows.append(("cached cqt_raw, 1 x 256 samples, 2 octaves, power",
                 lambda: _cuda.cqt_raw(a, y, 1, 256, n_levels, octs, cqt_ref.halfband_taps(), "bench", n_bins,
                                       frames, "power", 1e-10, 1)))
    rows.append(("cqt_raw with batch 0 (the plan checks and table lookups alone)",
                 lambda: _cuda.cqt_raw(a, y, 0, 256, n_levels, octs, cqt_ref.halfband_taps(), "bench", n_bins,
                                       frames, "power", 1e-10, 1)))
    cls = np.arange(n_bins) % 2
    rows.append(("cached chroma_raw, same plan, 2 classes",
                 lambda: _cuda.chroma_raw(a, y, 1, 256, n_levels, octs, cqt_ref.halfband_taps(), cls, "bench",
                                          n_bins, 2, frames, 1)))
    rows.append(("bare launch of a one-block kernel", nop_launch(a)))
    for name, call in rows:
        print(f"{name}: {per_call(call) * 1e6:.1f} us")
    for p in (a, b, y):
        h.raw_free(p)


def launches():
    print("kernel launches per call (R rows within one grid; each FFT counted as the FFT driver's launches):")
    print("  conv_raw:       2 forward real FFTs + orvane_convmul + 1 inverse real FFT + orvane_convslice"
          " (+ 2 orvane_cqtpad with half I/O); 2 clears and 2 pitched copies")
    print("  conv_cplx_raw:  3 complex FFTs + orvane_convmul; 2 clears, 3 pitched copies")
    print("  conv_bwd_raw:   2 orvane_convstage + 3 FFTs + orvane_convmul + orvane_convslice (real)"
          " or a pitched copy (complex) + orvane_convrowsum with the row sum; 2 clears")
    print("  cepstra_raw:    orvane_cepmax (with the floor) + orvane_cepstra")
    print("  cqt_raw:        (n_levels - 1) orvane_hbdec + per octave (the STFT + orvane_cqtred)"
          " + a clear when rows are uncovered")
    print("  chroma_raw:     cqt_raw + orvane_chroma")
    print("  rows past 65535 run in slices of 65535 rows, each slice the list above")


if __name__ == "__main__":
    host_costs()
    launches()
