// Constant-Q transform and chroma on device pointers: a half-band decimation
// pyramid, per octave a boxcar STFT of the zero-padded level reduced against
// the octave's complex basis, and the fold of magnitudes into pitch classes.
// Queued on the caller's stream.
#pragma once
#include <cuda.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bindings/memory_need.h"
#include "codegen/types.h"
#include "core/numpy_util.h"
#include "cpu/ops/cqt.h"
#include "cuda/ops/run_need.h"

namespace orvane::cuda {

namespace py = pybind11;

// One octave of a device plan; the tables belong to the table cache.
struct CqtOctave {
  int level = 0;
  int hop = 1;
  int n_fft = 1;
  int row_lo = 0;
  int rows = 0;
  CUdeviceptr br = 0;
  CUdeviceptr bi = 0;
};

// A checked plan: every check of the host engine's constant-Q runs (levels,
// hops, row ranges within n_bins, basis shapes (rows, n_fft/2+1), frames
// within each octave's frame count, 65 taps) before any device work, then
// the device tables under pk (plan key + "_8" or "_4").  A plan key reused
// with other arrays or shapes is refused with ValueError.
struct CqtDevicePlan {
  std::vector<CqtOctave> octs;
  CUdeviceptr taps = 0;
};
template <typename T>
CqtDevicePlan cqt_plan_for(const py::list& octaves, const py::object& taps, const std::string& pk,
                           const char* taps_kind, int64_t L, int n_levels, int n_bins, int64_t frames);

// cqt_plan_for in two steps, for a caller that counts its memory between
// them: the checks alone (nothing is built), then the tables.
void cqt_plan_check(const py::list& octaves, const py::object& taps, int64_t L, int n_levels, int n_bins,
                    int64_t frames);
template <typename T>
CqtDevicePlan cqt_plan_tables(const py::list& octaves, const py::object& taps, const std::string& pk,
                              const char* taps_kind);

// The octave records alone (bases under pk + "_o<i>_re" / "_im").
// Refuses (ValueError, "<who>: octave i: ...") a record that would index
// outside the level list (n_levels), the output rows (n_bins) or the frames
// of its level of a signal of L samples (nf frames wanted).
// The decimated signal pyramid a call allocates (`pyramids` of them: the
// adjoints keep a gradient pyramid beside the signal one), n_levels - 1
// device blocks of `es`-byte samples, refused before anything is allocated
// when the current device cannot hold it.
void cqt_check_level_need(const char* op, int64_t B, int64_t L, int n_levels, size_t es, int pyramids);
// The same blocks added to a caller's count.
cpu::MemoryNeed& cqt_add_level_need(cpu::MemoryNeed& need, int64_t B, int64_t L, int n_levels, size_t es,
                                    int pyramids);

// The samples of pyramid level `level` of a signal of L samples.
int64_t cqt_level_length(int64_t L, int level);
// The levels 1 .. n_levels - 1 of `pyramids` pyramids of B rows of es-byte
// samples, counted exactly (the blocks above are a quick lower bound).
void cqt_add_pyramid_need(cpu::MemoryNeed& need, int64_t B, int64_t L, int n_levels, size_t es, int pyramids);

// What cqt_raw_t holds on the host: a record per level and a byte per row.
void cqt_add_host_need(cpu::MemoryNeed& host, int n_levels, int n_bins);

// What a constant-Q run on the plan (octaves, taps under pk) allocates,
// counted into `need` before its tables are built: the plan tables the
// device does not hold, then for B rows and nf frames (none when either is
// 0) the pyramid, held throughout, and each octave's padded level, spectra
// and STFT as a step.
template <typename T>
void cqt_add_need(RunNeed& need, const py::list& octaves, const py::object& taps, const std::string& pk,
                  const char* taps_kind, int64_t B, int64_t L, int n_levels, int64_t nf, int dev_id);
// The plan tables alone (those the device does not hold), and the octave
// records without their arrays.
template <typename T>
std::vector<cpu::CqtOctaveHost> cqt_plan_tables_need(RunNeed& need, const py::list& octaves, const py::object& taps,
                                                     const std::string& pk, const char* taps_kind);
// A chroma run's class table and the magnitudes it folds (es bytes each).
void chroma_add_need(RunNeed& need, const cpu::RealArrayT<int64_t>& classes, const std::string& pk, size_t es,
                     int64_t B, int n_bins, int n_chroma, int64_t nf);

void check_octave(const CqtOctave& oc, size_t i, int64_t L, int n_levels, int n_bins, int64_t nf,
                  const char* who);

template <typename T>
std::vector<CqtOctave> cqt_octaves_for(const py::list& octaves, const std::string& pk);

// Out: B x n_bins x nf entries (complex pairs in complex mode) of io_out
// (half or T); rows no octave covers are zero.
template <typename T>
void cqt_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int n_levels, const std::vector<CqtOctave>& octs,
               CUdeviceptr taps, int n_bins, int64_t nf, const std::string& output, double eps, int dev_id,
               uintptr_t stream, codegen::Dtype io_in, codegen::Dtype io_out);

// Out: B x n_chroma x nf values of io (half or T); cls holds n_bins classes.
template <typename T>
void chroma_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int n_levels,
                  const std::vector<CqtOctave>& octs, CUdeviceptr taps, CUdeviceptr cls, int n_bins, int n_chroma,
                  int64_t nf, int dev_id, uintptr_t stream, codegen::Dtype io);

// The Python entries: prec 2 double, 0 float with half I/O, any other value
// float.  The plan, the sizes and the pointers are checked first.
void cqt_raw(uintptr_t x_ptr, uintptr_t out_ptr, int64_t B, int64_t L, int n_levels, const py::list& octaves,
             const py::object& taps, const std::string& plan_key, int n_bins, int64_t frames,
             const std::string& output, double eps, int prec, int dev_id, uintptr_t stream);
void chroma_raw(uintptr_t x_ptr, uintptr_t out_ptr, int64_t B, int64_t L, int n_levels, const py::list& octaves,
                const py::object& taps, const py::object& classes, const std::string& plan_key, int n_bins,
                int n_chroma, int64_t frames, int prec, int dev_id, uintptr_t stream);

// The class table of a chroma plan after the host engine's class checks.
CUdeviceptr chroma_classes_for(const py::object& classes, const std::string& pk, int n_bins, int n_chroma);
// The checks alone: the classes converted to int64, one per row of n_bins,
// each in [0, n_chroma).
cpu::RealArrayT<int64_t> chroma_classes_checked(const py::object& classes, int n_bins, int n_chroma);

}  // namespace orvane::cuda
