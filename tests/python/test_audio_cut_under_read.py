"""A file cut short by another process while it is mapped for reading: the
read fails with an error, the process lives on, and no zeros are handed
out as samples.  Each risky run is a child process, so that a regression
shows as a failed test rather than a dead test runner."""
import shutil
import signal
import subprocess
import sys

import pytest

CUT_MESSAGE = "was cut short while it was being read"


def run_child(code, *args, faulthandler=True):
    cmd = [sys.executable] + (["-X", "faulthandler"] if faulthandler else [])
    return subprocess.run(cmd + ["-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=120)


# Opens a stream, reads one block, cuts the file to `size` bytes and reads
# on to the end: prints the error it raised, or what it read instead.
# "later" enables Python's faulthandler only after a first file was mapped,
# so that it hooks SIGBUS after the module did.
STREAM_CUT = """
import faulthandler, os, sys
from orvane import _audio
path, size, fh = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if fh == "later":
    _audio.info(path)
    faulthandler.enable()
s = _audio.AudioStream(path)
first = s.read(4096)
assert first.shape[-1] == 4096 and abs(first).max() > 0.01
os.truncate(path, size)
try:
    n = 0
    while True:
        y = s.read(65536)
        if y.shape[-1] == 0:
            break
        n += y.shape[-1]
    print("read on:", n, "frames")
except RuntimeError as e:
    print("raised:", e)
"""


@pytest.mark.parametrize("name", ["s16.wav", "w64.wav", "rf64.wav", "s16.flac", "tag.mp3",
                                  "vbr.mp3", "opus.opus", "aac.m4a"])
@pytest.mark.parametrize("keep", ["100 bytes", "half"])
@pytest.mark.parametrize("fh", ["first", "later"])
def test_stream_read_after_cut_raises(audio_files, tmp_path, name, keep, fh):
    path = tmp_path / ("cut_" + name)
    shutil.copy(audio_files[name], path)
    size = 100 if keep == "100 bytes" else path.stat().st_size // 2
    r = run_child(STREAM_CUT, path, size, fh, faulthandler=fh == "first")
    assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
    assert f"raised: orvane: {path} {CUT_MESSAGE}" in r.stdout, r.stdout


# A SIGBUS that is not about a mapping of ours, with a stream open: sent by
# a process, or raised by a read past the end of another file's mapping.
FOREIGN_SIGBUS = """
import mmap, os, signal, sys
from orvane import _audio
path, how, other = sys.argv[1], sys.argv[2], sys.argv[3]
s = _audio.AudioStream(path)
s.read(1024)
if how == "kill":
    os.kill(os.getpid(), signal.SIGBUS)
else:
    with open(other, "wb") as f:
        f.write(b"x" * 3 * mmap.PAGESIZE)
    f = open(other, "rb")
    m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    os.truncate(other, 1)
    m[2 * mmap.PAGESIZE]
print("survived")
"""


@pytest.mark.parametrize("faulthandler", [True, False])
@pytest.mark.parametrize("how", ["kill", "fault"])
def test_foreign_sigbus_still_kills(audio_files, tmp_path, how, faulthandler):
    r = run_child(FOREIGN_SIGBUS, audio_files["s16.wav"], how, tmp_path / "other.bin",
                  faulthandler=faulthandler)
    assert r.returncode == -signal.SIGBUS, (r.returncode, r.stdout, r.stderr[-2000:])
    assert "survived" not in r.stdout
