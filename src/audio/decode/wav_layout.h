// Where the samples of a plain PCM or float WAV (RIFF, RF64 or Wave64) lie
// in the file, so that they can be converted straight from a mapping.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::audio {

struct WavLayout {
  size_t data_offset = 0;
  int64_t frames = 0;  // whole frames actually present after data_offset
  int channels = 0;
  int samplerate = 0;
  int bits = 0;          // 8 (unsigned), 16, 24, 32
  bool is_float = false; // 32-bit IEEE float
};

// False for anything but integer PCM of 8, 16, 24 or 32 bits and 32-bit
// float, or a header it cannot follow.  The frame count is clipped to the
// bytes present, whatever the header claims.  A data chunk (RIFF or Wave64)
// that declares no samples runs to the end of the file, and one that begins with
// the file's header again is read after that header.
bool parse_wav_layout(const uint8_t* d, size_t n, WavLayout& out);

// Whether a WAV-family fmt chunk (RIFF, RF64, Wave64) states in both of
// the fields derived from its frame, a block alignment and a byte rate that
// agree with each other (align * rate), blocks that are no whole number of
// its frames of channels times sample bytes: such a header names two
// layouts and is refused.  Wherever else the derived fields are off (a
// block alignment of 0, one its byte rate does not bear out, blocks of
// whole frames) a frame is channels times sample bytes, as libsndfile reads
// it, and the derived fields are not trusted over it.
bool wav_fields_name_another_frame(int channels, int bits, int align, uint64_t byte_rate,
                                   uint64_t rate);

// The header of a plain WAV file of the layout's samples: a fmt chunk of
// integer PCM (tag 1) or float (tag 3) and a data chunk of its whole frames
// (RF64 with a ds64 chunk where they pass 4 GiB).  Followed by those
// samples it is the file as the layout reads it, whatever the original
// header had around them.
std::vector<uint8_t> plain_wav_header(const WavLayout& w);

// Reads frames [first, last) of the layout's data from the open file `fd`
// and converts them to float32 at dst (interleaved, frame `first` at dst),
// scaled as the general WAV decoder scales them: x / 2^(bits-1), unsigned
// 8-bit centred first.  Returns the frames converted (fewer when a read
// fails or the file is shorter than it was).
int64_t read_wav_frames(int fd, const WavLayout& w, int64_t first, int64_t last, float* dst);

}  // namespace orvane::audio
