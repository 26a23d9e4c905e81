// Decoded frames of more channels than FFmpeg's sample converter holds (its
// limit is 64): their samples converted to interleaved float32 here, with
// the converter's own scaling.  A 65-channel WAV that the built-in readers
// read had been refused by FFmpeg's road ("swr init").
#pragma once
#include <cstdint>
#include <vector>

#include "audio/av_common.h"

namespace orvane::audio {

// The frame's samples, in its own channel order, into `out` (resized);
// returns the frames converted, 0 for a sample format it does not take.
int64_t wide_frame_to_f32(const AVFrame* fr, std::vector<float>& out);

}  // namespace orvane::audio
