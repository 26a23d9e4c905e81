"""_cuda under bad arguments, one family of functions per table, each case
one bad argument: the call is refused (or fails) with the error type and a
word of its message; afterwards a plain cuMemAlloc of nearly all the memory
that was free before it succeeds (a failed call gives back what it
allocated) and a good call of the same function gives the right result.

Each table runs in a child process on a small device (CUDASIM_MEM), where a
device fault would kill the interpreter rather than the test run."""
import json
import pathlib

import numpy as np
import pytest

from cuda_helpers import ON_STANDIN, expect, hooks, ok, run_py, upload

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

import cqt_ref  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
HALF, SINGLE, DOUBLE = 0, 1, 2
BIG = 2**31 - 1
SLACK = 2 << 20  # device tables a failed call may have built on its way
rng = np.random.default_rng(59)


def out_buffer(nbytes):
    """A device buffer with 64 spare bytes, so that a pointer moved a few
    bytes into it is refused for its alignment, not for its size."""
    return hooks.raw_alloc(nbytes + 64)


def close(got, want, tol):
    np.testing.assert_allclose(got, want, atol=tol * max(1.0, np.abs(want).max()), rtol=0)


class Fn:
    """One function under test: its good arguments (device buffers made on
    first use), how to call it, and the check of a good call's result."""

    def __init__(self, call, args, check):
        self.call, self.args, self.check_out = call, args, check

    def __call__(self, **bad):
        return self.call(**{**self.args, **bad})

    def check(self):
        self()
        hooks.synchronize()
        self.check_out()


# -- FFT family ----------------------------------------------------------------

