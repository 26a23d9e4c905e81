"""Stream facts and whole decodes of 10-minute files: the formats that go
through FFmpeg, whose _audio.info length counts packets or granules where
the headers only estimate, and the uncompressed and FLAC containers, whose
length is checked against the bytes; _audio.info and _audio.load against
soundfile's info and read where it reads the format and ffprobe's length
otherwise.  Three are chained files (Ogg links, MP3 files joined byte by
byte) whose second part has another layout.  Three are 5-minute FLAC files
of a tone in pink noise, made by FFmpeg (no seek table, frames of irregular
sizes) and by the flac CLI, whose stated length is checked from the end of
the data.  FLAC files are also timed on a first call (a fresh copy).  The
first-call table times _audio.info and soundfile.info as a library scan
calls them, once per file, each on a fresh copy of a 10-minute 48 kHz
stereo file of every common format (bench/audio_scan_files.py)."""
import pathlib
import subprocess
import tempfile

from run import best_time

MINUTES = 10
CACHE = pathlib.Path(tempfile.gettempdir()) / "orvane_bench_audio"
ENCODINGS = {
    "long.ogg": ["-c:a", "libvorbis", "-q:a", "5"],
    "long.opus": ["-c:a", "libopus", "-b:a", "128k"],
    "long_opus.webm": ["-c:a", "libopus", "-b:a", "128k"],
    "long.m4a": ["-c:a", "aac", "-b:a", "192k"],
    "long.aac": ["-c:a", "aac", "-b:a", "192k"],
    "long_vorbis.mkv": ["-c:a", "libvorbis", "-q:a", "5"],
    "long_vorbis_frag.mp4": ["-c:a", "libvorbis", "-q:a", "5", "-movflags",
                             "frag_keyframe+empty_moov"],
    "long_flac.ogg": ["-c:a", "flac"],
    "long.ac3": ["-c:a", "ac3"],
    "long.mp2": ["-c:a", "mp2"],
    "long_rf64.wav": ["-c:a", "pcm_s24le", "-rf64", "always"],
    "long.w64": ["-c:a", "pcm_s16le", "-f", "w64"],
    "long.aiff": ["-c:a", "pcm_s16be"],
    "long_info.flac": ["-c:a", "flac"],
    "long.wv": ["-c:a", "wavpack"],
    "long.tta": ["-c:a", "tta"],
    "long.au": ["-c:a", "pcm_s16be"],
    "long_mp2.ts": ["-c:a", "mp2"],
    # Not "long.mp3": bench_audio_load makes that one with the lame CLI.
    "long_info.mp3": ["-c:a", "libmp3lame", "-b:a", "192k"],
}
# Chained files, one part per half, each made from its half of the source in
# its own rate and channel count: later parts are converted to the first's.
CHAINED = {
    "long_chained.ogg": [("16000", "1"), ("48000", "2")],
    "long_chained.opus": [("48000", "2"), ("48000", "1")],
    "long_chained.mp3": [("44100", "2"), ("22050", "1")],
}
CODEC = {".ogg": "libvorbis", ".opus": "libopus", ".mp3": "libmp3lame"}
# 5 minutes of a 440 Hz tone in pink noise (16-bit stereo at 48 kHz) of a
# noise seed -> the encoder.  Which FFmpeg-made files a decoder's seek to the
# last sample reads most of depends on the content: seed 2 is one.
NOISY = {
    "noisy2_ffmpeg.flac": (2, "ffmpeg"),
    "noisy4_ffmpeg.flac": (4, "ffmpeg"),
    "noisy2_cli.flac": (2, "flac"),
}


