// The layout of a FLAC stream from a seek table whose last point names its
// frame (the frames after it searched), and from every header where no
// table vouches for the frames; a window's reading of the frames as far as
// it ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/decode/flac_layout.h"
#include "audio/decode/flac_pieces.h"
#include "audio_test_util.h"

using orvane::audio::flac_layout;
using orvane::audio::flac_pieces;
using orvane::audio::flac_pieces_until;
using orvane::audio::StreamPieces;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int64_t B = 4096;

// A frame numbered `number` (below 2048) with 1000 bytes for its
// subframes.
Bytes frame(int number) { return audio_test::flac_test_frame(number, 1000); }

void put_be(Bytes& d, size_t at, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) d[at + i] = static_cast<uint8_t>(v);
}

// "fLaC", a stream info of fixed 4096-sample blocks that states `total`
// samples and a largest frame of `largest` bytes, a seek table of `points`
// (sample, offset from the first frame) where there are any, then the
// frames numbered `numbers`.
Bytes flac_file(int64_t total, const std::vector<std::pair<int64_t, uint64_t>>& points,
                const std::vector<int>& numbers, uint32_t largest = 1100) {
  Bytes d = {'f', 'L', 'a', 'C', static_cast<uint8_t>(points.empty() ? 0x80 : 0), 0, 0, 34};
  d.resize(8 + 34, 0);
  put_be(d, 8, 0x10001000, 4);      // block sizes
  put_be(d, 15, largest, 3);        // largest frame
  put_be(d, 21, static_cast<uint64_t>(total), 5);  // rate, layout bits 0, total
  if (!points.empty()) {
    const size_t at = d.size();
    d.resize(at + 4 + 18 * points.size(), 0);
    d[at] = 0x83;
    put_be(d, at + 1, 18 * points.size(), 3);
    for (size_t k = 0; k < points.size(); ++k) {
      put_be(d, at + 4 + 18 * k, static_cast<uint64_t>(points[k].first), 8);
      put_be(d, at + 12 + 18 * k, points[k].second, 8);
      put_be(d, at + 20 + 18 * k, B, 2);
    }
  }
  for (int k : numbers) {
    const Bytes f = frame(k);
    d.insert(d.end(), f.begin(), f.end());
  }
  return d;
}

std::vector<int> run(int from, int to) {
  std::vector<int> out;
  for (int k = from; k < to; ++k) out.push_back(k);
  return out;
}

std::vector<int> cat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// (byte offset, first sample stated, place in the stream) of every piece,
// and the end.
std::vector<int64_t> summary(const StreamPieces& p) {
  std::vector<int64_t> out;
  for (const auto& piece : p.parts)
    out.insert(out.end(), {static_cast<int64_t>(piece.at), piece.first, piece.pos});
  out.push_back(p.end);
  return out;
}

// Where frame k of frames numbered 0, 1, ... starts, from the first.
uint64_t frame_at(int k) {
  uint64_t at = 0;
  for (int i = 0; i < k; ++i) at += frame(i).size();
  return at;
}

}  // namespace

TEST(FlacLayout, ASeekTableThatHoldsVouchesForTheFramesBeforeItsLastPoint) {
  // 300 frames, points every 100: one piece to the total, the frames before
  // the last point unlisted (unsearched); as the search of every header.
  const Bytes d = flac_file(300 * B, {{0, 0}, {100 * B, frame_at(100)}, {200 * B, frame_at(200)}},
                            run(0, 300));
  const StreamPieces p = flac_layout(d.data(), d.size(), B, false);
  EXPECT_EQ(summary(p), summary(flac_pieces(d.data(), d.size(), B, false)));
  EXPECT_EQ(p.end, 300 * B);
  EXPECT_TRUE(p.frames.empty());
}

