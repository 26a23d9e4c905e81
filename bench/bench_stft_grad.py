"""STFT gradients (complex and by output mode) and the mel gradient: against
the forward operation of the same shape (the gradient should stay within 2.5x of
it) and against a numpy adjoint built from irfft and overlap-add."""
import numpy as np

import orvane._cpu as cpu
from run import best_time


def _numpy_adjoint(G, win, n_fft, hop, n):
    """Transpose of a centred, zero-padded STFT: irfft of the packed gradient,
    windowed, overlap-added, padding dropped."""
    H = G.copy()
    H[..., 1:(n_fft + 1) // 2] *= 0.5
    frames = np.fft.irfft(H, n=n_fft, axis=-1) * n_fft * win
    B, nf, _ = frames.shape
    pad = n_fft // 2
    out = np.zeros((B, hop * (nf - 1) + n_fft))
    for t in range(nf):
        out[:, t * hop:t * hop + n_fft] += frames[:, t]
    return out[:, pad:pad + n]


def _triangles(n_bands, half):
    """Overlapping triangular bands, log-spaced like mel filters."""
    edges = np.geomspace(2, half - 1, n_bands + 2)
    k = np.arange(half)
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0, np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)))


def run():
    rows = []
    rng = np.random.default_rng(0)
    for B, n, n_fft, hop in [(8, 160000, 512, 128), (2, 480000, 2048, 512)]:
        for dt in (np.float32, np.float64):
            y = rng.standard_normal((B, n)).astype(dt)
            nf = (n - n_fft % 2) // hop + 1
            half = n_fft // 2 + 1
            G = (rng.standard_normal((B, nf, half)) + 1j * rng.standard_normal((B, nf, half))).astype(
                np.complex64 if dt == np.float32 else np.complex128)
            S = rng.standard_normal((B, nf, half)).astype(dt)
            label = f"{B}x{n} n_fft={n_fft} hop={hop} {np.dtype(dt).name}"
            t_cx = best_time(lambda: cpu.stft_adjoint_run(G, "hann", n_fft, hop, True, n, "constant"))
            t_db = best_time(lambda: cpu.stft_adjoint_mode_run(S, y, "hann", n_fft, hop, True, "db"))
            if hasattr(cpu, "stft_run"):
                t_fwd = best_time(lambda: cpu.stft_run(y, "hann", n_fft, hop, True, "complex"))
                t_fwd_db = best_time(lambda: cpu.stft_run(y, "hann", n_fft, hop, True, "db"))
                rows.append(("stft grad complex " + label, t_cx, "orvane stft_run complex", t_fwd))
                rows.append(("stft grad db " + label, t_db, "orvane stft_run db", t_fwd_db))
            if hasattr(cpu, "mel_run"):
                fb = _triangles(128, half)
                gM = rng.standard_normal((B, nf, 128)).astype(dt)
                t_mel = best_time(lambda: cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db"))
                t_mg = best_time(lambda: cpu.mel_adjoint_run(gM, y, "hann", fb, n_fft, hop, True, 2.0, "db"))
                rows.append(("mel grad db " + label, t_mg, "orvane mel_run db", t_mel))
            win = np.hanning(n_fft + 1)[:-1]
            Gd = G.astype(np.complex128)
            t_np = best_time(lambda: _numpy_adjoint(Gd, win, n_fft, hop, n), repeat=2)
            rows.append(("stft grad complex " + label, t_cx, "numpy irfft+overlap-add", t_np))
    return rows
