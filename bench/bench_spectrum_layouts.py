"""Functions that take a spectrum or a gradient, on the array the forward
function returns (stored frame by frame, passed with band_major=True) against
the same call on a C-contiguous (batch, frames, bins) copy, at one thread and
at the full thread budget; and istft_run on stft_run's output against
stft_run itself.  The ratio column is contiguous / own output: 1 means the
stored layout costs nothing."""
import numpy as np

import orvane._cpu as cpu
from run import best_times

B, N, N_FFT, HOP = 8, 441000, 2048, 512


def _triangles(n_bands, half):
    edges = np.geomspace(2, half - 1, n_bands + 2)
    k = np.arange(half)
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0, np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)))


def _cases(y):
    """(name, call taking (array, band_major), forward output) per function."""
    fb = _triangles(128, N_FFT // 2 + 1)
    X = cpu.stft_run(y, "hann", N_FFT, HOP, True, "complex")
    P = cpu.stft_run(y, "hann", N_FFT, HOP, True, "power")
    M = cpu.mel_run(y, "hann", fb, N_FFT, HOP, True, 2.0, "db")
    C = cpu.cepstra_run(y, "hann", fb, N_FFT, HOP, True, 20, 0.0, 80.0)
    return [
        ("istft_run", lambda Z, bm: cpu.istft_run(Z, "hann", N_FFT, HOP, True, N, band_major=bm), X),
        ("stft_adjoint_run", lambda G, bm: cpu.stft_adjoint_run(
            G, "hann", N_FFT, HOP, True, N, band_major=bm), X),
        ("stft_adjoint_mode_run power", lambda G, bm: cpu.stft_adjoint_mode_run(
            G, y, "hann", N_FFT, HOP, True, "power", band_major=bm), P),
        ("mel_adjoint_run db", lambda G, bm: cpu.mel_adjoint_run(
            G, y, "hann", fb, N_FFT, HOP, True, 2.0, "db", band_major=bm), M),
        # The cepstra gradient reads (batch, n_out, frames): the C-contiguous
        # form of that orientation is its plain layout.
        ("cepstra_gm_run", lambda G, bm: cpu.cepstra_gm_run(
            G, y, "hann", fb, N_FFT, HOP, True, 20, 0.0, 80.0), C),
    ]


def run():
    rows = []
    y = np.random.default_rng(0).standard_normal((B, N)).astype(np.float32)
    saved = cpu.get_num_threads()
    try:
        for threads in (1, cpu.max_parallelism()):
            cpu.set_num_threads(threads)
            tag = f"{threads}T {B}x{N} n_fft={N_FFT} hop={HOP} f32"
            for name, call, own in _cases(y):
                if name == "cepstra_gm_run":
                    contiguous, bm = np.ascontiguousarray(own), True
                else:
                    contiguous, bm = np.ascontiguousarray(own.transpose(0, 2, 1)), False
                t_own, t_c = best_times([lambda: call(own, True), lambda: call(contiguous, bm)],
                                        repeat=5, min_time=0.1)
                rows.append((f"{name} own output {tag}", t_own, "same, C-contiguous copy", t_c))
            X = _cases(y)[0][2]
            t_inv, t_fwd = best_times([
                lambda: cpu.istft_run(X, "hann", N_FFT, HOP, True, N, band_major=True),
                lambda: cpu.stft_run(y, "hann", N_FFT, HOP, True, "complex")], repeat=5, min_time=0.1)
            rows.append((f"istft_run on stft_run output {tag}", t_inv, "stft_run complex", t_fwd))
    finally:
        cpu.set_num_threads(saved)
    for case, t, alt, ta in rows:
        print(f"{case:<64} {t * 1e3:8.2f} ms   {alt:<24} {ta * 1e3:8.2f} ms   {t / ta:5.2f}x")
    return rows
