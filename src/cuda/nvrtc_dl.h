// NVRTC bound at run time (the module does not link it) and the search for
// the CUDA header folder handed to NVRTC.
#pragma once
#include <nvrtc.h>

#include <cstddef>
#include <string>

namespace orvane::nvrtc_dl {

struct Api {
  nvrtcResult (*Version)(int*, int*) = nullptr;
  const char* (*GetErrorString)(nvrtcResult) = nullptr;
  nvrtcResult (*CreateProgram)(nvrtcProgram*, const char*, const char*, int, const char* const*,
                               const char* const*) = nullptr;
  nvrtcResult (*DestroyProgram)(nvrtcProgram*) = nullptr;
  nvrtcResult (*CompileProgram)(nvrtcProgram, int, const char* const*) = nullptr;
  nvrtcResult (*GetProgramLogSize)(nvrtcProgram, size_t*) = nullptr;
  nvrtcResult (*GetProgramLog)(nvrtcProgram, char*) = nullptr;
  nvrtcResult (*GetCUBINSize)(nvrtcProgram, size_t*) = nullptr;
  nvrtcResult (*GetCUBIN)(nvrtcProgram, char*) = nullptr;
};

// Oldest NVRTC major version accepted.
constexpr int kMinMajor = 12;

// The bound table, or null.  Searches the running process, then
// "libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so"; a failure is not
// remembered, so an NVRTC installed later is found by a later call.
const Api* try_load();
bool available();
// The bound table; std::runtime_error when NVRTC cannot be loaded.
const Api& api();
// (major, minor) of the bound NVRTC, (0, 0) when none can be bound.
void version(int& major, int& minor);

}  // namespace orvane::nvrtc_dl

// The folder given to NVRTC after "-I"; evaluated afresh at every call.
std::string cuda_toolkit_include();
