// One-pointer owners of FFmpeg objects, freed by their destructors.
#pragma once
extern "C" {
#include <libavcodec/avcodec.h>
#include <libswresample/swresample.h>
}

namespace orvane::audio {

// The most channels libswresample converts (its SWR_CH_MAX, which its
// public header does not give).
constexpr int kConverterChannels = 64;

struct Codec {
  AVCodecContext* p = nullptr;
  Codec() = default;
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec() {
    if (p) avcodec_free_context(&p);
  }
};

struct Swr {
  SwrContext* p = nullptr;
  Swr() = default;
  Swr(const Swr&) = delete;
  Swr& operator=(const Swr&) = delete;
  ~Swr() {
    if (p) swr_free(&p);
  }
};

struct Frm {
  AVFrame* p = nullptr;
  Frm() : p(av_frame_alloc()) {}
  Frm(const Frm&) = delete;
  Frm& operator=(const Frm&) = delete;
  ~Frm() {
    if (p) av_frame_free(&p);
  }
};

struct Pkt {
  AVPacket* p = nullptr;
  Pkt() : p(av_packet_alloc()) {}
  Pkt(const Pkt&) = delete;
  Pkt& operator=(const Pkt&) = delete;
  ~Pkt() {
    if (p) av_packet_free(&p);
  }
};

}  // namespace orvane::audio
