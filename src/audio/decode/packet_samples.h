// Samples that one encoded packet decodes to, read from its first bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

// An Opus packet at 48 kHz, from its table of contents; 0 for a packet too
// short to say.
int64_t opus_packet_samples(const uint8_t* p, size_t n);

// A FLAC frame, from the block size of its header; 0 when the header does
// not say.
int64_t flac_frame_samples(const uint8_t* p, size_t n);

}  // namespace orvane::audio
