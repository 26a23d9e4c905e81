/*
 * Keeps compiled kernel images in files under a per-user cache folder. kernels_dir picks and
 * checks the folder, write stores a header followed by the image, and read hands an image back
 * only when the header matches the wanted Identity and the image matches its stored size and hash.
 * header_of and read must agree field by field on order and width. Failures of the file system are
 * not thrown: they show as an empty path, a false result or a file that is not written.
 */
#include "cuda/disk_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cuda/kernel_cache.h"

namespace orvane::cuda::disk_cache {

namespace {

constexpr char kMagic[8] = {'O', 'R', 'V', 'K', 'E', 'R', 'N', 'L'};
// read refuses any other number, so raising it when the layout in header_of changes makes older
// files miss instead of being misread.
constexpr uint32_t kFormat = 1;

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();  // copied: no pointer into the environment is kept
}

bool route_debug() { return std::getenv("ORVANE_ROUTE_DEBUG") != nullptr; }

// Tells once per process, under ORVANE_ROUTE_DEBUG, why kernels are not kept.
void note_unused(const std::string& dir, const char* why) {
  static std::atomic<bool> said{false};
  // The flag is set only once debugging is on, and exchange lets a single thread print when
  // several arrive together.
  if (!route_debug() || said.exchange(true)) return;
  std::fprintf(stderr, "[orvane route] kernel disk cache not used: %s: %s\n", dir.c_str(), why);
}

bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The system temporary folder: the first of TMPDIR, TMP, TEMP, TEMPDIR that
// is set, else /tmp; empty when that is not an existing folder.
std::string temp_dir() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty also ends the search: the folder test fails and the later
    // names are not tried.
    if (v) {
      std::string d = v;
      return is_dir(d) ? d : std::string();
    }
  }
  return is_dir("/tmp") ? std::string("/tmp") : std::string();
}

std::string home_dir() {
  std::string h = env_value("HOME");
  if (!h.empty()) return h;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  // An entry that does not fit in buf makes the call fail, which counts as having no home. The
  // result points into buf and is copied into the returned string.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return std::string();
}

// Without trailing slashes, which would make the link test follow a link.
std::string trimmed(std::string d) {
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

// The first usable source wins: ORVANE_CACHE_DIR as given, then XDG_CACHE_HOME if absolute, then
// the home folder, then the temporary folder. "/x/" in XDG_CACHE_HOME gives "/x/orvane". The
// temporary folder is shared between users, so the name there carries the effective user id.
std::string cache_root() {
  std::string r = env_value("ORVANE_CACHE_DIR");
  if (!r.empty()) return trimmed(r);
  r = env_value("XDG_CACHE_HOME");
  if (!r.empty() && r[0] == '/') return trimmed(r) + "/orvane";
  const std::string home = home_dir();
  if (!home.empty()) return trimmed(home) + "/.cache/orvane";
  const std::string tmp = temp_dir();
  if (tmp.empty()) return std::string();
  return trimmed(tmp) + "/orvane_cache-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

// mkdir -p; new folders are private to the user.
void make_dirs(const std::string& path) {
  // Starts at 1 to step over a leading slash: "/a/b" makes "/a", then "/a/b". Results of mkdir are
  // ignored because existing folders fail too; unsafe_reason, run afterwards, finds a folder that
  // is still absent.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      const std::string part = path.substr(0, pos);
      if (!part.empty() && part.back() != '/') mkdir(part.c_str(), 0700);
    }
  }
}

// A folder is used only when it is a real folder (not a link) of this user
// that nobody else can write to.
const char* unsafe_reason(const std::string& dir) {
  struct stat st;
  // lstat looks at the entry itself; stat would follow a link and the next test could never see
  // one.
  if (lstat(dir.c_str(), &st) != 0) return "cannot be created";
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != geteuid()) return "is owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
  return nullptr;
}

