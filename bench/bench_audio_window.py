"""Windows through FFmpeg: a 10 s window at 300 s of a 10-minute Vorbis and
AAC file, of MP3, ALAC and Opus copied out of Matroska into MP4 (a sample
table of rounded durations, timed by its packets' numbers, Opus counted by
its packets' own headers), and of Opus,
MP3 and AAC in Matroska appended with mkvmerge (blocks timed in ticks that are not
whole samples, placed by counting them) and of Opus joined in Ogg with
`-f concat` (granules that go on from the first file's stated end), against the whole-file decode of
the same file, and an AudioStream seek there followed by a 10 s read.  Also a FLAC file joined from its two
halves with `-f concat -c copy` (frame numbers start again at the join,
past which the window lies), on the built-in reader.  The alternative column is the whole
decode: the ratio says how much cheaper the window is.  The window table
holds a 2 s window at 5 minutes of 10-minute 48 kHz files with and without
an index (FLAC from the flac CLI and written to a pipe, Opus in Matroska
with cues and written to a pipe) and of Vorbis, beside soundfile where it
reads the format and beside the indexed twin of a file without an index
(its time three times over: a ratio of at least 1 meets the goal)."""
import pathlib
import subprocess
import tempfile

from run import best_time

MINUTES = 10
OFFSET, DURATION = 300.0, 10.0
CACHE = pathlib.Path(tempfile.gettempdir()) / "orvane_bench_audio"

# Tones plus gated noise: every frame has content and the encoders switch
# block sizes, as in real recordings.
SIGNAL = ("aevalsrc=0.2*sin(2*PI*440*t)+0.1*sin(2*PI*3100*t)"
          "+0.5*(random(0)-0.5)*gt(mod(t\\,0.37)\\,0.3)"
          "|0.2*sin(2*PI*660*t)+0.5*(random(1)-0.5)*gt(mod(t\\,0.29)\\,0.21)"
          f":s=44100:d={60 * MINUTES}")


def _files():
    CACHE.mkdir(exist_ok=True)
    jobs = {"window.ogg": ["-c:a", "libvorbis", "-q:a", "4"],
            "window.m4a": ["-c:a", "aac", "-b:a", "128k"]}
    # Encoded into Matroska, then copied: name -> encoder arguments.
    copies = {"copy_mp3.mp4": ["-c:a", "libmp3lame", "-b:a", "128k"],
              "copy_alac.m4a": ["-c:a", "alac"],
              "copy_opus.mp4": ["-c:a", "libopus", "-b:a", "96k"]}

    def ffmpeg(*args):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True,
                       capture_output=True)

    for name, codec in jobs.items():
        if not (CACHE / name).exists():
            ffmpeg("-f", "lavfi", "-i", SIGNAL, *codec, str(CACHE / name))
    for name, codec in copies.items():
        if not (CACHE / name).exists():
            mkv = CACHE / (name + ".mkv")
            ffmpeg("-f", "lavfi", "-i", SIGNAL, *codec, str(mkv))
            ffmpeg("-i", str(mkv), "-c:a", "copy", str(CACHE / name))
    # Two halves encoded apart and appended with mkvmerge.
    appends = {"append_opus.mka": ["-c:a", "libopus", "-b:a", "96k"],
               "append_mp3.mka": ["-c:a", "libmp3lame", "-b:a", "128k"],
               "append_aac.mka": ["-c:a", "aac", "-b:a", "128k"]}
    half_signal = SIGNAL.replace(f"d={60 * MINUTES}", f"d={30 * MINUTES}")
    for name, codec in appends.items():
        if not (CACHE / name).exists():
            parts = [CACHE / f"{name}.{k}.mka" for k in range(2)]
            for k, part in enumerate(parts):
                ffmpeg("-f", "lavfi", "-i", half_signal, "-af", f"volume={0.5 + 0.5 * k}", *codec,
                       str(part))
            subprocess.run(["mkvmerge", "-q", "-o", str(CACHE / name), str(parts[0]), "+",
                            str(parts[1])], check=True, capture_output=True)
    # The same joined in Ogg with -f concat -c copy.
    joins = {"join_opus.opus": ["-c:a", "libopus", "-b:a", "96k"]}
    for name, codec in joins.items():
        if not (CACHE / name).exists():
            parts = [CACHE / f"{name}.{k}.opus" for k in range(2)]
            for k, part in enumerate(parts):
                ffmpeg("-f", "lavfi", "-i", half_signal, "-af", f"volume={0.5 + 0.5 * k}", *codec,
                       str(part))
            listing = CACHE / f"{name}.txt"
            listing.write_text("".join(f"file '{p}'\n" for p in parts))
            ffmpeg("-f", "concat", "-safe", "0", "-i", str(listing), "-c", "copy",
                   str(CACHE / name))
    joined = CACHE / "joined.flac"
    if not joined.exists():
        half = 30 * MINUTES
        halves = [CACHE / f"half{k}.flac" for k in range(2)]
        for k, h in enumerate(halves):
            ffmpeg("-f", "lavfi", "-i", SIGNAL, "-ss", str(k * half), "-t", str(half),
                   "-c:a", "flac", str(h))
        (CACHE / "joined.txt").write_text("".join(f"file '{h}'\n" for h in halves))
        ffmpeg("-f", "concat", "-safe", "0", "-i", str(CACHE / "joined.txt"), "-c", "copy",
               str(joined))
    return {n: str(CACHE / n) for n in (*jobs, *copies, *appends, *joins, "joined.flac")}


