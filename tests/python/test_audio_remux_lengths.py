"""Lengths of undamaged files whose audio was copied into another container
(`ffmpeg -i a -c:a copy b`): every road (load, load_bytes, load_overlapped,
backend="libav", AudioStream's reads, seeks and length, windows, info and
info_bytes) gives the ffmpeg CLI's decode bit for bit.

Each row's fault, before: a length that the container states and the
decode does not deliver, or a start or end taken from timestamps that do
not count samples:
- CAF counts every packet as a whole frame (the last ALAC or FLAC frame is
  shorter), and FFmpeg's CAF muxer writes the frame size of a copied stream
  as it finds it (FLAC and Opus from Matroska: billions of frames);
- NUT states where its last packet starts (WavPack: a whole block short);
- Matroska gives ALAC no duration the length could be counted from;
- MP4 durations copied from Matroska are milliseconds rounded (ALAC 4101
  for 4096, AAC 1017 for 1024), and a copy from CAF leaves the last
  sample's duration 0: neither ends the track where its samples do;
- Ogg granule positions copied from Matroska or NUT timestamps are not
  where the FLAC frames begin and end;
- mkvmerge times PCM in ticks of 22,674 ns, which make some packets of
  1764 samples 1765 long (4 s had been counted 10 samples long);
- ALAC cut out of Matroska into MP4 (`-ss 7.3 -c copy`) begins with a
  pre-roll whose rounded durations are not its samples: the decoder's skip
  is counted from what it decodes to (14 samples had been counted past the
  end);
- fragmented Vorbis MP4 states the encoder's durations, not what the
  packets decode to (113 samples too many of mono, 112 read short of
  stereo);
- a tag after CAF or Ogg data is no audio (CAF had counted it)."""
import struct

import numpy as np
import pytest

from audio_fixtures import chirp_input, ffmpeg, ffmpeg_decode, mp4_edit_frames, read_all, run
from orvane import _audio

# source name -> (channels, rate, seconds)
SOURCES = {"stereo": (2, 44100, 1.3), "mono48": (1, 48000, 1.3), "stereo2s": (2, 44100, 2.2),
           "stereo20s": (2, 44100, 20.0), "mono": (1, 44100, 4.0)}

# name -> (source, [(ffmpeg arguments, suffix), ...]): each step reads the
# file the one before wrote; the last one's file is read.  A step given as a
# function makes its file itself (from the file before, into the new path).
COPY = ["-c:a", "copy"]
FRAG = ["-movflags", "frag_keyframe+empty_moov"]
# ID3v1 and APEv2 tags, as taggers append them after the audio.
ID3V1 = b"TAG" + b"after the data".ljust(30, b"\0") + bytes(94) + b"\x0c"
APE_ITEM = struct.pack("<II", 14, 0) + b"Title\0after the data"


def ape_frame(flags):
    """An APEv2 header (flags 0xA0000000) or footer (0x80000000) of one item."""
    return b"APETAGEX" + struct.pack("<IIII", 2000, len(APE_ITEM) + 32, 1, flags) + bytes(8)


APEV2 = ape_frame(0xA0000000) + APE_ITEM + ape_frame(0x80000000)


def mkvmerge(src, out):
    run("mkvmerge", "-q", "-o", out, src)


def cut_from(seconds):
    return lambda src, out: ffmpeg("-ss", seconds, "-i", src, *COPY, out)


def tagged(tag):
    return lambda src, out: out.write_bytes(src.read_bytes() + tag)


