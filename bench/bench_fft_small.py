"""Big batches of small, odd and 25-smooth lengths (the tile engine's lengths):
orvane against numpy.fft, scipy.fft and FFTW.

Each case is rows x n with about 4M points per batch, complex (c2c), real
input (r2c) and inverse real (c2r), in double and single precision,
single-threaded (a child process pinned to one core with ORVANE_CPU_THREADS=1,
scipy workers=1, FFTW threads=1) and on all cores.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from fft_compare import child_main, run_benchmark  # noqa: E402
from run import best_times  # noqa: E402

SMALL = [12, 15, 20, 24, 60, 100, 1000]
SMOOTH25 = [22, 26, 34, 143, 289, 2025, 15015]
POINTS = 1 << 22


def cases():
    for n in SMALL + SMOOTH25:
        for kind in ("c2c", "r2c", "c2r"):
            for prec in ("f64", "f32"):
                yield kind, prec, max(1, POINTS // n), n


def mpoints(kind, rows, n):
    return rows * n * 1e-6


def run():
    return run_benchmark(__file__, mpoints, "Mpoints/s", 0)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child_main(cases(), lambda fns: best_times(fns, repeat=3, min_time=0.05))
    else:
        run()
