// Paths reach the C library as NUL-terminated strings: a path with an
// embedded NUL would silently name a different file, so it is refused.
#pragma once
#include <stdexcept>
#include <string>

namespace orvane::audio {

inline void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw std::runtime_error("orvane: path contains a NUL byte");
}

}  // namespace orvane::audio
