/*
 * Runs the constant-Q transform and the chromagram of a numpy batch on device 0 along parallel
 * paths. Each converts the signal, checks the plan, adds up host and device needs, checks them,
 * obtains the plan's tables, makes the result array, and then uploads, runs and copies back.
 * Tables are keyed by the caller's plan key plus a precision suffix, and the two paths use
 * separate table kinds, so the key has to identify the octaves and taps completely.
 */
#include "cuda/ops/cqt_np.h"

#include <complex>
#include <stdexcept>

#include "codegen/backend.h"
#include "core/numpy_util.h"
#include "cuda/array_arg.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/cqt.h"
#include "cuda/tables_cqt.h"

namespace orvane::cuda {

using codegen::Dtype;

namespace {

template <class T>
cpu::RealArrayT<T> signal_of(const py::object& yo) {
  auto y = array_arg<cpu::RealArrayT<T>>(yo, "cqt: y");
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  return y;
}

template <class T>
py::object cqt_t(const py::object& yo, int n_levels, const py::list& octaves, const py::object& taps,
                 const std::string& plan_key, int n_bins, int64_t nf, const std::string& output, double eps) {
  const auto y = signal_of<T>(yo);
  const int64_t B = y.shape(0), L = y.shape(1);
  cqt_plan_check(octaves, taps, L, n_levels, n_bins, nf);
  // The output mode decides the element type at run time: 84 bins by 100 frames in float take
  // 33600 bytes as real values and 67200 as complex ones.
  const bool cplx = codegen::outmode_from(output) == codegen::OutMode::Complex;
  const size_t oel = cplx ? sizeof(std::complex<T>) : sizeof(T);
  const size_t out_bytes = static_cast<size_t>(B) * static_cast<size_t>(n_bins) * static_cast<size_t>(nf) * oel;
  RunNeed need("cqt_run");
  need.result("result (batch, n_bins, frames) =", {B, n_bins, nf}, oel).signals(B, L, sizeof(T));
  // Float and double runs of one plan need tables of different element types, so key "p" becomes
  // "p_4" or "p_8".
  const std::string pk = plan_key + (sizeof(T) == 8 ? "_8" : "_4");
  // An empty result never reaches the driver, so its host need is left out and the device need is
  // asked for zero frames.
  if (out_bytes != 0) cqt_add_host_need(need.host, n_levels, n_bins);
  ensure_context(0);
  // Key and table kind must be those given to cqt_plan_tables below, so that the need refers to
  // the tables this run will use.
  cqt_add_need<T>(need, octaves, taps, pk, table_kind::kCqtTaps, B, L, n_levels, out_bytes != 0 ? nf : 0, 0);
  need.check();
  // Obtained only after the need check has passed, but before the empty return: an empty batch
  // still has its plan's tables prepared.
  const CqtDevicePlan plan = cqt_plan_tables<T>(octaves, taps, pk, table_kind::kCqtTaps);
  // Held as an untyped py::array because the complex and real results are different array types.
  py::array out = cplx ? py::array(cpu::pooled_array<std::complex<T>>({B, n_bins, nf}))
                       : py::array(cpu::pooled_array<T>({B, n_bins, nf}));
  if (out_bytes == 0) return std::move(out);
  DBuf dx = upload(y.data(), static_cast<size_t>(B) * static_cast<size_t>(L));
  DBuf dout(out_bytes);
  cqt_raw_t<T>(dx.p, dout.p, B, L, n_levels, plan.octs, plan.taps, n_bins, nf, output, eps, 0, 0, Dtype::F32,
               Dtype::F32);
  ORVANE_CHECK(cuMemcpyDtoH(out.mutable_data(), dout.p, out_bytes));
  return std::move(out);
}

// Follows cqt_t with one more table, the classes that assign bins to chroma rows. The result is
// always real, so there is no output mode and no eps.
template <class T>
py::object chroma_t(const py::object& yo, int n_levels, const py::list& octaves, const py::object& taps,
                    const py::object& classes, const std::string& plan_key, int n_bins, int n_chroma, int64_t nf) {
  const auto y = signal_of<T>(yo);
  const int64_t B = y.shape(0), L = y.shape(1);
  const auto cls = chroma_classes_checked(classes, n_bins, n_chroma);
  cqt_plan_check(octaves, taps, L, n_levels, n_bins, nf);
  // Sized by classes, not bins: 84 bins folded into 12 classes over 100 float frames give 12 * 100
  // * 4 = 4800 bytes.
  const size_t out_bytes = static_cast<size_t>(B) * static_cast<size_t>(n_chroma) * static_cast<size_t>(nf) * sizeof(T);
  RunNeed need("chroma_run");
  need.result("result (batch, n_chroma, frames) =", {B, n_chroma, nf}, sizeof(T)).signals(B, L, sizeof(T));
  const std::string pk = plan_key + (sizeof(T) == 8 ? "_8" : "_4");
  ensure_context(0);
  // Adds the needs of the chroma step itself; those of the transform beneath it follow separately,
  // and the check comes after both.
  chroma_add_need(need, cls, pk, sizeof(T), B, n_bins, n_chroma, out_bytes != 0 ? nf : 0);
  if (out_bytes != 0) cqt_add_host_need(need.host, n_levels, n_bins);
  cqt_add_need<T>(need, octaves, taps, pk, table_kind::kChromaTaps, B, L, n_levels, out_bytes != 0 ? nf : 0, 0);
  need.check();
  // The "_cls" suffix is added to the key that already carries the precision, so float and double
  // runs have separate entries.
  const CUdeviceptr cls_table = class_array_table(table_kind::kChromaCls, pk + "_cls", cls);
  const CqtDevicePlan plan = cqt_plan_tables<T>(octaves, taps, pk, table_kind::kChromaTaps);
  py::array_t<T> out = cpu::pooled_array<T>({B, n_chroma, nf});
  // Both tables have been requested by now; only the upload and the run are skipped.
  if (out_bytes == 0) return std::move(out);
  DBuf dx = upload(y.data(), static_cast<size_t>(B) * static_cast<size_t>(L));
  DBuf dout(out_bytes);
  chroma_raw_t<T>(dx.p, dout.p, B, L, n_levels, plan.octs, plan.taps, cls_table, n_bins, n_chroma, nf, 0, 0,
                  Dtype::F32);
  ORVANE_CHECK(cuMemcpyDtoH(out.mutable_data(), dout.p, out_bytes));
  return std::move(out);
}

}  // namespace

py::object cqt_np(const py::object& y, int n_levels, const py::list& octaves, const py::object& taps,
                  const std::string& plan_key, int n_bins, int64_t nf, const std::string& output, double eps) {
  // The dtype of y alone selects the precision, and the taps are handled for that same type.
  if (cpu::wants_double(y)) return cqt_t<double>(y, n_levels, octaves, taps, plan_key, n_bins, nf, output, eps);
  return cqt_t<float>(y, n_levels, octaves, taps, plan_key, n_bins, nf, output, eps);
}

py::object chroma_np(const py::object& y, int n_levels, const py::list& octaves, const py::object& taps,
                     const py::object& classes, const std::string& plan_key, int n_bins, int n_chroma, int64_t nf) {
  if (cpu::wants_double(y))
    return chroma_t<double>(y, n_levels, octaves, taps, classes, plan_key, n_bins, n_chroma, nf);
  return chroma_t<float>(y, n_levels, octaves, taps, classes, plan_key, n_bins, n_chroma, nf);
}

}  // namespace orvane::cuda
