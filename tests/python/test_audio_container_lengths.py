"""Cut and damaged files read through FFmpeg (ADTS, AC-3, MP4/M4A, TTA,
WavPack, AU, CAF, WMA): every road
(load, load_bytes, info, info_bytes, AudioStream's length and what it reads)
gives the frames the file can deliver, where its bytes or its sample table
show it.

Fixtures are made by the ffmpeg CLI and then cut or stamped here.  The
references are the ffmpeg CLI's decode: of the intact file, up to the frames
whose bytes are all there (a decoder gives nothing for a frame cut short),
or of the damaged file itself, which the CLI reads with the same sample
table (it keeps what lies before the start time, which the whole decode
drops, and the padding past an edit list)."""
import json
import struct
import subprocess
from fractions import Fraction

import numpy as np
import pytest

from audio_fixtures import ffmpeg, ffmpeg_decode, mp4_edit_frames, read_all, roads_agree
from orvane import _audio

RATE, FRAMES = 44100, 66157  # 1.5 s and a few samples: no whole number of frames
SOURCE = ["-f", "lavfi", "-i",
          f"aevalsrc=0.3*sin(2*PI*(200+900*t)*t)|0.3*sin(2*PI*(500+1300*t)*t):s={RATE}",
          "-af", f"atrim=end_sample={FRAMES}"]
# name -> encoder arguments of the intact files the rows cut or stamp.
INTACT = {
    "aac.aac": ["-c:a", "aac", "-b:a", "128k"],
    "aac.m4a": ["-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart"],
    "mp3.mp4": ["-c:a", "libmp3lame", "-movflags", "+faststart"],
    "opus.mp4": ["-c:a", "libopus", "-movflags", "+faststart"],
    "alac.m4a": ["-c:a", "alac", "-movflags", "+faststart"],
    "frag.m4a": ["-c:a", "aac", "-movflags", "frag_keyframe+empty_moov"],
    "ac3.ac3": ["-c:a", "ac3"],
    "eac3.eac3": ["-c:a", "eac3"],
    "tta.tta": ["-c:a", "tta"],
    "wavpack.wv": ["-c:a", "wavpack"],
    "wavpack_6ch.wv": ["-c:a", "wavpack", "-af", f"atrim=end_sample={FRAMES},pan=5.1|c0=c0|c1=c1|c2=c0|c3=c1|c4=c0|c5=c1"],
    "pcm.au": ["-c:a", "pcm_s16be"],
    "pcm.caf": ["-c:a", "pcm_s24le"],
    "pcm.mov": ["-c:a", "pcm_s16le", "-movflags", "+faststart"],
    "aac.ts": ["-c:a", "aac"],
    "aac.flv": ["-c:a", "aac"],
    "wma.wma": ["-c:a", "wmav2"],
}


def packets(path):
    """(first sample, byte position, size, discarded) of every packet, by
    ffprobe, the first sample at the stream's rate."""
    out = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
         "stream=sample_rate,time_base:packet=pts,pos,size,flags", "-of", "json", str(path)],
        check=True, capture_output=True, text=True).stdout)
    st = out["streams"][0]
    scale = Fraction(st["time_base"]) * int(st["sample_rate"])
    return [(round(p["pts"] * scale), int(p.get("pos", -1)), int(p["size"]), "D" in p["flags"])
            for p in out["packets"]]


def stamped(data, box, offset, value):
    """The bytes with a 32-bit big-endian `value` at `offset` into the first
    `box` (counted from its size field)."""
    b = bytearray(data)
    at = b.find(box) - 4
    assert at > 0, box
    struct.pack_into(">I", b, at + offset, value)
    return bytes(b)


