"""Packets lost in the middle of a stream whose container places every
packet (MP4's sample table, an Ogg stream's granule positions): what the
decoder refuses, or the demuxer skips, becomes silence where it was, so
every road gives the stated length and every later sample its place.  A
stream of which no packet decodes is an error, not an empty array.
Fixtures are made here with the ffmpeg CLI and garbled in their middle."""
import numpy as np
import pytest

from audio_fixtures import ffmpeg, road_reads
from orvane import _audio

RATE = 48000
SECONDS = 5
SOURCE = ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={RATE}:duration={SECONDS}",
          "-f", "lavfi", "-i",
          f"anoisesrc=color=pink:sample_rate={RATE}:amplitude=0.1:seed=2:duration={SECONDS}",
          "-filter_complex", "amix=inputs=2", "-ac", "2"]

# name -> (encoder arguments, samples after the hole the decoder needs to
# come back to the intact file's output, tolerance there).  AAC without
# noise substitution, whose random state no lost frame would restore.
CASES = {
    "vorbis.ogg": (["-c:a", "libvorbis"], 2048, 1e-6),
    "opus.opus": (["-c:a", "libopus"], 12000, 1e-3),
    "aac.m4a": (["-c:a", "aac", "-aac_pns", "0"], 2048, 1e-4),
    "flac.ogg": (["-c:a", "flac"], 0, 0.0),
}


def garbled(data):
    """3,000 bytes in the middle of the file changed: pages or frames lost."""
    d = bytearray(data)
    mid = len(d) // 2
    for i in range(mid, mid + 3000):
        d[i] = (d[i] * 7 + 13) & 0xFF
    return bytes(d)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    d = tmp_path_factory.mktemp("lost")
    out = {}
    for name, (enc, _, _) in CASES.items():
        intact = d / name
        ffmpeg(*SOURCE, *enc, intact)
        damaged = d / f"damaged_{name}"
        damaged.write_bytes(garbled(intact.read_bytes()))
        out[name] = (intact, damaged)
    return out


def silent_run(y):
    """[first, last] of the longest run of frames silent on every channel."""
    quiet = np.concatenate([[False], ~np.abs(y).any(axis=0), [False]])
    edges = np.flatnonzero(np.diff(quiet.astype(np.int8)))
    starts, ends = edges[::2], edges[1::2]
    k = int(np.argmax(ends - starts))
    return starts[k], ends[k]


def hole_on_every_road(damaged, intact, least):
    """Every road reads the damaged file at the intact file's length, with
    the same samples and a silent run of at least `least` frames where the
    intact file is not silent: (load's samples, the intact ones, the run)."""
    ref = np.atleast_2d(_audio.load(str(intact))[0])
    reads, lengths = road_reads(damaged, libav=False)
    y = reads["load"]
    assert y.shape == ref.shape
    for road, z in reads.items():
        np.testing.assert_array_equal(z, y, err_msg=road)
    assert set(lengths.values()) == {ref.shape[1]}, lengths
    a, b = silent_run(y)
    assert b - a >= least and ref[:, a:b].any()
    return y, ref, a, b


