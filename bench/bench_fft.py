"""Batched complex and real FFTs: orvane against numpy.fft, scipy.fft and FFTW.

Cases are rows x n (n = 256 ... 16384, about 4M points per batch) and single
rows of 2^20 points, in complex128/float64 and complex64/float32.  Each case
runs single-threaded (a child process with ORVANE_CPU_THREADS=1, scipy
workers=1, FFTW threads=1) and on all cores (scipy workers=-1, FFTW with the
same thread count as the engine).  GFLOP/s uses 5 n log2 n per complex row and
half of that per real row.
"""
import json
import math
import os
import subprocess
import sys

import numpy as np

try:
    from run import best_time
except ImportError:  # run directly
    sys.path.insert(0, os.path.dirname(__file__))
    from run import best_time

SIZES = [256, 512, 1024, 2048, 4096, 8192, 16384, 1 << 20]
POINTS = 1 << 22


def cases():
    for n in SIZES:
        rows = max(1, POINTS // n) if n < (1 << 20) else 1
        for kind in ("c2c", "r2c"):
            for prec in ("f64", "f32"):
                yield kind, prec, rows, n


def flops(kind, rows, n):
    f = 5.0 * n * math.log2(n) * rows
    return f / 2 if kind == "r2c" else f


def measure(threads):
    import orvane._cpu as cpu
    import pyfftw
    import scipy.fft as sfft

    workers = 1 if threads == 1 else -1
    out = []
    rng = np.random.default_rng(0)
    for kind, prec, rows, n in cases():
        rdt = np.float64 if prec == "f64" else np.float32
        cdt = np.complex128 if prec == "f64" else np.complex64
        if kind == "c2c":
            x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(cdt)
            y = np.empty_like(x)
            ours = lambda: cpu.cpu_fft(x, False, out=y)
            npf = lambda: np.fft.fft(x, axis=1)
            scf = lambda: sfft.fft(x, axis=1, workers=workers)
            a = pyfftw.empty_aligned((rows, n), dtype=cdt)
            b = pyfftw.empty_aligned((rows, n), dtype=cdt)
        else:
            x = rng.standard_normal((rows, n)).astype(rdt)
            ours = lambda: cpu.cpu_rfft(x)
            npf = lambda: np.fft.rfft(x, axis=1)
            scf = lambda: sfft.rfft(x, axis=1, workers=workers)
            a = pyfftw.empty_aligned((rows, n), dtype=rdt)
            b = pyfftw.empty_aligned((rows, n // 2 + 1), dtype=cdt)
        plan = pyfftw.FFTW(a, b, axes=(1,), flags=("FFTW_MEASURE",), threads=threads)
        a[:] = x
        res = {"kind": kind, "prec": prec, "rows": rows, "n": n,
               "orvane": best_time(ours), "scipy": best_time(scf), "fftw": best_time(plan)}
        if threads == 1:
            res["numpy"] = best_time(npf)
        out.append(res)
    return out


def child_main():
    threads = int(sys.argv[2])
    print(json.dumps(measure(threads)))


def run():
    env = dict(os.environ, ORVANE_CPU_THREADS="1")
    single = json.loads(subprocess.run([sys.executable, __file__, "--child", "1"], env=env,
                                       check=True, capture_output=True, text=True).stdout)
    nthreads = os.cpu_count() or 1
    allc = json.loads(subprocess.run([sys.executable, __file__, "--child", str(nthreads)],
                                     check=True, capture_output=True, text=True).stdout)
    rows = []
    for label, res in (("1 thread", single), (f"{nthreads} threads", allc)):
        print(f"-- {label}: GFLOP/s (orvane / numpy / scipy / fftw) and speed-up of orvane")
        print(f"{'case':<26}{'orvane':>8}{'numpy':>8}{'scipy':>8}{'fftw':>8}"
              f"{'vs np':>8}{'vs sp':>8}{'vs fftw':>9}")
        for r in res:
            f = flops(r["kind"], r["rows"], r["n"]) * 1e-9
            case = f"{r['kind']} {r['prec']} {r['rows']}x{r['n']}"
            npt = r.get("numpy")
            print(f"{case:<26}{f / r['orvane']:8.2f}"
                  f"{(f / npt) if npt else float('nan'):8.2f}{f / r['scipy']:8.2f}{f / r['fftw']:8.2f}"
                  f"{(npt / r['orvane']) if npt else float('nan'):8.2f}"
                  f"{r['scipy'] / r['orvane']:8.2f}{r['fftw'] / r['orvane']:9.2f}")
            tag = f"{case} {label}"
            if npt:
                rows.append((tag, r["orvane"], "numpy.fft", npt))
            rows.append((tag, r["orvane"], f"scipy.fft ({label})", r["scipy"]))
            rows.append((tag, r["orvane"], f"FFTW measure ({label})", r["fftw"]))
    return rows


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child_main()
    else:
        run()
