// The constant-Q plan as the _cpu bindings receive it: a list of octave
// items (level, hop, n_fft, row_lo, re, im) turned into CqtOctaveHost
// records, and the checks that keep a plan from reading or writing outside
// its arrays before any native work runs.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/numpy_util.h"
#include "cpu/ops/cqt.h"

namespace orvane::cpu {

// One record per list item, in order.  The converted kernel arrays are kept
// in `pin`, which must outlive every use of the records.
std::vector<CqtOctaveHost> parse_octaves(const py::list& octaves,
                                         std::vector<RealArrayT<double>>& pin);

// What a plan is run on: batch rows of L samples into n_bins x frames.
struct CqtGeometry {
  int64_t L;
  int n_levels;
  int n_bins;
  int64_t frames;
  int64_t n_taps;
};

// Refuses (std::invalid_argument) a plan the operations cannot run safely:
// sizes, levels, hops, n_fft, row ranges, kernel shapes, frames beyond an
// octave's frame count, too few taps; with `one_per_level`, two octaves on
// one level (the adjoint looks octaves up by level).
void check_cqt_plan(const std::vector<CqtOctaveHost>& octs,
                    const std::vector<RealArrayT<double>>& pin, const CqtGeometry& geo,
                    bool one_per_level);

// Refuses a class table shorter than n_bins or with a class outside
// [0, n_chroma).
void check_classes(const RealArrayT<int64_t>& cls, int n_bins, int n_chroma);

}  // namespace orvane::cpu
