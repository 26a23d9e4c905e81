"""Pieces shared by the GPU cost benchmarks: the best per-call time of a
callable, zero-filled and uploaded device buffers, a do-nothing kernel for
bare-launch comparisons, and the NVRTC compile time of kernel texts.

Run the benchmarks like the tests (the test-only runtime module in
build/testing on PYTHONPATH); this file is found next to them."""
import time

import numpy as np

import _cuda_hooks as h

NOP = 'extern "C" __global__ void nop(float* y) { if (threadIdx.x == 0 && y) y[0] = 0.0f; }\n'


def per_call(fn, n=300, rounds=3, sync=False):
    """Best over `rounds` of the mean seconds per call of `fn` over `n` calls,
    after one warm-up call. With `sync`, the device is synchronised after the
    warm-up and at the end of each round, so queued work counts too."""
    fn()
    if sync:
        h.synchronize()
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        if sync:
            h.synchronize()
        best = min(best, (time.perf_counter() - t0) / n)
    return best


def buf(nbytes):
    """A zero-filled device buffer of `nbytes` on the current context."""
    p = h.raw_alloc(nbytes)
    h.htod(p, bytes(nbytes))
    return p


def upload(a):
    """A device copy of the array `a` on the current context."""
    a = np.ascontiguousarray(a)
    p = h.raw_alloc(max(a.nbytes, 1))
    h.htod(p, a.tobytes())
    return p


def nop_launch(arg):
    """A callable that launches one block of the do-nothing kernel on `arg`,
    with the block size as its argument (32 when left out)."""
    fn, _ = h.cached_fn("bench-nop", 0, NOP, "nop")
    return lambda threads=32: h.launch(fn, 1, 1, threads, 0, [("p", arg)], "nop", 0)


def nvrtc_ms_per_arch(gate, srcs):
    """Milliseconds the real NVRTC takes per target architecture to compile
    the texts `srcs`, or NaN without it. Each text gets a fresh tail so the
    gate's pass cache never answers."""
    if gate is None or not gate.ready()[0]:
        return float("nan")
    t0 = time.perf_counter()
    for src in srcs:
        err = gate.compile(src + f"\n// {time.time_ns()}\n")
        assert err == "", err
    return (time.perf_counter() - t0) * 1e3 / len(gate.archs())
