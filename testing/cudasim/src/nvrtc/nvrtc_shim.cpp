// NVRTC of the stand-in. Every program is compiled by the real NVRTC first,
// so it is checked as CUDA and its log is NVRTC's own; the same source is
// then built for the host, and that object, behind a small header, is the
// CUBIN handed out.
#include <dlfcn.h>
#include <nvrtc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../common/env.h"
#include "../common/image.h"
#include "host_build.h"

namespace {

// Entry points of the real library, to be called when ok is true; otherwise some may be null.
// There is no GetCUBIN here because nvrtcGetCUBIN hands out the host image instead.
struct Real {
  bool ok = false;
  const char* (*GetErrorString)(nvrtcResult);
  nvrtcResult (*Version)(int*, int*);
  nvrtcResult (*GetNumSupportedArchs)(int*);
  nvrtcResult (*GetSupportedArchs)(int*);
  nvrtcResult (*CreateProgram)(nvrtcProgram*, const char*, const char*, int, const char* const*,
                               const char* const*);
  nvrtcResult (*DestroyProgram)(nvrtcProgram*);
  nvrtcResult (*CompileProgram)(nvrtcProgram, int, const char* const*);
  nvrtcResult (*GetPTXSize)(nvrtcProgram, size_t*);
  nvrtcResult (*GetPTX)(nvrtcProgram, char*);
  nvrtcResult (*GetCUBINSize)(nvrtcProgram, size_t*);
  nvrtcResult (*GetLTOIRSize)(nvrtcProgram, size_t*);
  nvrtcResult (*GetLTOIR)(nvrtcProgram, char*);
  nvrtcResult (*GetProgramLogSize)(nvrtcProgram, size_t*);
  nvrtcResult (*GetProgramLog)(nvrtcProgram, char*);
  nvrtcResult (*AddNameExpression)(nvrtcProgram, const char*);
  nvrtcResult (*GetLoweredName)(nvrtcProgram, const char*, const char**);
};

template <class F>
bool bind(void* h, const char* name, F* f) {
  *f = reinterpret_cast<F>(dlsym(h, name));
  return *f != nullptr;
}

// Loads the library on first use, with call_once making concurrent first callers wait for the
// outcome. A failure is printed once and is final for the process: ok stays false and later calls
// do not try again.
const Real& real() {
  static Real r;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* env = cudasim::env_raw("CUDASIM_REAL_NVRTC");
    const char* path = env ? env : CUDASIM_REAL_NVRTC_PATH;
    // Local binding: the real library's names must not replace these.
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "cudasim: cannot load the real NVRTC %s: %s\n", path, dlerror());
      return;
    }
    // The chain stops at the first missing symbol and leaves the later pointers null, so a partly
    // bound table is not marked ok.
    r.ok = bind(h, "nvrtcGetErrorString", &r.GetErrorString) && bind(h, "nvrtcVersion", &r.Version) &&
           bind(h, "nvrtcGetNumSupportedArchs", &r.GetNumSupportedArchs) &&
           bind(h, "nvrtcGetSupportedArchs", &r.GetSupportedArchs) &&
           bind(h, "nvrtcCreateProgram", &r.CreateProgram) &&
           bind(h, "nvrtcDestroyProgram", &r.DestroyProgram) &&
           bind(h, "nvrtcCompileProgram", &r.CompileProgram) && bind(h, "nvrtcGetPTXSize", &r.GetPTXSize) &&
           bind(h, "nvrtcGetPTX", &r.GetPTX) && bind(h, "nvrtcGetCUBINSize", &r.GetCUBINSize) &&
           bind(h, "nvrtcGetLTOIRSize", &r.GetLTOIRSize) && bind(h, "nvrtcGetLTOIR", &r.GetLTOIR) &&
           bind(h, "nvrtcGetProgramLogSize", &r.GetProgramLogSize) &&
           bind(h, "nvrtcGetProgramLog", &r.GetProgramLog) &&
           bind(h, "nvrtcAddNameExpression", &r.AddNameExpression) &&
           bind(h, "nvrtcGetLoweredName", &r.GetLoweredName);
    if (!r.ok) std::fprintf(stderr, "cudasim: %s lacks NVRTC entry points\n", path);
  });
  return r;
}

