"""Ordinary audio files as people make them with the ffmpeg CLI: a codec
encoded straight into a container, or encoded into one container and moved
into another with `-c:a copy` (through Matroska/WebM, MP4/MOV, MPEG-TS and
NUT), fragmented MP4, stream copies that start part-way (`-ss`), audio beside
a small video track, and files cut and joined in their own container with
`-c copy` (an `-ss`/`-to` cut, a piece of `-f segment`, `-f concat` of two
and of three files).  The files of the whole table, and the CLI's decode of
each, are made once per session, many ffmpeg processes at a time, and shared
by the test workers; a row whose container ffmpeg does not make for its
codec is left out."""
import concurrent.futures
import fcntl
import json
import os
import struct
import subprocess

import numpy as np

# Sources: short sweeps, long enough that a frame placed wrongly from the
# third or fourth codec frame on shows, short enough to make and decode
# hundreds of files in seconds.
SECONDS = 1.3
SOURCES = {
    "st44": (44100, 2),
    "mono44": (44100, 1),
    "st48": (48000, 2),
    "mono48": (48000, 1),
}

# codec -> encoder arguments.  AAC without noise substitution: it draws from
# a decoder-wide random state that no seek restores, so a window could not
# equal the whole decode's slice.
CODECS = {
    "aac": ["-c:a", "aac", "-aac_pns", "0", "-b:a", "96k"],
    "mp3": ["-c:a", "libmp3lame", "-b:a", "128k"],
    "opus": ["-c:a", "libopus", "-b:a", "64k"],
    "vorbis": ["-c:a", "libvorbis", "-q:a", "3"],
    "flac": ["-c:a", "flac"],
    "alac": ["-c:a", "alac"],
    "ac3": ["-c:a", "ac3"],
    "wavpack": ["-c:a", "wavpack"],
    "pcm": ["-c:a", "pcm_s16le"],
}
# Opus is encoded at 48 kHz only.
RATES = {"opus": (48000,)}

# Containers each codec is read from: those that take it (m4a is MP4 as
# iTunes writes it, frag.mp4 fragmented MP4).
TARGETS = {
    "aac": ["m4a", "mov", "frag.mp4", "mkv", "aac", "caf"],
    "mp3": ["mp4", "mov", "frag.mp4", "mkv", "caf"],
    "opus": ["opus", "ogg", "webm", "mkv", "mp4", "caf"],
    "vorbis": ["ogg", "oga", "webm", "mkv", "mp4"],
    "flac": ["flac", "oga", "mkv", "caf", "m4a"],
    "alac": ["m4a", "mov", "caf", "mkv"],
    "ac3": ["ac3", "mkv", "mp4", "mov", "caf"],
    "wavpack": ["wv", "mkv", "mp4"],
    "pcm": ["wav", "caf", "mkv", "mov"],
}
# Containers a file is moved through on its way: Matroska and WebM
# (millisecond timestamps), MP4, MPEG-TS (90 kHz ticks) and NUT.
VIA = ["mkv", "webm", "mp4", "ts", "nut"]
# The codecs WebM and ffmpeg's MPEG-TS muxer take (others are not tried).
VIA_TAKES = {"webm": ("opus", "vorbis"), "ts": ("aac", "mp3", "ac3", "opus")}
# The stream copies that start part-way and the files with video, of a
# codec's first source.
EXTRA = [("ss-mkv", "m4a"), ("ss-mkv", "mkv"), ("ss-ts", "mp4"), ("ss-mp4", "mov"),
         ("video-mkv", "mkv"), ("video-mkv", "m4a"), ("video-mkv", "mp4"),
         ("video-mp4", "mp4"), ("video-mkv", "frag.mp4")]
# Muxer and extra arguments by container.
MUXERS = {"m4a": "ipod", "mp4": "mp4", "frag.mp4": "mp4", "mov": "mov", "mkv": "matroska",
          "webm": "webm", "ogg": "ogg", "opus": "opus", "oga": "oga", "wv": "wv", "flac": "flac",
          "aac": "adts", "ac3": "ac3", "caf": "caf", "wav": "wav", "ts": "mpegts", "nut": "nut"}
