#include "audio/decode/aiff_layout.h"
#include "audio/decode/dr_decoder.h"
#include "audio/decode/libav_decoder.h"
#include "audio/path_check.h"
#include "audio/probe.h"
#include "audio/stream.h"

namespace orvane::audio {

std::unique_ptr<NativeReader> open_reader(const std::string& path, int stream) {
  check_input_path(path);
  const Format fmt = sniff(path);
  if (stream != 0 || (fmt != Format::Wav && fmt != Format::Mp3 && fmt != Format::Flac)) {
    std::unique_ptr<NativeReader> r = make_libav_reader(path, stream);
    // FFmpeg takes an AIFF's length from its COMM chunk, its samples from
    // the SSND chunk; the length is what will be read.
    int64_t frames = 0;
    if (r && fmt == Format::Other && stream <= 0 && aiff_frames_of_file(path, &frames))
      r->total = frames;
    return r;
  }
  return make_dr_reader(fmt, path);
}

}  // namespace orvane::audio
