#include "audio/decode/empty_stream.h"

extern "C" {
#include <libavutil/crc.h>
}

#include <cmath>
#include <cstring>
#include <string>

#include "audio/decode/byte_order.h"
#include "audio/decode/ogg_links.h"

namespace orvane::audio {
namespace {

// --- Matroska and WebM: EBML elements -------------------------------------

constexpr uint32_t kEbml = 0x1A45DFA3, kDocType = 0x4282, kSegment = 0x18538067,
                   kCluster = 0x1F43B675, kTracks = 0x1654AE6B, kTrackEntry = 0xAE,
                   kTrackType = 0x83, kCodecId = 0x86, kAudio = 0xE1, kRate = 0xB5,
                   kChannels = 0x9F;
constexpr uint64_t kUnknownSize = ~uint64_t{0};

struct Element {
  uint32_t id = 0;
  uint64_t size = 0;  // kUnknownSize when not stated
  size_t body = 0;    // where its content starts
};

// A variable-length integer of at most `max` bytes at `pos`: its value
// (the length marker kept for IDs, cleared for sizes) and its length.
bool vint(const uint8_t* d, size_t n, size_t pos, int max, bool keep_marker, uint64_t* v,
          int* len) {
  if (pos >= n || d[pos] == 0) return false;
  int l = 1;
  while (!(d[pos] & (0x80 >> (l - 1)))) ++l;
  if (l > max || pos + l > n) return false;
  uint64_t x = keep_marker ? d[pos] : d[pos] & (0xFFu >> l);
  bool ones = (d[pos] & (0xFFu >> l)) == (0xFFu >> l);
  for (int i = 1; i < l; ++i) {
    x = x << 8 | d[pos + i];
    ones = ones && d[pos + i] == 0xFF;
  }
  *v = !keep_marker && ones ? kUnknownSize : x;
  *len = l;
  return true;
}

// The element at `pos`, whole within `end` (an unknown size only where
// `open_ok`, then running to `end`).
bool element_at(const uint8_t* d, size_t end, size_t pos, bool open_ok, Element* e) {
  uint64_t id = 0, size = 0;
  int a = 0, b = 0;
  if (!vint(d, end, pos, 4, true, &id, &a) || !vint(d, end, pos + a, 8, false, &size, &b))
    return false;
  e->id = static_cast<uint32_t>(id);
  e->body = pos + a + b;
  if (size == kUnknownSize) {
    if (!open_ok) return false;
    size = end - e->body;
  }
  if (size > end - e->body) return false;
  e->size = size;
  return true;
}

uint64_t uint_of(const uint8_t* p, uint64_t n) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < n && i < 8; ++i) v = v << 8 | p[i];
  return v;
}

