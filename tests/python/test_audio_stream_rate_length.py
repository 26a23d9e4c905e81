"""AudioStream's length at another rate is what its reads deliver: soxr ends
a stream at the source's frames times the rate ratio rounded half up, on
every format (the length had been truncated, one frame short wherever the
ratio's fraction was a half or more: 98,042 against 98,043 read for 294,128
frames at 48 kHz opened at 16 kHz)."""
import numpy as np
import pytest

from audio_fixtures import ffmpeg, read_all
from orvane import _audio

FIXTURES = ["s16.wav", "u8.wav", "f32.wav", "mono.wav", "ch6.wav", "rf64.wav", "w64.wav",
            "s16.flac", "mono24.flac", "tag.mp3", "vbr.mp3", "mpeg2_mono.mp3", "vorbis.ogg",
            "opus.opus", "aac.m4a", "wma.wma", "two_streams.mka"]
RATES = [16000, 22050, 44100, 96000]


def rounded_half_up(frames, out_sr, in_sr):
    return (2 * frames * out_sr + in_sr) // (2 * in_sr)


@pytest.mark.parametrize("name", FIXTURES)
def test_length_is_what_the_reads_deliver(audio_files, name):
    path = str(audio_files[name])
    native = _audio.AudioStream(path)
    rate = native.samplerate
    for sr in RATES:
        s = _audio.AudioStream(path, sr=sr)
        got = read_all(s, 10007).shape[1]
        assert s.length == got, (name, sr)
        assert got == (native.length if sr == rate else rounded_half_up(native.length, sr, rate))
        # The one-shot conversion of the whole file gives as many.
        assert np.atleast_2d(_audio.load(path, sr=sr)[0]).shape[1] == got, (name, sr)


@pytest.mark.parametrize("ext,codec", [("wav", "pcm_s16le"), ("flac", "flac"),
                                       ("opus", "libopus")])
def test_a_ratio_with_a_fraction_over_a_half(tmp_path, ext, codec):
    """294,128 frames at 48 kHz to 16 kHz: 98,042.67 rounds to 98,043."""
    path = tmp_path / f"s.{ext}"
    ffmpeg("-f", "lavfi", "-i", "sine=f=440:r=48000", "-af", "atrim=end_sample=294128",
           "-ac", "2", "-c:a", codec, str(path))
    assert _audio.info(str(path))["frames"] == 294128
    s = _audio.AudioStream(str(path), sr=16000)
    assert s.length == 98043 == read_all(s, 4096).shape[1]