// What the caller's nvrtcProgram handle really points to; the handle of the real library is kept
// inside. A compile clears image and host_log and then sets at most one of them, and the getters
// below choose their answer by which one is filled.
struct Program {
  nvrtcProgram real = nullptr;
  std::string source;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string image;     // set after a successful compile with a CUBIN
  std::string host_log;  // set when the host build failed
};

// Undoes the cast made in nvrtcCreateProgram, so it is valid just for handles created there.
// Passing one straight to the real library would hand it the wrong type of object.
Program* prog(nvrtcProgram p) { return reinterpret_cast<Program*>(p); }

// The compute capability named by the architecture option, as major*10+minor.
unsigned arch_of(int n, const char* const* opts) {
  // Used when no option names an architecture.
  unsigned arch = 75;
  for (int i = 0; i < n; ++i) {
    std::string o = opts[i];
    std::string v;
    // Handles "--gpu-architecture=compute_86" and the form with the value in the next option, for
    // either flag. When several are given, the last usable one wins.
    for (const char* flag : {"--gpu-architecture", "-arch"}) {
      const size_t len = std::strlen(flag);
      if (o.compare(0, len, flag) != 0) continue;
      if (o.size() > len && o[len] == '=') v = o.substr(len + 1);
      else if (o.size() == len && i + 1 < n) v = opts[i + 1];
    }
    const size_t u = v.find('_');
    if (u != std::string::npos) {
      // The number after the first underscore is taken and atoi stops at a letter, so "compute_86"
      // gives 86 and "sm_90a" gives 90.
      const int x = std::atoi(v.c_str() + u + 1);
      if (x > 0) arch = static_cast<unsigned>(x);
    }
  }
  return arch;
}