MUX_ARGS = {"frag.mp4": ["-movflags", "frag_keyframe+empty_moov"]}
# Cuts and joins of a codec's first source, each in the container it was
# encoded into: "cut" a copy of 0.29 s to 1.07 s, "seg" the second piece of
# `-f segment` (0.5 s pieces, timestamps reset), "join2" the whole file and
# that piece joined with `-f concat`, "join3" the three pieces joined back.
CUTS_JOINS = ("cut", "seg", "join2", "join3")
CUT = ("0.29", "1.07")
OGG = ("ogg", "opus", "oga")
SEGMENT_S = "0.5"
MP4 = ("m4a", "mp4", "mov", "frag.mp4")


def sources_of(codec):
    rates = RATES.get(codec, (44100, 48000))
    return [s for s, (rate, _) in SOURCES.items() if rate in rates]


def plan():
    """Every row as (name, codec, source, how, target): `how` is "direct",
    "via-<container>" (encoded into it, then copied), "ss-<container>" (a
    copy from 0.37 s on), "video-<container>" (encoded beside a video
    track, then copied) or one of CUTS_JOINS.  A codec's first source goes every way; the other
    layouts through Matroska into the codec's first container."""
    for codec, targets in TARGETS.items():
        for si, src in enumerate(sources_of(codec)):
            if si == 0:
                routes = [("direct", t) for t in targets]
                routes += [(f"via-{via}", t) for via in VIA for t in targets
                           if t != via and codec in VIA_TAKES.get(via, (codec,))]
                routes += [(how, t) for how, t in EXTRA
                           if codec in VIA_TAKES.get(how.split("-")[1], (codec,))]
                routes += [(how, t) for how in CUTS_JOINS for t in targets]
            else:
                routes = [("via-mkv", targets[0])]
            for how, target in routes:
                yield f"{codec}-{src}-{how}.{target}", codec, src, how, target


ROWS = {r[0]: r[1:] for r in plan()}


def rough_table(how):
    """The file went through a container whose timestamps are not sample
    counts (Matroska, WebM, MPEG-TS) or that keeps no durations (NUT)."""
    return how.split("-")[-1] in ("mkv", "webm", "ts", "nut")


def ffmpeg(*args):
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", *map(str, args)]
    return subprocess.run(cmd, capture_output=True).returncode == 0


