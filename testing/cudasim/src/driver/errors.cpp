// Names and texts of the driver's status codes.
#include "state.h"

namespace cudasim {
namespace {

// The one list behind both lookups: it is expanded once with each case macro below, so a new row
// reaches the name and the text switch together. A code may appear in one row only, because a
// repeated case label does not compile. Texts may repeat, as for the invalid image and invalid
// source codes, so a text does not always identify its code while a name does.
#define CUDASIM_ERRORS(X)                                                        \
  X(CUDA_SUCCESS, "no error")                                                    \
  X(CUDA_ERROR_INVALID_VALUE, "invalid argument")                                \
  X(CUDA_ERROR_OUT_OF_MEMORY, "out of memory")                                   \
  X(CUDA_ERROR_NOT_INITIALIZED, "initialization error")                          \
  X(CUDA_ERROR_DEINITIALIZED, "driver shutting down")                            \
  X(CUDA_ERROR_NOT_SUPPORTED, "operation not supported")                         \
  X(CUDA_ERROR_NO_DEVICE, "no CUDA-capable device is detected")                  \
  X(CUDA_ERROR_INVALID_DEVICE, "invalid device ordinal")                         \
  X(CUDA_ERROR_INVALID_IMAGE, "device kernel image is invalid")                  \
  X(CUDA_ERROR_INVALID_CONTEXT, "invalid device context")                        \
  X(CUDA_ERROR_NO_BINARY_FOR_GPU, "no kernel image is available for execution on the device") \
  X(CUDA_ERROR_INVALID_SOURCE, "device kernel image is invalid")                 \
  X(CUDA_ERROR_FILE_NOT_FOUND, "file not found")                                 \
  X(CUDA_ERROR_INVALID_HANDLE, "invalid resource handle")                        \
  X(CUDA_ERROR_NOT_FOUND, "named symbol not found")                              \
  X(CUDA_ERROR_NOT_READY, "device not ready")                                    \
  X(CUDA_ERROR_ILLEGAL_ADDRESS, "an illegal memory access was encountered")      \
  X(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "too many resources requested for launch") \
  X(CUDA_ERROR_LAUNCH_TIMEOUT, "the launch timed out and was terminated")        \
  X(CUDA_ERROR_ASSERT, "device-side assert triggered")                           \
  X(CUDA_ERROR_ILLEGAL_INSTRUCTION, "an illegal instruction was encountered")    \
  X(CUDA_ERROR_MISALIGNED_ADDRESS, "misaligned address")                         \
  X(CUDA_ERROR_LAUNCH_FAILED, "unspecified launch failure")                      \
  X(CUDA_ERROR_UNKNOWN, "unknown error")

// The # operator turns the code's spelling into a string, so the row for CUDA_ERROR_ASSERT returns
// "CUDA_ERROR_ASSERT".
#define CUDASIM_NAME_CASE(code, text) \
  case code:                          \
    return #code;
#define CUDASIM_TEXT_CASE(code, text) \
  case code:                          \
    return text;

// Gives null for a code that is not in the list, which cuGetErrorName turns into an error. The
// result is a string literal, so callers must not free or change it.
const char* error_name(CUresult r) {
  switch (r) {
    CUDASIM_ERRORS(CUDASIM_NAME_CASE)
    default:
      return nullptr;
  }
}

const char* error_text(CUresult r) {
  switch (r) {
    CUDASIM_ERRORS(CUDASIM_TEXT_CASE)
    default:
      return nullptr;
  }
}

}  // namespace
}  // namespace cudasim

extern "C" {

// Reads no driver state, so it also works before initialization. For an unlisted code *pStr is
// still written, as null, and the call returns CUDA_ERROR_INVALID_VALUE.
CUresult CUDAAPI cuGetErrorString(CUresult error, const char** pStr) {
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = cudasim::error_text(error);
  return *pStr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult CUDAAPI cuGetErrorName(CUresult error, const char** pStr) {
  if (!pStr) return CUDA_ERROR_INVALID_VALUE;
  *pStr = cudasim::error_name(error);
  return *pStr ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

}  // extern "C"
