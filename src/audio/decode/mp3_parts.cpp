#include "audio/decode/mp3_parts.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/frame_runs.h"
#include "audio/probe.h"
#include "audio/time_window.h"

namespace orvane::audio {
namespace {

constexpr int64_t kBlock = 4096;  // frames per decoder read
constexpr int kConfirm = 3;       // frames in a row that make a change real

struct Layout {
  int rate = 0, channels = 0;
  bool operator==(const Layout& o) const { return rate == o.rate && channels == o.channels; }
  bool operator!=(const Layout& o) const { return !(*this == o); }
};

Layout layout_of(const uint8_t* h) { return {mpeg_frame_rate(h), (h[3] >> 6) == 3 ? 1 : 2}; }

// The header bits a layout is made of: version, rate index, mono or not.
uint32_t layout_bits(const uint8_t* h) {
  return (uint32_t{h[1]} & 0x18u) << 8 | (uint32_t{h[2]} & 0x0Cu) | ((h[3] >> 6) == 3 ? 1u : 0u);
}

size_t frame_bytes_computed(const uint8_t* h) {
  static const int kKbps[5][14] = {
      {32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
      {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // layer II
      {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // layer III
      {32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
      {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};         // layers II, III
  if (h[0] != 0xFF || h[1] < 0xE0) return 0;
  const int version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;  // layer 3 is I
  const int bri = h[2] >> 4, sri = (h[2] >> 2) & 3, pad = (h[2] >> 1) & 1;
  if (version == 1 || layer == 0 || bri == 0 || bri == 15 || sri == 3) return 0;
  const bool mpeg1 = version == 3;
  const int row = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
  const int64_t br = int64_t{kKbps[row][bri - 1]} * 1000, sr = mpeg_frame_rate(h);
  if (layer == 3) return static_cast<size_t>((12 * br / sr + pad) * 4);
  return static_cast<size_t>((layer == 1 && !mpeg1 ? 72 : 144) * br / sr + pad);
}

// Frame sizes by the header bits that decide them (the version, layer, bit
// rate, rate and padding: 11 bits), so that a walk over a long stream does
// no division per frame.
struct SizeTable {
  uint16_t bytes[2048];
  SizeTable() {
    for (uint32_t k = 0; k < 2048; ++k) {
      const uint8_t h[4] = {0xFF, static_cast<uint8_t>(0xE0 | ((k >> 6) & 0x1E) | 1),
                            static_cast<uint8_t>((k & 0x7F) << 1), 0};
      bytes[k] = static_cast<uint16_t>(frame_bytes_computed(h));
    }
  }
};

// A free-format frame states no bit rate, so its header gives no length:
// its bytes are the distance to the next header of its stream, which is the
// same for every frame of the stream but for the padding.  The header bits
// that stay the same along such a stream: version, layer and protection,
// rate, and mono or not.
bool free_header(const uint8_t* h) {
  return h[0] == 0xFF && h[1] >= 0xE0 && ((h[1] >> 3) & 3) != 1 && ((h[1] >> 1) & 3) != 0 &&
         (h[2] >> 4) == 0 && ((h[2] >> 2) & 3) != 3;
}
uint32_t free_bits(const uint8_t* h) {
  return uint32_t{h[1]} << 8 | (h[2] & 0x0Cu) | ((h[3] >> 6) == 3 ? 1u : 0u);
}
size_t free_padding(const uint8_t* h) {
  if (!((h[2] >> 1) & 1)) return 0;
  return ((h[1] >> 1) & 3) == 3 ? 4 : 1;  // a layer I slot is 4 bytes
}

// The spacing of a free-format stream, found at the frame at `p` and kept
// for the frames after it.
struct FreeFormat {
  uint32_t bits = 0;
  size_t base = 0;  // frame bytes without padding; 0 while not known

  // Bytes of the free-format frame at `p`, 0 where none is found: the next
  // header of the stream, confirmed by one more at the same spacing (or
  // the end of the data) so that a sync pattern inside the audio data is
  // not taken for it.
  size_t bytes(const uint8_t* d, size_t n, size_t p) {
    const uint8_t* h = d + p;
    if (base > 0 && free_bits(h) == bits && base + free_padding(h) <= n - p)
      return base + free_padding(h);
    base = 0;
    bits = free_bits(h);
    // 640 kbit/s at 32 kHz, the most a free-format frame holds, is 2881
    // bytes.
    const size_t hi = std::min(n - p, size_t{4096});
    for (size_t q = mpeg_xing_offset(h); q + 4 <= hi; ++q) {
      const uint8_t* g = h + q;
      if (!free_header(g) || free_bits(g) != bits) continue;
      const size_t b = q - free_padding(h);
      const size_t r = p + q + b + free_padding(g);
      const bool last = r == n || (r < n && n - r == 128 && std::memcmp(d + r, "TAG", 3) == 0);
      if (last || (r < n && n - r >= 4 && free_header(d + r) && free_bits(d + r) == bits)) {
        base = b;
        return q;
      }
    }
    return 0;
  }
};

// Bytes of the frame at `p` (4 bytes readable), free format included.
size_t frame_len(const uint8_t* d, size_t n, size_t p, FreeFormat& ff) {
  const size_t len = mpeg_frame_bytes(d + p);
  return len > 0 || !free_header(d + p) ? len : ff.bytes(d, n, p);
}

// An ID3v2 tag that begins at `p` and lies whole in the data.
size_t id3v2_at(const uint8_t* d, size_t n, size_t p) {
  const size_t tag = id3v2_size(d + p, n - p);
  return tag <= n - p ? tag : 0;
}

// A tag that ends one file or heads the next where it stands between
// frames: an ID3v2 tag, or an ID3v1 tag (128 bytes from "TAG") with more
// after it.
size_t tag_between(const uint8_t* d, size_t n, size_t p) {
  if (n - p > 128 && std::memcmp(d + p, "TAG", 3) == 0) return 128;
  return id3v2_at(d, n, p);
}

// The frame at `p` is whole and begins `kConfirm` frames of one layout in
// a row, or a run of them up to the end of the data.
bool confirmed(const uint8_t* d, size_t n, size_t p) {
  const uint32_t lay = layout_bits(d + p);
  FreeFormat ff;
  for (int k = 0; k < kConfirm; ++k) {
    if (p == n || (n - p == 128 && std::memcmp(d + p, "TAG", 3) == 0)) return k > 0;
    if (n - p < 4) return false;
    const size_t len = frame_len(d, n, p, ff);
    if (len == 0 || len > n - p || layout_bits(d + p) != lay) return false;
    p += len;
  }
  return true;
}

// The next frame from `p` that begins a confirmed run, or n where none
// does within kMaxJunk bytes of `p` (of the end of a tag passed over): the
// stream has ended.
size_t resync(const uint8_t* d, size_t n, size_t p) {
  size_t last = p + std::min(n - std::min(p, n), kMaxJunk);
  while (p + 4 <= n && p < last) {
    if (d[p] == 'I' && d[p + 1] == 'D' && d[p + 2] == '3') {
      const size_t tag = id3v2_size(d + p, n - p);
      if (tag > 0) {
        p += tag;
        last = p + std::min(n - std::min(p, n), kMaxJunk);
        continue;
      }
    }
    if ((mpeg_frame_bytes(d + p) > 0 || free_header(d + p)) && confirmed(d, n, p)) return p;
    ++p;
  }
  return n;
}

// Where a stream whose walk found no frame after `p` ends: at `p`, but for
// what a stream may end with and the decoders pass over themselves (a
// frame the end of the input cuts short, a tag), which are kept.  Bytes
// that are none of these (junk, random bytes) are not handed to a decoder,
// which would take a false sync in them for a frame.
size_t end_after(const uint8_t* d, size_t n, size_t p) {
  if (p >= n) return n;
  const size_t rest = n - p;
  const uint8_t* q = d + p;
  if (rest < 4) return n;
  if (std::memcmp(q, "TAG", 3) == 0 || std::memcmp(q, "ID3", 3) == 0) return n;
  if (rest >= 8 && (std::memcmp(q, "APETAGEX", 8) == 0 || std::memcmp(q, "LYRICSBE", 8) == 0))
    return n;
  const size_t len = mpeg_frame_bytes(q);
  return len > rest ? n : p;
}

// A layer III frame at `h` (a valid header) of which `have` bytes are in the
// input holds, in those bytes, the main data of its first `granules`
// granules that is not in the bit reservoir of the frames before it: the
// bytes missing after them are no part of those granules' decode.  By the
// side information: the granules' bits (part2_3_length) less what the
// reservoir holds (main_data_begin bytes).
bool layer3_granules_held(const uint8_t* h, size_t have, int granules) {
  if (((h[1] >> 1) & 3) != 1) return false;
  const bool mpeg1 = ((h[1] >> 3) & 3) == 3, mono = (h[3] >> 6) == 3;
  const size_t crc = (h[1] & 1) ? 0 : 2;
  const size_t side = mpeg_xing_offset(h) - 4;
  if (have < 4 + crc + side) return false;
  const uint8_t* s = h + 4 + crc;
  auto bits = [s](size_t at, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++at) v = v << 1 | ((s[at >> 3] >> (7 - (at & 7))) & 1u);
    return v;
  };
  const int channels = mono ? 1 : 2;
  granules = std::min(granules, mpeg1 ? 2 : 1);
  const size_t reservoir = bits(0, mpeg1 ? 9 : 8);
  // Past main_data_begin, the private bits and (MPEG-1) the scfsi bits;
  // then part2_3_length heads each granule's entry of each channel.
  size_t at = mpeg1 ? 9 + (mono ? 5 : 3) + 4 * channels : 8 + (mono ? 1 : 2);
  const size_t entry = mpeg1 ? 59 : 63;
  size_t total = 0;
  for (int g = 0; g < granules; ++g)
    for (int c = 0; c < channels; ++c, at += entry) total += bits(at, 12);
  const size_t own = (total + 7) / 8 > reservoir ? (total + 7) / 8 - reservoir : 0;
  return 4 + crc + side + own <= have;
}

// The frame at `p` carries a Xing or Info tag.
bool xing_frame(const uint8_t* d, size_t n, size_t p) {
  const size_t t = p + mpeg_xing_offset(d + p);
  return t + 4 <= n && (std::memcmp(d + t, "Xing", 4) == 0 || std::memcmp(d + t, "Info", 4) == 0);
}

// The frame at `p` carries a VBRI tag, which stands at one place whatever
// the frame's layout: 32 bytes after the header.
bool vbri_frame(const uint8_t* d, size_t n, size_t p) {
  return p + 40 <= n && std::memcmp(d + p + 36, "VBRI", 4) == 0;
}

// Where the stream after the tags in front of it begins: its first frame
// that begins a confirmed run (resync), or a whole Xing or Info tag frame
// in front of such a run, of its layout, where the frames between are
// damaged (a first audio frame stamped with another rate): the tag frame
// still heads the stream and its trim holds, as FFmpeg's demuxer reads the
// tag and then passes over the bytes up to a run of frames.
size_t stream_start(const uint8_t* d, size_t n) {
  const size_t at = std::min(mp3_tags_end(d, n), n);
  const size_t p = resync(d, n, at);
  if (p >= n || p == at || n - at < 4) return p;
  const size_t len = mpeg_frame_bytes(d + at);
  if (len == 0 || len > p - at || !xing_frame(d, n, at) || !mpeg_tag_side_info_clear(d + at) ||
      layout_bits(d + at) != layout_bits(d + p))
    return p;
  return at;
}

// The frame at `p` (whole) carries a Xing, Info or VBRI tag: it is the
// first frame of an encoded file, which a later part of a joined stream
// begins with too.
bool tag_frame(const uint8_t* d, size_t n, size_t p) {
  return xing_frame(d, n, p) || vbri_frame(d, n, p);
}

// The bytes of its file that the tag frame at `p` states, from the frame on
// to the last audio frame; 0 where it is no tag frame or states none.
size_t stated_bytes(const uint8_t* d, size_t n, size_t p) {
  const size_t t = p + mpeg_xing_offset(d + p);
  if (t + 16 > n || !xing_frame(d, n, p)) return 0;
  const uint8_t flags = d[t + 7];
  if (!(flags & 2)) return 0;
  const uint8_t* b = d + t + ((flags & 1) ? 12 : 8);
  return size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
}

// Where the file whose first frame is at `p` ends by its tag's word: its
// bytes from there, and the frames after the tag frame where the tag counts
// them (-1 where not); `at` 0 where the tag does not say.
struct TaggedEnd {
  size_t at = 0;
  int64_t frames = -1;
};
TaggedEnd tagged_end(const uint8_t* d, size_t n, size_t p) {
  TaggedEnd e;
  const size_t stated = stated_bytes(d, n, p);
  if (stated == 0) return e;
  e.at = p + stated;
  const uint8_t* t = d + p + mpeg_xing_offset(d + p);
  if (t[7] & 1) e.frames = int64_t{t[8]} << 24 | int64_t{t[9]} << 16 | int64_t{t[10]} << 8 | t[11];
  return e;
}

// The granules of the last frame of a part whose samples the stream keeps:
// all of them, but where the part's tag frame at `tag` counts its frames and
// the frame is the last it counts (the `number`-th after it), and a LAME tag
// states the padding that is trimmed off the end: those before it.
int kept_granules(const uint8_t* d, size_t n, size_t tag, const uint8_t* h, int64_t number) {
  const int per = ((h[1] >> 3) & 3) == 3 ? 2 : 1;
  const int64_t pad = xing_frame(d, n, tag) ? mp3_end_padding(d + tag, n - tag) : -1;
  // (A count of 0 or 1 states no length, and trims no end.)
  if (pad < 0 || number < 2 || tagged_end(d, n, tag).frames != number) return per;
  const int64_t spf = mpeg_frame_samples(h), granule = spf / per;
  const int64_t kept = std::max<int64_t>(spf - pad, 0);
  return static_cast<int>(std::min<int64_t>((kept + granule - 1) / granule, per));
}

// Streams up to this many bytes are walked whole to vouch for their tag;
// longer ones are probed at kProbes places (a walk of every frame of a
// 10-minute file costs more than reading its headers).
constexpr size_t kWalkAll = size_t{1} << 20;
constexpr int kProbes = 32;
// More than the largest MPEG audio frame (a layer II frame at 384 kbit/s
// and 32 kHz, 1729 bytes).
constexpr size_t kFrameRoom = 2048;

// The frame count of the tag frame at `p` (its frames field present).
int64_t stated_frames(const uint8_t* d, size_t p) {
  const uint8_t* t = d + p + mpeg_xing_offset(d + p);
  return int64_t{t[8]} << 24 | int64_t{t[9]} << 16 | int64_t{t[10]} << 8 | t[11];
}

// Every frame after the tag frame at `p` walked: of the tag frame's layout,
// following each other up to `end` exactly, `count` of them.
bool frames_fill(const uint8_t* d, size_t p, size_t end, int64_t count) {
  const uint32_t lay = layout_bits(d + p);
  int64_t frames = -1;  // the tag frame is not counted
  while (p < end) {
    if (end - p < 4) return false;
    const size_t len = mpeg_frame_bytes(d + p);
    if (len == 0 || len > end - p || layout_bits(d + p) != lay) return false;
    if (len * 16 < end - p) __builtin_prefetch(d + p + len * 16);
    p += len;
    ++frames;
  }
  return frames == count;
}

// Frames of the layout `lay` that follow each other up to `end` exactly,
// two or more, begin in the last bytes before it.
bool frames_end_at(const uint8_t* d, size_t from, size_t end, uint32_t lay) {
  for (size_t r = end - std::min(end - from, 3 * kFrameRoom); r + 4 <= end; ++r) {
    if (d[r] != 0xFF) continue;
    size_t q = r;
    int frames = 0;
    for (size_t len; q + 4 <= end && (len = mpeg_frame_bytes(d + q)) > 0 &&
                     layout_bits(d + q) == lay && len <= end - q;
         q += len)
      ++frames;
    if (q == end && frames >= 2) return true;
  }
  return false;
}

}  // namespace

bool mp3_tag_vouches(const uint8_t* d, size_t n, size_t p) {
  if (!d || p >= n || n - p < 4) return false;
  const size_t stated = stated_bytes(d, n, p);
  const size_t tag_len = mpeg_frame_bytes(d + p);
  if (stated == 0 || tag_len == 0 || stated <= tag_len) return false;
  const uint8_t* t = d + p + mpeg_xing_offset(d + p);
  if (!(t[7] & 1) || !mpeg_tag_side_info_clear(d + p)) return false;
  const int64_t count = stated_frames(d, p);
  if (count <= 1) return false;  // a void count (mp3_void_count_flags)
  const size_t rest = n - p;
  const bool id3v1 = rest >= 128 && std::memcmp(d + n - 128, "TAG", 3) == 0;
  if (stated != rest && !(id3v1 && stated == rest - 128)) return false;
  const size_t end = p + stated;
  if (stated <= kWalkAll) return frames_fill(d, p, end, count);
  // The frames' layout, that of the first after the tag frame.
  const size_t first = p + tag_len;
  if (mpeg_frame_bytes(d + first) == 0) return false;
  const uint32_t lay = layout_bits(d + first);
  if (!frames_end_at(d, first, end, lay)) return false;
  // Frames found where probes fall, and the count their sizes give for the
  // stream's bytes (by the mean of their inverse sizes: a probe lands in a
  // frame by its bytes).
  const size_t audio = end - first;
  const size_t span = audio - 3 * kFrameRoom;
  double inverse = 0;
  int sizes = 0;
  bool one_rate = true;
  const uint8_t rate_bits = d[first + 2] & 0xF0;
  size_t least = SIZE_MAX;  // a frame's bytes without its padding
  const size_t slot = ((d[first + 1] >> 1) & 3) == 3 ? 4 : 1;  // a layer I slot is 4 bytes
  for (int k = 0; k < kProbes; ++k) {
    const size_t at = first + span / kProbes * static_cast<size_t>(k) + span / (2 * kProbes);
    size_t q = at;
    while (q < at + 2 * kFrameRoom &&
           !(d[q] == 0xFF && mpeg_frame_bytes(d + q) > 0 && layout_bits(d + q) == lay &&
             confirmed(d, end, q)))
      ++q;
    if (q >= at + 2 * kFrameRoom) return false;
    for (int f = 0; f < kConfirm; ++f) {
      const size_t len = mpeg_frame_bytes(d + q);
      inverse += 1.0 / static_cast<double>(len);
      ++sizes;
      one_rate = one_rate && (d[q + 2] & 0xF0) == rate_bits;
      least = std::min(least, len - ((d[q + 2] >> 1) & 1) * slot);
      q += len;
    }
  }
  const double frames = static_cast<double>(count);
  // One bit rate at every probe: frames of one size but for a padding
  // slot, which fill the bytes exactly.
  if (one_rate) {
    return frames * static_cast<double>(least) <= static_cast<double>(audio) &&
           static_cast<double>(audio) <= frames * static_cast<double>(least + slot);
  }
  const double estimate = static_cast<double>(audio) * inverse / sizes;
  return std::abs(estimate - frames) <= 0.2 * frames;
}

int mpeg_frame_rate(const uint8_t* h) {
  static const int kRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  const int sri = (h[2] >> 2) & 3;
  return sri == 3 ? 0 : kRates[(h[1] >> 3) & 3][sri];
}

bool mpeg_tag_side_info_clear(const uint8_t* h) {
  const size_t tag = mpeg_xing_offset(h);
  for (size_t i = 6; i < tag; ++i)
    if (h[i] != 0) return false;
  return true;
}

int mpeg_frame_samples(const uint8_t* h) {
  const int layer = (h[1] >> 1) & 3;  // 3 is layer I
  if (layer == 3) return 384;
  return layer == 1 && ((h[1] >> 3) & 3) != 3 ? 576 : 1152;
}

size_t mpeg_xing_offset(const uint8_t* h) {
  const bool mpeg1 = ((h[1] >> 3) & 3) == 3, mono = (h[3] >> 6) == 3;
  return 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
}

size_t mpeg_frame_bytes(const uint8_t* h) {
  static const SizeTable table;
  if (h[0] != 0xFF || h[1] < 0xE0) return 0;
  return table.bytes[(h[1] & 0x1Eu) << 6 | h[2] >> 1];
}

size_t free_frame_bytes(const uint8_t* d, size_t n, size_t p) {
  if (!d || p >= n || n - p < 4 || !free_header(d + p)) return 0;
  FreeFormat ff;
  return ff.bytes(d, n, p);
}

bool mp3_free_format(const uint8_t* d, size_t n) {
  if (!d) return false;
  const size_t p = stream_start(d, n);
  return p < n && free_header(d + p);
}

int mp3_lead_mode_byte(const uint8_t* d, size_t n, size_t p) {
  if (p >= n || n - p < 4 || tag_frame(d, n, p)) return -1;
  const uint8_t* a = d + p;
  const size_t len = mpeg_frame_bytes(a);
  if (len == 0 || len > n - p || n - p - len < 4) return -1;
  const uint8_t* b = a + len;
  if (mpeg_frame_bytes(b) == 0) return -1;
  // Layer III both, of one version and rate (else it is a change of layout).
  if (((a[1] >> 1) & 3) != 1 || (a[1] & 0xFE) != (b[1] & 0xFE) ||
      (a[2] & 0x0C) != (b[2] & 0x0C))
    return -1;
  const int mode = a[3] >> 6, next = b[3] >> 6, ext = (a[3] >> 4) & 3;
  if ((a[3] & 0xCF) == (b[3] & 0xCF) || mode == 3 || next == 3) return -1;
  // Two channels coded apart (stereo, dual channel, or joint stereo with
  // neither mid/side nor intensity) decode alike under any of those modes.
  if (mode == 1 && ext != 0) return -1;
  return b[3] & 0xCF;
}

size_t mp3_vbri_end(const uint8_t* d, size_t n) {
  if (!d) return 0;
  const size_t p = stream_start(d, n);
  if (p >= n || !vbri_frame(d, n, p)) return 0;
  FreeFormat ff;
  const size_t len = frame_len(d, n, p, ff);
  return len > 0 && len <= n - p ? p + len : 0;
}

size_t mp3_tags_end(const uint8_t* d, size_t n) {
  return std::max(id3v2_size(d, n), front_tags_size(d, n));
}

size_t mp3_stream_end(const uint8_t* d, size_t n) {
  const std::vector<Mp3Span> spans = mp3_spans(d, n);
  return spans.empty() ? 0 : spans.back().end;
}

size_t mp3_first_frame(const uint8_t* d, size_t n) {
  return d ? stream_start(d, n) : n;
}

namespace {

// The frame count and end the tag frame at `p` states, where it states
// both (a count above 1) and the input ends there or an ID3v1 tag follows;
// count -1 otherwise.
struct StatedWhole {
  int64_t count = -1;
  size_t end = 0;
};
StatedWhole stated_whole(const uint8_t* d, size_t n, size_t p) {
  StatedWhole w;
  const size_t stated = stated_bytes(d, n, p);
  if (stated == 0 || !(d[p + mpeg_xing_offset(d + p) + 7] & 1) ||
      !mpeg_tag_side_info_clear(d + p))
    return w;
  const size_t rest = n - p;
  const bool id3v1 = rest >= 128 && std::memcmp(d + n - 128, "TAG", 3) == 0;
  if (stated != rest && !(id3v1 && stated == rest - 128)) return w;
  const int64_t count = stated_frames(d, p);
  if (count > 1) w = {count, p + stated};
  return w;
}

std::vector<Mp3Span> walk_spans(const uint8_t* d, size_t n, bool* resynced,
                                std::vector<ByteRange>* tags, std::vector<ByteRange>* junk,
                                bool* vouched, bool probes, Mp3FrameIndex* index,
                                size_t* cut = nullptr, size_t* short_by = nullptr) {
  std::vector<Mp3Span> spans;
  if (cut) *cut = 0;
  if (short_by) *short_by = 0;
  if (resynced) *resynced = false;
  if (tags) tags->clear();
  if (junk) junk->clear();
  if (vouched) *vouched = false;
  if (index) *index = Mp3FrameIndex{};
  if (!d) return spans;
  size_t p = stream_start(d, n);
  if (p >= n) return spans;
  const Layout first = layout_of(d + p);
  spans.push_back({0, n, first.rate, first.channels});
  // A stream whose tag vouches for it is one part, read without a walk.
  if (probes && mp3_tag_vouches(d, n, p)) {
    if (vouched) *vouched = true;
    return spans;
  }
  // Where the walk sees every frame that the tag states, it vouches for the
  // tag itself, and takes down the frame index libmpg123's scan would
  // build (every step-th audio frame, at most 1000 of them), for the
  // decoders' seeks.
  const StatedWhole whole = tag_frame(d, n, p) ? stated_whole(d, n, p) : StatedWhole{};
  int64_t step = 1;
  while (whole.count / step >= 1000) step *= 2;
  int64_t walked = -1;  // frames after the first
  bool broken = false;  // a damaged header passed over
  std::vector<int64_t> offsets;
  uint32_t cur = layout_bits(d + p);
  size_t gap = p;  // where the bytes after the last whole frame begin
  size_t prev = p;  // where the last frame begins
  const size_t head = p;
  size_t part_start = p;
  TaggedEnd part_end = tagged_end(d, n, p);  // the part's file's end, by its tag
  int64_t part_frames = -1;                  // frames of the part after its first
  // A tag frame the stream begins with in front of damaged frames
  // (stream_start): the bytes from its end up to the run of frames are
  // junk, whatever lengths the damaged headers state.
  size_t lead_from = n, lead_to = n;
  if (!confirmed(d, n, p)) {
    lead_from = p + mpeg_frame_bytes(d + p);
    lead_to = resync(d, n, lead_from);
  }
  FreeFormat ff;
  while (p + 4 <= n) {
    if (p == lead_from && lead_to < n) {
      if (junk) junk->push_back({lead_from, lead_to});
      if (resynced) *resynced = true;
      p = lead_to;
      continue;
    }
    const size_t len = frame_len(d, n, p, ff);
    if (len == 0 || len > n - p) {
      // Tags between frames (files joined with their tags), which the
      // decode passes over, however large (a cover picture).
      size_t t = p;
      for (size_t k; (k = tag_between(d, n, t)) > 0 && k <= n - t; t += k)
        if (tags) tags->push_back({t, t + k});
      const size_t next = resync(d, n, t > p ? t : p + 1);
      if (next >= n) {
        spans.back().end = end_after(d, n, p);
        // A last frame the end of the input cuts short: decoded where its
        // bytes hold its main data (the missing ones read as zeros, which
        // its decode does not use), else on no road.
        if (t == p && len > n - p && spans.back().end == n && mpeg_frame_bytes(d + p) > 0) {
          const int kept = kept_granules(d, n, part_start, d + p, part_frames + 1);
          if (kept == 0 || layer3_granules_held(d + p, n - p, kept)) {
            if (short_by) *short_by = len - (n - p);
          } else if (cut) {
            *cut = p;
          }
        }
        break;
      }
      // Bytes that are no frame where frames go on after them: junk, or
      // damage.  The frame before them, which no frame follows, is cut
      // into by them (its last bytes are theirs); neither is decoded, as
      // FFmpeg decodes neither (a decoder given them takes false syncs in
      // them for frames of noise, or gives up on the stream there).
      // The first frame stays (a tag frame holds the stream's trim).
      if (junk && t == p) junk->push_back({prev > head ? prev : gap, next});
      p = next;
      if (resynced) *resynced = true;
      continue;
    }
    // The walk waits on memory, a header per cache line; frames mostly keep
    // their size, so the lines some frames ahead are asked for early.
    if (len * 16 < n - p) __builtin_prefetch(d + p + len * 16);
    const uint32_t lay = layout_bits(d + p);
    // A part begins where the layout changes, and where a file of the same
    // layout was joined on: at its tag frame, or where the file before ends
    // by its own tag's counts (its bytes, and its frames where it counts
    // them), so that each part keeps its own encoder delay and padding as it
    // would decoded alone.
    const bool tagged_end_here =
        gap == part_end.at && (part_end.frames < 0 || part_end.frames == part_frames);
    const bool joined =
        lay == cur && p != part_start && (tagged_end_here || tag_frame(d, n, p));
    if (lay != cur || joined) {
      if (!confirmed(d, n, p)) {  // a damaged header: the decoder skips it
        // Unless no frame follows it: then it is a header in junk after the
        // stream (random bytes after the last frame begin with one of
        // another layout), which the stream ends before.
        if (resync(d, n, p + len) >= n) {
          spans.back().end = end_after(d, n, p);
          break;
        }
        ++part_frames;
        broken = true;
        prev = p;
        p += len;
        gap = p;
        continue;
      }
      const Layout l = layout_of(d + p);
      spans.back().end = gap;
      spans.push_back({gap, n, l.rate, l.channels});
      cur = lay;
      part_start = p;
      part_end = tagged_end(d, n, p);
      part_frames = -1;
    }
    ++part_frames;
    if (whole.count > 0 && walked >= 0 && walked % step == 0 && walked / step < 1000)
      offsets.push_back(static_cast<int64_t>(p));
    ++walked;
    prev = p;
    p += len;
    gap = p;
  }
  const bool seen = whole.count > 0 && spans.size() == 1 && !broken && gap == whole.end &&
                    walked == whole.count && (!resynced || !*resynced) &&
                    (!junk || junk->empty()) && (!tags || tags->empty());
  if (seen && resynced && junk) {
    if (vouched) *vouched = true;
    if (index) *index = {std::move(offsets), step};
  }
  return spans;
}

}  // namespace

std::vector<Mp3Span> mp3_spans(const uint8_t* d, size_t n, bool* resynced,
                               std::vector<ByteRange>* tags) {
  return walk_spans(d, n, resynced, tags, nullptr, nullptr, true, nullptr);
}

std::vector<Mp3Span> mp3_walk_spans(const uint8_t* d, size_t n, Mp3Walk* walk,
                                    std::vector<ByteRange>* tags, bool probes) {
  Mp3Walk w;
  std::vector<ByteRange> between;
  std::vector<Mp3Span> spans = walk_spans(d, n, &w.resynced, tags ? tags : &between, &w.junk,
                                          &w.vouched, probes, &w.index, &w.cut, &w.short_by);
  w.end = spans.empty() ? 0 : spans.back().end;
  if (walk) *walk = std::move(w);
  return spans;
}

bool Mp3Chain::open(const uint8_t* data, const std::vector<Mp3Span>& spans) {
  parts_.clear();
  if (spans.empty()) return false;
  for (const Mp3Span& s : spans) {
    Mpg123Mem m;
    int64_t frames = 0;
    const Mp3Walk walk = mp3_walk(data + s.begin, s.end - s.begin);
    if (!open_mp3_counted(m, data + s.begin, s.end - s.begin, &frames, nullptr,
                          Mpg123Mem::Out::F32, &walk))
      return false;
    parts_.push_back({data + s.begin, s.end - s.begin, m.rate(), m.channels(), frames, 0, walk});
  }
  rate_ = parts_[0].rate;
  channels_ = parts_[0].channels;
  total_ = 0;
  for (Part& p : parts_) {
    PartConvert::check(p.channels, p.rate, channels_, rate_);
    p.at = total_;
    total_ += PartConvert::converted_frames(p.frames, p.rate, rate_);
  }
  conv_ = std::make_unique<PartConvert>(rate_, channels_);
  return seek(0);
}

bool Mp3Chain::start_part(size_t k) {
  cur_ = k;
  dec_.reset();
  left_ = 0;
  if (k >= parts_.size()) return true;
  // Opened as open_mp3_counted opens it; the part's length was counted by
  // open, and counting again (a walk, or a decode to the end) is not needed,
  // nor walking it again for its end.
  const Part& p = parts_[k];
  dec_ = std::make_unique<Mpg123Mem>();
  if (!dec_->open(p.data, p.size, !mp3_has_length_tag(p.data, p.size), Mpg123Mem::Out::F32,
                  &p.walk))
    return false;
  left_ = p.frames;
  return true;
}

bool Mp3Chain::refill() {
  ready_.clear();
  ready_pos_ = 0;
  while (ready_.empty() && cur_ < parts_.size()) {
    const Part& p = parts_[cur_];
    const int64_t want = std::min(left_, kBlock);
    int64_t got = 0;
    if (want > 0) {
      block_.resize(static_cast<size_t>(want) * p.channels);
      got = dec_->read(block_.data(), want);
    }
    if (got > 0) {
      left_ -= got;
      conv_->push(block_.data(), got, p.rate, p.channels, static_cast<int64_t>(cur_), ready_);
    } else {
      conv_->finish(ready_);
      if (!start_part(cur_ + 1)) return false;
    }
  }
  return true;
}

int64_t Mp3Chain::read(float* dst, int64_t frames) {
  const size_t c = static_cast<size_t>(channels_);
  int64_t done = 0;
  while (done < frames) {
    if (ready_pos_ >= ready_.size() && (!refill() || ready_.empty())) break;
    const int64_t have = static_cast<int64_t>((ready_.size() - ready_pos_) / c);
    const int64_t drop = std::min(skip_, have);
    skip_ -= drop;
    ready_pos_ += static_cast<size_t>(drop) * c;
    const int64_t k = std::min(have - drop, frames - done);
    std::memcpy(dst + done * c, ready_.data() + ready_pos_, static_cast<size_t>(k) * c * sizeof(float));
    ready_pos_ += static_cast<size_t>(k) * c;
    done += k;
  }
  return done;
}

bool Mp3Chain::seek(int64_t frame) {
  if (frame < 0 || parts_.empty()) return false;
  frame = std::min(frame, total_);
  size_t k = 0;
  while (k + 1 < parts_.size() && parts_[k + 1].at <= frame) ++k;
  conv_->reset();
  ready_.clear();
  ready_pos_ = 0;
  skip_ = 0;
  if (!start_part(k)) return false;
  const Part& p = parts_[k];
  const int64_t into = frame - p.at;
  // A part in the stream's own layout positions its decoder; a converted
  // one converts from its start, as the whole decode does.
  if (p.rate == rate_ && p.channels == channels_) {
    if (into > 0 && into < p.frames && !dec_->seek(into)) return false;
    left_ = p.frames - std::min(into, p.frames);
  } else {
    skip_ = into;
  }
  return true;
}

DecodedAudio decode_mp3_chain(const uint8_t* data, const std::vector<Mp3Span>& spans,
                              double offset_s, double duration_s) {
  Mp3Chain c;
  if (!c.open(data, spans)) return {};
  DecodedAudio out;
  out.channels = c.channels();
  out.samplerate = c.rate();
  const FrameWindow w = resolve_window(offset_s, duration_s, c.rate(), c.length());
  if (w.count <= 0) return out;
  if (w.start > 0 && !c.seek(w.start)) return {};
  out.data.assign(static_cast<size_t>(w.count) * out.channels, 0.0f);
  out.frames = c.read(out.data.data(), w.count);
  out.data.resize(static_cast<size_t>(out.frames) * out.channels);
  return out;
}

namespace {

class ChainReader final : public NativeReader {
 public:
  int64_t read(float* out, int64_t frames) override {
    return read_checked(*map, [&] { return out && frames > 0 ? chain.read(out, frames) : 0; });
  }
  bool seek(int64_t frame) override {
    return read_checked(*map, [&] { return chain.seek(frame); });
  }

  std::unique_ptr<FileMap> map;  // the chain reads from it: destroyed last
  Mp3Chain chain;
};

}  // namespace

std::unique_ptr<NativeReader> make_mp3_chain_reader(std::unique_ptr<FileMap> map,
                                                    const std::vector<Mp3Span>& spans) {
  auto r = std::make_unique<ChainReader>();
  r->map = std::move(map);
  const bool ok = r->chain.open(r->map->data, spans);
  r->map->check_whole();
  if (!ok) return nullptr;
  r->channels = r->chain.channels();
  r->samplerate = r->chain.rate();
  r->total = r->chain.length();
  return r;
}

}  // namespace orvane::audio
