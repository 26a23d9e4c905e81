/*
 * Binds NVRTC at the first call that finds a complete and recent enough library, and hands out
 * that one table from then on; available, api and version all go through try_load. The include
 * search uses the bound version too, to prefer the toolkit folder that matches the compiler over
 * the general ones.
 */
#include "cuda/nvrtc_dl.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane::nvrtc_dl {

namespace {

template <typename F>
bool bind(void* h, const char* sym, F& field) {
  // F is deduced from the table field, so the cast takes exactly that entry point's signature.
  field = reinterpret_cast<F>(dlsym(h, sym));
  return field != nullptr;
}

// All nine entry points of one library (or of the process), and a version
// this module can use.
bool bind_all(void* h, Api& a) {
  bool ok = bind(h, "nvrtcVersion", a.Version);
  ok = bind(h, "nvrtcGetErrorString", a.GetErrorString) && ok;
  ok = bind(h, "nvrtcCreateProgram", a.CreateProgram) && ok;
  ok = bind(h, "nvrtcDestroyProgram", a.DestroyProgram) && ok;
  ok = bind(h, "nvrtcCompileProgram", a.CompileProgram) && ok;
  ok = bind(h, "nvrtcGetProgramLogSize", a.GetProgramLogSize) && ok;
  ok = bind(h, "nvrtcGetProgramLog", a.GetProgramLog) && ok;
  ok = bind(h, "nvrtcGetCUBINSize", a.GetCUBINSize) && ok;
  ok = bind(h, "nvrtcGetCUBIN", a.GetCUBIN) && ok;
  if (!ok) return false;
  int major = 0, minor = 0;
  // Version is called only once all pointers are known to be set; an 11.x library is refused here.
  return a.Version(&major, &minor) == NVRTC_SUCCESS && major >= kMinMajor;
}

}  // namespace

const Api* try_load() {
  static Api a;
  static bool ok = false;
  if (ok) return &a;
  // dlopen with a null name returns the running process itself, so an NVRTC already loaded with
  // global symbols wins over the files.
  const char* names[] = {nullptr, "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so"};
  for (const char* name : names) {
    void* h = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
    if (!h) continue;
    // Filled apart from the shared table, so a partly bound library never reaches it.
    Api cand;
    if (bind_all(h, cand)) {
      a = cand;
      ok = true;
      // The handle is deliberately left open: the table points into the library.
      return &a;
    }
    dlclose(h);  // a rejected candidate stays unloaded
  }
  a = Api{};
  return nullptr;
}

bool available() { return try_load() != nullptr; }

const Api& api() {
  const Api* a = try_load();
  if (!a)
    throw std::runtime_error(
        "NVRTC is not available (libnvrtc.so.13 or libnvrtc.so.12 not found); it is needed to "
        "compile CUDA kernels that are not in the kernel cache");
  return *a;
}

void version(int& major, int& minor) {
  major = minor = 0;
  const Api* a = try_load();
  if (!a) return;
  a->Version(&major, &minor);
}

}  // namespace orvane::nvrtc_dl

namespace {

bool env(const char* name, std::string& out) {
  const char* v = std::getenv(name);
  if (!v) return false;
  out = v;  // copied at once: nothing keeps a pointer into the environment
  return true;
}

}  // namespace

// ORVANE_CUDA_INCLUDE is taken as it stands, while the CUDA_* variables name a toolkit root and
// get "/include" appended.
std::string cuda_toolkit_include() {
  std::string v;
  if (env("ORVANE_CUDA_INCLUDE", v)) return v;
  int major = 0, minor = 0;
  orvane::nvrtc_dl::version(major, minor);
  if (major > 0) {
    char name[64];
    // Version 12.4 looks for CUDA_PATH_V12_4, then for /usr/local/cuda-12.4/include.
    std::snprintf(name, sizeof name, "CUDA_PATH_V%d_%d", major, minor);
    if (env(name, v)) return v + "/include";
    char dir[96];
    std::snprintf(dir, sizeof dir, "/usr/local/cuda-%d.%d/include", major, minor);
    std::error_code ec;  // a folder that cannot be searched counts as absent
    if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return dir;
  }
  if (env("CUDA_PATH", v)) return v + "/include";
  if (env("CUDA_HOME", v)) return v + "/include";
  return "/usr/local/cuda/include";
}
