/*
 * Chooses the WAV or FFmpeg writer by an exact, case-sensitive match on the container name, then
 * file or memory output by `mem`.
 */
#include "audio/encode/make_writer.h"

#include "audio/encode/libav_encoder.h"
#include "audio/encode/wav_encoder.h"

namespace orvane::audio {

std::unique_ptr<NativeWriter> make_writer(const std::string& container, const std::string& target,
                                          bool mem, int channels, int samplerate,
                                          const std::string& subtype, int64_t bitrate,
                                          int compression_level) {
  // Bitrate and compression level are dropped for WAV, and `target` goes unread when `mem` is set.
  if (container == "wav")
    return mem ? make_wav_writer_mem(channels, samplerate, subtype)
               : make_wav_writer(target, channels, samplerate, subtype);
  if (!mem)
    return make_libav_writer(target, channels, samplerate, bitrate, compression_level, subtype);
  // FFmpeg registers its raw AAC muxer as "adts"; other names pass through unchanged.
  const std::string muxer = container == "aac" ? std::string("adts") : container;
  return make_libav_writer_mem(muxer, channels, samplerate, bitrate, compression_level,
                               subtype);
}

}  // namespace orvane::audio