def fft_family():
    B, N = 2, 64
    x = (rng.standard_normal((B, N)) + 1j * rng.standard_normal((B, N))).astype(np.complex64)
    r = rng.standard_normal((B, N)).astype(np.float32)
    xp, rp, op = upload(x), upload(r), out_buffer(x.nbytes)
    rp4 = upload(np.concatenate([np.zeros(1, np.float32), r.ravel()])) + 4  # 4 bytes past a pair boundary
    got = lambda shape: np.frombuffer(hooks.dtoh(op, 8 * int(np.prod(shape))), np.complex64).reshape(shape)
    fft_ok = lambda: close(got((B, N)), np.fft.fft(x.astype(np.complex128)), 1e-5)
    rfft_ok = lambda: close(got((B, N // 2 + 1)), np.fft.rfft(r.astype(np.float64)), 1e-5)
    plan = _cuda.FFTPlan(N, False)
    return {
        "fft_raw": Fn(_cuda.fft_raw, dict(x=xp, out=op, B=B, N=N, inverse=False, prec=SINGLE, dev=0, stream=0),
                      fft_ok),
        "real_fft_raw": Fn(_cuda.real_fft_raw, dict(x=rp, out=op, B=B, N=N, inverse=False, prec=SINGLE, dev=0,
                                                    stream=0), rfft_ok),
        "real_fft_raw_x_past_8": Fn(_cuda.real_fft_raw, dict(x=rp4, out=op, B=B, N=N, inverse=False, prec=SINGLE,
                                                            dev=0, stream=0), rfft_ok),
        "FFTPlan.run_ptr": Fn(plan.run_ptr, dict(x=xp, out=op, B=B, inverse=False, prec=SINGLE, stream=0), fft_ok),
    }


def foreign_stream():
    """A live stream of device 1: another context than device 0's."""
    hooks.ensure_context(1)
    s = hooks.stream_create()
    hooks.ensure_context(0)
    return s


FFT_CASES = [  # (function, bad argument, error type, word of its message)
    # Not a stream at all: a real driver may read through such a handle.
    ("fft_raw", dict(stream=0x1234), ValueError, "stream", "standin"),
    ("fft_raw", dict(stream="foreign"), ValueError, "context"),
    ("real_fft_raw", dict(out="+4"), ValueError, "aligned"),
    ("real_fft_raw", dict(x="+2"), ValueError, "aligned"),
    ("FFTPlan.run_ptr", dict(out="+12"), None, ""),  # complex rows anywhere: staged through aligned blocks
    ("real_fft_raw_x_past_8", {}, None, ""),  # legal float rows: never read as pairs from there
    ("FFTPlan.run_ptr", dict(stream=0x1234), ValueError, "stream", "standin"),
]


# -- STFT family ---------------------------------------------------------------

STFT = dict(n_fft=64, hop=16, center=True)
L = 1000


def stft_family():
    B, nb = 2, STFT["n_fft"] // 2 + 1
    x = rng.standard_normal((B, L)).astype(np.float32)
    Z = cpu.stft_run(x.astype(np.float64), "hann", STFT["n_fft"], STFT["hop"], True, "complex")
    nf = Z.shape[2]
    zf = np.ascontiguousarray(Z.transpose(0, 2, 1)).astype(np.complex64)  # frames major, bins fastest
    # x twice, the second copy 4 bytes past an 8-byte boundary: float rows
    # whose float2 loads must take the scalar form.
    xs = np.concatenate([x.ravel(), np.zeros(1, np.float32), x.ravel()])
    xp, zp = upload(xs), upload(zf)
    op, yp = out_buffer(zf.nbytes), out_buffer(x.nbytes)
    spectra = lambda: np.frombuffer(hooks.dtoh(op, zf.nbytes), np.complex64).reshape(B, nf, nb)
    stft_ok = lambda: close(spectra(), zf, 2e-5)
    plan = _cuda.STFTPlan(STFT["n_fft"], STFT["hop"], 0, "hann", True, "complex", "", "fp32", "cuda:0", 0, 0, 0,
                          "auto", 1e-10)
    # A length whose half has a large prime factor takes the staged route;
    # its binary16 pairs go 4 bytes past an 8-byte boundary.
    n2, hop2 = 134, 32
    zs = cpu.stft_run(x.astype(np.float64), "hann", n2, hop2, True, "complex").transpose(0, 2, 1)
    staged = _cuda.STFTPlan(n2, hop2, 0, "hann", True, "complex", "fp16", "fp32", "cuda:0", 0, 0, 0, "auto", 1e-10)
    hp = out_buffer(zs.size * 4) + 4
    halves = lambda: np.frombuffer(hooks.dtoh(hp, zs.size * 4), np.float16).astype(np.float64).reshape(*zs.shape, 2)
    # istft_run reads a bins-major array through its strides, without a copy.
    res = {}

    def istft_run(**kw):
        res["y"] = _cuda.istft_run(**kw)

    return {
        "stft_raw": Fn(_cuda.stft_raw, dict(x_ptr=xp, out_ptr=op, batch=B, length=L, output="complex", eps=1e-10,
                                            window="hann", prec=SINGLE, **STFT), stft_ok),
        "STFTPlan.run_ptr": Fn(plan.run_ptr, dict(x_ptr=xp, out_ptr=op, batch=B, length=L), stft_ok),
        "istft_raw": Fn(_cuda.istft_raw, dict(z_ptr=zp, y_ptr=yp, batch=B, bins=nb, frames=nf,
                                              stride_batch=nf * nb, stride_bin=1, stride_frame=nb, length=L,
                                              window="hann", prec=SINGLE, **STFT),
                        lambda: close(np.frombuffer(hooks.dtoh(yp, x.nbytes), np.float32).reshape(B, L), x, 2e-5)),
        "stft_adjoint_raw": Fn(_cuda.stft_adjoint_raw, dict(g_ptr=zp, gx_ptr=yp, batch=B, bins=nb, frames=nf,
                                                            stride_batch=nf * nb, stride_bin=1, stride_frame=nb,
                                                            length=L, window="hann", prec=SINGLE, **STFT),
                               lambda: close(np.frombuffer(hooks.dtoh(yp, x.nbytes), np.float32).reshape(B, L),
                                             cpu.stft_adjoint_run(Z.transpose(0, 2, 1), "hann", STFT["n_fft"],
                                                                  STFT["hop"], True, L),
                                             2e-5)),
        "staged_out_past_8_bytes": Fn(staged.run_ptr, dict(x_ptr=xp, out_ptr=hp, batch=B, length=L),
                                      lambda: close(halves()[..., 0] + 1j * halves()[..., 1], zs, 2e-3)),
        "istft_run": Fn(istft_run, dict(Z=np.ascontiguousarray(Z).astype(np.complex64).transpose(0, 2, 1),
                                        window="hann", length=L, **STFT),
                        lambda: close(res["y"], x, 2e-5)),
        "x_past_8_bytes": Fn(_cuda.stft_raw, dict(x_ptr=xp + 4 * (B * L + 1), out_ptr=op, batch=B, length=L,
                                                  output="complex", eps=1e-10, window="hann", prec=SINGLE, **STFT),
                             stft_ok),
    }


STFT_CASES = [
    ("stft_raw", dict(x_ptr="+2"), ValueError, "aligned"),
    ("stft_raw", dict(out_ptr="+4"), ValueError, "aligned"),   # complex64 spectra
    ("stft_raw", dict(stream=0x1234), ValueError, "stream", "standin"),
    ("STFTPlan.run_ptr", dict(out_ptr="+4"), ValueError, "aligned"),
    ("STFTPlan.run_ptr", dict(stream="foreign"), ValueError, "context"),
    ("istft_raw", dict(stride_bin=-1), ValueError, "stride_bin"),
    ("istft_raw", dict(z_ptr="+4"), ValueError, "aligned"),
    ("stft_adjoint_raw", dict(hop=BIG), MemoryError, "needs"),
    ("stft_adjoint_raw", dict(stride_frame=-2), ValueError, "stride_frame"),
    ("x_past_8_bytes", {}, None, ""),  # legal: read with scalar loads, never a fault
    ("staged_out_past_8_bytes", {}, None, ""),  # legal: the staged route writes the plan's out_dtype
    ("istft_run", dict(Z="spectrum"), TypeError, "istft: Z"),
    ("istft_run", dict(Z=np.broadcast_to(np.zeros(33), (2**31, 1, 33))), MemoryError, "istft: Z"),
]


# -- mel family ----------------------------------------------------------------

def mel_family():
    B, n_fft, hop, n_mels = 2, 64, 16, 8
    fb = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        fb[m, 2 * m:2 * m + 4] = 1.0
    x = rng.standard_normal((B, L)).astype(np.float32)
    want = cpu.mel_run(x.astype(np.float64), "hann", fb, n_fft, hop, True, 2.0, "power")
    nf = want.shape[2]
    xp, mp = upload(x), out_buffer(4 * B * nf * n_mels)
    got = lambda: np.frombuffer(hooks.dtoh(mp, 4 * B * nf * n_mels), np.float32).reshape(B, nf, n_mels)
    return {
        "mel_raw": Fn(_cuda.mel_raw, dict(x_ptr=xp, mel_ptr=mp, batch=B, length=L, fb=fb, n_fft=n_fft, hop=hop,
                                          center=True, power=2.0, output="power", eps=1e-10, window="hann",
                                          prec=SINGLE),
                      lambda: close(got(), want.transpose(0, 2, 1), 2e-5)),
    }


MEL_CASES = [
    ("mel_raw", dict(fb="hann"), TypeError, "fb"),
    ("mel_raw", dict(fb=np.broadcast_to(np.zeros(33), (2**31, 33))), MemoryError, "fb"),
    ("mel_raw", dict(x_ptr="+1"), ValueError, "aligned"),
    ("mel_raw", dict(mel_ptr="+6"), ValueError, "aligned"),
]


# -- constant-Q family ---------------------------------------------------------

def cqt_family():
    B, n = 2, 700
    taps = cqt_ref.halfband_taps()
    n_levels, octs, n_bins = cqt_ref.build_plan(bpo=3, n_oct=3, hop=32, n_fft=64)
    frames = cqt_ref.plan_frames(n, n_levels, octs)
    classes = np.arange(n_bins) % 4
    y = rng.standard_normal((B, n)).astype(np.float32)
    g = rng.standard_normal((B, n_bins, frames)).astype(np.float32)
    gc = rng.standard_normal((B, 4, frames)).astype(np.float32)
    yp, gp, gcp = upload(y), upload(g), upload(gc)
    op, gxp = out_buffer(g.nbytes), out_buffer(y.nbytes)
    y64 = y.astype(np.float64)
    plan = dict(n_levels=n_levels, octaves=octs, taps=taps, n_bins=n_bins, frames=frames, prec=SINGLE)
    grad = lambda: np.frombuffer(hooks.dtoh(gxp, y.nbytes), np.float32).reshape(B, n)
    return {
        "cqt_raw": Fn(_cuda.cqt_raw, dict(x_ptr=yp, out_ptr=op, batch=B, length=n, plan_key="bad-args-cqt",
                                          output="magnitude", eps=1e-10, **plan),
                      lambda: close(np.frombuffer(hooks.dtoh(op, g.nbytes), np.float32).reshape(g.shape),
                                    cpu.cqt_run(y64, n_levels, octs, taps, n_bins, frames, "magnitude"), 2e-5)),
        "cqt_adjoint_raw": Fn(_cuda.cqt_adjoint_raw, dict(x_ptr=yp, g_ptr=gp, gx_ptr=gxp, batch=B, length=n,
                                                          plan_key="bad-args-cqt-adj", output="magnitude",
                                                          eps=1e-10, **plan),
                              lambda: close(grad(), cpu.cqt_adjoint_run(g.astype(np.float64), y64, n_levels, octs,
                                                                        taps, n_bins, frames, "magnitude"), 2e-4)),
        "chroma_adjoint_raw": Fn(_cuda.chroma_adjoint_raw, dict(x_ptr=yp, g_ptr=gcp, gx_ptr=gxp, batch=B, length=n,
                                                                classes=classes, plan_key="bad-args-chroma-adj",
                                                                n_chroma=4, **plan),
                                 lambda: close(grad(), cpu.chroma_adjoint_run(gc.astype(np.float64), y64, n_levels,
                                                                              octs, taps, classes, n_bins, 4,
                                                                              frames), 2e-4)),
    }


CQT_CASES = [
    ("cqt_raw", dict(n_levels=2**26), MemoryError, "needs"),
    ("cqt_raw", dict(n_levels=BIG), MemoryError, "needs"),
    ("cqt_raw", dict(taps="taps"), TypeError, "taps"),
    ("cqt_adjoint_raw", dict(n_levels=2**26), MemoryError, "needs"),
    ("cqt_adjoint_raw", dict(gx_ptr="+2"), ValueError, "aligned"),
    ("chroma_adjoint_raw", dict(n_levels=BIG), MemoryError, "needs"),
    ("chroma_adjoint_raw", dict(stream=0x1234), ValueError, "stream", "standin"),
]


# -- convolution family --------------------------------------------------------

def conv_family():
    R, n, m, nf = 2, 12, 5, 16
    a = rng.standard_normal((R, n)).astype(np.float32)
    b = rng.standard_normal((1, m)).astype(np.float32)
    ac = (a + 1j * rng.standard_normal(a.shape)).astype(np.complex64)
    bc = (b + 1j * rng.standard_normal(b.shape)).astype(np.complex64)
    ap, bp, acp, bcp = upload(a), upload(b), upload(ac), upload(bc)
    yp = out_buffer(ac.nbytes)
    full = lambda u, v: np.stack([np.convolve(r, v[0]) for r in u.astype(np.complex128)])[:, :n]
    got = lambda dt: np.frombuffer(hooks.dtoh(yp, R * n * np.dtype(dt).itemsize), dt).reshape(R, n)
    args = dict(rows=R, rows_b=1, n=n, m=m, nf=nf, start=0, outlen=n, prec=SINGLE)
    return {
        "conv_raw": Fn(_cuda.conv_raw, dict(a_ptr=ap, b_ptr=bp, y_ptr=yp, **args),
                       lambda: close(got(np.float32), full(a, b).real, 1e-5)),
        "conv_cplx_raw": Fn(_cuda.conv_cplx_raw, dict(a_ptr=acp, b_ptr=bcp, y_ptr=yp, **args),
                            lambda: close(got(np.complex64), full(ac, bc), 1e-5)),
        "conv_bwd_raw": Fn(_cuda.conv_bwd_raw, dict(gy_ptr=ap, w_ptr=bp, out_ptr=yp, rows=R, rows_w=1, len_g=n,
                                                    len_w=m, nf=nf, off=0, sl_start=0, sl_len=n, sum_rows=0, cplx=0,
                                                    prec=SINGLE),
                           lambda: close(got(np.float32), cpu.conv_bwd_run(a.astype(np.float64), b.astype(np.float64),
                                                                           nf, 0, 0, n, False), 1e-5)),
    }


CONV_CASES = [
    ("conv_raw", dict(nf=BIG), MemoryError, "needs"),
    ("conv_raw", dict(nf=2**24), MemoryError, "free", "standin"),  # legal, but not on a 128 MB device
    # The padded rows fit, their spectra not: refused before the call
    # allocates anything, naming the memory free.
    ("conv_raw", dict(nf=2**23), MemoryError, "free", "standin"),
    ("conv_raw", dict(y_ptr="+2"), ValueError, "aligned"),
    ("conv_cplx_raw", dict(nf=BIG), MemoryError, "needs"),
    ("conv_cplx_raw", dict(b_ptr="+4"), ValueError, "aligned"),
    ("conv_bwd_raw", dict(nf=BIG), MemoryError, "needs"),
]

FAMILIES = {
    "fft": (fft_family, FFT_CASES),
    "stft": (stft_family, STFT_CASES),
    "mel": (mel_family, MEL_CASES),
    "cqt": (cqt_family, CQT_CASES),
    "conv": (conv_family, CONV_CASES),
}


def resolve(fn, bad):
    """"+k" moves the function's own pointer k bytes; "foreign" is a stream of
    device 1."""
    out = {}
    for k, v in bad.items():
        if isinstance(v, str) and v.startswith("+"):
            v = fn.args[k] + int(v[1:])
        elif isinstance(v, str) and v == "foreign":
            v = foreign_stream()
        out[k] = v
    return out


def run_family(name):
    """The child's work: every case of the table, then what must hold after
    it.  Prints the seconds each refusal took (JSON), for a look by hand."""
    hooks.ensure_context(0)
    make, cases = FAMILIES[name]
    fns = make()
    times = {}
    for case in cases:
        fname, bad, exc, word = case[:4]
        if "standin" in case[4:] and not ON_STANDIN:
            continue
        if any(isinstance(v, str) and v == "foreign" for v in bad.values()) and hooks.device_count() < 2:
            continue
        fn = fns[fname]
        bad = resolve(fn, bad)
        _cuda.drain_pool()
        hooks.synchronize()
        free0 = hooks.mem_free_bytes()
        label = f"{fname} {sorted(bad)}"
        _, dt = expect(lambda: fn(**bad), label, exc, word)
        if exc is not None:
            times[label] = dt
        hooks.raw_free(hooks.raw_alloc(free0 - SLACK))  # the device is as the call found it
        fn.check()
    print(json.dumps(times))


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_bad_calls_are_refused_and_leave_the_device_usable(family):
    env = {"CUDASIM_MEM": "128M", "CUDASIM_DEVICES": "2", "PYTHONPATH": str(HERE)}
    ok(run_py(f"import test_cuda_bad_arguments as t; t.run_family({family!r})", env=env))
