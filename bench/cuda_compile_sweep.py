"""Kernel texts of lengths with large prime factors: the largest text, the
longest real-NVRTC compile per architecture and the stand-in run time.

Each case (one `_cuda` call on a length whose largest prime factor exceeds
100, plus the lengths that once took NVRTC minutes) runs in a process of its
own with private kernel caches; the stand-in's NVRTC keeps every text it is
given (CUDASIM_SOURCE_DIR) before compiling it, so a case stopped at the time
cap still leaves its texts. Every text is then compiled once per
architecture, again in a process of its own under the same cap (a compile
that does not end counts as "> cap"). The run time is that of a second call
in the case's process, when the first one ended within the cap.

Run it like the tests, from the worktree (SWEEP_GATE_PATH: a PYTHONPATH
whose _nvrtc_gate is used for the compiles, when the measured tree's lacks
compile_once):
  LD_LIBRARY_PATH=build/testing/cudasim/lib PYTHONPATH=python:build/testing \\
  .venv/bin/python bench/cuda_compile_sweep.py [--cap 60] [--jobs 3]
"""
import argparse
import concurrent.futures as cf
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ARCHS = ["sm_75", "sm_80", "sm_90"]

# (name, function, length, precision code or dtype)
CASES = [
    ("fft c64", "fft", 34357, "complex64"),
    ("fft c64", "fft", 58176, "complex64"),
    ("fft c128", "fft", 60600, "complex128"),
    ("rfft f64", "rfft", 12800, 2),
    ("rfft f64", "rfft", 14720, 2),
    ("rfft f32", "rfft", 14720, 1),
    ("rfft f64", "rfft", 20402, 2),
    ("stft f32", "stft", 359, "float32"),
    ("stft f32", "stft", 479, "float32"),
    ("stft f32", "stft", 647, "float32"),
    ("stft f64", "stft", 1019, "float64"),
    ("stft f32", "stft", 2038, "float32"),
    ("stft f32", "stft", 4099, "float32"),
    ("stft f32", "stft", 7177, "float32"),
    ("istft f32", "istft", 358, "float32"),
    ("istft f64", "istft", 478, "float64"),
]

CASE_CODE = r"""
import sys, time, numpy as np
from orvane import _cuda
fn, n, p = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(n)
def once():
    if fn == "fft":
        x = (rng.standard_normal((2, n)) + 1j * rng.standard_normal((2, n))).astype(p)
        return _cuda.fft_run(x, False)
    if fn == "rfft":
        import _cuda_hooks as h
        h.ensure_context(0)
        prec = int(p)
        rt = np.float64 if prec == 2 else np.float32
        x = rng.standard_normal((2, n)).astype(rt)
        xp = h.raw_alloc(x.nbytes); h.htod(xp, x.tobytes())
        op = h.raw_alloc(2 * (n // 2 + 1) * 2 * x.itemsize)
        _cuda.real_fft_raw(xp, op, 2, n, False, prec, 0, 0); h.synchronize()
        h.raw_free(xp); h.raw_free(op)
        return None
    y = rng.standard_normal((1, 4 * n)).astype(p)
    if fn == "stft":
        return _cuda.stft_run(y, "hann", n, n // 4, True, "complex")
    S = _cuda.stft_run(y, "hann", n, n // 4, True, "complex")   # (batch, bins, frames)
    return _cuda.istft_run(np.ascontiguousarray(S.transpose(0, 2, 1)), "hann", n, n // 4, True, 4 * n)
once()
t0 = time.perf_counter()
once()
print("RUN", time.perf_counter() - t0)
"""

COMPILE_CODE = r"""
import sys, time, _nvrtc_gate as g
src = open(sys.argv[1]).read()
t0 = time.perf_counter()
err = g.compile_once(src, sys.argv[2])
print("OK" if err == "" else "FAIL", time.perf_counter() - t0)
"""


def run_case(case, cap, root):
    name, fn, n, p = case
    src_dir = pathlib.Path(tempfile.mkdtemp(prefix=f"{fn}{n}_", dir=root))
    env = dict(os.environ, CUDASIM_SOURCE_DIR=str(src_dir), ORVANE_CACHE_DIR=str(src_dir / "kc"),
               CUDASIM_CACHE_DIR=str(src_dir / "sc"))
    t0 = time.perf_counter()
    try:
        out = subprocess.run([sys.executable, "-c", CASE_CODE, fn, str(n), str(p)], env=env, capture_output=True,
                             text=True, timeout=cap)
        run = None
        for line in out.stdout.splitlines():
            if line.startswith("RUN"):
                run = float(line.split()[1])
        status = "ok" if out.returncode == 0 else "error: " + out.stderr.strip().splitlines()[-1][:120]
    except subprocess.TimeoutExpired:
        run, status = None, f"> {cap} s"
    return {"case": f"{name} {n}", "status": status, "run_s": run, "wall_s": time.perf_counter() - t0,
            "texts": sorted(str(f) for f in src_dir.glob("*.cu"))}


def compile_time(path, arch, cap):
    # The gate module may come from another tree than the measured module.
    env = dict(os.environ)
    if os.environ.get("SWEEP_GATE_PATH"):
        env["PYTHONPATH"] = os.environ["SWEEP_GATE_PATH"]
    try:
        out = subprocess.run([sys.executable, "-c", COMPILE_CODE, path, arch], capture_output=True, text=True,
                             timeout=cap, env=env)
        words = out.stdout.split()
        if len(words) != 2 or words[0] != "OK":
            print(f"compile of {path} for {arch} failed: {out.stdout[-300:]} {out.stderr[-300:]}", file=sys.stderr)
            return float("nan")
        return float(words[1])
    except subprocess.TimeoutExpired:
        return float("inf")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cap", type=float, default=60.0)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--json", default="")
    ap.add_argument("--only", default="", help="run only the cases whose name holds this text")
    ap.add_argument("--recompile", default="", help="a JSON of an earlier sweep: compile its texts again")
    args = ap.parse_args()
    root = tempfile.mkdtemp(prefix="orvane_sweep_")
    with cf.ThreadPoolExecutor(args.jobs) as ex:
        if args.recompile:
            results = json.loads(pathlib.Path(args.recompile).read_text())
        else:
            cases = [c for c in CASES if args.only in f"{c[0]} {c[2]}"]
            results = list(ex.map(lambda c: run_case(c, args.cap, root), cases))
        for r in results:
            sizes = [os.path.getsize(t) for t in r["texts"]]
            r["largest_text"] = max(sizes, default=0)
            r["compile_s"] = {}
            for arch in ARCHS:
                times = list(ex.map(lambda t: compile_time(t, arch, args.cap), r["texts"]))
                r["compile_s"][arch] = max(times, default=0.0)
    fmt = lambda s: "-" if s is None else (f">{args.cap:.0f}" if s == float("inf") else f"{s:.1f}")
    print(f"{'case':<18} {'texts':>5} {'largest':>10} " + " ".join(f"{a:>7}" for a in ARCHS) + "   run s  status")
    for r in results:
        print(f"{r['case']:<18} {len(r['texts']):>5} {r['largest_text']:>10} " +
              " ".join(f"{fmt(r['compile_s'][a]):>7}" for a in ARCHS) + f" {fmt(r['run_s']):>7}  {r['status']}")
    if args.json:
        pathlib.Path(args.json).write_text(json.dumps(results, indent=1))


if __name__ == "__main__":
    main()
