"""Windows and seeks through FFmpeg against slices of one whole-file decode.

The signals are tones plus gated noise, so that every frame has content and
the Vorbis encoder switches block sizes (the case where Ogg packet times are
guessed); a few seconds span many Ogg pages.  Offsets sit on and around page
starts and packet starts, at 0, in the last second and past the end."""
import json
import math
import subprocess

import numpy as np
import pytest

from audio_fixtures import check_slice, ffmpeg
from orvane import _audio

SECONDS = 4


def signal(rate, channels):
    tones = ["0.2*sin(2*PI*440*t)+0.1*sin(2*PI*3100*t)", "0.2*sin(2*PI*660*t)"]
    gates = ["gt(mod(t\\,0.37)\\,0.3)", "gt(mod(t\\,0.29)\\,0.21)"]
    chans = [f"{tones[c]}+0.5*(random({c})-0.5)*{gates[c]}" for c in range(channels)]
    return ["-f", "lavfi", "-i", f"aevalsrc={'|'.join(chans)}:s={rate}:d={SECONDS}"]


# name -> (rate, channels, encoder arguments, tolerance).  AAC's
# noise substitution draws from a decoder-wide random state that no seek can
# restore, so the AAC files are made without it.
AAC = ["-c:a", "aac", "-aac_pns", "0", "-b:a", "128k"]
FILES = {
    "vorbis_44k_mono.ogg": (44100, 1, ["-c:a", "libvorbis"], 0.0),
    "vorbis_44k_stereo.ogg": (44100, 2, ["-c:a", "libvorbis"], 0.0),
    "vorbis_48k_mono.ogg": (48000, 1, ["-c:a", "libvorbis", "-q:a", "6"], 0.0),
    "vorbis_48k_stereo.ogg": (48000, 2, ["-c:a", "libvorbis"], 0.0),
    "vorbis_late.ogg": (44100, 2, ["-c:a", "libvorbis", "-output_ts_offset", "1.5"], 0.0),
    "opus.opus": (48000, 2, ["-c:a", "libopus", "-b:a", "96k"], 1e-4),
    "aac.m4a": (44100, 2, AAC, 1e-4),
    "aac_late.m4a": (48000, 1, AAC + ["-output_ts_offset", "0.7"], 1e-4),
    "aac.aac": (44100, 2, AAC, 1e-4),
    "vorbis.mkv": (48000, 2, ["-c:a", "libvorbis"], 0.0),
    "flac.ogg": (44100, 2, ["-c:a", "flac"], 0.0),
}
DURATIONS = [0.05, 0.3, 1.0, -1.0]


def packet_places(path):
    """(pts in samples, byte place) of every packet, from ffprobe."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
         "packet=pts,pos:stream=time_base,sample_rate,start_time", "-of", "json", str(path)],
        check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    st = info["streams"][0]
    num, den = map(int, st["time_base"].split("/"))
    rate = int(st["sample_rate"])
    start = float(st.get("start_time", 0) or 0)
    return [(round((int(p["pts"]) * num / den - start) * rate), int(p.get("pos", -1)))
            for p in info["packets"] if p.get("pts") not in (None, "N/A")]


def offsets_for(path, frames, rate, rng):
    """Sample offsets: page and packet starts with their neighbours, random
    ones, 0, the last second, the end and past it."""
    places = packet_places(path)
    pages = [t for i, (t, pos) in enumerate(places) if i == 0 or pos != places[i - 1][1]]
    packets = [t for t, _ in places]
    near = set()
    for t in list(rng.choice(pages, min(len(pages), 8), replace=False)) + list(rng.choice(packets, 8)):
        near.update(t + d for d in (-1, 0, 1, 448))
    picks = {0, 1, frames - rate, frames - 1000, frames - 1, frames, frames + 5000}
    picks.update(int(x) for x in rng.integers(1, frames, 16))
    picks.update(near)
    return sorted(s for s in picks if s >= 0)


@pytest.fixture(scope="session")
def window_file(tmp_path_factory):
    """name -> (path, (channels, frames) whole-file decode, rate), each file
    made and decoded once, when a test first asks for it."""
    d = tmp_path_factory.mktemp("windows")
    made = {}

    def get(name):
        if name not in made:
            rate, ch, enc, _ = FILES[name]
            ffmpeg(*signal(rate, ch), *enc, d / name)
            y, sr = _audio.load(str(d / name))
            made[name] = (d / name, np.atleast_2d(y), sr)
        return made[name]
    return get


def expected(whole, sr, s, dur):
    """The slice a window of offset s/sr and duration dur must hold: both ends
    at the sample nearest their time."""
    off = s / sr
    a = math.floor(off * sr + 0.5)
    b = whole.shape[1] if dur < 0 else math.floor((off + dur) * sr + 0.5)
    return whole[:, a:b]


@pytest.mark.parametrize("name", FILES)
def test_windows_are_slices_of_the_whole_decode(window_file, name):
    path, whole, sr = window_file(name)
    rate, ch, _, tol = FILES[name]
    assert (sr, whole.shape[0]) == (rate, ch)
    assert abs(whole.shape[1] - SECONDS * rate) < rate // 4
    rng = np.random.default_rng(len(name))
    data = path.read_bytes()
    for i, s in enumerate(offsets_for(path, whole.shape[1], sr, rng)):
        dur = DURATIONS[i % len(DURATIONS)]
        ref = expected(whole, sr, s, dur)
        # One decoder thread mostly: threads only cost time here.
        y, _ = _audio.load(str(path), offset=s / sr, duration=dur, threads=int(i % 4 != 0))
        check_slice(y, ref, tol, ("load", s, dur))
        if i % 3 == 0:
            y, _ = _audio.load_bytes(data, offset=s / sr, duration=dur)
            check_slice(y, ref, tol, ("load_bytes", s, dur))


@pytest.mark.parametrize("name", list(FILES))
def test_stream_seeks_land_on_the_sample(window_file, name):
    path, whole, sr = window_file(name)
    tol = FILES[name][3]
    rng = np.random.default_rng(len(name) + 1)
    offs = offsets_for(path, whole.shape[1], sr, rng)
    rng.shuffle(offs)  # back and forth, also right after the end was reached
    s = _audio.AudioStream(str(path))
    for k, f in enumerate(offs):
        assert s.seek(int(f))
        n = 700 + 37 * (k % 50)
        check_slice(s.read(n), whole[:, f:f + n], tol, ("seek", f))
        if k % 5 == 0:  # reading on after the first block
            check_slice(s.read(3000), whole[:, f + n:f + n + 3000], tol, ("read on", f))
    assert s.seek(0)
    check_slice(s.read(whole.shape[1] + 10), whole, tol, "from the start")
