"""Writers and tag rewrites under faults: a full disk (a file size limit in
a child process), a directory that takes no new files, targets that are
not regular files and symbolic links.  Each case checks that the original
file is intact, that nothing is left behind and that the failure is
reported."""
import os
import shutil
import stat
import subprocess
import sys

import numpy as np
import pytest

from orvane import _audio

SR = 44100
TONE = (0.5 * np.sin(np.arange(SR) * 0.05)).astype(np.float32)


def child(code, *args, timeout=120):
    """Runs `code` in a fresh interpreter; (returncode, stdout, stderr)."""
    r = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                       text=True, timeout=timeout, env=dict(os.environ))
    return r.returncode, r.stdout, r.stderr


def listing(d):
    return sorted(os.listdir(d))


def original(path, container="wav"):
    """A valid file at `path`; its bytes."""
    _audio.save(str(path), TONE, SR, container)
    return path.read_bytes()


# Sets a file size limit (SIGXFSZ ignored, so writes fail with EFBIG
# instead of killing the process) of argv[1] bytes, then runs the body.
LIMITED = """
import resource, signal, sys
import numpy as np
from orvane import _audio
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = int(sys.argv[1])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
x = (0.5 * np.sin(np.arange(44100) * 0.05)).astype(np.float32)
"""

WRITER_BODY = LIMITED + """
target, container = sys.argv[2], sys.argv[3]
w = _audio.AudioWriter(target, 44100, 1, container)
for _ in range(300):
    try:
        w.write(x)
    except RuntimeError as e:
        print("write failed:", e)
        break
else:
    print("write never failed")
for _ in range(2):
    try:
        w.close()
        print("close: ok")
    except RuntimeError as e:
        print("close:", e)
del w
try:
    _audio.save(target, np.tile(x, 300), 44100, container)
    print("save: ok")
except RuntimeError as e:
    print("save:", e)
"""


@pytest.mark.parametrize("container", ["wav", "flac", "mp3", "ogg", "m4a"])
def test_writers_on_a_full_disk_leave_the_target(tmp_path, container):
    target = tmp_path / f"out.{container}"
    before = original(target, container)
    rc, out, err = child(WRITER_BODY, 65536, target, container)
    assert rc == 0, err  # no heap corruption, no abort
    assert "write failed:" in out
    # close reports that nothing was written, every time, and so does save.
    assert out.count(f"an earlier write failed; {target} was not written") == 2, out
    assert "save: orvane/" in out
    assert target.read_bytes() == before
    assert listing(tmp_path) == [target.name]


TAGS_BODY = LIMITED + """
path = sys.argv[2]
for call in (lambda: _audio.write_tags(path, {"title": "t" * 50}),
             lambda: _audio.write_cover(path, b"\\xff\\xd8\\xff" + bytes(4000), "image/jpeg")):
    try:
        call()
        print("ok")
    except RuntimeError as e:
        print("failed:", e)
"""


