// Timestamps of Ogg packets after pages the demuxer skipped: moved on by
// what those pages held, by their granule positions, and back where the
// demuxer's own timing catches up; and the page starts the link walk
// gives the clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/decode/ogg_clock.h"
#include "audio/decode/ogg_links.h"
#include "audio_test_util.h"

using orvane::audio::OggClock;
using orvane::audio::OggPageStart;

namespace {

struct Packet {
  int64_t pos, pts, duration;
  int64_t want;  // the sample it starts at
};

void run(OggClock& clock, const std::vector<Packet>& packets) {
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const Packet& p = packets[i];
    EXPECT_EQ(clock.place(p.pos, p.pts, p.duration), p.want);
  }
}

std::vector<OggPageStart> pages() {
  return {{100, 1000, true}, {200, 2000, true}, {300, 3000, true}, {400, 4000, true},
          {500, 4900, true}};
}

}  // namespace

TEST(OggClock, MovesPacketsOnAfterASkippedPageUntilTheDemuxerCatchesUp) {
  OggClock clock(pages());
  run(clock, {{100, 1000, 500, 1000}, {100, 1500, 500, 1500}, {200, 2000, 500, 2000},
              {200, 2500, 500, 2500},
              // Page 300 was not read: the demuxer counts on from page 200.
              {400, 3000, 500, 4000}, {400, 3500, 500, 4500},
              // It times a packet by a granule again: nothing is moved.
              {400, 5000, 500, 5000}});
}

TEST(OggClock, KeepsTheDemuxersTimingWhereNoPageWasSkipped) {
  OggClock clock(pages());
  // Every page read; the last page's granule cuts its packets short (its
  // start by the granule lies 100 before the demuxer's count): no move.
  run(clock, {{100, 1000, 1000, 1000}, {200, 2000, 1000, 2000}, {300, 3000, 1000, 3000},
              {400, 4000, 1000, 4000}, {500, 5000, 1000, 5000}});
  // After a seek the demuxer times the page it lands on by its granule.
  OggClock seeking(pages());
  run(seeking, {{100, 1000, 500, 1000}, {400, 3000, 500, 4000}});
  seeking.reset();
  run(seeking, {{300, 3000, 500, 3000}, {400, 4000, 500, 4000}});
}

TEST(OggClock, PageStartsFromTheGranules) {
  // An Opus stream: headers, then pages of 20 ms packets whose granules
  // count 960 samples a packet.
  using Bytes = std::vector<uint8_t>;
  Bytes f;
  uint32_t seq = 0;
  auto page = [&](uint8_t flags, int64_t granule, const std::vector<Bytes>& packets) {
    Bytes lacing, body;
    const size_t at = f.size();
    for (const Bytes& p : packets) {
      lacing.push_back(static_cast<uint8_t>(p.size()));
      body.insert(body.end(), p.begin(), p.end());
    }
    const Bytes head = {'O', 'g', 'g', 'S', 0, flags};
    f.insert(f.end(), head.begin(), head.end());
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(uint64_t(granule) >> (8 * i)));
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(7 >> (8 * i)));
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(seq >> (8 * i)));
    for (int i = 0; i < 4; ++i) f.push_back(0);
    f.push_back(static_cast<uint8_t>(lacing.size()));
    f.insert(f.end(), lacing.begin(), lacing.end());
    f.insert(f.end(), body.begin(), body.end());
    if (flags & 0x02) audio_test::seal_ogg_page(f.data() + at, f.size() - at);  // begins the stream
    ++seq;
  };
  const Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0, 0, 0x80, 0xBB, 0, 0, 0, 0, 0};
  const Bytes tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};
  const Bytes p20 = {31 << 3, 1, 2, 3};
  page(0x02, 0, {head});
  page(0x00, 0, {tags});
  page(0x00, 2880, {p20, p20, p20});
  const size_t second = f.size();
  page(0x00, 4800, {p20, p20});
  const size_t last = f.size();
  page(0x04, 5000, {p20});  // cut short by its granule
  const auto links = orvane::audio::ogg_links(f.data(), f.size(), 0);
  ASSERT_EQ(links.size(), 1u);
  const auto& ps = links[0].pages;
  ASSERT_EQ(ps.size(), 2u);  // the first audio page is the demuxer's own
  EXPECT_EQ(ps[0].pos, static_cast<int64_t>(second));
  EXPECT_EQ(ps[0].start, 4800 - 2 * 960);
  EXPECT_TRUE(ps[0].starts_packet);
  // The last page starts where the page before it ended.
  EXPECT_EQ(ps[1].pos, static_cast<int64_t>(last));
  EXPECT_EQ(ps[1].start, 4800);
}