TEST(FlacLayout, WhereNoTableHoldsEveryHeaderIsRead) {
  const std::vector<std::pair<int64_t, uint64_t>> table = {{0, 0}, {100 * B, frame_at(100)}};
  struct Case {
    const char* what;
    int64_t total;
    std::vector<std::pair<int64_t, uint64_t>> points;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      // A stream copy's join of 300 frames and their cut from frame 100:
      // the first file's stream info (total, frame 0 first, the last frame
      // ending at the total) agrees, but there is no table.
      {"joined with its cut", 300 * B, {}, cat(run(0, 300), run(100, 300))},
      // A frame removed before the last point: the point names no frame.
      {"frame 50 removed", 300 * B, table, cat(run(0, 50), run(51, 300))},
      // After it: the frames after the point are searched.
      {"frame 250 removed", 300 * B, table, cat(run(0, 250), run(251, 300))},
      // Frames appended after the last point: more bytes than its frames
      // can take.
      {"joined after the point", 300 * B, table, cat(run(0, 300), run(0, 300))},
      {"a short join after the point", 300 * B, table, cat(run(0, 300), run(290, 300))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes d = flac_file(c.total, c.points, c.numbers);
    const StreamPieces p = flac_layout(d.data(), d.size(), B, false);
    EXPECT_EQ(summary(p), summary(flac_pieces(d.data(), d.size(), B, false)));
    EXPECT_GE(p.parts.size(), 2u);
    EXPECT_FALSE(p.frames.empty());
  }
}

TEST(FlacLayout, WithoutATableEveryFrameCountsWhereTheEndsAgree) {
  // No table, a total stated, frame 0 first and the last frame ending at
  // the total: the ends agree, yet a frame removed, a frame repeated (as
  // where halves cut apart are joined back) or a stretch cut out changes
  // the length, which only the frames between the ends show (a frame states
  // no size: frames more or fewer fit the bytes between any two headers
  // read).  The stream is as long as its frames, as the CLI decodes them.
  struct Case {
    const char* what;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {"frame 150 removed", cat(run(0, 150), run(151, 300))},
      {"frame 150 repeated", cat(run(0, 151), run(150, 300))},
      {"frames 100 to 199 cut out", cat(run(0, 100), run(200, 300))},
      {"frames 140 to 159 repeated", cat(run(0, 160), run(140, 300))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes d = flac_file(300 * B, {}, c.numbers);
    const StreamPieces p = flac_layout(d.data(), d.size(), B, false);
    EXPECT_EQ(summary(p), summary(flac_pieces(d.data(), d.size(), B, false)));
    EXPECT_EQ(p.end, static_cast<int64_t>(c.numbers.size()) * B);
    EXPECT_EQ(p.parts.size(), 2u);
  }
}

TEST(FlacLayout, AWindowReadsTheFramesAsFarAsItEnds) {
  // Two runs of 2000 frames (4 MB), numbers restarting at the join, with no
  // total stated: the frames up to the window's end read as the whole
  // search reads them, on one thread and on the pool.
  const Bytes d = flac_file(0, {}, cat(run(0, 2000), run(0, 2000)));
  const StreamPieces whole = flac_pieces(d.data(), d.size(), B, false);
  ASSERT_EQ(whole.parts.size(), 2u);
  for (int64_t until : {int64_t{1}, 500 * B + 7, 900 * B}) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(until);
      const StreamPieces p = flac_pieces_until(d.data(), d.size(), B, parallel, until);
      ASSERT_TRUE(p.partial);
      EXPECT_GE(p.end, until);
      EXPECT_LT(p.frames.size(), whole.frames.size());
      ASSERT_LE(p.parts.size(), whole.parts.size());
      for (size_t k = 0; k < p.parts.size(); ++k) {
        EXPECT_EQ(p.parts[k].at, whole.parts[k].at);
        EXPECT_EQ(p.parts[k].first, whole.parts[k].first);
        EXPECT_EQ(p.parts[k].pos, whole.parts[k].pos);
      }
      for (size_t k = 0; k < p.frames.size(); ++k) {
        EXPECT_EQ(p.frames[k].at, whole.frames[k].at);
        EXPECT_EQ(p.frames[k].pos, whole.frames[k].pos);
      }
    }
  }
  // A window past the end of the frames' even rate reads them all.
  const StreamPieces p = flac_pieces_until(d.data(), d.size(), B, false, 3900 * B);
  EXPECT_FALSE(p.partial);
  EXPECT_EQ(summary(p), summary(whole));
}