double float_of(const uint8_t* p, uint64_t n) {
  if (n == 4) {
    const uint32_t u = be32(p);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  if (n == 8) {
    const uint64_t u = uint64_t{be32(p)} << 32 | be32(p + 4);
    double f;
    std::memcpy(&f, &u, 8);
    return f;
  }
  return 0.0;
}

// Calls f(element) for each child of [pos, end); false when they do not
// fill it exactly or f returns false.
template <class F>
bool children(const uint8_t* d, size_t pos, size_t end, F&& f) {
  Element e;
  while (pos < end) {
    if (!element_at(d, end, pos, false, &e) || !f(e)) return false;
    pos = e.body + e.size;
  }
  return pos == end;
}

// The first audio track's channels and decoded rate.
bool audio_track(const uint8_t* d, const Element& tracks, EmptyStream* out) {
  bool found = false;
  return children(d, tracks.body, tracks.body + tracks.size, [&](const Element& t) {
    if (t.id != kTrackEntry || found) return true;
    uint64_t type = 0, channels = 1;  // Matroska's defaults
    double rate = 8000.0;
    std::string codec;
    const bool ok = children(d, t.body, t.body + t.size, [&](const Element& c) {
      if (c.id == kTrackType) type = uint_of(d + c.body, c.size);
      if (c.id == kCodecId) codec.assign(reinterpret_cast<const char*>(d + c.body), c.size);
      if (c.id != kAudio) return true;
      return children(d, c.body, c.body + c.size, [&](const Element& a) {
        if (a.id == kRate) rate = float_of(d + a.body, a.size);
        if (a.id == kChannels) channels = uint_of(d + a.body, a.size);
        return true;
      });
    });
    if (!ok) return false;
    if (type != 2) return true;
    found = true;
    if (codec.compare(0, 6, "A_OPUS") == 0) rate = 48000.0;  // Opus decodes at 48 kHz
    if (!(rate >= 1.0 && rate <= 1e7) || channels < 1 || channels > 255) return false;
    out->channels = static_cast<int>(channels);
    out->samplerate = static_cast<int>(std::lround(rate));
    return true;
  }) && found;
}

// An EBML header of a Matroska or WebM document, then one segment that
// ends the file, whose top-level elements hold an audio track and no
// cluster.
bool matroska_without_clusters(const uint8_t* d, size_t n, EmptyStream* out) {
  Element head, seg;
  if (!element_at(d, n, 0, false, &head) || head.id != kEbml) return false;
  std::string doctype;
  if (!children(d, head.body, head.body + head.size, [&](const Element& e) {
        if (e.id == kDocType) doctype.assign(reinterpret_cast<const char*>(d + e.body), e.size);
        return true;
      }))
    return false;
  doctype = doctype.c_str();  // strings may be padded with zeros
  if (doctype != "matroska" && doctype != "webm") return false;
  const size_t at = head.body + head.size;
  if (!element_at(d, n, at, true, &seg) || seg.id != kSegment || seg.body + seg.size != n)
    return false;
  bool track = false;
  return children(d, seg.body, n, [&](const Element& e) {
    if (e.id == kCluster) return false;
    if (e.id == kTracks && !track) track = audio_track(d, e, out);
    return true;
  }) && track;
}

// --- TTA: a header stating 0 samples ---------------------------------------

// "TTA1", format, channels, bits, rate, samples, the CRC of the 18 bytes
// before it; then the seek table of no entries (its CRC alone), and at most
// a tag.
bool tta_of_no_samples(const uint8_t* d, size_t n, EmptyStream* out) {
  constexpr size_t kHeader = 22, kFirstFrame = kHeader + 4;
  if (n < kFirstFrame || std::memcmp(d, "TTA1", 4) != 0 || le32(d + 14) != 0) return false;
  const AVCRC* table = av_crc_get_table(AV_CRC_32_IEEE_LE);
  if ((av_crc(table, UINT32_MAX, d, 18) ^ UINT32_MAX) != le32(d + 18)) return false;
  const size_t rest = n - kFirstFrame;
  const uint8_t* tail = d + kFirstFrame;
  if (rest > 0 && !(rest >= 8 && std::memcmp(tail, "APETAGEX", 8) == 0) &&
      !(rest == 128 && std::memcmp(tail, "TAG", 3) == 0))
    return false;
  const int channels = le16(d + 6);
  const uint32_t rate = le32(d + 10);
  if (channels < 1 || rate < 1 || rate > 10000000) return false;
  out->channels = channels;
  out->samplerate = static_cast<int>(rate);
  return true;
}

}  // namespace

bool empty_stream(const uint8_t* data, size_t n, EmptyStream* out) {
  if (!data || !out || n < 4) return false;
  EmptyStream e;
  bool ok = false;
  if (std::memcmp(data, "OggS", 4) == 0) {
    int channels = 0;
    int64_t rate = 0;
    ok = ogg_headers_only(data, n, &channels, &rate) && rate <= 10000000;
    e.channels = channels;
    e.samplerate = static_cast<int>(rate);
  } else if (be32(data) == kEbml) {
    ok = matroska_without_clusters(data, n, &e);
  } else {
    ok = tta_of_no_samples(data, n, &e);
  }
  if (ok) *out = e;
  return ok;
}

}  // namespace orvane::audio
