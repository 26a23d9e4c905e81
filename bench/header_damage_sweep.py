"""Stamps and cuts the headers of WAV, RF64, Wave64, AIFF and FLAC files and
reports every variant whose roads disagree: load, serial load, int16 load,
load_bytes, info, info_bytes, AudioStream's length and what it reads must
give one frame count (and load, load_bytes and AudioStream the same samples),
or all refuse.

Each header byte is stamped with 0x00, 0xFF and three bit flips (every bit
of a FLAC header), every 16-, 32- and 64-bit field with small, huge and
nearby values, and each file is cut at every header byte.  The frames of a
longer FLAC file are damaged one at a time (a header bit, residual bytes,
1,000 bytes cut from the middle), and every frame the damage left intact
must hold the intact file's samples on every road, FFmpeg's (load with
backend="libav") too.  Variants run in worker processes (a crash is
reported, and the worker goes on after it).

Run it like the tests, from the worktree:
  PYTHONPATH=python .venv/bin/python bench/header_damage_sweep.py [--jobs 6] [--keep] [kinds...]
(kinds: substrings of the base names, e.g. aiff flac; about 88,000 variants
in a minute or two with every kind)
"""
import argparse
import collections
import concurrent.futures as cf
import hashlib
import json
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *map(str, args)], check=True,
                   capture_output=True)


def source(ch, rate, frames):
    chans = "|".join(f"0.3*sin(2*PI*({200 + 300 * c}+{900 + 200 * c}*t)*t)" for c in range(ch))
    return ["-f", "lavfi", "-i", f"aevalsrc={chans}:s={rate}", "-af", f"atrim=end_sample={frames}"]


# name -> (channels, rate, frames, encoder arguments)
BASES = {
    "s16.wav": (2, 22050, 6617, ["-c:a", "pcm_s16le"]),
    "s24.wav": (1, 16000, 4801, ["-c:a", "pcm_s24le"]),
    "f32.wav": (2, 8000, 2401, ["-c:a", "pcm_f32le"]),
    "u8.wav": (1, 8000, 2401, ["-c:a", "pcm_u8"]),
    "ext.wav": (3, 8000, 2401, ["-c:a", "pcm_s16le"]),
    "rf64.wav": (2, 22050, 6617, ["-c:a", "pcm_s16le", "-rf64", "always"]),
    "s16.w64": (2, 22050, 6617, ["-c:a", "pcm_s16le", "-f", "w64"]),
    "f32.w64": (1, 8000, 2401, ["-c:a", "pcm_f32le", "-f", "w64"]),
    "s16.aiff": (2, 22050, 6617, ["-c:a", "pcm_s16be"]),
    "s24.aiff": (1, 16000, 4801, ["-c:a", "pcm_s24be"]),
    "f32.aifc": (2, 8000, 2401, ["-c:a", "pcm_f32be", "-f", "aiff"]),
    "s16.flac": (2, 22050, 6617, ["-c:a", "flac"]),
}


# Damaged frame by frame: long enough for frames after every damaged one.
FRAME_BASES = {"frames.flac": (2, 44100, 100000, ["-c:a", "flac"])}


