"""One answer on every road for damaged files and for seeks that cannot
land, and refusals that say what happened:

- an AIFF cut inside the size field of its SSND chunk holds no sample:
  every road reads 0 frames (info had said the COMM chunk's count, and the
  bytes roads refused the file that the path roads read);
- a seek past the end of a stream lands at its end on every kind of reader
  (some had refused it and stayed, some had gone to the end, and an MP3
  whose length tag disagrees with its frames went to the end and answered
  False); a seek that answers False changes nothing;
- an ADTS stream cut inside its first frame is refused as holding no whole
  frame, an MP3 save of more than two channels as MP3 holding one or two."""
import struct

import numpy as np
import pytest

from audio_fixtures import ffmpeg, read_all, road_reads, run
from orvane import _audio

RATE = 44100


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """name -> path of a 3 s stereo sweep in each kind of file a stream reads."""
    d = tmp_path_factory.mktemp("one_answer")
    src = d / "src.wav"
    run("sox", "-R", "-n", "-r", RATE, "-c", 2, "-b", 16, src, "synth", 3, "sine", "200-4000",
        "sine", "5000-300", "gain", -6)
    out = {"wav": src}
    run("flac", "-s", "-f", src, "-o", d / "s.flac")
    out["flac"] = d / "s.flac"
    run("lame", "--quiet", "-b", 128, src, d / "s.mp3")
    out["mp3"] = d / "s.mp3"
    # The Xing frame count halved and doubled: a stream joined or edited
    # after encoding.
    data = out["mp3"].read_bytes()
    at = max(data.find(b"Info"), data.find(b"Xing"))
    assert at > 0 and data[at + 7] & 1
    count = struct.unpack_from(">I", data, at + 8)[0]
    for name, k in (("xing half", count // 2), ("xing double", count * 2)):
        out[name] = d / f"{name.replace(' ', '_')}.mp3"
        out[name].write_bytes(data[:at + 8] + struct.pack(">I", k) + data[at + 12:])
    # Parts of two layouts joined: the built-in reader of MP3 parts.
    run("lame", "--quiet", "-m", "m", "--resample", 22.05, src, d / "mono.mp3")
    out["mp3 joined"] = d / "joined.mp3"
    out["mp3 joined"].write_bytes((d / "mono.mp3").read_bytes() + data)
    for name, args in (("opus", ["-c:a", "libopus"]), ("ogg", ["-c:a", "libvorbis"]), ("m4a", ["-c:a", "aac", "-aac_pns", "0"]),
                       ("aiff", ["-c:a", "pcm_s16be"])):
        out[name] = d / f"s.{name}"
        ffmpeg("-i", src, *args, out[name])
    return out


def sox_aiff(path):
    """A 16-bit stereo AIFF as sox writes one without a comment: FORM and
    COMM, then SSND at byte 38."""
    run("sox", "-R", "-n", "-r", RATE, "-c", 2, "-b", 16, "--comment", "", path, "synth", 0.6,
        "sine", 440)
    data = path.read_bytes()
    assert data.find(b"SSND") == 38
    return data


# Where the cut leaves the size's high bytes, which read as 0 (a chunk too
# small for its own header), FFmpeg refuses the file on every road; from the
# third byte on the size reads as at least 65,536 and the header as whole,
# with no sample in the bytes.
@pytest.mark.parametrize("cut,empty", [(42, False), (43, False), (44, True), (45, True),
                                       (46, True), (50, True)])
def test_aiff_cut_inside_the_ssnd_chunk_header_gives_one_answer(tmp_path, cut, empty):
    path = tmp_path / "cut.aiff"
    path.write_bytes(sox_aiff(tmp_path / "whole.aiff")[:cut])
    b = path.read_bytes()
    if not empty:
        for road, call in (("load", lambda: _audio.load(str(path))),
                           ("load_bytes", lambda: _audio.load_bytes(b)),
                           ("info", lambda: _audio.info(str(path))),
                           ("info_bytes", lambda: _audio.info_bytes(b)),
                           ("AudioStream", lambda: _audio.AudioStream(str(path)))):
            with pytest.raises(RuntimeError, match="^orvane/(libav|stream): cannot open "):
                call()
        assert _audio.load_overlapped(str(path), RATE) is None
        return
    # AIFF has no built-in reader: FFmpeg's is the only one.
    reads, lengths = road_reads(path, libav=False)
    assert {k: y.shape for k, y in reads.items()} == {k: (2, 0) for k in reads}
    assert lengths == {"info": 0, "info_bytes": 0, "AudioStream.length": 0}
    for info in (_audio.info(str(path)), _audio.info_bytes(b)):
        assert (info["channels"], info["samplerate"]) == (2, RATE)


KINDS = ["wav", "flac", "mp3", "xing half", "xing double", "mp3 joined", "ogg", "opus", "m4a",
         "aiff"]


@pytest.mark.parametrize("sr", [0, 22050])
@pytest.mark.parametrize("kind", KINDS)
def test_seeks_past_the_end_land_at_the_end_on_every_reader(made, kind, sr):
    path = str(made[kind])
    whole = read_all(_audio.AudioStream(path, sr=sr), 65536)
    s = _audio.AudioStream(path, sr=sr)
    n = s.length
    if sr == 0:
        assert n == whole.shape[1] == np.atleast_2d(_audio.load(path)[0]).shape[1]
    # what a fresh stream sent to frame 1000 reads (the resampler starts
    # afresh after a seek)
    s = _audio.AudioStream(path, sr=sr)
    assert s.seek(1000)
    after = np.atleast_2d(s.read(3000))
    if sr == 0:
        np.testing.assert_array_equal(after, whole[:, 1000:4000])
    for target in (n, n + 1, n + 5000, 10 ** 12):
        s = _audio.AudioStream(path, sr=sr)
        s.read(1000)
        assert s.seek(target), target
        assert s.read(4096).shape[-1] <= (0 if sr == 0 else 1), target
        # and the stream goes on from wherever it is sent next
        assert s.seek(1000)
        np.testing.assert_array_equal(np.atleast_2d(s.read(3000)), after, err_msg=str(target))
    if sr == 0:
        s = _audio.AudioStream(path)
        assert s.seek(n - 50)
        np.testing.assert_array_equal(np.atleast_2d(s.read(4096)), whole[:, n - 50:])


@pytest.mark.parametrize("sr", [0, 22050])
@pytest.mark.parametrize("kind", KINDS)
def test_a_seek_that_answers_false_changes_nothing(made, kind, sr):
    path = str(made[kind])
    ref = np.atleast_2d(_audio.AudioStream(path, sr=sr).read(3000))
    s = _audio.AudioStream(path, sr=sr)
    head = np.atleast_2d(s.read(1000))
    # A negative frame, and where the stream resamples down a position past
    # what a frame count can hold.
    down = 0 < sr < _audio.info(path)["samplerate"]
    for target in [-1, -(2 ** 40)] + ([2 ** 62] if down else []):
        assert not s.seek(target), target
    y = np.concatenate([head, np.atleast_2d(s.read(2000))], axis=1)
    np.testing.assert_array_equal(y, ref)


def adts(tmp_path):
    t = np.arange(20000) / RATE
    x = np.tile(0.5 * np.sin(2 * np.pi * 440 * t), (2, 1)).astype(np.float32)
    path = tmp_path / "whole.aac"
    _audio.save(str(path), x, RATE, "aac")
    data = path.read_bytes()
    first = (data[3] & 3) << 11 | data[4] << 3 | data[5] >> 5
    return data, first


NO_WHOLE_FRAME = ("orvane/libav: the ADTS stream holds no whole frame: the input ends "
                  "inside its first frame")


@pytest.mark.parametrize("cut", ["header", "header and one byte", "half", "one byte short"])
def test_adts_cut_inside_its_first_frame_says_so(tmp_path, cut):
    data, first = adts(tmp_path)
    keep = {"header": 7, "header and one byte": 8, "half": first // 2,
            "one byte short": first - 1}[cut]
    path = tmp_path / "cut.aac"
    path.write_bytes(data[:keep])
    b = path.read_bytes()
    for road, call in (("load", lambda: _audio.load(str(path))),
                       ("load libav", lambda: _audio.load(str(path), backend="libav")),
                       ("load_bytes", lambda: _audio.load_bytes(b)),
                       ("info", lambda: _audio.info(str(path))),
                       ("info_bytes", lambda: _audio.info_bytes(b))):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == NO_WHOLE_FRAME, road
    # The stream's constructor reports that it cannot open the file, and
    # load_overlapped gives None, as for any file FFmpeg cannot open.
    with pytest.raises(RuntimeError, match="^orvane/stream: cannot open "):
        _audio.AudioStream(str(path))
    assert _audio.load_overlapped(str(path), RATE) is None


@pytest.mark.parametrize("keep", ["first frame", "first frame and a cut header",
                                  "two frames and a cut frame"])
def test_adts_with_whole_frames_before_a_cut_reads_them(tmp_path, keep):
    data, first = adts(tmp_path)
    second = (data[first + 3] & 3) << 11 | data[first + 4] << 3 | data[first + 5] >> 5
    end = {"first frame": first, "first frame and a cut header": first + 5,
           "two frames and a cut frame": first + second + 20}[keep]
    whole = 1024 if end < first + second else 2048
    path = tmp_path / "cut.aac"
    path.write_bytes(data[:end])
    reads, lengths = road_reads(path, libav=False)
    ref = np.atleast_2d(_audio.load_bytes(data)[0])[:, :whole]
    for name, y in reads.items():
        assert y.shape == (2, whole), name
    assert set(lengths.values()) == {whole}, lengths
    # The frames decode as they do in the whole file, but for the last
    # whole one, whose overlap with the lost next frame is missing.
    np.testing.assert_allclose(reads["load"][:, :whole - 1024], ref[:, :whole - 1024], atol=1e-6)


@pytest.mark.parametrize("channels", [3, 6, 8])
@pytest.mark.parametrize("road", ["save", "save_bytes", "AudioWriter"])
def test_mp3_of_more_than_two_channels_is_refused_for_what_mp3_holds(tmp_path, channels, road):
    x = np.zeros((channels, 1000), np.float32)
    path = tmp_path / "out.mp3"
    with pytest.raises(RuntimeError) as e:
        if road == "save":
            _audio.save(str(path), x, RATE, "mp3")
        elif road == "save_bytes":
            _audio.save_bytes(x, RATE, "mp3")
        else:
            _audio.AudioWriter(str(path), RATE, channels, "mp3")
    assert str(e.value) == (f"orvane/libav-write: libmp3lame does not support {channels} "
                            "channels (supported: 1, 2); mix down to 2 channels or fewer first")
    assert list(tmp_path.iterdir()) == []
