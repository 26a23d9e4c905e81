// STFTPlan: the parameters and tuning of one STFT on one device.  Nothing is
// planned or compiled at construction; every run resolves a kernel plan for its
// signal length with the current tuning and launches the fused kernel, or
// the staged route when no single kernel fits.
#pragma once
#include <cuda.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "codegen/spec.h"
#include "cuda/ops/run_need.h"
#include "cuda/device_pool.h"

namespace orvane::cuda {

namespace py = pybind11;

class STFTPlan {
 public:
  STFTPlan(int64_t n_fft, int64_t hop, int64_t win_length, py::object window, bool center, const std::string& output,
           const std::string& out_dtype, const std::string& dtype, const std::string& device, int64_t ept,
           int64_t fpb, int64_t tpf, const std::string& core, double eps);
  STFTPlan(const STFTPlan&) = delete;
  STFTPlan& operator=(const STFTPlan&) = delete;

  py::tuple frames_bins(int64_t L) const;
  void run_ptr(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, uintptr_t stream);
  void autotune_ptr(uintptr_t xp, int64_t B, int64_t L, int64_t iters, int64_t warmup);
  void set_tuning(int64_t ept, int64_t fpb, int64_t tpf, const std::string& core);
  py::dict config() const;
  py::dict tuning() const;
  std::string source(int64_t L) const;

  int device() const { return dev_id_; }

  codegen::Spec resolve_spec(int L, int nf) const;
  int validate_frames(int64_t L) const;

 private:
  // Bytes of the block the timing runs clear to flush the L2 cache.
  size_t l2_flush_size() const;
  // What a run of B rows on spec s allocates (window tables, twiddles or the
  // staged route's scratch), counted into `need` before it allocates.
  void add_run_need(RunNeed& need, const codegen::Spec& s, int64_t B, int nf) const;
  void ensure_l2_flush();
  float time_run(uintptr_t xp, uintptr_t out, int64_t B, int64_t L, int iters, int warmup);
  float measure(uintptr_t xp, uintptr_t out, int64_t B, int64_t L, int n);

  int n_fft_;
  int hop_;
  bool center_;
  codegen::OutMode mode_;
  double eps_;
  int ept_;
  int fpb_;
  int tpf_;
  int core_;
  int win_kind_;
  int dev_id_;
  codegen::Dtype compute_;
  codegen::Dtype out_dtype_;
  py::object window_;
  std::unique_ptr<DBuf> l2_flush_;
  size_t l2_flush_bytes_ = 0;
};

}  // namespace orvane::cuda
