// MP3 where an exact sample position matters: first-header facts, exact
// probing, sample-exact windows decoded straight into a caller's buffer,
// buffer decodes and the streaming reader.  Nothing here throws on bad
// input: failures are -1, an empty DecodedAudio, an AudioInfo of zeros or a
// null reader, and the callers fall back or raise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/buffer.h"
#include "audio/decode/mpg123_mem.h"
#include "audio/file_map.h"
#include "audio/stream.h"

namespace orvane::audio {

// Channels, rate and byte offset of the first valid MPEG audio frame header
// (after the tags in front of the stream, mp3_tags_end, and within 1 MiB of
// them; a free-format one where the next header of its stream follows
// it).  `offset` may be null.  Outputs are left untouched when there is
// none.
bool mp3_header_info(const uint8_t* data, size_t n, int* channels, int* samplerate,
                     size_t* offset);

AudioInfo probe_mp3_mem(const uint8_t* data, size_t n);

// Decodes the window (offset rounded, duration truncated) into `dst`, which
// has room for `cap` frames of `expect_ch` channels; returns the frames
// written or -1.  Long windows decode as two chunks on two threads.
int64_t decode_mp3_window_mapped(const uint8_t* buf, size_t sz, double offset_s,
                                 double duration_s, float* dst, int64_t cap, int expect_ch);

// The window of a one-part stream whose channels, rate and exact length
// the caller has counted, whose bytes it walked (`walk`) and, where
// `index` is not null or empty, whose frame index the count's scan built;
// empty when it is empty or cannot be decoded.
DecodedAudio decode_mp3_window_counted(const uint8_t* data, size_t n, const Mp3Walk& walk,
                                       const Mp3FrameIndex* index, int ch, int rate,
                                       int64_t total, double offset_s, double duration_s);
DecodedAudio decode_mp3_mem(const uint8_t* data, size_t n, double offset_s,
                            double duration_s);

std::unique_ptr<NativeReader> make_mp3_stream_reader(const std::string& path);

}  // namespace orvane::audio
