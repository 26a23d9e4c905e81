#include "audio/decode/wav_layout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "audio/decode/byte_order.h"
#include "audio/simd.h"

namespace orvane::audio {
namespace {

// The sub-format GUID of an extensible fmt chunk after its first two bytes
// (the format tag): the base every PCM and IEEE float sub-format shares.
constexpr uint8_t kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Wave64 identifiers are GUIDs: "riff" and its own twelve bytes, the chunk
// names followed by the twelve bytes they share.
constexpr uint8_t kW64Riff[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6,
                                  0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr uint8_t kW64Chunk[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1,
                                   0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

bool w64_id(const uint8_t* c, const char* name) {
  return std::memcmp(c, name, 4) == 0 &&
         std::memcmp(c + 4, std::memcmp(name, "riff", 4) == 0 ? kW64Riff : kW64Chunk, 12) == 0;
}

bool take_fmt(const uint8_t* f, uint64_t size, WavLayout& w) {
  if (size < 16) return false;
  uint16_t tag = le16(f);
  w.channels = le16(f + 2);
  w.samplerate = static_cast<int>(le32(f + 4));
  const uint64_t byte_rate = le32(f + 8);
  const int align = le16(f + 12);
  w.bits = le16(f + 14);
  if (tag == 0xFFFE) {
    // A damaged GUID names no format: the file is not guessed at.
    if (size < 40 || std::memcmp(f + 26, kSubformatTail, sizeof kSubformatTail) != 0) return false;
    tag = le16(f + 24);  // first two bytes of the sub-format GUID
  }
  if (w.channels <= 0 || w.samplerate <= 0 || w.bits % 8 != 0) return false;
  if (wav_fields_name_another_frame(w.channels, w.bits, align, byte_rate,
                                    static_cast<uint64_t>(w.samplerate)))
    return false;
  if (tag == 1) return w.bits == 8 || w.bits == 16 || w.bits == 24 || w.bits == 32;
  if (tag == 3) return (w.is_float = w.bits == 32);
  return false;
}

bool finish(size_t off, uint64_t declared, size_t n, WavLayout& w) {
  if (off > n) return false;
  const uint64_t present = n - off;
  const uint64_t bytes = declared < present ? declared : present;
  w.data_offset = off;
  w.frames = static_cast<int64_t>(bytes / (static_cast<uint64_t>(w.channels) * (w.bits / 8)));
  return true;
}

bool parse_riff(const uint8_t* d, size_t n, bool rf64, WavLayout& w) {
  if (n < 12 || std::memcmp(d + 8, "WAVE", 4) != 0) return false;
  bool have_fmt = false;
  uint64_t ds64_data = 0;
  bool have_ds64 = false;
  size_t p = 12;
  while (p + 8 <= n) {
    const uint8_t* c = d + p;
    uint64_t size = le32(c + 4);
    if (std::memcmp(c, "ds64", 4) == 0 && rf64 && size >= 16 && p + 8 + 16 <= n) {
      ds64_data = le64(c + 8 + 8);
      have_ds64 = true;
    } else if (std::memcmp(c, "fmt ", 4) == 0) {
      if (p + 8 + size > n || !take_fmt(c + 8, size, w)) return false;
      have_fmt = true;
    } else if (std::memcmp(c, "data", 4) == 0) {
      if (!have_fmt) return false;
      // In an RF64 the ds64 chunk holds the data size, whatever the 32-bit
      // field says (as the general WAV decoder reads it).
      if (rf64 && have_ds64) size = ds64_data;
      // A size of 0 is what a recorder leaves when it never came back to
      // fill it in: the samples run to the end of the file, as where it
      // wrote 0xFFFFFFFF for a size it could not know.
      if (!rf64 && size == 0) size = 0xFFFFFFFFu;
      return finish(p + 8, size, n, w);
    }
    const uint64_t next = p + 8 + size + (size & 1);
    if (next <= p || next > n) return false;
    p = static_cast<size_t>(next);
  }
  return false;
}

// Offset of a Wave64 file whose whole header was written again where the
// samples of the data chunk should begin (the samples follow that second
// header); 0 when `d` is no such file.
size_t w64_inner_start(const uint8_t* d, size_t n) {
  if (!d || n < 40 || !w64_id(d, "riff") || !w64_id(d + 24, "wave")) return 0;
  size_t p = 40;
  while (p + 24 <= n) {
    const uint8_t* c = d + p;
    const uint64_t size = le64(c + 16);
    if (size < 24) return 0;
    if (w64_id(c, "data")) {
      const size_t at = p + 24;
      // The whole header again (the riff and wave identifiers) where the
      // samples should begin.
      const bool again = n - at >= 40 && std::memcmp(d + at, d, 16) == 0 &&
                         std::memcmp(d + at + 24, d + 24, 16) == 0;
      if (!again) return 0;
      const size_t deeper = w64_inner_start(d + at, n - at);
      return at + deeper;
    }
    const uint64_t next = p + ((size + 7) & ~uint64_t{7});
    if (next <= p || next > n) return 0;
    p = static_cast<size_t>(next);
  }
  return 0;
}

bool parse_w64(const uint8_t* d, size_t n, WavLayout& w) {
  if (n < 40 || !w64_id(d, "riff") || !w64_id(d + 24, "wave")) return false;
  const size_t inner = w64_inner_start(d, n);
  if (inner > 0) {
    if (!parse_w64(d + inner, n - inner, w)) return false;
    w.data_offset += inner;
    return true;
  }
  bool have_fmt = false;
  size_t p = 40;
  while (p + 24 <= n) {
    const uint8_t* c = d + p;
    const uint64_t size = le64(c + 16);  // includes the 24-byte chunk header
    if (size < 24) return false;
    if (w64_id(c, "fmt ")) {
      if (p + size > n || !take_fmt(c + 24, size - 24, w)) return false;
      have_fmt = true;
    } else if (w64_id(c, "data")) {
      // A data size of no samples is what a writer leaves when it never
      // came back to fill it in: the samples run to the end of the file.
      return have_fmt && finish(p + 24, size == 24 ? n - p - 24 : size - 24, n, w);
    }
    const uint64_t next = p + ((size + 7) & ~uint64_t{7});
    if (next <= p || next > n) return false;
    p = static_cast<size_t>(next);
  }
  return false;
}

}  // namespace

bool wav_fields_name_another_frame(int channels, int bits, int align, uint64_t byte_rate,
                                   uint64_t rate) {
  if (channels <= 0 || bits <= 0 || bits % 8 != 0 || align <= 0) return false;
  const uint64_t frame = static_cast<uint64_t>(channels) * static_cast<uint64_t>(bits / 8);
  return static_cast<uint64_t>(align) % frame != 0 &&
         byte_rate == static_cast<uint64_t>(align) * rate;
}

bool parse_wav_layout(const uint8_t* d, size_t n, WavLayout& out) {
  WavLayout w;
  if (!d || n < 12) return false;
  bool ok = false;
  if (std::memcmp(d, "RIFF", 4) == 0) ok = parse_riff(d, n, false, w);
  else if (std::memcmp(d, "RF64", 4) == 0) ok = parse_riff(d, n, true, w);
  else if (std::memcmp(d, "riff", 4) == 0) ok = parse_w64(d, n, w);
  if (ok) out = w;
  return ok;
}

std::vector<uint8_t> plain_wav_header(const WavLayout& w) {
  const uint32_t align = static_cast<uint32_t>(w.channels) * static_cast<uint32_t>(w.bits / 8);
  const uint64_t bytes = static_cast<uint64_t>(w.frames) * align;
  const bool rf64 = 36 + bytes > 0xFFFFFFFFu;  // the RIFF size would not fit
  const uint64_t riff = 4 + (rf64 ? 8 + 28 : 0) + 8 + 16 + 8 + bytes;
  uint8_t h[80];
  size_t at = 0;
  auto tag = [&](const char* t) {
    std::memcpy(h + at, t, 4);
    at += 4;
  };
  auto le = [&](uint64_t v, int k) {
    for (int i = 0; i < k; ++i) h[at++] = static_cast<uint8_t>(v >> (8 * i));
  };
  tag(rf64 ? "RF64" : "RIFF");
  le(rf64 ? 0xFFFFFFFFu : riff, 4);
  tag("WAVE");
  if (rf64) {
    tag("ds64");
    le(28, 4);
    le(riff, 8);
    le(bytes, 8);
    le(static_cast<uint64_t>(w.frames), 8);
    le(0, 4);  // no table
  }
  tag("fmt ");
  le(16, 4);
  le(w.is_float ? 3 : 1, 2);
  le(static_cast<uint64_t>(w.channels), 2);
  le(static_cast<uint64_t>(w.samplerate), 4);
  le(static_cast<uint64_t>(w.samplerate) * align, 4);
  le(align, 2);
  le(static_cast<uint64_t>(w.bits), 2);
  tag("data");
  le(rf64 ? 0xFFFFFFFFu : bytes, 4);
  return std::vector<uint8_t>(h, h + at);
}

namespace {

// pread until `n` bytes came or the file ends; returns the bytes read.
size_t pread_full(int fd, void* dst, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, static_cast<char*>(dst) + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void convert(const uint8_t* src, int bits, bool is_float, int64_t n, float* dst) {
  switch (bits) {
    case 8:
      for (int64_t i = 0; i < n; ++i) dst[i] = (static_cast<float>(src[i]) - 128.0f) * (1.0f / 128.0f);
      break;
    case 16:
      s16_to_f32(reinterpret_cast<const int16_t*>(src), dst, n);
      break;
    case 24:
      for (int64_t i = 0; i < n; ++i) {
        const uint8_t* s = src + 3 * i;
        const int32_t v = static_cast<int32_t>((static_cast<uint32_t>(s[0]) << 8) |
                                               (static_cast<uint32_t>(s[1]) << 16) |
                                               (static_cast<uint32_t>(s[2]) << 24));
        dst[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
      }
      break;
    case 32:
      if (is_float) {
        std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
      } else {
        for (int64_t i = 0; i < n; ++i) {
          int32_t v;
          std::memcpy(&v, src + 4 * i, 4);
          dst[i] = static_cast<float>(v) * (1.0f / 2147483648.0f);
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace

int64_t read_wav_frames(int fd, const WavLayout& w, int64_t first, int64_t last, float* dst) {
  const int64_t ch = w.channels;
  const size_t bps = static_cast<size_t>(w.bits / 8);
  const size_t frame_bytes = static_cast<size_t>(ch) * bps;
  uint64_t off = w.data_offset + static_cast<uint64_t>(first) * frame_bytes;
  if (w.is_float) {  // already the output format: read straight into place
    const size_t want = static_cast<size_t>(last - first) * frame_bytes;
    return static_cast<int64_t>(pread_full(fd, dst, want, off) / frame_bytes);
  }
  constexpr int64_t kBlock = 16384;  // frames per read, a cache-friendly staging block
  std::vector<uint8_t> buf(static_cast<size_t>(kBlock) * frame_bytes + 16);
  int64_t done = 0;
  while (first + done < last) {
    const int64_t k = std::min(kBlock, last - first - done);
    const size_t got = pread_full(fd, buf.data(), static_cast<size_t>(k) * frame_bytes, off);
    const int64_t frames = static_cast<int64_t>(got / frame_bytes);
    convert(buf.data(), w.bits, w.is_float, frames * ch, dst + done * ch);
    done += frames;
    off += got;
    if (frames < k) break;
  }
  return done;
}

}  // namespace orvane::audio
