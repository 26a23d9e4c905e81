// Pure planning of the four-step FFT: the split of N, the column tiles, the
// thread counts, the shared sizes and the route keys of both stages.
#pragma once
#include <cstdint>
#include <string>

#include "codegen/types.h"

namespace orvane::cuda {

struct FourStepPlan {
  int N = 0, n1 = 0, n2 = 0, T1 = 1, T2 = 1, tpf1 = 128, tpf2 = 128;
  int64_t s1 = 0, s2 = 0;
  codegen::Dtype dt{}, io_in{}, io_out{};
  bool aligned = true;
  std::string key1, key2;
};

// std::invalid_argument "fft: n exceeds the device shared-memory limit" when
// no split fits `cap`.  io values other than F16 mean the compute type.
// `aligned`: input and output rows start on 16-byte boundaries (otherwise
// the keys carry "_u" and the stages use scalar loads).
FourStepPlan four_step_plan(int N, codegen::Dtype dt, int64_t cap, codegen::Dtype io_in, codegen::Dtype io_out,
                            bool inverse, bool aligned);

}  // namespace orvane::cuda