// Under CUDASIM_SOURCE_DIR, every program's text as the caller gave it, in
// `<hash>.cu` of that folder, written before anything compiles it: a
// measurement can take the texts of a run it stops early.
void keep_source(const char* src) {
  const char* dir = cudasim::env_raw("CUDASIM_SOURCE_DIR");
  if (!dir || !*dir) return;
  uint64_t h = 1469598103934665603ull;
  // The unsigned cast keeps bytes above 0x7f from being sign-extended into the hash. Equal texts
  // get equal names, so a program created twice is written to the same file.
  for (const char* c = src; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  char name[32];
  std::snprintf(name, sizeof name, "/%016llx.cu", static_cast<unsigned long long>(h));
  // The folder is not created here, and a file that cannot be opened is skipped: keeping the text
  // must not make the program fail.
  if (FILE* f = std::fopen((std::string(dir) + name).c_str(), "wb")) {
    std::fputs(src, f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" {

// Returns from the function it is used in, so it stands first in each entry point that returns an
// nvrtcResult, before any pointer of the table is used.
#define CUDASIM_NEED_REAL() \
  if (!real().ok) return NVRTC_ERROR_INTERNAL_ERROR

const char* nvrtcGetErrorString(nvrtcResult result) {
  return real().ok ? real().GetErrorString(result) : "NVRTC_ERROR unknown";
}

nvrtcResult nvrtcVersion(int* major, int* minor) {
  CUDASIM_NEED_REAL();
  return real().Version(major, minor);
}

nvrtcResult nvrtcGetNumSupportedArchs(int* n) {
  CUDASIM_NEED_REAL();
  return real().GetNumSupportedArchs(n);
}

nvrtcResult nvrtcGetSupportedArchs(int* archs) {
  CUDASIM_NEED_REAL();
  return real().GetSupportedArchs(archs);
}

// Creates the real program first and wraps it after that succeeds, so on an error *out is
// untouched and nothing has to be freed. Source and headers are copied because the host build
// needs them at compile time, when the caller's buffers may be gone.
nvrtcResult nvrtcCreateProgram(nvrtcProgram* out, const char* src, const char* name, int numHeaders,
                               const char* const* headers, const char* const* includeNames) {
  CUDASIM_NEED_REAL();
  if (!out || !src) return NVRTC_ERROR_INVALID_INPUT;
  keep_source(src);
  nvrtcProgram r = nullptr;
  if (nvrtcResult e = real().CreateProgram(&r, src, name, numHeaders, headers, includeNames)) return e;
  Program* p = new Program;
  p->real = r;
  p->source = src;
  // Stored as include name, then text, the order start_host_build expects. Entries lacking either
  // are left out of the host build.
  for (int i = 0; i < numHeaders; ++i)
    if (headers && includeNames && headers[i] && includeNames[i])
      p->headers.emplace_back(includeNames[i], headers[i]);
  *out = reinterpret_cast<nvrtcProgram>(p);
  return NVRTC_SUCCESS;
}

// The wrapper is freed and the caller's handle cleared even when the real library reports an
// error, which is still returned.
nvrtcResult nvrtcDestroyProgram(nvrtcProgram* pp) {
  CUDASIM_NEED_REAL();
  if (!pp || !*pp) return NVRTC_ERROR_INVALID_PROGRAM;
  Program* p = prog(*pp);
  nvrtcResult e = real().DestroyProgram(&p->real);
  delete p;
  *pp = nullptr;
  return e;
}

// The real compile decides first: its error is returned unchanged and the host build is cancelled.
// Each path after start_host_build must finish or cancel the job, or the compiler is left unreaped
// and its temporary files stay behind.
nvrtcResult nvrtcCompileProgram(nvrtcProgram pp, int numOptions, const char* const* options) {
  CUDASIM_NEED_REAL();
  if (!pp) return NVRTC_ERROR_INVALID_PROGRAM;
  Program* p = prog(pp);
  // Drops the results of an earlier compile, so a failed one cannot leave an old image or log to
  // be handed out.
  p->image.clear();
  p->host_log.clear();
  // The host compiler runs while the real NVRTC compiles.
  std::vector<std::string> opts;
  for (int i = 0; i < numOptions; ++i) opts.emplace_back(options[i]);
  cudasim::HostBuildJob job = cudasim::start_host_build(p->source, opts, p->headers);
  if (nvrtcResult e = real().CompileProgram(p->real, numOptions, options)) {
    cudasim::cancel_host_build(job);
    return e;
  }
  size_t cubin = 0;
  // The image stays empty here, so nvrtcGetCUBINSize passes the question to the real library and
  // nvrtcGetCUBIN refuses.
  if (real().GetCUBINSize(p->real, &cubin) != NVRTC_SUCCESS || cubin == 0) {
    cudasim::cancel_host_build(job);
    return NVRTC_SUCCESS;  // a virtual architecture: PTX only, as with the real one
  }
  cudasim::HostBuild b = cudasim::finish_host_build(job);
  // The real log would show a success, so the host compiler's output is kept in host_log, which
  // the log getters prefer.
  if (!b.ok) {
    p->host_log = "cudasim: the program compiles for the device but its host build failed:\n" + b.log;
    return NVRTC_ERROR_COMPILATION;
  }
  cudasim::ImageHeader h;
  std::memcpy(h.magic, cudasim::kImageMagic, sizeof h.magic);
  h.arch = arch_of(numOptions, options);
  h.reserved = 0;
  // Size and checksum cover the object alone, not the header in front of it.
  h.object_size = b.object.size();
  h.checksum = cudasim::image_checksum(b.object.data(), b.object.size());
  p->image.assign(reinterpret_cast<const char*>(&h), sizeof h);
  p->image += b.object;
  return NVRTC_SUCCESS;
}

// The size counts the terminating zero, which nvrtcGetProgramLog copies too; the two must agree
// because the caller allocates by this number.
nvrtcResult nvrtcGetProgramLogSize(nvrtcProgram pp, size_t* n) {
  CUDASIM_NEED_REAL();
  if (!pp || !n) return NVRTC_ERROR_INVALID_INPUT;
  Program* p = prog(pp);
  if (!p->host_log.empty()) {
    *n = p->host_log.size() + 1;
    return NVRTC_SUCCESS;
  }
  return real().GetProgramLogSize(p->real, n);
}

nvrtcResult nvrtcGetProgramLog(nvrtcProgram pp, char* log) {
  CUDASIM_NEED_REAL();
  if (!pp || !log) return NVRTC_ERROR_INVALID_INPUT;
  Program* p = prog(pp);
  if (!p->host_log.empty()) {
    std::memcpy(log, p->host_log.c_str(), p->host_log.size() + 1);
    return NVRTC_SUCCESS;
  }
  return real().GetProgramLog(p->real, log);
}

// After a successful host build this is header plus object, not the size of the real CUBIN, so it
// matches what nvrtcGetCUBIN copies.
nvrtcResult nvrtcGetCUBINSize(nvrtcProgram pp, size_t* n) {
  CUDASIM_NEED_REAL();
  if (!pp || !n) return NVRTC_ERROR_INVALID_INPUT;
  Program* p = prog(pp);
  if (p->image.empty()) return real().GetCUBINSize(p->real, n);
  *n = p->image.size();
  return NVRTC_SUCCESS;
}

nvrtcResult nvrtcGetCUBIN(nvrtcProgram pp, char* cubin) {
  CUDASIM_NEED_REAL();
  if (!pp || !cubin) return NVRTC_ERROR_INVALID_INPUT;
  Program* p = prog(pp);
  // Empty before a compile, after a failed one, and after one that gave PTX alone.
  if (p->image.empty()) return NVRTC_ERROR_INVALID_PROGRAM;
  std::memcpy(cubin, p->image.data(), p->image.size());
  return NVRTC_SUCCESS;
}

// PTX comes from the real library even when a host image exists, so it describes the device build
// of the same source.
nvrtcResult nvrtcGetPTXSize(nvrtcProgram pp, size_t* n) {
  CUDASIM_NEED_REAL();
  if (!pp) return NVRTC_ERROR_INVALID_PROGRAM;
  return real().GetPTXSize(prog(pp)->real, n);
}

nvrtcResult nvrtcGetPTX(nvrtcProgram pp, char* ptx) {
  CUDASIM_NEED_REAL();
  if (!pp) return NVRTC_ERROR_INVALID_PROGRAM;
  return real().GetPTX(prog(pp)->real, ptx);
}

nvrtcResult nvrtcGetLTOIRSize(nvrtcProgram pp, size_t* n) {
  CUDASIM_NEED_REAL();
  if (!pp) return NVRTC_ERROR_INVALID_PROGRAM;
  return real().GetLTOIRSize(prog(pp)->real, n);
}

nvrtcResult nvrtcGetLTOIR(nvrtcProgram pp, char* out) {
  CUDASIM_NEED_REAL();
  if (!pp) return NVRTC_ERROR_INVALID_PROGRAM;
  return real().GetLTOIR(prog(pp)->real, out);
}

// Has to be called before nvrtcCompileProgram, as NVRTC requires. The expression goes to the real
// program and is not recorded for the host build.
nvrtcResult nvrtcAddNameExpression(nvrtcProgram pp, const char* name) {
  CUDASIM_NEED_REAL();
  if (!pp) return NVRTC_ERROR_INVALID_PROGRAM;
  return real().AddNameExpression(prog(pp)->real, name);
}

// The name is the one the real compile produced. The string belongs to the real program, so it is
// valid until nvrtcDestroyProgram.
nvrtcResult nvrtcGetLoweredName(nvrtcProgram pp, const char* name, const char** lowered) {
  CUDASIM_NEED_REAL();
  if (!pp) return NVRTC_ERROR_INVALID_PROGRAM;
  return real().GetLoweredName(prog(pp)->real, name, lowered);
}

}  // extern "C"
