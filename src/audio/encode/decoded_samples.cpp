#include "audio/encode/decoded_samples.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
}

namespace orvane::audio {

DecodedSamples::~DecodedSamples() { av_vorbis_parse_free(&vorbis_); }

bool DecodedSamples::start(const AVCodecContext* cc) {
  if (cc->codec_id == AV_CODEC_ID_MP3 && cc->frame_size > 0) {
    frame_ = cc->frame_size;
    return true;
  }
  if (cc->codec_id == AV_CODEC_ID_VORBIS && cc->extradata)
    vorbis_ = av_vorbis_parse_init(cc->extradata, cc->extradata_size);
  return vorbis_ != nullptr;
}

int64_t DecodedSamples::add(const AVPacket* p) {
  int64_t n = frame_;
  if (vorbis_) {
    // The parser takes the block before the first to be a short one, so
    // the first packet counts the quarter of two short blocks that the
    // encoder states as its delay.
    const int d = av_vorbis_parse_frame(vorbis_, p->data, p->size);
    n = d > 0 ? d : 0;
  }
  total_ += n;
  return n;
}

}  // namespace orvane::audio
