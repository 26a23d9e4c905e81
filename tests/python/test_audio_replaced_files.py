"""A FLAC file replaced under its path while it is read: rewritten in place
with its size and modification time as they were (a file system whose
timestamps move in whole seconds, or a rewrite within one tick), and
renamed over the path from several threads (a new file may take the inode
number a replaced one freed, within one timestamp step).  Every reading
comes from one file's bytes: each load, window, stream and length is one
of the two files', never a mix.  The two files are as long and as large
(zeros after the shorter one's frames): a joined stream, whose frame
numbers restart at the join, and one stream of another chirp; each is long
enough for load's parallel parts.  FFmpeg's road (backend="libav") is read
in the rewrites but not in the renames: its demuxer opens the path once
more beside the mapping the road reads the stream's layout from."""
import os
import threading

import numpy as np
import pytest

from audio_fixtures import chirp_input, ffmpeg, ffmpeg_decode, read_all
from orvane import _audio

RATE = 44100
SECONDS = 4


@pytest.fixture(scope="module")
def two(tmp_path_factory):
    """[(bytes, the CLI's decode)] of the joined and the single stream."""
    d = tmp_path_factory.mktemp("replaced")
    half = SECONDS // 2
    for k in range(2):
        ffmpeg("-f", "lavfi", "-i", f"sine=f={300 + 200 * k}:d={half}:r={RATE}", "-c:a", "flac",
               d / f"half{k}.flac")
    (d / "list.txt").write_text("".join(f"file '{d / f'half{k}.flac'}'\n" for k in range(2)))
    ffmpeg("-f", "concat", "-safe", "0", "-i", d / "list.txt", "-c", "copy", d / "joined.flac")
    ffmpeg(*chirp_input(RATE, 1, seconds=SECONDS), "-c:a", "flac", d / "single.flac")
    data = [(d / n).read_bytes() for n in ("joined.flac", "single.flac")]
    size = max(len(b) for b in data)
    out = []
    for k, b in enumerate(data):
        path = d / f"padded{k}.flac"
        path.write_bytes(b + bytes(size - len(b)))
        out.append((path.read_bytes(), ffmpeg_decode(path)))
    assert out[0][1].shape == out[1][1].shape == (1, RATE * SECONDS)
    assert not np.array_equal(out[0][1], out[1][1])
    return out


def readings(path, libav=True):
    """(name, samples or length) of each road that reads the path; `libav`
    adds FFmpeg's road."""
    p = str(path)
    s = _audio.AudioStream(p)
    start = RATE * SECONDS // 2 - 3000
    out = [("info", _audio.info(p)["frames"]),
           ("load", _audio.load(p)[0]),
           ("load serial", _audio.load(p, serial=True)[0]),
           ("window", _audio.load(p, offset=start / RATE, duration=0.25)[0]),
           ("AudioStream", read_all(s, 10007)),
           ("AudioStream.length", s.length)]
    if libav:
        out.append(("load libav", _audio.load(p, backend="libav")[0]))
    return out


def whose(name, got, two):
    """The files a reading equals (a length may be both's)."""
    out = set()
    for k, (_, ref) in enumerate(two):
        if name.endswith("length") or name == "info":
            if got == ref.shape[1]:
                out.add(k)
            continue
        want = ref[:, RATE * SECONDS // 2 - 3000:][:, :RATE // 4] if name == "window" else ref
        if np.array_equal(np.atleast_2d(got), want):
            out.add(k)
    return out


def test_a_file_rewritten_in_place_with_its_timestamp_reads_as_its_new_bytes(two, tmp_path):
    path = tmp_path / "rewritten.flac"
    path.write_bytes(two[0][0])
    st = os.stat(path)

    def rewrite(data):
        with open(path, "r+b") as f:
            f.write(data)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    for k in range(12):
        # The other file read a moment before: within one timestamp step
        # the file looks as it did then.
        rewrite(two[1 - k % 2][0])
        assert _audio.info(str(path))["frames"] == RATE * SECONDS
        rewrite(two[k % 2][0])
        assert os.stat(path).st_size == st.st_size
        for name, got in readings(path):
            assert k % 2 in whose(name, got, two), (k, name)


def test_files_renamed_over_one_path_from_several_threads_read_whole(two, tmp_path):
    path = tmp_path / "renamed.flac"
    path.write_bytes(two[0][0])
    stop = threading.Event()
    faults = []

    def writer(w):
        for k in range(100000):  # until the readers are done
            if stop.is_set():
                return
            tmp = tmp_path / f"tmp{w}.flac"
            tmp.write_bytes(two[(k + w) % 2][0])
            os.replace(tmp, path)

    def reader(r):
        for _ in range(30):
            faults.extend((r, name) for name, got in readings(path, libav=False)
                          if not whose(name, got, two))

    writers = [threading.Thread(target=writer, args=(w,)) for w in range(2)]
    readers = [threading.Thread(target=reader, args=(r,)) for r in range(2)]
    for t in writers + readers:
        t.start()
    for t in readers:
        t.join()
    stop.set()
    for t in writers:
        t.join()
    assert not faults, faults[:8]
