// Read-only private mapping of a whole file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::audio {

// Size of the file at `path` in bytes; 0 when it cannot be examined or is empty.
uint64_t file_bytes(const std::string& path);

struct FileMap {
  const uint8_t* data = nullptr;
  size_t size = 0;
  int fd = -1;

  FileMap() = default;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  FileMap(FileMap&& o) noexcept;
  FileMap& operator=(FileMap&& o) noexcept;
  ~FileMap();

  // False when the file cannot be opened or examined, is empty, or cannot
  // be mapped.  A failed map leaves the descriptor for the destructor.
  bool map(const std::string& path);

 private:
  void release();
};

}  // namespace orvane::audio