def flac_frames(path):
    """(first sample, samples, byte offset) of every frame, from ffprobe."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_packets", "-show_entries", "packet=pts,duration,pos",
         "-of", "compact=p=0", str(path)], check=True, capture_output=True, text=True).stdout
    rows = [dict(kv.split("=") for kv in line.split("|")) for line in out.split()]
    return [(int(r["pts"]), int(r["duration"]), int(r["pos"])) for r in rows]


def frame_variants(data, frames):
    """Each frame after the first damaged in turn; the tag names the bytes
    damaged (lo_hi), the frames they meet are lost."""
    out = {}
    for first, n, at in frames[1:-1]:
        b = bytearray(data)
        b[at + 2] ^= 0x10
        out[f"fbit_{at + 2}_{at + 3}"] = bytes(b)
        mid = at + 300
        b = bytearray(data)
        b[mid:mid + 8] = bytes(x ^ 0x5A for x in b[mid:mid + 8])
        out[f"fres_{mid}_{mid + 8}"] = bytes(b)
        out[f"fcut_{mid}_{mid + 1000}"] = data[:mid] + data[mid + 1000:]
    return out


def intact_frames_lost(path):
    """Roads that do not give the intact file's samples in every frame the
    damage left intact, with the first such frame; None where none."""
    import numpy as np
    from orvane import _audio

    p = pathlib.Path(path)
    base = p.parent.parent / p.parent.name[2:]
    frames = flac_frames(base)
    ref = _audio.load(str(base))[0]
    lo, hi = map(int, p.stem.split("_")[1:3])
    ends = [f[2] for f in frames[1:]] + [base.stat().st_size]
    intact = [f for f, end in zip(frames, ends) if end <= lo or f[2] >= hi]
    s = _audio.AudioStream(path)
    reads = {"load": _audio.load(path)[0], "serial": _audio.load(path, serial=True)[0],
             "load_bytes": _audio.load_bytes(p.read_bytes())[0],
             "stream": np.concatenate([s.read(ref.shape[1]), s.read(1)], axis=-1),
             "libav": np.atleast_2d(_audio.load(path, backend="libav")[0])}
    bad = []
    for road, y in reads.items():
        miss = [f[0] for f in intact
                if not np.array_equal(y[:, f[0]:f[0] + f[1]], ref[:, f[0]:f[0] + f[1]])]
        if miss:
            bad.append(f"{road} loses frame {miss[0]} (of {len(miss)})")
    return "intact frames: " + ", ".join(bad) if bad else None


def header_end(data, name):
    if name.endswith(".flac"):
        at = 4
        while True:
            last, size = data[at] & 0x80, int.from_bytes(data[at + 1:at + 4], "big")
            at += 4 + size
            if last:
                return at + 16  # and the first frame's header
    if data[:4] in (b"RIFF", b"RF64"):
        return data.find(b"data") + 8
    if data[:4] == b"riff":
        return data.find(b"data") + 24
    return data.find(b"SSND") + 16


def variants(data, name):
    end = header_end(data, name)
    out = {}
    if name.endswith(".flac"):
        for i in range(end):
            for bit in range(8):
                b = bytearray(data)
                b[i] ^= 1 << bit
                out[f"bit{i}_{bit}"] = bytes(b)
    else:
        for i in range(end):
            for v in {0x00, 0xFF, data[i] ^ 0x01, data[i] ^ 0x10, data[i] ^ 0x80} - {data[i]}:
                out[f"b{i}_{v:02x}"] = data[:i] + bytes([v]) + data[i + 1:]
        order = "<" if data[:4] in (b"RIFF", b"RF64", b"riff") else ">"
        for i in range(0, end - 3, 2):
            was = struct.unpack_from(order + "I", data, i)[0]
            for v in (0, 1, 2, 3, 8, 24, 0x7FFFFFFF, 0xFFFFFFFF, was // 2, was + 1, was - 1,
                      was * 2, len(data), len(data) - i):
                b = bytearray(data)
                struct.pack_into(order + "I", b, i, v & 0xFFFFFFFF)
                out[f"u32_{i}_{v & 0xFFFFFFFF:x}"] = bytes(b)
            if i % 4 == 0 and i + 8 <= end:
                was = struct.unpack_from(order + "Q", data, i)[0]
                for v in (0, 24, 2**63 - 1, 2**64 - 1, len(data), was // 2):
                    b = bytearray(data)
                    struct.pack_into(order + "Q", b, i, v)
                    out[f"u64_{i}_{v:x}"] = bytes(b)
    for k in list(range(end + 1)) + [end + 3, len(data) // 2 + 1, len(data) - 1]:
        out[f"cut{k}"] = data[:k]
    return out


def roads(path):
    """road -> frames (with a digest of the samples where there are some),
    or the error's first words."""
    import numpy as np
    from orvane import _audio

    def digest(y):
        y = np.ascontiguousarray(np.atleast_2d(y))
        return [y.shape[1], hashlib.md5(y.tobytes()).hexdigest()[:8]]

    def stream():
        s = _audio.AudioStream(path)
        parts = []
        while (y := np.atleast_2d(s.read(4096))).shape[1]:
            parts.append(y)
        y = np.concatenate(parts, axis=1) if parts else np.zeros((s.channels, 0), np.float32)
        return [s.length, *digest(y)]

    data = pathlib.Path(path).read_bytes()
    calls = {
        "load": lambda: digest(_audio.load(path)[0]),
        "serial": lambda: digest(_audio.load(path, serial=True)[0]),
        "int16": lambda: digest(_audio.load(path, dtype="int16")[0])[:1],
        "load_bytes": lambda: digest(_audio.load_bytes(data)[0]),
        "info": lambda: [_audio.info(path)["frames"]],
        "info_bytes": lambda: [_audio.info_bytes(data)["frames"]],
        "stream": stream,
    }
    out = {}
    for road, call in calls.items():
        try:
            out[road] = call()
        except Exception as e:  # noqa: BLE001 (any refusal counts)
            out[road] = "refused: " + str(e).split(":")[0]
    if pathlib.Path(path).stem.startswith("f"):
        try:
            out["intact"] = intact_frames_lost(path)
        except Exception as e:  # noqa: BLE001
            out["intact"] = "intact frames: refused: " + str(e).split(":")[0]
    return out


