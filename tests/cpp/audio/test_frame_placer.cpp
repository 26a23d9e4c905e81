// Positions of decoded frames from their timestamps, sample counts and
// packet places: start trim, the origin, anchors after a seek that no wrong
// timestamp can fool, and which time bases can name a sample.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/decode/frame_placer.h"

using orvane::audio::FramePlacer;

namespace {

struct Frame {
  int64_t pts;    // stated timestamp (ticks; here one tick is one sample)
  int64_t n;      // samples
  int64_t where;  // byte place of the packet (the page)
  bool known;     // expected: placed
  int64_t pos;    // expected position of sample `skip`
  int64_t skip;   // expected start trim
};

void run(FramePlacer& pl, const std::vector<Frame>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const Frame& f = frames[i];
    const FramePlacer::Place p = pl.place(f.pts, f.n, f.where);
    ASSERT_EQ(p.known, f.known);
    if (f.known) {
      EXPECT_EQ(p.pos, f.pos);
      EXPECT_EQ(p.skip, f.skip);
    }
  }
}

constexpr int64_t kNo = FramePlacer::kNoPts;

}  // namespace

TEST(FramePlacer, FromStartTrimsBeforeTheStartAndLearnsTheOrigin) {
  // Start time 100 samples; the first frame starts 30 samples before it.
  FramePlacer pl(1, 1000, 1000, 0.1);
  pl.from_start();
  run(pl, {{70, 50, 0, true, 0, 30},
           {120, 40, 0, true, 20, 0},   // same page: no origin yet
           {160, 40, 9, true, 60, 0},   // next page agrees: origin 100
           {kNo, 40, 9, true, 100, 0},  // counted, not timed
           {999, 40, 9, true, 140, 0}}); // a wrong timestamp changes nothing
  ASSERT_TRUE(pl.has_origin());
  EXPECT_EQ(pl.origin(), 100);
}

