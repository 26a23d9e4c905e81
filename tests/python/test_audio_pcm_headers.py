"""PCM headers that state no size, or a layout their own fields contradict,
on every road side by side (load, load_bytes, load_overlapped, info,
info_bytes, AudioStream, load(backend="libav"), load_wav_planar):

- a WAV whose data chunk states 0 bytes (a recording never finalised) or
  0xFFFFFFFF reads to the end of the file, as the ffmpeg CLI decodes it
  (it had given 0 frames without an error);
- PCM in WAV, Wave64 or CAF whose block alignment is not its channels times
  its sample size is refused on every road, the fields named (one road had
  read 24,806 frames of 8 channels, another 24,769, CAF streams had stopped
  after 255 frames)."""
import re
import struct

import numpy as np
import pytest

from audio_fixtures import ffmpeg, ffmpeg_decode, read_all, road_reads
from orvane import _audio

RATE = 44100


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """Nine and two channels of 16-bit PCM in each container, 0.5 s of tones
    of their own per channel."""
    d = tmp_path_factory.mktemp("pcm_headers")
    out = {}
    for ch in (2, 9):
        expr = "|".join(f"{0.05 * (c + 1):.2f}*sin(2*PI*{200 + 130 * c}*t)" for c in range(ch))
        wav = d / f"c{ch}.wav"
        ffmpeg("-f", "lavfi", "-i", f"aevalsrc={expr}:s={RATE}:d=0.5", "-c:a", "pcm_s16le",
               str(wav))
        out[("wav", ch)] = wav.read_bytes()
        for ext in ("w64", "caf"):
            p = d / f"c{ch}.{ext}"
            ffmpeg("-i", str(wav), "-c:a", "pcm_s16le" if ext == "w64" else "pcm_s16be", str(p))
            out[(ext, ch)] = p.read_bytes()
    return out


def wav_data_size(data, size):
    data = bytearray(data)
    at = data.find(b"data")
    data[at + 4:at + 8] = struct.pack("<I", size)
    return bytes(data)


@pytest.mark.parametrize("size", [0, 0xFFFFFFFF])
def test_unstated_data_size_reads_to_the_end(sources, tmp_path, size):
    path = tmp_path / "open.wav"
    path.write_bytes(wav_data_size(sources[("wav", 2)], size))
    ref = ffmpeg_decode(path)
    assert ref.shape == (2, RATE // 2)
    reads, lengths = road_reads(path)
    assert lengths == {k: ref.shape[1] for k in lengths}
    for road, y in reads.items():
        np.testing.assert_array_equal(y, ref, err_msg=road)
    y, sr = _audio.load_wav_planar(str(path), 0.0, -1.0)
    np.testing.assert_array_equal(y, ref)
    # Windows and seeks past the start of the data.
    s = _audio.AudioStream(str(path))
    s.seek(15000)
    np.testing.assert_array_equal(s.read(5000), ref[:, 15000:20000])
    win = _audio.load(str(path), offset=0.25, duration=0.1)[0]
    np.testing.assert_array_equal(win, ref[:, 11025:15435])


def stamped_layout(data, ext, channels):
    """The bytes with the header's channel count replaced, the block
    alignment (bytes per packet) left as it was."""
    data = bytearray(data)
    if ext == "caf":
        at = data.find(b"desc") + 12 + 24  # mChannelsPerFrame
        data[at:at + 4] = struct.pack(">I", channels)
    else:
        at = data.find(b"fmt ") + (8 if ext == "wav" else 24) + 2
        data[at:at + 2] = struct.pack("<H", channels)
    return bytes(data)


def every_road(path):
    data = path.read_bytes()
    return {
        "load": lambda: _audio.load(str(path)),
        "load_bytes": lambda: _audio.load_bytes(data),
        "load_overlapped": lambda: _audio.load_overlapped(str(path), RATE),
        "libav": lambda: _audio.load(str(path), backend="libav"),
        "int16": lambda: _audio.load(str(path), dtype="int16"),
        "window": lambda: _audio.load(str(path), offset=0.1, duration=0.1),
        "info": lambda: _audio.info(str(path)),
        "info_bytes": lambda: _audio.info_bytes(data),
        "AudioStream": lambda: read_all(_audio.AudioStream(str(path)), 4096),
    }


# (container, channels the file holds, channels its header is stamped with):
# an alignment of 9 channels' bytes (not a whole number of 8-channel
# frames) and one of 2 channels' bytes (less than one frame).
CONTRADICTED = [(ext, held, said) for ext in ("wav", "w64", "caf")
                for held, said in ((9, 8), (2, 8))]


@pytest.mark.parametrize("ext,held,said", CONTRADICTED)
def test_contradicted_block_alignment_is_refused_on_every_road(sources, tmp_path, ext, held,
                                                                said):
    path = tmp_path / f"lies.{ext}"
    path.write_bytes(stamped_layout(sources[(ext, held)], ext, said))
    want = (f"the header's block alignment of {2 * held} bytes contradicts its {said} "
            f"channels of 16 bits ({2 * said} bytes a frame)")
    for road, call in every_road(path).items():
        with pytest.raises(RuntimeError, match=re.escape(want)):
            call()
    if ext == "wav":
        assert _audio.load_wav_planar(str(path), 0.0, -1.0) is None
    # The file as written, its header whole, reads on every road.
    path.write_bytes(sources[(ext, held)])
    reads, lengths = road_reads(path)
    assert set(lengths.values()) == {RATE // 2}
    ref = ffmpeg_decode(path)
    for road, y in reads.items():
        np.testing.assert_array_equal(y, ref, err_msg=road)
