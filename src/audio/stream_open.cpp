#include <memory>
#include <stdexcept>
#include <string>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/libav_decoder.h"
#include "audio/decode/open_failure.h"
#include "audio/file_map.h"
#include "audio/path_check.h"
#include "audio/probe.h"
#include "audio/stream.h"

namespace orvane::audio {

std::unique_ptr<NativeReader> open_reader(const std::string& path, int stream) {
  check_input_path(path);
  // FFmpeg's reader keeps the mapping that was sniffed, and reads the file
  // from it alone.
  auto fm = std::make_shared<FileMap>();
  const bool mapped = fm->map(path);
  const InputKind kind = mapped ? input_kind(fm->data, fm->size) : input_kind(path);
  if (!builtin_reads(kind.route, stream))
    return make_libav_reader(path, stream, &kind, mapped ? std::move(fm) : nullptr);
  return make_dr_reader(kind.route, path);
}

std::string reader_refusal(const std::string& path, int stream) {
  const InputKind kind = input_kind(path);
  if (builtin_reads(kind.route, stream)) return open_failure_reason(path);
  // FFmpeg's road states its reason where its info refuses the file.
  try {
    info_libav(path, stream, &kind);
  } catch (const std::runtime_error& e) {
    static const std::string kPrefix = "orvane/libav: ";
    const std::string what = e.what();
    if (what.compare(0, kPrefix.size(), kPrefix) == 0) {
      const std::string reason = what.substr(kPrefix.size());
      // "cannot open <path>" says nothing the caller's message does not.
      const std::string bare = "cannot open " + path;
      if (reason.compare(0, bare.size(), bare) == 0) return reason.substr(bare.size());
      return ": " + reason;
    }
  }
  return {};
}

}  // namespace orvane::audio
