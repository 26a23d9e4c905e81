#include "nvrtc_gate.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

namespace orvane {
namespace testing {

namespace {

// The few NVRTC entry points the gate calls, bound from the real library by
// absolute path (the CUDA stand-in may provide a library of the same name).
using Prog = void*;
struct Nvrtc {
  void* lib = nullptr;
  std::string why;
  int major = 0, minor = 0;
  int (*version)(int*, int*) = nullptr;
  int (*create)(Prog*, const char*, const char*, int, const char* const*, const char* const*) = nullptr;
  int (*compile)(Prog, int, const char* const*) = nullptr;
  int (*log_size)(Prog, size_t*) = nullptr;
  int (*log)(Prog, char*) = nullptr;
  int (*destroy)(Prog*) = nullptr;
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

const Nvrtc& nvrtc() {
  static const Nvrtc n = [] {
    Nvrtc r;
    const char* env = std::getenv("ORVANE_GATE_NVRTC");
    const std::string path = env && *env ? env : ORVANE_GATE_NVRTC_PATH;
    // Let the loader's own search answer the name "libnvrtc.so.13" first (the
    // stand-in when it is on the library path): the real library opened by
    // path below carries the same soname, and a later dlopen of that name by
    // the GPU runtime must not find it in its place.
    static void* by_name = dlopen("libnvrtc.so.13", RTLD_NOW | RTLD_LOCAL);
    (void)by_name;
    r.lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!r.lib) {
      r.why = "cannot load the real NVRTC " + path;
      return r;
    }
    if (!bind(r.lib, "nvrtcVersion", r.version) || !bind(r.lib, "nvrtcCreateProgram", r.create) ||
        !bind(r.lib, "nvrtcCompileProgram", r.compile) || !bind(r.lib, "nvrtcGetProgramLogSize", r.log_size) ||
        !bind(r.lib, "nvrtcGetProgramLog", r.log) || !bind(r.lib, "nvrtcDestroyProgram", r.destroy)) {
      r.why = "NVRTC entry points missing in " + path;
      dlclose(r.lib);
      r.lib = nullptr;
      return r;
    }
    r.version(&r.major, &r.minor);
    return r;
  }();
  return n;
}

std::string include_dir() {
  const char* env = std::getenv("ORVANE_GATE_INCLUDE");
  return env && *env ? env : ORVANE_GATE_INCLUDE;
}

std::string cache_path() {
  const char* env = std::getenv("ORVANE_GATE_CACHE");
  return env && *env ? env : ORVANE_GATE_CACHE;
}

std::uint64_t fnv1a(const std::string& s, std::uint64_t h = 1469598103934665603ull) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string key_of(const std::string& src) {
  const Nvrtc& n = nvrtc();
  std::string opts = "--std=c++14|-I" + include_dir() + "|" + std::to_string(n.major) + "." +
                     std::to_string(n.minor);
  for (const auto& a : gate_archs()) opts += "|" + a;
  // Two independent 64-bit hashes: a collision would let a failing text pass.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(fnv1a(src + opts)),
                static_cast<unsigned long long>(fnv1a(opts + src, 0x9e3779b97f4a7c15ull)));
  return buf;
}

std::mutex g_mu;

bool known_pass(const std::string& key) {
  std::ifstream in(cache_path());
  std::string line;
  while (std::getline(in, line))
    if (line == key) return true;
  return false;
}

void remember_pass(const std::string& key) {
  // One short append per line: concurrent test processes do not interleave.
  const int fd = ::open(cache_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = key + "\n";
  const ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;  // a lost line only costs a recompile
  ::close(fd);
}

}  // namespace

const std::vector<std::string>& gate_archs() {
  static const std::vector<std::string> archs{"sm_75", "sm_80", "sm_90"};
  return archs;
}

bool nvrtc_gate_ready(std::string* why) {
  const Nvrtc& n = nvrtc();
  if (why) *why = n.why;
  return n.lib != nullptr;
}

std::string nvrtc_compile_once(const std::string& src, const std::string& arch) {
  const Nvrtc& n = nvrtc();
  if (!n.lib) return n.why;
  Prog p = nullptr;
  if (n.create(&p, src.c_str(), "orvane_kernel.cu", 0, nullptr, nullptr) != 0) return "nvrtcCreateProgram failed";
  const std::string a = "--gpu-architecture=" + arch, inc = "-I" + include_dir();
  const char* opts[] = {a.c_str(), "--std=c++14", inc.c_str()};
  const int rc = n.compile(p, 3, opts);
  std::string log;
  size_t size = 0;
  if (rc != 0 && n.log_size(p, &size) == 0 && size > 1) {
    log.resize(size);
    n.log(p, &log[0]);
    log.resize(size - 1);
  }
  n.destroy(&p);
  if (rc == 0) return "";
  return "NVRTC error " + std::to_string(rc) + "\n" + log;
}

std::string nvrtc_gate(const std::string& src) {
  const Nvrtc& n = nvrtc();
  if (!n.lib) return n.why;
  const std::string key = key_of(src);
  std::lock_guard<std::mutex> lock(g_mu);
  if (known_pass(key)) return "";
  for (const auto& arch : gate_archs()) {
    const std::string err = nvrtc_compile_once(src, arch);
    if (!err.empty()) return arch + ": " + err;
  }
  remember_pass(key);
  return "";
}

}  // namespace testing
}  // namespace orvane
