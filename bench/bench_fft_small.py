"""Big batches of small, odd and 25-smooth lengths (the tile engine's lengths):
orvane against numpy.fft, scipy.fft and FFTW.

Each case is rows x n with about 4M points per batch, complex (c2c) and real
input (r2c), in double and single precision, single-threaded (a child process
with ORVANE_CPU_THREADS=1, scipy workers=1, FFTW threads=1) and on all cores.
"""
import json
import os
import subprocess
import sys

import numpy as np

try:
    from run import best_time
except ImportError:  # run directly
    sys.path.insert(0, os.path.dirname(__file__))
    from run import best_time

SMALL = [12, 15, 20, 24, 60, 100, 1000]
SMOOTH25 = [22, 26, 34, 143, 289, 2025, 15015]
POINTS = 1 << 22


def cases():
    for n in SMALL + SMOOTH25:
        for kind in ("c2c", "r2c"):
            for prec in ("f64", "f32"):
                yield kind, prec, max(1, POINTS // n), n


def measure(threads):
    import orvane._cpu as cpu
    import pyfftw
    import scipy.fft as sfft

    workers = 1 if threads == 1 else -1
    timed = lambda fn: best_time(fn, repeat=2, min_time=0.05)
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
               "orvane": timed(ours), "scipy": timed(scf), "fftw": timed(plan)}
        if threads == 1:
            res["numpy"] = timed(npf)
        out.append(res)
    return out


def run():
    env = dict(os.environ, ORVANE_CPU_THREADS="1")
    single = json.loads(subprocess.run([sys.executable, __file__, "--child", "1"], env=env,
                                       check=True, capture_output=True, text=True).stdout)
    nthreads = os.cpu_count() or 1
    allc = json.loads(subprocess.run([sys.executable, __file__, "--child", str(nthreads)],
                                     check=True, capture_output=True, text=True).stdout)
    rows = []
    for label, res in (("1 thread", single), (f"{nthreads} threads", allc)):
        print(f"-- {label}: Mpoints/s (orvane / numpy / scipy / fftw) and speed-up of orvane")
        print(f"{'case':<26}{'orvane':>8}{'numpy':>8}{'scipy':>8}{'fftw':>8}"
              f"{'vs np':>8}{'vs sp':>8}{'vs fftw':>9}")
        for r in res:
            pts = r["rows"] * r["n"] * 1e-6
            case = f"{r['kind']} {r['prec']} {r['rows']}x{r['n']}"
            npt = r.get("numpy")
            print(f"{case:<26}{pts / r['orvane']:8.0f}"
                  f"{(pts / npt) if npt else float('nan'):8.0f}{pts / r['scipy']:8.0f}"
                  f"{pts / r['fftw']:8.0f}{(npt / r['orvane']) if npt else float('nan'):8.2f}"
                  f"{r['scipy'] / r['orvane']:8.2f}{r['fftw'] / r['orvane']:9.2f}")
            tag = f"{case} {label}"
            if npt:
                rows.append((tag, r["orvane"], "numpy.fft", npt))
            rows.append((tag, r["orvane"], f"scipy.fft ({label})", r["scipy"]))
            rows.append((tag, r["orvane"], f"FFTW measure ({label})", r["fftw"]))
    return rows


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        print(json.dumps(measure(int(sys.argv[2]))))
    else:
        run()