TEST(FramePlacer, SeekAnchorsOnlyWhereTwoPagesAgree) {
  FramePlacer pl(1, 48000, 48000, 0.0);
  pl.from_start();
  pl.set_origin(0);
  struct Case {
    const char* what;
    std::vector<Frame> frames;
    int64_t first_out;
    int64_t landed;  // first stated time after the seek, whatever its worth
  } cases[] = {
      {"exact timestamps",
       {{5000, 100, 1, false, 0, 0}, {5100, 100, 2, true, 5100, 0}, {5200, 100, 3, true, 5200, 0}},
       5000, 5000},
      // One frame timed 448 late (a guessed duration): neither its own
      // link nor the next one anchors.
      {"one frame mis-timed",
       {{5000, 576, 1, false, 0, 0},
        {6024, 128, 2, false, 0, 0},
        {5704, 128, 3, false, 0, 0},
        {5832, 128, 4, true, 5832, 0}},
       5000, 5000},
      // The page the seek lands on is timed 30000 late throughout; only the
      // link into the next page tells.
      {"page mis-timed",
       {{35000, 100, 7, false, 0, 0},
        {35100, 100, 7, false, 0, 0},
        {35200, 100, 7, false, 0, 0},
        {5300, 100, 8, false, 0, 0},
        {5400, 100, 8, false, 0, 0},
        {5500, 100, 9, true, 5500, 0},
        {kNo, 100, 9, true, 5600, 0}},
       5000, 35000},
      {"no timestamps",
       {{kNo, 100, 1, false, 0, 0}, {kNo, 100, 2, false, 0, 0}, {kNo, 100, 3, false, 0, 0}},
       -1, kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pl.after_seek();
    run(pl, c.frames);
    EXPECT_EQ(pl.anchored(), c.first_out >= 0);
    EXPECT_EQ(pl.landed(), c.landed);
    if (c.first_out >= 0) {
      EXPECT_EQ(pl.first_out(), c.first_out);
    }
  }
}

TEST(FramePlacer, OriginShiftsPositionsAndSeekTicks) {
  // A stream whose timestamps start at 66150 at 44100 Hz.
  FramePlacer pl(1, 44100, 44100, 1.5);
  pl.set_origin(66150);
  pl.after_seek();
  run(pl, {{166150, 1024, 1, false, 0, 0}, {167174, 1024, 2, true, 101024, 0}});
  EXPECT_EQ(pl.ticks_of(100000), 166150);
  FramePlacer fine(1, 28224000, 44100, 0.0);  // 640 ticks a sample
  EXPECT_EQ(fine.ticks_of(3), 1920);
}

TEST(FramePlacer, TimeBasesThatNameOneSample) {
  struct Case {
    int num, den, sr;
    bool exact;
  } cases[] = {{1, 48000, 48000, true},   {1, 44100, 44100, true},  {1, 28224000, 44100, true},
               {1, 90000, 44100, true},   {1, 1000, 48000, false},  {1, 1000, 44100, false},
               {1, 22050, 44100, false},  {0, 48000, 48000, false}, {1, 0, 48000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.den);
    EXPECT_EQ(FramePlacer(c.num, c.den, c.sr, 0.0).exact_ticks(), c.exact);
  }
  // Millisecond timestamps never anchor, however well they agree.
  FramePlacer ms(1, 1000, 48000, 0.0);
  ms.set_origin(0);
  ms.after_seek();
  run(ms, {{100, 48, 1, false, 0, 0}, {101, 48, 2, false, 0, 0}, {102, 48, 3, false, 0, 0}});
}

TEST(FramePlacer, StatedTimestampsPlaceEveryFrameWhereItSays) {
  // FLAC frames timed by their own headers: a lost frame leaves its hole,
  // the first frame's place is the origin, a frame without a timestamp is
  // counted on.
  FramePlacer pl(1, 44100, 44100, 0.0);
  pl.set_stated(FramePlacer::Stated::kFrames);
  ASSERT_TRUE(pl.stated());
  pl.from_start();
  run(pl, {{4096, 4096, 100, true, 0, 0},
           {8192, 4096, 200, true, 4096, 0},
           {16384, 4096, 400, true, 12288, 0},
           {kNo, 4096, 500, true, 16384, 0},
           {12288, 4096, 300, true, 8192, 0}});
  EXPECT_EQ(pl.origin(), 4096);
  // After a seek the first timed frame is placed at once, the frames held
  // before it running up to it.
  pl.after_seek();
  run(pl, {{kNo, 1000, 600, false, 0, 0}, {40960, 4096, 700, true, 36864, 0}});
  EXPECT_EQ(pl.first_out(), 35864);
}

TEST(FramePlacer, StatedOnlyWhereATickNamesASample) {
  FramePlacer coarse(1, 1000, 44100, 0.0);
  coarse.set_stated(FramePlacer::Stated::kFrames);
  EXPECT_FALSE(coarse.stated());
}

TEST(FramePlacer, OggTimestampsPlaceFramesOnlyOnceAnchoredAfterASeek) {
  // Opus in Ogg: from the beginning a skipped page leaves its hole; after a
  // seek the first page's timestamps are not trusted, an anchor is, and the
  // frames after it are placed by their own (a hole past the anchor too).
  FramePlacer pl(1, 48000, 48000, 0.0);
  pl.set_stated(FramePlacer::Stated::kAnchored);
  pl.from_start();
  run(pl, {{0, 960, 10, true, 0, 0}, {960, 960, 10, true, 960, 0},
           {9600, 960, 50, true, 9600, 0}, {10560, 960, 50, true, 10560, 0}});
  pl.after_seek();
  run(pl, {{20000, 960, 80, false, 0, 0},
           {30720, 960, 90, false, 0, 0},
           {31680, 960, 100, true, 31680, 0},
           {40320, 960, 100, true, 40320, 0}});
  EXPECT_EQ(pl.first_out(), 31680 - 1920);
}

TEST(FramePlacer, VorbisFramesMoveAheadOnlyWhereTwoFramesAgree) {
  // A change of block size moves one frame's timestamp 448 ahead and the
  // next one's back: counted on.  Pages lost before a frame: the frame
  // after it follows it exactly and both state the later place.
  FramePlacer pl(1, 44100, 44100, 0.0);
  pl.set_stated(FramePlacer::Stated::kAheadOnly);
  pl.from_start();
  run(pl, {{0, 576, 1, true, 0, 0}, {576, 1024, 1, true, 576, 0},
           {1600 + 448, 576, 2, true, 1600, 0}, {2176, 1024, 2, true, 2176, 0},
           {3200, 1024, 3, true, 3200, 0},
           {9000, 1024, 9, true, 4224, 0},   // the first frame past the hole
           {10024, 1024, 9, true, 10024, 0},  // agrees with it: moved ahead
           {11048, 1024, 10, true, 11048, 0},
           {5000, 1024, 11, true, 12072, 0}});  // a place behind is never taken
  // After a seek: anchored as usual, then the same rule.
  pl.after_seek();
  run(pl, {{20000, 1024, 20, false, 0, 0}, {21024, 1024, 21, true, 21024, 0},
           {30000, 1024, 22, true, 22048, 0}, {31024, 1024, 22, true, 31024, 0}});
}

TEST(FramePlacer, StatedTimestampsLessThanAFrameAheadAreCountedOn) {
  // Timestamps that went through milliseconds: 1024-sample frames stated
  // 10 or 15 samples ahead of the count follow the frame before them; a
  // frame stated a whole frame ahead still leaves a hole.
  FramePlacer pl(1, 44100, 44100, 0.0);
  pl.set_stated(FramePlacer::Stated::kFrames);
  pl.from_start();
  run(pl, {{0, 1024, 1, true, 0, 0}, {1034, 1024, 2, true, 1024, 0},
           {2063, 1024, 3, true, 2048, 0}, {3072, 1024, 4, true, 3072, 0},
           {5120, 1024, 5, true, 5120, 0}, {6150, 1024, 6, true, 6144, 0}});
}
