"""The numpy-level _cuda runs given huge sizes: every size argument of every
*_run at 2**31 - 1 (and 2**40 where it is 64-bit), and the arrays' own
dimensions through broadcast views that occupy no memory.  Each call runs in
a child process whose memory is limited to a few GB beyond what it already
holds, on a small device: a size no allocation can serve is refused before
anything is allocated, MemoryError naming the argument and the bytes
(ValueError for a size that is simply invalid), never an anonymous
std::bad_alloc; a good call afterwards still gives the right result."""
import json
import pathlib
import resource

import numpy as np
import pytest

from cuda_helpers import ON_STANDIN, expect, ok, run_py

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

import cqt_ref  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
BIG, HUGE = 2**31 - 1, 2**40
N_FFT, HOP, L = 64, 16, 700
rng = np.random.default_rng(65)


def close(got, want, tol):
    np.testing.assert_allclose(got, want, atol=tol * max(1.0, np.abs(want).max()), rtol=0)


def view(shape, dtype):
    """A read-only array of `shape` that occupies one element."""
    return np.broadcast_to(np.zeros(1, dtype), shape)


class Run:
    """One function: its good arguments and the check of their result."""

    def __init__(self, fn, args, check):
        self.fn, self.args, self.check_out = fn, args, check

    def __call__(self, **bad):
        return self.fn(**{**self.args, **bad})

    def check(self):
        self.check_out(self())


