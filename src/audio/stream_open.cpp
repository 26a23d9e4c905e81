#include "audio/stream.h"

namespace orvane::audio {

std::unique_ptr<NativeReader> open_reader(const std::string&, int) { return nullptr; }

}  // namespace orvane::audio
