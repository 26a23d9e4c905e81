// Ogg link lengths from page headers (granules, Opus pre-skip, a late
// start, a first page that also ends the link, chains and a change of
// layout), and the Opus samples per packet of every table-of-contents byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/decode/ogg_links.h"
#include "audio_test_util.h"
#include "audio/decode/packet_samples.h"

using orvane::audio::OggCodec;
using orvane::audio::ogg_links;
using orvane::audio::opus_packet_samples;

namespace {

using Bytes = std::vector<uint8_t>;

// One page.  Its checksum is set on a page that begins a stream, which the
// links take only where it holds; elsewhere it is left 0, which the
// lengths read as a damaged page only where its granule disagrees.
void page(Bytes& out, uint8_t flags, int64_t granule, uint32_t serial,
          const std::vector<Bytes>& packets, uint32_t sequence = 0) {
  const size_t at = out.size();
  Bytes lacing, body;
  for (const Bytes& p : packets) {
    size_t n = p.size();
    for (; n >= 255; n -= 255) lacing.push_back(255);
    lacing.push_back(static_cast<uint8_t>(n));
    body.insert(body.end(), p.begin(), p.end());
  }
  const Bytes head = {'O', 'g', 'g', 'S', 0, flags};
  out.insert(out.end(), head.begin(), head.end());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(uint64_t(granule) >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(serial >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(0);  // checksum
  out.push_back(static_cast<uint8_t>(lacing.size()));
  out.insert(out.end(), lacing.begin(), lacing.end());
  out.insert(out.end(), body.begin(), body.end());
  if (flags & 0x02) audio_test::seal_ogg_page(out.data() + at, out.size() - at);
}

Bytes opus_head(int channels, int preskip) {
  Bytes h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<uint8_t>(channels),
             static_cast<uint8_t>(preskip & 0xFF), static_cast<uint8_t>(preskip >> 8),
             0x80, 0xBB, 0, 0, 0, 0, 0};
  return h;
}

const Bytes kTags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes k20ms = {31 << 3, 1, 2, 3};  // CELT, 20 ms, one frame: 960 samples

// An Opus link: headers, `first` packets on a page of granule g1, then
// `rest` packets on a last page of granule `last`.  Its pages are numbered
// in order where `numbered`, else all 0 (as if a page were lost before each).
void opus_link(Bytes& out, uint32_t serial, int channels, int preskip, int first, int64_t g1,
               int rest, int64_t last, bool numbered = false) {
  const uint32_t step = numbered ? 1 : 0;
  page(out, 0x02, 0, serial, {opus_head(channels, preskip)}, 0);
  page(out, 0x00, 0, serial, {kTags}, step);
  page(out, rest ? 0x00 : 0x04, g1, serial, std::vector<Bytes>(first, k20ms), 2 * step);
  if (rest) page(out, 0x04, last, serial, std::vector<Bytes>(rest, k20ms), 3 * step);
}

}  // namespace

TEST(OggLinks, OpusEndsAtTheLastGranuleLessThePreskip) {
  Bytes f;
  opus_link(f, 7, 1, 312, 3, 2880, 2, 4000);
  const auto links = ogg_links(f.data(), f.size(), 0);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].codec, OggCodec::Opus);
  EXPECT_EQ(links[0].start_skip, 312);
  EXPECT_EQ(links[0].length, 4000 - 312);
  EXPECT_EQ(links[0].begin_byte, 0);
  EXPECT_EQ(links[0].end_byte, static_cast<int64_t>(f.size()));
}

TEST(OggLinks, StartAndEndOfOneLink) {
  struct Case {
    const char* what;
    int preskip, first;
    int64_t g1;
    int rest;
    int64_t last, skip, length;
  };
  const Case cases[] = {
      // The first audio page's granule is past its 2880 samples: the link
      // starts at 7120, and its pre-skip is still decoded and dropped.
      {"late start", 100, 3, 10000, 5, 20000, 100, 20000 - 7120 - 100},
      // 2880 samples decoded where the granule says 2000 on a page that
      // also ends the link: the end is cut, not the start.
      {"first page ends", 312, 3, 2000, 0, 0, 312, 2000 - 312},
      {"no pre-skip", 0, 1, 960, 1, 1500, 0, 1500},
      // The first page's granule is below its 2880 samples and the link
      // goes on (a copy out of a container that kept no start): the
      // samples before granule 0 are kept, only the pre-skip is dropped.
      {"early start", 312, 3, 1920, 2, 3840, 312, 4800 - 312},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f;
    opus_link(f, 7, 2, c.preskip, c.first, c.g1, c.rest, c.last);
    const auto links = ogg_links(f.data(), f.size(), 0);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].start_skip, c.skip);
    EXPECT_EQ(links[0].length, c.length);
  }
}

