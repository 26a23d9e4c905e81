"""Where MP4 and MOV tracks end, on every road (info, info_bytes, load,
load_bytes, load(backend="libav"), load_overlapped, AudioStream's length,
reads and seeks), against the ffmpeg CLI's decode (`-f f32le`): up to the
end the track states (ffprobe's duration_ts) where an edit list rounds the
track's span up past its last sample, and whole where the CLI reads every
packet (fragments that start past time 0, Vorbis whose fragment timestamps
are rounded to milliseconds).  Also the plain M4A files whose info is read
from their boxes alone, and a media header whose time scale is 0."""
import subprocess

import numpy as np
import pytest

from audio_fixtures import ffmpeg, ffmpeg_decode, road_reads
from orvane import _audio

AAC = ("-c:a", "aac", "-aac_pns", "0")


def sine(seconds, rate=44100):
    return ("-f", "lavfi", "-i", f"sine=f=440:d={seconds}:r={rate}")


def duration_ts(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=duration_ts", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True).stdout
    return int(out.split()[0].strip(","))


def cut_copyts(d):
    ffmpeg(*sine(4), *AAC, d / "s.m4a")
    ffmpeg("-ss", "1", "-copyts", "-i", d / "s.m4a", "-c", "copy", d / "x.m4a")
    return d / "x.m4a"


def itsoffset(d):
    ffmpeg("-itsoffset", "2", *sine(4), *AAC, d / "x.m4a")
    return d / "x.m4a"


def raw_ac3(target):
    def make(d):
        ffmpeg(*sine(4), "-c:a", "ac3", d / "s.ac3")
        ffmpeg("-i", d / "s.ac3", "-c", "copy", d / f"x.{target}")
        return d / f"x.{target}"
    return make


def segments(d):
    ffmpeg(*sine(4), *AAC, d / "s.m4a")
    ffmpeg("-i", d / "s.m4a", "-c", "copy", "-f", "segment", "-segment_time", "1.5",
           "-reset_timestamps", "1", d / "p%d.m4a")
    return d


def last_segment(d):
    return segments(d) / "p2.m4a"


def joined_segments(d):
    segments(d)
    (d / "list.txt").write_text("".join(f"file '{d / f'p{k}.m4a'}'\n" for k in range(3)))
    ffmpeg("-f", "concat", "-safe", "0", "-i", d / "list.txt", "-c", "copy", d / "x.m4a")
    return d / "x.m4a"


def vorbis_fragments_from(via, seconds=20, rate=44100):
    def make(d):
        ffmpeg(*sine(seconds, rate), "-c:a", "libvorbis", "-q:a", "4", d / f"s.{via}")
        ffmpeg("-i", d / f"s.{via}", "-c:a", "copy", "-movflags", "frag_keyframe+empty_moov",
               "-f", "mp4", d / "x.mp4")
        return d / "x.mp4"
    return make


def vorbis_from_nut(rate, channels):
    def make(d):
        ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d=2.3:r={rate}:a=0.2", "-ac", str(channels),
               "-c:a", "libvorbis", "-q:a", "2", d / "s.nut")
        ffmpeg("-i", d / "s.nut", "-c:a", "copy", d / "x.mp4")
        return d / "x.mp4"
    return make


def hls_later_segment(d):
    ffmpeg(*sine(20, 48000), *AAC, "-f", "hls", "-hls_segment_type", "fmp4", "-hls_time", "4",
           "-hls_list_size", "0", d / "out.m3u8")
    (d / "x.mp4").write_bytes((d / "init.mp4").read_bytes() + (d / "out2.m4s").read_bytes())
    return d / "x.mp4"


def dash_later_segment(d):
    ffmpeg(*sine(12, 48000), *AAC, "-f", "dash", "-seg_duration", "4", "-init_seg_name",
           "init.m4s", "-media_seg_name", "chunk-$Number$.m4s", d / "out.mpd")
    (d / "x.mp4").write_bytes((d / "init.m4s").read_bytes() + (d / "chunk-2.m4s").read_bytes())
    return d / "x.mp4"


def plain(*args, seconds=4.0, rate=44100, channels=2):
    def make(d):
        ffmpeg("-f", "lavfi", "-i",
               f"aevalsrc=0.3*sin(2*PI*440*t)|0.2*sin(2*PI*300*t):s={rate}:d={seconds}",
               "-ac", str(channels), *AAC, *args, d / "x.m4a")
        return d / "x.m4a"
    return make


