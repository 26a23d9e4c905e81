// FFmpeg decoding of every input the built-in decoders do not take, and of
// any input when another than the first audio stream is asked for: whole
// streams or time windows to interleaved float32 at the stream's own rate
// and channel count, from a local file or from bytes in memory.  Errors
// carry the tag "libav".
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/buffer.h"
#include "audio/file_map.h"
#include "audio/probe.h"
#include "audio/stream.h"

struct AVFormatContext;

namespace orvane::audio {

// The streams' information, probing at most 4096 bytes and letting FFmpeg
// choose the analysis duration; false where there is none.
bool probe_streams(AVFormatContext* c);
// Container index of audio stream `n` (0-based among audio streams), the
// first one for n < 0, -1 when there is none; `count` gets the number of
// audio streams when not null.
int resolve_audio_stream(const AVFormatContext* c, int n, int* count);

// `kind`, where the caller sniffed the input already, is that sniff of the
// same bytes (input_kind), which is then not taken again.  `map`, where the
// caller mapped the file already (and sniffed that mapping), is the one
// mapping every step reads, so that a file replaced under its path during
// the call is read as one file; null to map it here.
AudioInfo info_libav(const std::string& path, int stream, const InputKind* kind = nullptr,
                     const FileMap* map = nullptr);
AudioInfo info_libav_mem(const uint8_t* data, size_t n, int stream,
                         const InputKind* kind = nullptr);
DecodedAudio decode_libav(const std::string& path, double offset_s, double duration_s,
                          int threads, int stream, const InputKind* kind = nullptr,
                          const FileMap* map = nullptr);
DecodedAudio decode_libav_mem(const uint8_t* data, size_t n, double offset_s,
                              double duration_s, int threads, int stream,
                              const InputKind* kind = nullptr);
// Null on any failure.  The reader keeps `map` for every opening of the
// file again (seeks, counts).
std::unique_ptr<NativeReader> make_libav_reader(const std::string& path, int stream,
                                                const InputKind* kind = nullptr,
                                                std::shared_ptr<const FileMap> map = nullptr);

}  // namespace orvane::audio
