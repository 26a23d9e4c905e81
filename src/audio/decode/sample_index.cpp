#include "audio/decode/sample_index.h"

extern "C" {
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/decode/mp4_boxes.h"
#include "audio/decode/packet_count.h"
#include "audio/decode/packet_samples.h"
#include "audio/time_window.h"

namespace orvane::audio {
namespace {

struct VorbisParse {
  AVVorbisParseContext* p = nullptr;
  ~VorbisParse() { av_vorbis_parse_free(&p); }
};

// The most common value of `v` (which it reorders), 0 when empty.
int64_t most_common(std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  int64_t best = 0;
  size_t best_n = 0;
  for (size_t i = 0; i < v.size();) {
    size_t j = i;
    while (j < v.size() && v[j] == v[i]) ++j;
    if (j - i > best_n) {
      best_n = j - i;
      best = v[i];
    }
    i = j;
  }
  return best;
}

}  // namespace

IndexedFrames indexed_frames(const AVFormatContext* fc, int idx, bool whole_index,
                             const uint8_t* data, size_t data_n, bool opus_tocs) {
  AVStream* st = fc->streams[idx];  // the index accessors take it mutable
  IndexedFrames out;
  const int n = avformat_index_get_entries_count(st);
  if (n <= 0) return out.held = 0, out;
  const int sr = st->codecpar->sample_rate;
  const AVRational tb = st->time_base;
  if (sr < 1 || tb.num < 1 || tb.den < 1) return out;
  const int64_t file_size = fc->pb ? avio_size(fc->pb) : -1;
  // Timestamps state single samples when a tick is no longer than one.
  const bool exact = static_cast<double>(tb.num) * sr <= static_cast<double>(tb.den);
  const double tick = av_q2d(tb) * sr;  // samples per tick

  // Reading ends at the first sample whose bytes are not all there.
  auto reached = [&](const AVIndexEntry* e) {
    return e && (file_size < 0 || (e->pos >= 0 && e->pos <= file_size - e->size));
  };
  if (!reached(avformat_index_get_entry(st, 0))) return out.held = 0, out;  // whatever the codec
  // An index that may stop short bounds the length only where the input
  // ends inside it.
  if (!whole_index && reached(avformat_index_get_entry(st, n - 1))) return out;
  // The spacing of entry i from the next in samples, 0 when not stated.
  auto spacing = [&](int i, const AVIndexEntry* e) -> int64_t {
    if (!exact || i + 1 >= n) return 0;
    const int64_t d = avformat_index_get_entry(st, i + 1)->timestamp - e->timestamp;
    const double s = static_cast<double>(d) * tick;
    return d > 0 && s < 4.0e15 ? std::llround(s) : 0;
  };

  // PCM: an entry's bytes are its samples.
  const int64_t pcm_block = pcm_frame_bytes(st->codecpar);
  int64_t fixed = 0;
  if (pcm_block == 0 && fixed_frame_codec(st->codecpar->codec_id)) {
    // The frame size is the decoder's own where it decoded a frame while
    // opening (samples per packet at the output rate); else the spacing
    // most samples have.
    fixed = st->codecpar->frame_size;
    // An AC-3 frame always holds the same samples; spacings copied from
    // another container's rounded timestamps are not its size.
    if (fixed <= 0 && st->codecpar->codec_id == AV_CODEC_ID_AC3) fixed = kAc3FrameSamples;
    if (fixed <= 0) {
      std::vector<int64_t> seen;
      for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!reached(e)) break;
        const int64_t d = spacing(i, e);
        if (!(e->flags & AVINDEX_DISCARD_FRAME) && d > 0) seen.push_back(d);
      }
      fixed = most_common(seen);
    }
    if (fixed <= 0) return out;
  } else if (pcm_block == 0 && !exact) {
    return out;
  }
  // Frames that state their own length, from their headers where the
  // bytes are at hand.
  const AVCodecParameters* par = st->codecpar;
  const bool alac = par->codec_id == AV_CODEC_ID_ALAC, flac = par->codec_id == AV_CODEC_ID_FLAC;
  // Opus packets state their samples at 48 kHz, the rate FFmpeg gives it.
  const bool opus = opus_tocs && par->codec_id == AV_CODEC_ID_OPUS && sr == 48000;
  const int64_t alac_frame = alac_frame_length(
      par->extradata, par->extradata_size > 0 ? static_cast<size_t>(par->extradata_size) : 0);
  // Vorbis packets state their block sizes, of which what each decodes to
  // follows (read in order: a packet's length depends on the one before);
  // their spacing in the table is the next packet's length, not theirs
  // (a copy out of NUT at 16 kHz had been counted 128 samples long).
  VorbisParse vorbis;
  if (data && par->codec_id == AV_CODEC_ID_VORBIS)
    vorbis.p = av_vorbis_parse_init(par->extradata, par->extradata_size);
  auto stated = [&](const AVIndexEntry* e) -> int64_t {
    if (!data || (!alac && !flac && !opus && !vorbis.p) || e->pos < 0 ||
        static_cast<uint64_t>(e->pos) >= data_n)
      return 0;
    const uint8_t* p = data + e->pos;
    const size_t k = std::min<size_t>(static_cast<size_t>(e->size), data_n - e->pos);
    if (vorbis.p) {
      const int v = k > 0 && k <= INT_MAX ? av_vorbis_parse_frame(vorbis.p, p, static_cast<int>(k)) : -1;
      return v > 0 ? v : 0;
    }
    if (opus) return opus_packet_samples(p, k);
    return alac ? alac_packet_samples(p, k, alac_frame) : flac_frame_samples(p, k);
  };

  // The whole decode drops the samples before the start time, by the
  // frame's timestamp; but where the index begins with samples marked
  // discarded (the pre-roll FFmpeg reads before an edit list's start), the
  // decoder is told to skip, in the first sample after them, the start
  // less the first one's timestamp less what the pre-roll decodes to.  The
  // two differ where the table's durations are not the samples (a copy out
  // of Matroska's rounded timestamps: ALAC cut with -ss 7.3 had been
  // counted 14 samples longer than it decodes).  FFmpeg tells the skip in
  // the table's ticks: samples where a tick is one.
  const double secs = av_q2d(tb);
  const double st0 =
      st->start_time != AV_NOPTS_VALUE ? secs * static_cast<double>(st->start_time) : 0.0;
  // What a sample decodes to where its codec or bytes say (0 where only
  // its spacing would).
  auto own_length = [&](const AVIndexEntry* e) -> int64_t {
    if (pcm_block > 0) return e->size / pcm_block;
    return fixed > 0 ? fixed : stated(e);
  };
  // What the decoder skips of the first sample after the pre-roll; -1
  // where only the frames' timestamps place the start.
  int64_t preroll_skip = -1;
  if (const AVIndexEntry* first = avformat_index_get_entry(st, 0);
      (first->flags & AVINDEX_DISCARD_FRAME) && tb.num == 1 && tb.den == sr) {
    const double f0 = secs * static_cast<double>(first->timestamp);
    preroll_skip = st0 > f0 ? clamp_to_frames(std::round((st0 - f0) * sr)) : 0;
  }
  int64_t held = 0, last = 0;
  out.lengths_known = true;
  out.lengths.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (!reached(e)) {
      out.lengths_known = false;
      // PCM decodes the whole frames of a packet read short.
      if (pcm_block > 0 && e && e->pos >= 0 && e->pos < file_size &&
          !(e->flags & AVINDEX_DISCARD_FRAME))
        held = std::min(held + (file_size - e->pos) / pcm_block, static_cast<int64_t>(kMaxFrames));
      break;
    }
    if (e->flags & AVINDEX_DISCARD_FRAME) {
      if (preroll_skip >= 0) {
        const int64_t k = own_length(e);
        preroll_skip = k > 0 ? std::max<int64_t>(preroll_skip - k, 0) : -1;
      }
      out.lengths.push_back(0);
      continue;
    }
    // A sample without a stated spacing lasts as long as the one before;
    // with none before (a table of one sample) the table bounds nothing.
    int64_t s = pcm_block > 0 ? e->size / pcm_block : fixed;
    if (s == 0 && pcm_block == 0) s = stated(e);
    if (s == 0 && pcm_block == 0) {
      const int64_t d = spacing(i, e);
      s = last = d > 0 ? d : last;
      if (s == 0) return out.held = -1, out.lengths_known = false, out;
      out.lengths_known = false;
    }
    out.lengths.push_back(s);
    const double ft = secs * static_cast<double>(e->timestamp);
    int64_t skip = st0 > ft ? std::min(clamp_to_frames(std::round((st0 - ft) * sr)), s) : 0;
    if (preroll_skip > 0) skip = std::max(skip, std::min(preroll_skip, s));
    // A Vorbis decoder gives nothing for the first packet it is handed,
    // which only primes the overlap of the next: a piece of -f segment,
    // whose edit starts at 0, had been counted one packet (1,024 samples)
    // longer than it decodes.
    if (i == 0 && par->codec_id == AV_CODEC_ID_VORBIS) skip = s;
    preroll_skip = -1;
    out.last_start = held;
    held = std::min(held + (s - skip), static_cast<int64_t>(kMaxFrames));
  }
  out.held = held;
  return out;
}

