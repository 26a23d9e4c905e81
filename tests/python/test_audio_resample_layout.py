"""resample takes (frames, channels): load's (channels, frames) result handed
to it as it is, and any array of more channels than a file holds, is
refused before anything is allocated, the layout named (10 minutes of
stereo had been set up as 26 million channels: 18 GB, or a segmentation
fault under an address-space limit; (2, 4410) came back as (1, 4410)).
Under an address-space limit no conversion crashes: a shortage is a
MemoryError (soxr leaves its own allocations unchecked)."""
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from orvane import _audio

LAYOUT = re.escape("orvane: resample takes (frames, channels); got ")


@pytest.mark.parametrize("shape", [(2, 4410), (1, 1025), (2, 44100)])
def test_load_layout_is_refused_naming_the_layout(shape):
    x = np.zeros(shape, np.float32)
    with pytest.raises(ValueError, match=LAYOUT + re.escape(
            f"{shape[0]} frames of {shape[1]} channels, more than the 1024 a file holds "
            "(load returns (channels, frames): pass its transpose)")):
        _audio.resample(x, 44100, 16000)


def test_the_transpose_and_the_most_channels_convert():
    t = np.arange(4410) / 44100
    x = np.stack([np.sin(2 * np.pi * 440 * t), np.cos(2 * np.pi * 440 * t)]).astype(np.float32)
    y, sr = _audio.resample(x.T, 44100, 16000)
    assert sr == 16000 and y.shape == (1600, 2)
    wide = np.repeat(x[:1].T, 1024, axis=1)
    z, _ = _audio.resample(wide, 44100, 16000)
    assert z.shape == (1600, 1024)
    np.testing.assert_array_equal(z[:, 1023], y[:, 0])


CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from orvane import _audio
    frames, channels, out_sr = (int(a) for a in sys.argv[1:4])
    try:
        x = np.zeros((frames, channels), np.float32)
        y, _ = _audio.resample(x, 44100, out_sr)
        print("ok", y.shape)
    except (ValueError, MemoryError) as e:
        print(type(e).__name__, e)
""")


def run_limited(limit_kb, *args):
    cmd = f'ulimit -v {limit_kb}; exec "$0" -c "$1" "${{@:2}}"'
    return subprocess.run(["bash", "-c", cmd, sys.executable, CHILD, *map(str, args)],
                          capture_output=True, text=True, timeout=300)


def test_load_layout_of_ten_minutes_raises_under_a_limit():
    r = run_limited(4_000_000, 2, 26_460_000, 16000)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith("ValueError orvane: resample takes (frames, channels)")


# (address-space limit in KiB, frames, channels, output rate): sizes whose
# arrays fit and whose conversion in soxr does or does not.
LIMITED = [(lim, f, c, o) for lim in (1_000_000, 1_500_000, 2_000_000)
           for f, c, o in ((100_000, 1024, 16000), (100_000, 1024, 44100),
                           (10_000, 1024, 96000), (2_000_000, 64, 16000))]


@pytest.mark.parametrize("limit,frames,channels,out_sr", LIMITED)
def test_no_crash_under_an_address_space_limit(limit, frames, channels, out_sr):
    r = run_limited(limit, frames, channels, out_sr)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith(("ok", "MemoryError")), r.stdout