TEST(OggLinks, ALastGranulePastThePacketsCutsNothing) {
  // The last page's two packets end at 960 + 1920 = 2880 counted on from
  // the page before it; its granule states 16 more (written from another
  // container's rounded timestamps).  Where a page was lost before the last
  // one, the granule holds: the hole is the decode's to fill.
  const struct {
    bool numbered;
    int64_t length;
  } cases[] = {{true, 2880 - 312}, {false, 2896 - 312}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.numbered);
    Bytes f;
    opus_link(f, 7, 1, 312, 1, 960, 2, 2896, c.numbered);
    const auto links = ogg_links(f.data(), f.size(), 0);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].start_skip, 312);
    EXPECT_EQ(links[0].length, c.length);
  }
  // A last granule inside the last page's packets still cuts them.
  Bytes f;
  opus_link(f, 7, 1, 312, 1, 960, 2, 2000, true);
  EXPECT_EQ(ogg_links(f.data(), f.size(), 0)[0].length, 2000 - 312);
}

TEST(OggLinks, GranulesOffByLessThanAMillisecondPlaceNothing) {
  // Pages of two 960-sample packets: the middle granule 3840 states the
  // samples exactly, or is off as a millisecond's rounding leaves it
  // (rough: the length is the packets' own, 5760 less the pre-skip, and a
  // last granule past them cuts nothing), or by a whole packet (damage:
  // the granules keep their word and the rest is the decode's to fill).
  const struct {
    const char* what;
    int64_t middle, last;
    bool rough;
    int64_t length;
  } cases[] = {
      {"exact", 3840, 5700, false, 5700 - 312},
      {"rounded", 3856, 5776, true, 5760 - 312},
      {"rounded, cut by the last granule", 3856, 5700, true, 5760 - 76 - 312},
      {"a packet off", 4800, 6720, false, 6720 - 312},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f;
    const std::vector<Bytes> two(2, k20ms);
    page(f, 0x02, 0, 7, {opus_head(1, 312)}, 0);
    page(f, 0x00, 0, 7, {kTags}, 1);
    page(f, 0x00, 1920, 7, two, 2);
    page(f, 0x00, c.middle, 7, two, 3);
    page(f, 0x04, c.last, 7, two, 4);
    const auto links = ogg_links(f.data(), f.size(), 0);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].rough_granules, c.rough);
    EXPECT_EQ(links[0].start_skip, 312);
    EXPECT_EQ(links[0].length, c.length);
  }
}

TEST(OggLinks, EachLinkOfAChainCountsAlone) {
  Bytes f;
  opus_link(f, 7, 1, 312, 3, 2880, 2, 4000);
  const auto second = static_cast<int64_t>(f.size());
  opus_link(f, 7, 1, 120, 2, 1920, 1, 2500);  // the same serial again
  opus_link(f, 9, 1, 0, 1, 960, 0, 0);
  const auto links = ogg_links(f.data(), f.size(), 0);
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[1].begin_byte, second);
  EXPECT_EQ(links[0].end_byte, second);
  EXPECT_EQ(links[1].start_skip, 120);
  EXPECT_EQ(links[1].length, 2500 - 120);
  EXPECT_EQ(links[2].length, 960);
  EXPECT_GT(links[1].audio_byte, links[1].begin_byte);
}

TEST(OggLinks, EachLinkKeepsItsOwnChannelsAndHeader) {
  Bytes f;
  opus_link(f, 7, 1, 312, 3, 2880, 2, 4000);
  opus_link(f, 8, 2, 100, 3, 2880, 2, 5000);
  opus_link(f, 9, 1, 312, 3, 2880, 2, 4000);
  const auto links = ogg_links(f.data(), f.size(), 0);
  ASSERT_EQ(links.size(), 3u);
  const int channels[3] = {1, 2, 1};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(links[k].channels, channels[k]);
    EXPECT_EQ(links[k].rate, 48000);
    EXPECT_EQ(links[k].head, opus_head(channels[k], k == 1 ? 100 : 312));
  }
  EXPECT_EQ(links[1].length, 5000 - 100);
}

