"""Shared machinery of the FFT benchmarks: time a table of rows x n batches
(c2c, r2c and c2r, double and single precision) with orvane, numpy.fft,
scipy.fft and FFTW (FFTW_MEASURE) in a child process per thread count, and
print one rate table per thread count and one table of ratios (their time /
ours: below 1 means orvane is slower) against FFTW and scipy.fft at one
thread and at all threads. The one-thread child is pinned to one core.

A benchmark module gives its cases, a rate function (work units of a case)
and a unit name, and calls ``run_benchmark`` from ``run()`` and
``child_main`` when started with ``--child``.  ``run_row_table`` prints the
one-thread table of single rows, orvane and FFTW alone (its child:
``row_child_main``, started with ``--row-child``).
"""
import json
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from run import best_times, median_times  # noqa: E402

SIDES = ("orvane", "scipy", "fftw", "numpy")


def measure(cases, threads, timed, sides=SIDES, refill=False):
    """timed(fns) -> the time of each function (interleaved rounds).  sides:
    the libraries timed (numpy only on one thread).  refill: FFTW's c2r, which
    destroys its input, copies the spectrum into it before every call.
    FFTW plans every case afresh (FFTW_MEASURE): plans kept from earlier runs
    were measured under whatever load those runs met, and one found on a busy
    host ran real double rows of 65536 points 20 % slower than a fresh one."""
    import orvane._cpu as cpu
    import pyfftw
    import scipy.fft as sfft

    workers = 1 if threads == 1 else -1
    out = []
    rng = np.random.default_rng(0)
    for kind, prec, rows, n in cases:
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
        elif kind == "r2c":
            x = rng.standard_normal((rows, n)).astype(rdt)
            ours = lambda: cpu.cpu_rfft(x)
            npf = lambda: np.fft.rfft(x, axis=1)
            scf = lambda: sfft.rfft(x, axis=1, workers=workers)
            a = pyfftw.empty_aligned((rows, n), dtype=rdt)
            b = pyfftw.empty_aligned((rows, n // 2 + 1), dtype=cdt)
        else:
            x = np.fft.rfft(rng.standard_normal((rows, n)), axis=1).astype(cdt)
            ours = lambda: cpu.cpu_irfft(x, n)
            npf = lambda: np.fft.irfft(x, n, axis=1)
            scf = lambda: sfft.irfft(x, n, axis=1, workers=workers)
            a = pyfftw.empty_aligned((rows, n // 2 + 1), dtype=cdt)
            b = pyfftw.empty_aligned((rows, n), dtype=rdt)
        direction = "FFTW_BACKWARD" if kind == "c2r" else "FFTW_FORWARD"
        plan = pyfftw.FFTW(a, b, axes=(1,), direction=direction, flags=("FFTW_MEASURE",),
                           threads=threads)
        a[:] = x
        fftw = plan
        if refill and kind == "c2r":
            def fftw(a=a, x=x, plan=plan):
                np.copyto(a, x)
                plan()
        every = {"orvane": ours, "scipy": scf, "fftw": fftw, "numpy": npf}
        names = [s for s in sides if s != "numpy" or threads == 1]
        fns = [every[s] for s in names]
        res = {"kind": kind, "prec": prec, "rows": rows, "n": n}
        res.update(zip(names, timed(fns)))
        out.append(res)
    return out


def child_main(cases, timed=best_times, **kw):
    threads = int(sys.argv[2])
    if threads == 1 and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    print(json.dumps(measure(list(cases), threads, timed, **kw)))


def row_cases(sizes, prec="f64"):
    for n in sizes:
        for kind in ("r2c", "c2r"):
            yield kind, prec, 1, n


def row_child_main(sizes):
    """The child of run_row_table: orvane and FFTW on single rows, the median
    of three alternated rounds, FFTW's c2r refilling its input every call."""
    child_main(row_cases(sizes), median_times, sides=("orvane", "fftw"), refill=True)


def run_row_table(script, sizes):
    """Single double rows on one thread (pinned, ORVANE_CPU_THREADS=1):
    orvane's and FFTW's times side by side and FFTW's over orvane's (below
    1: orvane is slower); returns the ratio rows of bench/run.py."""
    env = dict(os.environ, ORVANE_CPU_THREADS="1")
    res = json.loads(subprocess.run([sys.executable, script, "--row-child", "1"], env=env,
                                    check=True, capture_output=True, text=True).stdout)
    by = {(r["kind"], r["n"]): r for r in res}
    print("-- f64, one row, 1 thread (ms, median of 3 alternated rounds; FFTW c2r refills its"
          " input)")
    print(f"{'n':>9}{'rfft orvane':>13}{'fftw':>9}{'FFTW/orvane':>13}"
          f"{'irfft orvane':>14}{'fftw':>9}{'FFTW/orvane':>13}")
    rows = []
    for n in sizes:
        f, b = by[("r2c", n)], by[("c2r", n)]
        print(f"{n:>9}{f['orvane'] * 1e3:13.3f}{f['fftw'] * 1e3:9.3f}"
              f"{f['fftw'] / f['orvane']:13.2f}{b['orvane'] * 1e3:14.3f}{b['fftw'] * 1e3:9.3f}"
              f"{b['fftw'] / b['orvane']:13.2f}")
        for r in (f, b):
            rows.append((f"{r['kind']} f64 1x{n} 1 thread", r["orvane"],
                         "FFTW measure (1 thread)", r["fftw"]))
    return rows


def run_benchmark(script, rate, unit, digits):
    """Runs `script --child T` single-threaded and on all cores; returns the
    ratio rows of bench/run.py after printing the rate tables."""
    env = dict(os.environ, ORVANE_CPU_THREADS="1")
    single = json.loads(subprocess.run([sys.executable, script, "--child", "1"], env=env,
                                       check=True, capture_output=True, text=True).stdout)
    nthreads = os.cpu_count() or 1
    allc = json.loads(subprocess.run([sys.executable, script, "--child", str(nthreads)],
                                     check=True, capture_output=True, text=True).stdout)
    rows = []
    nan = float("nan")
    for label, res in (("1 thread", single), (f"{nthreads} threads", allc)):
        print(f"-- {label}: {unit} (orvane / numpy / scipy / fftw) and speed-up of orvane")
        print(f"{'case':<26}{'orvane':>8}{'numpy':>8}{'scipy':>8}{'fftw':>8}"
              f"{'vs np':>8}{'vs sp':>8}{'vs fftw':>9}")
        for r in res:
            w = rate(r["kind"], r["rows"], r["n"])
            case = f"{r['kind']} {r['prec']} {r['rows']}x{r['n']}"
            npt = r.get("numpy")
            print(f"{case:<26}{w / r['orvane']:8.{digits}f}"
                  f"{(w / npt) if npt else nan:8.{digits}f}{w / r['scipy']:8.{digits}f}"
                  f"{w / r['fftw']:8.{digits}f}{(npt / r['orvane']) if npt else nan:8.2f}"
                  f"{r['scipy'] / r['orvane']:8.2f}{r['fftw'] / r['orvane']:9.2f}")
            tag = f"{case} {label}"
            if npt:
                rows.append((tag, r["orvane"], "numpy.fft", npt))
            rows.append((tag, r["orvane"], f"scipy.fft ({label})", r["scipy"]))
            rows.append((tag, r["orvane"], f"FFTW measure ({label})", r["fftw"]))
    print_ratio_table(single, allc, nthreads)
    return rows


def print_ratio_table(single, allc, nthreads):
    """One line per case: FFTW and scipy.fft time over orvane's, at one thread
    and at all threads (below 1: orvane is slower)."""
    print(f"-- ratios (their time / orvane's; below 1: orvane slower)")
    print(f"{'case':<26}{'FFTW 1t':>9}{'scipy 1t':>10}{f'FFTW {nthreads}t':>10}"
          f"{f'scipy {nthreads}t':>11}")
    for a, b in zip(single, allc):
        case = f"{a['kind']} {a['prec']} {a['rows']}x{a['n']}"
        print(f"{case:<26}{a['fftw'] / a['orvane']:9.2f}{a['scipy'] / a['orvane']:10.2f}"
              f"{b['fftw'] / b['orvane']:10.2f}{b['scipy'] / b['orvane']:11.2f}")
