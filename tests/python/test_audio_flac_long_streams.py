"""Long FLAC streams (their layout read from a seek table's last point and
the frames after it where the table vouches for the frames, else from every
frame header), every road side by side against the ffmpeg CLI's
decode: encoded by FFmpeg and by the flac CLI (with a seek table), written
to a pipe (no total, no seek table: windows and seeks find their frames by
the headers, not by decoding from the start), cut (the first frame's
number and the total moved together), joined (numbers restart, the total
counts both), and both written to a pipe; a frame removed whole.  Edits
whose ends agree with the stream info (frame 0 first, the last frame ending
at the stated total) while frames between them are gone or twice: a frame
repeated, halves cut apart and joined back (the seam's frame in both), a
stretch cut out of a file whose silent start makes its smallest frame a few
bytes (frames fewer fit any bytes between two headers).  The fixtures are
45 s of tones in noise (some 4 MB of frames), made once per module."""
import subprocess

import numpy as np
import pytest

from audio_fixtures import ffprobe_packets, ffmpeg, ffmpeg_decode, road_reads, run
from orvane import _audio

RATE = 44100
SECONDS = 45
SIGNAL = ("aevalsrc=0.2*sin(2*PI*440*t)+0.4*(random(0)-0.5)"
          "|0.2*sin(2*PI*660*t)+0.4*(random(1)-0.5)"
          f":s={RATE}:d={SECONDS}")


