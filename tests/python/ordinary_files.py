"""Ordinary audio files as people make them with the ffmpeg CLI: a codec
encoded straight into a container, or encoded into one container and moved
into another with `-c:a copy` (through Matroska/WebM, MP4/MOV, MPEG-TS and
NUT), fragmented MP4, stream copies that start part-way (`-ss`), audio beside
a small video track.  Each file is made when a test first asks for it and
kept for the session; a row whose container ffmpeg does not make for its
codec is left out."""
import subprocess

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


def sources_of(codec):
    rates = RATES.get(codec, (44100, 48000))
    return [s for s, (rate, _) in SOURCES.items() if rate in rates]


def plan():
    """Every row as (name, codec, source, how, target): `how` is "direct",
    "via-<container>" (encoded into it, then copied), "ss-<container>" (a
    copy from 0.37 s on) or "video-<container>" (encoded beside a video
    track, then copied).  A codec's first source goes every way; the other
    layouts through Matroska into the codec's first container."""
    for codec, targets in TARGETS.items():
        for si, src in enumerate(sources_of(codec)):
            if si == 0:
                routes = [("direct", t) for t in targets]
                routes += [(f"via-{via}", t) for via in VIA for t in targets if t != via]
                routes += EXTRA
            else:
                routes = [("via-mkv", targets[0])]
            for how, target in routes:
                yield f"{codec}-{src}-{how}.{target}", codec, src, how, target


ROWS = {r[0]: r[1:] for r in plan()}


def ffmpeg(*args):
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-y", *map(str, args)]
    return subprocess.run(cmd, capture_output=True).returncode == 0


class Maker:
    """Makes the files of the table in `root`, each once; None for a file
    ffmpeg does not make."""

    def __init__(self, root):
        self.root = root
        self.made = {}

    def _once(self, path, make):
        if path not in self.made:
            self.made[path] = path if make() and path.stat().st_size > 0 else None
        return self.made[path]

    def source(self, src):
        rate, ch = SOURCES[src]
        chans = ["0.3*sin(2*PI*(150+1800*t)*t)", "0.3*sin(2*PI*(2500-900*t)*t)"][:ch]
        path = self.root / f"{src}.wav"
        return self._once(path, lambda: ffmpeg(
            "-f", "lavfi", "-i", f"aevalsrc={'|'.join(chans)}:s={rate}:d={SECONDS}",
            "-c:a", "pcm_s16le", path))

    def encoded(self, codec, src, container, video=False):
        """The source encoded into `container` (beside a video track)."""
        path = self.root / f"{codec}-{src}{'-v' if video else ''}.{container}"
        vid = (["-f", "lavfi", "-i", f"testsrc=s=32x24:r=10:d={SECONDS}", "-map", "1:v",
                "-map", "0:a", "-c:v", "mpeg4"] if video else [])
        return self._once(path, lambda: ffmpeg(
            "-i", self.source(src), *vid, *CODECS[codec], *MUX_ARGS.get(container, []),
            "-f", MUXERS[container], path))

    def get(self, name):
        codec, src, how, target = ROWS[name]
        if how == "direct":
            return self.encoded(codec, src, target)
        kind, via = how.split("-")
        inner = self.encoded(codec, src, via, video=kind == "video")
        start = ["-ss", "0.37"] if kind == "ss" else []
        keep = (["-c", "copy"] if kind == "video" and target in ("mkv", "mp4")
                else ["-map", "0:a", "-c:a", "copy"])
        path = self.root / name
        return self._once(path, lambda: inner is not None and ffmpeg(
            *start, "-i", inner, *keep, *MUX_ARGS.get(target, []), "-f", MUXERS[target], path))
