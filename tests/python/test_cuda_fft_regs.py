"""The register-resident FFT kernels (general register kernel, pair16, EPT,
EPT3) in the launch shapes the FFT driver uses, compiled and launched through
the GPU runtime (kernel cache, shared-memory opt-in) and compared with
numpy.fft, in place and out of place. The texts' branches are covered by the
C++ kernel tests; these cases follow the driver's routes."""
import numpy as np
import pytest

from cuda_helpers import hooks

fr = pytest.importorskip("_fft_reg_hooks")

F16, F32, F64 = 0, 1, 2


def _tol(dt, io, n):
    lg = max(1.0, np.log2(n))
    if dt == F16:
        return 4e-3 * lg
    if io == F16:
        return 2e-3
    return 1e-12 * lg if dt == F64 else 3e-6 * lg


def _to_dev(z, io, dt):
    if io == F16:
        a = np.stack([z.real, z.imag], -1).astype(np.float16)
    else:
        a = z.astype(np.complex128 if dt == F64 else np.complex64)
    return np.ascontiguousarray(a)


def _from_dev(raw, io, dt, shape):
    if io == F16:
        a = np.frombuffer(raw, np.float16).reshape(shape + (2,)).astype(np.float64)
        return a[..., 0] + 1j * a[..., 1]
    return np.frombuffer(raw, np.complex128 if dt == F64 else np.complex64).reshape(shape)


# (name, kind, N, radices or E, dt, io, inverse, rpb, ept, split, inplace, rows)
CASES = [
    # Complex exchange beyond 48 KiB of shared memory: the runtime opts in.
    ("regs_f64_4096_inv_inplace", "regs", 4096, [16, 16, 16], F64, F64, True, 1, 16, False, True, 3),
    ("regs_f32_4096_split", "regs", 4096, [16, 16, 16], F32, F32, False, 1, 16, True, False, 2),
    ("regs_f32_96_np_inplace", "regs", 96, [12, 4, 2], F32, F32, False, 8, 12, True, True, 9),
    ("regs_f64_1000_np_inv", "regs", 1000, [10, 10, 10], F64, F64, True, 1, 10, True, False, 3),
    ("regs_h32_1024_inv", "regs", 1024, [16, 16, 4], F32, F16, True, 1, 16, True, False, 3),
    ("pair16_512", "pair", 512, [16, 16, 2], F16, F16, False, 1, 16, True, False, 3),
    ("ept_f64_64_inv_inplace", "ept", 64, 8, F64, F64, True, 4, 0, False, True, 5),
    ("ept_f32_121", "ept", 121, 11, F32, F32, False, 4, 0, False, False, 5),
    ("ept3_f64_343", "ept3", 343, 7, F64, F64, False, 6, 0, False, False, 7),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_register_kernels_match_numpy(case):
    name, kind, n, rad, dt, io, inverse, rpb, ept, split, inplace, rows = case
    if kind in ("regs", "pair"):
        pair = kind == "pair"
        src = fr.regs_source(n, rad, dt, inverse, rpb, n, io, ept, split, pair, inplace)
        shape = fr.regs_shape(n, dt, inverse, rpb, n, io, ept, split, pair)
        block, shared = shape["block"], shape["shared"]
        batches = -(-rows // shape["rows_per_batch"])
    else:
        three = kind == "ept3"
        src = fr.ept_source(n, rad, dt, inverse, rpb, io, inplace, three)
        block, shared = fr.ept_shape(rad, rpb, dt, three)
        batches = rows
    fn, _ = hooks.cached_fn("test_fft_regs_" + name, 0, src, "orvane_fft")

    rng = np.random.default_rng(n + rows)
    z = rng.uniform(-1, 1, (rows, n)) + 1j * rng.uniform(-1, 1, (rows, n))
    host = _to_dev(z, io, dt)
    z = _from_dev(host.tobytes(), io, dt, (rows, n)).astype(np.complex128)  # as the device sees it
    x = hooks.dev_alloc(host.nbytes, 0)
    hooks.htod(x, host.tobytes())
    out = x if inplace else hooks.dev_alloc(host.nbytes, 0)
    tw_host = np.exp(-2j * np.pi * np.arange(n) / n) if dt == F64 else np.zeros(1, np.complex128)
    tw = hooks.dev_alloc(tw_host.nbytes, 0)
    hooks.htod(tw, tw_host.tobytes())
    grid = -(-batches // rpb)
    hooks.launch(fn, grid, 1, block, shared, [("p", x), ("p", out), ("p", tw), ("i", rows)], "orvane_fft", 0)
    hooks.synchronize()
    got = _from_dev(hooks.dtoh(out, host.nbytes), io, dt, (rows, n))
    want = np.fft.ifft(z, axis=1) if inverse else np.fft.fft(z, axis=1)
    err = np.abs(got - want).max() / np.abs(want).max()
    assert err <= _tol(dt, io, n), (name, err)
    for p in {x, out, tw}:
        hooks.dev_release(p, 0)
