"""FLAC cut and joined with FFmpeg's stream copy (`-ss`/`-to`, `-f segment`,
`-f concat`) through every road side by side against the ffmpeg CLI's
decode: a cut keeps the numbers its frames had in the source and a join
each piece's own, and the stream is its frames in the order they come.
Lengths, whole reads, windows and seeks, the built-in roads and FFmpeg's.
The fixtures are made here, once per module, from short chirps."""
import numpy as np
import pytest

from audio_fixtures import chirp_input, ffmpeg, ffmpeg_decode, read_all, road_reads, run
from orvane import _audio

RATE = 44100


def concat(d, name, parts):
    lst = d / f"{name}.txt"
    lst.write_text("".join(f"file '{p}'\n" for p in parts))
    ffmpeg("-f", "concat", "-safe", "0", "-i", lst, "-c", "copy", d / name)
    return d / name


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Case -> path of a cut or joined FLAC file."""
    d = tmp_path_factory.mktemp("flac_cuts")
    for name, seconds, ch in (("a4", 4, 1), ("b1", 1, 1), ("c20", 20, 1), ("s4", 4, 2)):
        ffmpeg(*chirp_input(RATE, ch, seconds=seconds), "-c:a", "flac", d / f"{name}.flac")
    # The flac CLI numbers frames of 4096 and writes a seek table.
    ffmpeg(*chirp_input(RATE, 2, seconds=4), "-c:a", "pcm_s16le", d / "s4.wav")
    run("flac", "-s", "-f", d / "s4.wav", "-o", d / "cli4.flac")
    out = {}
    for name, src, args in (("ss 2", "a4", ["-ss", "2"]),
                            ("ss 1.3 to 3.1", "s4", ["-ss", "1.3", "-to", "3.1"]),
                            ("to 2.5", "a4", ["-to", "2.5"]),
                            ("flac CLI ss 1.7", "cli4", ["-ss", "1.7"])):
        out[name] = d / f"{name.replace(' ', '_')}.flac"
        ffmpeg(*args[:2], "-i", d / f"{src}.flac", *args[2:], "-c", "copy", out[name])
    ffmpeg("-i", d / "a4.flac", "-c", "copy", "-f", "segment", "-segment_time", "1",
           d / "seg%d.flac")
    out["segment 1"] = d / "seg1.flac"
    out["segment 3 (last)"] = d / "seg3.flac"
    b1, a4, c20 = d / "b1.flac", d / "a4.flac", d / "c20.flac"
    out["1 s + 4 s"] = concat(d, "j2.flac", [b1, a4])
    out["1 s + 20 s + 1 s"] = concat(d, "j3.flac", [b1, c20, b1])
    # Numbers that jump ahead (pieces 0 and 2) and go back (a cut after
    # its source).
    out["segments 0 + 2"] = concat(d, "j02.flac", [d / "seg0.flac", d / "seg2.flac"])
    out["4 s + its cut"] = concat(d, "jcut.flac", [a4, out["ss 2"]])
    out["segments joined back"] = concat(d, "jsegs.flac", [d / f"seg{k}.flac" for k in range(4)])
    return {k: (v, ffmpeg_decode(v)) for k, v in out.items()}


CASES = ["ss 2", "ss 1.3 to 3.1", "to 2.5", "flac CLI ss 1.7", "segment 1", "segment 3 (last)",
         "1 s + 4 s", "1 s + 20 s + 1 s", "segments 0 + 2", "4 s + its cut",
         "segments joined back"]


@pytest.mark.parametrize("case", CASES)
def test_every_road_reads_as_the_cli(files, case):
    path, ref = files[case]
    reads, lengths = road_reads(path)
    reads["serial"] = np.atleast_2d(_audio.load(str(path), serial=True)[0])
    reader = _audio.AudioStream(str(path), stream=-1)
    lengths["libav reader"] = reader.length
    lengths["info stream -1"] = _audio.info(str(path), stream=-1)["frames"]
    reads["libav reader"] = read_all(reader, 10007)
    n = ref.shape[1]
    assert lengths == {k: n for k in lengths}, case
    for road, y in reads.items():
        assert y.shape == ref.shape, (case, road)
        assert np.array_equal(y, ref), (case, road)


def windows(n):
    """(start, frames) pairs: the first frame, across every second of the
    stream (pieces meet there), to the end."""
    out = [(0, 5000), (n - 3000, None), (n // 2 + 17, 20000)]
    out += [(s - 2500, 5000) for s in range(RATE, n, RATE)]
    return [(s, k) for s, k in out if 0 <= s < n]


@pytest.mark.parametrize("backend", ["built-in", "libav"])
@pytest.mark.parametrize("case", CASES)
def test_windows_land_where_the_whole_decode_has_them(files, case, backend):
    path, ref = files[case]
    kw = {"backend": "libav"} if backend == "libav" else {}
    for start, k in windows(ref.shape[1]):
        y = _audio.load(str(path), offset=start / RATE, duration=k / RATE if k else -1, **kw)[0]
        want = ref[:, start:start + k if k else None]
        assert np.array_equal(np.atleast_2d(y), want), (case, backend, start, k)


@pytest.mark.parametrize("stream", [0, -1], ids=["built-in reader", "libav reader"])
@pytest.mark.parametrize("case", CASES)
def test_seeks_land_where_the_whole_decode_has_them(files, case, stream):
    path, ref = files[case]
    s = _audio.AudioStream(str(path), stream=stream)
    n = ref.shape[1]
    # Forward across the pieces, back to the start, to the end.
    for pos in [*(a for a, _ in windows(n)), 0, 7, n]:
        assert s.seek(pos), (case, pos)
        y = np.atleast_2d(s.read(6000))
        assert np.array_equal(y, ref[:, pos:pos + 6000]), (case, stream, pos)


def test_a_file_rewritten_in_place_is_read_anew(files, tmp_path):
    # The reading of a file's frames is kept while the file stays as it is:
    # the same path rewritten with other frames (same size, same
    # modification time) reads as the new bytes do, on every road.
    import os
    joined, _ = files["1 s + 4 s"]
    cut, _ = files["ss 2"]
    a, b = joined.read_bytes(), cut.read_bytes()
    path = tmp_path / "rewritten.flac"
    path.write_bytes(a)
    assert _audio.info(str(path))["frames"] == 220500
    st = os.stat(path)
    # The cut, with zeros after its frames to the joined file's size.
    path.write_bytes(b + bytes(len(a) - len(b)))
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    ref = ffmpeg_decode(cut)
    reads, lengths = road_reads(path)
    assert lengths == {k: ref.shape[1] for k in lengths}
    for road, y in reads.items():
        assert np.array_equal(y, ref), road
