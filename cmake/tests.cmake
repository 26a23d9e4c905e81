# C++ tests: one executable per file under tests/cpp/<area>/, linked with the
# native library of that area.
function(orvane_cpp_tests area libs)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpp/${area}/test_*.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    set(target ${area}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE ${libs} GTest::gtest GTest::gtest_main)
    add_test(NAME ${target} COMMAND ${target})
  endforeach()
endfunction()

orvane_cpp_tests(cpu "orvane_cpu_native")
orvane_cpp_tests(dsp "orvane_core")
if(TARGET orvane_audio_native)
  orvane_cpp_tests(audio "orvane_audio_native")
endif()
if(TARGET orvane_cuda_rt)
  # The GPU runtime's tests run on the CUDA stand-in.
  orvane_cpp_tests(cuda "orvane_cuda_rt")
  file(GLOB cuda_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/cpp/cuda/test_*.cpp)
  foreach(src ${cuda_tests})
    get_filename_component(name ${src} NAME_WE)
    set_tests_properties(cuda_${name} PROPERTIES ENVIRONMENT
      "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/testing/cudasim/lib;CUDASIM_CACHE_DIR=${CMAKE_BINARY_DIR}/cudasim-cache;CUDASIM_DEVICES=2;CUDASIM_CC=8.6,8.9")
  endforeach()
endif()
