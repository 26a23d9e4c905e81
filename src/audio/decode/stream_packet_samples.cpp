#include "audio/decode/stream_packet_samples.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
}

#include <cmath>

#include "audio/decode/packet_count.h"

namespace orvane::audio {
namespace {

// WMA versions 1 and 2 counted from their superframes; frame() 0 for other
// codecs.
WmaFrames wma_frames(const AVCodecParameters* par) {
  const int version = par->codec_id == AV_CODEC_ID_WMAV1   ? 1
                      : par->codec_id == AV_CODEC_ID_WMAV2 ? 2
                                                           : 0;
  return WmaFrames(version, par->sample_rate, par->block_align, par->extradata,
                   par->extradata_size > 0 ? static_cast<size_t>(par->extradata_size) : 0);
}

}  // namespace

StreamPacketSamples::StreamPacketSamples(const AVStream* st)
    : st_(st), wma_(wma_frames(st->codecpar)) {
  const AVCodecParameters* par = st->codecpar;
  const AVCodecID id = par->codec_id;
  if (id == AV_CODEC_ID_VORBIS) vorbis_ = av_vorbis_parse_init(par->extradata, par->extradata_size);
  alac_frame_ = alac_frame_length(
      par->extradata, par->extradata_size > 0 ? static_cast<size_t>(par->extradata_size) : 0);
  mpeg_ = id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
  ac3_ = id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3;
  pcm_frame_ = pcm_frame_bytes(par);
  const int sr = par->sample_rate;
  tick_ = av_q2d(st->time_base) * sr;
  sample_ticks_ =
      st->time_base.num > 0 && static_cast<double>(st->time_base.num) * sr <= st->time_base.den;
}

StreamPacketSamples::~StreamPacketSamples() { av_vorbis_parse_free(&vorbis_); }

bool StreamPacketSamples::readable() const {
  return st_->codecpar->codec_id != AV_CODEC_ID_VORBIS || vorbis_;
}

StreamPacketSamples::Samples StreamPacketSamples::operator()(const AVPacket* pkt) {
  // av_get_audio_frame_duration2 takes the parameters mutable.
  AVCodecParameters* par = st_->codecpar;
  const uint8_t* d = pkt->data;
  const size_t n = pkt->size > 0 ? static_cast<size_t>(pkt->size) : 0;
  const bool first = first_;
  first_ = false;
  Samples s;
  auto both = [&s](int64_t k) {
    s.count = s.exact = k;
    return s;
  };
  if (mpeg_) {
    const MpegPacket m = mpeg_packet(d, n);
    s.rate = m.rate;
    s.channels = m.channels;
    s.count = m.samples;
    // A frame of another rate or channel count is converted: what it adds
    // is not its samples.
    const bool converted =
        m.samples > 0 && (m.rate != par->sample_rate || m.channels != par->ch_layout.nb_channels);
    s.exact = converted ? -1 : m.samples;
    return s;
  }
  if (par->codec_id == AV_CODEC_ID_OPUS) return both(opus_packet_samples(d, n));
  if (vorbis_) {
    const int k = av_vorbis_parse_frame(vorbis_, d, pkt->size);
    // The first packet only primes the overlap; one the parser cannot read
    // decodes to nothing.
    s.count = first || k < 0 ? 0 : k;
    s.exact = n == 0 || k < 0 ? -1 : first ? 0 : k;
    return s;
  }
  if (par->codec_id == AV_CODEC_ID_FLAC) return both(flac_frame_samples(d, n));
  if (par->codec_id == AV_CODEC_ID_ALAC) return both(alac_packet_samples(d, n, alac_frame_));
  if (par->codec_id == AV_CODEC_ID_WAVPACK) return both(wavpack_packet_samples(d, n));
  if (wma_.frame() > 0) {
    s.count = wma_.packet_samples(d, n);
    return s;
  }
  if (ac3_) {
    // The whole frames the decode hands the decoder; the parser's duration
    // is that of the header after the packet.
    const Ac3Packet whole = ac3_packet_checked(d, n);
    if (whole.bytes > 0) {
      s.count = whole.samples;
      return s;
    }
    // No frame the decoder takes: bytes that begin with no header (its
    // refusal), or one frame cut off by junk, which the decode drops.
    if (whole.dropped || (n > 0 && ac3_frame_head(d, n).bytes == 0)) {
      s.count = 0;
      return s;
    }
  }
  // PCM holds the whole frames its bytes hold, whatever the durations say:
  // mkvmerge's ticks of 22,674 ns stamp some packets of 1764 samples 1765
  // (4 s of PCM had been counted 10 samples long).
  if (pcm_frame_ > 0) return both(pkt->size / pcm_frame_);
  if (pkt->duration > 0 && sample_ticks_) {
    s.count = std::llround(static_cast<double>(pkt->duration) * tick_);
  } else {
    // Fixed-frame codecs their frame size.
    const int k = av_get_audio_frame_duration2(par, pkt->size);
    if (k > 0) s.count = k;
  }
  // AAC-LC decodes a frame of the stream's frame size (1024, or 960) from
  // every packet; with spectral band replication it decodes more than the
  // header says.
  if (par->codec_id == AV_CODEC_ID_AAC && par->profile == FF_PROFILE_AAC_LOW &&
      par->frame_size > 0 && n > 0)
    s.exact = par->frame_size;
  return s;
}

}  // namespace orvane::audio
