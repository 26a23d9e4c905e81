// A file that replaces its target only when it is complete: it is written
// under a unique name in the target's directory and renamed over the target
// on commit, so a failed write never destroys an existing file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::audio {

class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // Creates the temporary file next to `target` (next to the file a
  // symbolic link names, so that the link stays and the real file is
  // replaced); its name ends with the target's extension so that
  // extension-based format detection still works.  Returns false (errno
  // set) when it cannot be made; a target that exists but is not a regular
  // file (a device, a FIFO, a directory) is refused, and so is a directory
  // that takes no new files: the target is never rewritten in place.  Then
  // reason() says why, for the caller's message.
  bool create(const std::string& target);
  int fd() const { return fd_; }
  const std::string& path() const { return tmp_; }
  // Why create failed, when the reason is more than "cannot open"; empty
  // otherwise.
  const std::string& reason() const { return reason_; }
  // Hands the descriptor to the caller (who closes it); the name is kept.
  int release_fd();
  // Writes all `n` bytes at the current position of the held descriptor;
  // false (errno set) on a short or failed write (a full disk, a file size
  // limit).
  bool write_all(const void* data, size_t n);
  // Closes the descriptor if still held, gives the file the target's mode
  // (or the default mode of a new file) and renames it over the target.
  // Returns false (errno set) on failure, after removing the file.
  bool commit();
  // Closes and removes the temporary file; no effect after commit.
  void discard();

 private:
  std::string target_, tmp_, reason_;
  int fd_ = -1;
  unsigned mode_ = 0;
};

}  // namespace orvane::audio
