"""Where streams decoded through FFmpeg end: one length on every road (load,
load_bytes, AudioStream's length and what it reads, info, info_bytes),
equal to what the encoder was given wherever the container records it.

Files are encoded by the ffmpeg CLI (one Vorbis file by sox) from sources of
known, odd lengths.  The
references: the source's own samples and length for lossless FLAC in Ogg;
libsndfile, whose Ogg decoders are the Xiph libraries, for Ogg Vorbis and
Opus (and for each link of a chained file); the source's length and the
ffmpeg CLI's samples for the formats whose FFmpeg demuxer ends them right
(WebM) or not (MP4, whose edit list states the length); the ffmpeg CLI's
decode for containers that record no length (ADTS, Matroska Vorbis) or not
the decoder's (WMA)."""
import struct
import subprocess

import numpy as np
import pytest
import soundfile as sf

from audio_fixtures import chirp_input, ffmpeg, ffmpeg_decode, mp4_edit_frames, roads_agree, run
from orvane import _audio


def source(rate, channels, frames):
    """A chirp per channel of exactly `frames` samples."""
    return chirp_input(rate, channels, frames)


# name -> (rate, channels, frames, encoder arguments, reference).  The Vorbis
# lengths and rates vary the size of the last packet against the last page.
AAC = ["-c:a", "aac", "-b:a", "128k"]
FILES = {
    "vorbis_1s.ogg": (44100, 1, 44100, ["-c:a", "libvorbis"], "sndfile"),
    "vorbis_48k.ogg": (48000, 2, 68545, ["-c:a", "libvorbis"], "sndfile"),
    "vorbis_short.ogg": (44100, 1, 20011, ["-c:a", "libvorbis", "-q:a", "2"], "sndfile"),
    "vorbis_22k.ogg": (22050, 1, 30001, ["-c:a", "libvorbis", "-q:a", "2"], "sndfile"),
    "vorbis_32k.ogg": (32000, 2, 100003, ["-c:a", "libvorbis", "-q:a", "7"], "sndfile"),
    # Paged by libvorbis's own Ogg writer (through sox), not by FFmpeg's.
    "vorbis_sox.ogg": (44100, 2, 70001, "sox", "sndfile"),
    "opus.opus": (48000, 1, 68545, ["-c:a", "libopus"], "sndfile"),
    "opus_stereo.opus": (48000, 2, 96011, ["-c:a", "libopus", "-b:a", "128k"], "sndfile"),
    "flac.ogg": (44100, 2, 50017, ["-c:a", "flac"], "source"),
    "opus.webm": (48000, 1, 68545, ["-c:a", "libopus"], "cli_to_source"),
    "aac.m4a": (48000, 1, 68545, AAC, "cli_to_edit"),
    "aac_44k.m4a": (44100, 2, 264601, AAC, "cli_to_edit"),
    # In fragments with an index of each: FFmpeg reads the last ones only as
    # the decode reaches them.
    "aac_fragments.m4a": (44100, 2, 264601,
                          AAC + ["-movflags", "frag_keyframe+empty_moov+dash", "-frag_duration",
                                 "500000"], "cli_to_duration"),
    "aac.aac": (48000, 1, 68545, AAC, "cli"),
    "aac_tagged.aac": (44100, 2, 50017, AAC + ["-write_apetag", "1", "-metadata", "title=ends"],
                       "cli"),
    "vorbis.mkv": (48000, 1, 68545, ["-c:a", "libvorbis"], "cli"),
    "aac.mkv": (44100, 2, 50017, AAC, "cli"),
    "pcm.mkv": (48000, 2, 50017, ["-c:a", "pcm_s16le"], "source"),
    "flac.mkv": (44100, 1, 50017, ["-c:a", "flac"], "source"),
    "mp3.mp4": (48000, 1, 68545, ["-c:a", "libmp3lame"], "cli_to_edit"),
    "opus.mp4": (48000, 2, 68545, ["-c:a", "libopus"], "cli_to_edit"),
    "alac.m4a": (44100, 2, 50017, ["-c:a", "alac"], "source"),
    "pcm.caf": (44100, 2, 50017, ["-c:a", "pcm_s16le"], "source"),
    "wavpack.wv": (48000, 1, 50017, ["-c:a", "wavpack"], "source"),
    "mp2.mp2": (44100, 2, 50017, ["-c:a", "mp2"], "cli_s16"),
    "ac3.ac3": (48000, 2, 50017, ["-c:a", "ac3"], "cli_s16"),
    # At 44.1 kHz every other AC-3 frame is one word longer, and a frame is
    # no whole number of the raw demuxer's 90 kHz ticks.
    "ac3_44k.ac3": (44100, 2, 50017, ["-c:a", "ac3"], "cli_s16"),
    "eac3_44k.eac3": (44100, 2, 50017, ["-c:a", "eac3"], "cli_s16"),
    # MPEG transport streams state a time per packet of frames, and no
    # length: the span of the times leaves out the last packet.
    "ac3_44k.ts": (44100, 2, 50017, ["-c:a", "ac3"], "cli_s16"),
    "aac.ts": (48000, 2, 50017, AAC, "cli"),
    "wavpack_6ch.wv": (44100, 6, 50017, ["-c:a", "wavpack"], "source"),
    "tta.tta": (44100, 2, 50017, ["-c:a", "tta"], "source"),
    "pcm.au": (44100, 2, 50017, ["-c:a", "pcm_s16be"], "source"),
    # Samples in blocks with headers between them.
    "pcm.voc": (44100, 2, 50017, ["-c:a", "pcm_u8"], "cli"),
    # ASF states the span of its packets' times: WMA's decoder drops two
    # frames at the start and gives one more at the end, of 512 to 2048
    # samples by the rate.
    "wmav2.wma": (44100, 2, 50017, ["-c:a", "wmav2"], "cli"),
    "wmav1_22k.wma": (22050, 1, 30001, ["-c:a", "wmav1"], "cli"),
    "wmav2_16k.wma": (16000, 1, 30001, ["-c:a", "wmav2"], "cli"),
    "wmav1_32k.wma": (32000, 2, 30001, ["-c:a", "wmav1"], "cli"),
    "wmav2.mka": (48000, 2, 50017, ["-c:a", "wmav2"], "cli"),
    # RIFF files the WAV reader leaves to FFmpeg: AVI, whose stream header
    # counts more than its packets hold and whose index follows the
    # samples; WAV of other formats' streams, whose header's length comes
    # from the bit rate.
    "pcm.avi": (44100, 2, 50017, ["-c:a", "pcm_s16le"], "source"),
    "mp3.avi": (44100, 2, 50017, ["-c:a", "libmp3lame"], "cli"),
    "mp3.wav": (44100, 2, 50017, ["-c:a", "libmp3lame"], "cli"),
    "mp3_vbr.wav": (48000, 1, 68545, ["-c:a", "libmp3lame", "-q:a", "6"], "cli"),
    "mp2.wav": (44100, 2, 50017, ["-c:a", "mp2"], "cli_s16"),
    "wmav2.wav": (44100, 2, 50017, ["-c:a", "wmav2"], "cli"),
    "ac3.wav": (48000, 2, 50017, ["-c:a", "ac3"], "cli_s16"),
}
# Tolerances: the Xiph decoders against FFmpeg's own agree to float rounding
# (a sample out of place costs far more on these chirps); the rest is FFmpeg
# against itself, through 16-bit output for the codecs whose CLI decoder is
# fixed-point.
TOL = {"sndfile": 1e-4, "source": 1e-4, "cli_to_source": 0.0, "cli_to_edit": 0.0,
       "cli_to_duration": 0.0, "cli": 0.0, "cli_s16": 1e-4}


