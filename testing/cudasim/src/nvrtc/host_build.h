// Builds a CUDA C program as a host shared object, with a disk cache keyed
// by everything that goes into the build.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace cudasim {

struct HostBuild {
  bool ok = false;
  std::string object;  // bytes of the shared object
  std::string log;     // compiler output when the build failed
};

HostBuild build_host_object(const std::string& source, const std::vector<std::string>& options,
                            const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace cudasim
