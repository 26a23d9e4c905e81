"""Device memory pool: reuse rules, per-device and per-stream free lists,
ownership, draining and the out-of-memory sweep."""
import numpy as np
import pytest

from cuda_helpers import hooks, need_devices, ok, private_kernel_cache, run_py, standin_only  # noqa: F401


@pytest.fixture
def stream():
    """A stream of its own, so that no other test's kept blocks interfere."""
    need_devices(1)
    hooks.ensure_context(0)
    return hooks.stream_create()


@pytest.mark.parametrize("kept, ask, reused", [
    ([256], 1, True),          # requests below 256 bytes take 256-byte blocks
    ([256], 200, True),
    ([600], 300, True),        # at most twice the rounded request
    ([601], 300, False),
    ([1024, 512], 400, 512),   # the smallest block that fits
    ([512], 513, False),       # too small
])
def test_reuse_rule(stream, kept, ask, reused):
    blocks = {n: hooks.dev_alloc(n, stream) for n in kept}
    for n in kept:
        hooks.dev_release(blocks[n], stream)
    p = hooks.dev_alloc(ask, stream)
    if reused is False:
        assert p not in blocks.values()
    else:
        want = blocks[reused] if reused is not True else blocks[kept[0]]
        assert p == want
    hooks.dev_release(p, stream)


def test_free_lists_are_per_stream_and_per_device(stream):
    other = hooks.stream_create()
    p = hooks.dev_alloc(4096, stream)
    hooks.dev_release(p, stream)
    q = hooks.dev_alloc(4096, other)
    assert q != p
    hooks.dev_release(q, other)
    if hooks.device_count() >= 2:
        hooks.ensure_context(1)
        r = hooks.dev_alloc(4096, stream)
        assert r != p
        hooks.dev_release(r, stream)
        hooks.ensure_context(0)
    assert hooks.dev_alloc(4096, stream) == p
    hooks.dev_release(p, stream)


def test_block_returns_to_the_device_it_was_allocated_on(stream):
    need_devices(2)
    hooks.ensure_context(1)
    p = hooks.dev_alloc(8192, stream)
    hooks.ensure_context(0)
    hooks.dev_release(p, stream)  # released while device 0 is current
    q = hooks.dev_alloc(8192, stream)
    assert q != p
    hooks.dev_release(q, stream)
    hooks.ensure_context(1)
    assert hooks.dev_alloc(8192, stream) == p
    hooks.dev_release(p, stream)
    hooks.ensure_context(0)


def test_second_release_is_ignored(stream):
    p = hooks.dev_alloc(3000, stream)
    hooks.dev_release(p, stream)
    hooks.dev_release(p, stream)
    a = hooks.dev_alloc(3000, stream)
    b = hooks.dev_alloc(3000, stream)
    assert a == p and b != p  # never two owners of one block
    hooks.dev_release(a, stream)
    hooks.dev_release(b, stream)


def test_foreign_pointer_and_null_are_never_freed(stream):
    p = hooks.raw_alloc(1024)
    hooks.dev_release(p, stream)
    hooks.dev_release(0, stream)
    assert hooks.is_allocated(p)
    assert hooks.dev_alloc(1024, stream) != p  # not adopted either
    assert hooks.raw_free(p) == 0


def test_drain_frees_kept_blocks_only(stream):
    kept = hooks.dev_alloc(5000, stream)
    used = hooks.dev_alloc(7000, stream)
    hooks.dev_release(kept, stream)
    hooks.dev_pool_drain()
    assert not hooks.is_allocated(kept)
    assert hooks.is_allocated(used)
    hooks.dev_release(used, stream)  # a block in use during the drain is kept afterwards
    assert hooks.dev_alloc(7000, stream) == used
    hooks.dev_release(used, stream)


def test_dbuf_returns_its_block_and_upload_copies(stream):
    p = hooks.dbuf_scope(2048, stream)
    assert hooks.is_allocated(p)
    assert hooks.dev_alloc(2048, stream) == p
    hooks.dev_release(p, stream)
    vals = [1.5, -2.25, 1e300, 0.0]
    q = hooks.upload_f64(vals)
    np.testing.assert_array_equal(np.frombuffer(hooks.dtoh(q, 32), np.float64), vals)
    hooks.dev_release(q, 0)


@standin_only
def test_failed_call_gives_its_new_blocks_back_to_the_device():
    """A call that fails after allocating leaves the device as it found it:
    the block it held is freed, not kept in the pool."""
    out = ok(run_py("""
        import _cuda_hooks as h
        h.ensure_context(0)
        h.dev_pool_drain()
        free0 = h.mem_free_bytes()
        try:
            h.failed_call(8 << 20, 1 << 40)
        except RuntimeError as e:
            print("out of memory" in str(e), h.mem_free_bytes() == free0)
    """, env={"CUDASIM_MEM": "64M"}))
    assert out.split() == ["True", "True"]


@standin_only
def test_out_of_memory_sweep_frees_every_device_under_its_own_context():
    out = ok(run_py("""
        import _cuda_hooks as h
        MiB = 1 << 20
        h.ensure_context(1)
        k1 = h.dev_alloc(3 * MiB, 0)
        h.dev_release(k1, 0)          # kept on device 1
        h.ensure_context(0)
        k0 = h.dev_alloc(3 * MiB, 0)
        h.dev_release(k0, 0)          # kept on device 0
        p = h.dev_alloc(MiB * 7 // 5, 0)  # too small to take k0, too big beside it: sweep, retry
        print(p != k0, h.is_allocated(k0), h.is_allocated(k1), h.current_device())
        try:
            h.dev_alloc(3 * MiB, 0)   # nothing left to sweep
        except RuntimeError as e:
            print(e)
    """, env={"CUDASIM_DEVICES": "2", "CUDASIM_CC": "8.6", "CUDASIM_MEM": "4M"}))
    first, msg = out.split("\n")[:2]
    assert first == "True False False 0"
    assert msg.startswith("src/cuda/device_pool:")
    assert msg.endswith(": r [cuMemAlloc] failed: out of memory")


def test_device_pointer_checks(stream):
    size = 2 << 20  # a whole allocation granule, so the driver reports exactly this size
    p = hooks.raw_alloc(size)
    hooks.check_device_ptr(p, size, 0, "op: x_ptr")
    hooks.check_device_ptr(p + 128, size - 128, 0, "op: x_ptr")
    cases = [(0, 4, 0, "op: x_ptr: null device pointer"),
             (p, size + 1, 0, f"op: x_ptr: the buffer holds {size} bytes from the pointer, the call needs {size + 1}"),
             (p + 128, size - 127, 0,
              f"op: x_ptr: the buffer holds {size - 128} bytes from the pointer, the call needs {size - 127}")]
    if hooks.device_count() >= 2:
        cases.append((p, 4, 1, "op: x_ptr: pointer is on device 0, not on device 1"))
    for ptr, nbytes, dev, msg in cases:
        with pytest.raises(ValueError) as e:
            hooks.check_device_ptr(ptr, nbytes, dev, "op: x_ptr")
        assert str(e.value) == msg
    assert hooks.raw_free(p) == 0