def sndfile_decode(path):
    y, _ = sf.read(str(path), dtype="float32", always_2d=True)
    return y.T


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """name -> (path, reference (channels, frames) samples), made once per
    name when first asked for."""
    d = tmp_path_factory.mktemp("ends")
    cache = {}

    def get(name):
        if name in cache:
            return cache[name]
        rate, ch, frames, enc, ref_kind = FILES[name]
        wav, path = d / (name + ".src.wav"), d / name
        ffmpeg(*source(rate, ch, frames), "-c:a", "pcm_s16le", wav)
        if enc == "sox":
            run("sox", wav, path)
        else:
            ffmpeg("-i", wav, *enc, path)
        if ref_kind == "sndfile":
            ref = sndfile_decode(path)
        elif ref_kind == "source":
            ref = sndfile_decode(wav)
        else:
            ref = ffmpeg_decode(path)
            if ref_kind == "cli_to_source":
                ref = ref[:, :frames]
            elif ref_kind == "cli_to_edit":
                # The edit list counts in milliseconds here: within one of
                # the source's length, and the CLI keeps the padding past it.
                edit = mp4_edit_frames(path, rate)
                assert abs(edit - frames) <= rate // 1000 and ref.shape[1] > edit
                ref = ref[:, :edit]
            elif ref_kind == "cli_to_duration":
                # Without an edit list the samples' durations state the
                # length: the priming and the source, the CLI keeps the
                # padding past them.
                out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                      "stream=duration_ts", "-of", "csv=p=0", str(path)],
                                     check=True, capture_output=True, text=True).stdout
                stated = int(out.split()[0].strip(","))
                assert stated == frames + 1024 and ref.shape[1] > stated
                ref = ref[:, :stated]
        if ref_kind in ("sndfile", "source", "cli_to_source"):
            assert ref.shape[1] == frames, "the reference holds the source's length"
        cache[name] = (path, ref)
        return cache[name]
    return get


