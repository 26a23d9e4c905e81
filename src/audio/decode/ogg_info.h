// `info` of an Ogg file whose first link holds one Vorbis or Opus stream,
// from its pages alone: the links and their lengths are the walk the
// decode itself takes (ogg_links), the channels and rate the stream's
// headers, and FFmpeg's decoder is opened on those headers (a stream no road
// can decode has no length to give), without FFmpeg's probe of the file.
// False for anything else, which FFmpeg's reading of the file takes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "audio/buffer.h"

namespace orvane::audio {

bool ogg_info_from_pages(const uint8_t* data, size_t n, AudioInfo& info);

}  // namespace orvane::audio
