"""cqt_run and chroma_run against librosa.cqt and librosa.feature.chroma_cqt
on the same float32 signals (22050 Hz; 30 s mono and a batch of 8), at equal
bins per octave and octaves: 12 x 7 for the constant-Q transform, 36 x 7 for
chroma, from C1, hop 512.  The octave plan is this module's own (windowed
complex exponentials per octave in the frequency domain, thinned, one level
per octave with the hop halved per level); librosa's differs in detail."""
import numpy as np

import orvane._cpu as cpu
from run import best_time

SR, HOP, FMIN, N_OCT = 22050, 512, 32.703195662574814, 7
CASES = {"1x30s": (1, 30 * SR), "8x30s": (8, 30 * SR)}


def _time(fn):
    return best_time(fn, repeat=5, min_time=0.1)


def _taps():
    d = np.arange(65) - 32
    return 0.5 * np.sinc(d / 2) * np.blackman(67)[1:-1]


def _plan(bpo):
    """Octave o on level o; the top octave (highest bins) at full rate."""
    n_bins = bpo * N_OCT
    q = 1.0 / (2 ** (1.0 / bpo) - 1)
    octaves = []
    for o in range(N_OCT):
        sr = SR / 2 ** o
        row_lo = n_bins - (o + 1) * bpo
        freqs = FMIN * 2.0 ** ((row_lo + np.arange(bpo)) / bpo)
        lens = np.ceil(q * sr / freqs).astype(int)
        n_fft = int(2 ** np.ceil(np.log2(lens.max())))
        rows = []
        for f, ln in zip(freqs, lens):
            t = np.arange(ln) - (ln - 1) / 2
            w = np.hanning(ln + 2)[1:-1] * np.exp(2j * np.pi * f * t / sr)
            w /= np.abs(w).sum()
            buf = np.zeros(n_fft, complex)
            s = (n_fft - ln) // 2
            buf[s:s + ln] = w
            k = np.conj(np.fft.fft(buf))[: n_fft // 2 + 1]
            k[np.abs(k) < 0.01 * np.abs(k).max()] = 0
            rows.append(k)
        k = np.array(rows)
        octaves.append((o, HOP >> o, n_fft, row_lo, k.real.copy(), k.imag.copy()))
    return N_OCT, octaves, n_bins


def run():
    import librosa
    rng = np.random.default_rng(0)
    taps = _taps()
    p12, p36 = _plan(12), _plan(36)
    cls = ((np.arange(36 * N_OCT) + 1) // 3) % 12
    rows = []
    old = cpu.get_num_threads()
    for case, (batch, n) in CASES.items():
        y = rng.standard_normal((batch, n)).astype(np.float32)
        frames = n // HOP + 1
        lib = {
            "cqt": lambda: librosa.cqt(y, sr=SR, hop_length=HOP, fmin=FMIN, n_bins=84,
                                       bins_per_octave=12),
            "chroma": lambda: librosa.feature.chroma_cqt(y=y, sr=SR, hop_length=HOP, fmin=FMIN,
                                                         n_octaves=N_OCT, bins_per_octave=36),
        }
        ours = {
            "cqt": lambda: cpu.cqt_run(y, p12[0], p12[1], taps, p12[2], frames, "magnitude"),
            "chroma": lambda: cpu.chroma_run(y, p36[0], p36[1], taps, cls, p36[2], 12, frames),
        }
        for op in ("cqt", "chroma"):
            ta = _time(lib[op])
            for threads, label in ((1, "1 thread"), (0, "all threads")):
                cpu.set_num_threads(threads)
                rows.append((f"{op} {case} {label}", _time(ours[op]), f"librosa.{op}", ta))
    cpu.set_num_threads(old)
    return rows
