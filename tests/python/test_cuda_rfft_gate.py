"""Compile gate over the real-FFT kernel texts as the drivers generate them
(with the real radix DFTs and Stockham passes): every branch of each emitter
compiles with the real NVRTC for every gate architecture."""
import pytest

rf = pytest.importorskip("_rfft_hooks")
gate = pytest.importorskip("_nvrtc_gate")

if not gate.ready()[0]:
    pytest.skip(gate.ready()[1], allow_module_level=True)

F16, F32, F64 = 0, 1, 2


def _check(make):
    try:
        src = make()
    except RuntimeError as e:
        if "is not built into this tree" in str(e):
            pytest.skip(str(e))
        raise
    assert gate.compile(src) == ""


@pytest.mark.parametrize("n, radices, ept", [(9, [9], 9), (45, [15, 3], 15), (1024, [8, 8, 8], 8),
                                             (1000, [10, 10, 5], 10), (34, [17], 17), (8192, [16, 16, 16], 16)])
@pytest.mark.parametrize("dt, io", [(F64, F64), (F32, F32), (F32, F16)])
@pytest.mark.parametrize("inverse", [False, True])
def test_register_kernels(n, radices, ept, dt, io, inverse):
    odd = n % 2 == 1
    N = n if odd else n // 2
    _check(lambda: rf.emit_rfft_regs(N, radices, dt, max(1, 64 // (N // ept)), io, ept, odd, inverse))


# Odd rows split by each decimation radix (1001: 7, 459: 3, 325: 5, 143: 11,
# 169: 13; 201: a sub-length of 67, one direct pass), whole (323).
@pytest.mark.parametrize("n, tpf, rpb", [(1001, 125, 1), (459, 57, 1), (325, 64, 2), (143, 32, 1), (169, 32, 1),
                                         (201, 64, 1), (323, 64, 1), (1024, 64, 1), (1200, 75, 1), (256, 16, 4)])
@pytest.mark.parametrize("dt, io", [(F64, F64), (F32, F32), (F32, F16)])
@pytest.mark.parametrize("inverse, async_load", [(False, True), (False, False), (True, True)])
def test_shared_kernels(n, tpf, rpb, dt, io, inverse, async_load):
    full = n % 2 == 1
    m = n if full else n // 2
    _check(lambda: rf.emit_rfft_shared(n, rf.factorize(m), dt, tpf, rpb, io, full, inverse, async_load))


# Odd rows, and even rows as their sample pairs (2858: 1429 pairs in 4096,
# or as planned over a smooth length, 2880; 46: 23 pairs in 48).
@pytest.mark.parametrize("N, M", [(5, 16), (621, 2048), (4099, 16384), (46, 64), (2858, 4096), (46, 48),
                                  (2858, 2880)])
@pytest.mark.parametrize("dt", [F64, F32])
@pytest.mark.parametrize("inverse", [False, True])
def test_bluestein_kernels(N, M, dt, inverse):
    tpf = max(16, M // 16 if M > 1024 else M // 32)
    _check(lambda: rf.emit_rfft_bluestein(N, M, rf.factorize(M), dt, tpf, 1, inverse))


# Odd rows as the drivers plan them: the pruned convolution over a smooth
# length (radices 2, 3, 5), not a power of two.
@pytest.mark.parametrize("N, M", [(401, 640), (1019, 1536), (3 * 1009, 4608), (4001, 6144)])
@pytest.mark.parametrize("dt", [F64, F32])
@pytest.mark.parametrize("inverse", [False, True])
def test_pruned_odd_bluestein_kernels(N, M, dt, inverse):
    plan = rf.bluestein_plan(N, inverse, dt, 10**9)
    assert (plan["M"], plan["K"]) == (M, (N + 1) // 2)
    _check(lambda: rf.emit_rfft_bluestein(N, M, rf.factorize(M), dt, plan["tpf"], 1, inverse))


# The global path's element-wise kernels as the drivers plan them: odd rows
# pruned over a smooth length, even rows as their sample pairs (20014: 10007
# pairs in 20480), in each precision and half-precision I/O.
@pytest.mark.parametrize("N, M", [(401, 640), (20011, 30720), (20014, 20480)])
@pytest.mark.parametrize("dt, io", [(F64, F64), (F32, F32), (F32, F16)])
@pytest.mark.parametrize("inverse", [False, True])
def test_global_bluestein_kernels(N, M, dt, io, inverse):
    plan = rf.bluestein_plan(N, inverse, dt, 0, io == F16)
    assert plan["global"] and plan["M"] == M
    pre, post = rf.emit_rbluestein_global(N, M, dt, inverse, io)
    _check(lambda: pre)
    _check(lambda: post)


@pytest.mark.parametrize("M, m1, m2, T, tpf", [(65536, 256, 256, 2, 128), (8192, 64, 128, 16, 256),
                                               (4194304, 2048, 2048, 1, 256)])
@pytest.mark.parametrize("dt, io", [(F64, F64), (F32, F32), (F32, F16)])
def test_mirror_stage(M, m1, m2, T, tpf, dt, io):
    _check(lambda: rf.emit_rfft_mirror2(M, m1, m2, T, tpf, dt, io))