@pytest.mark.parametrize("name", sorted(CASES))
def test_lost_packets_leave_silence_in_their_place(made, name):
    intact, damaged = made[name]
    _, settle, tol = CASES[name]
    # A hole of at least a tenth of a second, and every sample from a little
    # after it on where it was.
    y, ref, a, b = hole_on_every_road(damaged, intact, RATE // 10)
    np.testing.assert_allclose(y[:, b + settle:], ref[:, b + settle:], rtol=0, atol=tol)
    np.testing.assert_array_equal(y[:, :a - 4096], ref[:, :a - 4096])


@pytest.mark.parametrize("name", sorted(CASES))
def test_windows_and_seeks_across_the_hole(made, name):
    _, damaged = made[name]
    p = str(damaged)
    y = np.atleast_2d(_audio.load(p)[0])
    a, b = silent_run(y)
    # Windows that start before the hole, in it and after it; seeks to the
    # same places.  Past the hole a window's decoder starts afresh, so the
    # samples agree to the decoder's own tolerance there.
    tol = CASES[name][2]
    for start in (a - RATE // 2, (a + b) // 2, b + RATE // 3, b + 2 * RATE):
        w = np.atleast_2d(_audio.load(p, offset=start / RATE, duration=0.75)[0])
        want = y[:, start:start + round(0.75 * RATE)]
        assert w.shape == want.shape, start
        np.testing.assert_allclose(w, want, rtol=0, atol=tol, err_msg=str(start))
        s = _audio.AudioStream(p)
        assert s.seek(start)
        got = np.atleast_2d(s.read(RATE // 2))
        np.testing.assert_allclose(got, y[:, start:start + RATE // 2], rtol=0, atol=tol,
                                   err_msg=f"seek {start}")


def test_a_stream_no_packet_of_which_decodes_is_an_error(tmp_path):
    # PCM bytes under a WAV format tag that says AAC (0x00FF): FFmpeg's AAC
    # decoder refuses every packet.  Before, each decoding road gave an
    # empty array while info stated the bytes' length.
    wav = tmp_path / "pcm.wav"
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=0.6", "-ac", "2",
           "-c:a", "pcm_s16le", wav)
    data = bytearray(wav.read_bytes())
    fmt = data.find(b"fmt ")
    data[fmt + 8:fmt + 10] = (0xFF).to_bytes(2, "little")
    path = tmp_path / "aac_tag.wav"
    path.write_bytes(bytes(data))
    p = str(path)
    roads = {
        "load": lambda: _audio.load(p),
        "load_bytes": lambda: _audio.load_bytes(bytes(data)),
        "load_overlapped": lambda: _audio.load_overlapped(p, 0),
        "AudioStream": lambda: _audio.AudioStream(p).read(1000),
    }
    for road, call in roads.items():
        with pytest.raises(RuntimeError, match="no packet of the stream could be decoded"):
            call()


def test_an_adts_frame_the_decoder_refuses_is_silence_in_its_place(tmp_path):
    # Raw ADTS has no timestamps of its own: each frame is a packet timed by
    # the packets before it.  A frame whose header holds and whose payload
    # does not is refused by the decoder; it used to vanish, moving every
    # later sample 1024 early while info counted it.
    intact = tmp_path / "aac.aac"
    ffmpeg(*SOURCE, "-c:a", "aac", "-aac_pns", "0", intact)
    data = bytearray(intact.read_bytes())
    starts, p = [], 0
    while p + 7 <= len(data):
        starts.append(p)
        p += (data[p + 3] & 3) << 11 | data[p + 4] << 3 | data[p + 5] >> 5
    k = len(starts) // 2
    for i in range(starts[k] + 9, starts[k + 1]):
        data[i] ^= 0x5A
    path = tmp_path / "refused.aac"
    path.write_bytes(bytes(data))
    y, ref, a, b = hole_on_every_road(path, intact, 1024)
    # Decoded frames give the 1024 samples their packet's predecessor
    # overlaps: the silent one is the refused frame's, and from two frames on
    # every sample is the intact file's.
    np.testing.assert_allclose(y[:, :a], ref[:, :a], rtol=0, atol=1e-6)
    np.testing.assert_allclose(y[:, b + 2048:], ref[:, b + 2048:], rtol=0, atol=1e-4)


def test_a_wavpack_block_cut_short_loses_that_block_alone(tmp_path):
    # FFmpeg's WavPack demuxer ends the input at the first bytes that are no
    # block header; the road finds the next block by its mark, and each
    # block states its first sample.  A 100-byte cut used to lose every
    # block after it without a word while info stated the whole length.
    intact = tmp_path / "w.wv"
    ffmpeg(*SOURCE, "-c:a", "wavpack", intact)
    data = intact.read_bytes()
    path = tmp_path / "cut.wv"
    path.write_bytes(data[:len(data) // 2] + data[len(data) // 2 + 100:])
    y, ref, a, b = hole_on_every_road(path, intact, RATE // 10)
    np.testing.assert_array_equal(y[:, :a], ref[:, :a])
    np.testing.assert_array_equal(y[:, b:], ref[:, b:])
    for start in (a - RATE // 3, b + RATE // 3):
        w = np.atleast_2d(_audio.load(str(path), offset=start / RATE, duration=0.5)[0])
        np.testing.assert_array_equal(w, y[:, start:start + RATE // 2])


@pytest.mark.parametrize("name", ["vorbis.ogg", "opus.opus"])
def test_a_page_lost_where_the_demuxer_counts_on(made, tmp_path, name):
    # One byte cut from the page before the last: FFmpeg's demuxer skips the
    # page and times the last page's packets on from the page before it, so
    # its own timestamps never show the loss.  The granule positions do.
    intact, _ = made[name]
    data = intact.read_bytes()
    pages = [i for i in range(len(data)) if data.startswith(b"OggS", i)]
    mid = (pages[-2] + pages[-1]) // 2
    path = tmp_path / f"page_lost_{name}"
    path.write_bytes(data[:mid] + data[mid + 1:])
    _, settle, tol = CASES[name]
    y, ref, a, b = hole_on_every_road(path, intact, RATE // 10)
    np.testing.assert_allclose(y[:, b + settle:], ref[:, b + settle:], rtol=0, atol=tol)
    for start in (a - RATE // 3, b + RATE // 10):
        w = np.atleast_2d(_audio.load(str(path), offset=start / RATE, duration=0.5)[0])
        np.testing.assert_allclose(w, y[:, start:start + RATE // 2], rtol=0, atol=tol)


def test_adts_goes_on_after_a_damaged_stretch_past_its_first_kilobytes(tmp_path):
    # FFmpeg's ADTS demuxer looks for the next frame after bytes that are
    # none only as far as the probe size from the start of the input: 4000
    # zeroed bytes past it used to end every road there, without a word,
    # with four fifths of the file unread.
    intact = tmp_path / "aac.aac"
    ffmpeg(*SOURCE, "-c:a", "aac", "-aac_pns", "0", intact)
    data = bytearray(intact.read_bytes())
    at = len(data) // 5
    data[at:at + 4000] = bytes(4000)
    path = tmp_path / "zeroed.aac"
    path.write_bytes(bytes(data))
    ref = np.atleast_2d(_audio.load(str(intact))[0])
    reads, lengths = road_reads(path, libav=False)
    y = reads["load"]
    for road, z in reads.items():
        np.testing.assert_array_equal(z, y, err_msg=road)
    assert set(lengths.values()) == {y.shape[1]}, lengths
    assert y.shape[1] > 0.9 * ref.shape[1]
    # The frames after the zeros, each timed by the packets before it, are
    # the intact file's last frames.
    tail = y[:, -RATE:]
    np.testing.assert_allclose(tail, ref[:, -RATE:], rtol=0, atol=1e-4)
    # Windows after the zeros are slices of the whole decode: the demuxer's
    # timestamps after a seek, estimated from the bytes, would count the
    # zeroed frames.
    for start in (y.shape[1] // 2, y.shape[1] - RATE):
        w = np.atleast_2d(_audio.load(str(path), offset=start / RATE, duration=0.5)[0])
        np.testing.assert_allclose(w, y[:, start:start + RATE // 2], rtol=0, atol=1e-4)