def to_pipe(out, *args):
    """FFmpeg's output written to a pipe, as `ffmpeg ... -f flac pipe:1 > out`:
    no seek table, and where it encodes, no total."""
    with open(out, "wb") as f:
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *map(str, args), "-f", "flac",
                        "pipe:1"], check=True, stdout=f)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Case -> (path, reference decode)."""
    d = tmp_path_factory.mktemp("flac_long")
    ffmpeg("-f", "lavfi", "-i", SIGNAL, "-c:a", "pcm_s16le", d / "src.wav")
    out = {"ffmpeg": d / "ffmpeg.flac", "flac CLI": d / "cli.flac"}
    ffmpeg("-i", d / "src.wav", "-c:a", "flac", out["ffmpeg"])
    run("flac", "-s", "-f", d / "src.wav", "-o", out["flac CLI"])
    out["pipe"] = d / "pipe.flac"
    to_pipe(out["pipe"], "-i", d / "src.wav", "-c:a", "flac")
    # Stream copies keep the source's stream info (and its total).
    out["flac CLI copied to a pipe"] = d / "cli_pipe.flac"
    to_pipe(out["flac CLI copied to a pipe"], "-i", out["flac CLI"], "-c", "copy")
    out["cut ss 7"] = d / "cut.flac"
    ffmpeg("-ss", "7", "-i", out["ffmpeg"], "-c", "copy", out["cut ss 7"])
    out["cut ss 7 to a pipe"] = d / "cut_pipe.flac"
    to_pipe(out["cut ss 7 to a pipe"], "-ss", "7", "-i", out["ffmpeg"], "-c", "copy")
    listing = d / "list.txt"
    listing.write_text(f"file '{out['ffmpeg']}'\nfile '{out['cut ss 7']}'\n")
    out["whole + its cut"] = d / "joined.flac"
    ffmpeg("-f", "concat", "-safe", "0", "-i", listing, "-c", "copy", out["whole + its cut"])
    out["whole + its cut to a pipe"] = d / "joined_pipe.flac"
    to_pipe(out["whole + its cut to a pipe"], "-f", "concat", "-safe", "0", "-i", listing,
            "-c", "copy")
    out["a frame repeated"] = d / "repeated.flac"
    data, frames = out["ffmpeg"].read_bytes(), ffprobe_packets(out["ffmpeg"])
    at, to = frames[len(frames) // 2][2], frames[len(frames) // 2 + 1][2]
    out["a frame repeated"].write_bytes(data[:to] + data[at:])
    quiet = d / "quiet.flac"
    ffmpeg("-i", d / "src.wav", "-af", "volume=0:enable='lt(t,2)'", "-c:a", "flac", quiet)
    assert int.from_bytes(quiet.read_bytes()[12:15], "big") < 64  # its smallest frame
    for name, src, first, second in [("halves joined back", out["ffmpeg"], "20", "20"),
                                     ("a stretch cut out", quiet, "10", "20")]:
        ffmpeg("-t", first, "-i", src, "-c", "copy", d / "to.flac")
        ffmpeg("-ss", second, "-i", src, "-c", "copy", d / "from.flac")
        listing.write_text(f"file '{d / 'to.flac'}'\nfile '{d / 'from.flac'}'\n")
        out[name] = d / f"{name.replace(' ', '_')}.flac"
        ffmpeg("-f", "concat", "-safe", "0", "-i", listing, "-c", "copy", out[name])
    for path in out.values():
        assert path.stat().st_size > 5 << 19  # past the streams searched whole (2 MiB)
    head = out["pipe"].read_bytes()
    assert head[21] & 0x0F == 0 and head[22:26] == bytes(4)  # no total stated
    decoded = {k: (v, ffmpeg_decode(v)) for k, v in out.items()}
    for name in EDITS:
        # The stream info is the source's, its frames are not.
        stated = int.from_bytes(out[name].read_bytes()[21:26], "big") & ((1 << 36) - 1)
        assert stated == SECONDS * RATE and decoded[name][1].shape[1] != stated, name
    return decoded


EDITS = ["a frame repeated", "halves joined back", "a stretch cut out"]
CASES = ["ffmpeg", "flac CLI", "pipe", "flac CLI copied to a pipe", "cut ss 7", "cut ss 7 to a pipe",
         "whole + its cut", "whole + its cut to a pipe", *EDITS]


@pytest.mark.parametrize("case", CASES)
def test_every_road_reads_as_the_cli(files, case):
    path, ref = files[case]
    reads, lengths = road_reads(path)
    reads["serial"] = np.atleast_2d(_audio.load(str(path), serial=True)[0])
    n = ref.shape[1]
    assert lengths == {k: n for k in lengths}, case
    for road, y in reads.items():
        assert y.shape == ref.shape and np.array_equal(y, ref), (case, road)


@pytest.mark.parametrize("case", CASES)
def test_windows_and_seeks_land_where_the_whole_decode_has_them(files, case):
    path, ref = files[case]
    n = ref.shape[1]
    starts = [0, 4095, 4096, RATE * 7 - 1, n // 2 + 17, n - RATE, n - 100]
    for backend in ("built-in", "libav"):
        kw = {"backend": "libav"} if backend == "libav" else {}
        for start in starts:
            y = _audio.load(str(path), offset=start / RATE, duration=2.0, **kw)[0]
            assert np.array_equal(np.atleast_2d(y), ref[:, start:start + 2 * RATE]), \
                (case, backend, start)
    for stream in (0, -1):
        s = _audio.AudioStream(str(path), stream=stream)
        assert s.length == n
        for pos in [*starts[::-1], n]:
            assert s.seek(pos), (case, stream, pos)
            y = np.atleast_2d(s.read(5000))
            assert np.array_equal(y, ref[:, pos:pos + 5000]), (case, stream, pos)


def last_seek_point(data):
    """The sample of a flac CLI file's last seek point (its table follows
    the stream info)."""
    assert data[42] & 0x7F == 3
    size = int.from_bytes(data[43:46], "big")
    return int.from_bytes(data[46 + size - 18:46 + size - 10], "big")


@pytest.mark.parametrize("case,where", [("ffmpeg", "middle"), ("flac CLI", "middle"),
                                        ("flac CLI", "after the last seek point")])
def test_a_frame_removed_whole(files, tmp_path, case, where):
    # The stream goes on with the next frame, as the CLI decodes it: without
    # a seek table every header is read; before a table's last point that
    # point no longer names its frame, and after it the frames there are
    # searched.
    src, ref = files[case]
    data = src.read_bytes()
    frames = ffprobe_packets(src)
    if where == "middle":
        k = len(frames) // 2
    else:
        k = next(i for i, f in enumerate(frames) if f[0] > last_seek_point(data)) + 2
        assert k < len(frames) - 2
    first, count, at = frames[k]
    path = tmp_path / "removed.flac"
    path.write_bytes(data[:at] + data[frames[k + 1][2]:])
    want = ffmpeg_decode(path)
    assert want.shape[1] == ref.shape[1] - count
    reads, lengths = road_reads(path)
    assert lengths == {r: want.shape[1] for r in lengths}, (case, where)
    for road, y in reads.items():
        assert y.shape == want.shape and np.array_equal(y, want), (case, where, road)
    for start in (first - 3000, first + 100):
        y = _audio.load(str(path), offset=start / RATE, duration=1.0)[0]
        assert np.array_equal(np.atleast_2d(y), want[:, start:start + RATE]), (case, where, start)
