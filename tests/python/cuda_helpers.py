"""Shared pieces of the GPU tests: the test-only runtime module, a private
kernel-cache folder per test or per test file, copies between host arrays and
device memory, and child processes that start with a fresh runtime."""
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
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


@pytest.fixture(scope="module", autouse=True)
def kernel_folder(tmp_path_factory):
    """Compiled kernels of one test file in one private folder, shared by its
    tests (the in-memory cache is shared anyway). Applies to the files that
    import it."""
    old = os.environ.get("ORVANE_CACHE_DIR")
    os.environ["ORVANE_CACHE_DIR"] = str(tmp_path_factory.mktemp("kcache"))
    yield
    if old is None:
        os.environ.pop("ORVANE_CACHE_DIR", None)
    else:
        os.environ["ORVANE_CACHE_DIR"] = old


@pytest.fixture(autouse=True)
def on_device0():
    """A current context on device 0 for the tests of the files that import
    this, which launch kernels directly."""
    hooks.ensure_context(0)


def tol(dtype, n):
    """Error bound of an n-point transform: a few ulps per butterfly stage."""
    return (1e-12 if np.dtype(dtype) == np.float64 else 3e-6) * np.log2(n)


def upload(a):
    """A device copy of `a` (at least one byte, so empty arrays get a pointer)."""
    a = np.ascontiguousarray(a)
    p = hooks.raw_alloc(max(a.nbytes, 1))
    hooks.htod(p, a.tobytes())
    return p


def device_copy(a):
    """`upload` on device 0, making its context current first."""
    hooks.ensure_context(0)
    return upload(a)


def download(p, shape, dtype):
    """A writable host copy of the `shape` elements of `dtype` at `p`."""
    n = int(np.prod(shape)) * np.dtype(dtype).itemsize
    return np.frombuffer(hooks.dtoh(p, n), dtype=dtype).reshape(shape).copy()


def on_device(fn, inputs, out_shape, out_dtype, fill=7.0):
    """Copies `inputs` to device 0, calls fn(*pointers, out_pointer) on an
    output prefilled with `fill` (so unwritten elements show) and returns the
    output array; frees everything."""
    ptrs = [device_copy(a) for a in inputs]
    op = upload(np.full(out_shape, fill, out_dtype))
    try:
        fn(*ptrs, op)
        hooks.synchronize()
        return download(op, out_shape, out_dtype)
    finally:
        for p in ptrs + [op]:
            hooks.raw_free(p)


def nvrtc_check(gate, src):
    """Asserts that the real NVRTC (the `_nvrtc_gate` module) compiles `src`
    for every target architecture, where the gate is ready."""
    if gate.ready()[0]:
        assert gate.compile(src) == ""


def real_fft_tol(dt, io, n):
    """Relative error bound of an n-point real FFT computed in precision `dt`
    with inputs and outputs stored in `io` (0 half, 1 single, 2 double): half
    storage dominates, else a few ulps of `dt` per stage."""
    lg = max(1.0, np.log2(n))
    return 3e-3 * lg if io == 0 else (1e-12 if dt == 2 else 3e-6) * lg


def real_rows(shape, half, seed):
    """Standard normal values, rounded through half precision when `half` so
    that a half-precision input holds them exactly."""
    x = np.random.default_rng(seed).standard_normal(shape)
    return x.astype(np.float16).astype(np.float64) if half else x


def real_spectrum(B, n, half, seed):
    """B random half spectra of n-point real rows (n // 2 + 1 bins), rounded
    like `real_rows`. DC and (even n) Nyquist carry imaginary parts a real
    row's spectrum has not, so inverses must ignore them."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((B, n // 2 + 1)) + 1j * rng.standard_normal((B, n // 2 + 1))
    if half:
        X = X.real.astype(np.float16).astype(np.float64) + 1j * X.imag.astype(np.float16).astype(np.float64)
    return X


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


def expect(call, label, exc, word):
    """Runs `call()`: with `exc` None it must run, else raise `exc` with `word`
    in its message.  Returns the exception (or None) and the seconds taken."""
    t0 = time.perf_counter()
    try:
        call()
        err = None
    except Exception as e:  # noqa: BLE001 - the type is the point
        err = e
    dt = time.perf_counter() - t0
    if exc is None:
        assert err is None, f"{label}: {err!r}"
    else:
        assert isinstance(err, exc) and word in str(err), f"{label}: want {exc.__name__} '{word}', got {err!r}"
    return err, dt


def ok(proc):
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def kernel_name(text):
    return re.search(r"__global__ void (?:__launch_bounds__\([^)]*\) )?(\w+)\(", text).group(1)


def texts_for_the_gate(child, tmp_path):
    """Runs the script `child` in a process whose stand-in writes every kernel
    text it compiles (CUDASIM_SOURCE_DIR); returns the real NVRTC gate and
    those texts, or skips where the gate cannot compile."""
    gate = pytest.importorskip("_nvrtc_gate")
    if not gate.ready()[0]:
        pytest.skip(gate.ready()[1])
    src = tmp_path / "src"
    src.mkdir()
    ok(run_py(child, env={"CUDASIM_SOURCE_DIR": str(src), "ORVANE_CACHE_DIR": str(tmp_path / "kc")}))
    return gate, [p.read_text() for p in sorted(src.glob("*.cu"))]
