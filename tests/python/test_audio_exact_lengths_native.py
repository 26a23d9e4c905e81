"""Damaged headers of FLAC, Wave64 and AIFF files: load, load_bytes,
AudioStream (its length, what it reads, its seeks) and info give one answer,
the samples the file holds.  The fixtures are small files made with the
ffmpeg and flac CLIs and a few bytes of patching; the references are the
intact files, and soundfile (libsndfile) for AIFF."""
import struct
import subprocess

import numpy as np
import pytest
import soundfile as sf

from orvane import _audio


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *map(str, args)], check=True,
                   capture_output=True)


def sweep(path, seconds, channels, *codec):
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc=sin(200*t+900*t*t)|0.5*sin(3000*t):d={seconds}",
           "-ac", channels, *codec, path)


def patched(src, dst, edits=(), head=b""):
    b = bytearray(src.read_bytes())
    for off, val in edits:
        b[off:off + len(val)] = val
    dst.write_bytes(head + bytes(b))
    return dst


def w64_data_size_at(data):
    at = data.find(b"data")  # the chunk's 16-byte identifier starts with "data"
    return at + 16


def ssnd_at(data):
    return data.find(b"SSND")


@pytest.fixture(scope="module")
def cases(tmp_path_factory):
    """Name -> (damaged file, reference (channels, frames) float32 array)."""
    d = tmp_path_factory.mktemp("headers")
    out = {}

    def whole(path):
        return np.atleast_2d(_audio.load(str(path))[0])

    # FLAC: the stream info's minimum and maximum block sizes (bytes 8-11)
    # stamped; every frame is intact.
    sweep(d / "short.flac", 0.6, 1, "-c:a", "flac")
    sweep(d / "s.wav", 4, 2, "-c:a", "pcm_s16le")
    subprocess.run(["flac", "-s", "-f", str(d / "s.wav"), "-o", str(d / "long.flac")], check=True)
    for src in ("short", "long"):
        ref = whole(d / f"{src}.flac")
        for name, sizes in (("ffff", (0xFFFF, 0xFFFF)), ("16", (16, 16)),
                            ("16_ffff", (16, 0xFFFF))):
            p = patched(d / f"{src}.flac", d / f"{src}_bs{name}.flac",
                        [(8, struct.pack(">HH", *sizes))])
            out[f"flac_{src}_block_{name}"] = (p, ref)

    # Wave64: a data size of 24 (no samples declared, as a writer leaves it
    # that never came back), one byte short of whole frames, and the whole
    # header written twice before the samples.
    sweep(d / "w.w64", 0.6, 2, "-c:a", "pcm_s16le", "-f", "w64")
    w = (d / "w.w64").read_bytes()
    at = w64_data_size_at(w)
    size = struct.unpack("<Q", w[at:at + 8])[0]
    ref = whole(d / "w.w64")
    out["w64_data_24"] = (patched(d / "w.w64", d / "w24.w64", [(at, struct.pack("<Q", 24))]), ref)
    out["w64_odd_size"] = (patched(d / "w.w64", d / "wodd.w64", [(at, struct.pack("<Q", size - 1))]),
                           ref[:, :-1])
    out["w64_header_twice"] = (patched(d / "w.w64", d / "w2.w64", head=w[:at + 8]), ref)
    # A chunk after the samples is not read as samples.
    junk = b"junk" + bytes(12) + struct.pack("<Q", 24 + 400) + b"\x55" * 400
    (d / "wj.w64").write_bytes(w + junk)
    out["w64_chunk_after"] = (d / "wj.w64", ref)

    # AIFF: the SSND chunk's offset past the file, its offset moved, its size
    # halved, its size leaving no samples, its size far past the file.
    sweep(d / "a.aiff", 0.6, 2, "-c:a", "pcm_s16be")
    a = (d / "a.aiff").read_bytes()
    s = ssnd_at(a)
    size = struct.unpack(">I", a[s + 4:s + 8])[0]
    for name, edits in {"aiff_offset_past_end": [(s + 8, struct.pack(">I", 0x7FFFFFF0))],
                        "aiff_offset_1000": [(s + 8, struct.pack(">I", 1000))],
                        "aiff_size_half": [(s + 4, struct.pack(">I", size // 2))],
                        "aiff_size_8": [(s + 4, struct.pack(">I", 8))],
                        "aiff_size_huge": [(s + 4, struct.pack(">I", 0xFFFFFFF0))]}.items():
        p = patched(d / "a.aiff", d / f"{name}.aiff", edits)
        ref = sf.read(p, dtype="float32", always_2d=True)[0].T
        out[name] = (p, ref)
    return out


def stream_all(path, block=4096):
    s = _audio.AudioStream(str(path))
    parts = []
    while True:
        y = np.atleast_2d(s.read(block))
        parts.append(y)
        if y.shape[1] < block:
            break
    return np.concatenate(parts, axis=1), s


NAMES = ["flac_short_block_ffff", "flac_short_block_16", "flac_short_block_16_ffff",
         "flac_long_block_ffff", "flac_long_block_16", "flac_long_block_16_ffff", "w64_data_24", "w64_odd_size", "w64_header_twice",
         "w64_chunk_after", "aiff_offset_past_end", "aiff_offset_1000", "aiff_size_half",
         "aiff_size_8", "aiff_size_huge"]


@pytest.mark.parametrize("name", NAMES)
def test_every_road_gives_the_samples_the_file_holds(cases, name):
    path, ref = cases[name]
    p = str(path)
    n = ref.shape[1]
    data = path.read_bytes()
    for road, y in {"load": _audio.load(p)[0], "serial": _audio.load(p, serial=True)[0],
                    "bytes": _audio.load_bytes(data)[0], "stream": stream_all(path)[0]}.items():
        y = np.atleast_2d(y)
        assert y.shape == ref.shape, road
        np.testing.assert_array_equal(y, ref, err_msg=road)
    assert _audio.info(p)["frames"] == n
    assert _audio.info_bytes(data)["frames"] == n
    assert _audio.AudioStream(p).length == n
    if n == 0:
        return
    i16 = np.atleast_2d(_audio.load(p, dtype="int16")[0])
    x = ref.astype(np.float64) * 32768  # rounded half away from zero
    np.testing.assert_array_equal(i16, np.fix(x + np.copysign(0.5, x)).clip(-32768, 32767))
    # Windows and seeks land where the whole decode has those samples.
    sr = _audio.info(p)["samplerate"]
    a = n // 3
    w = np.atleast_2d(_audio.load(p, offset=a / sr, duration=0.1)[0])
    np.testing.assert_array_equal(w, ref[:, a:a + round(0.1 * sr)])
    s = _audio.AudioStream(p)
    assert s.seek(n - 700)
    np.testing.assert_array_equal(np.atleast_2d(s.read(1000)), ref[:, n - 700:])
