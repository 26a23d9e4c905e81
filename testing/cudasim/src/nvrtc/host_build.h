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

// A host build runs beside the device compile: started first, then either
// finished or, when the device compile fails, cancelled.
struct HostBuildJob {
  HostBuild result;  // final when pid < 0
  int pid = -1;      // the running compiler
  std::string tmp, so;
};

HostBuildJob start_host_build(const std::string& source, const std::vector<std::string>& options,
                              const std::vector<std::pair<std::string, std::string>>& headers);
HostBuild finish_host_build(HostBuildJob& job);
void cancel_host_build(HostBuildJob& job);

}  // namespace cudasim
