# _cuda: the GPU runtime (src/cuda), the kernel source builder (orvane_codegen,
# when present) and the module (src/orvane_cuda).  Built only where the CUDA
# toolkit headers are found; it links the toolkit's driver stub, which stands
# for libcuda.so.1 at link time.
find_path(ORVANE_CUDA_INCLUDE NAMES cuda.h nvrtc.h
  HINTS ENV CUDA_PATH ENV CUDA_HOME PATHS /usr/local/cuda PATH_SUFFIXES include)
find_library(ORVANE_CUDA_DRIVER_STUB NAMES cuda
  HINTS ENV CUDA_PATH ENV CUDA_HOME PATHS /usr/local/cuda
  PATH_SUFFIXES lib64/stubs lib/stubs targets/x86_64-linux/lib/stubs NO_DEFAULT_PATH)
if(NOT ORVANE_CUDA_INCLUDE OR NOT ORVANE_CUDA_DRIVER_STUB)
  string(CONCAT ORVANE_CUDA_MISSING "the CUDA toolkit headers (cuda.h, nvrtc.h) or the driver stub library "
         "(lib64/stubs/libcuda.so) were not found (set CUDA_PATH or CUDA_HOME to the toolkit)")
  # Without _cuda every GPU test skips and the run still passes, so CI would
  # lose the GPU half unnoticed: there the build fails instead, unless the
  # environment says that no GPU module is wanted.
  if("$ENV{CI}" STREQUAL "true" AND NOT "$ENV{ORVANE_NO_CUDA}" STREQUAL "1")
    message(FATAL_ERROR "orvane: _cuda cannot be built: ${ORVANE_CUDA_MISSING}. "
                        "A CI build (CI=true) needs it; set ORVANE_NO_CUDA=1 where no GPU module is wanted.")
  endif()
  message(WARNING "orvane: _cuda is not built: ${ORVANE_CUDA_MISSING}. _cpu and _audio are built.")
  return()
endif()

# The runtime: contexts, NVRTC binding, kernel caches, device pool, tables.
file(GLOB_RECURSE ORVANE_CUDA_RT_SRC CONFIGURE_DEPENDS src/cuda/*.cpp)
add_library(orvane_cuda_rt STATIC ${ORVANE_CUDA_RT_SRC}
  src/bindings/bind_common_cpu.cpp   # window arguments, shared with _cpu
  src/bindings/cqt_plan.cpp          # constant-Q plan checks, shared with _cpu
  src/bindings/memory_need.cpp)      # size refusals before allocation, shared with _cpu
target_include_directories(orvane_cuda_rt PUBLIC ${CMAKE_SOURCE_DIR}/src ${ORVANE_CUDA_INCLUDE})
# Check messages name source files relative to the source root.
target_compile_options(orvane_cuda_rt PUBLIC -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
target_link_libraries(orvane_cuda_rt PUBLIC
  pybind11::headers Python::Module orvane_cpu_native ${ORVANE_CUDA_DRIVER_STUB} ${CMAKE_DL_LIBS}
  $<TARGET_NAME_IF_EXISTS:orvane_codegen>)

pybind11_add_module(_cuda MODULE src/orvane_cuda/module.cpp
  src/bindings/fft_np.cpp src/core/numpy_util.cpp)
target_link_libraries(_cuda PRIVATE orvane_cuda_rt)
orvane_module(_cuda)

if(ORVANE_BUILD_TESTS)
  add_subdirectory(testing/cuda_hooks)
endif()
