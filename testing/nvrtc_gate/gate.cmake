# The compile gate (real NVRTC, sm_75/80/90) for C++ and Python tests, and the
# tests that run generated kernels on the CUDA stand-in. Included by
# cmake/codegen.cmake once the test helpers and the stand-in are defined.
find_file(ORVANE_GATE_NVRTC NAMES libnvrtc.so.13
  HINTS ENV CUDA_PATH ENV CUDA_HOME PATHS /usr/local/cuda PATH_SUFFIXES lib64 lib)
find_path(ORVANE_GATE_CUDA_INCLUDE NAMES cuda_fp16.h
  HINTS ENV CUDA_PATH ENV CUDA_HOME PATHS /usr/local/cuda PATH_SUFFIXES include)
if(NOT ORVANE_GATE_NVRTC OR NOT ORVANE_GATE_CUDA_INCLUDE)
  message(STATUS "nvrtc_gate: no CUDA toolkit NVRTC; the compile gate and the kernel tests are not built")
else()
  set(gate_dir ${CMAKE_SOURCE_DIR}/testing/nvrtc_gate)
  add_library(orvane_nvrtc_gate STATIC ${gate_dir}/nvrtc_gate.cpp)
  target_include_directories(orvane_nvrtc_gate PUBLIC ${gate_dir})
  target_compile_definitions(orvane_nvrtc_gate PRIVATE
    ORVANE_GATE_NVRTC_PATH="${ORVANE_GATE_NVRTC}"
    ORVANE_GATE_INCLUDE="${ORVANE_GATE_CUDA_INCLUDE}"
    ORVANE_GATE_CACHE="${CMAKE_BINARY_DIR}/nvrtc-gate.pass")
  target_link_libraries(orvane_nvrtc_gate PUBLIC ${CMAKE_DL_LIBS})

  pybind11_add_module(_nvrtc_gate MODULE ${gate_dir}/gate_module.cpp)
  target_link_libraries(_nvrtc_gate PRIVATE orvane_nvrtc_gate)
  set_target_properties(_nvrtc_gate PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testing)

  # Generated kernels compiled by the gate and run on the stand-in.
  if(TARGET cudasim_driver)
    file(GLOB sim_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpp/codegen_sim/test_*.cpp)
    foreach(src ${sim_tests})
      get_filename_component(name ${src} NAME_WE)
      add_executable(codegen_sim_${name} ${src})
      target_include_directories(codegen_sim_${name} PRIVATE ${CUDASIM_CUDA_INCLUDE})
      target_compile_definitions(codegen_sim_${name} PRIVATE
        ORVANE_TEST_CUDA_INCLUDE="${ORVANE_GATE_CUDA_INCLUDE}")
      target_link_libraries(codegen_sim_${name} PRIVATE orvane_codegen orvane_nvrtc_gate
        cudasim_driver cudasim_nvrtc GTest::gtest GTest::gtest_main)
      add_test(NAME codegen_sim_${name} COMMAND codegen_sim_${name})
      set_tests_properties(codegen_sim_${name} PROPERTIES ENVIRONMENT
        "CUDASIM_CACHE_DIR=${CMAKE_BINARY_DIR}/cudasim-cache;CUDASIM_DEVICES=1;CUDASIM_CC=8.6")
    endforeach()
    # The shared-memory FFT kernel under a small and a large opt-in shared
    # memory limit (which lengths fit one kernel changes; the large run also
    # reverses the thread order, exposing a missing barrier), and with the
    # once-read padding switches that change its layout.
    if(TARGET codegen_sim_test_mixed_fft)
      set(sim_env "CUDASIM_CACHE_DIR=${CMAKE_BINARY_DIR}/cudasim-cache;CUDASIM_DEVICES=1;CUDASIM_CC=8.6")
      add_test(NAME codegen_sim_test_mixed_fft_small_smem COMMAND codegen_sim_test_mixed_fft --gtest_filter=*MixedFft*)
      set_tests_properties(codegen_sim_test_mixed_fft_small_smem PROPERTIES ENVIRONMENT
        "${sim_env};CUDASIM_SMEM_OPTIN=49152")
      add_test(NAME codegen_sim_test_mixed_fft_large_smem COMMAND codegen_sim_test_mixed_fft --gtest_filter=*MixedFft*)
      set_tests_properties(codegen_sim_test_mixed_fft_large_smem PROPERTIES ENVIRONMENT
        "${sim_env};CUDASIM_SMEM_OPTIN=232448;CUDASIM_THREAD_ORDER=reverse")
      add_test(NAME codegen_sim_test_mixed_fft_padded COMMAND codegen_sim_test_mixed_fft
        --gtest_filter=*MixedFft*:*StockhamPasses*-*n8191*:*n3599*)
      set_tests_properties(codegen_sim_test_mixed_fft_padded PROPERTIES ENVIRONMENT
        "${sim_env};CUDASIM_SMEM_OPTIN=232448;ORVANE_MIXPAD=1;ORVANE_RADER_PAD=1")
    endif()
    # The whole STFT kernel again with the once-read switches that change its
    # text: no bank padding, constant first-pass twiddles in every precision,
    # a minimum-blocks launch bound.
    if(TARGET codegen_sim_test_stft_kernel)
      add_test(NAME codegen_sim_test_stft_kernel_switches COMMAND codegen_sim_test_stft_kernel)
      set_tests_properties(codegen_sim_test_stft_kernel_switches PROPERTIES ENVIRONMENT
        "CUDASIM_CACHE_DIR=${CMAKE_BINARY_DIR}/cudasim-cache;CUDASIM_DEVICES=1;CUDASIM_CC=8.6;ORVANE_BANKPAD=0;ORVANE_CONST_TW=1;ORVANE_LB2=1")
    endif()
    # The STFT emitters under the switches that change their texts.
    if(TARGET codegen_sim_test_stft_emitters)
      add_test(NAME codegen_sim_test_stft_emitters_switches COMMAND codegen_sim_test_stft_emitters)
      set_tests_properties(codegen_sim_test_stft_emitters_switches PROPERTIES ENVIRONMENT
        "CUDASIM_CACHE_DIR=${CMAKE_BINARY_DIR}/cudasim-cache;CUDASIM_DEVICES=1;CUDASIM_CC=8.6;ORVANE_BANKPAD=0;ORVANE_CONST_TW=1;ORVANE_LB2=2;ORVANE_MIXPAD=1;ORVANE_RADIX_MODULES=1")
    endif()
    # The gradient emitters under the switches that change their texts.
    if(TARGET codegen_sim_test_adjoint_emitters)
      add_test(NAME codegen_sim_test_adjoint_emitters_switches COMMAND codegen_sim_test_adjoint_emitters)
      set_tests_properties(codegen_sim_test_adjoint_emitters_switches PROPERTIES ENVIRONMENT
        "CUDASIM_CACHE_DIR=${CMAKE_BINARY_DIR}/cudasim-cache;CUDASIM_DEVICES=1;CUDASIM_CC=8.6;ORVANE_LB2=2;ORVANE_MIXPAD=1;ORVANE_RADIX_MODULES=1;ORVANE_RADER_DIRECT=1")
    endif()
    if(TARGET codegen_sim_test_adjoint_op_kernels)
      add_test(NAME codegen_sim_test_adjoint_op_kernels_switches COMMAND codegen_sim_test_adjoint_op_kernels)
      set_tests_properties(codegen_sim_test_adjoint_op_kernels_switches PROPERTIES ENVIRONMENT
        "CUDASIM_CACHE_DIR=${CMAKE_BINARY_DIR}/cudasim-cache;CUDASIM_DEVICES=1;CUDASIM_CC=8.6;ORVANE_LB2=2;ORVANE_MIXPAD=1;ORVANE_RADIX_MODULES=1;ORVANE_RADER_DIRECT=1")
    endif()
    # The register FFT kernels again with the once-read switches that change
    # their texts: half exchange planes, radix modules in every precision,
    # bank-padded shared indexing.
    if(TARGET codegen_sim_test_reg_kernels)
      add_test(NAME codegen_sim_test_reg_kernels_switches COMMAND codegen_sim_test_reg_kernels)
      set_tests_properties(codegen_sim_test_reg_kernels_switches PROPERTIES ENVIRONMENT
        "CUDASIM_CACHE_DIR=${CMAKE_BINARY_DIR}/cudasim-cache;CUDASIM_DEVICES=1;CUDASIM_CC=8.6;ORVANE_FFT_HXCH=1;ORVANE_RADIX_MODULES=1;ORVANE_MIXPAD=1")
    endif()
  endif()
endif()