# A 2 s window at 5 minutes of the 10-minute 48 kHz files (bench/
# audio_scan_files.py): (name, what, the indexed file it is held against,
# soundfile reads it).
WINDOWS = [("scan_cli.flac", "FLAC, seek table", None, True),
           ("scan_pipe.flac", "FLAC to a pipe", "scan_cli.flac", False),
           ("scan_opus.mka", "Opus Matroska, cues", None, False),
           ("scan_opus_pipe.mka", "Opus Matroska to a pipe", "scan_opus.mka", False),
           ("scan.ogg", "Vorbis", None, True)]
WIN_AT, WIN_LEN = 300.0, 2.0


def window_rows(rounds=7):
    """_audio.load of the window, and an AudioStream opened, sought there
    and read for the window's length, beside soundfile's seek and read of
    the same frames where it reads the format; a file without an index also
    beside the same window of its indexed twin (the goal: at most 3 times
    its time).  Interleaved rounds, minima and medians."""
    import statistics
    import numpy as np
    from orvane import _audio
    import soundfile as sf

    from audio_scan_files import scan_files
    from run import best_times

    files = scan_files([w[0] for w in WINDOWS])
    fns, labels = [], []
    for name, _, _, sf_reads in WINDOWS:
        path = files[name]
        sr = _audio.info(path)["samplerate"]
        start, n = int(WIN_AT * sr), int(WIN_LEN * sr)

        def window(p=path):
            return _audio.load(p, offset=WIN_AT, duration=WIN_LEN)[0]

        def stream(p=path, start=start, n=n):
            s = _audio.AudioStream(p)
            s.seek(start)
            return s.read(n)

        def soundfile(p=path, start=start, n=n):
            return sf.read(p, start=start, frames=n, dtype="float32")[0]

        ours = np.atleast_2d(window())
        assert ours.shape[1] == n and np.array_equal(ours, np.atleast_2d(stream())), name
        if sf_reads and name.endswith(".flac"):
            assert np.array_equal(ours, soundfile().T), name
        for label, fn in [("window", window), ("stream", stream)] + (
                [("soundfile", soundfile)] if sf_reads else []):
            fns.append(fn)
            labels.append((name, label))
    got = best_times(fns, repeat=rounds, min_time=0.05, pick=list)
    t = {"min": dict(zip(labels, map(min, got))),
         "median": dict(zip(labels, map(statistics.median, got)))}
    rows = []
    print(f"\n{'2 s at 300 s':<20} {'what':<24} {'window ms':>16} {'stream ms':>16}"
          f" {'soundfile ms':>16}   (min / median)")
    for name, what, twin, sf_reads in WINDOWS:
        def cell(label):
            if (name, label) not in t["min"]:
                return f"{'-':>16}"
            return f"{t['min'][name, label] * 1e3:8.2f} /{t['median'][name, label] * 1e3:6.2f}"
        print(f"{name:<20} {what:<24} {cell('window')} {cell('stream')} {cell('soundfile')}")
        for pick in ("min", "median"):
            for label in ("window", "stream"):
                case = f"{label} 2 s at 300 s {name} ({pick})"
                if sf_reads and label == "window":
                    rows.append((case, t[pick][name, label], "soundfile",
                                 t[pick][name, "soundfile"]))
                if twin:
                    rows.append((case, t[pick][name, label], f"{label} of {twin} x 3",
                                 3 * t[pick][twin, label]))
    return rows


def run():
    return joined_rows() + window_rows()


def joined_rows():
    from orvane import _audio

    rows = []
    print(f"{'file':<14} {'case':<22} {'ms':>9}")
    for name, path in _files().items():
        sr = _audio.info(path)["samplerate"]

        def window(p=path):
            return _audio.load(p, offset=OFFSET, duration=DURATION)

        def stream(p=path, n=int(DURATION * sr)):
            s = _audio.AudioStream(p)
            s.seek(int(OFFSET * sr))
            return s.read(n)

        t_whole = best_time(lambda p=path: _audio.load(p), repeat=3)
        t_win = best_time(window)
        t_seek = best_time(stream)
        for case, t in [("whole file", t_whole), ("10 s window at 300 s", t_win),
                        ("stream seek + 10 s", t_seek)]:
            print(f"{name:<14} {case:<22} {t * 1e3:>9.2f}")
        rows.append((f"{name} window vs whole", t_win, "whole-file decode", t_whole))
        rows.append((f"{name} seek+read vs whole", t_seek, "whole-file decode", t_whole))
    return rows


if __name__ == "__main__":
    import sys
    if sys.argv[1:] == ["scan"]:
        window_rows()
    else:
        run()