ROWS = {
    "alac in caf": ("stereo", [(["-c:a", "alac"], ".caf")]),
    "flac in caf": ("stereo", [(["-c:a", "flac"], ".caf")]),
    "flac mkv to caf": ("stereo", [(["-c:a", "flac"], ".mkv"), (COPY, ".caf")]),
    "opus mkv to caf": ("stereo", [(["-c:a", "libopus"], ".mkv"), (COPY, ".caf")]),
    "alac caf to mkv": ("stereo", [(["-c:a", "alac"], ".caf"), (COPY, ".mkv")]),
    "alac mono caf to mkv": ("mono48", [(["-c:a", "alac"], ".caf"), (COPY, ".mkv")]),
    "wavpack in nut": ("stereo", [(["-c:a", "wavpack"], ".nut")]),
    "wavpack wv to nut": ("mono48", [(["-c:a", "wavpack"], ".wv"), (COPY, ".nut")]),
    "alac mkv to m4a": ("stereo", [(["-c:a", "alac"], ".mkv"), (COPY, ".m4a")]),
    "alac mono mkv to m4a": ("mono48", [(["-c:a", "alac"], ".mkv"), (COPY, ".m4a")]),
    "alac caf to m4a": ("stereo", [(["-c:a", "alac"], ".caf"), (COPY, ".m4a")]),
    "aac mkv to m4a": ("stereo", [(["-c:a", "aac"], ".mkv"), (COPY, ".m4a")]),
    "flac mkv to oga": ("stereo", [(["-c:a", "flac"], ".mkv"), (COPY, ".oga")]),
    "flac nut to oga": ("stereo2s", [(["-c:a", "flac"], ".nut"), (COPY, ".oga")]),
    "pcm wav by mkvmerge": ("stereo", [(["-c:a", "pcm_s16le"], ".wav"), (mkvmerge, ".mka")]),
    "pcm 20 s by mkvmerge": ("stereo20s", [(["-c:a", "pcm_s16le"], ".wav"), (mkvmerge, ".mka")]),
    "alac mkv cut to m4a": ("stereo20s", [(["-c:a", "alac"], ".mka"), (cut_from("7.3"), ".m4a")]),
    "alac mkv cut to mov": ("stereo20s", [(["-c:a", "alac"], ".mka"), (cut_from("7.3"), ".mov")]),
    "vorbis fragments": ("stereo", [(["-c:a", "libvorbis", *FRAG], ".mp4")]),
    "vorbis mono fragments": ("mono", [(["-c:a", "libvorbis", *FRAG], ".mp4")]),
    "vorbis 20 s fragments": ("stereo20s", [(["-c:a", "libvorbis", *FRAG], ".mp4")]),
    "opus fragments": ("stereo", [(["-c:a", "libopus", *FRAG], ".mp4")]),
    "vorbis nut to mp4": ("mono", [(["-c:a", "libvorbis"], ".nut"), (COPY, ".mp4")]),
    "pcm caf, id3v1 after": ("mono", [(["-c:a", "pcm_s16le"], ".caf"), (tagged(ID3V1), ".caf")]),
    "pcm caf, apev2 after": ("stereo", [(["-c:a", "pcm_s24be"], ".caf"), (tagged(APEV2), ".caf")]),
    "vorbis ogg, id3v1 after": ("mono", [(["-c:a", "libvorbis"], ".ogg"), (tagged(ID3V1), ".ogg")]),
    "vorbis ogg, apev2 after": ("stereo", [(["-c:a", "libvorbis"], ".ogg"),
                                           (tagged(APEV2), ".ogg")]),
}


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """source name -> 16-bit WAV path of a sweep per channel."""
    d = tmp_path_factory.mktemp("remux_sources")
    out = {}
    for name, (ch, rate, secs) in SOURCES.items():
        out[name] = d / f"{name}.wav"
        ffmpeg(*chirp_input(rate, ch, seconds=secs), "-c:a", "pcm_s16le", out[name])
    return out


@pytest.fixture(params=list(ROWS))
def copied(request, sources, tmp_path):
    """(row name, path of the copied file, the CLI's decode of it)."""
    src, steps = ROWS[request.param]
    path = sources[src]
    for k, (args, suffix) in enumerate(steps):
        out = tmp_path / f"step{k}{suffix}"
        if callable(args):
            args(path, out)
        else:
            ffmpeg("-i", path, *args, out)
        path = out
    return request.param, path, ffmpeg_decode(path)


def test_every_road_reads_the_cli_decode(copied):
    what, path, ref = copied
    p, data = str(path), path.read_bytes()
    n, rate = ref.shape[1], _audio.info(p)["samplerate"]
    s = _audio.AudioStream(p)
    lengths = {"info": _audio.info(p)["frames"], "info_bytes": _audio.info_bytes(data)["frames"],
               "AudioStream.length": s.length}
    assert lengths == dict.fromkeys(lengths, n), (what, n)
    reads = {
        "load": _audio.load(p)[0],
        "load_bytes": _audio.load_bytes(data)[0],
        "libav": _audio.load(p, backend="libav")[0],
        "load_overlapped": _audio.load_overlapped(p, rate)[0],
        "AudioStream": read_all(s, 10007),
    }
    for road, y in reads.items():
        np.testing.assert_array_equal(np.atleast_2d(y), ref, err_msg=f"{what}: {road}")


