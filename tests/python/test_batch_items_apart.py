"""Every `_cpu` operation on a batch gives each item what that item gives
alone, bit for bit: a silent item beside loud ones stays exactly silent, a
NaN stays in the item that holds it, and a tiny item keeps its own values.
The lengths cover the real-FFT routes that transform whole rows as complex
ones (odd 37, Bluestein 94) and the row engine's packed half-length route
(256)."""
import numpy as np
import pytest

import cqt_ref as cq
import spectral_ref as ref

cpu = pytest.importorskip("orvane._cpu")

from batch_items import KINDS, L, N_MELS, N_OUT, cplx_of, frames, make_items, random_items


def stft_cases(n_fft):
    hop = n_fft // 3
    bins, nf = n_fft // 2 + 1, frames(n_fft, hop)
    fb = ref.triangular_fb(N_MELS, n_fft)
    sig = lambda dt: make_items((L,), dt, 1)  # noqa: E731
    return {
        "stft complex": lambda dt: ((sig(dt),), lambda y: cpu.stft_run(y, "hann", n_fft, hop, True, "complex")),
        "stft magnitude": lambda dt: ((sig(dt),), lambda y: cpu.stft_run(y, "hann", n_fft, hop, True, "magnitude")),
        "stft db eps 0": lambda dt: ((sig(dt),), lambda y: cpu.stft_run(y, "hann", n_fft, hop, True, "db", eps=0.0)),
        "stft adjoint": lambda dt: (
            (make_items((nf, bins), cplx_of(dt), 2),),
            lambda g: cpu.stft_adjoint_run(g, "hann", n_fft, hop, True, L)),
        "stft adjoint magnitude": lambda dt: (
            (random_items((bins, nf), dt, 3), sig(dt)),
            lambda g, y: cpu.stft_adjoint_mode_run(g, y, "hann", n_fft, hop, True, "magnitude", band_major=True)),
        "stft adjoint db eps 0": lambda dt: (
            (random_items((nf, bins), dt, 4), sig(dt)),
            lambda g, y: cpu.stft_adjoint_mode_run(g, y, "hann", n_fft, hop, True, "db", 0.0)),
        "mel db eps 0": lambda dt: (
            (sig(dt),), lambda y: cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db", eps=0.0)),
        "mel adjoint db eps 0": lambda dt: (
            (random_items((nf, N_MELS), dt, 5), sig(dt)),
            lambda g, y: cpu.mel_adjoint_run(g, y, "hann", fb, n_fft, hop, True, 2.0, "db", eps=0.0)),
        "mel adjoint magnitude": lambda dt: (
            (random_items((nf, N_MELS), dt, 6), sig(dt)),
            lambda g, y: cpu.mel_adjoint_run(g, y, "hann", fb, n_fft, hop, True, 1.0, "power")),
        "cepstra": lambda dt: (
            (sig(dt),), lambda y: cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, N_OUT, 22.0, 80.0, eps=0.0)),
        "cepstra no floor": lambda dt: (
            (sig(dt),), lambda y: cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, N_OUT, 0.0, -1.0, eps=0.0)),
        "cepstra gradient": lambda dt: (
            (random_items((N_OUT, nf), dt, 7), sig(dt)),
            lambda g, y: cpu.cepstra_gm_run(g, y, "hann", fb, n_fft, hop, True, N_OUT, 22.0, 80.0, eps=0.0)),
        "istft": lambda dt: (
            (make_items((nf, bins), cplx_of(dt), 8),),
            lambda Z: cpu.istft_run(Z, "hann", n_fft, hop, True, length=L)),
        "istft adjoint": lambda dt: (
            (make_items((L,), dt, 9),), lambda g: cpu.istft_adjoint_run(g, "hann", n_fft, hop, True, nf)),
    }


def cqt_cases(n_fft):
    n_levels, octs, n_bins = cq.build_plan(bpo=3, n_oct=2, hop=16, n_fft=n_fft)
    taps = cq.halfband_taps()
    nf = cq.plan_frames(L, n_levels, octs)
    cls = np.arange(n_bins) % 4
    sig = lambda dt: make_items((L,), dt, 10)  # noqa: E731
    plan = (n_levels, octs, taps)
    return {
        "cqt power": lambda dt: ((sig(dt),), lambda y: cpu.cqt_run(y, *plan, n_bins, nf, "power")),
        "cqt db eps 0": lambda dt: ((sig(dt),), lambda y: cpu.cqt_run(y, *plan, n_bins, nf, "db", eps=0.0)),
        "cqt adjoint magnitude": lambda dt: (
            (random_items((n_bins, nf), dt, 11), sig(dt)),
            lambda g, y: cpu.cqt_adjoint_run(g, y, *plan, n_bins, nf, "magnitude")),
        "cqt adjoint db eps 0": lambda dt: (
            (random_items((n_bins, nf), dt, 12), sig(dt)),
            lambda g, y: cpu.cqt_adjoint_run(g, y, *plan, n_bins, nf, "db", eps=0.0)),
        "chroma": lambda dt: ((sig(dt),), lambda y: cpu.chroma_run(y, *plan, cls, n_bins, 4, nf)),
        "chroma adjoint": lambda dt: (
            (random_items((4, nf), dt, 13), sig(dt)),
            lambda g, y: cpu.chroma_adjoint_run(g, y, *plan, cls, n_bins, 4, nf)),
    }


def conv_cases(nf):
    n, m = nf - 20, 21
    return {
        "conv": lambda dt: (
            (make_items((n,), dt, 14), random_items((m,), dt, 15)), lambda a, b: cpu.conv_run(a, b, nf, 0, nf)),
        "conv shared kernel": lambda dt: (
            (make_items((n,), dt, 16),), lambda a: cpu.conv_run(a, np.ones((1, m), dt), nf, 3, nf - 3)),
        "conv complex": lambda dt: (
            (make_items((n,), cplx_of(dt), 17), random_items((m,), dt, 18).astype(cplx_of(dt))),
            lambda a, b: cpu.conv_cplx_run(a, b, nf, 0, nf)),
        "conv backward": lambda dt: (
            (make_items((n,), dt, 19), random_items((m,), dt, 20)),
            lambda g, w: cpu.conv_bwd_run(g, w, nf, 2, 0, nf, False)),
        "rfft": lambda dt: ((make_items((nf,), dt, 21),), lambda x: cpu.cpu_rfft(x)),
        "irfft": lambda dt: ((make_items((nf // 2 + 1,), cplx_of(dt), 22),), lambda X: cpu.cpu_irfft(X, nf)),
        "fft": lambda dt: ((make_items((nf,), cplx_of(dt), 23),), lambda x: cpu.cpu_fft(x, False)),
    }


CASES = {}
for _n in (37, 94, 256):
    CASES.update({(name, _n): f for name, f in stft_cases(_n).items()})
    CASES.update({(name, _n): f for name, f in cqt_cases(_n).items()})
    CASES.update({(name, _n): f for name, f in conv_cases(_n).items()})


@pytest.mark.parametrize("dtype", [np.float64, np.float32], ids=["f64", "f32"])
@pytest.mark.parametrize("case", sorted(CASES), ids=[f"{k[0]}-{k[1]}" for k in sorted(CASES)])
def test_each_item_gives_what_it_gives_alone(case, dtype):
    inputs, run = CASES[case](dtype)
    batch = run(*inputs)
    assert batch.shape[0] == len(KINDS)
    for i, kind in enumerate(KINDS):
        alone = run(*[a[i:i + 1] for a in inputs])
        np.testing.assert_array_equal(batch[i:i + 1], alone, err_msg=f"item {i} ({kind})")
