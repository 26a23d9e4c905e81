"""Plain numpy/scipy references for the framed spectral operations."""
import numpy as np
import scipy.signal
from numpy.lib.stride_tricks import sliding_window_view

WINDOWS = ("hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar")


def window(name_or_samples, n_fft):
    if isinstance(name_or_samples, str):
        return scipy.signal.get_window(name_or_samples, n_fft, fftbins=True)
    return np.asarray(name_or_samples, dtype=np.float64)


def frames(y, n_fft, hop, center, pad_mode):
    """(batch, frames, n_fft) frames of the padded float64 signal."""
    y = np.asarray(y, dtype=np.float64)
    if center:
        y = np.pad(y, [(0, 0), (n_fft // 2, n_fft // 2)], mode=pad_mode)
    return sliding_window_view(y, n_fft, axis=-1)[:, ::hop]


def stft(y, win, n_fft, hop, center, pad_mode="reflect"):
    """(batch, bins, frames) complex spectrum."""
    fr = frames(y, n_fft, hop, center, pad_mode)
    return np.fft.rfft(fr * window(win, n_fft), axis=-1).transpose(0, 2, 1)


def convert(X, output, eps=1e-10):
    p = X.real ** 2 + X.imag ** 2
    return {"complex": X, "magnitude": np.sqrt(p), "power": p,
            "db": 10 * np.log10(p + eps)}[output]


def mel(y, win, fb, n_fft, hop, center, power, output, pad_mode="reflect", eps=1e-10):
    """(batch, n_mels, frames) band sums, linear or in decibels."""
    a = np.abs(stft(y, win, n_fft, hop, center, pad_mode))
    s = np.einsum("mk,bkt->bmt", fb, a if power == 1.0 else a ** 2)
    return 10 * np.log10(s + eps) if output == "db" else s


def triangular_fb(n_bands, n_fft, zero_row=None):
    """Overlapping triangles over the bins; optionally one all-zero row."""
    half = n_fft // 2 + 1
    edges = np.linspace(0, half - 1, n_bands + 2)
    k = np.arange(half)
    fb = np.maximum(0, np.minimum((k - edges[:-2, None]) / (edges[1:-1, None] - edges[:-2, None]),
                                  (edges[2:, None] - k) / (edges[2:, None] - edges[1:-1, None])))
    if zero_row is not None:
        fb[zero_row] = 0
    return fb


def lifter_scale(n_out, lifter):
    k = np.arange(n_out)
    return 1 + (lifter / 2) * np.sin(np.pi * (k + 1) / lifter) if lifter > 0 else np.ones(n_out)


def rel_err(got, want):
    """Relative error in the 2-norm (absolute where the reference is zero)."""
    den = np.linalg.norm(want)
    return np.linalg.norm(got - want) / (den if den else 1.0)
