"""Cut and damaged files read through FFmpeg (ADTS, MP4/M4A): every road
(load, load_bytes, info, info_bytes, AudioStream's length and what it reads)
gives the frames the file can deliver, where its bytes or its sample table
show it.

Fixtures are made by the ffmpeg CLI and then cut or stamped here.  The
references are the ffmpeg CLI's decode: of the intact file, up to the frames
whose bytes are all there (a decoder gives nothing for a frame cut short),
or of the damaged file itself, which the CLI reads with the same sample
table (it keeps what lies before the start time, which the whole decode
drops, and the padding past an edit list)."""
import struct
import subprocess

import numpy as np
import pytest

from audio_fixtures import ffmpeg, ffmpeg_decode, mp4_edit_frames, roads_agree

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
}


def packets(path):
    """(pts, byte position, size, discarded) of every packet, by ffprobe."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
         "packet=pts,pos,size,flags", "-of", "csv=p=0", str(path)],
        check=True, capture_output=True, text=True).stdout
    rows = [line.split(",") for line in out.split() if line]
    return [(int(r[0]), int(r[1]), int(r[2]), "D" in r[3]) for r in rows]


def adts_frame_ends(data):
    """Byte offsets where each ADTS frame ends."""
    ends, pos = [], 0
    while pos + 7 <= len(data):
        pos += (data[pos + 3] & 3) << 11 | data[pos + 4] << 3 | data[pos + 5] >> 5
        ends.append(pos)
    return ends


def stamped(data, box, offset, value):
    """The bytes with a 32-bit big-endian `value` at `offset` into the first
    `box` (counted from its size field)."""
    b = bytearray(data)
    at = b.find(box) - 4
    assert at > 0, box
    struct.pack_into(">I", b, at + offset, value)
    return bytes(b)


def cut_ref(intact, data, n):
    """The cut bytes, and the intact file's decode up to frame `n`."""
    return data, ffmpeg_decode(intact)[:, :n]


def adts_cut(intact, frame):
    """Cut halfway into ADTS frame `frame` (counted back from the end when
    negative): the whole frames before it."""
    data = intact.read_bytes()
    ends = adts_frame_ends(data)
    k = frame % len(ends)
    start = ends[k - 1] if k else 0
    return cut_ref(intact, data[:(start + ends[k]) // 2], 1024 * k)


def mp4_cut(intact, at):
    """Cut at byte `at` (a fraction of the file when below 1): up to the
    first sample whose bytes are not all there."""
    data = intact.read_bytes()
    size = int(len(data) * at) if at < 1 else at
    first_missing = next(p for p, pos, n, _ in packets(intact) if pos + n > size)
    return cut_ref(intact, data[:size], first_missing)


def damaged(path, data):
    """The CLI's decode of the damaged bytes, less what lies before the start
    time (the part of the first kept frame stamped before it)."""
    path.write_bytes(data)
    ref = ffmpeg_decode(path)
    first = next(p for p, _, _, discarded in packets(path) if not discarded)
    return data, ref[:, max(-first, 0):]


def stamp(box, offset, value):
    """A row's maker: the intact file stamped (see stamped), against the
    CLI's decode of the damaged file."""
    return lambda intact, path: damaged(path, stamped(intact.read_bytes(), box, offset, value))


def itunes_past_track(intact, path):
    """An iTunes gapless tag stating far more than the track: the edit list
    holds."""
    smpb = " 00000000 00000400 00000040 00000000000F4240" + " 00000000" * 8
    ffmpeg("-i", intact, "-c", "copy", "-movflags", "use_metadata_tags", "-metadata",
           f"iTunSMPB={smpb}", path)
    return path.read_bytes(), ffmpeg_decode(intact)[:, :mp4_edit_frames(intact, RATE)]


# name -> (intact file, how the row's bytes and reference are made from it).
ROWS = {
    # ADTS cut inside its last frame, and inside one in the middle.
    "adts_cut_in_last_frame": ("aac.aac", lambda f, p: adts_cut(f, -1)),
    "adts_cut_mid_file": ("aac.aac", lambda f, p: adts_cut(f, 30)),
    # The index in front and the samples cut: AAC (early and late), MP3,
    # Opus, ALAC, and fragments.
    "m4a_faststart_cut": ("aac.m4a", lambda f, p: mp4_cut(f, 0.55)),
    "m4a_faststart_cut_late": ("aac.m4a", lambda f, p: mp4_cut(f, 0.92)),
    "mp3_mp4_faststart_cut": ("mp3.mp4", lambda f, p: mp4_cut(f, 0.5)),
    "opus_mp4_faststart_cut": ("opus.mp4", lambda f, p: mp4_cut(f, 0.5)),
    "alac_m4a_faststart_cut": ("alac.m4a", lambda f, p: mp4_cut(f, 0.6)),
    "m4a_fragmented_cut": ("frag.m4a", lambda f, p: mp4_cut(f, 0.5)),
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
    assert ref.shape[1] > 0
    roads_agree(path, ref, 0.0, name)