void put(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
template <typename T>
void put_val(std::string& out, T v) {
  // Copies the value's bytes in the machine's own byte order. Writing field by field keeps struct
  // padding out of the file.
  put(out, &v, sizeof v);
}

// A cursor over bytes it does not own; the buffer must outlive it. Lengths are compared with left
// before anything is copied, so a failed step leaves the cursor where it was.
struct Reader {
  const char* p;
  size_t left;
  bool take(void* dst, size_t n) {
    if (n > left) return false;
    std::memcpy(dst, p, n);
    p += n;
    left -= n;
    return true;
  }
  template <typename T>
  bool val(T& v) {
    return take(&v, sizeof v);
  }
  bool str(std::string& s, uint32_t n) {
    if (n > left) return false;
    s.assign(p, n);
    p += n;
    left -= n;
    return true;
  }
};

// Both string lengths come before the strings so that read knows how much to take, and the image
// size and hash come last, directly before the image. The fixed fields take 68 bytes; a 4-byte
// name and a 12-byte include folder make a header of 84.
std::string header_of(const Identity& id, const std::vector<char>& image) {
  std::string h;
  put(h, kMagic, sizeof kMagic);
  put_val<uint32_t>(h, kFormat);
  put_val<int32_t>(h, id.major);
  put_val<int32_t>(h, id.minor);
  put_val<uint64_t>(h, id.source_hash);
  put_val<uint64_t>(h, id.source_len);
  put_val<int32_t>(h, id.nvrtc_major);
  put_val<int32_t>(h, id.nvrtc_minor);
  put_val<uint32_t>(h, static_cast<uint32_t>(id.name.size()));
  put_val<uint32_t>(h, static_cast<uint32_t>(id.include_dir.size()));
  put(h, id.name.data(), id.name.size());
  put(h, id.include_dir.data(), id.include_dir.size());
  put_val<uint64_t>(h, image.size());
  put_val<uint64_t>(h, fnv1a_bytes(image.data(), image.size()));
  return h;
}

bool read_whole(int fd, std::vector<char>& buf, size_t n) {
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // 0 means the file ended before n bytes, for example because it shrank after its size was
    // taken.
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool write_whole(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // A write may take only part of the bytes, so the loop goes on from where it stopped.
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string kernels_dir() {
  const std::string root = cache_root();
  if (root.empty()) {
    note_unused("(temporary folder)", "no home folder and no usable temporary folder");
    return std::string();
  }
  // The root is checked before anything is made inside it.
  make_dirs(root);
  if (const char* why = unsafe_reason(root)) {
    note_unused(root, why);
    return std::string();
  }
  const std::string dir = root + "/kernels";
  mkdir(dir.c_str(), 0700);
  if (const char* why = unsafe_reason(dir)) {
    note_unused(dir, why);
    return std::string();
  }
  return dir;
}

bool read(const std::string& path, const Identity& want, std::vector<char>& image) {
  // O_NOFOLLOW refuses a link as the last path component. O_NONBLOCK keeps the open from waiting
  // on a FIFO, which the regular-file test below then rejects.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::vector<char> buf;
  struct stat st;
  // The order matters: the size is bounded before read_whole allocates that many bytes.
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                  st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= kMaxFileBytes &&
                  read_whole(fd, buf, static_cast<size_t>(st.st_size));
  close(fd);
  if (!ok) return false;

  Reader r{buf.data(), buf.size()};
  char magic[sizeof kMagic];
  uint32_t format = 0, name_len = 0, inc_len = 0;
  int32_t major = 0, minor = 0, nv_major = 0, nv_minor = 0;
  uint64_t src_hash = 0, src_len = 0, img_size = 0, img_hash = 0;
  std::string name, inc;
  if (!r.take(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0) return false;
  if (!r.val(format) || format != kFormat) return false;
  if (!r.val(major) || !r.val(minor) || !r.val(src_hash) || !r.val(src_len) || !r.val(nv_major) ||
      !r.val(nv_minor) || !r.val(name_len) || !r.val(inc_len) || !r.str(name, name_len) ||
      !r.str(inc, inc_len) || !r.val(img_size) || !r.val(img_hash))
    return false;
  if (major != want.major || minor != want.minor || name != want.name ||
      src_hash != want.source_hash || src_len != want.source_len)
    return false;
  // The NVRTC version and include folder count only when the caller asks for them; otherwise a
  // file that differs in these alone is still accepted.
  if (want.with_nvrtc && (nv_major != want.nvrtc_major || nv_minor != want.nvrtc_minor ||
                          inc != want.include_dir))
    return false;
  // What is left after the header must be exactly the image, so a cut file and one with extra
  // bytes both miss. With an 84-byte header, a file of 1084 bytes must record 1000.
  if (img_size == 0 || img_size != r.left) return false;
  if (fnv1a_bytes(r.p, r.left) != img_hash) return false;
  // Assigned only after the last test, so a miss leaves the caller's vector unchanged.
  image.assign(r.p, r.p + r.left);
  return true;
}

void write(const std::string& path, const Identity& id, const std::vector<char>& image) {
  if (path.empty() || image.empty()) return;
  const std::string header = header_of(id, image);
  // The temporary file sits beside the target, so the rename stays within one file system and
  // readers find either the old file or the complete new one.
  std::string tmpl = path + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  // mkostemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // buffer.
  name.push_back('\0');
  const int fd = mkostemp(name.data(), O_CLOEXEC);  // new name, 0600, never an existing link
  if (fd < 0) return;
  bool ok = write_whole(fd, header.data(), header.size()) &&
            write_whole(fd, image.data(), image.size());
  // close stands first so that it runs even after a failed write, and its own error also discards
  // the file.
  ok = (close(fd) == 0) && ok;
  if (!ok || std::rename(name.data(), path.c_str()) != 0) unlink(name.data());
}

}  // namespace orvane::cuda::disk_cache
