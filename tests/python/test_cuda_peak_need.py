"""Calls that hold more at their peak than their inputs and result: a conv
slice's padded rows, spectra and full-length rows together; the frames,
spectra and bin powers of the staged frame routes with the batched FFT's
work rows; the Bluestein tables fft_run builds on the host.  Each case is a
size whose inputs and result fit but whose peak does not, on the stand-in's
128 MB device or under the address-space limit every child runs with: it is
refused with MemoryError naming the bytes before anything big is allocated
(so at once), and a good call of the same function afterwards still gives
the right result."""
import json
import pathlib
import resource

import numpy as np
import pytest

from cuda_helpers import ON_STANDIN, expect, hooks, ok, run_py, upload

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

pytestmark = pytest.mark.skipif(not ON_STANDIN, reason="sizes chosen for the stand-in's 128 MB device")

HERE = pathlib.Path(__file__).resolve().parent
SINGLE = 1
# Frames of 134 samples: the half length 67 is a Bluestein length, which
# the raw drivers send to the staged route.  Long frames of 6378 samples
# (half length 3189 = 3 * 1063) are staged for the numpy-level runs, with a
# Bluestein FFT of 8192-point work rows.
N_RAW, N_LONG = 134, 6378
PRIME_DEVICE = 2097143      # in and out 32 MB; tables and work rows 118 MB more
PRIME_HOST = 33554393       # host tables 1.9 GB beyond the 268 MB result
rng = np.random.default_rng(84)


def close(got, want, tol):
    np.testing.assert_allclose(got, want, atol=tol * max(1.0, np.abs(want).max()), rtol=0)


def conv_ref(a, b, outlen):
    return np.stack([np.convolve(r, b[0]) for r in a.astype(np.complex128)])[:, :outlen]


def good_conv(fn, dtype):
    a = rng.standard_normal((3, 12)).astype(dtype)
    b = rng.standard_normal((1, 5)).astype(dtype)
    want = conv_ref(a, b, 16)
    close(fn(a, b, 16, 0, 16), want if np.iscomplexobj(a) else want.real, 1e-5)


def good_fft(n):
    x = (rng.standard_normal((2, n)) + 1j * rng.standard_normal((2, n))).astype(np.complex64)
    close(_cuda.fft_run(x, False), np.fft.fft(x.astype(np.complex128)), 1e-4)


