"""`_cuda` keeps the items of a batch and the frames of a signal apart as
`_cpu` does: item by item (and so frame by frame) the two modules agree on
where the exact zeros and the non-finite values are, and on the values at
tolerances far below what a loud neighbour's rounding would add to a tiny or
silent item. The lengths cover the real-FFT kernels that once carried two
rows or frames in one complex transform: odd lengths in registers (37, 45)
and in shared memory (513), odd (1019) and even (94, 2858) Bluestein
lengths, and rows too long for one block on the global Bluestein path (odd
20011, even 20014)."""
import numpy as np
import pytest

import cqt_ref as cq
import spectral_ref as ref
from batch_items import cplx_of, frames, make_items, random_items
from cuda_helpers import on_device

cu = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

# Silent items beside loud ones, NaN, +-inf, tiny and subnormal items.
KINDS = ("loud", "silent", "nan", "loud", "tiny", "silent", "inf", "subnormal", "loud")
L = 1500


def items(shape, dtype, seed):
    return make_items(shape, dtype, seed, KINDS)


def grads(shape, dtype, seed):
    return random_items(shape, dtype, seed, KINDS)


def rfft_of(m, x):
    if m is cpu:
        return cpu.cpu_rfft(x)
    B, n = x.shape
    out = np.dtype(cplx_of(x.dtype))
    prec = 2 if x.dtype == np.float64 else 1
    return on_device(lambda xp, op: cu.real_fft_raw(xp, op, B, n, False, prec, 0, 0), [x], (B, n // 2 + 1), out)


def irfft_of(m, X, n):
    if m is cpu:
        return cpu.cpu_irfft(X, n)
    B = X.shape[0]
    real = np.float64 if X.dtype == np.complex128 else np.float32
    prec = 2 if real == np.float64 else 1
    return on_device(lambda xp, op: cu.real_fft_raw(xp, op, B, n, True, prec, 0, 0), [X], (B, n), real)


def prec_of(dt):
    return 2 if np.dtype(dt) in (np.float64, np.complex128) else 1


def conv_bwd_of(m, g, w, nf, off, s0, sl):
    if m is cpu:
        return cpu.conv_bwd_run(g, w, nf, off, s0, sl, False)
    R, Rw = g.shape[0], w.shape[0]
    return on_device(lambda gp, wp, op: cu.conv_bwd_raw(gp, wp, op, R, Rw, g.shape[1], w.shape[1], nf, off, s0, sl, 0,
                                                        0, prec_of(g.dtype)), [g, w], (R, sl), g.dtype)


def stft_mode_adjoint_of(m, g, y, n_fft, hop, center, output, eps, band_major):
    """g (batch, bins, frames) when band_major, else (batch, frames, bins)."""
    if m is cpu:
        return cpu.stft_adjoint_mode_run(g, y, "hann", n_fft, hop, center, output, eps, band_major=band_major)
    B, L = y.shape
    nb, nf = (g.shape[1], g.shape[2]) if band_major else (g.shape[2], g.shape[1])
    strides = (nb * nf, nf, 1) if band_major else (nb * nf, 1, nb)
    return on_device(lambda gp, xp, gxp: cu.stft_adjoint_mode_raw(gp, xp, gxp, B, nb, nf, *strides, n_fft, hop, center,
                                                                  L, output, eps, "hann", prec_of(y.dtype), False),
                     [g, y], (B, L), y.dtype)


def cqt_adjoint_of(m, g, y, plan, n_bins, nf, output, key):
    if m is cpu:
        return cpu.cqt_adjoint_run(g, y, *plan, n_bins, nf, output)
    B, L = y.shape
    return on_device(lambda gp, xp, gxp: cu.cqt_adjoint_raw(xp, gp, gxp, B, L, *plan, key, n_bins, nf, output, 1e-10,
                                                            prec_of(y.dtype)), [g, y], (B, L), y.dtype)


def fft_cases(n):
    return {
        "rfft": lambda dt: ((items((n,), dt, 1),), lambda m, x: rfft_of(m, x)),
        "irfft": lambda dt: ((items((n // 2 + 1,), cplx_of(dt), 2),), lambda m, X: irfft_of(m, X, n)),
        "conv": lambda dt: (
            (items((n - 20,), dt, 3), grads((21,), dt, 4)), lambda m, a, b: m.conv_run(a, b, n, 0, n)),
        "conv shared kernel": lambda dt: (
            (items((n - 20,), dt, 5),), lambda m, a: m.conv_run(a, np.ones((1, 21), dt), n, 3, n - 3)),
        "conv backward": lambda dt: (
            (items((n - 20,), dt, 6), grads((21,), dt, 7)),
            lambda m, g, w: conv_bwd_of(m, g, w, n, 2, 0, n)),
    }


def stft_cases(n_fft):
    hop = n_fft // 3
    bins, nf = n_fft // 2 + 1, frames(n_fft, hop)
    sig = lambda dt: items((L,), dt, 8)  # noqa: E731
    cases = {
        f"stft {mode}": (lambda mode: lambda dt: (
            (sig(dt),), lambda m, y: m.stft_run(y, "hann", n_fft, hop, True, mode, eps=0.0)))(mode)
        for mode in ("complex", "magnitude", "power", "db")
    }
    cases.update({
        "mel db eps 0": lambda dt: (
            (sig(dt),), lambda m, y: m.mel_run(y, "hann", ref.triangular_fb(6, n_fft), n_fft, hop, True, 2.0, "db",
                                               eps=0.0)),
        "istft": lambda dt: (
            (items((nf, bins), cplx_of(dt), 9),), lambda m, Z: m.istft_run(Z, "hann", n_fft, hop, True, length=L)),
        "stft adjoint magnitude": lambda dt: (
            (grads((bins, nf), dt, 10), sig(dt)),
            lambda m, g, y: stft_mode_adjoint_of(m, g, y, n_fft, hop, True, "magnitude", 1e-10, True)),
        "stft adjoint db eps 0": lambda dt: (
            (grads((nf, bins), dt, 11), sig(dt)),
            lambda m, g, y: stft_mode_adjoint_of(m, g, y, n_fft, hop, True, "db", 0.0, False)),
    })
    return cases


def cqt_cases(n_fft):
    n_levels, octs, n_bins = cq.build_plan(bpo=3, n_oct=2, hop=16, n_fft=n_fft)
    plan = (n_levels, octs, cq.halfband_taps())
    nf = cq.plan_frames(L, n_levels, octs)
    sig = lambda dt: items((L,), dt, 12)  # noqa: E731
    return {
        "cqt adjoint magnitude": lambda dt: (
            (grads((n_bins, nf), dt, 13), sig(dt)),
            lambda m, g, y: cqt_adjoint_of(m, g, y, plan, n_bins, nf, "magnitude", f"items-apart-{n_fft}-{dt}")),
    }


CASES = {}
for _n in (37, 94, 1019):
    CASES.update({(name, _n): f for name, f in fft_cases(_n).items()})
    CASES.update({(name, _n): f for name, f in stft_cases(_n).items()})
CASES.update({(name, 45): f for name, f in fft_cases(45).items()})
CASES.update({(name, 2858): f for name, f in fft_cases(2858).items() if "fft" in name})
CASES.update({(name, 20011): f for name, f in fft_cases(20011).items()})
CASES.update({(name, 20014): f for name, f in fft_cases(20014).items() if "fft" in name})
CASES.update({(name, 513): f for name, f in stft_cases(513).items()})
CASES.update({(name, 37): f for name, f in cqt_cases(37).items()})
CASES.update({(name, 94): f for name, f in cqt_cases(94).items()})


def agree(got, want, dtype, what, exact_nan=True, rel32=2e-4):
    """The same non-finite values (NaN as NaN unless an infinity in the input
    leaves NaN or inf to the order of the sums) and finite values within a
    few ulps of the item's (or frame's) own largest value: exact zeros where
    it is silent, and nothing a loud neighbour's rounding would add."""
    assert got.shape == want.shape, what
    fin = np.isfinite(want)
    np.testing.assert_array_equal(np.isfinite(got), fin, err_msg=f"{what}: non-finite positions")
    if exact_nan:
        np.testing.assert_array_equal(np.isnan(got), np.isnan(want), err_msg=f"{what}: NaN positions")
    got, want = got[fin], want[fin]
    if np.iscomplexobj(want):
        got, want = got.view(got.real.dtype), want.view(want.real.dtype)
    if not want.any():
        np.testing.assert_array_equal(got, 0, err_msg=f"{what}: exact zeros")
    elif want.size:
        # A subnormal item's values carry a few bits: a few of its units.
        rel = 1e-9 if np.dtype(dtype) == np.float64 else rel32
        atol = max(rel * np.abs(want).max(), 8 * np.finfo(dtype).smallest_subnormal)
        np.testing.assert_allclose(got, want, rtol=0, atol=atol, err_msg=what)


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=["f64", "f32"])
@pytest.mark.parametrize("case", sorted(CASES), ids=[f"{k[0]}-{k[1]}" for k in sorted(CASES)])
def test_each_item_agrees_with_cpu(case, dtype):
    inputs, run = CASES[case](dtype)
    got, want = run(cu, *inputs), run(cpu, *inputs)
    assert got.shape[0] == len(KINDS)
    for i, kind in enumerate(KINDS):
        # A float32 item of subnormal samples holds a dozen bits; its dB
        # gradient with eps 0 divides by powers made of them, where two sound
        # FFT routes differ by a few percent. A loud neighbour's rounding
        # would still stand out by thirty orders of magnitude.
        rel32 = 5e-2 if kind == "tiny" and "db eps 0" in case[0] else 2e-4
        agree(got[i], want[i], dtype, f"item {i} ({kind})", exact_nan=kind != "inf", rel32=rel32)


# The frames of one signal: frames that hold a NaN sample and only those are
# NaN; all-zero frames beside loud ones are exactly zero (dB -inf with eps 0),
# and the gradient of samples only all-zero frames cover is exactly zero.
def nan_and_silent_signal(dtype):
    y = np.random.default_rng(15).standard_normal(4000) * 3.0
    y[1300] = np.nan
    y[1600:3600] = 0.0
    return y.astype(dtype)[None]


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=["f64", "f32"])
@pytest.mark.parametrize("n_fft", [513, 1019, 37])
@pytest.mark.parametrize("mode", ["complex", "power", "db"])
def test_frames_apart(n_fft, mode, dtype):
    y = nan_and_silent_signal(dtype)
    hop = 128 if n_fft > 128 else 16
    got = cu.stft_run(y, "hann", n_fft, hop, False, mode, eps=0.0)
    want = cpu.stft_run(y, "hann", n_fft, hop, False, mode, eps=0.0)
    for f in range(want.shape[-1]):
        agree(got[..., f], want[..., f], dtype, f"frame {f}")
    nan_frames = np.flatnonzero(np.isnan(got).any(axis=-2)[0])
    first = (1300 - n_fft) // hop + 1
    assert nan_frames.tolist() == list(range(max(first, 0), 1300 // hop + 1))


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=["f64", "f32"])
@pytest.mark.parametrize("n_fft", [1019, 513])
def test_gradient_of_silent_frames_is_zero(n_fft, dtype):
    y = nan_and_silent_signal(dtype)
    y[0, 1300] = 1.0
    hop = 128
    nf = 1 + (y.shape[1] - n_fft) // hop
    g = grads((nf, n_fft // 2 + 1), dtype, 14)[:1]
    got = stft_mode_adjoint_of(cu, g, y, n_fft, hop, False, "magnitude", 1e-10, False)
    want = stft_mode_adjoint_of(cpu, g, y, n_fft, hop, False, "magnitude", 1e-10, False)
    agree(got, want, dtype, "gradient")
    # Samples that only all-zero frames cover.
    covered, loud = np.zeros(y.shape[1], int), np.zeros(y.shape[1], int)
    for f in range(nf):
        covered[f * hop:f * hop + n_fft] += 1
        loud[f * hop:f * hop + n_fft] += bool(y[0, f * hop:f * hop + n_fft].any())
    only_zero = (covered > 0) & (loud == 0)
    assert only_zero.sum() > 100
    np.testing.assert_array_equal(got[0, only_zero], 0)

