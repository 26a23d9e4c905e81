// Writer selection by container name.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "audio/encode/writer.h"

namespace orvane::audio {

// "wav" selects the WAV writer; any other container the FFmpeg writer, whose
// format comes from `target`'s name for a file and from `container` for
// memory ("aac" meaning the ADTS muxer).
std::unique_ptr<NativeWriter> make_writer(const std::string& container, const std::string& target,
                                          bool mem, int channels, int samplerate,
                                          const std::string& subtype, int64_t bitrate,
                                          int compression_level);

}  // namespace orvane::audio
