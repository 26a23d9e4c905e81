"""Chained Ogg streams whose later links have another rate or channel count
decode whole on every road: each later link converted to the first link's
rate (the package's soxr resampler) and channels (the mean down to one, the
one channel copied up), and every length counts the converted frames.  The
reference is each link decoded alone by libsndfile (the Xiph decoders; the
16-bit source of a FLAC link), converted with the package's own `downmix` and `resample`.  Changes with no
rule, and links of another codec, fail on every road instead of ending the
stream early."""
import numpy as np
import pytest
import soundfile as sf

from audio_fixtures import ffmpeg, ffmpeg_decode, read_all, roads_agree
from orvane import _audio
from test_audio_stream_ends import source

# name -> (codec, rate, channels, frames).  Odd lengths, so that no link ends
# on a packet or page boundary.
LINKS = {
    "v16m": ("libvorbis", 16000, 1, 20011),
    "v22s": ("libvorbis", 22050, 2, 15013),
    "v48s": ("libvorbis", 48000, 2, 30011),
    "v48m": ("libvorbis", 48000, 1, 25013),
    "o1": ("libopus", 48000, 1, 19993),
    "o2": ("libopus", 48000, 2, 24007),
    "o6": ("libopus", 48000, 6, 9601),
    "f16m": ("flac", 16000, 1, 20011),
    "f44s": ("flac", 44100, 2, 15013),
    "a44s": ("aac", 44100, 2, 30011),
    "a48s": ("aac", 48000, 2, 20011),
    "a22m": ("aac", 22050, 1, 15013),
    "m44s": ("libmp3lame", 44100, 2, 30011),
    "m44m": ("libmp3lame", 44100, 1, 20011),
    "m22s": ("libmp3lame", 22050, 2, 15013),
    "m44l": ("libmp3lame", 44100, 2, 140009),  # long enough to decode in parallel
    "m22m": ("libmp3lame", 22050, 1, 15013),
    "m48s": ("libmp3lame", 48000, 2, 20011),
}
SUFFIX = {"aac": ".aac", "libmp3lame": ".mp3"}
CHAINS = {
    # speech at 16 kHz mono followed by a 48 kHz stereo sound, and back
    "vorbis rate and channels up": ["v16m", "v48s"],
    "vorbis rate and channels down": ["v48s", "v16m", "v48s"],
    "vorbis rate": ["v48s", "v22s"],
    "vorbis channels": ["v48m", "v48s", "v48m"],
    "opus channels up": ["o1", "o2"],
    "opus channels down": ["o2", "o1", "o2"],
    "opus six channels to one": ["o1", "o6"],
    "flac rate and channels": ["f44s", "f16m"],
    # no change: the decoder is emptied between links, and must hand out
    # every frame of the link before first
    "flac twice": ["f44s", "f44s"],
    "adts rate and back": ["a44s", "a48s", "a44s"],
    "adts rate and channels": ["a22m", "a44s"],
    # MP3 files joined byte by byte (a radio dump): each part from its own
    # first frame, its own gapless tag honoured, as decoded alone
    "mp3 channels": ["m44s", "m44m", "m44s"],
    "mp3 rate": ["m44s", "m22s"],
    "mp3 rate and channels": ["m44s", "m22m", "m44s"],
    "mp3 long first part": ["m44l", "m22m"],
}
# MP3 files joined and then cut inside the first frame (a radio dump recorded
# from mid-stream): the bytes no longer begin with a frame, so every road is
# FFmpeg's.  FFmpeg decodes a later part from its first frame on without the
# part's gapless trim, and the part's tag frame, glued to the ID3v2 tag in
# front of it, to nothing: the reference is the ffmpeg CLI's decode of the
# first part as cut and of each later part's frames after its tag frame.
MID_FRAME = 300
FFMPEG_MP3 = {
    "mp3 from mid-frame, rate and channels": ["m44s", "m22m", "m44s"],
    "mp3 from mid-frame, 44.1 to 48 kHz": ["m44s", "m48s"],
    "mp3 from mid-frame, two channels to one": ["m44m", "m44s"],
}
CHAINS.update(FFMPEG_MP3)
TOL = 2e-4  # the Xiph decoders against FFmpeg's, through a resampler


@pytest.fixture(scope="module")
def links(tmp_path_factory):
    """name -> (path, libsndfile's decode as (channels, frames)), made when
    first asked for."""
    d = tmp_path_factory.mktemp("links")
    cache = {}

    def get(name):
        if name not in cache:
            codec, rate, ch, frames = LINKS[name]
            path = d / (name + SUFFIX.get(codec, ".ogg"))
            wav = d / (name + ".wav")
            ffmpeg(*source(rate, ch, frames), "-c:a", "pcm_s16le", wav)
            # No noise substitution in AAC: its generator runs on across
            # parts, so a part decoded alone fills those bands with other
            # noise.
            pns = ["-aac_pns", "0"] if codec == "aac" else []
            ffmpeg("-i", wav, "-c:a", codec, *pns, path)
            if codec == "aac":  # whole frames, with the encoder's delay
                ref = ffmpeg_decode(path)
            else:  # MP3 through libmpg123, to the length its gapless tag states
                ref = sf.read(str(wav if codec == "flac" else path), dtype="float32",
                              always_2d=True)[0].T
                assert ref.shape[0] == ch and (codec == "libmp3lame" or ref.shape[1] == frames)
            cache[name] = (path, ref)
        return cache[name]
    return get


