// Turns a CUDA C program into C++ that the host compiler builds against the
// simulation header: dynamic shared arrays become views of the block's
// buffer, and a table of the program's kernels is appended.
#pragma once
#include <string>
#include <vector>

namespace cudasim {

struct KernelDecl {
  std::string name;
  std::string max_threads;  // launch-bound expressions, empty when absent
  std::string min_blocks;
};

struct HostProgram {
  std::string text;
  std::vector<KernelDecl> kernels;
};

HostProgram host_program(const std::string& cuda_source);

}  // namespace cudasim
