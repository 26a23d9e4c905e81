"""Files replaced under their path while they are read: rewritten in place
with their size and modification time as they were (a file system whose
timestamps move in whole seconds, or a rewrite within one tick), and
renamed over the path from several threads (a new file may take the inode
number a replaced one freed, within one timestamp step).  Every reading
comes from one file's bytes: each load, window, stream and length is one
of the two files', never a mix.  The two files are as long and as large
(zeros after the shorter one's stream): a joined stream, whose frame
numbers (or timestamps) restart at the join, and one stream of another
chirp; each is long enough for load's parallel parts.  FLAC files are read
on the built-in roads and FFmpeg's (backend="libav"); Opus and M4A files,
which only FFmpeg's road reads, on every road: its demuxer reads the
mapping the road reads the stream's layout from."""
import os
import threading

import numpy as np
import pytest

from audio_fixtures import chirp_input, ffmpeg, ffmpeg_decode, mp4_edit_frames, read_all
from orvane import _audio

SECONDS = 4
# Extension -> (rate, encoder arguments, largest difference from the CLI's
# decode, as windows of lossy streams are held to elsewhere): FLAC is read
# by the built-in decoder, Opus (Ogg) and AAC (MP4)
# only by FFmpeg's road.
FORMATS = {
    "flac": (44100, ("-c:a", "flac"), 0.0),
    "opus": (48000, ("-c:a", "libopus", "-b:a", "64k"), 1e-4),
    "m4a": (44100, ("-c:a", "aac", "-b:a", "96k"), 1e-4),
}


@pytest.fixture(scope="module", params=sorted(FORMATS))
def two(request, tmp_path_factory):
    """(extension, rate, tolerance, [(bytes, the CLI's decode)] of the
    joined and the single stream)."""
    ext = request.param
    rate, enc, tol = FORMATS[ext]
    d = tmp_path_factory.mktemp(f"replaced_{ext}")
    half = SECONDS // 2
    for k in range(2):
        ffmpeg("-f", "lavfi", "-i", f"sine=f={300 + 200 * k}:d={half}:r={rate}", *enc,
               d / f"half{k}.{ext}")
    (d / "list.txt").write_text("".join(f"file '{d / f'half{k}.{ext}'}'\n" for k in range(2)))
    ffmpeg("-f", "concat", "-safe", "0", "-i", d / "list.txt", "-c", "copy", d / f"joined.{ext}")
    ffmpeg(*chirp_input(rate, 1, seconds=SECONDS), *enc, d / f"single.{ext}")
    data = [(d / n).read_bytes() for n in (f"joined.{ext}", f"single.{ext}")]
    size = max(len(b) for b in data)
    out = []
    for k, b in enumerate(data):
        path = d / f"padded{k}.{ext}"
        path.write_bytes(b + bytes(size - len(b)))
        ref = ffmpeg_decode(path)
        if ext == "m4a" and k == 1:
            # The CLI decodes an encoder's end trim through; the file's edit
            # ends the stream before it.
            ref = ref[:, :mp4_edit_frames(path, rate)]
        out.append((path.read_bytes(), ref))
    if ext == "flac":
        assert out[0][1].shape == out[1][1].shape == (1, rate * SECONDS)
    n = min(ref.shape[1] for _, ref in out)
    assert n >= rate * SECONDS - rate // 10
    assert np.abs(out[0][1][:, :n] - out[1][1][:, :n]).max() > 0.1
    return ext, rate, tol, out


def window_start(rate):
    """The first frame of the window read: just before the join."""
    return rate * SECONDS // 2 - 3000


def readings(path, rate):
    """(name, samples or length) of each road that reads the path."""
    p = str(path)
    s = _audio.AudioStream(p)
    out = [("info", _audio.info(p)["frames"]),
           ("load", _audio.load(p)[0]),
           ("load serial", _audio.load(p, serial=True)[0]),
           ("window", _audio.load(p, offset=window_start(rate) / rate, duration=0.25)[0]),
           ("load_overlapped", _audio.load_overlapped(p, rate)[0]),
           ("AudioStream", read_all(s, 10007)),
           ("AudioStream.length", s.length),
           ("load libav", _audio.load(p, backend="libav")[0])]
    s.seek(rate)
    out.append(("AudioStream seek", s.read(rate // 2)))
    return out


def whose(name, got, two):
    """The files a reading equals (a length may be both's)."""
    _, rate, tol, files = two
    out = set()
    for k, (_, ref) in enumerate(files):
        if name.endswith("length") or name == "info":
            if got == ref.shape[1]:
                out.add(k)
            continue
        want = ref
        if name == "window":
            want = ref[:, window_start(rate):][:, :rate // 4]
        elif name == "AudioStream seek":
            want = ref[:, rate:rate + rate // 2]
        got = np.atleast_2d(got)
        if got.shape == want.shape and np.abs(got - want).max(initial=0.0) <= tol:
            out.add(k)
    return out


def test_a_file_rewritten_in_place_with_its_timestamp_reads_as_its_new_bytes(two, tmp_path):
    ext, rate, _, files = two
    path = tmp_path / f"rewritten.{ext}"
    path.write_bytes(files[0][0])
    st = os.stat(path)

    def rewrite(data):
        with open(path, "r+b") as f:
            f.write(data)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

    for k in range(12):
        # The other file read a moment before: within one timestamp step
        # the file looks as it did then.
        rewrite(files[1 - k % 2][0])
        assert _audio.info(str(path))["frames"] == files[1 - k % 2][1].shape[1]
        rewrite(files[k % 2][0])
        assert os.stat(path).st_size == st.st_size
        for name, got in readings(path, rate):
            assert k % 2 in whose(name, got, two), (k, name)


def test_files_renamed_over_one_path_from_several_threads_read_whole(two, tmp_path):
    ext, rate, _, files = two
    path = tmp_path / f"renamed.{ext}"
    path.write_bytes(files[0][0])
    stop = threading.Event()
    faults = []

    def writer(w):
        for k in range(100000):  # until the readers are done
            if stop.is_set():
                return
            tmp = tmp_path / f"tmp{w}.{ext}"
            tmp.write_bytes(files[(k + w) % 2][0])
            os.replace(tmp, path)

    def reader(r):
        for _ in range(30):
            try:
                faults.extend((r, name) for name, got in readings(path, rate)
                              if not whose(name, got, two))
            except Exception as e:  # a failure is a fault too, not a lost thread
                faults.append((r, repr(e)))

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
