"""The GPU tests run on the CPU stand-in: what the test runner loads as the
CUDA driver and NVRTC, and that a kernel compiled through them runs."""
import ctypes
import os

import numpy as np
import pytest

pytestmark = pytest.mark.skipif(
    os.environ.get("ORVANE_REAL_CUDA") == "1", reason="running on a real GPU"
)


def _loaded_paths(lib_name):
    # The stand-in's NVRTC maps the real one under the same name, so every
    # mapping of the name is looked at.
    with open("/proc/self/maps") as maps:
        return {line.split()[-1] for line in maps
                if os.path.basename(line.split()[-1]) == lib_name}


@pytest.fixture(scope="module")
def libs():
    nvrtc = ctypes.CDLL("libnvrtc.so.13")
    cuda = ctypes.CDLL("libcuda.so.1")
    return cuda, nvrtc


def test_driver_and_nvrtc_come_from_the_stand_in(libs):
    for name in ("libcuda.so.1", "libnvrtc.so.13"):
        paths = _loaded_paths(name)
        assert any("testing/cudasim/lib" in p for p in paths), (name, paths)


def test_a_kernel_compiles_and_runs_on_every_modelled_device(libs):
    cuda, nvrtc = libs
    assert cuda.cuInit(0) == 0
    count = ctypes.c_int()
    assert cuda.cuDeviceGetCount(ctypes.byref(count)) == 0
    assert count.value >= 1
    src = b'extern "C" __global__ void axpy(float* y, const float* x, float a, int n) {' \
          b' int i = blockIdx.x * blockDim.x + threadIdx.x; if (i < n) y[i] += a * x[i]; }'
    n = 1000
    x = np.arange(n, dtype=np.float32)
    for dev in range(count.value):
        major, minor = ctypes.c_int(), ctypes.c_int()
        assert cuda.cuDeviceGetAttribute(ctypes.byref(major), 75, dev) == 0
        assert cuda.cuDeviceGetAttribute(ctypes.byref(minor), 76, dev) == 0
        ctx = ctypes.c_void_p()
        assert cuda.cuDevicePrimaryCtxRetain(ctypes.byref(ctx), dev) == 0
        assert cuda.cuCtxSetCurrent(ctx) == 0
        prog = ctypes.c_void_p()
        assert nvrtc.nvrtcCreateProgram(ctypes.byref(prog), src, b"axpy.cu", 0, None, None) == 0
        arch = b"--gpu-architecture=sm_%d%d" % (major.value, minor.value)
        opts = (ctypes.c_char_p * 2)(arch, b"--std=c++14")
        assert nvrtc.nvrtcCompileProgram(prog, 2, opts) == 0
        size = ctypes.c_size_t()
        assert nvrtc.nvrtcGetCUBINSize(prog, ctypes.byref(size)) == 0
        image = ctypes.create_string_buffer(size.value)
        assert nvrtc.nvrtcGetCUBIN(prog, image) == 0
        nvrtc.nvrtcDestroyProgram(ctypes.byref(prog))
        module, fn = ctypes.c_void_p(), ctypes.c_void_p()
        assert cuda.cuModuleLoadData(ctypes.byref(module), image) == 0
        assert cuda.cuModuleGetFunction(ctypes.byref(fn), module, b"axpy") == 0
        dx, dy = ctypes.c_uint64(), ctypes.c_uint64()
        assert cuda.cuMemAlloc_v2(ctypes.byref(dx), x.nbytes) == 0
        assert cuda.cuMemAlloc_v2(ctypes.byref(dy), x.nbytes) == 0
        y = np.full(n, dev, dtype=np.float32)
        assert cuda.cuMemcpyHtoD_v2(dx, x.ctypes.data_as(ctypes.c_void_p), ctypes.c_size_t(x.nbytes)) == 0
        assert cuda.cuMemcpyHtoD_v2(dy, y.ctypes.data_as(ctypes.c_void_p), ctypes.c_size_t(y.nbytes)) == 0
        a, nn = ctypes.c_float(0.5), ctypes.c_int(n)
        args = (ctypes.c_void_p * 4)(*(ctypes.addressof(v) for v in (dy, dx, a, nn)))
        assert cuda.cuLaunchKernel(fn, 4, 1, 1, 256, 1, 1, 0, None, args, None) == 0
        out = np.empty(n, dtype=np.float32)
        assert cuda.cuMemcpyDtoH_v2(out.ctypes.data_as(ctypes.c_void_p), dy, ctypes.c_size_t(out.nbytes)) == 0
        np.testing.assert_array_equal(out, dev + 0.5 * x)
        for p in (dx, dy):
            assert cuda.cuMemFree_v2(p) == 0
        assert cuda.cuModuleUnload(module) == 0
