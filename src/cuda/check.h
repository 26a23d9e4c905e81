// Driver and NVRTC status checks: every failed call becomes one runtime error
// "file:line: call [label] failed: text", the file given relative to the
// source root without its extension.
#pragma once
#include <cuda.h>
#include <nvrtc.h>

#include <string>

namespace orvane {

template <typename T>
struct CudaErrorTraits;

template <>
struct CudaErrorTraits<CUresult> {
  static constexpr CUresult kSuccess = CUDA_SUCCESS;
  static std::string message(CUresult code);
};

template <>
struct CudaErrorTraits<nvrtcResult> {
  static constexpr nvrtcResult kSuccess = NVRTC_SUCCESS;
  static std::string message(nvrtcResult code);
};

// The message of a failed check.
std::string cuda_check_message(const std::string& status, const char* file, int line, const char* expr,
                               const char* ctx);

// Builds the message and throws std::runtime_error; out of line so that the
// success path of every check stays one comparison.
[[noreturn]] void cuda_check_fail(const std::string& status, const char* file, int line,
                                  const char* expr, const char* ctx);

template <typename T>
inline void cuda_check(T code, const char* file, int line, const char* expr,
                       const char* ctx = nullptr) {
  if (code == CudaErrorTraits<T>::kSuccess) return;
  cuda_check_fail(CudaErrorTraits<T>::message(code), file, line, expr, ctx);
}

}  // namespace orvane

// The build maps source paths to the source root (-fmacro-prefix-map), so
// __FILE__ reads like src/cuda/context.cpp.
#define ORVANE_CHECK(call) ::orvane::cuda_check((call), __FILE__, __LINE__, #call)
#define ORVANE_CHECK_CTX(call, label) ::orvane::cuda_check((call), __FILE__, __LINE__, #call, (label))
