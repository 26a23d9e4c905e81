"""Driver checks, contexts and launches of the GPU runtime."""
import threading

import numpy as np
import pytest

from cuda_helpers import (AXPY, ROWS, SMEM, hooks, need_devices, ok, private_kernel_cache,  # noqa: F401
                          run_py, standin_only)


@pytest.fixture(scope="module")
def dev0():
    need_devices(1)
    return hooks.ensure_context(0)


@pytest.mark.parametrize("ctx, expected", [
    (None, "src/cuda/context:12: cuMemAlloc(&p, n) failed: out of memory"),
    ("cuMemAlloc", "src/cuda/context:12: cuMemAlloc(&p, n) [cuMemAlloc] failed: out of memory"),
])
def test_check_message_shape(ctx, expected):
    with pytest.raises(RuntimeError) as e:
        hooks.check_message(2, "src/cuda/context.cpp", 12, "cuMemAlloc(&p, n)", ctx)
    assert str(e.value) == expected


def test_check_names_the_source_file_relative_to_the_root(dev0):
    with pytest.raises(RuntimeError) as e:
        hooks.ensure_context(99)
    assert str(e.value).startswith("src/cuda/context:")
    assert ": cuDeviceGet(&dev, dev_id) failed: " in str(e.value)


@pytest.mark.parametrize("ordinal", [-1, 99])
def test_bad_ordinal_fails_in_device_get_and_can_be_retried(dev0, ordinal):
    for _ in range(2):  # no map entry is left behind
        with pytest.raises(RuntimeError, match=r"cuDeviceGet\(&dev, dev_id\) failed"):
            hooks.ensure_context(ordinal)


def test_grid_height_limit(dev0):
    fn = hooks.compile(0, ROWS, "rows")
    n = 65535
    out = hooks.dev_alloc(4 * (n + 1), 0)
    hooks.htod(out, np.zeros(n + 1, np.int32).tobytes())
    hooks.launch(fn, 1, n, 32, 0, [("p", out)], "rows", 0)
    got = np.frombuffer(hooks.dtoh(out, 4 * (n + 1)), np.int32)
    np.testing.assert_array_equal(got[:n], np.arange(1, n + 1))
    assert got[n] == 0
    hooks.htod(out, np.zeros(n + 1, np.int32).tobytes())
    with pytest.raises(RuntimeError) as e:
        hooks.launch(fn, 1, n + 1, 32, 0, [("p", out)], "rows", 0)
    assert str(e.value) == "rows: batch exceeds grid.y limit"
    hooks.synchronize()
    assert not np.frombuffer(hooks.dtoh(out, 4 * (n + 1)), np.int32).any()  # nothing ran
    hooks.dev_release(out, 0)


def _smem_launch(fn, shared):
    out = hooks.dev_alloc(4, 0)
    hooks.launch(fn, 1, 1, 128, shared, [("p", out), ("i", shared)], "smem_sum", 0)
    got = int(np.frombuffer(hooks.dtoh(out, 4), np.uint32)[0])
    hooks.dev_release(out, 0)
    return got


def _smem_expected(n):
    return int(((np.arange(n) * 7) & 0xFF).sum()) & 0xFFFFFFFF


def test_shared_memory_opt_in_edges(dev0):
    fn = hooks.compile(0, SMEM, "smem_sum")
    before = hooks.func_max_dynamic_smem(fn)
    assert _smem_launch(fn, 49152) == _smem_expected(49152)
    assert hooks.func_max_dynamic_smem(fn) == before  # no opt-in at the static limit
    assert _smem_launch(fn, 49153) == _smem_expected(49153)
    assert hooks.func_max_dynamic_smem(fn) == 49153
    cap = hooks.device_smem_cap(0)
    assert cap >= 49152
    if cap > 49153:
        assert _smem_launch(fn, cap) == _smem_expected(cap)
    with pytest.raises(RuntimeError) as e:
        _smem_launch(fn, cap + 1)
    assert str(e.value) == "smem_sum: shared memory exceeds the device limit"


