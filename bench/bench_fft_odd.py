"""Real FFTs of odd, prime and awkward lengths at one thread against FFTW, and
STFT/iSTFT with odd frame lengths against numpy framing with scipy.fft.

rfft and irfft of rows x n, about 1M values per call, float64 and float32, in
a child process pinned to one core (ORVANE_CPU_THREADS=1, FFTW threads=1,
FFTW_MEASURE planned in the same process): the median of three alternated
rounds, FFTW's c2r refilling its input every call.  Then stft_run (magnitude)
and istft_run of 4 signals of 10 s at 44.1 kHz, hop 256, Hann, centred, with
n_fft 1001 and 1025, against a numpy framing with scipy.fft(workers=1).
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from fft_compare import measure  # noqa: E402
from run import median_times  # noqa: E402

SIZES = [15, 100, 101, 1000, 1001, 1009, 2025, 2858, 4095, 15015, 1 << 16, 1 << 20]
VALUES = 1 << 20
SR, SECONDS, BATCH, HOP = 44100, 10, 4, 256
STFT_N = [1001, 1025]


def cases():
    for n in SIZES:
        for kind in ("r2c", "c2r"):
            for prec in ("f64", "f32"):
                yield kind, prec, max(1, VALUES // n), n


def _frames(y, n_fft):
    from numpy.lib.stride_tricks import sliding_window_view
    import scipy.signal
    yp = np.pad(y, [(0, 0), (n_fft // 2, n_fft // 2)], mode="reflect")
    w = scipy.signal.get_window("hann", n_fft).astype(np.float32)
    return sliding_window_view(yp, n_fft, axis=-1)[:, ::HOP] * w, w


def _numpy_stft_mag(y, n_fft):
    import scipy.fft
    fr, _ = _frames(y, n_fft)
    return np.abs(scipy.fft.rfft(fr, axis=-1, workers=1))


def _numpy_istft(Z, n_fft, n):
    """Z: (batch, frames, bins). Overlap-add of the windowed frames over the
    summed squared window."""
    import scipy.fft
    import scipy.signal
    w = scipy.signal.get_window("hann", n_fft).astype(np.float32)
    fr = scipy.fft.irfft(Z, n=n_fft, axis=-1, workers=1) * w
    b, nf, _ = fr.shape
    full = HOP * (nf - 1) + n_fft
    out = np.zeros((b, full), np.float32)
    env = np.zeros(full, np.float32)
    w2 = w * w
    for f in range(nf):
        out[:, f * HOP:f * HOP + n_fft] += fr[:, f]
        env[f * HOP:f * HOP + n_fft] += w2
    off = n_fft // 2
    return out[:, off:off + n] / np.maximum(env[off:off + n], 1e-10)


def stft_cases():
    import orvane._cpu as cpu
    rng = np.random.default_rng(0)
    n = SR * SECONDS
    y = rng.standard_normal((BATCH, n), dtype=np.float32)
    out = []
    for n_fft in STFT_N:
        # stft_run gives (batch, bins, frames); istft_run takes (batch, frames, bins).
        Zf = np.ascontiguousarray(
            cpu.stft_run(y, "hann", n_fft, HOP, True, "complex").transpose(0, 2, 1))
        ours_s = lambda: cpu.stft_run(y, "hann", n_fft, HOP, True, "magnitude")
        ours_i = lambda: cpu.istft_run(Zf, "hann", n_fft, HOP, True, length=n)
        alt_s = lambda: _numpy_stft_mag(y, n_fft)
        alt_i = lambda: _numpy_istft(Zf, n_fft, n)
        ts = median_times([ours_s, alt_s], repeat=3, min_time=0.2)
        ti = median_times([ours_i, alt_i], repeat=3, min_time=0.2)
        out.append({"op": "stft_run magnitude", "n_fft": n_fft, "orvane": ts[0], "alt": ts[1]})
        out.append({"op": "istft_run", "n_fft": n_fft, "orvane": ti[0], "alt": ti[1]})
    return out


def quietest_cpu():
    """The allowed CPU with the least busy time over half a second: on a
    shared host other benchmarks pin themselves to the last CPU."""
    def busy():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *vals = line.split()
                if name.startswith("cpu") and name != "cpu":
                    v = list(map(int, vals))
                    out[int(name[3:])] = (sum(v) - v[3] - v[4], sum(v))
        return out
    allowed = os.sched_getaffinity(0)
    try:
        a = busy()
        time.sleep(0.5)
        b = busy()
        return min(allowed, key=lambda c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]))
    except (OSError, KeyError, ValueError):
        return max(allowed)


def child():
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {quietest_cpu()})
    import orvane._cpu as cpu
    cpu.set_num_threads(1)
    res = measure(list(cases()), 1, median_times, sides=("orvane", "fftw"), refill=True)
    print(json.dumps({"fft": res, "stft": stft_cases()}))


def run():
    env = dict(os.environ, ORVANE_CPU_THREADS="1")
    res = json.loads(subprocess.run([sys.executable, __file__, "--child"], env=env, check=True,
                                    capture_output=True, text=True).stdout)
    try:
        load = os.getloadavg()[0]
    except OSError:
        load = float("nan")
    print(f"-- rfft / irfft, about {VALUES} values per call, 1 thread (ms, median of 3"
          f" alternated rounds; load {load:.1f})")
    print(f"{'case':<24}{'orvane':>10}{'fftw':>10}{'FFTW/orvane':>13}")
    rows = []
    for r in res["fft"]:
        kind = "rfft" if r["kind"] == "r2c" else "irfft"
        case = f"{kind} {r['prec']} {r['rows']}x{r['n']}"
        print(f"{case:<24}{r['orvane'] * 1e3:10.3f}{r['fftw'] * 1e3:10.3f}"
              f"{r['fftw'] / r['orvane']:13.2f}")
        rows.append((case + " 1 thread", r["orvane"], "FFTW measure (1 thread)", r["fftw"]))
    print(f"-- {BATCH} x {SECONDS} s at {SR} Hz, hop {HOP}, 1 thread (ms)")
    print(f"{'case':<30}{'orvane':>10}{'numpy+scipy':>13}{'ratio':>8}")
    for r in res["stft"]:
        case = f"{r['op']} n_fft {r['n_fft']}"
        print(f"{case:<30}{r['orvane'] * 1e3:10.2f}{r['alt'] * 1e3:13.2f}"
              f"{r['alt'] / r['orvane']:8.2f}")
        rows.append((case + " 1 thread", r["orvane"], "numpy+scipy.fft (1 thread)", r["alt"]))
    return rows


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child()
    else:
        run()
