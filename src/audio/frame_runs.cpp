#include "audio/frame_runs.h"

#include <algorithm>
#include <cstring>

#include "audio/decode/adts_frame_check.h"
#include "audio/decode/mp3_parts.h"
#include "audio/decode/packet_count.h"
#include "audio/decode/packet_samples.h"

namespace orvane::audio {
namespace {

// Frames in a row that confirm a guess: as many as the MP3 reader's own
// search for its first frame asks for.
constexpr int kConfirm = 3;

// Bytes a header of each kind needs to be read.
size_t header_bytes(FrameKind k) { return k == FrameKind::Mpeg ? 4 : k == FrameKind::Adts ? 7 : 6; }

struct Head {
  size_t bytes = 0;     // 0: no header of the kind starts here
  uint32_t layout = 0;  // the bits frames of one stream share
};

// The header at d[p], whose bytes are readable.
Head head_at(FrameKind k, const uint8_t* d, size_t p, size_t n) {
  Head h;
  const uint8_t* q = d + p;
  switch (k) {
    case FrameKind::Mpeg:
      h.bytes = mpeg_frame_bytes(q);
      h.layout = uint32_t{q[1]} >> 1 << 8 | (q[2] & 0x0Cu);  // version, layer, rate
      break;
    case FrameKind::Adts:
      h.layout = (q[2] >> 2) & 0xFu;  // rate index; 13 and up name no rate
      h.bytes = h.layout < 13 ? adts_frame_bytes(d, p, n) : 0;
      break;
    case FrameKind::Ac3: {
      const Ac3FrameHead a = ac3_frame_head(q, n - p);
      h.bytes = a.bytes;
      h.layout = static_cast<uint32_t>(a.rate);
      break;
    }
  }
  return h;
}

bool sync_at(FrameKind k, const uint8_t* d, size_t p, size_t n) {
  if (n - p < 2) return false;
  switch (k) {
    case FrameKind::Mpeg: return d[p] == 0xFF && d[p + 1] >= 0xE0;
    case FrameKind::Adts: return d[p] == 0xFF && (d[p + 1] & 0xF6) == 0xF0;
    case FrameKind::Ac3: return d[p] == 0x0B && d[p + 1] == 0x77;
  }
  return false;
}

// Bytes at `p` that end the input as a stream of frames may end: nothing,
// fewer than a header, a frame its end cuts short, an ID3v1 tag.
bool input_ends(FrameKind k, const uint8_t* d, size_t n, size_t p) {
  if (n - p < header_bytes(k)) return true;
  if (n - p == 128 && std::memcmp(d + p, "TAG", 3) == 0) return true;
  const size_t len = head_at(k, d, p, n).bytes;
  return len > n - p;
}

// Whole frames in a row from `p` (of the first one's layout where `same`),
// and where the run stops.
int run_from(FrameKind k, const uint8_t* d, size_t n, size_t p, bool same, int most,
             size_t* stop) {
  int count = 0;
  uint32_t layout = 0;
  while (count < most && n - p >= header_bytes(k)) {
    const Head h = head_at(k, d, p, n);
    if (h.bytes == 0 || h.bytes > n - p) break;
    if (count == 0) layout = h.layout;
    else if (same && h.layout != layout) break;
    ++count;
    p += h.bytes;
  }
  *stop = p;
  return count;
}

// A whole frame of `k` somewhere after `from` that ends the input or that
// another frame follows: the stream goes on past bytes that are none.
bool frames_follow(FrameKind k, const uint8_t* d, size_t n, size_t from) {
  for (size_t p = from + 1; p + header_bytes(k) <= n; ++p) {
    if (!sync_at(k, d, p, n)) continue;
    const size_t len = head_at(k, d, p, n).bytes;
    if (len == 0 || len > n - p) continue;
    if (len == n - p) return true;
    if (n - p - len >= header_bytes(k) && head_at(k, d, p + len, n).bytes > 0) return true;
  }
  return false;
}

// A whole AC-3 or E-AC-3 frame at `d` whose checksum holds.
bool lone_ac3_frame(const uint8_t* d, size_t n) {
  const size_t len = ac3_frame_head(d, n).bytes;
  return len > 0 && len <= n && ac3_crc_holds(d, len);
}

}  // namespace

bool frames_chain(FrameKind k, const uint8_t* d, size_t n, size_t p) {
  if (!d || p >= n || !sync_at(k, d, p, n)) return false;
  size_t stop = p;
  const int run = run_from(k, d, n, p, true, kConfirm, &stop);
  return run == kConfirm || (run > 0 && input_ends(k, d, n, stop));
}

size_t bare_frames_start(const uint8_t* d, size_t n, size_t limit) {
  if (!d) return n;
  const size_t last = std::min(n, limit + 1);
  for (size_t p = 0; p < last; ++p) {
    // Most bytes begin no header: passed over at a byte a cycle.
    while (p < last && d[p] != 0xFF && d[p] != 0x0B) ++p;
    if (p >= last) break;
    const FrameKind k = d[p] == 0xFF ? FrameKind::Adts : FrameKind::Ac3;
    if (!sync_at(k, d, p, n)) continue;
    // The stream may change its rate part-way: any frames of the kind chain.
    size_t stop = p;
    const int run = run_from(k, d, n, p, false, INT32_MAX, &stop);
    // The first run of frames is the stream's start or there is none to
    // skip to: where frames go on after a gap in it (damage), a later run
    // would leave the frames before the gap out.
    // As many frames in a row as confirm an MPEG audio stream, or two that
    // run to the end of the input.
    // An AC-3 frame whose checksum holds is one however few follow it (one
    // whole frame between random bytes, the next cut): random bytes pass the
    // check once in 65,536 headers.
    const bool chained = run >= kConfirm || (run >= 2 && input_ends(k, d, n, stop)) ||
                         (run >= 1 && k == FrameKind::Ac3 && lone_ac3_frame(d + p, n - p));
    if (chained) return input_ends(k, d, n, stop) || !frames_follow(k, d, n, stop) ? p : n;
  }
  return n;
}

namespace {

// The input ends with two or more whole frames of `k` in a row, the last
// one ending it: looked for among its last bytes, room for three of the
// largest frames (ADTS 8191 bytes, AC-3 and E-AC-3 4096).
bool ends_in_frames(FrameKind k, const uint8_t* d, size_t n) {
  const size_t room = 3 * (k == FrameKind::Adts ? 8192 : 4096);
  for (size_t p = n > room ? n - room : 0; p + header_bytes(k) <= n; ++p) {
    if (!sync_at(k, d, p, n)) continue;
    size_t stop = p;
    if (run_from(k, d, n, p, false, INT32_MAX, &stop) >= 2 && stop == n) return true;
  }
  return false;
}

}  // namespace

size_t bare_frames_end(const uint8_t* d, size_t n) {
  if (!d || n < 2) return n;
  const FrameKind k = d[0] == 0xFF ? FrameKind::Adts : FrameKind::Ac3;
  if (!sync_at(k, d, 0, n)) return n;
  // A stream that ends as streams do needs no walk: what lies between its
  // first and last frames is FFmpeg's parser's to pass over, as before.
  if (ends_in_frames(k, d, n)) return n;
  size_t p = 0;
  for (;;) {
    size_t stop = p;
    const int run = run_from(k, d, n, p, false, INT32_MAX, &stop);
    if (stop >= n || input_ends(k, d, n, stop)) return n;
    const uint8_t* q = d + stop;
    const size_t rest = n - stop;
    if (std::memcmp(q, "TAG", 3) == 0 || std::memcmp(q, "ID3", 3) == 0 ||
        (rest >= 8 && (std::memcmp(q, "APETAGEX", 8) == 0 || std::memcmp(q, "LYRICSBE", 8) == 0)))
      return n;
    // The next frame that a whole frame follows (or that ends the input),
    // within the stretch looked through.
    const size_t last = stop + std::min(rest, kMaxJunk);
    size_t next = n;
    for (size_t r = stop + 1; r < last && next == n; ++r) {
      if (!sync_at(k, d, r, n) || n - r < header_bytes(k)) continue;
      const size_t len = head_at(k, d, r, n).bytes;
      if (len == 0 || len > n - r) continue;
      if (len == n - r || (n - r - len >= header_bytes(k) && head_at(k, d, r + len, n).bytes > 0))
        next = r;
    }
    if (next != n) {
      p = next;
      continue;
    }
    // The last frame before the junk may be a header in the junk, of which
    // an AC-3 decoder given it alone would make a frame: it ends the stream
    // only where its checksum holds (as the frame count takes it).
    // An ADTS frame has no checksum to ask: the decoder is, as it will be
    // when given the frame (a second frame whose tail is random bytes had
    // been counted and decoded into nothing).  A first frame stays, for
    // FFmpeg to refuse as it does (a lone header states no rate it takes).
    if (run > 0) {
      size_t last = p;
      for (size_t q = p; q < stop; q += head_at(k, d, q, n).bytes) last = q;
      if (k == FrameKind::Ac3 ? !ac3_crc_holds(d + last, stop - last)
                              : last > 0 && !adts_frame_decodes(d + last, stop - last))
        return last;
    }
    return stop;
  }
}

size_t mpeg_frames_start(const uint8_t* d, size_t n, size_t from, size_t limit) {
  if (!d) return n;
  const size_t last = std::min(n, from + limit);
  for (size_t p = from; p < last; ++p)
    if (d[p] == 0xFF && frames_chain(FrameKind::Mpeg, d, n, p)) return p;
  return n;
}

}  // namespace orvane::audio