def _noisy_files():
    out = {}
    for name, (seed, encoder) in NOISY.items():
        path = out[name] = CACHE / name
        if path.exists():
            continue
        wav = CACHE / f"noisy{seed}.wav"
        if not wav.exists():
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000:duration=300", "-f", "lavfi",
                            "-i", "anoisesrc=color=pink:sample_rate=48000:amplitude=0.1:"
                            f"seed={seed}:duration=300", "-filter_complex", "amix=inputs=2",
                            "-ac", "2", "-c:a", "pcm_s16le", str(wav)],
                           check=True, capture_output=True)
        enc = (["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(wav), "-c:a", "flac"]
               if encoder == "ffmpeg" else ["flac", "-s", "-f", str(wav), "-o"])
        subprocess.run([*enc, str(path)], check=True, capture_output=True)
    return {n: str(p) for n, p in out.items()}


def _files():
    CACHE.mkdir(exist_ok=True)
    wav = CACHE / "long_s16.wav"
    if not wav.exists():
        subprocess.run(["sox", "-R", "-n", "-r", "48000", "-c", "2", "-b", "16", str(wav), "synth",
                        str(60 * MINUTES), "sine", "200-4000", "sine", "5000-300", "gain", "-6"],
                       check=True, capture_output=True)
    for name, enc in ENCODINGS.items():
        if not (CACHE / name).exists():
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(wav), *enc,
                            str(CACHE / name)], check=True, capture_output=True)
    half = 30 * MINUTES
    for name, links in CHAINED.items():
        if (CACHE / name).exists():
            continue
        codec = CODEC[pathlib.Path(name).suffix]
        parts = []
        for k, (rate, ch) in enumerate(links):
            part = CACHE / f"link{k}_{name}"
            subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", str(k * half),
                            "-t", str(half), "-i", str(wav), "-ar", rate, "-ac", ch, "-c:a",
                            codec, str(part)], check=True, capture_output=True)
            parts.append(part.read_bytes())
            part.unlink()
        (CACHE / name).write_bytes(b"".join(parts))
    return {"long_s16.wav": str(wav), **{n: str(CACHE / n) for n in [*ENCODINGS, *CHAINED]},
            **_noisy_files()}


# 1 GiB files that hold no audio: one MPEG audio frame header in front of
# zeros, or of 2 MiB of random bytes and then zeros (sparse, made with
# truncate).  The .mp3 name makes FFmpeg's probe choose its MP3 demuxer.
REFUSED = {
    "header_zeros_1g.mp3": b"\xff\xfb\x90\x64",
    "header_random_1g.mp3": b"\xff\xe4\x22\x79",
}


def _refused_files():
    import os
    import random
    CACHE.mkdir(exist_ok=True)
    out = {}
    for name, head in REFUSED.items():
        path = out[name] = CACHE / name
        if path.exists():
            continue
        rest = random.Random(7).randbytes(2 << 20) if "random" in name else b""
        path.write_bytes(head + rest)
        os.truncate(path, 1 << 30)
    return {n: str(p) for n, p in out.items()}


def _refusal_time(fn):
    """Seconds until fn() refuses (RuntimeError) or returns."""
    def call():
        try:
            fn()
        except RuntimeError:
            pass
    return call


def refusal_rows():
    """info, load and AudioStream of each 1 GiB file against ffprobe's look
    at it (timed once: it reads the whole file)."""
    import time
    from orvane import _audio

    rows = []
    for name, path in _refused_files().items():
        t0 = time.perf_counter()
        subprocess.run(["ffprobe", "-v", "quiet", "-show_entries", "format=duration", path],
                       capture_output=True)
        t_alt = time.perf_counter() - t0
        for road, fn in [("info", lambda p=path: _audio.info(p)),
                         ("load", lambda p=path: _audio.load(p)),
                         ("load libav", lambda p=path: _audio.load(p, backend="libav")),
                         ("AudioStream", lambda p=path: _audio.AudioStream(p))]:
            t = best_time(_refusal_time(fn), repeat=3, min_time=0.05)
            rows.append((f"refuse {road} {name}", t, "ffprobe", t_alt))
            print(f"refuse {road:<12} {name:<22} {t * 1e3:9.2f} ms  ffprobe {t_alt * 1e3:.1f} ms")
    return rows


def _ffprobe_length(path):
    return subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                           "csv=p=0", path], check=True, capture_output=True).stdout


def run(load=True):
    from orvane import _audio
    import soundfile as sf

    rows = []
    print(f"{'file':<18} {'info ms':>8} {'frames':>10} {'load ms':>9} {'loaded':>10}"
          f"  alternative")
    for name, path in _files().items():
        frames = _audio.info(path)["frames"]
        t_info = best_time(lambda p=path: _audio.info(p), repeat=5, min_time=0.05)
        try:
            sf.info(path)
            alt, alt_info = "soundfile.info", lambda p=path: sf.info(p)
        except Exception:
            alt, alt_info = "ffprobe", lambda p=path: _ffprobe_length(p)
        t_alt = best_time(alt_info, repeat=3, min_time=0.05)
        rows.append((f"info {name}", t_info, alt, t_alt))
        loaded, t_load = -1, float("nan")
        if load:
            loaded = _audio.load(path)[0].shape[-1]
            t_load = best_time(lambda p=path: _audio.load(p), repeat=3, min_time=0.05)
        print(f"{name:<18} {t_info * 1e3:8.2f} {frames:10d} {t_load * 1e3:9.1f} {loaded:10d}"
              f"  {alt} {t_alt * 1e3:.2f} ms")
        if name.endswith(".flac"):
            t_first = _first_info(path)
            rows.append((f"info {name}, first call", t_first, alt, t_alt))
            print(f"{'  first call':<18} {t_first * 1e3:8.2f}")
        elif name.endswith(".mp3"):
            # A library scan's one call per file: orvane and soundfile each on
            # fresh copies, alternated.
            t_first, t_sf = _first_info(path, sf.info)
            rows.append((f"info {name}, first call", t_first, "soundfile.info, first call", t_sf))
            print(f"{'  first call':<18} {t_first * 1e3:8.2f}  soundfile {t_sf * 1e3:.2f} ms")
    return rows + first_info_rows() + refusal_rows()


