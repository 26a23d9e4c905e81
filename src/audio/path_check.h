// Paths reach the C library as NUL-terminated strings: a path with an
// embedded NUL would silently name a different file, so it is refused.
#pragma once
#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace orvane::audio {

inline void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos)
    throw std::runtime_error("orvane: path contains a NUL byte");
}

// An input that is mapped or seeked must be a regular file: opening a FIFO
// blocks until a writer comes, and a device can be endless.  A path that
// does not exist passes, for the decoder's own "cannot open" error.
inline void check_input_path(const std::string& path) {
  check_path(path);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw std::runtime_error("orvane: cannot open " + path + ": not a regular file");
}

}  // namespace orvane::audio
