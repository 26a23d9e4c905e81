"""orvane demo: an audio file in, spectrograms out, with timings.

Run with `make demo`.  It synthesises a short piece of music-like audio,
writes it as a WAV file, decodes it with orvane._audio, and computes its
spectrum, STFT and mel spectrogram with orvane._cpu on all cores, printing
each step's time (next to numpy's where there is one), and saves a picture of
the mel spectrogram to examples/out/mel.png.  Steps whose functions are not
built yet are reported as such.
"""
import pathlib
import time

import numpy as np
import scipy.fft
import scipy.io.wavfile
import scipy.signal

import orvane._cpu as cpu

try:
    import orvane._audio as audio
except ImportError:  # not built yet
    audio = None

OUT = pathlib.Path(__file__).parent / "out"
SR = 22050


def timed(label, fn, *args, **kw):
    t0 = time.perf_counter()
    res = fn(*args, **kw)
    print(f"  {label:<44} {1e3 * (time.perf_counter() - t0):9.2f} ms")
    return res


def synth(seconds=20.0):
    """A melody of decaying harmonic notes over a noise floor, in stereo."""
    rng = np.random.default_rng(7)
    t = np.arange(int(seconds * SR)) / SR
    y = 0.01 * rng.standard_normal(t.size)
    notes = 220.0 * 2 ** (np.array([0, 4, 7, 12, 7, 4, 2, 5, 9, 14]) / 12)
    step = seconds / len(notes)
    for i, f in enumerate(notes):
        m = (t >= i * step) & (t < (i + 1) * step)
        tt = t[m] - i * step
        for k in range(1, 6):
            y[m] += 0.3 / k * np.sin(2 * np.pi * k * f * tt) * np.exp(-3 * tt)
    return np.stack([y, np.roll(y, 300)], axis=1).astype(np.float32)


def hz_to_mel(f):
    return 2595.0 * np.log10(1 + np.asarray(f) / 700.0)


def mel_to_hz(m):
    return 700.0 * (10 ** (np.asarray(m) / 2595.0) - 1)