def runs():
    y = rng.standard_normal((2, L)).astype(np.float32)
    y64 = y.astype(np.float64)
    x = (rng.standard_normal((2, 64)) + 1j * rng.standard_normal((2, 64))).astype(np.complex64)
    fb = np.zeros((8, N_FFT // 2 + 1))
    for m in range(8):
        fb[m, 2 * m:2 * m + 4] = 1.0
    frame = dict(window="hann", n_fft=N_FFT, hop=HOP, center=True)
    Z = cpu.stft_run(y64, "hann", N_FFT, HOP, True, "complex")
    taps = cqt_ref.halfband_taps()
    n_levels, octs, n_bins = cqt_ref.build_plan(bpo=3, n_oct=3, hop=32, n_fft=64)
    frames = cqt_ref.plan_frames(L, n_levels, octs)
    classes = np.arange(n_bins) % 4
    plan = dict(n_levels=n_levels, octaves=octs, taps=taps, n_bins=n_bins, frames=frames)
    a, b = y[:, :12], y[:1, :5]
    ac = (a + 1j * rng.standard_normal(a.shape)).astype(np.complex64)
    full = lambda u, v: np.stack([np.convolve(r, v[0]) for r in u.astype(np.complex128)])[:, :12]
    return {
        "fft_run": Run(_cuda.fft_run, dict(x=x, inverse=False),
                       lambda got: close(got, np.fft.fft(x.astype(np.complex128)), 1e-5)),
        "stft_run": Run(_cuda.stft_run, dict(y=y, output="complex", **frame),
                        lambda got: close(got, Z, 2e-5)),
        "istft_run": Run(_cuda.istft_run, dict(Z=Z.astype(np.complex64).transpose(0, 2, 1), length=L, **frame),
                         lambda got: close(got, y, 2e-5)),
        "mel_run": Run(_cuda.mel_run, dict(y=y, fb=fb, power=2.0, output="power", **frame),
                       lambda got: close(got, cpu.mel_run(y64, "hann", fb, N_FFT, HOP, True, 2.0, "power"), 2e-5)),
        "cepstra_run": Run(_cuda.cepstra_run, dict(y=y, fb=fb + 0.01, n_out=5, lifter=0.0, top_db=80.0, **frame),
                           lambda got: close(got, cpu.cepstra_run(y64, "hann", fb + 0.01, N_FFT, HOP, True, 5, 0.0,
                                                                  80.0), 1e-4)),
        "cqt_run": Run(_cuda.cqt_run, dict(y=y, plan_key="huge-sizes-cqt", output="magnitude", **plan),
                       lambda got: close(got, cpu.cqt_run(y64, n_levels, octs, taps, n_bins, frames, "magnitude"),
                                         2e-5)),
        "chroma_run": Run(_cuda.chroma_run, dict(y=y, classes=classes, plan_key="huge-sizes-chroma", n_chroma=4,
                                                 **plan),
                          lambda got: close(got, cpu.chroma_run(y64, n_levels, octs, taps, classes, n_bins, 4,
                                                                frames), 2e-5)),
        "conv_run": Run(_cuda.conv_run, dict(a=a, b=b, nf=16, start=0, outlen=12),
                        lambda got: close(got, full(a, b).real, 1e-5)),
        "conv_cplx_run": Run(_cuda.conv_cplx_run, dict(a=ac, b=b, nf=16, start=0, outlen=12),
                             lambda got: close(got, full(ac, b), 1e-5)),
    }


def conv_cases(fn, what):
    return [
        (fn, dict(nf=BIG), MemoryError, "nf", "standin"),  # only the padded rows are big: a device's limit
        (fn, dict(nf=HUGE), ValueError, "nf must be in"),
        (fn, dict(start=BIG), ValueError, "window"),
        (fn, dict(start=HUGE), ValueError, "window"),
        (fn, dict(outlen=BIG), ValueError, "window"),
        (fn, dict(outlen=HUGE), ValueError, "window"),
        (fn, dict(nf=BIG, outlen=BIG), MemoryError, "outlen"),
        (fn, dict(a=view((BIG, 12), what)), MemoryError, "conv: a and b"),
        (fn, dict(b=view((1, HUGE), np.float64)), MemoryError, "conv: a and b"),
    ]


# (function, bad arguments, error type or None for a call that runs, a word
# of the message besides "bytes" for MemoryError, "standin" for a refusal
# only a small device makes)
CASES = [
    ("fft_run", dict(x=view((BIG, 64), np.complex64)), MemoryError, "fft_run: x"),
    ("fft_run", dict(x=view((2, HUGE), np.complex64)), MemoryError, "fft_run: x"),
    ("stft_run", dict(n_fft=BIG), ValueError, "signal length must exceed pad"),
    ("stft_run", dict(hop=BIG), None, ""),  # one frame
    ("stft_run", dict(y=view((BIG, L), np.float32)), MemoryError, ": y"),
    ("stft_run", dict(y=view((2, HUGE), np.float32)), MemoryError, ": y"),
    # A 4 MB signal whose spectrogram would take 1 TB.
    ("stft_run", dict(y=np.zeros((1, 2**20), np.float32), n_fft=2**18, hop=1), MemoryError, "n_fft / 2 + 1, frames"),
    ("istft_run", dict(n_fft=BIG), ValueError, "bins must be n_fft/2+1"),
    ("istft_run", dict(hop=BIG), ValueError, "hop must be in"),
    ("istft_run", dict(length=BIG), None, ""),  # as long as the frames reach
    ("istft_run", dict(length=HUGE), None, ""),
    ("istft_run", dict(Z=view((BIG, 1, N_FFT // 2 + 1), np.complex64), length=32), MemoryError, "batch"),
    ("istft_run", dict(Z=view((2, BIG, N_FFT // 2 + 1), np.complex64), length=-1), MemoryError, "length"),
    ("istft_run", dict(Z=view((2, 3, 2**30), np.complex64), n_fft=2**31 - 2, length=-1), MemoryError, "n_fft"),
    ("mel_run", dict(n_fft=BIG), ValueError, "filterbank bins"),
    ("mel_run", dict(hop=BIG), None, ""),
    ("mel_run", dict(fb=view((BIG, N_FFT // 2 + 1), np.float64)), MemoryError, ": fb"),
    ("mel_run", dict(y=view((BIG, L), np.float32)), MemoryError, ": y"),
    ("cepstra_run", dict(n_out=BIG), MemoryError, "n_out"),
    ("cepstra_run", dict(n_fft=BIG), ValueError, "signal length must exceed pad"),
    ("cepstra_run", dict(hop=BIG), None, ""),
    ("cepstra_run", dict(fb=view((BIG, N_FFT // 2 + 1), np.float64)), MemoryError, ": fb"),
    ("cqt_run", dict(n_levels=BIG), MemoryError, "n_levels"),
    ("cqt_run", dict(n_bins=BIG), MemoryError, "n_bins"),
    ("cqt_run", dict(frames=BIG), ValueError, "asks for more"),
    ("cqt_run", dict(frames=HUGE), ValueError, "too large"),
    ("cqt_run", dict(y=view((2, HUGE), np.float32)), MemoryError, ": y"),
    ("chroma_run", dict(n_levels=BIG), MemoryError, "n_levels"),
    ("chroma_run", dict(n_bins=BIG), ValueError, "one class per constant-Q row"),
    ("chroma_run", dict(n_chroma=BIG), MemoryError, "n_chroma"),
    ("chroma_run", dict(frames=BIG), ValueError, "asks for more"),
    ("chroma_run", dict(frames=HUGE), ValueError, "too large"),
    ("chroma_run", dict(classes=view((BIG,), np.int32)), MemoryError, "chroma: classes"),
    *conv_cases("conv_run", np.float64),
    *conv_cases("conv_cplx_run", np.complex128),
]


def limit_memory(extra):
    """Lets this process hold `extra` bytes beyond what it holds now: its
    address space on the stand-in, its data on a real GPU, whose driver
    reserves address space far beyond its memory."""
    which, field = (resource.RLIMIT_AS, "VmSize") if ON_STANDIN else (resource.RLIMIT_DATA, "VmData")
    held = next(int(ln.split()[1]) * 1024 for ln in open("/proc/self/status") if ln.startswith(field + ":"))
    resource.setrlimit(which, (held + extra, resource.getrlimit(which)[1]))


def run_function(name):
    """The child's work: a good call (its kernels compiled, its threads
    started), then, under the limit, every case of the function, each
    followed by a good call.  Prints the seconds each refusal took (JSON),
    for a look by hand."""
    fn = runs()[name]
    fn.check()
    limit_memory(2 << 30)
    times = {}
    for case in CASES:
        fname, bad, exc, word = case[:4]
        if fname != name or ("standin" in case[4:] and not ON_STANDIN):
            continue
        label = f"{fname} {sorted(bad)}"
        err, times[label] = expect(lambda: fn(**bad), label, exc, word)
        if exc is MemoryError:
            assert "needs at least" in str(err) and "bytes" in str(err), f"{label}: {err}"
        fn.check()
    print(json.dumps(times))


@pytest.mark.parametrize("name", sorted({c[0] for c in CASES}))
def test_huge_sizes_are_refused_before_allocating(name):
    env = {"CUDASIM_MEM": "128M", "PYTHONPATH": str(HERE)}
    ok(run_py(f"import test_cuda_run_sizes as t; t.run_function({name!r})", env=env))