@pytest.mark.parametrize("name", FILES)
def test_every_road_ends_where_the_stream_does(made, name):
    path, ref = made(name)
    roads_agree(path, ref, TOL[FILES[name][4]], name)


@pytest.mark.parametrize("name, fmt", [("pcm.avi", "other"), ("mp3.avi", "other"),
                                       ("mp3.wav", "wav"), ("wmav2.wav", "wav")])
def test_riff_files_say_what_they_are(made, name, fmt):
    # AVI is a RIFF of another form; a WAV file holding another format's
    # stream is still a WAV file.
    path, _ = made(name)
    assert _audio.info(str(path))["format"] == fmt
    assert _audio.info_bytes(path.read_bytes())["format"] == fmt


@pytest.mark.parametrize("name", ["vorbis_48k.ogg", "opus.opus", "aac.m4a", "aac.aac", "opus.webm",
                                  "vorbis.mkv", "ac3_44k.ac3", "eac3_44k.eac3", "ac3_44k.ts",
                                  "wmav1_22k.wma", "pcm.avi", "mp3.wav", "wmav2.wav"])
def test_windows_and_seeks_at_the_end(made, name):
    path, ref = made(name)
    rate = FILES[name][0]
    tol = TOL[FILES[name][4]]
    n = ref.shape[1]
    # A window over the end holds up to the end; one from the end is empty.
    y, _ = _audio.load(str(path), offset=(n - 700) / rate, duration=1.0)
    assert np.atleast_2d(y).shape[1] == 700
    assert np.abs(np.atleast_2d(y) - ref[:, n - 700:]).max() <= max(tol, 1e-4)
    for off in (n, n + 5000):  # offsets at and past the end
        y, _ = _audio.load(str(path), offset=off / rate)
        assert np.atleast_2d(y).shape[1] == 0
    # Seeks near, at and past the end read what is left: nothing past it.
    s = _audio.AudioStream(str(path))
    for f, left in ((n - 50, 50), (n, 0), (n + 1, 0), (n + 100000, 0), (n - 3000, 3000)):
        assert s.seek(f), f
        y = np.atleast_2d(s.read(5000))
        assert y.shape[1] == left, (f, y.shape)
        assert left == 0 or np.abs(y - ref[:, n - left:]).max() <= max(tol, 1e-4), f


