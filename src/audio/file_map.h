// Read-only private mapping of a whole file.
//
// Another process may cut the file short while it is mapped; a read of a
// page past the new end then raises SIGBUS.  Every mapping made here is
// known to a SIGBUS handler (installed with the first mapping), which puts
// a page of zeros in place of the lost one and marks the mapping cut, so
// that the read runs on and its reader, seeing the mark, fails with a
// clear error instead of the process dying.  Readers must check the mark
// after reading (cut(), check_whole()): the zeros are not the file's.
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

  // True once a read touched a page the file no longer holds.  One atomic
  // load: cheap enough for every read callback.
  bool cut() const;
  // Throws the error of check_whole when cut(): for each read step.
  void throw_if_cut() const;
  // Throws std::runtime_error "orvane: <path> was cut short while it was
  // being read" when the mapping is cut or the file is now shorter than
  // the mapping (bytes of its last page past the new end read as zeros
  // without a fault).  Costs a system call: once per read step.
  void check_whole() const;

  // Whether the mapping holding byte `p` is cut; false for bytes of no
  // mapping made here (a caller's buffer).
  static bool cut_at(const void* p);

 private:
  void release();

  int slot_ = -1;     // entry in the table the SIGBUS handler reads; -1: none
  std::string path_;  // for the error message
};

// The result of `read()`, a read of `fm`'s bytes, once the whole file is
// seen to be still there; a read that failed on a file cut short under it
// fails with the error of check_whole instead of its own.  fm: a FileMap,
// or a reader of one with its check_whole.
template <class Mapped, class Read>
auto read_checked(const Mapped& fm, Read&& read) -> decltype(read()) {
  decltype(read()) r;
  try {
    r = read();
  } catch (...) {
    fm.check_whole();
    throw;
  }
  fm.check_whole();
  return r;
}

}  // namespace orvane::audio
