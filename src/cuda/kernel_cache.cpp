/*
 * Looks for a kernel in stages of rising cost: cached_fn's map, compile_source's map, the kernel
 * file, then a compilation. A function found late is entered in the maps passed on the way, and a
 * throw leaves them unchanged, so the next call tries again. Both maps are guarded by g_mu, which
 * has to be recursive because cached_fn still holds it when compile_source locks it. Modules that
 * yielded a function are not unloaded, which keeps the stored handles valid.
 */
#include "cuda/kernel_cache.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/disk_cache.h"
#include "cuda/nvrtc_dl.h"

namespace orvane::cuda {

namespace {

// Destroys the program on every way out of a compilation.
struct ProgramGuard {
  const nvrtc_dl::Api& nv;
  // Null until CreateProgram fills it, so leaving before that point destroys nothing.
  nvrtcProgram prog = nullptr;
  ~ProgramGuard() {
    if (prog) nv.DestroyProgram(&prog);
  }
};

// The identity a kernel file must carry: the capability, the name and a hash
// (with the published FNV-1a basis, unlike the file name's) of the source and
// of the options that do not depend on the NVRTC installation.
disk_cache::Identity identity_of(const std::string& source, const std::string& name, int major,
                                 int minor, const std::string& arch_opt, const char* std_opt) {
  disk_cache::Identity id;
  id.major = major;
  id.minor = minor;
  id.name = name;
  std::string all = source;
  // The zero bytes mark where one field ends: without them source "ab" with name "c" would hash
  // like source "a" with name "bc".
  all += '\0';
  all += name;
  all += '\0';
  all += arch_opt;
  all += '\0';
  all += std_opt;
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : all) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  id.source_hash = h;
  id.source_len = source.size();
  return id;
}

// The NVRTC fields of an identity, when NVRTC is bound.
void add_nvrtc(disk_cache::Identity& id, const nvrtc_dl::Api& nv) {
  id.with_nvrtc = true;
  nv.Version(&id.nvrtc_major, &id.nvrtc_minor);
  // The folder is part of the identity because other headers can give another kernel from the same
  // source.
  id.include_dir = cuda_toolkit_include();
}

// Reports failure as null instead of throwing, so that compile_source can fall back to compiling.
// On success the module handle is dropped but the module stays loaded, since the function lives
// inside it.
CUfunction load_cached(const std::vector<char>& image, const std::string& name) {
  CUmodule mod = nullptr;
  if (cuModuleLoadData(&mod, image.data()) != CUDA_SUCCESS) return nullptr;
  CUfunction fn = nullptr;
  if (cuModuleGetFunction(&fn, mod, name.c_str()) != CUDA_SUCCESS) {
    cuModuleUnload(mod);
    return nullptr;
  }
  return fn;
}

std::atomic<uint64_t> g_compiles{0};

}  // namespace

uint64_t nvrtc_compile_count() { return g_compiles.load(); }

// Key 0xabc on capability 8.6 gives "0000000000000abc_sm86.cubin"; the fixed 16 digits keep the
// names equally long.
std::string kernel_cache_path(uint64_t key, int major, int minor) {
  const std::string dir = disk_cache::kernels_dir();
  if (dir.empty()) return dir;
  char file[64];
  std::snprintf(file, sizeof file, "%016llx_sm%d%d.cubin", static_cast<unsigned long long>(key),
                major, minor);
  return dir + "/" + file;
}