# The first call per file, as a library scan makes it: (name, soundfile
# reads it); the goal where it does not.
FIRST_CALLS = [("scan.wav", True), ("scan_cli.flac", True), ("scan_ffmpeg.flac", True),
               ("scan_vbr.mp3", True), ("scan_cbr.mp3", True), ("scan.opus", True),
               ("scan.ogg", True), ("scan.m4a", False)]
M4A_GOAL = 1e-3


def first_info_rows(rounds=9):
    """_audio.info and soundfile.info, each on a fresh copy of each
    10-minute 48 kHz file (copied before the timing: no reading of an
    earlier call is kept, and both copies sit alike in the page cache), in
    alternated rounds; minima and medians."""
    import os
    import shutil
    import statistics
    import time
    from orvane import _audio
    import soundfile as sf

    from audio_scan_files import scan_files

    def once(fn, path, name):
        fresh = CACHE / f"fresh_{name}"
        shutil.copyfile(path, fresh)
        t0 = time.perf_counter()
        fn(str(fresh))
        t = time.perf_counter() - t0
        os.unlink(fresh)
        return t

    files = scan_files([n for n, _ in FIRST_CALLS])
    times = {n: ([], []) for n, _ in FIRST_CALLS}
    for r in range(rounds):
        for name, sf_reads in FIRST_CALLS:
            sides = [(0, _audio.info)] + ([(1, sf.info)] if sf_reads else [])
            for side, fn in sides if r % 2 == 0 else sides[::-1]:
                times[name][side].append(once(fn, files[name], name))
    rows = []
    print(f"\n{'first info call':<18} {'orvane min / median ms':>24} "
          f"{'soundfile min / median ms':>27}")
    for name, sf_reads in FIRST_CALLS:
        ours, theirs = times[name]
        frames = _audio.info(files[name])["frames"]
        alt_name = "soundfile.info" if sf_reads else "goal"
        picks = [("min", min), ("median", statistics.median)]
        alt = ([pick(theirs) for _, pick in picks] if sf_reads else [M4A_GOAL, M4A_GOAL])
        shown = ("goal " if not sf_reads else "") + " / ".join(f"{a * 1e3:.3f}" for a in alt)
        print(f"{name:<18} {min(ours) * 1e3:14.3f} / {statistics.median(ours) * 1e3:.3f}"
              f" {shown:>27}   frames {frames}")
        for (label, pick), a in zip(picks, alt):
            rows.append((f"info first call {name} ({label})", pick(ours), alt_name, a))
    return rows


def _first_info(path, alt=None, repeat=5):
    """Best time of _audio.info on a file not read before: a fresh copy
    each time; with `alt`, also the best time of alt on fresh copies,
    alternated with it."""
    import shutil
    import time
    from orvane import _audio

    best = [float("inf"), float("inf")]
    for k in range(repeat):
        for j, fn in enumerate([_audio.info] + ([alt] if alt else [])):
            fresh = CACHE / f"first_info_{k}{pathlib.Path(path).suffix}"
            shutil.copyfile(path, fresh)
            t0 = time.perf_counter()
            fn(str(fresh))
            best[j] = min(best[j], time.perf_counter() - t0)
            fresh.unlink()
    return tuple(best) if alt else best[0]


if __name__ == "__main__":
    import sys
    only = sys.argv[1:]
    if only:
        ENCODINGS = {k: v for k, v in ENCODINGS.items() if k in only}
        CHAINED = {k: v for k, v in CHAINED.items() if k in only}
        NOISY = {k: v for k, v in NOISY.items() if k in only}
        REFUSED = {k: v for k, v in REFUSED.items() if k in only}
    if only == ["first"]:
        first_info_rows()
    else:
        run()
