// An MP4 edit list's length against the span of the sample table after its
// start: the span rounded to the movie's time scale (up, as FFmpeg's muxer
// writes it, or to the nearest) ends with the table; an edit a half movie
// tick or more short of the span is a trim, and its length as it stands
// is the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/decode/mp4_track_times.h"

using orvane::audio::mp4_track_times;
using orvane::audio::Mp4TrackTimes;

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

Bytes box(const char* type, const Bytes& body) {
  Bytes b;
  put32(b, static_cast<uint32_t>(8 + body.size()));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Version-0 full box of 32-bit words (the version and flags word first).
Bytes words(std::initializer_list<uint32_t> w) {
  Bytes b;
  put32(b, 0);
  for (uint32_t v : w) put32(b, v);
  return b;
}

// One audio track (id 1) of `samples` samples of `delta` media ticks and a
// last one of `last`, with one edit of `length` movie ticks from `start`.
Bytes movie(uint32_t movie_scale, uint32_t media_scale, uint32_t samples, uint32_t delta,
            uint32_t last, uint32_t length, uint32_t start) {
  const Bytes stts = box("stts", words({2, samples, delta, 1, last}));
  const Bytes mdia =
      box("mdia", cat({box("mdhd", words({0, 0, media_scale, samples * delta + last, 0})),
                       box("minf", box("stbl", stts))}));
  const Bytes trak = box("trak", cat({box("tkhd", words({0, 0, 1, 0, 0})),
                                      box("edts", box("elst", words({1, length, start, 0x10000}))),
                                      mdia}));
  return box("moov", cat({box("mvhd", words({0, 0, movie_scale, length})), trak}));
}

}  // namespace

TEST(Mp4TrackTimes, AnEditEndsWithTheTableOnlyWhereItIsTheSpanRounded) {
  struct Case {
    const char* what;
    uint32_t movie, media, samples, delta, last, length, start;
    int64_t to_end, frames;
  };
  const Case cases[] = {
      // 70 samples of 1152 spanning 80,323 ticks (1,821.38 ms), written up.
      {"rounded up", 1000, 44100, 69, 1152, 835, 1822, 0, 80323, 80350},
      // 68,545 ticks at 48 kHz: 1,428.02 ms, written to the nearest.
      {"rounded to the nearest", 1000, 48000, 71, 960, 385, 1428, 0, 68545, 68544},
      // 37,608 ticks after a start of 792: 783.5 ms, written 783.
      {"a half tick short", 1000, 48000, 39, 960, 960, 783, 792, -1, 37584},
      // 36,363 ticks after 501: 824.56 ms, written 824.
      {"more than half a tick short", 1000, 44100, 8, 4096, 4096, 824, 501, -1, 36338},
      {"a whole tick long", 1000, 48000, 49, 960, 960, 1001, 0, -1, 48048},
      {"the span exactly", 1000, 44100, 50, 1152, 835, 1300, 1105, 57330, 57330},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes d = movie(c.movie, c.media, c.samples, c.delta, c.last, c.length, c.start);
    const Mp4TrackTimes t = mp4_track_times(d.data(), d.size(), 1);
    ASSERT_TRUE(t.found && t.edit);
    EXPECT_EQ(t.table, uint64_t{c.samples} * c.delta + c.last);
    EXPECT_EQ(t.edit_to_table_end(), c.to_end);
    EXPECT_EQ(t.edit_frames(static_cast<int>(c.media)), c.frames);
  }
}

TEST(Mp4TrackTimes, NoEndWithoutASingleEditOrATrackOfThatId) {
  const Bytes d = movie(1000, 44100, 10, 1024, 1024, 256, 0);
  const Mp4TrackTimes other = mp4_track_times(d.data(), d.size(), 2);
  EXPECT_FALSE(other.found);
  EXPECT_EQ(other.edit_to_table_end(), -1);
  EXPECT_EQ(other.edit_frames(44100), -1);
}

TEST(Mp4TrackTimes, AnEditPastTheTrackEndsWithItUnlessPiecesWereJoined) {
  struct Case {
    const char* what;
    uint32_t samples, delta, last, length;
    bool whole_last, joined;
    int64_t end;
  };
  // 44.1 kHz in ticks of milliseconds.
  const Case cases[] = {
      // 129 frames and one of 272 (132,368 ticks, 3,001.54 ms), written
      // 3,002: the track's end, not 20 samples of the decoder's tail.
      {"rounded up past a trimmed last sample", 129, 1024, 272, 3002, false, false, 132368},
      {"rounded up past a whole last sample", 129, 1024, 1024, 3019, true, false, 133120},
      // 68,545 ticks at 44.1 kHz: 1,554.31 ms, written 1,554 over a
      // trimmed last sample: a trim.
      {"short of a trimmed last sample", 66, 1024, 961, 1554, false, false, 68531},
      // 129 whole frames (2,995.37 ms), written to the nearest.
      {"short of a whole last sample", 128, 1024, 1024, 2995, true, false, 132096},
      // Joined pieces: the edit as it stands.
      {"rounded up past a join", 69, 1152, 835, 1822, false, true, 80350},
      {"short of a whole last sample of a join", 128, 1024, 1024, 2995, true, true, 132096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes d = movie(1000, 44100, c.samples, c.delta, c.last, c.length, 0);
    const Mp4TrackTimes t = mp4_track_times(d.data(), d.size(), 1);
    ASSERT_TRUE(t.found && t.edit);
    EXPECT_EQ(t.edit_end_frames(44100, c.whole_last, c.joined), c.end);
  }
}

TEST(Mp4TrackTimes, AMediaTimeScaleOfZeroTimesNothing) {
  const Bytes d = movie(1000, 0, 10, 1024, 1024, 256, 0);
  const Mp4TrackTimes t = mp4_track_times(d.data(), d.size(), 1);
  ASSERT_TRUE(t.found);
  EXPECT_EQ(t.media_frames(1024, 44100), -1);
  EXPECT_EQ(t.edit_to_table_end(), -1);
  EXPECT_EQ(t.edit_end_frames(44100, true, false), -1);
}
