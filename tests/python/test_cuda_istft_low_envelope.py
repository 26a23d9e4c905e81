"""The GPU inverse STFT and its gradient against the CPU module's where the
window-square envelope is tiny: uncentred frames of a long Hann window leave
output samples at both ends whose envelope lies between the smallest normal
number and 1e-8. There the CPU module divides (the least-squares value, however
large) while the GPU writes 0 and takes no gradient; everywhere else the two
agree to rounding. Geometries off the usual grid: a Bluestein length (6378,
staged adjoint), an odd length, hop 1, one frame, centred frames."""
import numpy as np
import pytest
import scipy.signal

from cuda_helpers import device_copy, download, hooks, kernel_folder  # noqa: F401

_cuda = pytest.importorskip("orvane._cuda")
_cpu = pytest.importorskip("orvane._cpu")

# (n_fft, hop, center, frames): the first four have samples whose envelope is
# at most 1e-8 (where the two modules differ by design); the last three have
# none.
GEOMETRIES = [(6378, 8, False, 4), (4097, 100, False, 2), (1000, 1, False, 9), (512, 8, False, 1),
              (6378, 8, True, 4), (512, 128, True, 9), (257, 64, False, 2)]
LOW = GEOMETRIES[:4]

# (prec, window, relative tolerance): a float "hann" is evaluated in the
# kernel as 0.5 - 0.5*cos, whose cancellation costs up to ~1e-3 of a sample
# of about 1e-4 near the tails, and the division there makes those samples the
# largest; the same window given as float samples reads the table.
PRECISIONS = [(2, "hann", 1e-10), (1, "hann", 1e-3), (1, "samples", 2e-5)]


def window_of(kind, n_fft):
    """The window argument and its samples in double."""
    w = scipy.signal.get_window("hann", n_fft)
    if kind == "hann":
        return "hann", w
    w32 = w.astype(np.float32)
    return w32, w32.astype(np.float64)


def envelope(w, n_fft, hop, center, nf, L):
    """The window-square envelope at each output sample."""
    env = np.zeros((nf - 1) * hop + n_fft)
    for t in range(nf):
        env[t * hop:t * hop + n_fft] += w * w
    pad = n_fft // 2 if center else 0
    return env[pad:pad + L]


def gpu_adjoint(gy, n_fft, hop, center, nf, window, prec):
    dtype, cdtype = (np.float64, np.complex128) if prec == 2 else (np.float32, np.complex64)
    B, L = gy.shape
    shape = (B, nf, n_fft // 2 + 1)
    gp, zp = device_copy(gy.astype(dtype)), device_copy(np.full(shape, 7, cdtype))
    try:
        _cuda.istft_adjoint_raw(gp, zp, B, L, n_fft, hop, center, nf, window, prec)
        hooks.synchronize()
        return download(zp, shape, cdtype)
    finally:
        hooks.raw_free(gp)
        hooks.raw_free(zp)


def relerr(got, ref):
    return np.max(np.abs(got - ref), initial=0) / np.max(np.abs(ref), initial=0)


@pytest.mark.parametrize("prec,kind,rel", PRECISIONS)
@pytest.mark.parametrize("n_fft,hop,center,nf", GEOMETRIES)
def test_istft_and_adjoint_match_cpu_on_covered_samples(n_fft, hop, center, nf, prec, kind, rel):
    cdtype = np.complex128 if prec == 2 else np.complex64
    window, w = window_of(kind, n_fft)
    rng = np.random.default_rng(n_fft + hop + nf)
    nb = n_fft // 2 + 1
    Z = (rng.standard_normal((2, nf, nb)) + 1j * rng.standard_normal((2, nf, nb))).astype(cdtype)
    Z64 = Z.astype(np.complex128)
    y = _cuda.istft_run(Z, window, n_fft, hop, center)
    ref = np.asarray(_cpu.istft_run(Z64, w, n_fft, hop, center))
    assert y.shape == ref.shape
    L = y.shape[1]
    env = envelope(w, n_fft, hop, center, nf, L)
    keep, low = env > 1e-8, (env > 0) & (env <= 1e-8)
    assert ((n_fft, hop, center, nf) in LOW) == low.any()
    # Outside: the GPU writes exactly 0 where the CPU returns the quotient.
    assert np.all(y[:, ~keep] == 0)
    assert np.all(ref[:, low] != 0)
    assert relerr(y, np.where(keep, ref, 0)) <= rel

    gy = rng.standard_normal((2, L))
    gz = gpu_adjoint(gy, n_fft, hop, center, nf, window, prec)
    # The GPU gradient takes nothing from the samples it zeroes.
    gref = np.asarray(_cpu.istft_adjoint_run(gy * keep, w, n_fft, hop, center, nf)).transpose(0, 2, 1)
    assert relerr(gz, gref) <= rel
    # And it is the adjoint of the GPU forward.
    lhs = np.sum(y.astype(np.float64) * gy.astype(y.dtype))
    rhs = np.sum((np.conj(gz.astype(np.complex128)) * Z64).real)
    assert abs(lhs - rhs) <= rel * np.sum(np.abs(gz) * np.abs(Z64))


@pytest.mark.parametrize("n_fft,hop,center,nf", LOW)
def test_cpu_divides_where_the_gpu_writes_zero(n_fft, hop, center, nf):
    # The CPU's envelope threshold is the smallest normal number: its forward
    # and gradient at those samples are the quotients, so the unmasked
    # comparison is far off, as reported.
    _, w = window_of("hann", n_fft)
    rng = np.random.default_rng(1)
    L = (nf - 1) * hop + n_fft
    gy = rng.standard_normal((1, L))
    keep = envelope(w, n_fft, hop, center, nf, L) > 1e-8
    full = np.asarray(_cpu.istft_adjoint_run(gy, "hann", n_fft, hop, center, nf)).transpose(0, 2, 1)
    gz = gpu_adjoint(gy, n_fft, hop, center, nf, "hann", 2)
    assert relerr(gz, full) > 0.5
    edge = np.asarray(_cpu.istft_adjoint_run(gy * ~keep, "hann", n_fft, hop, center, nf)).transpose(0, 2, 1)
    assert relerr(gz, full - edge) <= 1e-10
