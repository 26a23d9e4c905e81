#include "audio/encode/subtype_codec.h"

#include <cstring>
#include <vector>

#include "audio/error.h"

namespace orvane::audio {
namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("libav-write", msg); }

// Planar float, then interleaved float, then whatever the encoder lists first.
AVSampleFormat pick_sample_fmt(const AVCodec* codec) {
  const AVSampleFormat* f = codec->sample_fmts;
  if (!f || *f == AV_SAMPLE_FMT_NONE) return AV_SAMPLE_FMT_FLTP;
  for (const AVSampleFormat* q = f; *q != AV_SAMPLE_FMT_NONE; ++q)
    if (*q == AV_SAMPLE_FMT_FLTP) return *q;
  for (const AVSampleFormat* q = f; *q != AV_SAMPLE_FMT_NONE; ++q)
    if (*q == AV_SAMPLE_FMT_FLT) return *q;
  return f[0];
}

struct Option {
  const char* subtype;
  const AVCodec* codec;
  AVSampleFormat fmt;
  int raw_bits;
};

bool is_pcm(AVCodecID id) { return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT; }

// PCM of each depth in the byte order of the container's default codec,
// where the muxer stores it.
std::vector<Option> pcm_options(const AVOutputFormat* of, const AVCodec* deflt) {
  const bool be = deflt->id == av_get_pcm_codec(AV_SAMPLE_FMT_S16, 1) ||
                  deflt->id == av_get_pcm_codec(AV_SAMPLE_FMT_S32, 1);
  const struct {
    const char* subtype;
    AVCodecID id;
  } depths[] = {{"PCM_16", be ? AV_CODEC_ID_PCM_S16BE : AV_CODEC_ID_PCM_S16LE},
                {"PCM_24", be ? AV_CODEC_ID_PCM_S24BE : AV_CODEC_ID_PCM_S24LE},
                {"PCM_32", be ? AV_CODEC_ID_PCM_S32BE : AV_CODEC_ID_PCM_S32LE},
                {"FLOAT", be ? AV_CODEC_ID_PCM_F32BE : AV_CODEC_ID_PCM_F32LE}};
  std::vector<Option> out;
  for (const auto& d : depths) {
    const AVCodec* c = avcodec_find_encoder(d.id);
    if (!c || !c->sample_fmts || avformat_query_codec(of, d.id, FF_COMPLIANCE_NORMAL) != 1)
      continue;
    // Wave64 holds float only under an extensible fmt chunk, which
    // libsndfile reads as 32-bit integers: such a file would read as noise.
    if (d.id == AV_CODEC_ID_PCM_F32LE && std::strcmp(of->name, "w64") == 0) continue;
    out.push_back({d.subtype, c, c->sample_fmts[0], 0});
  }
  return out;
}

std::vector<Option> options_for(const AVOutputFormat* of, const AVCodec* c) {
  switch (c->id) {
    case AV_CODEC_ID_FLAC:  // FFmpeg's encoder stores at most 24 bits
      return {{"PCM_16", c, AV_SAMPLE_FMT_S16, 0}, {"PCM_24", c, AV_SAMPLE_FMT_S32, 24}};
    case AV_CODEC_ID_TTA:  // 24 bits from 32-bit samples
      return {{"PCM_16", c, AV_SAMPLE_FMT_S16, 0}, {"PCM_24", c, AV_SAMPLE_FMT_S32, 0}};
    case AV_CODEC_ID_WAVPACK:
      return {{"PCM_16", c, AV_SAMPLE_FMT_S16P, 0},
              {"PCM_24", c, AV_SAMPLE_FMT_S32P, 24},
              {"PCM_32", c, AV_SAMPLE_FMT_S32P, 0},
              {"FLOAT", c, AV_SAMPLE_FMT_FLTP, 0}};
    default:
      return is_pcm(c->id) ? pcm_options(of, c) : std::vector<Option>{};
  }
}

}  // namespace

EncoderChoice encoder_for_subtype(const AVOutputFormat* of, const AVCodec* deflt,
                                  const std::string& subtype) {
  const std::vector<Option> options = options_for(of, deflt);
  // TTA stores the bit depth of the samples it is fed (8 bits for its
  // first listed format, which had made every TTA save 8-bit): 16 unless
  // another depth is asked for.
  if (subtype.empty() || options.empty()) {
    if (deflt->id == AV_CODEC_ID_TTA) return {deflt, AV_SAMPLE_FMT_S16, 0};
    return {deflt, pick_sample_fmt(deflt), 0};
  }
  std::string names;
  for (const Option& o : options) {
    if (subtype == o.subtype) return {o.codec, o.fmt, o.raw_bits};
    names += (names.empty() ? "" : "|") + std::string(o.subtype);
  }
  fail("unknown subtype '" + subtype + "' for " + of->name + " (" + names + ")");
}

}  // namespace orvane::audio
