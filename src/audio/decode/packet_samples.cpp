#include "audio/decode/packet_samples.h"

namespace orvane::audio {

int64_t opus_packet_samples(const uint8_t* p, size_t n) {
  if (n < 1) return 0;
  const int config = p[0] >> 3;
  static constexpr int64_t kSilk[4] = {480, 960, 1920, 2880};
  const int64_t frame = config < 12   ? kSilk[config & 3]
                        : config < 16 ? int64_t{480} << (config & 1)
                                      : int64_t{120} << (config & 3);
  int frames = 1;
  switch (p[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (n < 2) return 0;
      frames = p[1] & 0x3F;
  }
  return frame * frames;
}

int64_t flac_frame_samples(const uint8_t* p, size_t n) {
  if (n < 5 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return 0;
  const int code = p[2] >> 4;
  if (code == 1) return 192;
  if (code >= 2 && code <= 5) return int64_t{576} << (code - 2);
  if (code >= 8) return int64_t{256} << (code - 8);
  if (code != 6 && code != 7) return 0;
  // The coded frame or sample number: a UTF-8-like run of 1 to 7 bytes.
  size_t len = 1;
  for (uint8_t b = p[4]; len < 8 && (b & 0x80); b = static_cast<uint8_t>(b << 1)) ++len;
  if (len > 1) --len;
  const size_t at = 4 + len;
  if (code == 6) return at < n ? int64_t{p[at]} + 1 : 0;
  return at + 1 < n ? (int64_t{p[at]} << 8 | p[at + 1]) + 1 : 0;
}

}  // namespace orvane::audio
