// Modules: an image is a kernel object built for the host, loaded from
// memory with the dynamic loader.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "../common/image.h"
#include "executor.h"
#include "state.h"

using namespace cudasim;

namespace {

constexpr int kStaticSmemLimit = 49152;

struct TlsQuery {
  size_t modid;
  size_t size;
};

// Returning 0 makes dl_iterate_phdr go on to the next loaded object and 1 ends the walk, so the
// size comes from the one object with the wanted TLS module id.
int tls_size_cb(dl_phdr_info* info, size_t, void* data) {
  TlsQuery* q = static_cast<TlsQuery*>(data);
  if (info->dlpi_tls_modid != q->modid) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_TLS) q->size = info->dlpi_phdr[i].p_memsz;
  return 1;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Nothing is registered until the image has been checked, loaded and bound, so a refused image
// leaves the driver's sets and *out untouched.
CUresult load(CUmodule* out, const void* image) {
  if (!out || !image) return CUDA_ERROR_INVALID_VALUE;
  CUcontext c;
  if (CUresult r = need_ctx(&c)) return r;
  ImageHeader h;
  if (!image_header(image, &h)) return CUDA_ERROR_INVALID_IMAGE;
  // The arch number is ten times the major plus the minor version: 86 is accepted by a device of
  // 8.6 or 8.9 and refused by one of 8.0 or 9.0.
  const DeviceModel& dev = driver().devices[c->device];
  // A binary runs on its own major capability at the same or a later minor.
  if (static_cast<int>(h.arch) / 10 != dev.cc_major || static_cast<int>(h.arch) % 10 > dev.cc_minor)
    return CUDA_ERROR_NO_BINARY_FOR_GPU;

  const char* body = static_cast<const char*>(image) + sizeof(ImageHeader);
  if (image_checksum(body, h.object_size) != h.checksum) return CUDA_ERROR_INVALID_IMAGE;
  // The loader tells objects apart by path, so every image gets a file
  // name of its own; the file goes away once mapped.
  static std::atomic<unsigned long> counter{0};
  const char* tmpdir = std::getenv("TMPDIR");
  // The counter keeps names apart even after earlier files are unlinked. mkstemps fills in the six
  // X's, and its argument 3 is the length of ".so".
  std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/cudasim-" +
                     std::to_string(getpid()) + "-" + std::to_string(counter++) + "-XXXXXX.so";
  const int fd = mkstemps(&path[0], 3);
  if (fd < 0) return CUDA_ERROR_OUT_OF_MEMORY;
  const bool written = write_all(fd, body, h.object_size);
  close(fd);
  void* handle = written ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  // Runs after a failed load as well, so no file is left behind; a mapped object stays usable once
  // its name is gone.
  unlink(path.c_str());
  if (!handle) {
    if (written) std::fprintf(stderr, "cudasim: cannot load kernel image: %s\n", dlerror());
    return CUDA_ERROR_INVALID_IMAGE;
  }
  // The object receives the runtime table through its bind function and answers with its kernel
  // list. A missing symbol, a null answer or another ABI version closes it again.
  auto bind = reinterpret_cast<cudasim_bind_fn>(dlsym(handle, CUDASIM_BIND_SYMBOL));
  const ModuleInfo* info = bind ? bind(&kernel_runtime()) : nullptr;
  if (!info || info->abi != kAbiVersion) {
    dlclose(handle);
    return CUDA_ERROR_INVALID_IMAGE;
  }
  CUmodule m = new CUmod_st;
  m->ctx = c;
  m->handle = handle;
  m->arch = static_cast<int>(h.arch);
  size_t modid = 0;
  // Static shared memory is the object's thread-local segment, which gives each worker thread its
  // own copy. An id of 0 means that the object has no such segment.
  if (dlinfo(handle, RTLD_DI_TLS_MODID, &modid) == 0 && modid) {
    TlsQuery q{modid, 0};
    dl_iterate_phdr(tls_size_cb, &q);
    m->tls_modid = modid;
    m->static_smem = q.size;
  }
  Driver& d = driver();
  // Held over the whole registration, so other threads that take the lock see the module together
  // with all its functions.
  std::lock_guard<std::mutex> lk(d.mu);
  for (int i = 0; i < info->count; ++i) {
    const KernelInfo& k = info->kernels[i];
    CUfunction f = new CUfunc_st;
    f->mod = m;
    f->info = &k;
    // The ceiling equals the executor's slot count: a kernel limit of 256 stays, while 0 or 5000
    // becomes 1024.
    f->max_threads = k.max_threads > 0 ? std::min(k.max_threads, 1024) : 1024;
    // By default dynamic shared memory gets what static use leaves of the limit: 8192 static bytes
    // leave 40960, and 50000 leave 0.
    f->max_dyn_smem = std::max(0, kStaticSmemLimit - static_cast<int>(m->static_smem));
    m->functions[k.name] = f;
    d.functions.insert(f);
  }
  d.modules.insert(m);
  *out = m;
  return CUDA_SUCCESS;
}

CUresult live_function(CUfunction f) { return live_handle(&Driver::functions, f); }

}  // namespace

