"""A call on a small device either refuses with MemoryError before it
allocates anything, or runs: the device tables it builds (FFT twiddles,
Bluestein chirp and filter, window, mel filter bank, DCT) and every scratch
buffer are counted with its inputs and result before the first allocation.
Each case is a size one step over the 128 MB stand-in device's limit, which
must be refused with no allocation made (the stand-in counts them), and the
size one step under it, which must run and match _cpu or numpy."""
import json
import pathlib

import numpy as np
import pytest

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


# name: (case of a size, the largest size that fits).  The sizes one over
# are those that passed the count and then ran the device out of memory
# while the tables were not counted.
CASES = {
    "conv_run": (conv_case, 408),
    "fft_run": (fft_case, 41),
    "istft_run": (istft_case, 312),
    "mel_run": (mel_case, 343),
    "STFTPlan.autotune_ptr": (autotune_case, 58),
}


def run_case(name):
    """The child's work on a fresh 128 MB device: the size over the limit
    (refused, nothing allocated), then the size under it (runs, right)."""
    case, fits = CASES[name]
    hooks.ensure_context(0)
    call, _ = case(fits + 1)
    before = hooks.alloc_count()
    try:
        call()
        refused = None
    except MemoryError as e:
        refused = str(e)
    allocated = hooks.alloc_count() - before
    call, check = case(fits)
    check(call())
    print(json.dumps({"refused": refused, "allocated": allocated}))


@pytest.mark.parametrize("name", sorted(CASES))
def test_over_the_limit_allocates_nothing_under_it_runs(name):
    out = json.loads(ok(run_py(f"import test_cuda_call_allocations as t; t.run_case({name!r})",
                               env={"CUDASIM_MEM": "128M", "PYTHONPATH": str(HERE)})).strip().splitlines()[-1])
    assert out["refused"] is not None and "needs at least" in out["refused"], out
    assert out["allocated"] == 0, out
