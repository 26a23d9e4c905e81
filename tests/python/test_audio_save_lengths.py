"""What the package writes loads back whole: every container and codec that
save, save_bytes and AudioWriter produce, empty and at lengths that are not a
multiple of the codec's frame, at three rates, gives exactly the frames written on
every road (load, load_bytes, info, info_bytes, AudioStream's length and
what it reads), and libsndfile reads the same length where it reads the
format; also through AudioWriter's resampling, which gives the frames its
input makes at the file's rate.

References: the input itself for lossless codecs (to 16-bit steps: the WAV
writer truncates); for lossy codecs the decode of one road, which must hold
the input in place (no delay left in front: the error at lag 0 is small
against the signal).  Opus decodes at 48 kHz whatever rate it was given:
there the frames written are counted at 48 kHz."""
import subprocess

import numpy as np
import pytest
import soundfile as sf

from audio_fixtures import roads_agree
from orvane import _audio

COMMON = (22050, 44100, 48000)
OPUS = (16000, 24000, 48000)
# extension -> (rates, lossless)
FORMATS = {
    "wav": (COMMON, True),
    "flac": (COMMON, True),
    "oga": (COMMON, True),       # FLAC in Ogg
    "aiff": (COMMON, True),
    "caf": (COMMON, True),
    "wv": (COMMON, True),
    "au": (COMMON, True),
    "w64": (COMMON, True),
    "ogg": (COMMON, False),      # Vorbis
    "opus": (OPUS, False),
    "webm": (OPUS, False),       # Opus
    "mp3": (COMMON, False),
    "mka": (COMMON, False),      # Vorbis
    "m4a": (COMMON, False),      # AAC
    "mp4": (COMMON, False),
    "mov": (COMMON, False),
}
# None; one frame; one past a frame of 1152 (MP3), 1024 (AAC) or 960
# (Opus); 1.2345 s at 44.1 kHz.
LENGTHS = (0, 1, 1153, 54441)
ROADS = ("save", "save_bytes", "AudioWriter", "AudioWriter in_sr")
# The resampling writer's input rate: its n frames make n * sr / IN_SR at
# the file's rate, rounded (halves up).
IN_SR = 32000
# Formats libsndfile reads too: its length is a second opinion on the file.
SNDFILE = {"wav", "flac", "aiff", "caf", "au", "w64", "ogg", "opus", "mp3"}
# An empty WavPack stream is refused (below).
CASES = [(ext, sr, n, road) for ext, (rates, _) in FORMATS.items() for sr in rates
         for n in LENGTHS for road in ROADS if (ext, n) != ("wv", 0)]
# libsndfile reads no empty Opus file, and takes a FLAC stream info's length
# of 0 for an unknown length.
SNDFILE_EMPTY = SNDFILE - {"opus", "flac"}


def signal(frames, sr):
    t = np.arange(frames) / sr
    return np.array([0.5 * np.sin(2 * np.pi * 440 * t), 0.4 * np.sin(2 * np.pi * 1250 * t)],
                    np.float32)


def written(tmp_path, ext, x, sr, road):
    """The file a writer road makes from x (at IN_SR for the resampling
    writer)."""
    path = tmp_path / f"out.{ext}"
    if road == "save":
        _audio.save(str(path), x, sr, ext)
    elif road == "save_bytes":
        path.write_bytes(_audio.save_bytes(x, sr, ext))
    else:
        in_sr = IN_SR if road == "AudioWriter in_sr" else 0
        w = _audio.AudioWriter(str(path), sr, x.shape[0], ext, in_sr=in_sr)
        for a, b in ((0, 1), (1, 1000), (1000, 1001), (1001, x.shape[1])):
            w.write(x[:, a:b])
        w.close()
    return path