CUfunction compile_source(CUdevice dev, const std::string& source, const std::string& name) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  static std::unordered_map<std::string, CUfunction> fns;
  // The device belongs in the key because a CUfunction is tied to the context its module was
  // loaded in. The full text is kept rather than a hash, so two sources cannot be mistaken for
  // each other.
  std::string skey = std::to_string(dev);
  skey += '\x01';
  skey += name;
  skey += '\x01';
  skey += source;
  auto hit = fns.find(skey);
  if (hit != fns.end()) return hit->second;

  int major = 0, minor = 0;
  ORVANE_CHECK(cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev));
  ORVANE_CHECK(cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev));
  // This hash covers only source and name. A kernel built by another NVRTC therefore has the same
  // path, fails the header match and is replaced by the write below.
  const uint64_t h = fnv1a(source + "\n" + name);
  const std::string path = kernel_cache_path(h, major, minor);

  char arch[48];
  std::snprintf(arch, sizeof arch, "--gpu-architecture=sm_%d%d", major, minor);
  const char* std_opt = "--std=c++14";
  disk_cache::Identity id = identity_of(source, name, major, minor, arch, std_opt);

  // Disk lookup.  Without NVRTC the NVRTC fields are not compared, so a kernel
  // already cached still loads.
  const nvrtc_dl::Api* bound = nvrtc_dl::try_load();
  if (bound) add_nvrtc(id, *bound);
  if (!path.empty()) {
    std::vector<char> image;
    if (disk_cache::read(path, id, image)) {
      // An image that matches its header but does not load is not an error: control falls through
      // to NVRTC.
      if (CUfunction fn = load_cached(image, name)) {
        fns.emplace(std::move(skey), fn);
        return fn;
      }
    }
  }

  const nvrtc_dl::Api& nv = nvrtc_dl::api();
  // Still unset only when the lookup above found no NVRTC and this second try did. The version
  // test, the include option and the stored header all read these fields, so they must be filled
  // here.
  if (!id.with_nvrtc) add_nvrtc(id, nv);
  // NVRTC 13 dropped the architectures below 7.5; say so instead of passing
  // on its bare option error.
  if (id.nvrtc_major >= 13 && major * 10 + minor < 75)
    throw std::runtime_error("orvane: NVRTC " + std::to_string(id.nvrtc_major) + "." +
                             std::to_string(id.nvrtc_minor) + " cannot compile for sm_" +
                             std::to_string(major) + std::to_string(minor) +
                             " (compute capability " + std::to_string(major) + "." +
                             std::to_string(minor) +
                             "); it supports compute capability 7.5 and newer");

  ProgramGuard guard{nv};
  // A reference into the guard, so the handle is owned from the moment CreateProgram writes it.
  nvrtcProgram& prog = guard.prog;
  ORVANE_CHECK(nv.CreateProgram(&prog, source.c_str(), (name + ".cu").c_str(), 0, nullptr, nullptr));
  const std::string inc = "-I" + id.include_dir;
  const char* opts[3] = {arch, std_opt, inc.c_str()};
  // Counted before the outcome is known: a failed compilation counts too.
  g_compiles.fetch_add(1);
  if (nv.CompileProgram(prog, 3, opts) != NVRTC_SUCCESS) {
    size_t log_size = 0;
    nv.GetProgramLogSize(prog, &log_size);
    std::string log(log_size, '\0');
    if (log_size) nv.GetProgramLog(prog, &log[0]);
    while (!log.empty() && log.back() == '\0') log.pop_back();
    throw std::runtime_error("orvane kernel compile failed:\n" + log);
  }
  size_t cubinSize = 0;
  ORVANE_CHECK(nv.GetCUBINSize(prog, &cubinSize));
  std::vector<char> cubin(cubinSize);
  ORVANE_CHECK(nv.GetCUBIN(prog, cubin.data()));

  disk_cache::write(path, id, cubin);

  CUmodule mod = nullptr;
  const CUresult lr = cuModuleLoadData(&mod, cubin.data());
  if (lr != CUDA_SUCCESS)
    throw std::runtime_error("cuModuleLoadData failed for " + name + " (" +
                             std::to_string(cubinSize) + "-byte cubin compiled for sm_" +
                             std::to_string(major) + std::to_string(minor) +
                             "): " + CudaErrorTraits<CUresult>::message(lr));
  CUfunction fn = nullptr;
  ORVANE_CHECK(cuModuleGetFunction(&fn, mod, name.c_str()));
  fns.emplace(std::move(skey), fn);
  return fn;
}

// Key "k", name "f" and device 0 make the route "k#f#d0". On a new route the source still goes
// through compile_source, so two routes that emit the same text under the same name share one
// function.
CUfunction cached_fn(const std::string& key, CUdevice dev, const std::function<std::string()>& emit,
                     const char* name) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  static std::unordered_map<std::string, CUfunction> cache;
  std::string route = key;
  route += "#";
  route += name;
  route += "#d";
  route += std::to_string(dev);
  auto hit = cache.find(route);
  if (hit != cache.end()) return hit->second;
  // Read once per process; setting the variable after the first new route has no effect. Only
  // routes missing from the map are printed.
  static const bool dbg = std::getenv("ORVANE_ROUTE_DEBUG") != nullptr;
  if (dbg) std::fprintf(stderr, "[orvane route] %s\n", route.c_str());
  const std::string source = emit();
  CUfunction fn = compile_source(dev, source, name);
  cache.emplace(std::move(route), fn);
  return fn;
}

}  // namespace orvane::cuda
