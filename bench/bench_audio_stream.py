"""Streaming decode + resample and loudness, side by side with the Python
ecosystem's tools: soundfile block reads + the soxr package, one-shot load,
and pyloudnorm."""
import os
import subprocess
import tempfile

import numpy as np

from run import best_time

from orvane import _audio

SECONDS = 120
BLOCK = 65536


def _make_file(d):
    path = os.path.join(d, "long.wav")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path, "synth",
                    str(SECONDS), "pinknoise", "sine", "440", "gain", "-6"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def _stream(path, sr):
    s = _audio.AudioStream(path, sr=sr)
    buf = np.empty((BLOCK, s.channels), np.float32)
    n = 0
    while True:
        k = s.read_into(buf)
        n += k
        if k < BLOCK:
            return n


def _soundfile_soxr(path, sr):
    import soundfile as sf
    import soxr
    n = 0
    with sf.SoundFile(path) as f:
        rs = soxr.ResampleStream(f.samplerate, sr, f.channels, dtype="float32", quality="HQ")
        for block in f.blocks(BLOCK, dtype="float32"):
            n += len(rs.resample_chunk(block, last=False))
        n += len(rs.resample_chunk(np.zeros((0, f.channels), np.float32), last=True))
    return n


def run():
    rows = []
    with tempfile.TemporaryDirectory() as d:
        path = _make_file(d)
        for sr in (16000, 48000):
            t_stream = best_time(lambda: _stream(path, sr), repeat=3)
            t_alt = best_time(lambda: _soundfile_soxr(path, sr), repeat=3)
            t_load = best_time(lambda: _audio.load(path, sr=sr), repeat=3)
            t_ovl = best_time(lambda: _audio.load_overlapped(path, sr), repeat=3)
            case = f"{SECONDS}s stereo wav 44100->{sr}"
            rows.append((f"stream {case}", t_stream, "soundfile blocks + soxr", t_alt))
            rows.append((f"stream {case}", t_stream, "orvane one-shot load", t_load))
            rows.append((f"load_overlapped {case}", t_ovl, "soundfile blocks + soxr", t_alt))

    rng = np.random.default_rng(0)
    ebu = _Ebur128.load()
    for secs, ch in ((60, 1), (60, 2), (60, 5)):
        x = (rng.standard_normal((ch, 48000 * secs)) * 0.1).astype(np.float32)
        case = f"{secs}s {ch}ch 48k"
        t = best_time(lambda: _audio.loudness(x, 48000), repeat=3)
        try:
            import pyloudnorm
            xt = np.ascontiguousarray(x.T, dtype=np.float64)
            meter = pyloudnorm.Meter(48000)
            rows.append((f"loudness {case}", t, "pyloudnorm",
                         best_time(lambda: meter.integrated_loudness(xt), repeat=1, min_time=0.0)))
        except ImportError:
            pass
        if ebu:
            rows.append((f"loudness {case}", t, "libebur128 (C)",
                         best_time(lambda: ebu.measure(x, 48000, ebu.MODE_I), repeat=1)))
            rows.append((f"loudness_range {case}",
                         best_time(lambda: _audio.loudness_range(x, 48000), repeat=3),
                         "libebur128 (C)",
                         best_time(lambda: ebu.measure(x, 48000, ebu.MODE_LRA), repeat=1)))
    return rows


class _Ebur128:
    MODE_I = (1 << 2) | 1
    MODE_LRA = (1 << 3) | 3

    @classmethod
    def load(cls):
        import ctypes
        import ctypes.util
        name = ctypes.util.find_library("ebur128")
        if not name:
            return None
        e = cls()
        e.ct = ctypes
        lib = ctypes.CDLL(name)
        lib.ebur128_init.restype = ctypes.c_void_p
        lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.ebur128_add_frames_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        lib.ebur128_loudness_global.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        lib.ebur128_loudness_range.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        lib.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        e.lib = lib
        return e

    def measure(self, planar, sr, mode):
        ct = self.ct
        inter = np.ascontiguousarray(planar.T)  # the library takes interleaved frames
        st = ct.c_void_p(self.lib.ebur128_init(planar.shape[0], sr, mode))
        self.lib.ebur128_add_frames_float(st, inter.ctypes.data, inter.shape[0])
        v = ct.c_double()
        if mode == self.MODE_I:
            self.lib.ebur128_loudness_global(st, ct.byref(v))
        else:
            self.lib.ebur128_loudness_range(st, ct.byref(v))
        self.lib.ebur128_destroy(ct.byref(st))
        return v.value
