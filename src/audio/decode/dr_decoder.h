// The built-in decoders: WAV and FLAC through libsndfile, MP3 through
// libmpg123 in gapless mode.  Time windows in seconds (a negative duration
// reads to the end, an offset <= 0 starts at the beginning); long windows
// decode in parallel parts on the process thread pool unless the calling
// thread asked for serial decoding.  Errors carry the tag "dr".
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/buffer.h"
#include "audio/file_map.h"
#include "audio/probe.h"
#include "audio/stream.h"

namespace orvane::audio {

struct Mp3Walk;
struct Mp3FrameIndex;

DecodedAudio decode_dr_wav(const std::string& path, double offset_s, double duration_s);
DecodedAudio decode_dr_flac(const std::string& path, double offset_s, double duration_s);
DecodedAudio decode_dr_mp3(const std::string& path, double offset_s, double duration_s);
// Channel-major float of a 16-bit PCM WAV; the empty value for anything else.
DecodedAudio decode_dr_wav_planar(const std::string& path, double offset_s, double duration_s);
DecodedS16 decode_dr_wav_s16(const std::string& path, double offset_s, double duration_s);
DecodedS16 decode_dr_mp3_s16(const std::string& path, double offset_s, double duration_s);
DecodedAudio decode_dr_mem(Format fmt, const uint8_t* data, size_t size, double offset_s,
                           double duration_s);

AudioInfo info_dr_wav(const std::string& path);
AudioInfo info_dr_flac(const std::string& path);
AudioInfo info_dr_mp3(const std::string& path);
// Never throws: zeros (streams 1) for a buffer it cannot parse.
AudioInfo info_dr_mem(Format fmt, const uint8_t* data, size_t size);

// The float decode of decode_dr_wav, decode_dr_flac and decode_dr_mp3 (same
// windows, same samples) written straight into RawAudio storage, for the
// inputs where that pays: integer and float PCM WAV converted from the
// mapped bytes in parallel parts, FLAC windows and whole MP3 files that go
// parallel.  False when the general decoder should run instead.
bool decode_dr_direct(Format fmt, const FileMap& fm, double offset_s, double duration_s,
                      RawAudio& out);

// Null when the file cannot be opened.
std::unique_ptr<NativeReader> make_dr_reader(Format fmt, const std::string& path);

// While set, the calling thread's built-in decodes never go parallel.
void set_serial_decode(bool on);
// Whether it is set for the calling thread: the searches of whole files
// behind a decode stay on it too.
bool serial_decode();

namespace detail {
// Exposed for tests: the whole-file MP3 decode in parallel segments into
// `out` (room for total x ch floats); the frames decoded, or -1 when it
// gives up.  `walk` and `index`, where the caller has them, are mp3_walk of
// the bytes and the frame index open_mp3_counted gave.
int64_t decode_dr_mp3_parallel(const uint8_t* data, size_t n, int ch, int64_t total, float* out,
                               const Mp3Walk* walk = nullptr,
                               const Mp3FrameIndex* index = nullptr);
}  // namespace detail

}  // namespace orvane::audio
