#include "audio/decode/flac_layout.h"

#include "audio/decode/byte_order.h"
#include "audio/decode/flac_first_frame.h"
#include "audio/decode/flac_frames.h"
#include "audio/decode/flac_pieces.h"
#include "audio/probe.h"

namespace orvane::audio {
namespace {

// Bytes past the frames a stream's tail may hold: tags, padding.
constexpr uint64_t kTailSlack = uint64_t{1} << 16;

// The last point of the stream's seek table, where it names the frame at
// its offset (an intact header that states the point's sample): its offset
// from `start` (the first frame) and its sample; false where there is no
// table, or where its last point names no frame there.  Placeholder points
// (sample all ones) name none.  A frame removed, or a stream joined or cut,
// before a point moves every later point's frame: the last point holds for
// the table.
bool last_seek_point(const uint8_t* d, size_t n, size_t start, int64_t total,
                     int64_t fixed_block, uint64_t* last_at, int64_t* last_sample) {
  // The metadata blocks: a flag and type byte and a 24-bit length each, the
  // last one flagged; a seek table is type 3, 18 bytes a point.
  size_t p = front_tags_size(d, n) + 4;  // past the marker
  for (bool last = false; !last;) {
    if (p + 4 > start) return false;
    last = d[p] & 0x80;
    const bool table = (d[p] & 0x7F) == 3;
    const size_t len = size_t{d[p + 1]} << 16 | size_t{d[p + 2]} << 8 | d[p + 3];
    p += 4;
    if (len > start - p) return false;
    if (!table) {
      p += len;
      continue;
    }
    for (size_t k = len / 18; k-- > 0;) {
      const uint8_t* q = d + p + 18 * k;
      const uint64_t s = be64(q), off = be64(q + 8);
      if (s == ~uint64_t{0}) continue;
      if (s >= static_cast<uint64_t>(total) || off >= n - start) return false;
      const size_t f = start + static_cast<size_t>(off);
      if (flac_frame_at(d + f, n - f, fixed_block).first != static_cast<int64_t>(s)) return false;
      *last_at = off;
      *last_sample = static_cast<int64_t>(s);
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace

StreamPieces flac_layout(const uint8_t* d, size_t n, int64_t fixed_block, bool parallel,
                         int64_t until) {
  auto search = [&] {
    return until >= 0 ? flac_pieces_until(d, n, fixed_block, parallel, until)
                      : flac_pieces(d, n, fixed_block, parallel);
  };
  const size_t start = d ? flac_frames_at(d, n) : 0;
  const int64_t stated = flac_stated_total(d, n);
  const FlacFrameAt first = start > 0 ? flac_frame_at(d + start, n - start, fixed_block)
                                      : FlacFrameAt{};
  uint64_t last_at = 0;
  int64_t last_sample = 0;
  if (stated <= 0 || first.first != 0 || first.block <= 0 ||
      !last_seek_point(d, n, start, stated, fixed_block, &last_at, &last_sample))
    return search();
  // The frames after the last point hold the samples left, and take no
  // more bytes than that many frames of the largest size the stream info
  // states (a file appended after them takes more): they are searched
  // (some 10 s of a flac CLI file's), and run on from the point to the
  // total in one piece.
  const uint64_t largest = flac_largest_frame(d, n);
  const uint64_t frames_left = static_cast<uint64_t>((stated - last_sample + first.block - 1) /
                                                     first.block);
  const size_t tail = start + static_cast<size_t>(last_at);
  if (largest == 0 || n - tail > frames_left * largest + kTailSlack)
    return search();
  const StreamPieces after = flac_pieces_from(d, n, tail, fixed_block, false);
  if (!after.single() || after.parts.empty() || after.parts[0].at != tail ||
      after.origin() != last_sample || after.end != stated - last_sample)
    return search();
  StreamPieces out;
  out.parts.push_back(StreamPiece{start, 0, 0});
  out.end = stated;
  return out;
}

}  // namespace orvane::audio
