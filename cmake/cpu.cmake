# _cpu: core runtime, FFT engine, spectral operations and their bindings.
# Sources are picked up by directory so that a new file needs no edit here.

# The process thread pool; every module that carries it links its own copy.
add_library(orvane_threadpool STATIC src/core/threadpool.cpp)
target_include_directories(orvane_threadpool PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(orvane_threadpool PUBLIC Threads::Threads)

# Host memory cache, windows, DCT: no Python.
file(GLOB ORVANE_CORE_SRC CONFIGURE_DEPENDS
  src/core/host_pool.cpp src/core/half.cpp src/dsp/*.cpp)
add_library(orvane_core STATIC ${ORVANE_CORE_SRC})
target_include_directories(orvane_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(orvane_core PUBLIC Threads::Threads)

# FFT engine and CPU operations: no Python.
file(GLOB_RECURSE ORVANE_CPU_SRC CONFIGURE_DEPENDS src/cpu/*.cpp)
add_library(orvane_cpu_native STATIC ${ORVANE_CPU_SRC})
target_link_libraries(orvane_cpu_native PUBLIC orvane_core orvane_threadpool)
# Scheduled for a current Intel core: the same AVX2/FMA code, whose long
# unrolled butterflies and spills GCC's generic model orders badly
# (measured 8-30 % per pass in L1).
target_compile_options(orvane_cpu_native PRIVATE -mtune=skylake)

file(GLOB ORVANE_CPU_MODULE_SRC CONFIGURE_DEPENDS
  src/orvane_cpu/*.cpp src/bindings/*.cpp src/core/numpy_util.cpp)
pybind11_add_module(_cpu MODULE ${ORVANE_CPU_MODULE_SRC})
target_link_libraries(_cpu PRIVATE orvane_cpu_native)
orvane_module(_cpu)
