"""Host cost of cached GPU mel, cepstra, constant-Q and chroma gradient
calls on device pointers next to their forward calls, and the launches and
global-memory traffic of each gradient against its forward.

Run like the tests, on the stand-in or a GPU:
  LD_LIBRARY_PATH=build/testing/cudasim/lib CUDASIM_CACHE_DIR=build/cudasim-cache \
  PYTHONPATH=python:build/testing:tests/python .venv/bin/python bench/cuda_adjoint_ops_costs.py
On the stand-in a launch runs the kernel on the host before it returns, so
the per-call figures include that; the sizes are tiny to keep it small.
"""
import numpy as np

import _cuda_hooks as h
import cqt_ref
from cuda_bench_util import buf, per_call
from orvane import _cuda


def host_costs():
    h.ensure_context(0)
    x, g, gx = buf(1 << 16), buf(1 << 16), buf(1 << 16)
    h.htod(x, np.random.default_rng(0).standard_normal(1 << 13).tobytes())
    fb = np.abs(np.random.default_rng(1).standard_normal((8, 9)))
    L, n_fft, hop = 64, 16, 4
    nf = (L + 2 * (n_fft // 2) - n_fft) // hop + 1
    rows = [
        ("cached mel_raw, float, 1 x 64 samples, n_fft 16, 8 bands, db",
         lambda: _cuda.mel_raw(x, g, 1, L, fb, n_fft, hop, True, 2.0, "db", 1e-10, "hann", 1)),
        ("cached mel_adjoint_raw, same, atomic",
         lambda: _cuda.mel_adjoint_raw(g, x, gx, 1, 8, nf, 8 * nf, nf, 1, fb, n_fft, hop, True, L, 2.0, "db", 1e-10,
                                       "hann", 1)),
        ("cached mel_adjoint_raw, same, deterministic",
         lambda: _cuda.mel_adjoint_raw(g, x, gx, 1, 8, nf, 8 * nf, nf, 1, fb, n_fft, hop, True, L, 2.0, "db", 1e-10,
                                       "hann", 1, 1)),
        ("cached cepstra_adjoint_raw, same, 4 coefficients, floor 80 dB",
         lambda: _cuda.cepstra_adjoint_raw(g, x, gx, 1, L, fb, n_fft, hop, True, 4, 22.0, 80.0, 1e-10, "hann", 1)),
    ]
    n_levels, octs, n_bins = cqt_ref.build_plan(bpo=2, n_oct=2, hop=32, n_fft=32)
    frames = cqt_ref.level_frames(128, 32, 16)
    taps = cqt_ref.halfband_taps()
    rows += [
        ("cached cqt_raw, 1 x 256 samples, 2 octaves, power",
         lambda: _cuda.cqt_raw(x, g, 1, 256, n_levels, octs, taps, "bench", n_bins, frames, "power", 1e-10, 1)),
        ("cached cqt_adjoint_raw, same",
         lambda: _cuda.cqt_adjoint_raw(x, g, gx, 1, 256, n_levels, octs, taps, "bench", n_bins, frames, "power",
                                       1e-10, 1)),
        ("cqt_adjoint_raw with batch 0 (plan checks and table lookups alone)",
         lambda: _cuda.cqt_adjoint_raw(x, g, gx, 0, 256, n_levels, octs, taps, "bench", n_bins, frames, "power",
                                       1e-10, 1)),
    ]
    cls = np.arange(n_bins) % 2
    rows += [
        ("cached chroma_raw, same plan, 2 classes",
         lambda: _cuda.chroma_raw(x, g, 1, 256, n_levels, octs, taps, cls, "bench", n_bins, 2, frames, 1)),
        ("cached chroma_adjoint_raw, same",
         lambda: _cuda.chroma_adjoint_raw(x, g, gx, 1, 256, n_levels, octs, taps, cls, "bench", n_bins, 2, frames,
                                          1)),
    ]
    for name, call in rows:
        print(f"{name}: {per_call(call, n=100) * 1e6:.1f} us")
    for p in (x, g, gx):
        h.raw_free(p)


def traffic():
    print("launches per call (B items, nf frames of n samples, nb = n/2+1 bins, M bands, S bytes per value,")
    print("C = 2S per complex value); global-memory bytes to first order:")
    print("  mel forward (fused):   1 kernel; reads B nf n S (frames), writes B nf M S")
    print("  mel gradient (fused):  [clear] + mel_adjoint + stft_adjoint_crop; reads B nf n S (frames)")
    print("                         + B nf M S (g), writes B nf n S (slots) or B out_len S atomically,")
    print("                         the crop reads that back and writes B L S: about 3x the forward")
    print("  mel gradient (staged): STFT + orvane_meladjcoef + orvane_meladjpack + STFT adjoint (2-3);")
    print("                         adds 3 passes over B nf nb C (spectrum, packed gradient): about 6x")
    print("  cepstra forward:       mel + [orvane_cepmax] + orvane_cepstra")
    print("  cepstra gradient:      mel (recompute) + [orvane_cepmaxi] + orvane_cepadj + [orvane_cepcsum]")
    print("                         + the mel gradient: about 2x the forward's launches, 4x its bytes")
    print("  cqt forward:           (levels-1) orvane_hbdec + per octave (clear, pitched copy, STFT, orvane_cqtred)")
    print("  cqt gradient:          (levels-1) orvane_hbdec + (levels-1) orvane_hbadj + 1 clear + per octave")
    print("                         (clear, copy, STFT, orvane_cqtgc, clear, orvane_cqtradj, STFT adjoint")
    print("                         [clear + 2], orvane_cqtaddsl): 3x the forward's kernels per octave; bytes:")
    print("                         the forward again + B rows nf C (gc) + 2 B nfl nb C (gS) + 3 B plen S")
    print("  chroma forward:        cqt + orvane_chroma")
    print("  chroma gradient:       cqt (magnitudes) + orvane_chradj + cqt gradient: about 4x the forward")


if __name__ == "__main__":
    host_costs()
    traffic()
