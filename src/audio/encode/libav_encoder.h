// FFmpeg writer for every container but WAV: the container's default audio
// encoder, fed interleaved float32 frames.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "audio/encode/writer.h"

namespace orvane::audio {

// To a local file; the container is guessed from the path's name.  The file
// is written under a temporary name and renamed over `path` by finish.
// `subtype` is the bit depth of a lossless file (encoder_for_subtype); the
// lossy encoders choose their own and ignore it.
std::unique_ptr<NativeWriter> make_libav_writer(const std::string& path, int channels,
                                                int samplerate, int64_t bitrate,
                                                int compression_level,
                                                const std::string& subtype = "");
// Into memory, in the container named by the FFmpeg muxer short name, or
// else by a file extension ("m4a").
std::unique_ptr<NativeWriter> make_libav_writer_mem(const std::string& format, int channels,
                                                    int samplerate, int64_t bitrate,
                                                    int compression_level,
                                                const std::string& subtype = "");

}  // namespace orvane::audio