@pytest.mark.parametrize("container", ["wav", "flac", "mp3", "ogg", "m4a"])
def test_tag_writes_on_a_full_disk_leave_the_file(tmp_path, container):
    path = tmp_path / f"t.{container}"
    before = original(path, container)
    rc, out, err = child(TAGS_BODY, len(before) // 2, path, container)
    assert rc == 0, err
    assert out.splitlines() == [f"failed: orvane/tags: cannot write {path}: "
                                "File too large"] * 2, out
    assert path.read_bytes() == before
    assert listing(tmp_path) == [path.name]
    # Without the limit the same calls succeed and are read back.
    _audio.write_tags(str(path), {"title": "t" * 50})
    assert _audio.tags(str(path))["title"] == "t" * 50


def refuse_new_files(d):
    """Makes directory `d` refuse new entries; the undo function, or None
    when this process cannot (root ignores the mode bits; the immutable
    attribute needs a file system that has it)."""
    if os.geteuid() != 0:
        os.chmod(d, 0o555)
        return lambda: os.chmod(d, 0o755)
    if not shutil.which("chattr") or subprocess.run(["chattr", "+i", str(d)],
                                                    capture_output=True).returncode:
        return None
    return lambda: subprocess.run(["chattr", "-i", str(d)], check=True)


def test_directory_refusing_new_files_leaves_the_target(tmp_path):
    d = tmp_path / "locked"
    d.mkdir()
    target = d / "a.wav"
    before = original(target)
    mp3 = d / "b.mp3"
    mp3_before = original(mp3, "mp3")
    undo = refuse_new_files(d)
    if undo is None:
        pytest.skip("cannot make a directory refuse new files here")
    try:
        if os.access(d, os.W_OK) and os.geteuid() != 0:
            pytest.skip("the directory still takes new files")
        calls = [
            lambda: _audio.save(str(target), TONE, SR, "wav"),
            lambda: _audio.save(str(mp3), TONE, SR, "mp3"),
            lambda: _audio.AudioWriter(str(target), SR, 1, "wav"),
            lambda: _audio.AudioWriter(str(mp3), SR, 1, "mp3"),
            lambda: _audio.write_tags(str(target), {"title": "x"}),
            lambda: _audio.write_cover(str(mp3), b"\xff\xd8\xff" + bytes(100)),
        ]
        for call in calls:
            with pytest.raises(RuntimeError, match="no temporary file can be made beside it"):
                call()
        assert target.read_bytes() == before and mp3.read_bytes() == mp3_before
        assert listing(d) == ["a.wav", "b.mp3"]
    finally:
        undo()


def make_node(kind, d):
    """A FIFO, character device or symbolic link to a FIFO named n.wav in d."""
    p = d / "n.wav"
    if kind == "fifo":
        os.mkfifo(p)
    elif kind == "chardev":
        if os.geteuid() != 0:
            pytest.skip("making a device node needs root")
        try:  # the null device's numbers: writing to it would be harmless
            os.mknod(p, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("device nodes cannot be made here")
    else:
        os.mkfifo(d / "fifo")
        os.symlink("fifo", p)
    return p


def node_state(p):
    st = os.lstat(p)
    return stat.S_IFMT(st.st_mode), st.st_rdev


# Every call on the node runs in a child: before the fix a FIFO blocked the
# open until a writer came, which must fail the test, not hang it.
NODE_BODY = """
import sys
import numpy as np
from orvane import _audio
p = sys.argv[1]
x = np.zeros(100, np.float32)
calls = [lambda: _audio.save(p, x, 44100, "wav"), lambda: _audio.save(p, x, 44100, "flac"),
         lambda: _audio.AudioWriter(p, 44100, 1, "wav"),
         lambda: _audio.AudioWriter(p, 44100, 1, "mp3"),
         lambda: _audio.write_tags(p, {"title": "x"}), lambda: _audio.write_cover(p, None),
         lambda: _audio.load(p), lambda: _audio.info(p), lambda: _audio.tags(p),
         lambda: _audio.cover(p), lambda: _audio.AudioStream(p),
         lambda: _audio.load_overlapped(p, 0), lambda: _audio.load_wav_planar(p, 0.0, -1.0),
         lambda: _audio.load(p, backend="libav")]
for call in calls:
    try:
        call()
        print("ok")
    except RuntimeError as e:
        print(e)
"""


@pytest.mark.parametrize("kind", ["fifo", "chardev", "symlink_to_fifo"])
def test_paths_that_are_not_regular_files_are_refused(tmp_path, kind):
    # Writers never replace the node with a regular file (as root, saving to
    # a device would have replaced it); inputs that must be mapped or seeked
    # are refused rather than waited on.
    p = make_node(kind, tmp_path)
    state, names = node_state(p), listing(tmp_path)
    rc, out, err = child(NODE_BODY, p)
    assert rc == 0, err
    lines = out.splitlines()
    assert len(lines) == 14
    for line in lines[:4]:  # the writers' own messages, with the reason
        assert line.startswith("orvane/") and f"cannot open {p}" in line, line
        assert line.endswith(": not a regular file"), line
    assert lines[4:] == [f"orvane: cannot open {p}: not a regular file"] * 10
    assert node_state(p) == state and listing(tmp_path) == names


def test_symlinks_to_regular_files_keep_the_link(tmp_path):
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    real = real_dir / "song.wav"
    original(real)
    link = tmp_path / "link.wav"
    os.symlink(real, link)
    y = np.stack([TONE, -TONE])
    _audio.save(str(link), y, SR, "wav", "FLOAT")
    assert os.path.islink(link) and os.readlink(link) == str(real)
    np.testing.assert_array_equal(_audio.load(str(real))[0], y)
    _audio.write_tags(str(link), {"title": "through the link"})
    assert os.path.islink(link)
    assert _audio.tags(str(real))["title"] == "through the link"
    assert listing(real_dir) == ["song.wav"] and listing(tmp_path) == ["link.wav", "real"]
    # A link to a file that does not exist yet: the file is made where the
    # link points.
    dangling = tmp_path / "later.wav"
    os.symlink("real/new.wav", dangling)
    _audio.save(str(dangling), TONE, SR, "wav")
    assert os.path.islink(dangling) and (real_dir / "new.wav").is_file()
    assert listing(real_dir) == ["new.wav", "song.wav"]


@pytest.mark.parametrize("tags,what", [
    ({"title": "a\udc80"}, "the value of 'title'"),
    ({"ti\udc80": "x"}, "a key"),
])
def test_tag_text_that_is_not_unicode_is_a_value_error(tmp_path, tags, what):
    data = original(tmp_path / "a.wav")
    with pytest.raises(ValueError, match=rf"^orvane: tags: {what} cannot be encoded as UTF-8$"):
        _audio.write_tags_bytes(data, tags)
    with pytest.raises(ValueError, match=r"^orvane: tags: "):
        _audio.write_tags(str(tmp_path / "a.wav"), tags)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's operator new aborts instead of throwing")
def test_memory_failures_name_what_was_allocated(tmp_path):
    path = tmp_path / "a.wav"
    original(path)
    code = (
        "import resource, sys\n"
        "from orvane import _audio\n"
        "used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()\n"
        "resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.RLIM_INFINITY))\n"
        "try:\n"
        "    _audio.load(sys.argv[1], sr=44100 * 4096)\n"
        "except MemoryError as e:\n"
        "    print(e)\n")
    rc, out, err = child(code, path)
    assert rc == 0, err
    assert out.strip() == f"orvane: out of memory for the samples of {path}"
