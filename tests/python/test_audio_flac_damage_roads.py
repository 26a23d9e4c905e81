"""Damaged FLAC files through every road side by side: only the frames that
cannot be decoded are lost (silence in their place on every road, FFmpeg's
too),
every intact frame after them holds the intact file's samples bit for bit,
and every road states one length, also where the stated length is checked
from the end of an FFmpeg-made file or has to be counted.  The fixtures are
small files made with the flac and ffmpeg CLIs, cut and stamped here."""
import struct
import subprocess

import numpy as np
import pytest

from audio_fixtures import ffmpeg, ffmpeg_decode, read_all, road_reads, run
from orvane import _audio

# 132,300 frames at 44.1 kHz: above the size at which load goes parallel.
SECONDS = 3
# FFmpeg's road ("libav") decodes with its frame threads and ("libav serial")
# without: under frame threading its decoder takes one frame a packet.  The
# first audio stream asked for as stream -1 (as any stream but the first is)
# goes through FFmpeg's decode and reader ("libav stream -1", "libav reader").
ROADS = ("load", "serial", "load_bytes", "load_overlapped", "AudioStream", "libav",
         "libav serial", "libav stream -1", "libav reader")


def noisy_source(path, seconds=SECONDS, rate=44100, seed=2):
    """A tone in pink noise, 16-bit stereo: frames of irregular sizes, as
    real recordings have."""
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={seconds}",
           "-f", "lavfi", "-i",
           f"anoisesrc=color=pink:sample_rate={rate}:amplitude=0.1:seed={seed}:"
           f"duration={seconds}",
           "-filter_complex", "amix=inputs=2", "-ac", "2", "-c:a", "pcm_s16le", path)
    return path


