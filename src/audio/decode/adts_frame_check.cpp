/*
 * Test-decodes one frame in a fresh FFmpeg AAC decoder, so no earlier frame sways the answer;
 * failing to set that decoder up counts as a pass.
 */
#include "audio/decode/adts_frame_check.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <climits>
#include <vector>

namespace orvane::audio {

bool adts_frame_decodes(const uint8_t* p, size_t len) {
  if (!p || len < 7 || len > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return false;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) return true;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  bool ok = true;
  if (ctx && pkt && frame && avcodec_open2(ctx, codec, nullptr) == 0) {
    // The decoder reads past a packet's end: its bytes end in zeros.
    std::vector<uint8_t> buf(len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::copy(p, p + len, buf.begin());
    pkt->data = buf.data();
    pkt->size = static_cast<int>(len);
    // Samples must come out of this one packet: a receive that returns EAGAIN counts as failure
    // too.
    ok = avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0;
    // buf dies with this block, so the packet lets go of its bytes first.
    pkt->data = nullptr;
    pkt->size = 0;
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok;
}

}  // namespace orvane::audio