extern "C" {

CUresult CUDAAPI cuModuleLoadData(CUmodule* module, const void* image) { return load(module, image); }

CUresult CUDAAPI cuModuleLoadDataEx(CUmodule* module, const void* image, unsigned int, CUjit_option*,
                                    void**) {
  return load(module, image);
}

CUresult CUDAAPI cuModuleLoadFatBinary(CUmodule* module, const void* fatCubin) {
  return load(module, fatCubin);
}

// The erase doubles as the liveness test, so m is dereferenced only once it is known to be
// registered, and a second unload gets an invalid-handle error. Function handles of the module die
// with it.
CUresult CUDAAPI cuModuleUnload(CUmodule m) {
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  {
    std::lock_guard<std::mutex> lk(d.mu);
    if (!d.modules.erase(m)) return CUDA_ERROR_INVALID_HANDLE;
    for (auto& kv : m->functions) {
      d.functions.erase(kv.second);
      delete kv.second;
    }
  }
  dlclose(m->handle);
  delete m;
  return CUDA_SUCCESS;
}

// The handle belongs to the module: asking again for the same name returns the same pointer, and
// unloading deletes it.
CUresult CUDAAPI cuModuleGetFunction(CUfunction* hfunc, CUmodule m, const char* name) {
  if (!hfunc || !name) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  if (!d.modules.count(m)) return CUDA_ERROR_INVALID_HANDLE;
  auto it = m->functions.find(name);
  if (it == m->functions.end()) return CUDA_ERROR_NOT_FOUND;
  *hfunc = it->second;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction f) {
  if (!pi) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = live_function(f)) return r;
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *pi = f->max_threads; break;
    case CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES: *pi = static_cast<int>(f->mod->static_smem); break;
    case CU_FUNC_ATTRIBUTE_CONST_SIZE_BYTES: *pi = 0; break;
    case CU_FUNC_ATTRIBUTE_LOCAL_SIZE_BYTES: *pi = 0; break;
    case CU_FUNC_ATTRIBUTE_NUM_REGS: *pi = 32; break;
    case CU_FUNC_ATTRIBUTE_PTX_VERSION: *pi = f->mod->arch; break;
    case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *pi = f->mod->arch; break;
    case CU_FUNC_ATTRIBUTE_CACHE_MODE_CA: *pi = 0; break;
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: *pi = f->max_dyn_smem; break;
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT: *pi = -1; break;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuFuncSetAttribute(CUfunction f, CUfunction_attribute attrib, int value) {
  if (CUresult r = live_function(f)) return r;
  if (attrib == CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT)
    return (value >= -1 && value <= 100) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
  if (attrib != CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES) return CUDA_ERROR_INVALID_VALUE;
  const int optin = driver().devices[f->mod->ctx->device].smem_optin;
  // Static and dynamic use together must fit the opt-in limit: with 65536 allowed and 16384
  // static, value may reach 49152. Adding in long keeps a large value from overflowing int.
  if (value < 0 || static_cast<long>(value) + static_cast<long>(f->mod->static_smem) > optin)
    return CUDA_ERROR_INVALID_VALUE;
  f->max_dyn_smem = value;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuFuncSetCacheConfig(CUfunction f, CUfunc_cache) { return live_function(f); }

}  // extern "C"
