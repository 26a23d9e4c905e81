#include "audio/encode/temp_file.h"

#include <cerrno>
#include <climits>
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

std::string dir_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// Where a write to `target` lands: the path itself, or for a symbolic link
// the path it names, followed link by link (also when the last one names a
// file that does not exist yet).  Empty on a loop of links.
std::string write_destination(const std::string& target) {
  std::string p = target;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return p;
    const std::string link(buf, static_cast<size_t>(n));
    p = link[0] == '/' ? link : dir_of(p) + link;
  }
  errno = ELOOP;
  return std::string();
}

}  // namespace

bool TempFile::create(const std::string& target) {
  discard();
  reason_.clear();
  errno = 0;
  const std::string real = write_destination(target);
  if (real.empty()) return false;
  struct stat st;
  const bool exists = ::stat(real.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or FIFO is never replaced by a regular file.
    reason_ = "not a regular file";
    errno = EINVAL;
    return false;
  }
  const std::string dir = dir_of(real);
  const std::string base = real.substr(dir.size());
  const size_t dot = base.rfind('.');
  const std::string ext = (dot == std::string::npos || dot == 0) ? std::string() : base.substr(dot);
  std::string templ = dir + "." + base + ".part-XXXXXX" + ext;
  const int fd = ::mkostemps(templ.data(), static_cast<int>(ext.size()), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // Rewriting the target in place would leave a stub behind on a later
    // failure; without a temporary file there is no safe way to write.
    if (exists && (err == EACCES || err == EPERM || err == EROFS || err == ENOSPC ||
                   err == EDQUOT))
      reason_ = std::string("no temporary file can be made beside it (") + std::strerror(err) +
                ")";
    errno = err;
    return false;
  }
  mode_ = exists ? (st.st_mode & 07777) : (0666u & ~current_umask());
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

bool TempFile::write_all(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t k = ::write(fd_, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = ENOSPC;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool TempFile::commit() {
  if (tmp_.empty()) return false;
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
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
  tmp_.clear();
}

}  // namespace orvane::audio
