"""A call on a small device either refuses with MemoryError before it
allocates anything, or runs: the device tables it builds (FFT twiddles,
Bluestein chirp and filter, window, mel filter bank, DCT) and every scratch
buffer are counted with its inputs and result before the first allocation.
Each case is a size one step over the 128 MB stand-in device's limit, which
must be refused with no allocation made (the stand-in counts them), and the
size one step under it, which must run and match _cpu or numpy.  A refused
call leaves the device's free memory as it found it."""
import json
import pathlib

import numpy as np
import pytest

import cqt_ref as ref
from cuda_helpers import ON_STANDIN, hooks, ok, run_py

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

pytestmark = pytest.mark.skipif(not ON_STANDIN, reason="sizes and allocation counts of the stand-in's device")

HERE = pathlib.Path(__file__).resolve().parent
# Frames of 6378 samples: the half length 3189 = 3 * 1063 goes to Bluestein
# (8192-point work rows), so the frame routes are staged.
N_LONG, HOP = 6378, 1595
rng = np.random.default_rng(89)


def close(got, want, tol):
    np.testing.assert_allclose(got, want, atol=tol * max(1.0, np.abs(want).max()), rtol=0)


def mel_bank(n_fft, n_mels=4):
    fb = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        fb[m, 3 * m:3 * m + 5] = 1.0
    return fb


# Each case of a size: the call (the device work alone) and the check of
# its result against _cpu or numpy.
def conv_case(rows):
    a, b = rng.standard_normal((rows, 8)), rng.standard_normal((rows, 8))
    want = lambda: np.stack([np.convolve(x, y) for x, y in zip(a, b)])  # noqa: E731
    return lambda: _cuda.conv_run(a, b, 8192, 0, 15), lambda got: close(got, want(), 1e-12)


def fft_case(rows):
    x = rng.standard_normal((rows, 32749)) + 1j * rng.standard_normal((rows, 32749))
    return lambda: _cuda.fft_run(x, False), lambda got: close(got, np.fft.fft(x), 1e-9)


