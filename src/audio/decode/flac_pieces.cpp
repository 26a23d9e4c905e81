#include "audio/decode/flac_pieces.h"

#include <algorithm>

#include "audio/decode/flac_first_frame.h"
#include "audio/decode/flac_frames.h"
#include "core/threadpool.h"

namespace orvane::audio {
namespace {

// How far a frame may reach: 65,535 samples of 8 channels of 32 bits stored
// verbatim, with room for the headers.
constexpr size_t kMaxFrameBytes = size_t{1} << 22;
// The search for headers reads every byte; above this many it runs on the
// thread pool in stretches of at least this size.
constexpr size_t kParallelBytes = size_t{1} << 22;
// Bytes searched past the estimated place of a window's end.
constexpr size_t kSpare = size_t{1} << 20;

struct Head {
  size_t at = 0;
  int64_t first = -1, block = 0;
  int64_t next() const { return first + block; }
};

// Every intact frame header whose sync starts in [from, to).
void heads_in(const uint8_t* d, size_t n, size_t from, size_t to, int64_t fixed_block,
              std::vector<Head>& out) {
  for (size_t i = flac_next_sync(d, n, from); i < to; i = flac_next_sync(d, n, i + 1)) {
    const FlacFrameAt h = flac_frame_at(d + i, n - i, fixed_block);
    if (h.first >= 0) out.push_back(Head{i, h.first, h.block});
  }
}

// Every intact frame header whose sync starts in [from, to).
std::vector<Head> all_heads(const uint8_t* d, size_t n, size_t from, size_t to,
                            int64_t fixed_block, bool parallel) {
  std::vector<Head> out;
  const size_t bytes = to - from;
  const int64_t parts = parallel ? std::min<int64_t>(max_parallelism(), bytes / kParallelBytes) : 1;
  if (parts < 2) {
    heads_in(d, n, from, to, fixed_block, out);
    return out;
  }
  std::vector<std::vector<Head>> found(static_cast<size_t>(parts));
  const size_t step = (bytes + parts - 1) / parts;
  parallel_for(parts, 1, [&](int64_t b, int64_t e) {
    for (int64_t k = b; k < e; ++k) {
      const size_t lo = from + static_cast<size_t>(k) * step;
      heads_in(d, n, lo, std::min(to, lo + step), fixed_block, found[static_cast<size_t>(k)]);
    }
  });
  for (const auto& f : found) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// The frame at heads[k] is whole: its CRC-16 holds up to the next header
// that follows it in number, or up to the end of the bytes.  `to`: the
// heads were searched up to there; unknown (-1) where the answer lies
// beyond.
int whole_from(const uint8_t* d, size_t n, size_t to, const std::vector<Head>& heads, size_t k) {
  const Head& h = heads[k];
  const size_t limit = std::min(n, h.at + kMaxFrameBytes);
  for (size_t j = k + 1; j < heads.size() && heads[j].at < limit; ++j)
    if (heads[j].first == h.next()) return flac_crc16(d + h.at, heads[j].at - h.at) == 0;
  if (limit > to) return -1;
  return limit == n && flac_crc16(d + h.at, n - h.at) == 0;
}

// The pieces of the heads found in [start, to); where the reading of a
// head needs the bytes past `to`, it stops before that head (`partial`).
StreamPieces assemble(const uint8_t* d, size_t n, size_t start, size_t to,
                      const std::vector<Head>& heads) {
  StreamPieces out;
  if (heads.empty()) {
    out.parts.push_back(StreamPiece{start, 0, 0});
    out.partial = to < n;
    return out;
  }
  // A damaged first frame keeps sample 0; numbering goes on from the first
  // intact header.
  out.parts.push_back(StreamPiece{start, heads[0].at == start ? heads[0].first : 0, 0});
  Head cur = heads[0];
  std::vector<StreamPieces::Frame> frames;
  auto take = [&](const Head& h) {
    cur = h;
    // (A frame damage placed behind the one before is left to the decoder,
    // which drops it: the list stays in order.)
    const int64_t pos = out.place(h.at, h.first);
    if (frames.empty() || pos >= frames.back().pos) frames.push_back({h.at, pos});
  };
  take(heads[0]);
  out.partial = to < n;
  for (size_t k = 1; k < heads.size(); ++k) {
    const Head& h = heads[k];
    if (h.first == cur.next()) {
      take(h);
      continue;
    }
    // Numbers that go back or jump: a frame of its own only where whole
    // (else a header inside a frame's data), a new piece only where the
    // frame before ends whole right here (else a hole damage left).
    const int whole = whole_from(d, n, to, heads, k);
    if (whole < 0) break;
    if (!whole) continue;
    if (flac_crc16(d + cur.at, h.at - cur.at) == 0) {
      const StreamPiece& p = out.parts.back();
      out.parts.push_back(StreamPiece{h.at, h.first, cur.next() - p.first + p.pos});
    }
    take(h);
  }
  out.end = out.place(cur.at, cur.next());
  out.frames = std::move(frames);
  return out;
}

}  // namespace

StreamPieces flac_pieces(const uint8_t* d, size_t n, int64_t fixed_block, bool parallel) {
  return flac_pieces_from(d, n, flac_frames_at(d, n), fixed_block, parallel);
}

StreamPieces flac_pieces_from(const uint8_t* d, size_t n, size_t start, int64_t fixed_block,
                              bool parallel) {
  if (start == 0 || start >= n) return StreamPieces{};
  return assemble(d, n, start, n, all_heads(d, n, start, n, fixed_block, parallel));
}

StreamPieces flac_pieces_until(const uint8_t* d, size_t n, int64_t fixed_block, bool parallel,
                               int64_t until) {
  const size_t start = flac_frames_at(d, n);
  if (start == 0) return StreamPieces{};
  // Where `until` lies if the stream ran on from its first frame number to
  // its last at an even rate, with room to spare.
  const FlacFrameAt first = flac_frame_at(d + start, n - start, fixed_block);
  const FlacLastFrame last = flac_last_frame(d, n, fixed_block);
  const int64_t span = last.head.first + last.head.block - first.first;
  if (first.first < 0 || last.head.first < 0 || span <= 0 || until >= span)
    return flac_pieces_from(d, n, start, fixed_block, parallel);
  const double share = std::min(1.0, 1.05 * static_cast<double>(until) / static_cast<double>(span));
  const size_t to = start + static_cast<size_t>(share * static_cast<double>(n - start)) + kSpare;
  if (to >= n) return flac_pieces_from(d, n, start, fixed_block, parallel);
  StreamPieces out = assemble(d, n, start, to, all_heads(d, n, start, to, fixed_block, parallel));
  return out.end >= until ? out : flac_pieces_from(d, n, start, fixed_block, parallel);
}

}  // namespace orvane::audio
