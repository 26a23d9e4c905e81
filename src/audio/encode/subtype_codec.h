// The encoder and sample format that store a save's subtype (its bit depth)
// in an FFmpeg container.
#pragma once
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace orvane::audio {

struct EncoderChoice {
  const AVCodec* codec = nullptr;
  AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
  int raw_bits = 0;  // the bits stored where fewer than the format holds (24 of 32), else 0
};

// The lossless containers store the subtypes of the WAV writer they can
// hold ("PCM_16", "PCM_24", "PCM_32", "FLOAT"): PCM in the container's own
// byte order (AIFF, CAF, Wave64, AU, ...), FLAC and TTA of 16 or 24 bits,
// WavPack all four.  Another subtype fails with "unknown subtype '<s>' for
// <muxer> (<the ones it holds>)".  The empty subtype is the container's
// default encoder and its format as before (16-bit PCM, 16-bit FLAC and
// TTA, float WavPack); lossy encoders choose their own format and ignore
// the subtype.
EncoderChoice encoder_for_subtype(const AVOutputFormat* of, const AVCodec* deflt,
                                  const std::string& subtype);

}  // namespace orvane::audio
