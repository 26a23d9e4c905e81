"""An octave plan built the way a Python layer builds one (a windowed
half-band filter, complex wavelet kernels per octave taken to the frequency
domain and thinned), and a direct numpy implementation of the same plan."""
import numpy as np
from numpy.lib.stride_tricks import sliding_window_view


def halfband_taps():
    """65-tap half-band low-pass: a Blackman-windowed sinc at a quarter of the
    rate, so every even offset except the centre is zero."""
    d = np.arange(65) - 32
    return 0.5 * np.sinc(d / 2) * np.blackman(67)[1:-1]


def octave_kernel(freqs, sr, n_fft, thin=1e-3):
    """(rows, n_fft/2 + 1) conjugate spectra of Hann-windowed complex
    exponentials, one per centre frequency, of Q-constant length."""
    q = 1.0 / (2 ** (1.0 / 12) - 1)
    rows = []
    for f in freqs:
        ln = int(min(n_fft, np.ceil(q * sr / f)))
        t = np.arange(ln) - (ln - 1) / 2
        w = np.hanning(ln + 2)[1:-1] * np.exp(2j * np.pi * f * t / sr) / ln
        buf = np.zeros(n_fft, complex)
        s = (n_fft - ln) // 2
        buf[s:s + ln] = w
        rows.append(np.conj(np.fft.fft(buf))[: n_fft // 2 + 1])
    k = np.array(rows)
    k[np.abs(k) < thin * np.abs(k).max()] = 0  # narrow in frequency: thin it
    return k


def build_plan(sr=8000.0, fmin=60.0, bpo=6, n_oct=3, hop=64, n_fft=128):
    """Octave o reads level o (the top octave at full rate), hop halved per
    level, the same n_fft everywhere.  Returns (n_levels, octaves, n_bins)."""
    n_bins = bpo * n_oct
    octaves = []
    for o in range(n_oct):
        row_lo = n_bins - (o + 1) * bpo
        freqs = fmin * 2.0 ** ((row_lo + np.arange(bpo)) / bpo)
        k = octave_kernel(freqs, sr / 2 ** o, n_fft)
        octaves.append((o, hop >> o, n_fft, row_lo, k.real.copy(), k.imag.copy()))
    return n_oct, octaves, n_bins


def decimate(x, taps):
    """2:1 half-band step: the filter (even offsets other than the centre
    cleared) convolved with each row and kept at the even positions."""
    h = np.array(taps[:65], dtype=np.float64)
    keep = np.zeros(65, bool)
    keep[1::2] = True
    keep[32] = True
    h[~keep] = 0
    x = np.atleast_2d(x)
    on = (x.shape[1] + 1) // 2
    return np.array([np.convolve(r, h[::-1])[32::2][:on] for r in x])


def level_frames(n, n_fft, hop):
    return (n + 2 * (n_fft // 2) - n_fft) // hop + 1


def plan_frames(n, n_levels, octaves):
    """The frames every octave of the plan gives for a signal of n samples."""
    lens = [n]
    for _ in range(n_levels - 1):
        lens.append((lens[-1] + 1) // 2)
    return min(level_frames(lens[o[0]], o[2], o[1]) for o in octaves)


def cqt(y, n_levels, octaves, taps, n_bins, frames, output, eps=1e-10, rows_init=0):
    """(batch, n_bins, frames) constant-Q transform of the octave plan."""
    levels = [np.asarray(y, np.float64)]
    for _ in range(1, n_levels):
        levels.append(decimate(levels[-1], taps))
    out = np.full((levels[0].shape[0], n_bins, frames), rows_init, complex)
    for level, hop, n_fft, row_lo, re, im in octaves:
        pad = n_fft // 2
        p = np.pad(levels[level], [(0, 0), (pad, pad)])
        fr = sliding_window_view(p, n_fft, axis=-1)[:, ::hop][:, :frames]
        X = np.fft.rfft(fr, axis=-1)
        out[:, row_lo:row_lo + len(re)] = np.einsum("rk,btk->brt", re + 1j * im, X)
    pw = out.real ** 2 + out.imag ** 2
    if output == "db":
        with np.errstate(divide="ignore"):
            return 10 * np.log10(pw + eps)
    return {"complex": out, "magnitude": np.sqrt(pw), "power": pw}[output]


def chroma(mag, classes, n_chroma):
    """Class sums of constant-Q magnitudes, each frame over its peak."""
    b, _, nf = mag.shape
    acc = np.zeros((b, n_chroma, nf))
    np.add.at(acc, (slice(None), np.asarray(classes)), mag)
    return acc / np.maximum(acc.max(axis=1, keepdims=True), 1e-30), acc
