#include "audio/decode/block_clock.h"

#include "audio/av_common.h"
#include "audio/decode/byte_order.h"
#include "audio/decode/packet_count.h"
#include "audio/decode/packet_samples.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvane::audio {
namespace {

// The samples a packet decodes to before any trim, -1 where it does not say.
class BlockSamples {
 public:
  explicit BlockSamples(const AVCodecParameters* par) : par_(par) {
    if (par->codec_id == AV_CODEC_ID_VORBIS)
      vp_ = av_vorbis_parse_init(par->extradata, par->extradata_size);
    if (par->codec_id == AV_CODEC_ID_ALAC)
      alac_frame_ = alac_frame_length(
          par->extradata, par->extradata_size > 0 ? static_cast<size_t>(par->extradata_size) : 0);
  }
  ~BlockSamples() { av_vorbis_parse_free(&vp_); }
  BlockSamples(const BlockSamples&) = delete;
  BlockSamples& operator=(const BlockSamples&) = delete;

  int64_t operator()(const AVPacket* pkt) {
    const uint8_t* d = pkt->data;
    const size_t n = pkt->size > 0 ? static_cast<size_t>(pkt->size) : 0;
    switch (par_->codec_id) {
      case AV_CODEC_ID_OPUS: return opus_packet_samples(d, n);
      case AV_CODEC_ID_MP1:
      case AV_CODEC_ID_MP2:
      case AV_CODEC_ID_MP3: {
        const MpegPacket m = mpeg_packet(d, n);
        // A change of rate or channels is converted: not a count in samples.
        if (m.samples > 0 && (m.rate != par_->sample_rate ||
                              m.channels != par_->ch_layout.nb_channels))
          return -1;
        return m.samples;
      }
      // AAC-LC decodes a frame of the stream's frame size (1024, or 960)
      // from every packet; with spectral band replication it decodes more
      // than the header says.
      case AV_CODEC_ID_AAC:
        return par_->profile == FF_PROFILE_AAC_LOW && par_->frame_size > 0 && n > 0
                   ? par_->frame_size
                   : -1;
      case AV_CODEC_ID_FLAC: return flac_frame_samples(d, n);
      case AV_CODEC_ID_ALAC: return alac_packet_samples(d, n, alac_frame_);
      case AV_CODEC_ID_WAVPACK: return wavpack_packet_samples(d, n);
      case AV_CODEC_ID_VORBIS: {
        if (!vp_ || n == 0) return -1;
        const int s = av_vorbis_parse_frame(vp_, d, static_cast<int>(n));
        const bool first = !started_;
        started_ = true;
        return s < 0 ? -1 : first ? 0 : s;  // the first packet only primes the overlap
      }
      default:
        if (pcm_frame_bytes(par_) > 0) return av_get_audio_frame_duration2(
                                           const_cast<AVCodecParameters*>(par_), pkt->size);
        return -1;
    }
  }

 private:
  const AVCodecParameters* par_;
  AVVorbisParseContext* vp_ = nullptr;
  bool started_ = false;
  int64_t alac_frame_ = 0;
};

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
  if (tb.num < 1 || sr < 1 || int64_t{tb.num} * sr > tb.den) return {};
  for (unsigned i = 0; i < fc->nb_streams; ++i)
    if (static_cast<int>(i) != idx) fc->streams[i]->discard = AVDISCARD_ALL;
  const double ticks_per_sample = static_cast<double>(tb.den) / (static_cast<double>(tb.num) * sr);
  BlockSamples samples(par);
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
    const int64_t n = samples(pkt.p);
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
  // sample, so that a place rounded to a tick names its sample again).
  const int64_t first = std::llround(static_cast<double>(stated[0]) / ticks_per_sample);
  std::vector<int64_t> places(stated.size());
  int64_t at = first;
  for (size_t i = 0; i < stated.size(); ++i) {
    places[i] = std::llround(static_cast<double>(at) * ticks_per_sample);
    at += lengths[i];
  }
  return TableClock::of_places(std::move(stated), std::move(places));
}

}  // namespace orvane::audio
