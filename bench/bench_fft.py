"""Batched complex and real FFTs: orvane against numpy.fft, scipy.fft and FFTW.

Cases are rows x n (n = 256 ... 16384, about 4M points per batch) and single
rows of 2^20 points, complex, real-input and inverse real, in
complex128/float64 and complex64/float32.  Each case runs single-threaded (a
child process pinned to one core with ORVANE_CPU_THREADS=1, scipy
workers=1, FFTW threads=1) and on all cores (scipy workers=-1, FFTW with the
same thread count as the engine).  GFLOP/s uses 5 n log2 n per complex row and
half of that per real row.  A last table times single double rows of 2^16
to 2^21 points, real-input and inverse real, against FFTW alone on one
thread (run_row_table).
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from fft_compare import child_main, row_child_main, run_benchmark, run_row_table  # noqa: E402

SIZES = [256, 512, 1024, 2048, 4096, 8192, 16384, 1 << 20]
POINTS = 1 << 22
# Single double rows: powers of two and the lengths between them that users
# take (3 * 2^18, 10^6).
ROW_SIZES = [65536, 262144, 524288, 786432, 1000000, 1048576, 2097152]


def cases():
    for n in SIZES:
        rows = max(1, POINTS // n) if n < (1 << 20) else 1
        for kind in ("c2c", "r2c", "c2r"):
            for prec in ("f64", "f32"):
                yield kind, prec, rows, n


def gflop(kind, rows, n):
    f = 5.0 * n * math.log2(n) * rows * 1e-9
    return f if kind == "c2c" else f / 2


def run():
    rows = run_benchmark(__file__, gflop, "GFLOP/s", 2)
    return rows + run_row_table(__file__, ROW_SIZES)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child_main(cases())
    elif len(sys.argv) > 2 and sys.argv[1] == "--row-child":
        row_child_main(ROW_SIZES)
    else:
        run()