def mel_bank(n_fft, n_mels=4):
    fb = np.zeros((n_mels, n_fft // 2 + 1))
    for m in range(n_mels):
        fb[m, 3 * m:3 * m + 5] = 1.0
    return fb


def good_mel_run():
    y = rng.standard_normal((1, N_LONG + 40))
    fb = mel_bank(N_LONG)
    close(_cuda.mel_run(y, "hann", fb, N_LONG, 8, False, 2.0, "power"),
          cpu.mel_run(y, "hann", fb, N_LONG, 8, False, 2.0, "power"), 1e-9)


def good_istft_run():
    y = rng.standard_normal((1, 3 * N_LONG))
    Z = cpu.stft_run(y, "hann", N_LONG, N_LONG // 4, True, "complex")
    close(_cuda.istft_run(Z.transpose(0, 2, 1), "hann", N_LONG, N_LONG // 4, True, y.shape[1]), y, 1e-9)


def raw_signal(L):
    x = rng.standard_normal((1, L)).astype(np.float32)
    return x, upload(x)


def frames_of(L, hop):
    return (L - N_RAW) // hop + 1


def good_stft_raw():
    x, xp = raw_signal(600)
    nf, nb = frames_of(600, 7), N_RAW // 2 + 1
    op = hooks.raw_alloc(nf * nb * 8)
    _cuda.stft_raw(xp, op, 1, 600, N_RAW, 7, False, "complex", 1e-10, "hann", SINGLE)
    hooks.synchronize()
    got = np.frombuffer(hooks.dtoh(op, nf * nb * 8), np.complex64).reshape(1, nf, nb)
    close(got, cpu.stft_run(x.astype(np.float64), "hann", N_RAW, 7, False, "complex").transpose(0, 2, 1), 1e-5)


def spectra_frames_major(x, hop):
    return np.ascontiguousarray(cpu.stft_run(x.astype(np.float64), "hann", N_RAW, hop, False, "complex")
                                .transpose(0, 2, 1)).astype(np.complex64)


def good_istft_raw():
    x, _ = raw_signal(600)
    Z = spectra_frames_major(x, 7)
    nf, nb = Z.shape[1:]
    zp, yp = upload(Z), hooks.raw_alloc(600 * 4)
    _cuda.istft_raw(zp, yp, 1, nb, nf, nf * nb, 1, nb, N_RAW, 7, False, 600, "hann", SINGLE)
    hooks.synchronize()
    got = np.frombuffer(hooks.dtoh(yp, 600 * 4), np.float32)
    want = cpu.istft_run(Z.astype(np.complex128), "hann", N_RAW, 7, False, 600)[0]
    # Away from the ends, where the window's envelope is close to zero.
    close(got[N_RAW:-N_RAW], want[N_RAW:-N_RAW], 1e-5)


def good_mel_raw():
    x, xp = raw_signal(600)
    fb, nf = mel_bank(N_RAW), frames_of(600, 7)
    mp = hooks.raw_alloc(nf * 4 * 4)
    _cuda.mel_raw(xp, mp, 1, 600, fb, N_RAW, 7, False, 2.0, "power", 1e-10, "hann", SINGLE)
    hooks.synchronize()
    got = np.frombuffer(hooks.dtoh(mp, nf * 4 * 4), np.float32).reshape(1, nf, 4)
    close(got, cpu.mel_run(x.astype(np.float64), "hann", fb, N_RAW, 7, False, 2.0, "power").transpose(0, 2, 1),
          1e-5)


def good_stft_adjoint_raw():
    x, _ = raw_signal(600)
    G = spectra_frames_major(x, 7)
    nf, nb = G.shape[1:]
    gp, gxp = upload(G), hooks.raw_alloc(600 * 4)
    _cuda.stft_adjoint_raw(gp, gxp, 1, nb, nf, nf * nb, 1, nb, N_RAW, 7, False, 600, "hann", SINGLE)
    hooks.synchronize()
    got = np.frombuffer(hooks.dtoh(gxp, 600 * 4), np.float32)
    want = cpu.stft_adjoint_run(G.astype(np.complex128), "hann", N_RAW, 7, False, 600)[0]
    close(got, want, 1e-5)


def good_mel_adjoint_raw():
    x, xp = raw_signal(600)
    fb, nf = mel_bank(N_RAW), frames_of(600, 7)
    g = rng.standard_normal((1, nf, 4)).astype(np.float32)
    gp, gxp = upload(g), hooks.raw_alloc(600 * 4)
    _cuda.mel_adjoint_raw(gp, xp, gxp, 1, 4, nf, nf * 4, 1, 4, fb, N_RAW, 7, False, 600, 2.0, "power", 1e-10,
                          "hann", SINGLE)
    hooks.synchronize()
    got = np.frombuffer(hooks.dtoh(gxp, 600 * 4), np.float32)
    want = cpu.mel_adjoint_run(g.astype(np.float64), x.astype(np.float64), "hann", fb, N_RAW, 7, False, 2.0,
                               "power")[0]
    close(got, want, 1e-5)


def good_istft_adjoint_raw():
    hop, nf, nb = N_LONG // 4, 5, N_LONG // 2 + 1
    gy = rng.standard_normal((1, 4 * hop)).astype(np.float32)
    gyp, gzp = upload(gy), hooks.raw_alloc(nf * nb * 8)
    _cuda.istft_adjoint_raw(gyp, gzp, 1, gy.shape[1], N_LONG, hop, True, nf, "hann", SINGLE)
    hooks.synchronize()
    got = np.frombuffer(hooks.dtoh(gzp, nf * nb * 8), np.complex64).reshape(1, nf, nb)
    close(got.transpose(0, 2, 1), cpu.istft_adjoint_run(gy.astype(np.float64), "hann", N_LONG, hop, True, nf), 1e-5)


def good_cepstra_run():
    y = rng.standard_normal((1, N_LONG + 40))
    fb = mel_bank(N_LONG) + 0.01
    close(_cuda.cepstra_run(y, "hann", fb, N_LONG, 8, False, 3, 0.0, 80.0),
          cpu.cepstra_run(y, "hann", fb, N_LONG, 8, False, 3, 0.0, 80.0), 1e-8)


def good_autotune():
    x, xp = raw_signal(600)
    plan = _cuda.STFTPlan(64, 16, 0, "hann", True, "complex", "", "fp32", "cuda:0", 0, 0, 0, "auto", 1e-10)
    plan.autotune_ptr(xp, 1, 600, 1, 1)
    nf, nb = plan.frames_bins(600)
    op = hooks.raw_alloc(nf * nb * 8)
    plan.run_ptr(xp, op, 1, 600)
    hooks.synchronize()
    got = np.frombuffer(hooks.dtoh(op, nf * nb * 8), np.complex64).reshape(1, nf, nb)
    close(got, cpu.stft_run(x.astype(np.float64), "hann", 64, 16, True, "complex").transpose(0, 2, 1), 1e-5)


# The bad calls: every input and the result fit the device (or the process),
# what the call holds at its peak does not.
def bad_stft_raw():
    L = N_RAW - 1 + 150_000  # 150000 frames: spectra 82 MB, frames and their transforms 160 MB more
    _, xp = raw_signal(L)
    _cuda.stft_raw(xp, hooks.raw_alloc(150_000 * 68 * 8), 1, L, N_RAW, 1, False, "complex", 1e-10, "hann", SINGLE)


def bad_istft_raw():
    nf, nb = 150_000, N_RAW // 2 + 1
    L = N_RAW - 1 + nf
    zp = hooks.raw_alloc(nf * nb * 8)
    _cuda.istft_raw(zp, hooks.raw_alloc(L * 4), 1, nb, nf, nf * nb, 1, nb, N_RAW, 1, False, L, "hann", SINGLE)


def bad_mel_raw():
    L = N_RAW - 1 + 250_000  # a 1 MB signal whose frames, spectra and powers take 336 MB
    _, xp = raw_signal(L)
    _cuda.mel_raw(xp, hooks.raw_alloc(250_000 * 4 * 4), 1, L, mel_bank(N_RAW), N_RAW, 1, False, 2.0, "power",
                  1e-10, "hann", SINGLE)


def bad_stft_adjoint_raw():
    nf, nb = 150_000, N_RAW // 2 + 1
    L = N_RAW - 1 + nf
    gp = hooks.raw_alloc(nf * nb * 8)
    _cuda.stft_adjoint_raw(gp, hooks.raw_alloc(L * 4), 1, nb, nf, nf * nb, 1, nb, N_RAW, 1, False, L, "hann",
                           SINGLE)


def bad_mel_adjoint_raw():
    nf = 100_000  # inputs of 2 MB; spectra and packed rows 109 MB, the tail's inverse rows and frames 107 MB
    L = N_RAW - 1 + nf
    _, xp = raw_signal(L)
    gp = hooks.raw_alloc(nf * 4 * 4)
    _cuda.mel_adjoint_raw(gp, xp, hooks.raw_alloc(L * 4), 1, 4, nf, nf * 4, 1, 4, mel_bank(N_RAW), N_RAW, 1, False,
                          L, 2.0, "power", 1e-10, "hann", SINGLE)


def bad_istft_adjoint_raw():
    # A 77 MB gradient; its frames another 77 MB (the real FFT of even
    # Bluestein frames runs in one kernel, without work rows).
    nf, nb = 3000, N_LONG // 2 + 1
    L = N_LONG - 1 + nf
    gyp = hooks.raw_alloc(L * 4)
    _cuda.istft_adjoint_raw(gyp, hooks.raw_alloc(nf * nb * 8), 1, L, N_LONG, 1, False, nf, "hann", SINGLE)


def bad_autotune():
    _, xp = raw_signal(600)
    plan = _cuda.STFTPlan(64, 16, 0, "hann", True, "complex", "", "fp32", "cuda:0", 0, 0, 0, "auto", 1e-10)
    plan.autotune_ptr(xp, 2**40, 600, 1, 1)


def long_frames_signal(frames):
    return np.zeros((1, N_LONG - 1 + frames))


# name: (bad call, good call, memory the child may map beyond what it holds,
# environment of the child).  The stand-in's device memory is host memory:
# a 1 GB margin holds every input and the 128 MB device, not a peak.
GB = 1 << 30
SMALL = {"CUDASIM_MEM": "128M"}
CASES = {
    # 1501 padded rows of 8192 floats take 49 MB; their spectra and the
    # full-length rows as much again each.
    "conv_run": (lambda: _cuda.conv_run(np.ones((1500, 8), np.float32), np.ones((1, 8), np.float32), 8192, 0, 15),
                 lambda: good_conv(_cuda.conv_run, np.float32), GB, SMALL),
    # Complex rows: the padded rows (79 MB) and their spectra.
    "conv_cplx_run": (lambda: _cuda.conv_cplx_run(np.ones((1200, 8), np.complex64), np.ones((1, 8), np.complex64),
                                                  8192, 0, 15),
                      lambda: good_conv(_cuda.conv_cplx_run, np.complex64), GB, SMALL),
    # 700 frames and their spectra take 71 MB; the Bluestein work rows of
    # their half-length FFT (8192 points in double) 183 MB more.
    "mel_run": (lambda: _cuda.mel_run(long_frames_signal(700), "hann", np.ones((1, N_LONG // 2 + 1)), N_LONG, 1,
                                      False, 2.0, "power"),
                good_mel_run, GB, SMALL),
    "istft_run": (lambda: _cuda.istft_run(np.broadcast_to(np.ones(N_LONG // 2 + 1, complex), (1, 700, N_LONG // 2 + 1)),
                                          "hann", N_LONG, 1, True),
                  good_istft_run, GB, SMALL),
    "fft_run_device": (lambda: _cuda.fft_run(np.ones((1, PRIME_DEVICE), np.complex64), False),
                       lambda: good_fft(1009), GB, SMALL),
    # The rows fit a large device; the tables built on the host do not fit
    # the process.
    "fft_run_host": (lambda: _cuda.fft_run(np.ones((1, PRIME_HOST), np.complex64), False),
                     lambda: good_fft(1013), 256 << 20, {"CUDASIM_MEM": "64G"}),
    "stft_raw": (bad_stft_raw, good_stft_raw, GB, SMALL),
    "istft_raw": (bad_istft_raw, good_istft_raw, GB, SMALL),
    "mel_raw": (bad_mel_raw, good_mel_raw, GB, SMALL),
    "stft_adjoint_raw": (bad_stft_adjoint_raw, good_stft_adjoint_raw, GB, SMALL),
    "mel_adjoint_raw": (bad_mel_adjoint_raw, good_mel_adjoint_raw, GB, SMALL),
    "istft_adjoint_raw": (bad_istft_adjoint_raw, good_istft_adjoint_raw, GB, SMALL),
    "cepstra_run": (lambda: _cuda.cepstra_run(long_frames_signal(700), "hann", np.ones((4, N_LONG // 2 + 1)), N_LONG,
                                              1, False, 3, 0.0, 80.0),
                    good_cepstra_run, GB, SMALL),
    "STFTPlan.autotune_ptr": (bad_autotune, good_autotune, GB, SMALL),
}


def limit_address_space(extra):
    """Lets this process map `extra` bytes beyond what it maps now."""
    held = next(int(ln.split()[1]) * 1024 for ln in open("/proc/self/status") if ln.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (held + extra, resource.getrlimit(resource.RLIMIT_AS)[1]))


def run_case(name):
    """The child's work: a good call, the refused one (under the limit), a
    good call.  Prints the refusal's seconds and message (JSON)."""
    bad, good, extra, _ = CASES[name]
    hooks.ensure_context(0)
    good()
    limit_address_space(extra)
    err, secs = expect(bad, name, MemoryError, "needs at least")
    assert "bytes" in str(err), f"{name}: {err}"
    good()
    print(json.dumps({"seconds": secs, "error": str(err)}))


@pytest.mark.parametrize("name", sorted(CASES))
def test_peak_is_counted_before_allocating(name):
    env = {**CASES[name][3], "PYTHONPATH": str(HERE)}
    ok(run_py(f"import test_cuda_peak_need as t; t.run_case({name!r})", env=env))
