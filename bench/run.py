"""Runs every benchmark module bench/bench_*.py and prints one table of ratios.

A benchmark module defines ``run()`` returning rows
``(case, orvane_seconds, alternative_name, alternative_seconds)``; the ratio
column is alternative / orvane (above 1: orvane is faster).  Modules may also
print their own detailed tables (GFLOP/s, throughput) before returning.
Pass module names (e.g. ``fft``) to run only those.
"""
import importlib
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))


def best_time(fn, repeat=5, min_time=0.2):
    """Best wall time of fn() over `repeat` rounds of at least min_time each."""
    fn()
    best = float("inf")
    for _ in range(repeat):
        n, t0 = 0, time.perf_counter()
        while True:
            fn()
            n += 1
            el = time.perf_counter() - t0
            if el >= min_time:
                break
        best = min(best, el / n)
    return best


# Rest before each stretch of best_times.  A library's worker threads keep
# spinning for a while after its last call (FFTW's OpenMP workers about 5 ms
# on 8 threads); the stretch that came next, another side's, shared the cores
# with them: 15-21 % slower over 0.05 s stretches on 8 threads, 3-6 % after
# a rest.  Every stretch still starts with a warm-up call of its own.
IDLE_GAP = 0.02


def best_times(fns, repeat=5, min_time=0.2, pick=min):
    """Best wall time of each function, timed in interleaved rounds (one
    stretch of each per round, each after IDLE_GAP seconds of rest) so that
    a burst of load on a shared machine costs every side alike instead of
    whichever ran at the time.  pick: what to take of a function's rounds."""
    for fn in fns:
        fn()
    rounds = [[] for _ in fns]
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            time.sleep(IDLE_GAP)
            rounds[i].append(best_time(fn, repeat=1, min_time=min_time))
    return [pick(r) for r in rounds]


def median_times(fns, repeat=3, min_time=0.2):
    """The median of each function's interleaved rounds (best_times)."""
    return best_times(fns, repeat, min_time, pick=statistics.median)


def main(argv):
    here = pathlib.Path(__file__).parent
    names = sorted(p.stem[len("bench_"):] for p in here.glob("bench_*.py"))
    if argv:
        names = [n for n in names if n in argv]
    rows = []
    for name in names:
        mod = importlib.import_module("bench_" + name)
        print(f"== {name}", flush=True)
        rows += [(name,) + tuple(r) for r in mod.run()]
    print()
    print(f"{'group':<10} {'case':<44} {'orvane':>10} {'alternative':<26} {'alt':>10} {'ratio':>7}")
    for g, case, t, alt, ta in rows:
        print(f"{g:<10} {case:<44} {t*1e3:>8.3f}ms {alt:<26} {ta*1e3:>8.3f}ms {ta/t:>6.2f}x")


if __name__ == "__main__":
    main(sys.argv[1:])
