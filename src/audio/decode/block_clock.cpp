#include "audio/decode/block_clock.h"

#include "audio/av_common.h"
#include "audio/decode/byte_order.h"
#include "audio/decode/packet_count.h"
#include "audio/decode/stream_packet_samples.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvane::audio {
namespace {

// The decoder's trim of a packet's samples, from its side data.
void trims_of(const AVPacket* pkt, int64_t& start, int64_t& end) {
  size_t size = 0;
  const uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
  start = sd && size >= 10 ? le32(sd) : 0;
  end = sd && size >= 10 ? le32(sd + 4) : 0;
}

}  // namespace

TableClock block_clock(AVFormatContext* fc, int idx, int64_t until) {
  const AVStream* st = fc->streams[idx];
  const AVCodecParameters* par = st->codecpar;
  const AVRational tb = st->time_base;
  const int64_t sr = par->sample_rate;
  if (tb.num < 1 || tb.den < 1 || sr < 1) return {};
  const bool in_samples = int64_t{tb.num} * sr > tb.den;
  for (unsigned i = 0; i < fc->nb_streams; ++i)
    if (static_cast<int>(i) != idx) fc->streams[i]->discard = AVDISCARD_ALL;
  const double ticks_per_sample = static_cast<double>(tb.den) / (static_cast<double>(tb.num) * sr);
  StreamPacketSamples samples(st);
  const int64_t delay = opus_preskip(par);
  std::vector<int64_t> stated, lengths;
  int64_t counted = 0;  // samples of the blocks read
  Pkt pkt;
  while (counted <= until && av_read_frame(fc, pkt.p) >= 0) {
    if (pkt.p->stream_index != idx) {
      av_packet_unref(pkt.p);
      continue;
    }
    keep_start_skip(fc, st, delay, pkt.p);
    const int64_t t = pkt.p->dts != AV_NOPTS_VALUE ? pkt.p->dts : pkt.p->pts;
    const int64_t n = samples(pkt.p).exact;
    int64_t skip_start = 0, skip_end = 0;
    trims_of(pkt.p, skip_start, skip_end);
    av_packet_unref(pkt.p);
    // The decoder moves a frame whose start it drops by what it drops: a
    // place the count after the first block does not follow.
    if (t == AV_NOPTS_VALUE || n < 0 || (!stated.empty() && skip_start > 0)) return {};
    stated.push_back(t);
    // Samples the decoder drops at the end of a block (the padding of a
    // file appended to) are not in the whole decode; those it drops at the
    // start of the first are behind its moved timestamp.
    lengths.push_back(std::max<int64_t>(n - skip_end, 0));
    counted += lengths.back();
  }
  if (stated.empty()) return {};
  // Places in ticks named by whole samples (ticks are no longer than a
  // sample, so that a place rounded to a tick names its sample again), or
  // in samples where a tick is longer.
  const int64_t first = std::llround(static_cast<double>(stated[0]) / ticks_per_sample);
  std::vector<int64_t> places(stated.size());
  int64_t at = first;
  for (size_t i = 0; i < stated.size(); ++i) {
    places[i] = in_samples ? at : std::llround(static_cast<double>(at) * ticks_per_sample);
    at += lengths[i];
  }
  return TableClock::of_places(std::move(stated), std::move(places),
                               in_samples ? static_cast<int>(sr) : 0);
}

}  // namespace orvane::audio
