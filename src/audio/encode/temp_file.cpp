#include "audio/encode/temp_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::audio {
namespace {

// The process umask without changing it (umask() itself is not thread-safe
// to query); falls back to the common 022.
unsigned current_umask() {
  FILE* f = std::fopen("/proc/self/status", "r");
  unsigned mask = 022;
  if (!f) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Umask:", 6) == 0) {
      mask = static_cast<unsigned>(std::strtoul(line + 6, nullptr, 8));
      break;
    }
  }
  std::fclose(f);
  return mask;
}

}  // namespace

bool TempFile::create(const std::string& target, bool allow_in_place) {
  discard();
  errno = 0;
  // Write next to the file a symlink points at, so that the rename replaces
  // the real file and keeps the link.
  std::string real = target;
  if (char* rp = ::realpath(target.c_str(), nullptr)) {
    real = rp;
    std::free(rp);
  }
  const size_t slash = real.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : real.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
  const size_t dot = base.rfind('.');
  const std::string ext = (dot == std::string::npos || dot == 0) ? std::string() : base.substr(dot);
  std::string templ = dir + "." + base + ".part-XXXXXX" + ext;
  const int fd = ::mkostemps(templ.data(), static_cast<int>(ext.size()), O_CLOEXEC);
  if (fd < 0) {
    if (!allow_in_place || (errno != EACCES && errno != EPERM)) return false;
    const int direct = ::open(real.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (direct < 0) return false;
    fd_ = direct;
    tmp_ = real;
    target_ = real;
    direct_ = true;
    return true;
  }
  struct stat st;
  if (::stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    mode_ = st.st_mode & 07777;
  else
    mode_ = 0666u & ~current_umask();
  fd_ = fd;
  tmp_ = templ;
  target_ = real;
  return true;
}

int TempFile::release_fd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool TempFile::commit() {
  if (tmp_.empty()) return false;
  if (direct_) {
    const bool ok = fd_ < 0 || ::close(fd_) == 0;
    fd_ = -1;
    tmp_.clear();
    direct_ = false;
    return ok;
  }
  bool ok = true;
  int err = 0;
  if (fd_ >= 0) {
    if (::fchmod(fd_, mode_) != 0) { ok = false; err = errno; }
    if (::close(fd_) != 0 && ok) { ok = false; err = errno; }
    fd_ = -1;
  } else if (::chmod(tmp_.c_str(), mode_) != 0) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp_.c_str(), target_.c_str()) != 0) { ok = false; err = errno; }
  if (!ok) {
    ::unlink(tmp_.c_str());
    errno = err;
  }
  tmp_.clear();
  return ok;
}

void TempFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty() && !direct_) ::unlink(tmp_.c_str());
  tmp_.clear();
  direct_ = false;
}

}  // namespace orvane::audio