# name -> (maker, reference end: "stated" for ffprobe's duration_ts, "all"
# for the CLI's whole decode).
CASES = {
    # An edit list that ends past the track's last sample: a cut with
    # -ss and -copyts (an empty edit, then the span rounded up), an encode
    # with -itsoffset, raw AC-3 copied in, the last piece of -f segment.
    "aac cut with -copyts": (cut_copyts, "stated"),
    "aac encoded with -itsoffset": (itsoffset, "stated"),
    "raw ac3 copied into mp4": (raw_ac3("mp4"), "stated"),
    "raw ac3 copied into mov": (raw_ac3("mov"), "stated"),
    "last piece of -f segment": (last_segment, "stated"),
    # Fragments: Vorbis out of Matroska and WebM (timestamps in
    # milliseconds), a later HLS or DASH segment behind its init.
    "vorbis fragments from mkv": (vorbis_fragments_from("mkv"), "all"),
    "vorbis fragments from webm": (vorbis_fragments_from("webm", 7, 48000), "all"),
    # Vorbis out of NUT: the table spaces each packet by the next one's
    # length, and at 16 and 32 kHz its sum is not what the packets decode to.
    "vorbis remuxed from nut at 16 kHz": (vorbis_from_nut(16000, 1), "all"),
    "vorbis remuxed from nut at 32 kHz": (vorbis_from_nut(32000, 2), "all"),
    "vorbis remuxed from nut at 48 kHz": (vorbis_from_nut(48000, 2), "all"),
    "hls init and a later segment": (hls_later_segment, "all"),
    "dash init and a later segment": (dash_later_segment, "all"),
    # Plain M4A, whose info comes from the boxes: whole milliseconds, a last
    # frame trimmed (the edit rounded up), no edit list, moov first, mono.
    "plain m4a of whole milliseconds": (plain(seconds=4.0), "stated"),
    "plain m4a with a trimmed last frame": (plain(seconds=3.3371, rate=48000), "stated"),
    "plain m4a without an edit list": (plain("-use_editlist", "0"), "stated"),
    "plain m4a with moov first": (plain("-movflags", "+faststart", seconds=2.5), "stated"),
    "plain m4a mono": (plain(seconds=1.7, channels=1), "stated"),
}
# -f concat of the pieces of -f segment: the seams state the pieces' ends,
# and the edit list's end stands as it is written, as in the ordinary
# table's MP3 joins (test_audio_ordinary_files), whose references are the
# edit's end; the span's end would be 16 samples shorter here.
LEFT = {"segments joined with -f concat": (joined_segments, "stated")}
TOL = {"raw ac3 copied into mp4": 1e-2, "raw ac3 copied into mov": 1e-2}


def reference(path, end):
    ref = ffmpeg_decode(path)
    return ref if end == "all" else ref[:, :duration_ts(path)]


@pytest.mark.parametrize("name", list(CASES) + [
    pytest.param(n, marks=pytest.mark.xfail(strict=True, reason="edit end of a join"))
    for n in LEFT])
def test_every_road_ends_where_the_track_does(tmp_path, name):
    make, end = {**CASES, **LEFT}[name]
    path = make(tmp_path)
    ref = reference(path, end)
    n = ref.shape[1]
    reads, lengths = road_reads(path)
    assert set(lengths.values()) == {n}, lengths
    for road, y in reads.items():
        assert y.shape == ref.shape, road
        assert float(np.abs(y - ref).max()) == 0.0, road
    tol = TOL.get(name, 0.0)
    s = _audio.AudioStream(str(path))
    for f in (n - 3000, n // 2, 5000):
        assert s.seek(f)
        y = np.atleast_2d(s.read(4000))
        assert y.shape == ref[:, f:f + 4000].shape, ("seek", f)
        assert float(np.abs(y - ref[:, f:f + 4000]).max()) <= tol, ("seek", f)


def test_a_media_time_scale_of_zero_reads_as_the_cli_does(tmp_path):
    # FFmpeg takes the scale as 1; the end arithmetic on it must stay
    # within its types (UBSan had reported a signed overflow under load).
    src = plain(seconds=2.0)(tmp_path)
    data = bytearray(src.read_bytes())
    at = data.find(b"mdhd") + 4
    scale = at + (20 if data[at] == 1 else 12)
    data[scale:scale + 4] = bytes(4)
    path = tmp_path / "zero.m4a"
    path.write_bytes(bytes(data))
    ref = ffmpeg_decode(path)
    reads, lengths = road_reads(path)
    assert set(lengths.values()) == {ref.shape[1]}, lengths
    for road, y in reads.items():
        assert y.shape == ref.shape and float(np.abs(y - ref).max()) == 0.0, road