def mel_filterbank(sr, n_fft, n_mels, fmin=0.0, fmax=None):
    """Triangular mel filters of unit area, shape (n_mels, n_fft//2+1)."""
    fmax = fmax or sr / 2
    pts = mel_to_hz(np.linspace(hz_to_mel(fmin), hz_to_mel(fmax), n_mels + 2))
    freqs = np.linspace(0, sr / 2, n_fft // 2 + 1)
    fb = np.zeros((n_mels, freqs.size))
    for i in range(n_mels):
        lo, c, hi = pts[i], pts[i + 1], pts[i + 2]
        fb[i] = np.maximum(0, np.minimum((freqs - lo) / (c - lo), (hi - freqs) / (hi - c)))
        fb[i] *= 2.0 / (hi - lo)
    return fb


def save_picture(img, sr, hop, path, title, top_db=80.0):
    """Draws a (mel bands, frames) dB image of mel_filterbank(sr, ...) bands
    from 0 Hz to sr/2: time in seconds, bands placed on the mel scale and
    labelled in Hz, and the top_db loudest decibels in colour."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    n_mels, n_frames = img.shape
    # Band i is centred on the (i+1)-th of n_mels+2 equally spaced mel points;
    # frame t (centred framing) on sample t*hop.
    step = hz_to_mel(sr / 2) / (n_mels + 1)
    extent = [-0.5 * hop / sr, (n_frames - 0.5) * hop / sr, 0.5 * step, (n_mels + 0.5) * step]
    fig, ax = plt.subplots(figsize=(10, 4))
    vmax = float(img.max())
    im = ax.imshow(img, origin="lower", aspect="auto", cmap="magma", extent=extent,
                   vmin=vmax - top_db, vmax=vmax, interpolation="nearest")
    ticks = [f for f in (125, 250, 500, 1000, 2000, 4000, 8000, 16000) if f <= sr / 2]
    ax.set_yticks(hz_to_mel(ticks), [f"{f:g}" for f in ticks])
    ax.set_ylim(extent[2], extent[3])
    ax.set_xlabel("time (s)")
    ax.set_ylabel("frequency (Hz, mel scale)")
    ax.set_title(title)
    fig.colorbar(im, ax=ax, label="dB")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    print(f"  wrote the picture to {path.resolve()}")


def main():
    OUT.mkdir(exist_ok=True)
    print(f"orvane demo: orvane._cpu runs on {cpu.max_parallelism()} threads "
          "(ORVANE_NUM_THREADS sets the count)")
    stereo = synth()
    path = OUT / "demo.wav"
    scipy.io.wavfile.write(path, SR, stereo)
    print(f"wrote {path} ({stereo.shape[0] / SR:.1f} s, stereo)")

    if audio is not None and hasattr(audio, "load"):
        y, sr = timed("decode + downmix (orvane._audio.load)", audio.load, str(path), mono=True)
    else:
        print("  decoding: orvane._audio not built yet; using scipy")
        sr, y = SR, stereo.mean(axis=1)
    if audio is not None and hasattr(audio, "loudness"):
        peak, rms = timed("peak and RMS (orvane._audio.peak_rms)", audio.peak_rms, stereo)
        lufs = timed("loudness, BS.1770 (orvane._audio.loudness)", audio.loudness, stereo.T, SR)
        print(f"    -> peak {peak:.3f}, RMS {rms:.3f}, {lufs:.2f} LUFS")
    if audio is not None and hasattr(audio, "AudioStream"):
        def stream_16k():
            s = audio.AudioStream(str(path), sr=16000, mono=True)
            buf = np.empty(4096, np.float32)
            n = k = s.read_into(buf)
            while k == len(buf):
                k = s.read_into(buf)
                n += k
            return n
        n = timed("stream at 16 kHz mono in 4096-frame blocks", stream_16k)
        print(f"    -> {n} frames")
    if audio is not None and hasattr(audio, "save"):
        mp3 = OUT / "demo.mp3"
        timed("encode MP3 (orvane._audio.save)", audio.save, str(mp3), stereo.T, SR, "mp3")
        audio.write_tags(str(mp3), {"title": "orvane demo", "artist": "synth"})
        print(f"    -> {mp3} ({mp3.stat().st_size // 1024} KiB), tags {audio.tags(str(mp3))}")
    batch = np.ascontiguousarray(np.tile(y, (8, 1)), dtype=np.float32)
    print(f"batch of {batch.shape[0]} signals x {batch.shape[1]} samples")

    if hasattr(cpu, "cpu_rfft"):
        timed("rfft of 8 x 2^16 (orvane)", cpu.cpu_rfft, batch[:, : 1 << 16])
        timed("rfft of 8 x 2^16 (numpy)", np.fft.rfft, batch[:, : 1 << 16])
    else:
        print("  FFT: not built yet")

    if hasattr(cpu, "stft_run"):
        S = timed("STFT n_fft=2048 hop=512 (orvane)", cpu.stft_run, batch, "hann", 2048, 512, True, "magnitude")
        print(f"    -> {S.shape} {S.dtype}")
        Z = cpu.stft_run(batch, "hann", 2048, 512, True, "complex")
        # The STFT result is (batch, bins, frames): band_major takes it back as it is.
        back = timed("iSTFT back to the signals (orvane)", cpu.istft_run, Z, "hann",
                     2048, 512, True, batch.shape[1], band_major=True)
        print(f"    -> round-trip error {np.abs(back - batch).max():.2e}")
    else:
        print("  STFT: not built yet")

    if hasattr(cpu, "mel_run"):
        fb = mel_filterbank(sr, 2048, 128)
        M = timed("mel spectrogram, 128 bands, dB (orvane)", cpu.mel_run, batch, "hann", fb, 2048, 512, True, 2.0, "db")
        save_picture(np.asarray(M)[0], sr, 512, OUT / "mel.png",
                     f"Mel spectrogram of {path.name}: 128 bands, n_fft 2048, hop 512")
        C = timed("20 cepstral coefficients, top_db 80 (orvane)", cpu.cepstra_run, batch, "hann", fb, 2048, 512,
                  True, 20, 22.0, 80.0)
        print(f"    -> {C.shape} {C.dtype}")
    else:
        print("  mel spectrogram: not built yet")

    if hasattr(cpu, "mel_adjoint_run"):
        fb = mel_filterbank(sr, 2048, 128)
        M = np.asarray(cpu.mel_run(batch, "hann", fb, 2048, 512, True, 2.0, "db"))
        # Gradient of the mean dB level; (batch, frames, mels) as the mel result's transpose.
        gM = np.full((M.shape[0], M.shape[2], M.shape[1]), 1.0 / M.size, np.float32)
        g = timed("gradient of the mean mel dB level (orvane)", cpu.mel_adjoint_run, gM, batch, "hann", fb,
                  2048, 512, True, 2.0, "db")
        print(f"    -> {g.shape} {g.dtype}, |grad| max {np.abs(g).max():.2e}")
    if hasattr(cpu, "conv_run"):
        taps = scipy.signal.firwin(1023, 1000.0, fs=sr).astype(np.float32)[None]
        full = batch.shape[1] + taps.shape[1] - 1
        nf = scipy.fft.next_fast_len(full, real=True)
        low = timed("1023-tap low-pass by FFT convolution (orvane)", cpu.conv_run, batch, taps, nf, 0, full)
        ref = timed("1023-tap low-pass (scipy.signal.fftconvolve)", scipy.signal.fftconvolve, batch, taps,
                    axes=-1)
        print(f"    -> max difference {np.abs(low - ref).max():.2e}")


if __name__ == "__main__":
    main()