TEST(OggLinks, AnIntactEndOfStreamPageEndsTheStream) {
  // The end-of-stream flag on the third audio page of five: the pages of
  // the serial after it are no part of the stream, where the flag's page
  // is intact; a damaged page's flag says nothing.
  for (const bool intact : {true, false}) {
    SCOPED_TRACE(intact);
    Bytes f;
    page(f, 0x02, 0, 7, {opus_head(1, 312)}, 0);
    page(f, 0x00, 0, 7, {kTags}, 1);
    page(f, 0x00, 1920, 7, {k20ms, k20ms}, 2);
    page(f, 0x00, 3840, 7, {k20ms, k20ms}, 3);
    const size_t at = f.size();
    page(f, 0x04, 5700, 7, {k20ms, k20ms}, 4);
    if (intact) audio_test::seal_ogg_page(f.data() + at, f.size() - at);
    const size_t end = f.size();
    page(f, 0x00, 7680, 7, {k20ms, k20ms}, 5);
    page(f, 0x04, 9600, 7, {k20ms, k20ms}, 6);
    const auto links = ogg_links(f.data(), f.size(), 0);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].length, (intact ? 5700 : 9600) - 312);
    EXPECT_EQ(links[0].stream_end, intact ? static_cast<int64_t>(end) : INT64_MAX);
  }
}

TEST(OggLinks, AStreamBeginsOnlyOnAnIntactPage) {
  // Bytes after the stream that look like the first page of another (in a
  // tag's text) begin no link: the stream keeps its length.
  Bytes f;
  opus_link(f, 7, 1, 312, 3, 2880, 2, 4000, true);
  Bytes fake;
  page(fake, 0x02, 0, 9, {opus_head(2, 0)}, 0);
  fake[22] ^= 1;
  f.insert(f.end(), fake.begin(), fake.end());
  const auto links = ogg_links(f.data(), f.size(), 0);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].length, 4000 - 312);
}

TEST(OggLinks, GranulesBelowZeroCountAsSigned) {
  // A stream whose timestamps were moved 2 s before zero: its first audio
  // page ends at -96000 + 2880, and the link holds every packet but the
  // pre-skip, to its last granule.
  Bytes f;
  opus_link(f, 7, 1, 312, 3, -96000 + 2880, 2, -96000 + 4000, true);
  const auto links = ogg_links(f.data(), f.size(), 0);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].start_skip, 312);
  EXPECT_EQ(links[0].length, 4000 - 312);
}

TEST(OggLinks, NoLengthWithoutTheStream) {
  Bytes f;
  opus_link(f, 7, 1, 312, 3, 2880, 2, 4000);
  EXPECT_TRUE(ogg_links(f.data(), f.size(), 1).empty());  // no second audio stream
  const Bytes junk(100, 'x');
  EXPECT_TRUE(ogg_links(junk.data(), junk.size(), 0).empty());
  // Cut inside the last page: the length is not known.
  Bytes cut(f.begin(), f.end() - 3);
  const auto links = ogg_links(cut.data(), cut.size(), 0);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].length, 2880 - 312);  // up to the last whole page
}

TEST(OpusPacketSamples, EveryConfigurationAndFrameCount) {
  // RFC 6716 section 3.1: SILK 10/20/40/60 ms, hybrid 10/20 ms, CELT
  // 2.5/5/10/20 ms, at 48 kHz.
  const int64_t silk[4] = {480, 960, 1920, 2880}, celt[4] = {120, 240, 480, 960};
  for (int config = 0; config < 32; ++config) {
    SCOPED_TRACE(config);
    const int64_t frame = config < 12   ? silk[config % 4]
                          : config < 16 ? (config % 2 ? 960 : 480)
                                        : celt[config % 4];
    for (int code = 0; code < 4; ++code) {
      const uint8_t p[2] = {static_cast<uint8_t>(config << 3 | code), 0x85};  // 5 frames, VBR
      const int64_t frames = code == 0 ? 1 : code < 3 ? 2 : 5;
      EXPECT_EQ(opus_packet_samples(p, 2), frame * frames);
    }
  }
  const uint8_t one[1] = {31 << 3 | 3};
  EXPECT_EQ(opus_packet_samples(one, 1), 0);  // the frame count is missing
  EXPECT_EQ(opus_packet_samples(one, 0), 0);
}
