/*
 * Turns driver and NVRTC status codes into text and builds the one-line error that a failed check
 * throws. The check macros in the header reach cuda_check_fail, which throws exactly what
 * cuda_check_message returns. A caller that needs another exception type can take the text alone,
 * as dev_alloc does for its out-of-memory error.
 */
#include "cuda/check.h"

#include <cstring>
#include <stdexcept>

#include "cuda/nvrtc_dl.h"

namespace orvane {

std::string CudaErrorTraits<CUresult>::message(CUresult code) {
  const char* s = nullptr;
  if (cuGetErrorString(code, &s) != CUDA_SUCCESS || !s) return "unknown CUDA driver error";
  return s;
}

std::string CudaErrorTraits<nvrtcResult>::message(nvrtcResult code) {
  const nvrtc_dl::Api* a = nvrtc_dl::try_load();
  // Without a loaded API table there is nothing to ask for a text, so the numeric code is reported
  // instead.
  const char* s = a ? a->GetErrorString(code) : nullptr;
  if (!s) return "NVRTC error " + std::to_string(static_cast<int>(code));
  return s;
}

namespace {

// "src/cuda/context.cpp" -> "src/cuda/context"; a path the compiler was
// given another way ("/.../src/...", "../src/...") is cut at its last "/src/".
std::string source_label(const char* file) {
  std::string f = file ? file : "";
  const size_t root = f.rfind("/src/");
  // A path that already begins with "src/" is kept whole, even if another "/src/" follows.
  if (f.compare(0, 4, "src/") != 0 && root != std::string::npos) f.erase(0, root + 1);
  const size_t slash = f.rfind('/');
  const size_t dot = f.rfind('.');
  // Only a dot after the last slash starts an extension: "src/v1.2/file" keeps its dot.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) f.erase(dot);
  return f;
}

}  // namespace

void cuda_check_fail(const std::string& status, const char* file, int line, const char* expr,
                     const char* ctx) {
  throw std::runtime_error(cuda_check_message(status, file, line, expr, ctx));
}

std::string cuda_check_message(const std::string& status, const char* file, int line, const char* expr,
                               const char* ctx) {
  std::string msg = source_label(file);
  msg += ":";
  msg += std::to_string(line);
  msg += ": ";
  msg += expr ? expr : "";
  if (ctx) {
    msg += " [";
    msg += ctx;
    msg += "]";
  }
  msg += " failed: ";
  msg += status;
  return msg;
}

}  // namespace orvane
