#include "audio/decode/dr_decoder.h"
#include "audio/decode/libav_decoder.h"
#include "audio/path_check.h"
#include "audio/probe.h"
#include "audio/stream.h"

namespace orvane::audio {

std::unique_ptr<NativeReader> open_reader(const std::string& path, int stream) {
  check_input_path(path);
  const Format fmt = read_route(sniff(path), path);
  if (!builtin_reads(fmt, stream)) return make_libav_reader(path, stream);
  return make_dr_reader(fmt, path);
}

}  // namespace orvane::audio
