"""Host costs of the GPU runtime's kernel caches: loading a compiled kernel
from the disk cache in a new process, and a route-cache hit (cached_fn).

Needs the test-only runtime module (build/testing) and a driver; run it like
the tests, e.g.  ./scripts/pytest.sh --version >/dev/null; then
  LD_LIBRARY_PATH=build/testing/cudasim/lib CUDASIM_CACHE_DIR=build/cudasim-cache \
  PYTHONPATH=python:build/testing .venv/bin/python bench/cuda_runtime_costs.py
"""
import os
import subprocess
import sys
import tempfile
import textwrap

SRC = ('extern "C" __global__ void axpy(float* y, const float* x, float a, int n) {\n'
       "  int i = blockIdx.x * blockDim.x + threadIdx.x;\n"
       "  if (i < n) y[i] += a * x[i];\n}\n")

CHILD = textwrap.dedent("""
    import time, _cuda_hooks as h
    h.ensure_context(0)
    t0 = time.perf_counter()
    h.compile(0, {src!r}, "axpy")
    t1 = time.perf_counter()
    print(h.nvrtc_compile_count(), t1 - t0)
""")


def child(src, env):
    out = subprocess.run([sys.executable, "-c", CHILD.format(src=src)], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1])


def main():
    import _cuda_hooks as h
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, ORVANE_CACHE_DIR=d)
        compiles, t_compile = child(SRC, env)
        assert compiles == 1
        loads = []
        for _ in range(10):
            compiles, t = child(SRC, env)
            assert compiles == 0
            loads.append(t)
    print(f"first compile in a new process (NVRTC): {t_compile * 1e3:.1f} ms")
    print(f"load from the disk cache in a new process: best {min(loads) * 1e3:.2f} ms, "
          f"median {sorted(loads)[len(loads) // 2] * 1e3:.2f} ms")
    h.ensure_context(0)
    key = "bench-route|n_fft=1024|hop=256|prec=1|out=2|win=1|pad=512|fpb=4"
    ns = min(h.time_cached_fn_hit(key, 0, SRC, "axpy", 200000) for _ in range(5))
    print(f"route-cache hit (cached_fn, {len(key)}-character key): {ns:.0f} ns")


if __name__ == "__main__":
    main()