def cut(at, frame=None):
    """A row's maker: the intact file cut at a share `at` of its bytes, or
    halfway into its last packet; the frames up to the first packet whose
    bytes are not all there (where it starts, or how many packets of
    `frame` samples come before it: bare frames are timed in rounded
    ticks)."""
    def make(intact, path):
        data = intact.read_bytes()
        pk = packets(intact)
        size = int(len(data) * at) if at else pk[-1][1] + pk[-1][2] // 2
        k = next(k for k, (_, pos, n, _) in enumerate(pk) if pos + n > size)
        return data[:size], ffmpeg_decode(intact)[:, :k * frame if frame else pk[k][0]]
    return make


# Junk of a damaged or padded file's tail, the same on every run.
JUNK = bytes((37 * i + 11) & 0xFF for i in range(2000))
# A frame of junk behind an AC-3 header (32 kbit/s at 44.1 kHz: 138 bytes),
# whose checksum fails.
FALSE_FRAME = b"\x0b\x77\x12\x34\x40\x40" + JUNK[:132]


def junk_after(junk):
    """A row's maker: the intact file with `junk` after its last frame,
    against the intact file's decode: every frame is whole.  (FFmpeg's parser
    hands the decoder the last frame with the junk, and the decoder drops a
    frame that more than 16 bytes follow: the CLI reads a frame short.)"""
    return lambda intact, path: (intact.read_bytes() + junk, ffmpeg_decode(intact))


