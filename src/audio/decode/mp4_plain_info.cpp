#include "audio/decode/mp4_plain_info.h"

#include <cstring>
#include <vector>

#include "audio/decode/byte_order.h"
#include "audio/decode/mp4_boxes.h"

namespace orvane::audio {
namespace {

constexpr int64_t kFrame = 1024;  // samples of an AAC-LC frame

struct Range {
  size_t at = 0, end = 0;
  bool found = false;
};

// What the one track's boxes hold.
struct Track {
  Range tkhd, elst, mdhd, hdlr, stsd, stts, stsc, stsz, stco, co64;
  bool other = false;  // a box that takes the file off the plain form
};

// The length of an MPEG-4 descriptor at `*at` (1 to 4 bytes of 7 bits),
// moving `*at` past it; false where it runs past `end`.
bool descriptor_length(const uint8_t* d, size_t* at, size_t end, size_t* len) {
  *len = 0;
  for (int i = 0; i < 4; ++i) {
    if (*at >= end) return false;
    const uint8_t b = d[(*at)++];
    *len = *len << 7 | (b & 0x7F);
    if (!(b & 0x80)) return *len <= end - *at;
  }
  return false;
}

// The AudioSpecificConfig of an "esds" body [at, end): where it is AAC-LC
// of 1024-sample frames that states no spectral band replication (or
// states its absence), its rate and channels.
bool aac_lc_config(const uint8_t* d, size_t at, size_t end, int* rate, int* channels) {
  static constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
  if (end - at < 4) return false;
  at += 4;  // version and flags
  size_t len = 0;
  if (at >= end || d[at++] != 0x03 || !descriptor_length(d, &at, end, &len)) return false;
  end = at + len;
  if (end - at < 3) return false;
  const uint8_t flags = d[at + 2];
  at += 3;
  if (flags & 0x80) at += 2;  // depends on another stream
  if (flags & 0x40) {         // a URL
    if (at >= end) return false;
    at += 1 + size_t{d[at]};
  }
  if (flags & 0x20) at += 2;  // an OCR stream
  if (at >= end || d[at++] != 0x04 || !descriptor_length(d, &at, end, &len) || len < 13)
    return false;
  end = at + len;
  if (d[at] != 0x40) return false;  // MPEG-4 audio
  at += 13;
  if (at >= end || d[at++] != 0x05 || !descriptor_length(d, &at, end, &len) || len < 2)
    return false;
  const uint8_t* c = d + at;
  const int aot = c[0] >> 3, index = (c[0] & 7) << 1 | c[1] >> 7, config = (c[1] >> 3) & 0xF;
  // Low complexity, a listed rate, one to six channels, 1024-sample frames,
  // no core coder, no extension flag.
  if (aot != 2 || index >= 13 || config < 1 || config > 6 || (c[1] & 7) != 0) return false;
  *rate = kRates[index];
  *channels = config;
  if (len == 2) {
    // Without a word on it, the decoder doubles the rate where the frames
    // carry band replication, which only a core of 24 kHz or less has.
    return *rate > 24000;
  }
  // A sync extension that states band replication absent (FFmpeg's own
  // encoder writes it); anything more is FFmpeg's to read.
  if (len < 5) return false;
  const uint32_t bits = uint32_t{be16(c + 2)} << 8 | c[4];  // 24 bits after the 16
  return (bits >> 13) == 0x2B7 && ((bits >> 8) & 0x1F) == 5 && !((bits >> 7) & 1);
}

void read_track(const uint8_t* d, size_t at, size_t end, Track* t) {
  auto walk = [&](auto& self, size_t from, size_t to) -> void {
    each_mp4_box(d, from, to, [&](const char* type, size_t b, size_t e) {
      auto take = [&](Range* r) {
        if (r->found) t->other = true;  // twice: not plain
        *r = Range{b, e, true};
      };
      if (mp4_box_is(type, "mdia") || mp4_box_is(type, "minf") || mp4_box_is(type, "stbl") || mp4_box_is(type, "edts")) {
        self(self, b, e);
      } else if (mp4_box_is(type, "tkhd")) take(&t->tkhd);
      else if (mp4_box_is(type, "elst")) take(&t->elst);
      else if (mp4_box_is(type, "mdhd")) take(&t->mdhd);
      else if (mp4_box_is(type, "hdlr")) take(&t->hdlr);
      else if (mp4_box_is(type, "stsd")) take(&t->stsd);
      else if (mp4_box_is(type, "stts")) take(&t->stts);
      else if (mp4_box_is(type, "stsc")) take(&t->stsc);
      else if (mp4_box_is(type, "stsz")) take(&t->stsz);
      else if (mp4_box_is(type, "stco")) take(&t->stco);
      else if (mp4_box_is(type, "co64")) take(&t->co64);
      else if (mp4_box_is(type, "stz2") || mp4_box_is(type, "ctts") || mp4_box_is(type, "cslg")) t->other = true;
      return false;
    });
  };
  walk(walk, at, end);
}

// Whether every box from `at` to `end` lies whole inside it.
bool boxes_whole(const uint8_t* d, size_t at, size_t end) {
  while (at < end) {
    if (end - at < 8) return false;
    const uint64_t size = be32(d + at);
    if (size < 8 || size > end - at) return false;  // no 64-bit or open-ended boxes
    at += static_cast<size_t>(size);
  }
  return true;
}

}  // namespace

bool mp4_plain_info(const uint8_t* d, size_t n, AudioInfo* out) {
  if (!d || n < 16 || !mp4_box_is(reinterpret_cast<const char*>(d + 4), "ftyp") || !boxes_whole(d, 0, n))
    return false;
  Range moov;
  bool plain = true;
  each_mp4_box(d, 0, n, [&](const char* type, size_t b, size_t e) {
    if (mp4_box_is(type, "moov")) {
      if (moov.found) plain = false;
      moov = Range{b, e, true};
    } else if (mp4_box_is(type, "moof") || mp4_box_is(type, "mfra") || mp4_box_is(type, "sidx")) {
      plain = false;
    }
    return false;
  });
  if (!plain || !moov.found || !boxes_whole(d, moov.at, moov.end)) return false;
  // An iTunes gapless tag states the length its own way.
  static constexpr char kTag[] = "iTunSMPB";
  for (size_t p = moov.at; p + 8 <= moov.end; ++p)
    if (d[p] == 'i' && std::memcmp(d + p, kTag, 8) == 0) return false;
  uint32_t movie_scale = 0;
  int traks = 0;
  Track t;
  each_mp4_box(d, moov.at, moov.end, [&](const char* type, size_t b, size_t e) {
    if (mp4_box_is(type, "mvhd") && e - b >= 24) {
      movie_scale = be32(d + b + (d[b] == 1 ? 20 : 12));
    } else if (mp4_box_is(type, "trak")) {
      if (++traks == 1) read_track(d, b, e, &t);
    } else if (mp4_box_is(type, "mvex")) {
      plain = false;
    }
    return false;
  });
  if (!plain || traks != 1 || t.other || movie_scale == 0 || !t.mdhd.found || !t.hdlr.found ||
      !t.stsd.found || !t.stts.found || !t.stsc.found || !t.stsz.found ||
      t.stco.found == t.co64.found)
    return false;
  // A sound track.
  if (t.hdlr.end - t.hdlr.at < 12 || std::memcmp(d + t.hdlr.at + 8, "soun", 4) != 0) return false;
  // The media header: its time scale the sample rate, its duration the
  // table's (below).
  const Range& mh = t.mdhd;
  const bool v1 = mh.end - mh.at >= 1 && d[mh.at] == 1;
  if (mh.end - mh.at < (v1 ? 32u : 20u)) return false;
  const uint32_t media_scale = be32(d + mh.at + (v1 ? 20 : 12));
  const uint64_t media_duration = v1 ? be64(d + mh.at + 24) : be32(d + mh.at + 16);
  // One sample description: "mp4a", version 0, with its "esds".
  const Range& sd = t.stsd;
  if (sd.end - sd.at < 16 || be32(d + sd.at + 4) != 1) return false;
  const size_t entry = sd.at + 8;
  const uint64_t entry_size = be32(d + entry);
  if (entry_size < 36 || entry_size > sd.end - entry || !mp4_box_is(reinterpret_cast<const char*>(d + entry + 4), "mp4a") ||
      be16(d + entry + 16) != 0)
    return false;
  const int entry_channels = be16(d + entry + 24);
  const uint32_t entry_rate = be32(d + entry + 32) >> 16;
  int rate = 0, channels = 0;
  bool config = false;
  each_mp4_box(d, entry + 36, entry + static_cast<size_t>(entry_size),
               [&](const char* type, size_t b, size_t e) {
                 if (mp4_box_is(type, "esds")) config = aac_lc_config(d, b, e, &rate, &channels);
                 return config;
               });
  if (!config || static_cast<uint32_t>(rate) != media_scale || entry_rate != media_scale ||
      entry_channels != channels)
    return false;

  // Time to sample: every sample spaced by its frame but the last, which
  // may be trimmed.
  const Range& tt = t.stts;
  if (tt.end - tt.at < 8) return false;
  const uint64_t runs = be32(d + tt.at + 4);
  if (runs > (tt.end - tt.at - 8) / 8) return false;
  uint64_t samples = 0, table = 0, last = 0;
  for (uint64_t i = 0; i < runs; ++i) {
    const uint64_t count = be32(d + tt.at + 8 + 8 * i), delta = be32(d + tt.at + 12 + 8 * i);
    if (count == 0) continue;
    if (last != 0 && last != kFrame) return false;  // a short sample before the last
    if (delta == 0 || delta > kFrame || (delta != kFrame && count > 1)) return false;
    samples += count;
    table += count * delta;
    last = delta;
  }
  if (samples < 2 || samples > (uint64_t{1} << 40) || table != media_duration) return false;

  // Sample sizes, and where each chunk's samples lie: all of them inside
  // the file, as many as the table times.
  const Range& sz = t.stsz;
  if (sz.end - sz.at < 12) return false;
  const uint32_t fixed_size = be32(d + sz.at + 4);
  if (be32(d + sz.at + 8) != samples) return false;
  if (fixed_size == 0 && (sz.end - sz.at - 12) / 4 < samples) return false;
  auto size_of = [&](uint64_t i) -> uint64_t {
    return fixed_size ? fixed_size : be32(d + sz.at + 12 + 4 * i);
  };
  const Range& co = t.stco.found ? t.stco : t.co64;
  const size_t width = t.stco.found ? 4 : 8;
  if (co.end - co.at < 8) return false;
  const uint64_t chunks = be32(d + co.at + 4);
  if (chunks == 0 || chunks > (co.end - co.at - 8) / width) return false;
  const Range& sc = t.stsc;
  if (sc.end - sc.at < 8) return false;
  const uint64_t groups = be32(d + sc.at + 4);
  if (groups == 0 || groups > (sc.end - sc.at - 8) / 12) return false;
  uint64_t sample = 0;
  for (uint64_t g = 0; g < groups; ++g) {
    const uint8_t* p = d + sc.at + 8 + 12 * g;
    const uint64_t first = be32(p), per = be32(p + 4);
    const uint64_t next = g + 1 < groups ? be32(p + 12) : chunks + 1;
    if (first < 1 || next <= first || next > chunks + 1 || per == 0 || be32(p + 8) != 1)
      return false;
    for (uint64_t c = first; c < next; ++c) {
      const uint8_t* q = d + co.at + 8 + width * (c - 1);
      uint64_t pos = width == 4 ? be32(q) : be64(q);
      for (uint64_t k = 0; k < per; ++k) {
        if (sample >= samples) return false;  // more than the table times
        const uint64_t s = size_of(sample++);
        if (pos > n || s > n - pos) return false;
        pos += s;
      }
    }
  }
  if (sample != samples) return false;

  // The edit: none, or one that plays the media from the priming it skips
  // for the table's span.
  uint64_t skip = 0;
  int64_t frames = static_cast<int64_t>(table);
  if (t.elst.found) {
    const Range& el = t.elst;
    if (el.end - el.at < 8 || be32(d + el.at + 4) != 1) return false;
    const bool w = d[el.at] == 1;
    if (el.end - el.at < (w ? 28u : 20u)) return false;
    const uint8_t* p = d + el.at + 8;
    const uint64_t length = w ? be64(p) : be32(p);
    const int64_t start = w ? static_cast<int64_t>(be64(p + 8)) : static_cast<int32_t>(be32(p + 4));
    if (be32(p + (w ? 16 : 8)) != 0x10000 || start < 0 || static_cast<uint64_t>(start) >= table)
      return false;
    skip = static_cast<uint64_t>(start);
    // (Priming within the samples before the last two.)
    if (skip > (samples - 2) * kFrame) return false;
    const uint64_t span = table - skip;
    // Above the span by less than a movie tick (rounded up) ends with the
    // table; below it by less than half one (to the nearest) only over a
    // whole last sample; a last sample trimmed by no more than a movie
    // tick is FFmpeg's.
    const __int128 off = static_cast<__int128>(length) * media_scale -
                         static_cast<__int128>(span) * movie_scale;
    const bool whole = last == kFrame;
    const bool trimmed = static_cast<__int128>(kFrame - last) * movie_scale > media_scale;
    if (off >= media_scale || -2 * off >= media_scale || (off < 0 && !whole) ||
        (!whole && !trimmed))
      return false;
    frames = static_cast<int64_t>(span);
  }
  out->frames = frames;
  out->samplerate = rate;
  out->channels = channels;
  out->streams = 1;
  return true;
}

}  // namespace orvane::audio