@pytest.mark.parametrize("ext,sr,n,road", CASES)
def test_loads_back_the_frames_written(tmp_path, ext, sr, n, road):
    resampled = road == "AudioWriter in_sr"
    x = signal(n, IN_SR if resampled else sr)
    path = written(tmp_path, ext, x, sr, road)
    what = (ext, sr, n, road)
    if resampled:
        n = (n * sr + IN_SR // 2) // IN_SR
    if ext in (SNDFILE if n else SNDFILE_EMPTY):
        assert sf.info(str(path)).frames == n, what
    if FORMATS[ext][1] and not resampled:
        roads_agree(path, x, 2.0 / 32768, what)
        return
    y, rate = _audio.load(str(path))
    ref = np.atleast_2d(y)
    assert rate == (48000 if FORMATS[ext][0] is OPUS else sr), what
    assert ref.shape == (2, n * rate // sr), what
    if n > 20000 and rate == sr and not resampled:
        mid = slice(2000, n - 2000)
        err = ref[:, mid] - x[:, mid]
        assert 10 * np.log10(np.sum(x[:, mid] ** 2) / np.sum(err ** 2)) > 15, what
    roads_agree(path, ref, 1e-6, what)


@pytest.mark.parametrize("channels,frames,ok", [
    (1, 0, True), (2, 0, True), (1, 1, False), (1, 15, False), (1, 16, True), (2, 7, False), (2, 8, True), (8, 1, False),
    (8, 2, True), (2, 46080 + 1, False), (2, 46080 + 8, True)])
@pytest.mark.parametrize("road", ROADS[:3])
def test_tta_refuses_a_last_block_its_encoder_would_overrun(tmp_path, channels, frames, ok,
                                                            road):
    # FFmpeg's TTA encoder aborts the process on a last block of a few
    # loud samples (46,080 frames to a block at 44.1 kHz); such a length is
    # refused and an existing file stays.  Others load back whole (in the
    # encoder's first sample format, 8-bit), none as a header stating no
    # samples.
    x = np.where(np.arange(frames) % 2 == 0, 1.0, -1.0).astype(np.float32)[None]
    x = np.repeat(x, channels, axis=0)
    path = tmp_path / "out.tta"
    if ok:
        roads_agree(written(tmp_path, "tta", x, 44100, road), x, 1.0 / 128, road)
        return
    path.write_bytes(b"kept")
    msg = (f"orvane/libav-write: tta cannot end on a last block of {frames % 46080} of 46080 "
           "frames; add or drop a few frames")
    with pytest.raises(RuntimeError) as e:
        written(tmp_path, "tta", x, 44100, road)
    assert str(e.value) == msg
    assert path.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.tta"]


@pytest.mark.parametrize("road", ROADS[:3])
def test_a_one_frame_mp2_file_loads_back(tmp_path, road):
    # libmpg123 and FFmpeg take a first MPEG audio frame only where they
    # find another behind it; the package writes one frame for up to 1152
    # samples, which MP2 (stating no length) loads whole on every road.  Its
    # decode is the first frame's of a longer file that starts with the
    # same 1152 samples: layer II frames stand alone.
    x = signal(1000, 44100)
    longer = np.concatenate([x, np.zeros((2, 152), np.float32), signal(3000, 44100)], axis=1)
    ref = np.atleast_2d(_audio.load(str(written(tmp_path, "mp2", longer, 44100, "save")))[0])
    path = written(tmp_path, "mp2", x, 44100, road)
    assert path.stat().st_size < 1500  # one frame
    roads_agree(path, ref[:, :1152], 1e-6, road)
    assert np.abs(ref[:, :1152]).max() > 0.3


@pytest.mark.parametrize("ext,demuxer", [("aac", "aac"), ("ac3", "ac3")])
@pytest.mark.parametrize("n", [1, 1000])
@pytest.mark.parametrize("road", ROADS[:3])
def test_a_short_stream_of_bare_frames_loads_on_every_road(tmp_path, ext, demuxer, n, road):
    # FFmpeg's probe takes ADTS or AC-3 bytes for such a stream only after
    # more frames than a short signal makes (one to three); all of them
    # load, as the ffmpeg CLI decodes them when told the format.
    path = written(tmp_path, ext, signal(n, 44100), 44100, road)
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", demuxer, "-i", str(path),
                          "-f", "f32le", "-"], check=True, capture_output=True).stdout
    ref = np.frombuffer(raw, np.float32).reshape(-1, 2).T
    assert ref.shape[1] >= n
    roads_agree(path, ref, 1e-6, (ext, n, road))


@pytest.mark.parametrize("ext", ["ra", "wma", "mkv", "m4b", "aifc", "ircam"])
@pytest.mark.parametrize("road", ROADS[:3])
def test_other_containers_load_an_empty_save_as_empty(tmp_path, ext, road):
    # Containers outside the table: what they write of no samples loads as
    # none on every road (RealMedia's header had stated an hour).
    path = written(tmp_path, ext, np.zeros((2, 0), np.float32), 48000, road)
    assert _audio.info(str(path))["samplerate"] == 48000
    roads_agree(path, np.zeros((2, 0), np.float32), 0.0, (ext, road))