def test_windows_and_seeks_are_slices_of_the_cli_decode(copied):
    what, path, ref = copied
    p = str(path)
    n, rate = ref.shape[1], _audio.info(p)["samplerate"]
    # One inside, one that runs to the end (the last frame's samples).
    for offset, duration in ((0.37, 0.5), ((n - 3000) / rate, -1.0)):
        a = round(offset * rate)
        b = n if duration < 0 else round((offset + duration) * rate)
        y = np.atleast_2d(_audio.load(p, offset=offset, duration=duration)[0])
        np.testing.assert_array_equal(y, ref[:, a:b], err_msg=f"{what}: window at {offset}")
    s = _audio.AudioStream(p)
    for frame in (n // 3, n - 2500):
        assert s.seek(frame), (what, frame)
        got = np.atleast_2d(read_all(s, 4096))
        np.testing.assert_array_equal(got, ref[:, frame:], err_msg=f"{what}: seek {frame}")


def stts_alternating(data, long=1472, short=576):
    """The MP4 bytes (sample table after the samples) with the AAC frames'
    durations of 1024 spaced `long` and `short` in turn, each pair two
    frames' worth, as an encoder's timestamps can space them; the last
    sample's duration and the edit list are kept."""
    d = bytearray(data)
    chain, a, b = [], 0, len(d)
    for name in (b"moov", b"trak", b"mdia", b"minf", b"stbl", b"stts"):
        while d[a + 4:a + 8] != name:
            a += struct.unpack(">I", d[a:a + 4])[0]
            assert a < b, name
        chain.append(a)
        b = a + struct.unpack(">I", d[a:a + 4])[0]
        a += 8
    at = chain[-1]
    size, count = struct.unpack(">I", d[at:at + 4])[0], struct.unpack(">I", d[at + 12:at + 16])[0]
    runs = [struct.unpack(">II", d[at + 16 + 8 * i:at + 24 + 8 * i]) for i in range(count)]
    (frames, spacing), last = runs[0], runs[1:]
    assert spacing == 1024 and sum(n for n, _ in last) == 1
    table = [(1, long), (1, short)] * (frames // 2) + [(1, 1024)] * (frames % 2) + last
    box = struct.pack(">I4sII", 16 + 8 * len(table), b"stts", 0, len(table)) + \
        b"".join(struct.pack(">II", *r) for r in table)
    for parent in chain[:-1]:
        struct.pack_into(">I", d, parent, struct.unpack(">I", d[parent:parent + 4])[0] +
                         len(box) - size)
    return bytes(d[:at]) + box + bytes(d[at + size:])


def test_edit_list_ends_aac_whatever_the_tables_rhythm(sources, tmp_path):
    """An AAC recording whose table spaces its frames 1472 and 576 in turn
    ends where its edit list does, as the same audio with a regular table
    (the list's end had been ignored there: 816 samples more); both are the
    CLI's decode up to that end (the CLI keeps the last frame whole)."""
    regular = tmp_path / "regular.m4a"
    ffmpeg("-i", sources["mono"], "-c:a", "aac", "-b:a", "96k", regular)
    data = regular.read_bytes()
    assert data.find(b"mdat") < data.find(b"moov")  # the table may grow in place
    rhythm = tmp_path / "rhythm.m4a"
    rhythm.write_bytes(stts_alternating(data))
    # The edit's length in milliseconds, to the nearest sample.
    n = _audio.info(str(regular))["frames"]
    assert abs(n - mp4_edit_frames(regular, 44100)) <= 1 and n <= 44100 * 4
    ref = ffmpeg_decode(regular)
    assert ref.shape[1] >= n + 512
    ref = ref[:, :n]
    for path in (regular, rhythm):
        p, data = str(path), path.read_bytes()
        s = _audio.AudioStream(p)
        lengths = {"info": _audio.info(p)["frames"], "info_bytes": _audio.info_bytes(data)["frames"],
                   "AudioStream.length": s.length}
        assert lengths == dict.fromkeys(lengths, n), path.name
        reads = {"load": _audio.load(p)[0], "load_bytes": _audio.load_bytes(data)[0],
                 "libav": _audio.load(p, backend="libav")[0],
                 "load_overlapped": _audio.load_overlapped(p, 44100)[0],
                 "AudioStream": read_all(s, 10007),
                 "window": _audio.load(p, offset=(n - 5000) / 44100)[0]}
        for road, y in reads.items():
            want = ref[:, n - 5000:] if road == "window" else ref
            np.testing.assert_allclose(np.atleast_2d(y), want, atol=1e-6,
                                       err_msg=f"{path.name}: {road}")
