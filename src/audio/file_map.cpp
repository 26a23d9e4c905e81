#include "audio/file_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace orvane::audio {

uint64_t file_bytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

FileMap::FileMap(FileMap&& o) noexcept
    : data(std::exchange(o.data, nullptr)),
      size(std::exchange(o.size, 0)),
      fd(std::exchange(o.fd, -1)) {}

FileMap& FileMap::operator=(FileMap&& o) noexcept {
  if (this != &o) {
    release();
    data = std::exchange(o.data, nullptr);
    size = std::exchange(o.size, 0);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

FileMap::~FileMap() { release(); }

void FileMap::release() {
  if (data) munmap(const_cast<uint8_t*>(data), size);
  if (fd >= 0) close(fd);
  data = nullptr;
  size = 0;
  fd = -1;
}

bool FileMap::map(const std::string& path) {
  release();
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  size = static_cast<size_t>(st.st_size);
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    data = nullptr;
    return false;
  }
  data = static_cast<const uint8_t*>(p);
  return true;
}

}  // namespace orvane::audio