def flac_frames(path):
    """(first sample, samples, byte offset) of every frame, from ffprobe."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-show_packets", "-show_entries", "packet=pts,duration,pos",
         "-of", "compact=p=0", str(path)], check=True, capture_output=True, text=True).stdout
    rows = [dict(kv.split("=") for kv in line.split("|")) for line in out.split()]
    return [(int(r["pts"]), int(r["duration"]), int(r["pos"])) for r in rows]


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """Encoder -> (path, intact decode, frames) of an undamaged file."""
    d = tmp_path_factory.mktemp("flac_damage")
    wav = noisy_source(d / "src.wav")
    run("flac", "-s", "-f", wav, "-o", d / "cli.flac")
    ffmpeg("-i", wav, "-c:a", "flac", d / "ffmpeg.flac")
    out = {}
    for name in ("cli", "ffmpeg"):
        path = d / f"{name}.flac"
        ref = ffmpeg_decode(path)
        assert np.array_equal(_audio.load(str(path))[0], ref)
        out[name] = (path, ref, flac_frames(path))
    return out


def overlapping(frames, size, lo, hi):
    """Indices of the frames whose bytes meet [lo, hi)."""
    ends = [f[2] for f in frames[1:]] + [size]
    return {i for i, f in enumerate(frames) if f[2] < hi and ends[i] > lo}


def cut_middle(data, frames):
    m = len(data) // 2
    return data[:m] + data[m + 1000:], overlapping(frames, len(data), m, m + 1000)


def cut_twice(data, frames):
    a, b = len(data) // 3, 2 * len(data) // 3
    lost = overlapping(frames, len(data), a, a + 700) | overlapping(frames, len(data), b, b + 1500)
    return data[:a] + data[a + 700:b] + data[b + 1500:], lost


def cut_before_last(data, frames):
    # The damaged frame's decode runs on into the last frame.
    a = frames[-2][2] + 100
    return data[:a] + data[a + 1000:], overlapping(frames, len(data), a, a + 1000)


def header_bit(data, frames):
    # A block size bit of a frame header in the middle: its checksum fails.
    j = len(frames) // 2
    b = bytearray(data)
    b[frames[j][2] + 2] ^= 0x10
    return bytes(b), {j}


def residual_bits(data, frames):
    # Bytes of a frame's residual: its frame checksum fails.
    j = len(frames) // 3
    b = bytearray(data)
    for k in range(200, 210):
        b[frames[j][2] + k] ^= 0x5A
    return bytes(b), {j}


DAMAGE = {"cut 1000 bytes in the middle": cut_middle, "cut twice": cut_twice,
          "cut before the last frame": cut_before_last, "frame header bit": header_bit,
          "residual bytes": residual_bits}


@pytest.fixture(scope="module")
def damaged(made, tmp_path_factory):
    """(encoder, damage) -> (path, the intact decode with the lost frames
    silent, the intact decode, frames, lost frame indices)."""
    d = tmp_path_factory.mktemp("flac_damaged")
    out = {}
    for enc, (path, ref, frames) in made.items():
        for what, damage in DAMAGE.items():
            data, lost = damage(path.read_bytes(), frames)
            p = d / f"{enc}_{what.replace(' ', '_')}.flac"
            p.write_bytes(data)
            want = ref.copy()
            for i in lost:
                first, n, _ = frames[i]
                want[:, first:first + n] = 0
            out[(enc, what)] = (p, want, ref, frames, lost)
    return out


CASES = [(enc, what) for enc in ("cli", "ffmpeg") for what in DAMAGE]


@pytest.mark.parametrize("enc,what", CASES)
def test_intact_frames_after_damage_on_every_road(damaged, enc, what):
    path, want, ref, frames, lost = damaged[(enc, what)]
    reads, lengths = road_reads(path)
    reads["serial"] = _audio.load(str(path), serial=True)[0]
    reads["libav serial"] = np.atleast_2d(_audio.load(str(path), backend="libav", threads=1)[0])
    reads["libav stream -1"] = np.atleast_2d(_audio.load(str(path), stream=-1)[0])
    reader = _audio.AudioStream(str(path), stream=-1)
    lengths["libav reader"] = reader.length
    reads["libav reader"] = read_all(reader, 10007)
    n = ref.shape[1]
    assert lengths == {k: n for k in lengths}, (enc, what)
    for road in ROADS:
        y = reads[road]
        assert y.shape == ref.shape, (enc, what, road)
        bad = [f[0] for i, f in enumerate(frames)
               if not np.array_equal(y[:, f[0]:f[0] + f[1]], want[:, f[0]:f[0] + f[1]])]
        assert not bad, (enc, what, road, "frames starting at", bad[:5])


def intact_held(y, ref, frames, lost):
    """First samples of the intact frames whose samples `y` holds bit for
    bit, each after the one before."""
    held, at = [], 0
    for i, (first, k, _) in enumerate(frames):
        if i in lost:
            continue
        block = ref[:, first:first + k]
        for t in np.flatnonzero(y[0, at:y.shape[1] - k + 1] == block[0, 0]) + at:
            if np.array_equal(y[:, t:t + k], block):
                held.append(first)
                at = t + k
                break
    return held


@pytest.mark.parametrize("enc,what", CASES)
def test_ffmpeg_road_keeps_intact_frames(damaged, enc, what):
    # FFmpeg's decoder leaves out the frames it cannot decode (and its
    # parser may take an intact neighbour with them): load(backend="libav")
    # holds at least every intact frame the ffmpeg CLI's decode holds.
    path, _, ref, frames, lost = damaged[(enc, what)]
    y = np.atleast_2d(_audio.load(str(path), backend="libav")[0])
    want = intact_held(ffmpeg_decode(path), ref, frames, lost)
    assert set(want) <= set(intact_held(y, ref, frames, lost)), (enc, what)


@pytest.mark.parametrize("enc", ["cli", "ffmpeg"])
def test_lost_last_frame_on_every_road(made, tmp_path, enc):
    # Nothing after a lost last frame shows where the stream ended: every
    # road ends where the last intact frame does, FFmpeg's reader and
    # info of stream -1 too (they had stated the stream info's count).
    src, ref, frames = made[enc]
    b = bytearray(src.read_bytes())
    for k in range(200, 210):
        b[frames[-1][2] + k] ^= 0x5A
    path = tmp_path / "last.flac"
    path.write_bytes(bytes(b))
    n = frames[-1][0]
    reads, lengths = road_reads(path)
    reader = _audio.AudioStream(str(path), stream=-1)
    lengths["libav reader"] = reader.length
    lengths["info stream -1"] = _audio.info(str(path), stream=-1)["frames"]
    reads["libav reader"] = read_all(reader, 10007)
    assert lengths == {k: n for k in lengths}, enc
    for road, y in reads.items():
        assert np.array_equal(y, ref[:, :n]), (enc, road)


@pytest.mark.parametrize("stream", [0, -1], ids=["built-in reader", "libav reader"])
@pytest.mark.parametrize("enc,what", CASES)
def test_seeks_into_and_after_damage(damaged, enc, what, stream):
    path, want, _, frames, lost = damaged[(enc, what)]
    first_lost = min(lost)
    after = next(i for i in range(first_lost, len(frames)) if i not in lost) \
        if max(lost) + 1 < len(frames) else first_lost
    at, k, _ = frames[after]
    lost_at = frames[first_lost][0]
    s = _audio.AudioStream(str(path), stream=stream)
    # Into the intact frame after the damage, its middle, back into the
    # damage and before it, and forward again.
    for pos in (at, at + k // 2, lost_at + 7, max(lost_at - 100, 0), at + 1):
        assert s.seek(pos), (enc, what, pos)
        y = np.atleast_2d(s.read(6000))
        end = min(pos + 6000, want.shape[1])
        assert np.array_equal(y, want[:, pos:end]), (enc, what, pos)


@pytest.mark.parametrize("enc,what", CASES)
def test_ffmpeg_road_windows_across_damage(damaged, enc, what):
    # Windows of FFmpeg's road (a seek, frames placed by the first sample
    # their headers state) before, inside and after the lost frames, and to
    # the end: the slices of the intact decode with the lost frames silent.
    path, want, _, frames, lost = damaged[(enc, what)]
    first, last = frames[min(lost)], frames[max(lost)]
    rate = 44100
    for start in (max(first[0] - 3000, 0), first[0] + 5, last[0] + last[1] - 7, 90000):
        for n in (6000, None):
            y = _audio.load(str(path), backend="libav", offset=start / rate,
                            duration=n / rate if n else -1)[0]
            end = start + n if n else None
            assert np.array_equal(np.atleast_2d(y), want[:, start:end]), (enc, what, start, n)
    # A negative offset reads from the first frame, as the built-in roads do.
    for n in (2 * rate, None):
        y = _audio.load(str(path), backend="libav", offset=-1.0, duration=n / rate if n else -1)[0]
        assert np.array_equal(np.atleast_2d(y), want[:, :n]), (enc, what, n)


# ---- the stated length of FFmpeg-made files ----

def stated_total(data, total):
    # STREAMINFO's 36-bit total: the low nibble of byte 21 and bytes 22..25.
    b = bytearray(data)
    b[21] = (b[21] & 0xF0) | (total >> 32)
    b[22:26] = struct.pack(">I", total & 0xFFFFFFFF)
    return bytes(b)


# name -> (the file's bytes from the intact ones and its frames, the frames
# every road gives)
LENGTH_CASES = {
    "as written": (lambda d, f: d, lambda f: f[-1][0] + f[-1][1]),
    "stated 0": (lambda d, f: stated_total(d, 0), lambda f: f[-1][0] + f[-1][1]),
    "stated short": (lambda d, f: stated_total(d, f[-1][0] + f[-1][1] - 1000),
                     lambda f: f[-1][0] + f[-1][1]),
    "stated long": (lambda d, f: stated_total(d, f[-1][0] + f[-1][1] + 5000),
                    lambda f: f[-1][0] + f[-1][1]),
    "stated the last frame's start": (lambda d, f: stated_total(d, f[-1][0]),
                                      lambda f: f[-1][0] + f[-1][1]),
    "cut inside the last frame": (lambda d, f: d[:f[-1][2] + 40], lambda f: f[-1][0]),
    "cut after a frame": (lambda d, f: d[:f[-3][2]], lambda f: f[-3][0]),
    "junk after the last frame": (lambda d, f: d + b"TAG" + bytes(range(125)),
                                  lambda f: f[-1][0] + f[-1][1]),
    "a frame header in the junk": (lambda d, f: d + d[f[-1][2]:f[-1][2] + 24],
                                   lambda f: f[-1][0] + f[-1][1]),
}


@pytest.fixture(scope="module")
def ffmpeg_flac(tmp_path_factory):
    d = tmp_path_factory.mktemp("flac_lengths")
    path = d / "noisy.flac"
    ffmpeg("-i", noisy_source(d / "src.wav", seconds=2, rate=48000), "-c:a", "flac", path)
    return path, ffmpeg_decode(path), flac_frames(path)


@pytest.mark.parametrize("case", LENGTH_CASES)
def test_stated_length_of_ffmpeg_flac(ffmpeg_flac, tmp_path, case):
    src, ref, frames = ffmpeg_flac
    make, frames_of = LENGTH_CASES[case]
    path = tmp_path / "case.flac"
    path.write_bytes(make(src.read_bytes(), frames))
    n = frames_of(frames)
    reads, lengths = road_reads(path)
    assert lengths == {k: n for k in lengths}, case
    for road, y in reads.items():
        assert np.array_equal(y, ref[:, :n]), (case, road)
    # Decoded by ffmpeg too: the frames every road gives are what the data hold.
    assert ffmpeg_decode(path).shape[1] == n, case


# ---- a damaged marker and first block header: path and bytes ----

def test_marker_and_block_header_flipped_path_and_bytes_agree(tmp_path):
    # Neither the marker nor the stream info's block header shows a FLAC
    # stream; the path's name still leads FFmpeg to read its frames (where
    # no seek table or padding follows the stream info).
    bare = tmp_path / "bare.flac"
    run("flac", "-s", "-f", "--no-padding", "--no-seektable",
        noisy_source(tmp_path / "src.wav", seconds=1), "-o", bare)
    b = bytearray(bare.read_bytes())
    b[1] ^= 0x10
    b[4] ^= 0x02
    path = tmp_path / "flipped.flac"
    path.write_bytes(bytes(b))

    def frames(call):
        try:
            return np.atleast_2d(call()[0]).shape[1]
        except Exception:  # noqa: BLE001 (a refusal is an answer)
            return "refused"
    assert frames(lambda: _audio.load(str(path))) == frames(lambda: _audio.load_bytes(bytes(b)))