def stated_duration(path):
    """The audio stream's duration in its time base (the samples' stated
    durations), from ffprobe."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=duration_ts", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True).stdout
    return int(out.split()[0].strip(","))


def audio_edit_frames(data, rate, decoded=None):
    """Frames the audio track's edit states: the last track's (a video
    track comes first in these files), in the movie's time scale.  An edit
    whose length is the `decoded` frames (the table's span after the
    priming) rounded to that scale ends with the table where its last
    sample is whole: the muxer wrote the span, not an end."""
    mvhd, elst = data.find(b"mvhd"), data.rfind(b"elst")
    assert data[mvhd + 4] == 0 and data[elst + 4] == 0  # version 0: 32-bit times
    scale = struct.unpack_from(">I", data, mvhd + 16)[0]
    ticks = struct.unpack_from(">I", data, elst + 12)[0]
    if decoded is not None and round(decoded * scale / rate) == ticks and last_sample_whole(data):
        return decoded
    return ticks * rate // scale


def last_sample_whole(data):
    """The audio track's last sample lasts as long as the longest (a
    stream cut at a packet, not trimmed at its end), by its `stts`."""
    stts = data.rfind(b"stts")
    n = struct.unpack_from(">I", data, stts + 8)[0]
    deltas = [struct.unpack_from(">I", data, stts + 16 + 8 * k)[0] for k in range(n)]
    return bool(deltas) and deltas[-1] >= max(deltas)


def reference_end(path, how, target, rate, decoded=None):
    """Where the package's documented gapless trim ends the CLI's decode
    of `decoded` frames, or None: in MP4 whose sample table counts the
    samples, the end the edit list states, else (no edit list, as in
    fragments) the end the samples' durations state (the CLI honours
    neither at the end)."""
    if target not in MP4 or rough_table(how):
        return None
    data = path.read_bytes()
    if data.find(b"elst") > 0:
        return audio_edit_frames(data, rate, decoded)
    return stated_duration(path)


def run_batch(inputs, outputs):
    """One ffmpeg process reading `inputs` (arguments) and writing every
    output of `outputs` ((arguments, path) pairs): a process costs far more
    than these small files.  Where it fails (a container that does not take
    the codec), each output goes alone: the paths made, a set."""
    args = [a for out_args, path in outputs for a in (*out_args, path)]
    if len(outputs) > 1 and ffmpeg(*inputs, *args):
        return {path for _, path in outputs}
    return {path for out_args, path in outputs
            if ffmpeg(*inputs, *out_args, path) and path.stat().st_size > 0}


class Maker:
    """Makes the files of the table in `root`, and the CLI's decode of each,
    many outputs to an ffmpeg process and several processes at a time."""

    def __init__(self, root, workers):
        self.root = root
        self.workers = workers

    def _stage(self, jobs, size=12):
        """{input arguments: [(output arguments, path)]} -> the paths made;
        at most `size` outputs to a process."""
        batches = [(list(k), v[i:i + size]) for k, v in jobs.items()
                   for i in range(0, len(v), size)]
        with concurrent.futures.ThreadPoolExecutor(self.workers) as pool:
            return set().union(*pool.map(lambda b: run_batch(*b), batches))

    def build(self, names):
        """Every file of `names` and its reference: {name: the file's name,
        None where ffmpeg does not make it}."""
        root = self.root
        # The sources.
        src_jobs = {}
        for n in names:
            src = ROWS[n][1]
            rate, ch = SOURCES[src]
            chans = ["0.3*sin(2*PI*(150+1800*t)*t)", "0.3*sin(2*PI*(2500-900*t)*t)"][:ch]
            src_jobs[src] = (("-f", "lavfi", "-i",
                              f"aevalsrc={'|'.join(chans)}:s={rate}:d={SECONDS}"),
                             (["-c:a", "pcm_s16le"], root / f"{src}.wav"))
        self._stage({k: [o] for k, o in src_jobs.values()})
        # Each source encoded into every container a row starts from.
        enc = {}
        for n in names:
            codec, src, how, target = ROWS[n]
            kind, via = (("direct", target) if how == "direct" or how in CUTS_JOINS
                         else how.split("-"))
            video = kind == "video"
            path = root / f"{codec}-{src}{'-v' if video else ''}.{via}"
            inputs = ("-i", root / f"{src}.wav")
            if video:
                inputs += ("-f", "lavfi", "-i", f"testsrc=s=32x24:r=10:d={SECONDS}")
            out = ((["-map", "1:v", "-map", "0:a", "-c:v", "mpeg4"] if video else [])
                   + CODECS[codec] + MUX_ARGS.get(via, []) + ["-f", MUXERS[via]])
            enc.setdefault(inputs, {})[path] = out
        made = self._stage({k: [(o, p) for p, o in v.items()] for k, v in enc.items()})
        # The copies.
        copies, files = {}, {}
        for n in names:
            codec, src, how, target = ROWS[n]
            if how == "direct":
                files[n] = root / f"{codec}-{src}.{target}"
                continue
            if how in CUTS_JOINS:
                continue
            kind, via = how.split("-")
            inner = root / f"{codec}-{src}{'-v' if kind == 'video' else ''}.{via}"
            if inner not in made:
                continue
            inputs = (*(["-ss", "0.37"] if kind == "ss" else []), "-i", inner)
            keep = (["-c", "copy"] if kind == "video" and target in ("mkv", "mp4")
                    else ["-map", "0:a", "-c:a", "copy"])
            files[n] = root / n
            copies.setdefault(inputs, []).append(
                (keep + MUX_ARGS.get(target, []) + ["-f", MUXERS[target]], root / n))
        made |= self._stage(copies)
        made |= self._cuts_and_joins(names, made, files)
        got = [n for n in names if files.get(n) in made]
        # The CLI's decodes, many files to a process.
        refs = [((f"#{i // 24}",), (n, files[n])) for i, n in enumerate(got)]
        batches = {}
        for key, item in refs:
            batches.setdefault(key, []).append(item)
        with concurrent.futures.ThreadPoolExecutor(self.workers) as pool:
            list(pool.map(lambda b: self._decode(b), batches.values()))
        return {n: files[n].name if n in got else None for n in names}

    def _cuts_and_joins(self, names, made, files):
        """The rows of CUTS_JOINS, from the files encoded straight into
        their container: the paths made, a set (`files` gets each row's)."""
        root = self.root
        rows = [(n, *ROWS[n]) for n in names if ROWS[n][2] in CUTS_JOINS]
        rows = [r for r in rows if root / f"{r[1]}-{r[2]}.{r[4]}" in made]

        def piece(codec, src, target, k):
            return root / f"{codec}-{src}.part{k}.{target}"

        def segment(key):
            codec, src, target = key
            mux = MUX_ARGS.get(target, [])
            opts = ["-segment_format_options", "movflags=" + mux[1]] if mux else []
            ffmpeg("-i", root / f"{codec}-{src}.{target}", "-map", "0:a", "-c:a", "copy",
                   "-f", "segment", "-segment_time", SEGMENT_S, "-reset_timestamps", "1",
                   "-segment_format", MUXERS[target], *opts, piece(codec, src, target, "%d"))
        with concurrent.futures.ThreadPoolExecutor(self.workers) as pool:
            list(pool.map(segment, {(c, s, t) for _, c, s, how, t in rows if how != "cut"}))
        jobs = {}
        for n, codec, src, how, target in rows:
            whole = root / f"{codec}-{src}.{target}"
            parts = {"cut": [whole], "seg": [piece(codec, src, target, 1)],
                     "join2": [whole, piece(codec, src, target, 1)],
                     "join3": [piece(codec, src, target, k) for k in range(3)]}[how]
            if not all(p.exists() for p in parts):
                continue
            if how == "cut":
                inputs = ("-ss", CUT[0], "-to", CUT[1], "-i", whole)
            elif how == "seg":
                inputs = ("-i", parts[0])
            else:
                listing = root / f"{n}.txt"
                listing.write_text("".join(f"file '{p}'\n" for p in parts))
                inputs = ("-f", "concat", "-safe", "0", "-i", listing)
            files[n] = root / n
            # Joins in Ogg pages of 0.1 s, so that pages follow the join:
            # with the muxer's 1 s pages a join of these short files falls
            # on the last page, whose granule is the end's.
            pages = (["-page_duration", "100000"]
                     if how.startswith("join") and MUXERS[target] in OGG else [])
            jobs.setdefault(inputs, []).append(
                (["-map", "0:a", "-c:a", "copy"] + MUX_ARGS.get(target, []) + pages +
                 ["-f", MUXERS[target]], root / n))
        return self._stage(jobs)

    def _decode(self, items):
        """The CLI's decode of each (name, path), to the package's
        documented end, saved as the row's reference."""
        inputs = [a for _, path in items for a in ("-i", path)]
        outs = [a for k, (n, _) in enumerate(items)
                for a in ("-map", f"{k}:a:0", "-f", "f32le", self.root / f"{n}.f32")]
        if not ffmpeg(*inputs, *outs):
            for n, path in items:  # the one that fails, alone
                ffmpeg("-i", path, "-map", "0:a:0", "-f", "f32le", self.root / f"{n}.f32")
        for n, path in items:
            codec, src, how, target = ROWS[n]
            rate, ch = SOURCES[src]
            ref = np.fromfile(self.root / f"{n}.f32", np.float32).reshape(-1, ch).T
            end = reference_end(path, how, target, rate, ref.shape[1])
            np.save(self.root / f"{n}.npy", np.ascontiguousarray(ref if end is None else ref[:, :end]))


def shared_table(root):
    """The whole table in `root`, made by whichever test process asks first
    while the others wait for it: {name: (path, reference) or None}."""
    root.mkdir(parents=True, exist_ok=True)
    manifest = root / "made.json"
    with open(root / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not manifest.exists():
            made = Maker(root, max(2, min(8, os.cpu_count() or 2))).build(list(ROWS))
            manifest.write_text(json.dumps(made))
        made = json.loads(manifest.read_text())

    def row(name):
        if not made.get(name):
            return None
        return root / made[name], np.load(root / f"{name}.npy")
    return row
