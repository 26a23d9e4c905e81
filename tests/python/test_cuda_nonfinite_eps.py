"""A non-finite `eps` (NaN, +inf, -inf; Python floats and numpy scalars) on
every `_cuda` entry that takes one, against `_cpu` with the same value: the
same NaN and infinity positions and the same finite values. The decibel
kernels write eps into their text, so these values must reach it in a form
NVRTC reads; every such text compiles with the real NVRTC for every target
architecture, and the text of a finite eps keeps its digits."""
import pathlib
import re

import numpy as np
import pytest

import cqt_ref as cq
import spectral_ref as ref
from cuda_helpers import hooks, kernel_folder, kernel_name, on_device, standin_only, texts_for_the_gate  # noqa: F401

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

SINGLE, DOUBLE = 1, 2
DT = {SINGLE: np.float32, DOUBLE: np.float64}
EPS = [float("nan"), float("inf"), float("-inf"), np.float64("nan"), np.float32("inf"), np.float64("-inf"), 0.5]
EPS_IDS = ["nan", "inf", "-inf", "np.f64-nan", "np.f32-inf", "np.f64--inf", "0.5"]
rng = np.random.default_rng(84)

N_FFT, HOP, N_MELS, L = 16, 4, 6, 90
FB = ref.triangular_fb(N_MELS, N_FFT)


