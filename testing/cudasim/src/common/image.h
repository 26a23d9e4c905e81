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
};
static_assert(sizeof(ImageHeader) == 24, "image header layout");

inline bool image_header(const void* image, ImageHeader* out) {
  std::memcpy(out, image, sizeof(ImageHeader));
  return std::memcmp(out->magic, kImageMagic, sizeof kImageMagic) == 0 && out->object_size > 0;
}

}  // namespace cudasim
