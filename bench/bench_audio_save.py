"""Saving a long stereo signal: WAV (16-bit and float), FLAC and MP3 through
orvane against soundfile (libsndfile) and the ffmpeg command line fed raw
float samples through a pipe."""
import os
import subprocess
import tempfile

import numpy as np
import soundfile as sf

from run import best_time
from orvane import _audio

SR = 44100


def signal(seconds):
    rng = np.random.default_rng(0)
    t = np.arange(int(seconds * SR)) / SR
    x = np.stack([0.4 * np.sin(2 * np.pi * 440 * t), 0.3 * np.sin(2 * np.pi * 554 * t)])
    return (x + 0.05 * rng.standard_normal(x.shape)).astype(np.float32)


def ffmpeg_cli(x, path, args):
    raw = np.ascontiguousarray(x.T).tobytes()
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "f32le", "-ar", str(SR), "-ac",
                    str(x.shape[0]), "-i", "pipe:0"] + args + [path],
                   input=raw, check=True)


def run():
    rows = []
    tmp = tempfile.mkdtemp(prefix="orvane_bench_save_")
    long_x = signal(300.0)     # 5 minutes for the fast WAV paths
    enc_x = signal(60.0)       # 1 minute for the encoders
    sf_x = np.ascontiguousarray(long_x.T)
    sf_enc = np.ascontiguousarray(enc_x.T)

    def p(name):
        return os.path.join(tmp, name)

    cases = [
        ("wav PCM_16 5 min stereo",
         lambda: _audio.save(p("o.wav"), long_x, SR, "wav", "PCM_16"),
         "soundfile", lambda: sf.write(p("s.wav"), sf_x, SR, subtype="PCM_16"), 5),
        ("wav FLOAT 5 min stereo",
         lambda: _audio.save(p("o.wav"), long_x, SR, "wav", "FLOAT"),
         "soundfile", lambda: sf.write(p("s.wav"), sf_x, SR, subtype="FLOAT"), 5),
        ("flac 1 min stereo",
         lambda: _audio.save(p("o.flac"), enc_x, SR, "flac"),
         "soundfile", lambda: sf.write(p("s.flac"), sf_enc, SR, subtype="PCM_16"), 3),
        ("flac 1 min stereo",
         lambda: _audio.save(p("o.flac"), enc_x, SR, "flac"),
         "ffmpeg CLI", lambda: ffmpeg_cli(enc_x, p("f.flac"), []), 3),
        ("mp3 VBR q4 1 min stereo",
         lambda: _audio.save(p("o.mp3"), enc_x, SR, "mp3"),
         "ffmpeg CLI -q:a 4", lambda: ffmpeg_cli(enc_x, p("f.mp3"), ["-q:a", "4"]), 3),
        ("mp3 1 min stereo",
         lambda: _audio.save(p("o.mp3"), enc_x, SR, "mp3"),
         "soundfile MPEG_LAYER_III",
         lambda: sf.write(p("s.mp3"), sf_enc, SR, format="MP3", subtype="MPEG_LAYER_III"), 3),
    ]
    for case, ours, alt_name, alt, repeat in cases:
        t = best_time(ours, repeat=repeat, min_time=0.05)
        ta = best_time(alt, repeat=repeat, min_time=0.05)
        rows.append((case, t, alt_name, ta))
    for f in os.listdir(tmp):
        os.unlink(os.path.join(tmp, f))
    os.rmdir(tmp)
    return rows
