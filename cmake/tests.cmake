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