bool fixed_frame_codec(AVCodecID id) {
  return id == AV_CODEC_ID_AAC || id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 ||
         id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3;
}

namespace {

// How many of the index's spacings part two packets as the codec can (see
// fits below) into `*fit`, of `*pairs`; false where the time base or the
// codec gives no rule.  `first_sets_frame`: a codec of fixed frames takes
// the first spacing for its frame, else the decoder's frame size (where it
// decoded one while opening) or the most common spacing.
bool spacings_that_fit(const AVFormatContext* fc, int idx, bool first_sets_frame, int* fit,
                       int* pairs) {
  AVStream* st = fc->streams[idx];
  const int n = avformat_index_get_entries_count(st);
  const AVRational tb = st->time_base;
  const AVCodecID id = st->codecpar->codec_id;
  const int sr = st->codecpar->sample_rate;
  if (sr < 1 || tb.num < 1 || tb.den < 1 ||
      static_cast<double>(tb.num) * sr > static_cast<double>(tb.den))
    return false;
  const int64_t pcm_block = pcm_frame_bytes(st->codecpar);
  // Whether `d` samples can part two packets of the codec: the same for
  // every packet of a codec of fixed frames and of ALAC (the last one
  // aside, which has no packet after it); for Opus a multiple of its 2.5 ms unit; for
  // Vorbis a quarter of one block size plus a quarter of another.
  int64_t fixed = -1;
  if (!first_sets_frame && fixed_frame_codec(id) && st->codecpar->frame_size > 0) {
    fixed = st->codecpar->frame_size;
  } else if (!first_sets_frame && (fixed_frame_codec(id) || id == AV_CODEC_ID_ALAC)) {
    std::vector<int64_t> seen;
    for (int i = 0; i + 1 < n; ++i)
      seen.push_back(avformat_index_get_entry(st, i + 1)->timestamp -
                     avformat_index_get_entry(st, i)->timestamp);
    fixed = av_rescale(most_common(seen), int64_t{tb.num} * sr, tb.den);
  }
  auto fits = [&](int64_t d, const AVIndexEntry* e) {
    if (pcm_block > 0) return d == e->size / pcm_block;
    if (fixed_frame_codec(id) || id == AV_CODEC_ID_ALAC) {
      if (fixed < 0) fixed = d;
      return d == fixed;
    }
    if (id == AV_CODEC_ID_OPUS) return d > 0 && d * 48000 % (int64_t{sr} * 120) == 0;
    if (id == AV_CODEC_ID_VORBIS) {
      const int64_t low = d & -d, high = d - low;
      return d >= 32 && low >= 16 && (high == 0 || (high & (high - 1)) == 0);
    }
    return false;
  };
  *fit = *pairs = 0;
  for (int i = 0; i + 1 < n; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    const int64_t d = avformat_index_get_entry(st, i + 1)->timestamp - e->timestamp;
    *fit += fits(av_rescale(d, int64_t{tb.num} * sr, tb.den), e);
    ++*pairs;
    if (first_sets_frame && *fit < *pairs) break;
  }
  return true;
}

}  // namespace

