/*
 * Adds up the tables and work rows a batched FFT will need by repeating the choices of its driver:
 * Bluestein first, then the routed families. Both entry points make the device current, read its
 * shared-memory limit and pass it to the same planners that shape the kernels, so a change in
 * routing shows up in the count. Lengths that planning refuses add nothing.
 */
#include "cuda/raw/fft_work.h"

#include <optional>
#include <stdexcept>

#include "codegen/radix.h"
#include "cuda/context.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/bluestein_raw.h"
#include "cuda/raw/fft_route.h"
#include "cuda/raw/four_step_raw.h"
#include "cuda/raw/real_bluestein.h"
#include "cuda/raw/real_fft.h"
#include "cuda/raw/real_fft_factor.h"
#include "cuda/tables.h"

namespace orvane::cuda {

using codegen::Dtype;

namespace {

// The plan `f` makes, or nothing for a length no padded length serves: the
// driver refuses it itself.
template <class F>
auto plan_of(F f) -> std::optional<decltype(f())> {
  try {
    // std::invalid_argument derives from std::logic_error, so refusals of either type end as an
    // empty plan.
    return f();
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

}  // namespace

void fft_add_work_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int64_t B, int N, bool dbl, bool inverse,
                       int dev_id) {
  if (B <= 0 || N <= 0) return;
  const Dtype dt = dbl ? Dtype::F64 : Dtype::F32;
  const int cap = device_smem_cap(ensure_context(dev_id));
  if (bluestein_gpu_gate(N)) {
    // The global path holds work rows; the one-kernel path only the tables.
    const auto p = plan_of([&] { return bluestein_plan(N, inverse, dt, dt, 0, cap, false); });
    if (!p) return;
    if (p->global) {
      bluestein_global_add_need(host, dev, B, N, inverse, dt);
    } else {
      bluestein_add_table_need(host, dev, N, p->M, inverse, dt);
      fft_lut_need(dev, p->M, 0, dbl);
    }
    return;
  }
  // align and in_place keep their defaults because on these routes they change only the key, not
  // the memory.
  FftRouteIn in;
  in.N = N;
  in.dbl = dbl;
  in.inverse = inverse;
  in.cap = cap;
  FftRoute r;
  try {
    r = fft_route(in, fft_switches(dbl));
  } catch (const std::invalid_argument&) {
    return;  // a length no route serves: the driver refuses it itself
  }
  // Only the mixed route has a Rader prime to pass on; the others ask for the table with 0.
  if (r.kind == FftKind::FourStep)
    four_step_add_need(dev, B, N, dt);
  else
    fft_lut_need(dev, N, r.kind == FftKind::Mixed ? r.rader_p : 0, dbl);
}

void real_fft_add_work_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int64_t B, int N, bool dbl, bool inverse,
                            int dev_id, bool half_io) {
  if (B <= 0 || N <= 3) return;
  const Dtype dt = dbl ? Dtype::F64 : Dtype::F32;
  const int cap = device_smem_cap(ensure_context(dev_id));
  const auto bluestein = [&] {
    const auto p = plan_of([&] { return real_bluestein_plan(N, inverse, dt, cap, half_io && !dbl); });
    if (!p) return;
    if (p->global) {
      real_bluestein_global_add_need(host, dev, B, *p, inverse, dt);
    } else {
      bluestein_add_table_need(host, dev, p->L, p->M, inverse, dt, p->K);
      fft_lut_need(dev, p->M, 0, dbl);
    }
  };
  // Odd lengths that the odd-length path does not accept are counted as Bluestein, even when the
  // gate itself says no.
  if (bluestein_gpu_gate(N) || (N % 2 != 0 && !real_fft_odd_ok(N, dbl, dev_id))) return bluestein();
  const RealFftRoute r = real_fft_route(N, dbl, inverse, false, cap, true, true);
  // The route can still come back as Bluestein here, so the same lambda serves both places.
  if (r.kind == RealFftRoute::Kind::FourStep)
    real_fft_factor_add_need(dev, real_fft_factor_plan(N, dt, cap, dt, inverse, true, real_fft_fused_on()), B);
  else if (r.kind == RealFftRoute::Kind::Bluestein || r.kind == RealFftRoute::Kind::BluesteinGlobal)
    bluestein();
  else
    fft_lut_need(dev, N, r.kind == RealFftRoute::Kind::Registers ? 0 : codegen::rader_prime_of(r.m), dbl);
}

}  // namespace orvane::cuda
