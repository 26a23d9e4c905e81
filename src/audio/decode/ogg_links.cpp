#include "audio/decode/ogg_links.h"

#include "audio/decode/byte_order.h"
#include "audio/decode/flac_frames.h"
#include "audio/decode/ogg_page.h"
#include "audio/decode/packet_samples.h"

extern "C" {
#include <libavcodec/vorbis_parser.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvane::audio {
namespace {

constexpr uint8_t kContinued = 0x01, kBos = 0x02, kEos = 0x04;
// Where the STREAMINFO block of a FLAC stream's first packet starts (after
// the mapping header, "fLaC" and the block header), and its size.
constexpr size_t kFlacInfoAt = 17, kFlacInfoSize = 34;
// Far beyond any real stream, far below int64 overflow in the sums of links.
constexpr int64_t kMaxGranule = int64_t{1} << 52;
// Where the first audio page of each stream of a file's first link is
// looked for (ogg_first_pages): far past the headers of any real stream,
// pictures in its comments included.
constexpr size_t kFirstPagesBytes = size_t{16} << 20;

using Page = OggPage;

// Bytes of the first packet that starts on a page (all of it there).
size_t first_packet_size(const Page& pg) {
  size_t first = 0;
  for (int i = 0; i < pg.segments; ++i) {
    first += pg.lacing[i];
    if (pg.lacing[i] < 255) break;
  }
  return first;
}

// Codec, channels and decoded rate of a stream, from its first packet.
struct Layout {
  OggCodec codec = OggCodec::Other;
  int channels = 0;
  int64_t rate = 0;
};

Layout layout_of(const uint8_t* p, size_t n) {
  Layout l;
  if (n >= 16 && std::memcmp(p, "\x01vorbis", 7) == 0) {
    l = {OggCodec::Vorbis, p[11], le32(p + 12)};
  } else if (n >= 10 && std::memcmp(p, "OpusHead", 8) == 0) {
    l = {OggCodec::Opus, p[9], 48000};  // Opus always decodes at 48 kHz
  } else if (n >= kFlacInfoAt + 13 && std::memcmp(p, "\x7f" "FLAC", 5) == 0) {
    const uint8_t* si = p + kFlacInfoAt;
    l = {OggCodec::Flac, ((si[12] >> 1) & 7) + 1,
         int64_t{si[10]} << 12 | int64_t{si[11]} << 4 | si[12] >> 4};
  }
  return l;
}

// One logical stream of a link: its headers, the samples of the packets
// completed on its first audio page, and its last granule.
class StreamCount {
 public:
  StreamCount(OggCodec c, int64_t rate) : codec_(c), rate_(rate) {}
  ~StreamCount() { av_vorbis_parse_free(&vp_); }
  StreamCount(const StreamCount&) = delete;
  StreamCount& operator=(const StreamCount&) = delete;

  void page(const Page& pg) {
    // An intact page marked as the stream's last ends it: pages of the same
    // serial after it are no part of it (libvorbis stops there; FFmpeg's
    // demuxer reads on into them).  A damaged page's flags say nothing.
    if (ended_) return;
    if ((pg.flags & kEos) && ogg_page_intact(pg)) {
      ended_ = true;
      end_byte_ = static_cast<int64_t>(pg.pos + pg.size);
    }
    if (!(pg.flags & kContinued)) cur_.clear();
    if (first_done_) {
      clock_page(pg);
      if (pg.granule != -1) take_last(pg.granule);
      return;
    }
    const uint8_t* b = pg.body;
    int64_t page_samples = 0;
    bool page_audio = false;
    for (int i = 0; i < pg.segments; ++i) {
      const size_t len = pg.lacing[i];
      if (cur_.empty()) cur_start_ = pg.pos;
      if (!first_done_) cur_.insert(cur_.end(), b, b + len);
      b += len;
      if (len == 255) continue;
      if (!first_done_ && !is_header(cur_)) {
        if (audio_byte_ < 0) audio_byte_ = static_cast<int64_t>(cur_start_);
        last_packet_ = samples(cur_.data(), cur_.size());
        page_samples += last_packet_;
        flac_frame(cur_.data(), cur_.size());
        page_audio = true;
      } else if (!first_done_) {
        header(cur_);
      }
      cur_.clear();
    }
    if (pg.granule == -1 || audio_byte_ < 0) return;
    take_last(pg.granule);
    if (!first_done_ && page_audio) {
      first_done_ = true;
      first_granule_ = pg.granule;
      first_samples_ = page_samples;
      first_last_packet_ = last_packet_;
      first_eos_ = (pg.flags & kEos) != 0;
      counted_ = pg.granule;
      decoded_ = page_samples;
      // A packet the page leaves open goes on on the next one.
      clock_sequence_ = pg.sequence;
      pk_len_ = cur_.size();
      std::copy_n(cur_.begin(), std::min(cur_.size(), sizeof pk_head_), pk_head_);
      cur_.clear();
      cur_.shrink_to_fit();
    }
  }

  // Every header the codec needs came whole, and no audio packet (nor part
  // of one) after them.
  // The first audio page was read: where its packets start by its granule.
  bool placed() const { return first_done_; }
  int64_t first_granule() const { return first_granule_; }
  int64_t first_start() const { return first_granule_ - first_samples_; }
  // What a decoder of the stream is set up from: Vorbis, its three headers
  // laced as Xiph laces them; Opus, its identification header.
  const std::vector<uint8_t>& extradata() const {
    return codec_ == OggCodec::Vorbis ? xiph_ : head_;
  }

  bool headers_only() const {
    if (audio_byte_ >= 0 || !cur_.empty()) return false;
    switch (codec_) {
      case OggCodec::Vorbis: return vp_ != nullptr;
      case OggCodec::Opus: return headers_ >= 2;
      case OggCodec::Flac: return flac_headers_ >= 0 && headers_ >= 1 + flac_headers_;
      default: return false;
    }
  }

  // False when the stream gave no length.
  bool finish(OggLink& l) const {
    if (!first_done_ || codec_ == OggCodec::Other) return false;
    if (codec_ == OggCodec::Vorbis && !vp_) return false;
    // Granules far outside any real stream say nothing that can be counted.
    // (Granules below zero are read as signed, as the encoders that write
    // them mean them: a stream whose timestamps were moved before zero.)
    if (std::llabs(first_granule_) > kMaxGranule || !has_last_ ||
        std::llabs(last_granule_) > kMaxGranule)
      return false;
    l.codec = codec_;
    l.head = head_;
    l.audio_byte = audio_byte_;
    // FLAC frames state their own places, and decoders of Ogg FLAC trim
    // nothing by the granule positions, which a stream copied from another
    // container counts from rounded timestamps (a page's granule the start
    // of its last packet, or milliseconds): the link runs from its first
    // frame to the end of its last one.
    // Streams joined whole run one after the other, each from its first
    // frame to the end of its last.
    if (codec_ == OggCodec::Flac && flac_first_ >= 0) {
      l.start_skip = 0;
      l.length = flac_done_ + flac_end_ - flac_first_;
      l.joined = flac_done_ > 0;
      return true;
    }
    // The granule of the first decoded sample; on a first page that also
    // ends the link the end is cut instead of the start.  A first page
    // whose granule is below the samples of its packets (a stream copied
    // from a container that kept no start, such as NUT) starts before 0:
    // those samples are the stream's too, as FFmpeg decodes them, and only
    // the pre-skip is dropped.
    int64_t g0 = first_granule_ - first_samples_;
    if (g0 < 0 && first_eos_) g0 = 0;
    int64_t first_kept = g0 + preskip_;
    // Vorbis lets a stream start after its first decoded samples (a piece
    // cut sample-exact by vcut, music encoded with a start offset): the
    // first page's granule is below what its packets decode to.  libvorbis
    // drops the difference from the output of the packet that completes
    // the page, as far as that packet holds samples; where it is the only
    // packet of the page that holds any, that is the stream's start, which
    // is trimmed so.  Elsewhere (a page of many packets, as a copy out of a
    // container that kept no start writes) libvorbis would drop a stretch
    // from the middle of the page's output: every sample is kept there.
    if (codec_ == OggCodec::Vorbis && g0 < 0 && !first_eos_ &&
        first_samples_ == first_last_packet_)
      first_kept = g0 + std::min(-g0, first_last_packet_);
    // The link ends at its last granule, or where its last page's packets
    // end when that is sooner: a granule past the samples (written from
    // another container's rounded timestamps) cuts nothing.
    // (Vorbis and Opus packets are timed from their first bytes.)
    const bool timed = codec_ == OggCodec::Vorbis || codec_ == OggCodec::Opus;
    int64_t end =
        timed && last_end_ != kNoEnd ? std::min(last_granule_, last_end_) : last_granule_;
    // Granules that do not count the samples (written from millisecond
    // timestamps) place nothing: the link holds what its packets decode to,
    // less what the last granule cuts from the last page's, as FFmpeg's
    // demuxer counts them.
    const bool rough = timed && (rough_ || joined_) && !damaged_;
    if (rough) {
      end = g0 + decoded_;
      if (last_end_ != kNoEnd) end -= std::max<int64_t>(last_end_ - last_granule_, 0);
    }
    l.start_skip = first_kept - g0;
    l.first_kept = first_kept;
    l.length = std::max<int64_t>(end - first_kept, 0);
    l.stream_end = end_byte_;
    l.rough_granules = rough;
    l.joined = rough && joined_;
    if (codec_ == OggCodec::Vorbis || codec_ == OggCodec::Opus) l.pages = pages_;
    return true;
  }

 private:
  bool is_header(const std::vector<uint8_t>& p) const {
    if (p.empty()) return false;
    switch (codec_) {
      case OggCodec::Vorbis: return (p[0] & 1) != 0;
      case OggCodec::Opus: return p.size() >= 8 && std::memcmp(p.data(), "Opus", 4) == 0;
      case OggCodec::Flac: return !(p.size() >= 2 && p[0] == 0xFF && (p[1] & 0xFE) == 0xF8);
      default: return true;
    }
  }

  void header(const std::vector<uint8_t>& p) {
    ++headers_;
    // The mapping header states how many header packets follow it.
    if (codec_ == OggCodec::Flac && headers_ == 1 && p.size() >= 9 &&
        std::memcmp(p.data(), "\x7f" "FLAC", 5) == 0)
      flac_headers_ = be16(p.data() + 7);
    if (codec_ == OggCodec::Opus && p.size() >= 12 && std::memcmp(p.data(), "OpusHead", 8) == 0) {
      preskip_ = p[10] | p[11] << 8;
      head_ = p;
    }
    // The STREAMINFO block after the mapping header, "fLaC" and the block
    // header.
    if (codec_ == OggCodec::Flac && p.size() >= kFlacInfoAt + kFlacInfoSize &&
        std::memcmp(p.data(), "\x7f" "FLAC", 5) == 0)
      head_.assign(p.begin() + kFlacInfoAt, p.begin() + kFlacInfoAt + kFlacInfoSize);
    if (codec_ != OggCodec::Vorbis) return;
    vorbis_headers_.push_back(p);
    if (vorbis_headers_.size() == 3) init_vorbis();
  }

  // The Vorbis parser takes the three headers as Xiph-laced extradata.
  void init_vorbis() {
    std::vector<uint8_t> x{2};
    for (int i = 0; i < 2; ++i) {
      size_t len = vorbis_headers_[i].size();
      for (; len >= 255; len -= 255) x.push_back(255);
      x.push_back(static_cast<uint8_t>(len));
    }
    for (const auto& h : vorbis_headers_) x.insert(x.end(), h.begin(), h.end());
    vp_ = av_vorbis_parse_init(x.data(), static_cast<int>(x.size()));
    vorbis_headers_.clear();
    xiph_ = std::move(x);
  }

  // A FLAC frame whose header begins the `n` bytes at `p`: where the
  // link's frames begin and end.  A header that states a place further
  // ahead than any run of lost frames is damage of its own; one that goes
  // back begins a stream joined to the one before (`-f concat -c copy`),
  // which decoders play after it.
  void flac_frame(const uint8_t* p, size_t n) {
    if (codec_ != OggCodec::Flac) return;
    const int64_t block = head_.size() >= 2 ? be16(head_.data()) : 0;
    const FlacFrameAt f = flac_frame_at(p, n, block);
    if (f.first < 0 || (flac_end_ >= 0 && f.first - flac_end_ > kFlacMaxGap)) return;
    if (flac_end_ >= 0 && f.first < flac_end_) {
      flac_done_ += flac_end_ - flac_first_;
      flac_first_ = f.first;
      flac_end_ = f.first + f.block;
      return;
    }
    if (flac_first_ < 0) flac_first_ = f.first;
    flac_end_ = std::max(flac_end_, f.first + f.block);
  }

  // An audio packet's samples from its bytes (the first two are enough for
  // Vorbis and Opus).
  int64_t samples(const uint8_t* p, size_t n) {
    switch (codec_) {
      case OggCodec::Opus: return opus_packet_samples(p, n);
      case OggCodec::Flac: return flac_frame_samples(p, n);
      case OggCodec::Vorbis: {
        if (!vp_ || n == 0) return 0;
        const int d = av_vorbis_parse_frame(vp_, p, static_cast<int>(n));
        // The first packet only primes the overlap.
        const bool first = !vorbis_started_;
        vorbis_started_ = true;
        return first || d < 0 ? 0 : d;
      }
      default: return 0;
    }
  }

  // A page after the first audio page, for the clock: where the first
  // packet that starts on it starts, by its granule position less the
  // samples of the packets that start and end on it.  `pk_head_` holds the
  // first bytes of the packet being read (enough for its duration).
  void clock_page(const Page& pg) {
    if (!(pg.flags & kContinued)) pk_len_ = 0;
    bool here = false;  // the packet being read started on this page
    bool starts = false;
    int64_t sum = 0, carried = 0;  // samples of packets that start, or end only, here
    // Bytes of each packet read: a Vorbis or Opus packet's duration is in
    // its first two.
    const size_t cap = codec_ == OggCodec::Flac ? sizeof pk_head_ : 2;
    const uint8_t* b = pg.body;
    for (int i = 0; i < pg.segments; ++i) {
      const size_t len = pg.lacing[i];
      if (pk_len_ == 0) here = starts = true;
      for (size_t k = 0; k < len && pk_len_ + k < cap; ++k) pk_head_[pk_len_ + k] = b[k];
      pk_len_ += len;
      b += len;
      if (len == 255) continue;
      const size_t head = std::min(pk_len_, cap);
      const int64_t d = std::max<int64_t>(samples(pk_head_, head), 0);
      flac_frame(pk_head_, head);
      (here ? sum : carried) += d;
      pk_len_ = 0;
      here = false;
    }
    OggPageStart ps;
    ps.pos = static_cast<int64_t>(pg.pos);
    ps.starts_packet = starts;
    // The last page's granule may cut its packets short: where the page
    // before it in the stream's count was read, its first packet starts
    // where that page ended, after a packet carried over.
    const bool follows = pg.sequence == clock_sequence_ + 1;
    decoded_ += carried + sum;
    // Every page of a granule read right after the one before it states the
    // samples counted up to it, where its granules count them; a page lost
    // between leaves the count unknown up to the next granule.
    if (!follows) counted_ = kNoEnd;
    if (counted_ != kNoEnd) counted_ += carried + sum;
    if (pg.granule != -1 && !(pg.flags & kEos)) {
      // Rounded to milliseconds, a granule is off by less than one; a packet
      // more or less (damage) by more.
      // An intact page read in sequence whose granule disagrees by more is
      // a join: streams put one after the other with their packets whole
      // (`-f concat -c copy`), whose granules go on from the first stream's
      // stated end while its decoder gives all its packets hold (the
      // encoder's padding, the next stream's pre-skip).  Decoders decode
      // them all and trim only at the very end, as after rounding.
      const int64_t off = counted_ != kNoEnd ? std::llabs(counted_ - pg.granule) : 0;
      if (off > 0)
        (off <= rate_ / 1000 + 1 ? rough_ : ogg_page_intact(pg) ? joined_ : damaged_) = true;
      counted_ = pg.granule;
    }
    if ((pg.flags & kEos) && has_last_ && follows) {
      ps.start = last_granule_ + carried;
      last_end_ = ps.start + sum;
    } else if (pg.granule != -1 && std::llabs(pg.granule) <= kMaxGranule) {
      ps.start = pg.granule - sum;
    }
    pages_.push_back(ps);
    clock_sequence_ = pg.sequence;
  }

  OggCodec codec_;
  std::vector<OggPageStart> pages_;
  uint32_t clock_sequence_ = 0;  // the sequence number of the page read last
  // The first bytes of the packet being read: enough for a FLAC frame
  // header (a Vorbis or Opus packet's duration needs two).
  uint8_t pk_head_[16] = {};
  size_t pk_len_ = 0;
  std::vector<uint8_t> cur_;
  size_t cur_start_ = 0;
  std::vector<std::vector<uint8_t>> vorbis_headers_;
  std::vector<uint8_t> xiph_;  // the three Vorbis headers, Xiph-laced
  AVVorbisParseContext* vp_ = nullptr;
  bool vorbis_started_ = false;
  int64_t preskip_ = 0;
  int headers_ = 0, flac_headers_ = -1;
  std::vector<uint8_t> head_;
  int64_t audio_byte_ = -1;
  bool first_done_ = false;
  bool first_eos_ = false;
  int64_t first_granule_ = 0, first_samples_ = 0, last_granule_ = 0;
  bool has_last_ = false;
  void take_last(int64_t granule) {
    last_granule_ = granule;
    has_last_ = true;
  }
  // Samples of the packet read last on the first audio page, and of the
  // one that completed that page.
  int64_t last_packet_ = 0, first_last_packet_ = 0;
  // After an intact end-of-stream page: one past it.
  bool ended_ = false;
  int64_t end_byte_ = INT64_MAX;
  int64_t flac_first_ = -1, flac_end_ = -1;  // see flac_frame
  int64_t flac_done_ = 0;  // samples of the streams joined before
  // Where the packets of the last page end, counted from the page before
  // it (kNoEnd where that page was not read just before it).
  static constexpr int64_t kNoEnd = INT64_MIN;
  int64_t last_end_ = kNoEnd;
  // Samples of every packet read; the count since the last granule read
  // in sequence (kNoEnd after a lost page); whether a granule disagreed.
  int64_t decoded_ = 0;
  int64_t counted_ = kNoEnd;
  bool rough_ = false, joined_ = false, damaged_ = false;
  int64_t rate_ = 0;
};

}  // namespace

bool ogg_headers_only(const uint8_t* data, size_t n, int* channels, int64_t* rate) {
  if (!data) return false;
  std::unique_ptr<StreamCount> chosen;
  uint32_t serial = 0;
  bool heads = true;  // still among the beginning-of-stream pages
  Page pg;
  size_t pos = 0;
  for (; pos < n; pos += pg.size) {
    if (!ogg_page_at(data, n, pos, pg)) return false;
    if (pg.flags & kBos) {
      if (!heads) return false;  // a second link
      const Layout lay = layout_of(pg.body, first_packet_size(pg));
      if (lay.codec != OggCodec::Other && !chosen) {
        chosen = std::make_unique<StreamCount>(lay.codec, lay.rate);
        serial = pg.serial;
        *channels = lay.channels;
        *rate = lay.rate;
      }
    } else {
      heads = false;
    }
    if (chosen && pg.serial == serial) chosen->page(pg);
  }
  return chosen && pos == n && chosen->headers_only() && *channels > 0 && *rate > 0;
}

std::vector<OggFirstPage> ogg_first_pages(const uint8_t* data, size_t n, int* streams_seen) {
  std::vector<OggFirstPage> out;
  if (streams_seen) *streams_seen = 0;
  if (!data) return out;
  std::vector<std::pair<uint32_t, std::unique_ptr<StreamCount>>> streams;
  Page pg;
  bool heads = true;
  // The first audio pages follow the headers closely: a stream whose
  // headers did not end within the first bytes (damage) is not looked for
  // through the whole file.
  const size_t bound = std::min(n, kFirstPagesBytes);
  for (size_t pos = 0; pos < bound && ogg_page_at(data, n, pos, pg); pos += pg.size) {
    if (pg.flags & kBos) {
      if (!heads) break;  // a next link
      if (streams_seen) ++*streams_seen;
      const Layout lay = layout_of(pg.body, first_packet_size(pg));
      if (lay.codec == OggCodec::Vorbis || lay.codec == OggCodec::Opus)
        streams.emplace_back(pg.serial, std::make_unique<StreamCount>(lay.codec, lay.rate));
    } else {
      heads = false;
    }
    bool open = false;
    for (auto& [serial, count] : streams) {
      if (serial == pg.serial && !count->placed()) count->page(pg);
      open = open || !count->placed();
    }
    if (!open && !heads) break;
  }
  for (auto& [serial, count] : streams)
    if (count->placed())
      out.push_back({serial, count->first_granule(), count->first_start(), count->extradata()});
  return out;
}

std::vector<OggLink> ogg_links(const uint8_t* data, size_t n, int audio) {
  std::vector<OggLink> links;
  if (!data) return links;
  std::unique_ptr<StreamCount> chosen;
  uint32_t serial = 0;
  int audio_seen = 0;
  bool last_bos = false;
  bool ok = true;
  auto close_link = [&]() {
    if (links.empty()) return;
    if (!chosen || !chosen->finish(links.back())) ok = false;
    chosen.reset();
  };
  Page pg;
  size_t last = n;  // where the page before began
  for (size_t pos = ogg_resync(data, n, 0); pos < n && ok;) {
    if (!ogg_page_at(data, n, pos, pg)) {
      // A page cut short ends before its header says: the next one may
      // begin inside what it claims.
      pos = ogg_resync(data, n, std::min(last, pos) + 1);
      last = n;
      continue;
    }
    last = pos;
    // A page that would begin a stream is taken only where its checksum
    // holds, as FFmpeg's demuxer takes it: bytes that look like one (in a
    // tag's text after the stream) begin nothing.
    if ((pg.flags & kBos) && !ogg_page_intact(pg)) {
      pos = ogg_resync(data, n, pos + 1);
      continue;
    }
    if (pg.flags & kBos) {
      if (!last_bos) {
        close_link();
        links.emplace_back();
        links.back().begin_byte = static_cast<int64_t>(pos);
        audio_seen = 0;
      }
      const Layout lay = layout_of(pg.body, first_packet_size(pg));
      if (lay.codec != OggCodec::Other && audio_seen++ == audio && !chosen) {
        chosen = std::make_unique<StreamCount>(lay.codec, lay.rate);
        serial = pg.serial;
        links.back().channels = lay.channels;
        links.back().rate = lay.rate;
      }
    }
    last_bos = (pg.flags & kBos) != 0;
    if (!links.empty()) {
      if (chosen && pg.serial == serial) chosen->page(pg);
      links.back().end_byte = static_cast<int64_t>(pos + pg.size);
    }
    pos += pg.size;
  }
  close_link();
  if (!ok) links.clear();
  return links;
}

}  // namespace orvane::audio