def test_require_smem_at_and_above_the_cap(dev0):
    cap = hooks.device_smem_cap(0)
    hooks.require_smem(cap, 0, "stft: n_fft")
    with pytest.raises(ValueError) as e:
        hooks.require_smem(cap + 1, 0, "stft: n_fft")
    assert str(e.value) == "stft: n_fft exceeds the device shared-memory limit"


@standin_only
@pytest.mark.parametrize("optin, cap", [("fail", 49152), ("0", 49152), ("-4096", 49152), ("65536", 65536)])
def test_smem_cap_falls_back_when_the_query_gives_nothing_usable(optin, cap):
    out = ok(run_py("""
        import _cuda_hooks as h
        print(h.device_smem_cap(0))
        try:
            h.require_smem(49153, 0, "fft: n")
        except ValueError as e:
            print(e)
    """, env={"CUDASIM_SMEM_OPTIN": optin, "CUDASIM_DEVICES": "1"}))
    lines = out.split("\n")
    assert int(lines[0]) == cap
    assert (lines[1] == "fft: n exceeds the device shared-memory limit") == (cap < 49153)


def test_elementwise_launch_uses_256_threads(dev0):
    fn = hooks.compile(0, AXPY, "axpy")
    n = 600
    y = hooks.dev_alloc(4 * n, 0)
    x = hooks.dev_alloc(4 * n, 0)
    hooks.htod(y, np.zeros(n, np.float32).tobytes())
    hooks.htod(x, np.ones(n, np.float32).tobytes())
    hooks.launch_eltwise(fn, 2, 1, [("p", y), ("p", x), ("f", 1.0), ("i", n)], "axpy")
    got = np.frombuffer(hooks.dtoh(y, 4 * n), np.float32)
    np.testing.assert_array_equal(got, (np.arange(n) < 512).astype(np.float32))
    hooks.dev_release(y, 0)
    hooks.dev_release(x, 0)


def test_launch_failure_carries_the_kernel_name(dev0):
    fn = hooks.compile(0, AXPY, "axpy")
    with pytest.raises(RuntimeError) as e:
        hooks.launch(fn, 1, 1, 4096, 0, [("p", 0), ("p", 0), ("f", 1.0), ("i", 0)], "axpy", 0)
    msg = str(e.value)
    assert msg.startswith("src/cuda/context:")
    assert ": cuLaunchKernel(fn, gx, gy, 1, block, 1, 1, shared, stream, args, nullptr) [axpy] failed: " in msg


def test_two_devices_have_separate_contexts():
    need_devices(2)
    hooks.ensure_context(1)
    assert hooks.current_device() == 1
    hooks.ensure_context(0)
    assert hooks.current_device() == 0
    f0 = hooks.compile(0, AXPY, "axpy")
    hooks.ensure_context(1)
    f1 = hooks.compile(1, AXPY, "axpy")
    assert f0 != f1  # each device loads its own module
    n = 8
    y = hooks.dev_alloc(4 * n, 0)
    x = hooks.dev_alloc(4 * n, 0)
    hooks.htod(y, np.ones(n, np.float32).tobytes())
    hooks.htod(x, np.arange(n, dtype=np.float32).tobytes())
    hooks.launch(f1, 1, 1, 32, 0, [("p", y), ("p", x), ("f", 3.0), ("i", n)], "axpy", 0)
    np.testing.assert_array_equal(np.frombuffer(hooks.dtoh(y, 4 * n), np.float32), 1 + 3 * np.arange(n))
    hooks.dev_release(y, 0)
    hooks.dev_release(x, 0)

    seen = []

    def worker():
        hooks.ensure_context(1)
        seen.append(hooks.current_device())

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == [1, 1]


@standin_only
def test_no_device_means_unavailable_and_a_clear_error():
    out = ok(run_py("""
        import _cuda_hooks as h
        from orvane import _cuda
        print(_cuda.available(), _cuda.available())
        for _ in range(2):
            try:
                h.ensure_context(0)
            except RuntimeError as e:
                print(e)
    """, env={"CUDASIM_DEVICES": "0"}))
    assert out.split("\n")[:3] == ["False False", "no CUDA device available", "no CUDA device available"]