def converted(y, rate, to_rate, to_channels):
    """A link's (channels, frames) samples in another rate and channel
    count, by the package's own tools."""
    x = np.ascontiguousarray(y.T)
    if x.shape[1] > to_channels:
        x = _audio.downmix(x)[:, None]
    if rate != to_rate:
        x = _audio.resample(x, rate, to_rate)[0].reshape(-1, x.shape[1])
    return np.repeat(x.T, to_channels // x.shape[1], axis=0)


def mp3_frames(data):
    """The bytes of an MP3 file from its first frame after the tag frame
    (the frames FFmpeg decodes where the file follows another)."""
    at = 10 + sum((b & 0x7F) << (7 * (3 - i)) for i, b in enumerate(data[6:10])) \
        if data[:3] == b"ID3" else 0
    h = data[at:at + 4]
    mpeg1 = (h[1] >> 3) & 3 == 3
    kbps = ([0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320] if mpeg1 else
            [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160])[h[2] >> 4]
    rate = {3: (44100, 48000, 32000), 2: (22050, 24000, 16000)}[(h[1] >> 3) & 3][(h[2] >> 2) & 3]
    size = (144 if mpeg1 else 72) * kbps * 1000 // rate + ((h[2] >> 1) & 1)
    assert b"Info" in data[at:at + 64] or b"Xing" in data[at:at + 64]
    return data[at + size:]


def chain(links, name, tmp_path):
    """The parts' bytes one after the other; the rate, the reference, the
    frames compared and the first part's length.  An AAC frame overlaps the
    one before it, so that the first two frames after a junction of ADTS parts
    differ from the part decoded alone; an MP3 frame takes the synthesis
    filter's and the last granule's state from the frame before, so that
    FFmpeg's first frame after a junction (the stream goes on through it)
    differs from the part decoded alone."""
    names = CHAINS[name]
    path = tmp_path / ("chain" + links(names[0])[0].suffix)
    data = [links(n)[0].read_bytes() for n in names]
    _, rate, ch, _ = LINKS[names[0]]
    refs = [links(n)[1] for n in names]
    if name in FFMPEG_MP3:
        data[0] = data[0][MID_FRAME:]
        for k, d in enumerate(data):
            part = tmp_path / f"part{k}.mp3"
            part.write_bytes(d if k == 0 else mp3_frames(d))
            refs[k] = ffmpeg_decode(part)
    path.write_bytes(b"".join(data))
    parts = [converted(r, LINKS[n][1], rate, ch) for n, r in zip(names, refs)]
    ref = np.concatenate(parts, axis=1)
    where = np.ones(ref.shape[1], bool)
    overlap = {"aac": 2048}.get(LINKS[names[0]][0], 1152 if name in FFMPEG_MP3 else 0)
    at = np.cumsum([p.shape[1] for p in parts])[:-1]
    for j, after in zip(at, names[1:]):
        where[j:j + overlap * rate // LINKS[after][1]] = False
    return path, rate, ref, where, parts[0].shape[1]


@pytest.mark.parametrize("name", CHAINS)
def test_every_road_decodes_the_whole_chain(links, tmp_path, name):
    path, rate, ref, where, first = chain(links, name, tmp_path)
    if name in FFMPEG_MP3:
        assert _audio.info(str(path))["format"] == "other"
    roads_agree(path, ref, TOL, name, where=where)
    n = ref.shape[1]
    y = np.atleast_2d(_audio.load_overlapped(str(path), 0)[0])
    assert y.shape == ref.shape and np.abs(y - ref)[:, where].max() <= TOL
    # Joined MP3 files that the built-in reader takes: FFmpeg's decoder reads
    # the same parts, each alone with its own gapless trim.
    if path.suffix == ".mp3" and name not in FFMPEG_MP3:
        y = np.atleast_2d(_audio.load(str(path), backend="libav")[0])
        assert y.shape == ref.shape and np.abs(y - ref)[:, where].max() <= TOL
    assert _audio.info(str(path))["samplerate"] == rate
    # A window across the first junction, a seek into each later part and
    # one back: the same samples as the whole decode.
    whole = np.atleast_2d(_audio.load(str(path))[0])
    w = np.atleast_2d(_audio.load(str(path), offset=(first - 1500) / rate, duration=0.1)[0])
    np.testing.assert_array_equal(w, whole[:, first - 1500:first - 1500 + w.shape[1]])
    assert w.shape[1] == min(round(0.1 * rate), n - first + 1500)
    s = _audio.AudioStream(str(path))
    for f in (first + 321, n - 700, 10, n):
        assert s.seek(f)
        z = np.atleast_2d(s.read(3000))
        np.testing.assert_array_equal(z, whole[:, f:f + 3000], err_msg=str(f))
    # Mixed down and resampled as a whole after the parts were converted.
    m = _audio.load(str(path), mono=True)[0]
    assert m.shape == (n,) and np.abs(m - ref.mean(axis=0))[where].max() <= TOL
    # Half the frames, rounded half up as soxr ends the stream: the length
    # states what the reads deliver.
    r = _audio.AudioStream(str(path), sr=rate // 2)
    assert r.length == read_all(r, 8191).shape[1] == (n + 1) // 2


@pytest.mark.parametrize("names, message", [
    (["o2", "o6"], "cannot become 2"),
    (["o1", "v16m"], "another codec"),
])
def test_a_chain_that_cannot_be_converted_fails_on_every_road(links, tmp_path, names, message):
    path = tmp_path / "chain.ogg"
    path.write_bytes(b"".join(links(n)[0].read_bytes() for n in names))
    data = path.read_bytes()
    for road in (lambda: _audio.load(str(path)), lambda: _audio.load_bytes(data),
                 lambda: _audio.info(str(path)), lambda: _audio.info_bytes(data),
                 lambda: _audio.AudioStream(str(path)),
                 lambda: _audio.load_overlapped(str(path), 0)):
        with pytest.raises(RuntimeError, match=message):
            road()
