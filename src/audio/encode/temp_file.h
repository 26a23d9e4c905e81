// A file that replaces its target only when it is complete: it is written
// under a unique name in the target's directory and renamed over the target
// on commit, so a failed write never destroys an existing file.
#pragma once
#include <string>

namespace orvane::audio {

class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { discard(); }

  // Creates the temporary file next to `target`; its name ends with the
  // target's extension so that extension-based format detection still works.
  // Where the directory refuses new files but the target itself is writable,
  // the target is opened in place instead (it is then rewritten directly,
  // as without a temporary file).  Returns false (errno set) when neither
  // can be opened.
  bool create(const std::string& target, bool allow_in_place = true);
  int fd() const { return fd_; }
  const std::string& path() const { return tmp_; }
  // Hands the descriptor to the caller (who closes it); the name is kept.
  int release_fd();
  // Closes the descriptor if still held, gives the file the target's mode
  // (or the default mode of a new file) and renames it over the target.
  // Returns false (errno set) on failure, after removing the file.
  bool commit();
  // Closes and removes the temporary file; no effect after commit.
  void discard();

 private:
  std::string target_, tmp_;
  int fd_ = -1;
  unsigned mode_ = 0;
  bool direct_ = false;  // writing the target in place
};

}  // namespace orvane::audio