def disagreement(r):
    """A short description of how the roads disagree; None where they agree."""
    if r.get("intact"):
        return r["intact"]
    r = {k: v for k, v in r.items() if k != "intact"}

    def frames(v):
        return "E" if isinstance(v, str) else v[0]
    counts = {road: frames(v) for road, v in r.items()}
    counts["stream read"] = "E" if isinstance(r["stream"], str) else r["stream"][1]
    if len(set(counts.values())) > 1:
        return " ".join(f"{k}={v}" for k, v in counts.items())
    if "E" in counts.values():
        return None
    digests = {r["load"][1], r["serial"][1], r["load_bytes"][1], r["stream"][2]}
    return "samples differ" if len(digests) > 1 else None


def work(paths):
    """Runs the roads of every path in worker processes that go on after a
    crash; returns (path, result or crash code) pairs."""
    out, todo = [], list(paths)
    while todo:
        r = subprocess.run([sys.executable, __file__, "--worker"], input="\n".join(todo),
                           capture_output=True, text=True)
        done = [json.loads(x) for x in r.stdout.splitlines() if x.startswith("[")]
        out += done
        todo = todo[len(done):]
        if r.returncode != 0 and todo:
            out.append([todo[0], f"crash {r.returncode}"])
            todo = todo[1:]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker", action="store_true")
    ap.add_argument("--jobs", type=int, default=6)
    ap.add_argument("--keep", action="store_true", help="keep the variants' directory")
    ap.add_argument("kinds", nargs="*")
    a = ap.parse_args()
    if a.worker:
        for p in sys.stdin.read().split():
            print(json.dumps([p, roads(p)]), flush=True)
        return
    d = pathlib.Path(tempfile.mkdtemp(prefix="orvane_header_sweep_"))
    paths = []
    for name, (ch, rate, frames, enc) in {**BASES, **FRAME_BASES}.items():
        if a.kinds and not any(k in name for k in a.kinds):
            continue
        ffmpeg(*source(ch, rate, frames), *enc, d / name)
        data = (d / name).read_bytes()
        (d / ("m_" + name)).mkdir()
        seen = set()
        made = (frame_variants(data, flac_frames(d / name)) if name in FRAME_BASES
                else variants(data, name))
        for tag, v in made.items():
            if v not in seen:
                seen.add(v)
                paths.append(d / ("m_" + name) / (tag + pathlib.Path(name).suffix))
                paths[-1].write_bytes(v)
    print(f"{len(paths)} variants in {d}", flush=True)
    names = [str(p) for p in paths]
    parts = [names[i::a.jobs] for i in range(a.jobs)]
    with cf.ThreadPoolExecutor(a.jobs) as ex:
        results = sum(ex.map(work, parts), [])
    groups = collections.defaultdict(list)
    for path, r in results:
        why = r if isinstance(r, str) else disagreement(r)
        if why:
            base = pathlib.Path(path).parent.name[2:]
            groups[(base, why.split("=")[0] if why.startswith("crash") else why)].append(path)
    bad = sum(len(v) for v in groups.values())
    print(f"{bad} of {len(results)} variants disagree")
    for (base, why), ps in sorted(groups.items(), key=lambda kv: -len(kv[1]))[:60]:
        print(f"{len(ps):6d} {base:10s} {why}   e.g. {pathlib.Path(ps[0]).name}")
    if not a.keep:
        shutil.rmtree(d)


if __name__ == "__main__":
    main()