def assert_same(got, want, prec):
    """NaN and infinity positions equal; finite values within the precision's
    tolerance of the largest finite reference value."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    assert got.shape == want.shape
    fin = want[np.isfinite(want)]
    scale = max(1.0, np.abs(fin).max()) if fin.size else 1.0
    np.testing.assert_allclose(got, want, rtol=0, atol=(2e-4 if prec == SINGLE else 1e-9) * scale, equal_nan=True)


def signal(prec, shape=(2, L)):
    return rng.standard_normal(shape).astype(DT[prec])



def frames(n_fft=N_FFT, hop=HOP, length=L):
    """Frames of a centred signal."""
    return 1 + (length + 2 * (n_fft // 2) - n_fft) // hop


# ---- forward runs ---------------------------------------------------------

@pytest.mark.parametrize("prec", [SINGLE, DOUBLE])
@pytest.mark.parametrize("eps", EPS, ids=EPS_IDS)
def test_mel_run(eps, prec):
    y = signal(prec)
    want = cpu.mel_run(y, "hann", FB, N_FFT, HOP, True, 2.0, "db", eps=eps)
    assert_same(_cuda.mel_run(y, "hann", FB, N_FFT, HOP, True, 2.0, "db", eps), want, prec)


# n_fft 16 and 15 (two frames in one transform) run fused kernels, 134 (half
# length 67, prime) the staged route.
FFT_SIZES = [16, 15, 134]


@pytest.mark.parametrize("n_fft", FFT_SIZES)
@pytest.mark.parametrize("prec", [SINGLE, DOUBLE])
@pytest.mark.parametrize("eps", EPS, ids=EPS_IDS)
def test_mel_raw(eps, prec, n_fft):
    y = signal(prec, (2, 2 * n_fft + 7))
    fb = ref.triangular_fb(N_MELS, n_fft)
    nf = frames(n_fft=n_fft, hop=n_fft // 4, length=y.shape[1])
    got = on_device(lambda xp, mp: _cuda.mel_raw(xp, mp, 2, y.shape[1], fb, n_fft, n_fft // 4, True, 2.0, "db", eps,
                                                 "hann", prec), [y], (2, nf, N_MELS), DT[prec])
    want = cpu.mel_run(y, "hann", fb, n_fft, n_fft // 4, True, 2.0, "db", eps=eps)
    assert_same(got.transpose(0, 2, 1), want, prec)


@pytest.mark.parametrize("top_db", [-1.0, 80.0])
@pytest.mark.parametrize("prec", [SINGLE, DOUBLE])
@pytest.mark.parametrize("eps", EPS, ids=EPS_IDS)
def test_cepstra_run(eps, prec, top_db):
    y = signal(prec)
    want = cpu.cepstra_run(y, "hann", FB, N_FFT, HOP, True, 5, 22.0, top_db, eps=eps)
    assert_same(_cuda.cepstra_run(y, "hann", FB, N_FFT, HOP, True, 5, 22.0, top_db, eps), want, prec)


# top_db reaches the cepstra kernels as an argument: a non-finite one floors
# as the host does (+inf floors nothing, NaN and -inf turn the floor off),
# forward and backward.
@pytest.mark.parametrize("top_db", [float("nan"), float("inf"), float("-inf"), np.float32("inf")])
def test_cepstra_with_non_finite_top_db(top_db):
    y = signal(DOUBLE)
    want = cpu.cepstra_run(y, "hann", FB, N_FFT, HOP, True, 5, 22.0, top_db)
    assert_same(_cuda.cepstra_run(y, "hann", FB, N_FFT, HOP, True, 5, 22.0, top_db), want, DOUBLE)
    assert_same(cepstra_grad(y, top_db, 1e-10), cepstra_grad_cpu(y, top_db, 1e-10), DOUBLE)


@pytest.mark.parametrize("n_fft", FFT_SIZES)
@pytest.mark.parametrize("prec", [SINGLE, DOUBLE])
@pytest.mark.parametrize("eps", EPS, ids=EPS_IDS)
def test_stft_run_and_raw(eps, prec, n_fft):
    y = signal(prec, (2, 2 * n_fft + 7))
    hop = n_fft // 4
    want = cpu.stft_run(y, "hann", n_fft, hop, True, "db", eps=eps)
    assert_same(_cuda.stft_run(y, "hann", n_fft, hop, True, "db", eps), want, prec)
    nb, nf = want.shape[1:]
    got = on_device(lambda xp, op: _cuda.stft_raw(xp, op, 2, y.shape[1], n_fft, hop, True, "db", eps, "hann", prec),
                    [y], (2, nf, nb), DT[prec])
    assert_same(got.transpose(0, 2, 1), want, prec)


@pytest.mark.parametrize("eps", EPS, ids=EPS_IDS)
def test_stft_plan(eps):
    n_fft, hop = 512, 128
    y = signal(SINGLE, (2, 3 * n_fft + 1))
    plan = _cuda.STFTPlan(n_fft, hop, 0, "hann", True, "db", "", "fp32", "cuda:0", 0, 0, 0, "auto", eps)
    nf, nb = plan.frames_bins(y.shape[1])
    got = on_device(lambda xp, op: plan.run_ptr(xp, op, 2, y.shape[1]), [y], (2, nf, nb), np.float32)
    assert_same(got.transpose(0, 2, 1), cpu.stft_run(y, "hann", n_fft, hop, True, "db", eps=eps), SINGLE)


CQ_LEVELS, CQ_OCTS, CQ_BINS = cq.build_plan(bpo=3, n_oct=2, hop=16, n_fft=32)
CQ_L = 300
CQ_FRAMES = cq.plan_frames(CQ_L, CQ_LEVELS, CQ_OCTS)
TAPS = cq.halfband_taps()


@pytest.mark.parametrize("eps", EPS, ids=EPS_IDS)
def test_cqt_run(eps):
    y = signal(DOUBLE, (2, CQ_L))
    key = f"nonfinite-eps-{rng.integers(1 << 62)}"
    got = _cuda.cqt_run(y, CQ_LEVELS, CQ_OCTS, TAPS, key, CQ_BINS, CQ_FRAMES, "db", eps)
    assert_same(got, cpu.cqt_run(y, CQ_LEVELS, CQ_OCTS, TAPS, CQ_BINS, CQ_FRAMES, "db", eps=eps), DOUBLE)


# ---- gradients ------------------------------------------------------------

@pytest.mark.parametrize("n_fft", [16, 134])
@pytest.mark.parametrize("prec", [SINGLE, DOUBLE])
@pytest.mark.parametrize("eps", EPS, ids=EPS_IDS)
def test_mel_adjoint_raw(eps, prec, n_fft):
    y = signal(prec, (2, 2 * n_fft + 7))
    hop, fb = n_fft // 4, ref.triangular_fb(N_MELS, n_fft)
    nf = frames(n_fft=n_fft, hop=hop, length=y.shape[1])
    g = rng.standard_normal((2, N_MELS, nf)).astype(DT[prec])
    got = on_device(lambda gp, xp, gxp: _cuda.mel_adjoint_raw(gp, xp, gxp, 2, N_MELS, nf, N_MELS * nf, nf, 1, fb,
                                                              n_fft, hop, True, y.shape[1], 2.0, "db", eps, "hann",
                                                              prec),
                    [g, y], y.shape, DT[prec])
    want = cpu.mel_adjoint_run(g.astype(np.float64), y.astype(np.float64), "hann", fb, n_fft, hop, True, 2.0, "db",
                               eps=eps, band_major=True)
    assert_same(got, want, prec)


def cepstra_grad(y, top_db, eps, n_out=5):
    """cepstra_adjoint_raw of a gradient drawn from the seeded `rng`."""
    gc = np.random.default_rng(3).standard_normal((2, n_out, frames()))
    return on_device(lambda gp, xp, gxp: _cuda.cepstra_adjoint_raw(gp, xp, gxp, 2, L, FB, N_FFT, HOP, True, n_out,
                                                                   22.0, top_db, eps, "hann", DOUBLE),
                     [gc, y], y.shape, np.float64)


def cepstra_grad_cpu(y, top_db, eps, n_out=5):
    """The host chain of the same gradient: cepstra to mel, mel to signal."""
    gc = np.random.default_rng(3).standard_normal((2, n_out, frames()))
    gM = cpu.cepstra_gm_run(gc, y, "hann", FB, N_FFT, HOP, True, n_out, 22.0, top_db, eps=eps)
    return cpu.mel_adjoint_run(gM, y, "hann", FB, N_FFT, HOP, True, 2.0, "db", eps=eps)


@pytest.mark.parametrize("top_db", [-1.0, 80.0])
@pytest.mark.parametrize("eps", EPS, ids=EPS_IDS)
def test_cepstra_adjoint_raw(eps, top_db):
    y = signal(DOUBLE)
    assert_same(cepstra_grad(y, top_db, eps), cepstra_grad_cpu(y, top_db, eps), DOUBLE)


@pytest.mark.parametrize("n_fft", [16, 134])
@pytest.mark.parametrize("eps", EPS, ids=EPS_IDS)
def test_stft_adjoint_mode_raw(eps, n_fft):
    y = signal(DOUBLE, (2, 2 * n_fft + 7))
    hop = n_fft // 4
    nb, nf = n_fft // 2 + 1, frames(n_fft=n_fft, hop=hop, length=y.shape[1])
    g = rng.standard_normal((2, nb, nf))
    got = on_device(lambda gp, xp, gxp: _cuda.stft_adjoint_mode_raw(gp, xp, gxp, 2, nb, nf, nb * nf, nf, 1, n_fft,
                                                                    hop, True, y.shape[1], "db", eps, "hann", DOUBLE),
                    [g, y], y.shape, np.float64)
    want = cpu.stft_adjoint_mode_run(g, y, "hann", n_fft, hop, True, "db", eps, band_major=True)
    assert_same(got, want, DOUBLE)


@pytest.mark.parametrize("eps", EPS, ids=EPS_IDS)
def test_cqt_adjoint_raw(eps):
    y = signal(DOUBLE, (2, CQ_L))
    g = rng.standard_normal((2, CQ_BINS, CQ_FRAMES))
    key = f"nonfinite-eps-{rng.integers(1 << 62)}"
    got = on_device(lambda xp, gp, gxp: _cuda.cqt_adjoint_raw(xp, gp, gxp, 2, CQ_L, CQ_LEVELS, CQ_OCTS, TAPS, key,
                                                              CQ_BINS, CQ_FRAMES, "db", eps, DOUBLE),
                    [y, g], y.shape, np.float64)
    want = cpu.cqt_adjoint_run(g, y, CQ_LEVELS, CQ_OCTS, TAPS, CQ_BINS, CQ_FRAMES, "db", eps=eps)
    assert_same(got, want, DOUBLE)


# ---- kernel texts -------------------------------------------------------

def test_eps_text_of_finite_values_keeps_its_digits():
    """The kernel caches key on the text: a finite eps is written as before."""
    st = pytest.importorskip("_stft_hooks")
    for eps, text in [(1e-10, "1e-10"), (0.5, "0.5"), (np.float32(1e-6), "9.9999999747524271e-07"), (0.0, "0"),
                      (-1.0, "-1"), (1.7976931348623157e308, "1.7976931348623157e+308")]:
        assert f"\n#define EPS {text}\n" in st.melred_source(9, 4, 2, True, eps, 2)
    for eps in rng.standard_normal(20) * 10.0 ** rng.integers(-300, 300, 20):
        assert f"\n#define EPS {eps:.17g}\n" in st.melred_source(9, 4, 2, True, eps, 2)
    for eps, text in [(float("nan"), "(0.0/0.0)"), (np.float32("-inf"), "(-1.0/0.0)"), (np.inf, "(1.0/0.0)")]:
        assert f"\n#define EPS {text}\n" in st.melred_source(9, 4, 2, True, eps, 2)


# Every kernel the table above compiles, written in a child process by the
# stand-in (CUDASIM_SOURCE_DIR): the texts with a non-finite eps compile with
# the real NVRTC for every gate architecture.
CHILD = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import test_cuda_nonfinite_eps as t
for eps in (float("nan"), float("inf"), float("-inf")):
    for prec in (t.SINGLE, t.DOUBLE):
        t.test_mel_run(eps, prec)
        t.test_cepstra_run(eps, prec, 80.0)
        for n_fft in t.FFT_SIZES:
            t.test_mel_raw(eps, prec, n_fft)
            t.test_stft_run_and_raw(eps, prec, n_fft)
            t.test_mel_adjoint_raw(eps, prec, n_fft)
    t.test_stft_plan(eps)
    t.test_cepstra_adjoint_raw(eps, -1.0)
    for n_fft in (16, 134):
        t.test_stft_adjoint_mode_raw(eps, n_fft)
print("ok")
"""


@standin_only
def test_every_non_finite_eps_text_passes_the_gate(tmp_path):
    gate, texts = texts_for_the_gate(CHILD.format(tests=str(pathlib.Path(__file__).parent)), tmp_path)
    marked = [t for t in texts if "#define EPS (" in t]
    # The fused and staged kernels of the mel spectrogram, the STFT and
    # their gradients.
    names = {kernel_name(t) for t in marked}
    assert names == {"orvane_stft", "orvane_mel", "orvane_melred", "orvane_rsplit", "mel_adjoint",
                     "orvane_meladjcoef", "stft_adjoint_mode", "orvane_gchain"}
    assert not [t for t in texts if "#define EPS nan" in t or "#define EPS inf" in t or "#define EPS -inf" in t]
    for t in marked:
        assert gate.compile(t) == "", t[:400]
