#include "audio/decode/packet_samples.h"

#include <cstring>

#include "audio/decode/byte_order.h"
#include "audio/decode/mp3_parts.h"
#include "audio/decode/packet_count.h"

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

FlacFrameHead flac_frame_head(const uint8_t* p, size_t n) {
  FlacFrameHead h;
  if (n < 5 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return h;
  // The coded frame or sample number: a UTF-8-like run of 1 to 7 bytes.
  for (uint8_t b = p[4]; h.number_ones < 7 && (b & 0x80); b = static_cast<uint8_t>(b << 1))
    ++h.number_ones;
  size_t at = 4 + static_cast<size_t>(h.number_ones == 0 ? 1 : h.number_ones);
  const int code = p[2] >> 4;
  if (code == 1) {
    h.block = 192;
  } else if (code >= 2 && code <= 5) {
    h.block = int64_t{576} << (code - 2);
  } else if (code >= 8) {
    h.block = int64_t{256} << (code - 8);
  } else if (code == 6) {
    if (at < n) h.block = int64_t{p[at]} + 1;
    at += 1;
  } else if (code == 7) {
    if (at + 1 < n) h.block = (int64_t{p[at]} << 8 | p[at + 1]) + 1;
    at += 2;
  }
  h.after_block = at;
  return h;
}

uint8_t flac_crc8(const uint8_t* p, size_t n) {
  uint8_t c = 0;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

int64_t alac_frame_length(const uint8_t* extra, size_t n) {
  if (!extra || n < 16 || std::memcmp(extra + 4, "alac", 4) != 0) return 0;
  return be32(extra + 12);
}

int64_t alac_packet_samples(const uint8_t* p, size_t n, int64_t frame_length) {
  // The element's type (3 bits), instance tag (4), 12 unused bits, then
  // whether a count follows (1), 2 bits of sample size and 1 of
  // compression: the count is the 32 bits after the first 23.
  if (!p || n < 3) return 0;
  if (!(p[2] & 0x10)) return frame_length;
  if (n < 7) return 0;
  const int64_t count = int64_t{p[2] & 1u} << 31 | int64_t{p[3]} << 23 | int64_t{p[4]} << 15 |
                        int64_t{p[5]} << 7 | p[6] >> 1;
  return count > 0 && (frame_length <= 0 || count <= frame_length) ? count : 0;
}

int64_t wavpack_packet_samples(const uint8_t* p, size_t n) {
  if (!p || n < 32 || std::memcmp(p, "wvpk", 4) != 0) return 0;
  return le32(p + 20);
}

MpegPacket mpeg_packet(const uint8_t* p, size_t n) {
  MpegPacket m;
  // The decoder takes one frame per call and is given the rest of the
  // packet again, to the first bytes that are not a frame.
  for (;;) {
    while (n > 0 && *p == 0) {
      ++p;
      --n;
    }
    const size_t len = n < 4 ? 0 : mpeg_frame_bytes(p);
    if (len == 0) return m;
    const int version = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3;  // layer 3 is I
    if (m.samples == 0) {
      m.rate = mpeg_frame_rate(p);
      m.channels = (p[3] >> 6) == 3 ? 1 : 2;
    }
    m.samples += layer == 3 ? 384 : (layer == 1 && version != 3) ? 576 : 1152;
    if (len >= n) return m;
    p += len;
    n -= len;
  }
}

WmaFrames::WmaFrames(int version, int rate, int block_align, const uint8_t* extra,
                     size_t extra_n) {
  if ((version != 1 && version != 2) || rate < 1 || rate > 50000 || block_align < 1) return;
  // The flags follow the encoder's own fields: 2 bytes of them in version 1,
  // 4 in version 2.
  const size_t at = version == 1 ? 2 : 4;
  const unsigned flags = extra && extra_n >= at + 2 ? extra[at] | extra[at + 1] << 8 : 0;
  reservoir_ = (flags & 2) != 0;
  const int bits = rate <= 16000 ? 9 : rate <= 22050 || (rate <= 32000 && version == 1) ? 10 : 11;
  frame_ = int64_t{1} << bits;
  block_ = static_cast<size_t>(block_align);
}

int64_t WmaFrames::packet_samples(const uint8_t* p, size_t n) {
  if (frame_ == 0 || !p) return 0;
  int64_t frames = 0;
  for (; n >= block_; p += block_, n -= block_) {
    if (!reservoir_) {
      ++frames;
      continue;
    }
    // The header: 4 bits of index, 4 of the frames that end here.  One the
    // decoder refuses drops the rest of the packet.
    const int count = (p[0] & 0x0F) - (held_ ? 0 : 1);
    if (count < 0 || (count == 0 && block_ <= 2)) break;
    frames += count;
    held_ = true;
  }
  return frames * frame_;
}

Ac3FrameHead ac3_frame_head(const uint8_t* p, size_t n) {
  static constexpr int kRates[3] = {48000, 44100, 32000};
  Ac3FrameHead h;
  if (n < 6 || p[0] != 0x0B || p[1] != 0x77) return h;
  const int bsid = p[5] >> 3, fscod = p[4] >> 6;
  if (bsid <= 10) {
    // 1536 samples at the bit rate of the size code, in 16-bit words; at
    // 44.1 kHz every other size code carries one word more, which keeps the
    // rate.  Stream ids 9 and 10 halve and quarter the rate.
    static constexpr int kKbps[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                      192, 224, 256, 320, 384, 448, 512, 576, 640};
    const int code = p[4] & 0x3F;
    if (fscod == 3 || code > 37) return h;
    const int kbps = kKbps[code / 2];
    h.bytes = 2 * (fscod == 0   ? size_t(2 * kbps)
                   : fscod == 2 ? size_t(3 * kbps)
                                : size_t(kbps * 320 / 147) + (code & 1));
    h.rate = kRates[fscod] >> (bsid > 8 ? bsid - 8 : 0);
    h.samples = kAc3FrameSamples;
    return h;
  }
  if (bsid > 16) return h;
  // E-AC-3: stream type (3 is reserved), substream, size in words less one,
  // and the rate code with the number of blocks, or a second rate code at
  // half the rate and six blocks.
  const int type = p[2] >> 6, substream = (p[2] >> 3) & 7;
  const size_t bytes = (size_t{p[2] & 7u} << 8 | p[3]) * 2 + 2;
  if (type == 3 || bytes < 7) return h;
  int blocks = 6;
  if (fscod == 3) {
    const int fscod2 = (p[4] >> 4) & 3;
    if (fscod2 == 3) return h;
    h.rate = kRates[fscod2] / 2;
  } else {
    static constexpr int kBlocks[4] = {1, 2, 3, 6};
    blocks = kBlocks[(p[4] >> 4) & 3];
    h.rate = kRates[fscod];
  }
  h.bytes = bytes;
  h.eac3 = true;
  h.samples = type != 1 && substream == 0 ? kEac3BlockSamples * blocks : 0;
  return h;
}

Ac3Packet ac3_packet(const uint8_t* p, size_t n) {
  Ac3Packet k;
  while (n - k.bytes >= 6) {
    const Ac3FrameHead h = ac3_frame_head(p + k.bytes, n - k.bytes);
    if (h.bytes == 0 || h.bytes > n - k.bytes) break;
    k.bytes += h.bytes;
    k.samples += h.samples;
  }
  return k;
}

Ac3Packet ac3_packet_checked(const uint8_t* p, size_t n) {
  Ac3Packet k = ac3_packet(p, n);
  const size_t rest = n - k.bytes;
  if (k.bytes == 0 || rest == 0 || (rest >= 6 && ac3_frame_head(p + k.bytes, rest).bytes > 0))
    return k;
  // The last of the frames, by walking them again (a packet holds one or a
  // few).
  size_t last = 0;
  Ac3FrameHead h;
  for (size_t at = 0; at < k.bytes; at += h.bytes) {
    h = ac3_frame_head(p + at, n - at);
    last = at;
  }
  if (ac3_crc_holds(p + last, h.bytes)) return k;
  k.bytes = last;
  k.samples -= h.samples;
  k.dropped = k.bytes == 0;
  return k;
}

}  // namespace orvane::audio
