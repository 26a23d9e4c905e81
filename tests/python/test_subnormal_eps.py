"""An eps that the compute precision holds only as a subnormal (1e-40 in
float32, 1e-310 in float64) on every decibel entry of both modules.  The
forward values are 10 log10(p + eps) with that eps, not flushed to zero;
the gradients have no NaN: a bin of value zero has gradient zero, as the
formula's limit gives it, although its factor 10/ln 10 * g / (p + eps)
overflows the precision (infinity times the zero bin had given NaN).  The
references are the formula in float64 with the same eps where nothing
overflows (for float32), or with an eps far below every non-silent bin's
power (for float64, where the gradient does not depend on it); every kernel
text of these cases compiles with the real NVRTC for every target."""
import pathlib
import re

import numpy as np
import pytest

import cqt_ref as cq
import spectral_ref as ref
from cuda_helpers import kernel_folder, kernel_name, on_device, standin_only, texts_for_the_gate  # noqa: F401

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

SINGLE, DOUBLE = 1, 2
DT = {SINGLE: np.float32, DOUBLE: np.float64}
# prec: (the subnormal eps, the eps of the float64 reference)
EPS = {SINGLE: (1e-40, float(np.float32(1e-40))), DOUBLE: (1e-310, 1e-300)}
N_MELS, N_OUT, LIFTER = 6, 4, 22.0
# n_fft 16 runs the fused kernels, 134 (half length 67, prime) the staged
# route; hop a quarter of the frame.
SIZES = {16: 300, 134: 1200}