@pytest.mark.parametrize("sr", [22050, 48000])
@pytest.mark.parametrize("n", [1000, 54441])
@pytest.mark.parametrize("road", ROADS[:3])
def test_wma_keeps_every_sample_written_in_place(tmp_path, sr, n, road):
    # A WMA decoder gives nothing for a stream's first frame and completes a
    # frame only with the next: every sample written comes back in place
    # (the first 2048 frames at 48 kHz had been lost, the last faded), with
    # at most two frames of silence after them, which ASF cannot state.
    x = signal(n, sr)
    path = written(tmp_path, "wma", x, sr, road)
    y = np.atleast_2d(_audio.load(str(path))[0])
    frame = 1024 if sr <= 22050 else 2048
    assert n <= y.shape[1] <= n + 2 * frame
    err = y[:, :n] - x
    assert 10 * np.log10(np.sum(x ** 2) / np.sum(err ** 2)) > 15
    assert np.abs(y[:, n:]).max(initial=0) < 0.2


def flip_tta_rate(b):
    return b[:10] + bytes([b[10] ^ 1]) + b[11:]


@pytest.mark.parametrize("ext,damage", [
    ("ogg", lambda b: b[:-1]), ("opus", lambda b: b[:-1]), ("oga", lambda b: b[:-1]),
    ("webm", lambda b: b[:-1]), ("mka", lambda b: b + b"\0"), ("tta", flip_tta_rate)])
def test_a_damaged_empty_file_is_not_taken_for_an_empty_stream(tmp_path, ext, damage):
    # A file of headers alone reads as empty only whole: cut inside its last
    # page or element, with bytes after its segment, or with a header that
    # fails its CRC, every road refuses it as before.
    path = written(tmp_path, ext, np.zeros((2, 0), np.float32), 48000, "save")
    path.write_bytes(damage(path.read_bytes()))
    data = path.read_bytes()
    for road in (lambda: _audio.load(str(path)), lambda: _audio.load_bytes(data),
                 lambda: _audio.info(str(path)), lambda: _audio.info_bytes(data),
                 lambda: _audio.AudioStream(str(path))):
        with pytest.raises(RuntimeError):
            road()


@pytest.mark.parametrize("ext", ["aac", "ac3", "mp2", "wv", "voc"])
@pytest.mark.parametrize("road", ROADS)
def test_an_empty_stream_is_refused_where_only_frames_describe_it(tmp_path, ext, road):
    # Bare encoded frames (ADTS, AC-3, MP2), WavPack and Creative Voice
    # blocks carry the rate and channels; with none the file would be empty
    # or a tag or header alone, which nothing opens.  The save is refused and an existing file stays.
    path = tmp_path / f"out.{ext}"
    path.write_bytes(b"kept")
    muxer = {"aac": "adts"}.get(ext, ext)
    with pytest.raises(RuntimeError) as e:
        written(tmp_path, ext, np.zeros((2, 0), np.float32), 48000, road)
    assert str(e.value).startswith(f"orvane/libav-write: {muxer} cannot hold an empty stream: ")
    assert path.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]


# Channel k of the input is channel k of every read; libsndfile reads
# Vorbis and Opus in their own order (front centre second), its k-th
# channel the input's VORBIS_ORDER[channels][k].
VORBIS_ORDER = {3: [0, 2, 1], 4: [0, 1, 2, 3], 5: [0, 2, 1, 3, 4], 6: [0, 2, 1, 4, 5, 3],
                7: [0, 2, 1, 5, 6, 4, 3], 8: [0, 2, 1, 6, 7, 4, 5, 3]}
MULTI = ["wav", "flac", "oga", "aiff", "caf", "wv", "w64", "ogg", "opus", "webm", "mka",
         "m4a"]


def placed(y, x):
    """For each channel of y, the channel of x it carries (correlation
    above 0.95), or -1."""
    c = np.corrcoef(np.vstack([y[:, 2000:-2000], x[:, 2000:-2000]]))[:len(y), len(y):]
    return [int(np.argmax(r)) if r.max() > 0.95 else -1 for r in c]


@pytest.mark.parametrize("channels", [3, 4, 5, 6, 7, 8])
@pytest.mark.parametrize("ext", MULTI)
def test_channels_come_back_in_their_places(tmp_path, ext, channels):
    # Low tones, each channel its own, that an LFE channel's low pass keeps.
    n, sr = 24000, 48000
    t = np.arange(n) / sr
    x = np.array([0.4 * np.sin(2 * np.pi * (31 + 9 * c) * t) for c in range(channels)],
                 np.float32)
    path = written(tmp_path, ext, x, sr, "save")
    y = np.atleast_2d(_audio.load(str(path))[0])
    assert y.shape == x.shape
    assert placed(y, x) == list(range(channels))
    roads_agree(path, y, 0.0, (ext, channels))
    if ext in ("ogg", "opus"):
        z = sf.read(str(path), always_2d=True)[0].T
        assert placed(z, x) == VORBIS_ORDER[channels]
