// The "CUBIN" of the stand-in: a fixed header followed by the bytes of the
// host shared object built from the program.
#pragma once
#include <cstdint>
#include <cstring>

namespace cudasim {

constexpr char kImageMagic[8] = {'C', 'U', 'D', 'A', 'S', 'I', 'M', '1'};

struct ImageHeader {
  char magic[8];
  uint32_t arch;  // compute capability as major * 10 + minor
  uint32_t reserved;
  uint64_t object_size;
  uint64_t checksum;  // FNV-1a of the object bytes: a damaged image is refused, not run
};
static_assert(sizeof(ImageHeader) == 32, "image header layout");

inline uint64_t image_checksum(const void* data, uint64_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t h = 14695981039346656037ull;
  for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

inline bool image_header(const void* image, ImageHeader* out) {
  std::memcpy(out, image, sizeof(ImageHeader));
  return std::memcmp(out->magic, kImageMagic, sizeof kImageMagic) == 0 && out->object_size > 0;
}

}  // namespace cudasim