def signal(prec, n_fft):
    """Two items: noise silent over its middle third (whole frames of zeros)
    and silence throughout."""
    L = SIZES[n_fft]
    y = np.random.default_rng(n_fft).standard_normal((2, L))
    y[0, L // 3:2 * L // 3] = 0
    y[1] = 0
    return y.astype(DT[prec])


def frames(n_fft, L):
    return 1 + L // (n_fft // 4)


def silent_only(y, n_fft):
    """The samples that only frames of zeros cover."""
    hop, pad = n_fft // 4, n_fft // 2
    B, L = y.shape
    covered = np.zeros((B, L), bool)
    padded = np.pad(y.astype(np.float64), ((0, 0), (pad, pad)), mode="reflect")
    for b in range(B):
        for t in range(frames(n_fft, L)):
            if padded[b, t * hop:t * hop + n_fft].any():
                lo = t * hop - pad
                covered[b, max(lo, 0):max(lo + n_fft, 0)] = True
    return ~covered


def assert_close(got, want, prec):
    assert np.isfinite(got).all(), np.argwhere(~np.isfinite(got))[:5]
    scale = max(1.0, np.abs(want).max())
    np.testing.assert_allclose(got, want, rtol=0, atol=(3e-4 if prec == SINGLE else 1e-9) * scale)


# ---- forward values -------------------------------------------------------

def fb_of(n_fft):
    return ref.triangular_fb(N_MELS, n_fft)


FORWARD = {
    "stft db": (lambda m, y, n, eps: m.stft_run(y, "hann", n, n // 4, True, "db", eps=eps),
                lambda y, n, eps: ref.convert(ref.stft(y, "hann", n, n // 4, True), "db", eps=eps)),
    "mel db": (lambda m, y, n, eps: m.mel_run(y, "hann", fb_of(n), n, n // 4, True, 2.0, "db", eps=eps),
               lambda y, n, eps: ref.mel(y, "hann", fb_of(n), n, n // 4, True, 2.0, "db", eps=eps)),
}


@pytest.mark.parametrize("module", ["cpu", "cuda"])
@pytest.mark.parametrize("prec", [SINGLE, DOUBLE])
@pytest.mark.parametrize("op", sorted(FORWARD))
def test_forward_keeps_a_subnormal_eps(op, prec, module):
    n_fft, eps = 16, EPS[prec][0]
    y = signal(prec, n_fft)
    run, formula = FORWARD[op]
    eps_t = float(DT[prec](eps))
    assert eps_t > 0 and eps_t < np.finfo(DT[prec]).tiny
    got = run(cpu if module == "cpu" else _cuda, y, n_fft, eps)
    want = formula(y.astype(np.float64), n_fft, eps_t)
    # Silent frames give 10 log10(eps), -400 or -3100 dB, not -inf.
    assert np.isclose(want.min(), 10 * np.log10(eps_t))
    assert_close(got, want, prec)


# ---- gradients ------------------------------------------------------------

def grad_stft(module, y, g, n_fft, eps, prec):
    hop = n_fft // 4
    if module == "cpu":
        return cpu.stft_adjoint_mode_run(g, y, "hann", n_fft, hop, True, "db", eps, band_major=True)
    B, nb, nf = g.shape
    return on_device(lambda gp, xp, gxp: _cuda.stft_adjoint_mode_raw(gp, xp, gxp, B, nb, nf, nb * nf, nf, 1, n_fft,
                                                                     hop, True, y.shape[1], "db", eps, "hann", prec),
                     [g, y], y.shape, DT[prec])


def grad_mel(module, y, g, n_fft, eps, prec):
    hop, fb = n_fft // 4, fb_of(n_fft)
    if module == "cpu":
        return cpu.mel_adjoint_run(g, y, "hann", fb, n_fft, hop, True, 2.0, "db", eps=eps, band_major=True)
    B, nm, nf = g.shape
    return on_device(lambda gp, xp, gxp: _cuda.mel_adjoint_raw(gp, xp, gxp, B, nm, nf, nm * nf, nf, 1, fb, n_fft,
                                                               hop, True, y.shape[1], 2.0, "db", eps, "hann", prec),
                     [g, y], y.shape, DT[prec])


def grad_cepstra(top_db):
    def grad(module, y, g, n_fft, eps, prec):
        hop, fb = n_fft // 4, fb_of(n_fft)
        if module == "cpu":
            gM = cpu.cepstra_gm_run(g, y, "hann", fb, n_fft, hop, True, N_OUT, LIFTER, top_db, eps=eps)
            return cpu.mel_adjoint_run(gM, y, "hann", fb, n_fft, hop, True, 2.0, "db", eps=eps)
        return on_device(lambda gp, xp, gxp: _cuda.cepstra_adjoint_raw(gp, xp, gxp, y.shape[0], y.shape[1], fb, n_fft,
                                                                       hop, True, N_OUT, LIFTER, top_db, eps, "hann",
                                                                       prec),
                         [g, y], y.shape, DT[prec])
    return grad


# op: (gradient of either module, the gradient's rows per frame)
GRADIENTS = {
    "stft db": (grad_stft, lambda n: n // 2 + 1),
    "mel db": (grad_mel, lambda n: N_MELS),
    "cepstra top_db 0": (grad_cepstra(0.0), lambda n: N_OUT),
    "cepstra no floor": (grad_cepstra(-1.0), lambda n: N_OUT),
}


@pytest.mark.parametrize("n_fft", sorted(SIZES))
@pytest.mark.parametrize("prec", [SINGLE, DOUBLE])
@pytest.mark.parametrize("op", sorted(GRADIENTS))
def test_gradient_of_a_subnormal_eps_has_no_nan(op, prec, n_fft):
    eps, eps_ref = EPS[prec]
    y = signal(prec, n_fft)
    grad, rows = GRADIENTS[op]
    g = np.random.default_rng(3).standard_normal((2, rows(n_fft), frames(n_fft, y.shape[1]))).astype(DT[prec])
    want = grad("cpu", y.astype(np.float64), g.astype(np.float64), n_fft, eps_ref, DOUBLE)
    quiet = silent_only(y, n_fft)
    assert quiet[0].any() and quiet[1].all() and not quiet[0].all()
    assert (want[quiet] == 0).all()
    for module in ("cpu", "cuda"):
        got = grad(module, y, g, n_fft, eps, prec)
        assert (got[quiet] == 0).all(), module
        assert_close(got, want, prec)


CQ_LEVELS, CQ_OCTS, CQ_BINS = cq.build_plan(bpo=3, n_oct=2, hop=16, n_fft=32)
CQ_L = 600
CQ_FRAMES = cq.plan_frames(CQ_L, CQ_LEVELS, CQ_OCTS)
TAPS = cq.halfband_taps()


@pytest.mark.parametrize("prec", [SINGLE, DOUBLE])
def test_cqt_gradient_of_a_subnormal_eps_has_no_nan(prec):
    """An item of silence beside one of noise: the silent item's gradient is
    zero, the other's the formula's."""
    eps, eps_ref = EPS[prec]
    y = np.random.default_rng(7).standard_normal((2, CQ_L))
    y[1] = 0
    y = y.astype(DT[prec])
    g = np.random.default_rng(8).standard_normal((2, CQ_BINS, CQ_FRAMES)).astype(DT[prec])
    want = cpu.cqt_adjoint_run(g.astype(np.float64), y.astype(np.float64), CQ_LEVELS, CQ_OCTS, TAPS, CQ_BINS,
                               CQ_FRAMES, "db", eps=eps_ref)
    assert (want[1] == 0).all()
    key = f"subnormal-eps-{prec}"
    got = {"cpu": cpu.cqt_adjoint_run(g, y, CQ_LEVELS, CQ_OCTS, TAPS, CQ_BINS, CQ_FRAMES, "db", eps=eps),
           "cuda": on_device(lambda xp, gp, gxp: _cuda.cqt_adjoint_raw(xp, gp, gxp, 2, CQ_L, CQ_LEVELS, CQ_OCTS, TAPS,
                                                                       key, CQ_BINS, CQ_FRAMES, "db", eps, prec),
                             [y, g], y.shape, DT[prec])}
    for module, gx in got.items():
        assert (gx[1] == 0).all(), module
        assert_close(gx, want, prec)


# ---- kernel texts -----------------------------------------------------------

# The gradient cases above in a child whose stand-in writes every kernel
# text it compiles (CUDASIM_SOURCE_DIR).
CHILD = """
import sys
sys.path.insert(0, {tests!r})
import test_subnormal_eps as t
for op in t.GRADIENTS:
    for prec in (t.SINGLE, t.DOUBLE):
        for n_fft in t.SIZES:
            t.test_gradient_of_a_subnormal_eps_has_no_nan(op, prec, n_fft)
for prec in (t.SINGLE, t.DOUBLE):
    t.test_cqt_gradient_of_a_subnormal_eps_has_no_nan(prec)
print("ok")
"""


@standin_only
def test_zero_bin_texts_pass_the_gate(tmp_path):
    gate, texts = texts_for_the_gate(CHILD.format(tests=str(pathlib.Path(__file__).parent)), tmp_path)
    # The kernels whose decibel factor meets a zero bin: the fused and staged
    # STFT and mel gradients and the constant-Q one.
    marked = [t for t in texts if re.search(r"\.x == \((float|double)\)0 && \w+\.y == |re == \(\w+\)0 && im ==", t)]
    names = {kernel_name(t) for t in marked}
    assert names == {"mel_adjoint", "orvane_meladjpack", "stft_adjoint_mode", "orvane_gchain", "orvane_cqtgc"}, names
    for t in marked:
        assert gate.compile(t) == "", t[:400]