def istft_case(frames):
    Z = rng.standard_normal((1, frames, N_LONG // 2 + 1)) + 1j * rng.standard_normal((1, frames, N_LONG // 2 + 1))
    return (lambda: _cuda.istft_run(Z, "hann", N_LONG, HOP, True),
            lambda got: close(got, cpu.istft_run(Z, "hann", N_LONG, HOP, True), 1e-9))


def mel_case(frames):
    y = rng.standard_normal((1, N_LONG - 1 + frames))
    fb = mel_bank(N_LONG)
    return (lambda: _cuda.mel_run(y, "hann", fb, N_LONG, 1, False, 2.0, "power"),
            lambda got: close(got, cpu.mel_run(y, "hann", fb, N_LONG, 1, False, 2.0, "power"), 1e-9))


def autotune_case(frames):
    """A staged plan (double, n_fft 6378) tuned on one signal of `frames`
    frames at hop 7, then run on it."""
    L = N_LONG + (frames - 1) * 7
    x = rng.standard_normal((1, L))
    xp = hooks.raw_alloc(x.nbytes)
    hooks.htod(xp, x.tobytes())
    plan = _cuda.STFTPlan(N_LONG, 7, N_LONG, "hann", False, "power", "", "fp64", "cuda:0", 0, 0, 0, "auto", 1e-10)

    def tuned_run():
        plan.autotune_ptr(xp, 1, L, 1, 1)
        _cuda.drain_pool()  # room for the output beside the pool's kept trial blocks
        nb = N_LONG // 2 + 1
        op = hooks.raw_alloc(frames * nb * 8)
        plan.run_ptr(xp, op, 1, L, 0)
        hooks.synchronize()
        return np.frombuffer(hooks.dtoh(op, frames * nb * 8), np.float64).reshape(1, frames, nb)

    want = lambda: cpu.stft_run(x, "hann", N_LONG, 7, False, "power").transpose(0, 2, 1)  # noqa: E731
    return tuned_run, lambda got: close(got, want(), 1e-9)


# The gradient drivers on device pointers, in float on 134-point frames at
# hop 1: the half length 67 is a Bluestein length, so every one of them
# takes its staged route, whose steps (the forward run, the transform of the
# tail) hold scratch one after another beside what the call keeps.
N_RAW = 134
NB_RAW = N_RAW // 2 + 1
HELD = []  # the device buffers of the case last built


def dev(a):
    a = np.ascontiguousarray(a)
    p = hooks.raw_alloc(max(a.nbytes, 1))
    hooks.htod(p, a.tobytes())
    HELD.append(p)
    return p


def dev_empty(nbytes):
    HELD.append(hooks.raw_alloc(nbytes))
    return HELD[-1]


def read(p, shape, dtype):
    hooks.synchronize()
    return np.frombuffer(hooks.dtoh(p, int(np.prod(shape)) * np.dtype(dtype).itemsize), dtype).reshape(shape)


def f32(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def gradient_case(run, want, out_shape, out_dtype, tol):
    """run() queues the driver; want() the float64 reference on the host."""
    return lambda: read(run(), out_shape, out_dtype), lambda got: close(got, want(), tol)


def stft_adjoint_case(nf):
    L = N_RAW - 1 + nf
    G = (f32(1, nf, NB_RAW) + 1j * f32(1, nf, NB_RAW)).astype(np.complex64)
    gp, gxp = dev(G), dev_empty(L * 4)

    def run():
        _cuda.stft_adjoint_raw(gp, gxp, 1, NB_RAW, nf, nf * NB_RAW, 1, NB_RAW, N_RAW, 1, False, L, "hann", 1)
        return gxp
    return gradient_case(run, lambda: cpu.stft_adjoint_run(G.astype(np.complex128), "hann", N_RAW, 1, False, L),
                         (1, L), np.float32, 1e-5)


def stft_adjoint_mode_case(nf):
    L = N_RAW - 1 + nf
    x, G = f32(1, L), f32(1, nf, NB_RAW)
    xp, gp, gxp = dev(x), dev(G), dev_empty(L * 4)

    def run():
        _cuda.stft_adjoint_mode_raw(gp, xp, gxp, 1, NB_RAW, nf, nf * NB_RAW, 1, NB_RAW, N_RAW, 1, False, L, "power",
                                    1e-10, "hann", 1)
        return gxp
    want = lambda: cpu.stft_adjoint_mode_run(G.astype(np.float64), x.astype(np.float64), "hann", N_RAW, 1,  # noqa: E731
                                             False, "power")
    return gradient_case(run, want, (1, L), np.float32, 1e-5)


def istft_adjoint_case(nf):
    L = N_RAW - 1 + nf
    gy = f32(1, L)
    gyp, gzp = dev(gy), dev_empty(nf * NB_RAW * 8)

    def run():
        _cuda.istft_adjoint_raw(gyp, gzp, 1, L, N_RAW, 1, False, nf, "hann", 1)
        return gzp
    want = lambda: cpu.istft_adjoint_run(gy.astype(np.float64), "hann", N_RAW, 1, False, nf).transpose(0, 2, 1)  # noqa: E731
    return gradient_case(run, want, (1, nf, NB_RAW), np.complex64, 1e-5)


def mel_adjoint_case(nf):
    L = N_RAW - 1 + nf
    x, g, fb = f32(1, L), f32(1, nf, 4), mel_bank(N_RAW)
    xp, gp, gxp = dev(x), dev(g), dev_empty(L * 4)

    def run():
        _cuda.mel_adjoint_raw(gp, xp, gxp, 1, 4, nf, nf * 4, 1, 4, fb, N_RAW, 1, False, L, 2.0, "power", 1e-10,
                              "hann", 1)
        return gxp
    want = lambda: cpu.mel_adjoint_run(g.astype(np.float64), x.astype(np.float64), "hann", fb, N_RAW, 1,  # noqa: E731
                                       False, 2.0, "power")
    return gradient_case(run, want, (1, L), np.float32, 1e-5)


def cepstra_adjoint_case(nf):
    L = N_RAW - 1 + nf
    x, gc, fb = f32(1, L), f32(1, 3, nf), mel_bank(N_RAW) + 0.01
    xp, gp, gxp = dev(x), dev(gc), dev_empty(L * 4)

    def run():
        _cuda.cepstra_adjoint_raw(gp, xp, gxp, 1, L, fb, N_RAW, 1, False, 3, 0.0, 80.0, 1e-10, "hann", 1)
        return gxp

    def want():
        y = x.astype(np.float64)
        gM = cpu.cepstra_gm_run(gc.astype(np.float64), y, "hann", fb, N_RAW, 1, False, 3, 0.0, 80.0)
        return cpu.mel_adjoint_run(gM, y, "hann", fb, N_RAW, 1, False, 2.0, "db")
    return gradient_case(run, want, (1, L), np.float32, 1e-4)


# The same two gradients in double on 6378-point frames at hop 1595: the
# staged mel gradient runs the forward STFT and then the STFT gradient as
# steps of its own beside the spectra and packed rows it keeps, and the
# cepstra gradient runs it all beside its log-mel buffers.
def long_frames(nf):
    L = N_LONG + (nf - 1) * HOP
    return L, rng.standard_normal((1, L))


def mel_adjoint_long_case(nf):
    L, x = long_frames(nf)
    g, fb = rng.standard_normal((1, nf, 4)), mel_bank(N_LONG)
    xp, gp, gxp = dev(x), dev(g), dev_empty(x.nbytes)

    def run():
        _cuda.mel_adjoint_raw(gp, xp, gxp, 1, 4, nf, nf * 4, 1, 4, fb, N_LONG, HOP, False, L, 2.0, "power", 1e-10,
                              "hann", 2)
        return gxp
    want = lambda: cpu.mel_adjoint_run(g, x, "hann", fb, N_LONG, HOP, False, 2.0, "power")  # noqa: E731
    return gradient_case(run, want, (1, L), np.float64, 1e-9)


def cepstra_adjoint_long_case(nf):
    L, x = long_frames(nf)
    gc, fb = rng.standard_normal((1, 3, nf)), mel_bank(N_LONG, 8) + 0.01
    xp, gp, gxp = dev(x), dev(gc), dev_empty(x.nbytes)

    def run():
        _cuda.cepstra_adjoint_raw(gp, xp, gxp, 1, L, fb, N_LONG, HOP, False, 3, 0.0, 80.0, 1e-10, "hann", 2)
        return gxp

    def want():
        gM = cpu.cepstra_gm_run(gc, x, "hann", fb, N_LONG, HOP, False, 3, 0.0, 80.0)
        return cpu.mel_adjoint_run(gM, x, "hann", fb, N_LONG, HOP, False, 2.0, "db")
    return gradient_case(run, want, (1, L), np.float64, 1e-9)


def autotune_items_case(items):
    """The staged plan (double, n_fft 6378) tuned on `items` signals of four
    frames at hop 1595, then run on them: the six trials run one after
    another, each taking back from the pool the blocks the last one left."""
    L = N_LONG + 3 * HOP
    x = rng.standard_normal((items, L))
    xp = dev(x)
    plan = _cuda.STFTPlan(N_LONG, HOP, N_LONG, "hann", False, "power", "", "fp64", "cuda:0", 0, 0, 0, "auto", 1e-10)
    nb = N_LONG // 2 + 1

    def tuned_run():
        plan.autotune_ptr(xp, items, L, 1, 1)
        _cuda.drain_pool()
        op = dev_empty(items * 4 * nb * 8)
        plan.run_ptr(xp, op, items, L, 0)
        return read(op, (items, 4, nb), np.float64)

    want = lambda: cpu.stft_run(x, "hann", N_LONG, HOP, False, "power").transpose(0, 2, 1)  # noqa: E731
    return tuned_run, lambda got: close(got, want(), 1e-9)


def fft_raw_case(rows, real=False):
    """rows of the prime length 32749 (a Bluestein length: 65536-point work
    rows for complex input, 49152-point ones for real rows, whose convolution
    is pruned to their 16375 bins) in float, complex or real input."""
    n = 32749
    if real == "half":
        # Half-precision rows of 401: one block would hold them, but half
        # I/O runs every Bluestein row on the global path, 640-point work
        # rows.
        n = 401
        x = f32(rows, n).astype(np.float16)
        xp, op = dev(x), dev_empty(rows * (n // 2 + 1) * 4)
        run = lambda: (_cuda.real_fft_raw(xp, op, rows, n, False, 0, 0, 0), op)[1]  # noqa: E731
        return (lambda: read(run(), (rows, n // 2 + 1, 2), np.float16).astype(np.float64),
                lambda got: close(got[..., 0] + 1j * got[..., 1], np.fft.rfft(x.astype(np.float64)), 5e-3))
    if real:
        x = f32(rows, n)
        xp, op = dev(x), dev_empty(rows * (n // 2 + 1) * 8)
        run = lambda: (_cuda.real_fft_raw(xp, op, rows, n, False, 1, 0, 0), op)[1]  # noqa: E731
        return gradient_case(run, lambda: np.fft.rfft(x.astype(np.float64)), (rows, n // 2 + 1), np.complex64, 1e-5)
    x = (f32(rows, n) + 1j * f32(rows, n)).astype(np.complex64)
    xp, op = dev(x), dev_empty(x.nbytes)
    run = lambda: (_cuda.fft_raw(xp, op, rows, n, False, 1, 0, 0), op)[1]  # noqa: E731
    return gradient_case(run, lambda: np.fft.fft(x.astype(np.complex128)), (rows, n), np.complex64, 1e-5)


# Constant-Q plans of three octaves of 134-point frames (staged octave
# STFTs) on items of 20000 samples; the cases count items.
CQ_L = 20000
CQ_LEVELS, CQ_OCTS, CQ_BINS = ref.build_plan(bpo=6, n_oct=3, hop=8, n_fft=134)
CQ_FRAMES = ref.plan_frames(CQ_L, CQ_LEVELS, CQ_OCTS)
CQ_TAPS = ref.halfband_taps()
CQ_CLASSES = np.arange(CQ_BINS) % 12
CQ_ARGS = (CQ_LEVELS, CQ_OCTS, CQ_TAPS)


def chroma_case(items):
    y = rng.standard_normal((items, CQ_L))
    want = lambda: cpu.chroma_run(y, *CQ_ARGS, CQ_CLASSES, CQ_BINS, 12, CQ_FRAMES)  # noqa: E731
    return (lambda: _cuda.chroma_run(y, *CQ_ARGS, CQ_CLASSES, "alloc-chroma", CQ_BINS, 12, CQ_FRAMES),
            lambda got: close(got, want(), 1e-9))


def chroma_adjoint_case(items):
    """The chroma gradient in float: the magnitudes and their gradient beside
    a constant-Q run, then the constant-Q gradient, octave by octave."""
    y, g = f32(items, CQ_L), f32(items, 12, CQ_FRAMES)
    xp, gp, gxp = dev(y), dev(g), dev_empty(y.nbytes)
    run = lambda: (_cuda.chroma_adjoint_raw(xp, gp, gxp, items, CQ_L, *CQ_ARGS, CQ_CLASSES,  # noqa: E731
                                            "alloc-chroma-adjoint", CQ_BINS, 12, CQ_FRAMES, 1), gxp)[1]
    want = lambda: cpu.chroma_adjoint_run(g.astype(np.float64), y.astype(np.float64), *CQ_ARGS,  # noqa: E731
                                          CQ_CLASSES, CQ_BINS, 12, CQ_FRAMES)
    return gradient_case(run, want, (items, CQ_L), np.float32, 1e-3)


# name: (case of a size, the largest size that fits[, the device's size]).
# The sizes one over are those that passed the count and then ran the device
# out of memory while the tables were not counted; the long gradients were
# cut where their STFT-gradient step had been refused after twenty
# allocations (155 and 154 frames fitted while that step transformed complex
# rows of n_fft; twice as many fit its inverse real rows), and the tuned
# items' sizes are those the trials' count had refused.
CASES = {
    "mel_adjoint_raw (f64, n_fft 6378)": (mel_adjoint_long_case, 303),
    "cepstra_adjoint_raw (f64, n_fft 6378)": (cepstra_adjoint_long_case, 301),
    "STFTPlan.autotune_ptr (items)": (autotune_items_case, 37, "64M"),
    "conv_run": (conv_case, 408),
    "fft_run": (fft_case, 41),
    "istft_run": (istft_case, 312),
    "mel_run": (mel_case, 343),
    "STFTPlan.autotune_ptr": (autotune_case, 332),
    "stft_adjoint_raw": (stft_adjoint_case, 62021),
    "stft_adjoint_mode_raw": (stft_adjoint_mode_case, 55004),
    "istft_adjoint_raw": (istft_adjoint_case, 82238),
    "mel_adjoint_raw": (mel_adjoint_case, 61002),
    "cepstra_adjoint_raw": (cepstra_adjoint_case, 60234),
    "fft_raw": (fft_raw_case, 84),
    "real_fft_raw": (lambda rows: fft_raw_case(rows, real=True), 127),
    "real_fft_raw (half)": (lambda rows: fft_raw_case(rows, real="half"), 11329),
    "chroma_run": (chroma_case, 14),
    "chroma_adjoint_raw": (chroma_adjoint_case, 17),
}


def run_case(name):
    """The child's work on a fresh 128 MB device: the size over the limit
    (refused, nothing allocated), then the size under it (runs, right)."""
    case, fits = CASES[name][:2]
    hooks.ensure_context(0)
    call, _ = case(fits + 1)
    before, free = hooks.alloc_count(), hooks.mem_free_bytes()
    try:
        call()
        refused = None
    except MemoryError as e:
        refused = str(e)
    allocated = hooks.alloc_count() - before
    _cuda.drain_pool()
    kept = free - hooks.mem_free_bytes()
    while HELD:
        hooks.raw_free(HELD.pop())
    call, check = case(fits)
    check(call())
    print(json.dumps({"refused": refused, "allocated": allocated, "kept": kept}))


@pytest.mark.parametrize("name", sorted(CASES))
def test_over_the_limit_allocates_nothing_under_it_runs(name):
    out = json.loads(ok(run_py(f"import test_cuda_call_allocations as t; t.run_case({name!r})",
                               env={"CUDASIM_MEM": (CASES[name] + ("128M",))[2], "PYTHONPATH": str(HERE)}))
                     .strip().splitlines()[-1])
    assert out["refused"] is not None and "needs at least" in out["refused"], out
    assert out["allocated"] == 0 and out["kept"] == 0, out