bool index_counts_frames(const AVFormatContext* fc, int idx) {
  AVStream* st = fc->streams[idx];
  const int n = avformat_index_get_entries_count(st);
  int fit = 0, pairs = 0;
  if (!spacings_that_fit(fc, idx, true, &fit, &pairs) || fit < pairs) return false;
  // A last sample that lasts nothing (a table written from a container
  // that states no durations, such as NUT) is left out of the track's
  // duration, and so out of the edit list made from it.
  if (n > 0 && st->duration != AV_NOPTS_VALUE && st->duration > 0) {
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    if (avformat_index_get_entry(st, n - 1)->timestamp >= start + st->duration) return false;
  }
  return true;
}

bool index_counts_frames_piecewise(const AVFormatContext* fc, int idx) {
  int fit = 0, pairs = 0;
  return spacings_that_fit(fc, idx, false, &fit, &pairs) && 2 * fit > pairs;
}

namespace {

// Whether a sample before the last of a codec of fixed frames, in a time
// base of one tick a sample, is spaced by `off(spacing, frame)`.
template <class Off>
bool any_spacing(const AVFormatContext* fc, int idx, Off off) {
  AVStream* st = fc->streams[idx];  // the index accessors take it mutable
  const int n = avformat_index_get_entries_count(st);
  const int64_t frame = st->codecpar->frame_size;
  const AVRational tb = st->time_base;
  const int sr = st->codecpar->sample_rate;
  if (frame <= 0 || sr < 1000 || !fixed_frame_codec(st->codecpar->codec_id) || tb.num != 1 ||
      tb.den != sr)
    return false;
  for (int i = 0; i + 2 < n; ++i) {
    const int64_t d = avformat_index_get_entry(st, i + 1)->timestamp -
                      avformat_index_get_entry(st, i)->timestamp;
    if (d > 0 && off(d, frame)) return true;
  }
  return false;
}

}  // namespace

bool index_has_seam(const AVFormatContext* fc, int idx) {
  return any_spacing(fc, idx, [](int64_t d, int64_t frame) { return d < frame - 1 || d > frame + 1; });
}

bool index_has_trimmed_seam(const AVFormatContext* fc, int idx) {
  const int sr = fc->streams[idx]->codecpar->sample_rate;
  return any_spacing(fc, idx, [sr](int64_t d, int64_t frame) { return frame - d > sr / 1000; });
}

bool mp4_fragmented(const uint8_t* d, size_t n) {
  // A "moof" among the top-level boxes, or an "mvex" in the "moov".
  return d && each_mp4_box(d, 0, n, [&](const char* type, size_t b, size_t e) {
    if (mp4_box_is(type, "moof")) return true;
    return mp4_box_is(type, "moov") &&
           each_mp4_box(d, b, e, [](const char* t, size_t, size_t) { return mp4_box_is(t, "mvex"); });
  });
}

}  // namespace orvane::audio