def pcm_cut(at, frame_bytes):
    """A row's maker: PCM cut at a share `at` of its bytes, inside a sample
    frame; the whole frames before the cut."""
    def make(intact, path):
        data = intact.read_bytes()
        size = int(len(data) * at) // frame_bytes * frame_bytes + frame_bytes // 2
        start = packets(intact)[0][1]
        return data[:size], ffmpeg_decode(intact)[:, :(size - start) // frame_bytes]
    return make


def damaged(path, data):
    """The CLI's decode of the damaged bytes, less what lies before the start
    time (the part of the first kept frame stamped before it)."""
    path.write_bytes(data)
    ref = ffmpeg_decode(path)
    first = next((p for p, _, _, discarded in packets(path) if not discarded), 0)
    return data, ref[:, max(-first, 0):]


def cut_as_read(at):
    """A row's maker: the intact file cut at a share `at` of its bytes,
    against the CLI's decode of the cut file (no table states where its
    frames lie)."""
    return lambda intact, path: damaged(path, intact.read_bytes()[:int(intact.stat().st_size * at)])


def stamp(box, offset, value):
    """A row's maker: the intact file stamped (see stamped), against the
    CLI's decode of the damaged file."""
    return lambda intact, path: damaged(path, stamped(intact.read_bytes(), box, offset, value))


def bit_reservoir(at=None):
    """A row's maker: WMA whose frames run on from one superframe into the
    next (the bit reservoir, which Windows' encoder uses and FFmpeg's does
    not), made in place from the intact file (a frame of 2048 samples in
    each superframe, padded with "N") and cut at a share `at` of its bytes;
    against the CLI's decode.  The stream's flags get the reservoir bit;
    every superframe after the first gets a header (its index, one frame
    ending in it, a bit offset that brings the header to whole bytes) before
    its own frame, which the next superframe ends; the first one's count of
    one ends none.  The decoder gives every frame but the last."""
    def make(intact, path):
        data = bytearray(intact.read_bytes())
        fmt = data.find(struct.pack("<HH", 0x161, 2))  # the format: WMA 2, stereo
        rate, rate_bytes, align = struct.unpack_from("<IIH", data, fmt + 4)
        flags = fmt + 18 + 4  # in the codec header that follows the format
        struct.pack_into("<H", data, flags, struct.unpack_from("<H", data, flags)[0] | 2)
        # The bit offset takes log2(bytes of a frame at the bit rate) + 5 bits.
        offset_bits = int(rate_bytes * 2048 / (2 * rate) + 0.5).bit_length() + 4
        pad = -(8 + offset_bits) % 8
        head = (8 + offset_bits + pad) // 8
        header = ((0xF1 << offset_bits | pad) << (8 * head - 8 - offset_bits)).to_bytes(head, "big")
        superframes = subprocess.run(
            ["ffmpeg", "-nostdin", "-v", "error", "-i", str(intact), "-map", "0:a", "-c", "copy",
             "-f", "data", "-"], check=True, capture_output=True).stdout
        at_byte = 0
        for k in range(len(superframes) // align):
            frame = superframes[k * align:(k + 1) * align]
            at_byte = data.find(frame, at_byte)
            assert at_byte > 0 and frame.endswith(b"N" * (head + 1))  # room after the frame
            moved = (header if k > 0 else b"\xF1") + frame
            data[at_byte:at_byte + align] = moved[:align]
            at_byte += align
        whole, ref = damaged(path, bytes(data))
        # The intact file's frames, less the last.
        intact_ref = ffmpeg_decode(intact)
        assert ref.shape[1] == intact_ref.shape[1] - 2048
        np.testing.assert_array_equal(ref[:, :-2048], intact_ref[:, :-4096])
        return damaged(path, whole[:int(len(whole) * at)]) if at else (whole, ref)
    return make


def itunes_past_track(intact, path):
    """An iTunes gapless tag stating far more than the track: the edit list
    holds."""
    smpb = " 00000000 00000400 00000040 00000000000F4240" + " 00000000" * 8
    ffmpeg("-i", intact, "-c", "copy", "-movflags", "use_metadata_tags", "-metadata",
           f"iTunSMPB={smpb}", path)
    return path.read_bytes(), ffmpeg_decode(intact)[:, :mp4_edit_frames(intact, RATE)]


# name -> (intact file, how the row's bytes and reference are made from it).
ROWS = {
    # Frames alone, cut inside the last one and part-way (the decoder makes
    # something of a cut AC-3 frame or nothing, as the cut falls).
    "adts_cut_in_last_frame": ("aac.aac", cut(None, 1024)),
    "adts_cut_mid_file": ("aac.aac", cut(0.5, 1024)),
    "ac3_cut_in_last_frame": ("ac3.ac3", cut(None, 1536)),
    "ac3_cut_mid_file": ("ac3.ac3", cut(0.8, 1536)),
    # Junk after the last frame, of a few lengths (up to 16 bytes the decoder
    # passes over itself), beginning with a sync word, with one inside, and
    # beginning with the header of a frame that fits in it.
    "ac3_junk_1": ("ac3.ac3", junk_after(JUNK[:1])),
    "ac3_junk_17": ("ac3.ac3", junk_after(JUNK[:17])),
    "ac3_junk_128": ("ac3.ac3", junk_after(JUNK[:128])),
    "ac3_junk_2000": ("ac3.ac3", junk_after(JUNK)),
    "ac3_junk_from_sync": ("ac3.ac3", junk_after(b"\x0b\x77" + JUNK[:126])),
    "ac3_junk_around_sync": ("ac3.ac3", junk_after(JUNK[:300] + b"\x0b\x77" + JUNK[:700])),
    "ac3_junk_from_false_frame": ("ac3.ac3", junk_after(FALSE_FRAME + JUNK[:500])),
    "eac3_junk_17": ("eac3.eac3", junk_after(JUNK[:17])),
    "eac3_junk_2000": ("eac3.eac3", junk_after(JUNK)),
    "eac3_junk_from_sync": ("eac3.eac3", junk_after(b"\x0b\x77" + JUNK[:126])),
    "eac3_junk_from_false_frame": ("eac3.eac3", junk_after(FALSE_FRAME + JUNK[:500])),
    # The index in front and the samples cut: AAC (early and late), MP3,
    # Opus, ALAC, fragments, and TTA's seek table.
    "m4a_faststart_cut": ("aac.m4a", cut(0.55)),
    "m4a_faststart_cut_late": ("aac.m4a", cut(0.92)),
    "mp3_mp4_faststart_cut": ("mp3.mp4", cut(0.5)),
    "opus_mp4_faststart_cut": ("opus.mp4", cut(0.5)),
    "alac_m4a_faststart_cut": ("alac.m4a", cut(0.6)),
    "m4a_fragmented_cut": ("frag.m4a", cut(0.5)),
    "tta_cut": ("tta.tta", cut(0.9)),
    # WavPack's first block states the whole length; six channels take
    # three blocks a frame, and the cut falls among them.
    "wavpack_cut": ("wavpack.wv", cut(0.5)),
    "wavpack_6ch_cut": ("wavpack_6ch.wv", cut(0.5)),
    # AAC cut inside a frame where no table states the length: a transport
    # stream's last packet of frames, an FLV tag.
    "aac_ts_cut": ("aac.ts", cut_as_read(0.61)),
    "aac_flv_cut": ("aac.flv", cut_as_read(0.61)),
    # PCM whose header states the whole length; in MOV the packet read short
    # still holds whole frames.
    "pcm_mov_faststart_cut": ("pcm.mov", cut_as_read(0.67)),
    "au_cut": ("pcm.au", pcm_cut(0.5, 4)),
    "caf_cut": ("pcm.caf", pcm_cut(0.7, 6)),
    "itunes_length_past_track": ("aac.m4a", itunes_past_track),
    # Sample tables: sizes for 20 samples only (FFmpeg drops the edit list);
    # every sample but the last spaced one tick apart (all before the edit
    # starts, and the last one starts inside the priming); an mdhd time
    # scale FFmpeg takes as 1 (the edit list keeps one frame); a media
    # duration of 0 (no length stated).
    "stsz_count_20": ("aac.m4a", stamp(b"stsz", 16, 20)),
    "stts_spacing_1": ("aac.m4a", stamp(b"stts", 20, 1)),
    "mdhd_timescale_0": ("aac.m4a", stamp(b"mdhd", 20, 0)),
    "mdhd_timescale_1": ("aac.m4a", stamp(b"mdhd", 20, 1)),
    "mdhd_timescale_max": ("aac.m4a", stamp(b"mdhd", 20, 0xFFFFFFFF)),
    "mdhd_duration_0": ("aac.m4a", stamp(b"mdhd", 24, 0)),
    # The first chunk's offset past the end: no sample can be read.
    "stco_past_end": ("aac.m4a", stamp(b"stco", 16, 0x7FFFFFF0)),
    # WMA in ASF, whose header states its packets' span, cut inside a
    # superframe; frames that run on across superframes, whole and cut.
    "wma_cut_mid_file": ("wma.wma", cut_as_read(0.5)),
    "wma_bit_reservoir": ("wma.wma", bit_reservoir()),
    "wma_bit_reservoir_cut": ("wma.wma", bit_reservoir(0.7)),
}


@pytest.fixture(scope="module")
def intact(tmp_path_factory):
    """name -> intact file, made when first asked for."""
    d = tmp_path_factory.mktemp("intact")
    made = {}

    def get(name):
        if name not in made:
            made[name] = d / name
            ffmpeg(*SOURCE, *INTACT[name], made[name])
        return made[name]
    return get


@pytest.mark.parametrize("name", ROWS)
def test_every_road_gives_what_the_file_delivers(intact, tmp_path, name):
    src, make = ROWS[name]
    path = tmp_path / ("row" + src[src.index("."):])
    data, ref = make(intact(src), path)
    path.write_bytes(data)
    roads_agree(path, ref, 0.0, name)


@pytest.mark.parametrize("name", ["adts_cut_mid_file", "m4a_faststart_cut", "stsz_count_20",
                                  "mdhd_timescale_1", "tta_cut", "wavpack_6ch_cut", "caf_cut",
                                  "wma_bit_reservoir_cut", "ac3_junk_2000",
                                  "eac3_junk_from_sync"])
def test_windows_and_seeks_end_where_the_file_does(intact, tmp_path, name):
    # A decode that starts part-way matches the whole one to float rounding
    # (AAC's overlap is decoded again from a few frames before).
    src, make = ROWS[name]
    path = tmp_path / ("row" + src[src.index("."):])
    data, ref = make(intact(src), path)
    path.write_bytes(data)
    n = ref.shape[1]
    rate = _audio.info(str(path))["samplerate"]
    back = min(n, 700)
    y = np.atleast_2d(_audio.load(str(path), offset=(n - back) / rate, duration=1.0)[0])
    np.testing.assert_allclose(y, ref[:, n - back:], rtol=0, atol=1e-4)
    assert np.atleast_2d(_audio.load(str(path), offset=(n + 10) / rate)[0]).shape[1] == 0
    s = _audio.AudioStream(str(path))
    for f in (n - back, n, n + 1000, max(n - 5000, 0)):
        assert s.seek(f), f
        y = np.atleast_2d(s.read(6000))
        np.testing.assert_allclose(y, ref[:, f:f + 6000], rtol=0, atol=1e-4, err_msg=str(f))


@pytest.mark.parametrize("src", ["aac.aac", "ac3.ac3", "eac3.eac3", "wavpack.wv"])
def test_junk_inside_a_stream_loses_nothing(intact, tmp_path, src):
    # A glitch in a recording: zeros in the middle of the frames, which
    # FFmpeg's parser skips.  Every reading road goes on past them as the
    # ffmpeg CLI does (a walk of the headers had ended the length there).
    # AC-3 and E-AC-3 frames are handed to the decoder without the zeros
    # the parser puts after them, so the frame before the zeros is read too
    # (the CLI's decoder drops it) and the length is exact; the frames
    # FFmpeg's other decoders refuse after the zeros only a decode can tell,
    # so their stated length is the packets'.  The zeros fall inside an ADTS
    # frame, which the decoder refuses: it is silence where it was (the CLI
    # drops it), so the stream keeps its stated length.  FFmpeg's WavPack
    # demuxer ends the input at the zeros (so does the CLI); the roads take
    # it up again at the next block.
    data = intact(src).read_bytes()
    path = tmp_path / ("junk" + src[src.index("."):])
    path.write_bytes(data[:len(data) // 2] + bytes(1000) + data[len(data) // 2:])
    ac3 = src.endswith("ac3")
    ref = ffmpeg_decode(intact(src) if ac3 else path)
    n = ref.shape[1]
    assert n > ffmpeg_decode(intact(src)).shape[1] // 2 + 1024  # the CLI reads on past them
    if src.endswith(".aac"):
        y = np.atleast_2d(_audio.load(str(path))[0])
        k = int(np.flatnonzero(np.abs(y[:, :n] - ref).max(axis=0) > 1e-4)[0])
        assert k % 1024 == 0 and not y[:, k:k + 1024].any()
        ref = np.concatenate([ref[:, :k], y[:, k:k + 1024], ref[:, k:]], axis=1)
        n = ref.shape[1]
    if src.endswith(".wv"):
        # Every sample outside the block the zeros fall in is the intact file's.
        y = np.atleast_2d(_audio.load(str(path))[0])
        whole = ffmpeg_decode(intact(src))
        assert y.shape == whole.shape
        bad = np.flatnonzero(np.abs(y - whole).max(axis=0) > 1e-4)
        assert bad.size and bad.max() - bad.min() < RATE // 2
        ref, n = y, y.shape[1]
    for road, y in (("load", _audio.load(str(path))[0]),
                    ("load_bytes", _audio.load_bytes(path.read_bytes())[0]),
                    ("AudioStream", read_all(_audio.AudioStream(str(path)), 10007))):
        np.testing.assert_allclose(np.atleast_2d(y), ref, rtol=0, atol=0 if ac3 else 1e-4,
                                   err_msg=road)
    stated = _audio.info(str(path))["frames"]
    assert stated == n if ac3 else stated >= n
    assert _audio.info_bytes(path.read_bytes())["frames"] == stated
    assert _audio.AudioStream(str(path)).length == stated
