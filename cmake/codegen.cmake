# Kernel source builder: CUDA C text from kernel plans. Pure host code with no
# CUDA dependency, shared by the GPU module and its tests.
file(GLOB_RECURSE ORVANE_CODEGEN_SRC CONFIGURE_DEPENDS src/codegen/*.cpp)
add_library(orvane_codegen STATIC ${ORVANE_CODEGEN_SRC})
target_include_directories(orvane_codegen PUBLIC ${CMAKE_SOURCE_DIR}/src)
# The Rader constants of register FFTs come from the host table builders.
target_link_libraries(orvane_codegen PUBLIC orvane_core)

# The tests need the test helpers and the CUDA stand-in, which the top-level
# file adds after this one: register them once the directory is complete.
function(orvane_codegen_tests)
  orvane_cpp_tests(codegen "orvane_codegen")
  include(${CMAKE_SOURCE_DIR}/testing/nvrtc_gate/gate.cmake)
endfunction()
if(ORVANE_BUILD_TESTS)
  cmake_language(DEFER CALL orvane_codegen_tests)
endif()
