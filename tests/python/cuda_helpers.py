"""Shared pieces of the GPU runtime tests: the test-only runtime module, a
private kernel-cache folder per test, and child processes that start with a
fresh runtime."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TESTING = ROOT / "build" / "testing"
ON_STANDIN = os.environ.get("ORVANE_REAL_CUDA") != "1"

standin_only = pytest.mark.skipif(not ON_STANDIN, reason="needs the CUDA stand-in's device model")

hooks = pytest.importorskip("_cuda_hooks")

# One tiny kernel of each shape the runtime tests launch.
AXPY = (
    'extern "C" __global__ void axpy(float* y, const float* x, float a, int n) {\n'
    "  int i = blockIdx.x * blockDim.x + threadIdx.x;\n"
    "  if (i < n) y[i] += a * x[i];\n"
    "}\n"
)
ROWS = (
    'extern "C" __global__ void rows(int* out) {\n'
    "  if (threadIdx.x == 0) out[blockIdx.y] = (int)blockIdx.y + 1;\n"
    "}\n"
)
SMEM = (
    'extern "C" __global__ void smem_sum(unsigned* out, int n) {\n'
    "  extern __shared__ unsigned char sh[];\n"
    "  for (int i = threadIdx.x; i < n; i += blockDim.x) sh[i] = (unsigned char)(i * 7);\n"
    "  __syncthreads();\n"
    "  if (threadIdx.x == 0) {\n"
    "    unsigned s = 0;\n"
    "    for (int i = 0; i < n; ++i) s += sh[i];\n"
    "    out[0] = s;\n"
    "  }\n"
    "}\n"
)


@pytest.fixture(autouse=True)
def private_kernel_cache(tmp_path, monkeypatch):
    """Each test keeps compiled kernels in its own folder."""
    d = tmp_path / "kcache"
    monkeypatch.setenv("ORVANE_CACHE_DIR", str(d))
    monkeypatch.delenv("ORVANE_ROUTE_DEBUG", raising=False)
    return d


def device_count():
    return hooks.device_count()


def need_devices(n):
    if device_count() < n:
        pytest.skip(f"needs {n} CUDA devices")


def run_py(code, env=None, drop=()):
    """Runs `code` in a new interpreter with the runtime module importable;
    `env` adds variables, `drop` removes them."""
    e = dict(os.environ)
    for k in drop:
        e.pop(k, None)
    e.update(env or {})
    paths = [str(ROOT / "python"), str(TESTING)]
    e["PYTHONPATH"] = os.pathsep.join(paths + ([e["PYTHONPATH"]] if e.get("PYTHONPATH") else []))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=e,
                          capture_output=True, text=True, timeout=300)


def ok(proc):
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout
