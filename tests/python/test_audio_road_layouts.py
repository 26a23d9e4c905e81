"""Every road reads one layout of a file (its length, its parts and their
trims), whichever decoder it runs: load, load_bytes, load_overlapped, info,
info_bytes, AudioStream (length, reads and seeks) and load(backend="libav")
side by side, on files made here by stamping and joining:

- an MP3 whose Xing frame count was halved after encoding (the stream holds
  more than the tag says): all of its frames, the stream not ended at the
  stated count;
- MP3 files joined byte by byte, of one layout or of other rates and
  channels: each part as it decodes alone, its own encoder delay and padding
  trimmed, the later parts converted to the first one's rate and channels;
- a FLAC whose stream info states a rate its frames contradict: the frames
  as they are, under the stated rate (the first frame is no change of layout).

The references are independent of the package's decoders: the ffmpeg CLI's
decode of each part alone (FFmpeg honours LAME's gapless tag), converted with
the package's own downmix and resampler, and the WAV a FLAC was made from."""
import numpy as np
import pytest

from audio_fixtures import ffmpeg_decode, read_all, road_reads, run, sox
from orvane import _audio
from test_audio_chained_changes import converted

# name -> (rate, channels, seconds, sox synth).  Sweeps, so that a part out of
# place or drifting shows as a large error.
SOURCES = {
    "s44": (44100, 2, 0.5, ["sine", "200-4000", "sine", "5000-300"]),
    "m22": (22050, 1, 0.5, ["sine", "300-3000"]),
    "m24": (24000, 1, 0.7, ["sine", "300-3000"]),
    "s48": (48000, 2, 0.6, ["sine", "200-4000", "sine", "5000-300"]),
    "long": (44100, 2, 2.5, ["sine", "200-4000", "sine", "5000-300"]),
}
MP3_TOL = 1e-4   # libmpg123 and FFmpeg's decoder differ by a few 1e-6
FLAC_STATED = 1048575  # the largest rate the stream info's 20 bits hold


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    d = tmp_path_factory.mktemp("layouts")
    files = {}
    for name, (rate, ch, sec, synth) in SOURCES.items():
        wav = d / f"{name}.wav"
        sox(wav, rate, ch, ["-b", "16"], ["synth", str(sec), *synth, "gain", "-6"])
        run("lame", "--quiet", "-b", "64" if ch == 1 else "128", wav, d / f"{name}.mp3")
        files[name] = (wav, d / f"{name}.mp3")
    # Without a tag frame: no delay or padding of its own to trim.
    run("lame", "--quiet", "-t", "-b", "128", files["s44"][0], d / "s44t.mp3")
    files["s44t"] = (files["s44"][0], d / "s44t.mp3")
    return d, files


def halve_xing_count(data):
    """The bytes with the frame count of the LAME tag frame halved (a file
    edited or joined on after encoding)."""
    data = bytearray(data)
    at = max(data.find(b"Xing", 0, 200), data.find(b"Info", 0, 200))
    assert at > 0 and data[at + 7] & 1  # the frame count is stated
    count = int.from_bytes(data[at + 8:at + 12], "big")
    data[at + 8:at + 12] = (count // 2).to_bytes(4, "big")
    return bytes(data)


def stamp_flac_rate(data, rate):
    """The bytes with the stream info's 20-bit rate set to `rate`."""
    data = bytearray(data)
    assert data[:4] == b"fLaC" and data[4] & 0x7F == 0
    data[18] = rate >> 12 & 0xFF
    data[19] = rate >> 4 & 0xFF
    data[20] = (rate & 0xF) << 4 | data[20] & 0x0F
    return bytes(data)


def joined_mp3(made, names):
    d, files = made
    path = d / ("join_" + "_".join(names) + ".mp3")
    path.write_bytes(b"".join(files[n][1].read_bytes() for n in names))
    rate, ch = SOURCES[names[0]][:2]
    parts = [converted(ffmpeg_decode(files[n][1]), SOURCES[n.rstrip("t")][0], rate, ch)
             for n in names]
    return path, rate, np.concatenate(parts, axis=1), MP3_TOL


def case(made, name):
    """(path, rate every road states, reference (channels, frames), tolerance)."""
    d, files = made
    if name == "mp3 xing count halved":
        path = d / "xing_half.mp3"
        path.write_bytes(halve_xing_count(files["long"][1].read_bytes()))
        # The frames after the stated end are read as a file joined on after
        # encoding: the encoder padding goes where the tag says the stream
        # ends, the frames after it are kept whole (as the ffmpeg CLI reads
        # it, and as libmpg123 does on the built-in roads).
        ref = ffmpeg_decode(path)
        assert ref.shape == ffmpeg_decode(files["long"][1]).shape
        return path, 44100, ref, MP3_TOL
    if name == "mp3 joined, one layout":
        return joined_mp3(made, ["s44", "s44"])
    if name == "mp3 joined, a file without a tag frame after one with":
        # The first file ends where its tag frame's byte count says.
        return joined_mp3(made, ["s44", "s44t", "s44"])
    if name == "mp3 joined, 44.1 kHz stereo and 22.05 kHz mono":
        return joined_mp3(made, ["s44", "m22", "s44"])
    if name == "mp3 joined, 24 kHz mono and 48 kHz stereo":
        return joined_mp3(made, ["m24", "s48"])
    if name == "flac stream info rate contradicts the frames":
        flac = d / "f44.flac"
        run("flac", "-s", "-f", files["s44"][0], "-o", flac)
        path = d / "rate_stamped.flac"
        path.write_bytes(stamp_flac_rate(flac.read_bytes(), FLAC_STATED))
        ref = ffmpeg_decode(files["s44"][0])  # the lossless source
        return path, FLAC_STATED, ref, 0.0
    raise KeyError(name)


CASES = [
    "mp3 xing count halved",
    "mp3 joined, one layout",
    "mp3 joined, a file without a tag frame after one with",
    "mp3 joined, 44.1 kHz stereo and 22.05 kHz mono",
    "mp3 joined, 24 kHz mono and 48 kHz stereo",
    "flac stream info rate contradicts the frames",
]


@pytest.mark.parametrize("name", CASES)
def test_every_road_reads_one_layout(made, name):
    path, rate, ref, tol = case(made, name)
    n = ref.shape[1]
    reads, lengths = road_reads(path)
    table = {road: y.shape for road, y in reads.items()} | lengths
    assert all(v == n for v in lengths.values()), table
    for road, y in reads.items():
        assert y.shape == ref.shape, (road, table)
        assert np.abs(y - ref).max() <= tol, road
    for road in ("info", "info_bytes"):
        fn = _audio.info if road == "info" else _audio.info_bytes
        arg = str(path) if road == "info" else path.read_bytes()
        assert fn(arg)["samplerate"] == rate, road
    assert _audio.load(str(path), backend="libav")[1] == rate
    assert _audio.load_overlapped(str(path), 0)[1] == rate


@pytest.mark.parametrize("name", CASES)
def test_seeks_and_windows_follow_the_same_parts(made, name):
    path, rate, ref, tol = case(made, name)
    n = ref.shape[1]
    whole = np.atleast_2d(_audio.load(str(path))[0])
    # A seek into every part and back: the same samples as the whole read
    # (a converted part's resampler may round its last bit otherwise as it
    # is fed in other blocks).
    s = _audio.AudioStream(str(path))
    for f in (n * 2 // 3 + 17, n // 2 - 300, 5, n - 400, n):
        assert s.seek(f), f
        y = np.atleast_2d(s.read(1500))
        assert y.shape == whole[:, f:f + 1500].shape, f
        assert np.abs(y - whole[:, f:f + 1500]).max(initial=0) <= 1e-6, f
    # A window across the middle, where joined parts meet, through FFmpeg:
    # the same frames as load's (within the decoders' difference).
    a, k = n // 2 - 2000, 4000
    w = np.atleast_2d(_audio.load(str(path), offset=a / rate, duration=k / rate,
                                  backend="libav")[0])
    assert w.shape == (ref.shape[0], k)
    assert np.abs(w - whole[:, a:a + k]).max() <= tol
    # Read through a resampler, every road's length at the new rate.
    half = rate // 2
    y = np.atleast_2d(_audio.load_overlapped(str(path), half)[0])
    z = np.atleast_2d(_audio.load(str(path), sr=half)[0])
    assert y.shape == z.shape and np.abs(y - z).max() <= 1e-6
    r = _audio.AudioStream(str(path), sr=half)
    assert abs(r.length - z.shape[1]) <= 1 and read_all(r, 4099).shape == z.shape
