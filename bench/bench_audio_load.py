"""Decoding long files (10 minutes, stereo, 44.1 kHz) to float32: orvane's
_audio.load against soundfile, PyAV, the ffmpeg CLI and librosa.load; the
MP3 also on one thread."""
import pathlib
import subprocess
import tempfile

import numpy as np

from run import best_time, best_times

MINUTES = 10
CACHE = pathlib.Path(tempfile.gettempdir()) / "orvane_bench_audio"


def _files():
    CACHE.mkdir(exist_ok=True)
    wav = CACHE / "long_s16.wav"
    synth = ["synth", str(60 * MINUTES), "sine", "200-4000", "sine", "5000-300", "gain", "-6"]
    jobs = {
        "long_s16.wav": ["sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wav] + synth,
        "long_f32.wav": ["sox", wav, "-e", "floating-point", "-b", "32", CACHE / "long_f32.wav"],
        "long.flac": ["flac", "-s", "-f", wav, "-o", CACHE / "long.flac"],
        "long.mp3": ["lame", "--quiet", "-b", "192", wav, CACHE / "long.mp3"],
        "long.ogg": ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, "-c:a", "libvorbis",
                     "-q:a", "5", CACHE / "long.ogg"],
    }
    for name, cmd in jobs.items():
        if not (CACHE / name).exists():
            subprocess.run([str(c) for c in cmd], check=True, capture_output=True)
    return {n: str(CACHE / n) for n in jobs}


def _pyav(path):
    import av
    with av.open(path) as c:
        return np.concatenate([f.to_ndarray() for f in c.decode(audio=0)], axis=1)


def _ffmpeg_cli(path, threads=0):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-threads", str(threads), "-i", path,
                          "-f", "f32le", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.float32)


def _one_thread_mp3(path, frames):
    """The MP3 decode on one thread (load's serial switch) against the
    decoders that use one, in interleaved rounds."""
    from orvane import _audio
    import soundfile as sf
    cands = {"orvane serial": lambda: _audio.load(path, serial=True),
             "soundfile": lambda: sf.read(path, dtype="float32"),
             "ffmpeg-cli -threads 1": lambda: _ffmpeg_cli(path, threads=1)}
    times = dict(zip(cands, best_times(list(cands.values()), repeat=5, min_time=0.05)))
    for label, t in times.items():
        print(f"{'long.mp3':<14} {label:<16} {t*1e3:9.1f} {frames/t/1e6:10.1f}")
    alts = {k: v for k, v in times.items() if k != "orvane serial"}
    best = min(alts, key=alts.get)
    return ("load long.mp3 one thread (best alternative)", times["orvane serial"], best, alts[best])


def run():
    from orvane import _audio
    import soundfile as sf
    import librosa

    files = _files()
    rows = []
    print(f"{'file':<14} {'decoder':<16} {'ms':>9} {'Mframes/s':>10}")
    for name, path in files.items():
        frames = _audio.info(path)["frames"]
        cands = {"orvane": lambda p=path: _audio.load(p)}
        cands["soundfile"] = lambda p=path: sf.read(p, dtype="float32")
        cands["pyav"] = lambda p=path: _pyav(p)
        cands["ffmpeg-cli"] = lambda p=path: _ffmpeg_cli(p)
        cands["librosa.load"] = lambda p=path: librosa.load(p, sr=None, mono=False)
        times = {}
        for label, fn in cands.items():
            try:
                times[label] = best_time(fn, repeat=3, min_time=0.05)
            except Exception as e:  # an alternative that cannot read the format
                print(f"{name:<14} {label:<16} n/a ({type(e).__name__})")
                continue
            print(f"{name:<14} {label:<16} {times[label]*1e3:9.1f} {frames/times[label]/1e6:10.1f}")
        alts = {k: v for k, v in times.items() if k != "orvane"}
        best = min(alts, key=alts.get)
        rows.append((f"load {name} (best alternative)", times["orvane"], best, alts[best]))
        if "soundfile" in alts and best != "soundfile":
            rows.append((f"load {name}", times["orvane"], "soundfile", alts["soundfile"]))
        if name == "long.mp3":
            rows.append(_one_thread_mp3(path, frames))
    return rows


if __name__ == "__main__":
    for r in run():
        print(r)