def test_chained_links_each_end_and_start_as_alone(made, tmp_path):
    # Two Vorbis links of different lengths, and an Opus file concatenated
    # with itself (its second link has a pre-skip of its own, and its header
    # packets are not audio).
    a, ra = made("vorbis_1s.ogg")
    b, rb = made("vorbis_short.ogg")
    o, ro = made("opus.opus")
    chained = tmp_path / "chained.ogg"
    chained.write_bytes(a.read_bytes() + b.read_bytes() + a.read_bytes())
    roads_agree(chained, np.concatenate([ra, rb, ra], axis=1), TOL["sndfile"], "vorbis chain")
    twice = tmp_path / "twice.opus"
    twice.write_bytes(o.read_bytes() + o.read_bytes())
    roads_agree(twice, np.concatenate([ro, ro], axis=1), TOL["sndfile"], "opus twice")
    # Windows and seeks into and across the second link are exact.
    ref = np.concatenate([ro, ro], axis=1)
    n = ro.shape[1]
    y, _ = _audio.load(str(twice), offset=(n - 1234) / 48000, duration=0.1)
    assert np.abs(np.atleast_2d(y) - ref[:, n - 1234:n - 1234 + 4800]).max() <= 1e-5
    s = _audio.AudioStream(str(twice))
    for f in (n + 777, n - 300, 5000, 2 * n - 10):
        assert s.seek(f)
        y = np.atleast_2d(s.read(2000))
        assert y.shape[1] == min(2000, 2 * n - f)
        assert np.abs(y - ref[:, f:f + 2000]).max() <= 1e-5, f


ID3_TITLE = b"TIT2\x00\x00\x00\x0b\x00\x00\x03" + b"x" * 10
# A tag that ends inside the bytes a file sniff reads first, one past them,
# and one with a footer (flag 0x10: ten more bytes after the stated size).
ID3_TAGS = {
    "short": b"ID3\x04\x00\x00\x00\x00\x00\x00",
    "title": b"ID3\x04\x00\x00\x00\x00\x00\x15" + ID3_TITLE,
    "footer": b"ID3\x04\x00\x10\x00\x00\x00\x15" + ID3_TITLE + b"3DI\x04\x00\x10\x00\x00\x00\x15",
}


@pytest.mark.parametrize("stream", [0, -1])
@pytest.mark.parametrize("tag", ID3_TAGS)
def test_adts_behind_an_id3_tag(made, tmp_path, tag, stream):
    # The tag does not make the stream MP3 (it goes to FFmpeg as the
    # untagged one does), and the length walks the ADTS frame headers from
    # after the tag.
    path, ref = made("aac_tagged.aac")
    tagged = tmp_path / "id3.aac"
    tagged.write_bytes(ID3_TAGS[tag] + path.read_bytes())
    roads_agree(tagged, ref, 0.0, tag, stream=stream)
    assert _audio.info(str(tagged))["format"] == "other"
    assert _audio.info_bytes(tagged.read_bytes())["format"] == "other"


def test_mp4_ends_where_the_itunes_tag_says(made, tmp_path):
    # An encoder's gapless tag states the length to the sample: here less
    # than the edit list.
    src, _ = made("aac.m4a")
    tagged = tmp_path / "smpb.m4a"
    smpb = " 00000000 00000400 00000040 0000000000010000" + " 00000000" * 8
    ffmpeg("-i", src, "-c", "copy", "-movflags", "use_metadata_tags", "-metadata",
           f"iTunSMPB={smpb}", tagged)
    roads_agree(tagged, ffmpeg_decode(tagged)[:, :0x10000], 0.0, "iTunSMPB")


def mp4_without_sample_times(src):
    """The MP4 with its stts entry count set to 0: FFmpeg finds no sample it
    can time, so no road may make up any."""
    data = bytearray(src.read_bytes())
    at = data.find(b"stts")
    assert at > 0
    struct.pack_into(">I", data, at + 8, 0)
    return bytes(data)


def test_mp4_without_sample_times_is_empty_on_every_road(made, tmp_path):
    path, _ = made("aac.m4a")
    broken = tmp_path / "stts0.m4a"
    broken.write_bytes(mp4_without_sample_times(path))
    roads_agree(broken, np.zeros((1, 0), np.float32), 0.0, "stts0")
    assert _audio.load(str(broken), offset=0.5)[0].shape[-1] == 0
