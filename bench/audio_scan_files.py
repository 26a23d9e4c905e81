"""The 10-minute 48 kHz stereo files of the `info` and window tables, made
once into the bench cache from one source of tones and gated noise (every
frame has content and the encoders switch block sizes, as in real
recordings): FLAC from the flac CLI (seek table) and from FFmpeg (none),
FLAC and Opus in Matroska written to a pipe (no total, no seek table, no
cues), MP3 from lame (VBR with its tag, and CBR), Opus, Vorbis, AAC in MP4
and WAV."""
import pathlib
import subprocess
import tempfile

CACHE = pathlib.Path(tempfile.gettempdir()) / "orvane_bench_audio"
RATE = 48000
MINUTES = 10
SIGNAL = ("aevalsrc=0.2*sin(2*PI*440*t)+0.1*sin(2*PI*3100*t)"
          "+0.5*(random(0)-0.5)*gt(mod(t\\,0.37)\\,0.3)"
          "|0.2*sin(2*PI*660*t)+0.5*(random(1)-0.5)*gt(mod(t\\,0.29)\\,0.21)"
          f":s={RATE}:d={60 * MINUTES}")

# name -> command (SRC: the source WAV, OUT: the file), or a command whose
# standard output is the file (a pipe).
FILES = {
    "scan.wav": None,
    "scan_cli.flac": ["flac", "-s", "-f", "SRC", "-o", "OUT"],
    "scan_ffmpeg.flac": ["ffmpeg", "-i", "SRC", "-c:a", "flac", "OUT"],
    "scan_pipe.flac": ["ffmpeg", "-i", "SRC", "-c:a", "flac", "-f", "flac", "pipe:1"],
    "scan_vbr.mp3": ["lame", "--quiet", "-V", "2", "SRC", "OUT"],
    "scan_cbr.mp3": ["lame", "--quiet", "-b", "192", "SRC", "OUT"],
    "scan.opus": ["ffmpeg", "-i", "SRC", "-c:a", "libopus", "-b:a", "128k", "OUT"],
    "scan.ogg": ["ffmpeg", "-i", "SRC", "-c:a", "libvorbis", "-q:a", "5", "OUT"],
    "scan.m4a": ["ffmpeg", "-i", "SRC", "-c:a", "aac", "-b:a", "192k", "OUT"],
    "scan_opus.mka": ["ffmpeg", "-i", "SRC", "-c:a", "libopus", "-b:a", "128k", "OUT"],
    "scan_opus_pipe.mka": ["ffmpeg", "-i", "SRC", "-c:a", "libopus", "-b:a", "128k", "-f",
                           "matroska", "pipe:1"],
}


def scan_files(names=None):
    """Name -> path of each file asked for (all by default), made where
    missing."""
    CACHE.mkdir(exist_ok=True)
    src = CACHE / "scan.wav"
    if not src.exists():
        tmp = CACHE / "scan.tmp.wav"
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", SIGNAL,
                        "-c:a", "pcm_s16le", str(tmp)], check=True, capture_output=True)
        tmp.rename(src)
    out = {}
    for name in names or FILES:
        path = out[name] = CACHE / name
        cmd = FILES[name]
        if path.exists() or cmd is None:
            continue
        tmp = path.with_name(path.stem + ".tmp" + path.suffix)
        args = [str(src) if a == "SRC" else str(tmp) if a == "OUT" else a for a in cmd]
        if args[0] == "ffmpeg":
            args[1:1] = ["-nostdin", "-v", "error", "-y"]
        if args[-1] == "pipe:1":
            with open(tmp, "wb") as f:
                subprocess.run(args, check=True, stdout=f, stderr=subprocess.PIPE)
        else:
            subprocess.run(args, check=True, capture_output=True)
        tmp.rename(path)
    return {n: str(p) for n, p in out.items()}
