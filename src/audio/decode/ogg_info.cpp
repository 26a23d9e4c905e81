#include "audio/decode/ogg_info.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "audio/decode/link_trim.h"
#include "audio/decode/ogg_links.h"
#include "audio/decode/part_convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace orvane::audio {
namespace {

// Channels the converter and the decoders of both codecs take in every
// layout without a mapping of their own.
constexpr int kMaxChannels = 8;
// Rates beyond any real stream's are left to FFmpeg's reading to refuse.
constexpr int64_t kMaxRate = 768000;

// FFmpeg's decoder of the codec opens on the stream's headers with their
// channel count.
bool decoder_opens(OggCodec codec, const std::vector<uint8_t>& extradata, int channels) {
  const AVCodec* dec =
      avcodec_find_decoder(codec == OggCodec::Vorbis ? AV_CODEC_ID_VORBIS : AV_CODEC_ID_OPUS);
  AVCodecContext* c = dec ? avcodec_alloc_context3(dec) : nullptr;
  if (!c) return false;
  bool ok = false;
  c->extradata =
      static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (c->extradata) {
    std::memcpy(c->extradata, extradata.data(), extradata.size());
    c->extradata_size = static_cast<int>(extradata.size());
    ok = avcodec_open2(c, dec, nullptr) == 0 && c->ch_layout.nb_channels == channels;
  }
  avcodec_free_context(&c);
  return ok;
}

}  // namespace

bool ogg_info_from_pages(const uint8_t* data, size_t n, AudioInfo& info) {
  int streams = 0;
  const std::vector<OggFirstPage> firsts = ogg_first_pages(data, n, &streams);
  if (streams != 1 || firsts.size() != 1 || firsts[0].extradata.empty()) return false;
  std::vector<OggLink> links = ogg_links(data, n, 0);
  if (links.empty()) return false;
  const OggLink& first = links[0];
  if (first.codec != OggCodec::Vorbis && first.codec != OggCodec::Opus) return false;
  if (first.channels < 1 || first.channels > kMaxChannels || first.rate < 1 ||
      first.rate > kMaxRate)
    return false;
  // Every link decodes after the first and converts to its layout (else
  // the decode refuses the file, with its reason).
  for (const OggLink& l : links) {
    if (l.codec != first.codec) return false;
    try {
      PartConvert::check(l.channels, l.rate, first.channels, first.rate);
    } catch (const std::exception&) {
      return false;
    }
  }
  if (!decoder_opens(first.codec, firsts[0].extradata, first.channels)) return false;
  info.streams = 1;
  info.channels = first.channels;
  info.samplerate = static_cast<int32_t>(first.rate);
  info.frames = std::max<int64_t>(LinkTrim(std::move(links)).length(), 0);
  return true;
}

}  // namespace orvane::audio
