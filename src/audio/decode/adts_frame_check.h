// Whether an ADTS frame, read alone, is one FFmpeg's AAC decoder takes: the
// test for the last frame before bytes in which no frame follows, whose
// header may stand in junk (or begin a frame whose tail is junk), and which
// carries no checksum to tell.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

// True where the decoder decodes the `len` bytes at `p` (one whole ADTS
// frame) without an error, or where no decoder can be had to ask.
bool adts_frame_decodes(const uint8_t* p, size_t len);

}  // namespace orvane::audio
