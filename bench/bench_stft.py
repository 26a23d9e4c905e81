"""stft_run, mel_run and istft_run against librosa, scipy.signal.ShortTimeFFT
and a plain numpy framing with scipy.fft(workers=...), at 1 thread and at all
threads, on a batch of 16 signals of 30 s at 22050 Hz and on one long signal
(n_fft 2048, hop 512, Hann, centred, reflect padding, float32)."""
import os

import numpy as np
import scipy.fft
import scipy.signal
from numpy.lib.stride_tricks import sliding_window_view

import orvane._cpu as cpu
from run import best_time

SR, N_FFT, HOP, N_MELS = 22050, 2048, 512, 128
CASES = {"16x30s": (16, 30 * SR), "1x20min": (1, 20 * 60 * SR)}
ALL = os.cpu_count()


def _time(fn, repeat=3):
    return best_time(fn, repeat=repeat, min_time=0.0)


def _window():
    return scipy.signal.get_window("hann", N_FFT).astype(np.float32)


def _numpy_stft(y, workers):
    yp = np.pad(y, [(0, 0), (N_FFT // 2, N_FFT // 2)], mode="reflect")
    fr = sliding_window_view(yp, N_FFT, axis=-1)[:, ::HOP] * _window()
    return scipy.fft.rfft(fr, axis=-1, workers=workers)  # (batch, frames, bins)


def _numpy_istft(Z, n, workers):
    w = _window()
    fr = scipy.fft.irfft(Z, n=N_FFT, axis=-1, workers=workers) * w
    b, nf, _ = fr.shape
    full = HOP * (nf - 1) + N_FFT
    out = np.zeros((b, full + N_FFT), np.float32)
    env = np.zeros(full + N_FFT, np.float32)
    r = N_FFT // HOP  # hop divides n_fft: add r shifted sheets of hop-long blocks
    blocks = fr.reshape(b, nf, r, HOP)
    for s in range(r):
        out[:, s * HOP:s * HOP + nf * HOP] += blocks[:, :, s].reshape(b, nf * HOP)
        env[s * HOP:s * HOP + nf * HOP] += np.tile(w[s * HOP:(s + 1) * HOP] ** 2, nf)
    off = N_FFT // 2
    return out[:, off:off + n] / np.maximum(env[off:off + n], 1e-10)


def _mel_fb():
    import librosa
    return librosa.filters.mel(sr=SR, n_fft=N_FFT, n_mels=N_MELS).astype(np.float32)


def run():
    import librosa
    rng = np.random.default_rng(0)
    fb = _mel_fb()
    fb64 = fb.astype(np.float64)
    sft = scipy.signal.ShortTimeFFT(_window(), HOP, SR, fft_mode="onesided")
    rows, table = [], []
    old = cpu.get_num_threads()
    for case, (batch, n) in CASES.items():
        y = rng.standard_normal((batch, n), dtype=np.float32)
        Z = cpu.stft_run(y, "hann", N_FFT, HOP, True, "complex").transpose(0, 2, 1).copy()
        Zb = Z.transpose(0, 2, 1)  # (batch, bins, frames) for librosa and scipy
        alt = {
            "stft": {
                "librosa": lambda: librosa.stft(y, n_fft=N_FFT, hop_length=HOP, pad_mode="reflect"),
                "scipy ShortTimeFFT": lambda: sft.stft(y, p0=0, p1=n // HOP + 1, padding="even"),
                "numpy+scipy.fft": lambda w: _numpy_stft(y, w),
            },
            "mel": {
                "librosa": lambda: librosa.feature.melspectrogram(
                    y=y, sr=SR, n_fft=N_FFT, hop_length=HOP, n_mels=N_MELS, pad_mode="reflect"),
                "scipy ShortTimeFFT": lambda: np.einsum(
                    "mk,bkt->bmt", fb, np.abs(sft.stft(y, p0=0, p1=n // HOP + 1, padding="even")) ** 2),
                "numpy+scipy.fft": lambda w: np.abs(_numpy_stft(y, w)) ** 2 @ fb.T,
            },
            "istft": {
                "librosa": lambda: librosa.istft(Zb, hop_length=HOP, n_fft=N_FFT, length=n),
                "scipy ShortTimeFFT": lambda: sft.istft(Zb, k1=n),
                "numpy+scipy.fft": lambda w: _numpy_istft(Z, n, w),
            },
        }
        ours = {
            "stft": lambda: cpu.stft_run(y, "hann", N_FFT, HOP, True, "complex"),
            "mel": lambda: cpu.mel_run(y, "hann", fb64, N_FFT, HOP, True, 2.0, "power"),
            "istft": lambda: cpu.istft_run(Z, "hann", N_FFT, HOP, True, length=n),
        }
        for op in ("stft", "mel", "istft"):
            serial = {k: _time(f) for k, f in alt[op].items() if k != "numpy+scipy.fft"}
            for threads, label, workers in ((1, "1 thread", 1), (0, "all threads", ALL)):
                cpu.set_num_threads(threads)
                t = _time(ours[op], repeat=9)  # fast enough to take more rounds against noise
                times = dict(serial)
                times["numpy+scipy.fft"] = _time(lambda: alt[op]["numpy+scipy.fft"](workers))
                for name, ta in times.items():
                    rows.append((f"{op} {case} {label}", t, name, ta))
                table.append((op, case, label, batch * n / t / 1e6,
                              {k: batch * n / v / 1e6 for k, v in times.items()}))
    cpu.set_num_threads(old)
    print(f"{'op':<6} {'case':<8} {'threads':<12} {'orvane Msamp/s':>15}  alternatives (Msamp/s)")
    for op, case, label, ms, alts in table:
        print(f"{op:<6} {case:<8} {label:<12} {ms:>15.1f}  " +
              ", ".join(f"{k} {v:.1f}" for k, v in alts.items()))
    return rows
