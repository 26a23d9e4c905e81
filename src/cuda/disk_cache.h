// Compiled kernels on disk, shared by the processes of one user: a private
// folder, files read without following links and written whole (temporary
// file + rename), each with a header that names what it was built from.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::cuda::disk_cache {

// What a kernel file must match before its image is loaded.  The NVRTC
// fields are compared only when `with_nvrtc` is set, so that a cached kernel
// still loads where NVRTC cannot be bound.
struct Identity {
  int major = 0, minor = 0;      // compute capability
  std::string name;              // kernel name
  uint64_t source_hash = 0;      // source, name and the options NVRTC is given
  uint64_t source_len = 0;
  bool with_nvrtc = false;
  int nvrtc_major = 0, nvrtc_minor = 0;
  std::string include_dir;
};

// Largest kernel file read back.
constexpr uint64_t kMaxFileBytes = uint64_t(256) << 20;

// The checked "kernels" folder of the cache root; empty when there is none
// that is safe to use (then kernels are compiled and not stored).
std::string kernels_dir();

// The image of a file whose header matches `want`; false for a missing,
// foreign, damaged or mismatched file.
bool read(const std::string& path, const Identity& want, std::vector<char>& image);

// Writes header and image through a fresh temporary file renamed over
// `path`; failures are ignored (nothing is stored).
void write(const std::string& path, const Identity& id, const std::vector<char>& image);

}  // namespace orvane::cuda::disk_cache
