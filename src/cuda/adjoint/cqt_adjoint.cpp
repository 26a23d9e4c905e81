/*
 * Computes the gradients of the constant-Q transform and of chroma with respect to the signal. The
 * core driver rebuilds the pyramid of halved levels, then walks from the coarsest level to the
 * input: at each one it carries the coarser gradient through the adjoint of the decimation and
 * adds what that level's octave contributes. An octave's share takes a forward STFT for the
 * coefficient gradient, then the adjoint basis product and the STFT gradient. Chroma first turns
 * its gradient into one of the magnitudes and then uses the same driver. The entry points check
 * arguments, count memory and build the plan tables before a driver runs.
 */
#include "cuda/adjoint/cqt_adjoint.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "bindings/cqt_plan.h"
#include "codegen/backend.h"
#include "codegen/ops/cqt.h"
#include "codegen/ops/cqt_adjoint.h"
#include "cuda/adjoint/adjoint_common.h"
#include "cuda/adjoint/stft_adjoint.h"
#include "cuda/array_arg.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/cqt.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/stft.h"
#include "cuda/tables.h"
#include "cuda/tables_cqt.h"
#include "dsp/memo_key.h"
#include "cuda/launch_helpers.h"

namespace orvane::cuda {

using codegen::Dtype;
using codegen::OutMode;

namespace {

// Each of the three products is checked for overflow in turn, so a huge shape is refused instead
// of wrapping to a small allocation.
size_t bytes_of(int64_t a, int64_t b, int64_t c, int64_t es) {
  return static_cast<size_t>(adjoint_mul(adjoint_mul(adjoint_mul(a, b, "cqt_adjoint"), c, "cqt_adjoint"), es,
                                         "cqt_adjoint"));
}

// The octave of each level; two on one level would leave one of them out of
// the gradient, so they are refused.
std::vector<const CqtOctave*> octave_per_level(const std::vector<CqtOctave>& octs, int n_levels, int n_bins,
                                               int64_t nf, int64_t L) {
  // The entries point into octs, so that vector must stay alive and unchanged while the result is
  // in use. A level without an octave keeps its null entry, which the driver tests for.
  std::vector<const CqtOctave*> at(static_cast<size_t>(n_levels), nullptr);
  for (size_t i = 0; i < octs.size(); ++i) {
    const CqtOctave& oc = octs[i];
    // Has to come first, because oc.level is used as an index straight after it.
    check_octave(oc, i, L, n_levels, n_bins, nf, "cqt_adjoint");
    const std::string tag = "cqt_adjoint: octave " + std::to_string(i) + ": ";
    if (at[static_cast<size_t>(oc.level)])
      refuse(tag + "level " + std::to_string(oc.level) +
             " already has an octave; the gradient takes at most one octave per level");
    at[static_cast<size_t>(oc.level)] = &oc;
  }
  return at;
}

// Frames of one sample: their spectrum is the sample, so the gradient of
// the padded row is the real part of the spectrum gradient at t * hop.
void single_sample_adjoint(CUdeviceptr gS, CUdeviceptr gxpad, int64_t B, int64_t plen, int64_t nfl, int hop, size_t es,
                           CUstream s) {
  // The copies below touch only one sample per hop, so all the others must already be zero.
  ORVANE_CHECK(cuMemsetD8Async(gxpad, 0, bytes_of(B, plen, 1, static_cast<int64_t>(es)), s));
  CUDA_MEMCPY2D c{};
  c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  c.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  // Each frame is a complex pair of 2 * es bytes of which only the first es, the real part, is
  // copied. With hop = 4 and three frames the values land on samples 0, 4 and 8 of the padded row.
  c.srcPitch = 2 * es;
  c.WidthInBytes = es;
  c.dstPitch = static_cast<size_t>(hop) * es;
  c.Height = static_cast<size_t>(nfl);
  // One copy per batch row: a row is plen samples long, which need not be a multiple of hop, so a
  // single pitch cannot run across rows.
  for (int64_t b = 0; b < B; ++b) {
    c.srcDevice = gS + static_cast<size_t>(b * nfl) * 2 * es;
    c.dstDevice = gxpad + static_cast<size_t>(b * plen) * es;
    ORVANE_CHECK(cuMemcpy2DAsync(&c, s));
  }
}

// Runs before any other work in the entry points and again in the drivers, which can be called
// directly. A zero or negative batch passes; the callers return early for it.
void check_sizes(int64_t B, int64_t L, int n_levels, int n_bins, int64_t frames) {
  if (B > INT32_MAX) refuse("cqt_adjoint: batch must not exceed 2147483647, got " + std::to_string(B));
  if (L < 0 || L > INT32_MAX) refuse("cqt_adjoint: length must be in [0, 2147483647], got " + std::to_string(L));
  if (n_levels < 1) refuse("n_levels must be >= 1, got " + std::to_string(n_levels));
  // Negative values have to be refused before the product below, whose casts to unsigned would
  // turn them into huge numbers.
  if (n_bins < 0 || frames < 0) refuse("array dimension must be non-negative");
  if (static_cast<uint64_t>(std::max(n_bins, 1)) * static_cast<uint64_t>(frames) >
      static_cast<uint64_t>(INT32_MAX) * 256)
    refuse("cqt_adjoint: n_bins * frames is too large");
}

// The host engine's gradient checks (one octave per level included).
void adjoint_plan_check(const py::list& octaves, const py::object& taps, int64_t L, int n_levels, int n_bins,
                        int64_t frames) {
  // The conversion to double serves the host check alone; cqt_plan_check gets the caller's own
  // object.
  auto tp = array_arg<py::array_t<double, py::array::c_style | py::array::forcecast>>(taps, "cqt_adjoint: taps");
  std::vector<cpu::RealArrayT<double>> pin;
  const auto host = cpu::parse_octaves(octaves, pin);
  // The host rules run before the device rules, so a plan that breaks both reports the host's
  // message.
  cpu::check_cqt_plan(host, pin, {L, n_levels, n_bins, frames, static_cast<int64_t>(tp.size())}, true);
  cqt_plan_check(octaves, taps, L, n_levels, n_bins, frames);
}

// What cqt_adjoint_raw_t allocates, counted into `need` before the plan's
// tables are built: the tables, both pyramids (held throughout) and, level
// by level from the top as the driver walks them, each octave's buffers
// with its forward STFT and its STFT gradient as steps.
template <typename T>
void cqt_adjoint_add_need(RunNeed& need, const py::list& octaves, const py::object& taps, const std::string& pk,
                          const char* taps_kind, int64_t B, int64_t L, int n_levels, int64_t nf, int dev_id) {
  const size_t es = sizeof(T);
  const auto host = cqt_plan_tables_need<T>(need, octaves, taps, pk, taps_kind);
  // The tables are counted even for an empty batch because the entry points build them before they
  // return for B <= 0.
  if (B <= 0) return;
  cqt_add_pyramid_need(need.device, B, L, n_levels, es, 2);
  // The driver walks the levels from the top: the octaves in that order
  // (one per level, as checked).
  std::vector<const cpu::CqtOctaveHost*> order;
  for (const auto& oc : host) order.push_back(&oc);
  // Descending level order matches the driver's walk, so steps are counted in the order in which
  // they will allocate.
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->level > b->level; });
  const int cap = device_smem_cap(ensure_context(dev_id));
  const py::str boxcar("boxcar");
  for (const cpu::CqtOctaveHost* oc : order) {
    const int64_t slen = cqt_level_length(L, oc->level);
    // These are the conditions under which the driver skips an octave; if they drift apart, the
    // count no longer describes the run.
    if (oc->rows == 0 || nf == 0 || slen == 0) continue;
    const int pad = oc->n_fft / 2, nb = pad + 1;
    // With slen = 1000, n_fft = 256 and hop = 64 the padded row has 1256 samples and (1256 - 256)
    // / 64 + 1 = 16 frames. plen - n_fft equals slen for even n_fft and slen - 1 for odd, so a
    // level with at least one sample has at least one frame.
    const int64_t plen = slen + 2 * pad, nfl = (plen - oc->n_fft) / oc->hop + 1;
    RunNeed octave = need.step();
    octave.device.add("padded level (batch, samples) =", {B, plen}, es);
    octave.device.add("octave spectra (batch, frames, bins) =", {B, nfl, nb}, 2 * es);
    if (oc->n_fft > 1) {
      // Closed before the gradient buffers are added, as in the driver, where the forward STFT has
      // returned by the time those are allocated. One-sample frames are plain copies and need no
      // such step.
      RunNeed forward = octave.step();
      stft_raw_add_need<T>(forward,
                           stft_route_plan(dtype_of<T>(), dtype_of<T>(), oc->n_fft, oc->hop, 0, static_cast<int>(plen),
                                           static_cast<int>(nfl), OutMode::Complex, 0.0, cap, true),
                           boxcar, B, static_cast<int>(nfl), dev_id);
      octave.end_step(forward);
    }
    octave.device.add("coefficient gradient (batch, rows, frames) =", {B, oc->rows, nf}, 2 * es);
    octave.device.add("spectrum gradient (batch, frames, bins) =", {B, nfl, nb}, 2 * es);
    octave.device.add("padded level gradient (batch, samples) =", {B, plen}, es);
    if (oc->n_fft > 1) {
      RunNeed grad = octave.step();
      stft_adjoint_add_need<T>(grad, B, static_cast<int>(nfl), oc->n_fft, oc->hop, false, boxcar, 0, dev_id);
      octave.end_step(grad);
    }
    // An octave's buffers go out of scope at the end of the driver's loop body, so octaves are
    // counted as steps one after another and not as a sum.
    need.end_step(octave);
  }
}

template <typename T>
void cqt_adjoint_check_need(const char* op, const py::list& octaves, const py::object& taps, const std::string& pk,
                            const char* taps_kind, int64_t B, int64_t L, int n_levels, int64_t nf, int dev_id,
                            const py::object* classes = nullptr, int n_bins = 0, int n_chroma = 0) {
  RunNeed need(op);
  if (classes) {
    // The chroma gradient: the magnitudes and their gradient beside the
    // forward constant-Q run, then the constant-Q gradient.
    chroma_add_need(need, chroma_classes_checked(*classes, n_bins, n_chroma), pk, sizeof(T), 0, n_bins, n_chroma, nf);
    // The leading 2 stands for the pair that chroma_adjoint_raw_t holds at once, mag and gmag.
    if (B > 0) need.device.add("magnitudes and their gradient (2, batch, n_bins, frames) =", {2, B, n_bins, nf}, sizeof(T));
    RunNeed forward = need.step();
    // The frame count drops to 0 when batch or bins are empty, since the chroma driver then skips
    // its forward run.
    cqt_add_need<T>(forward, octaves, taps, pk, taps_kind, B, L, n_levels, B > 0 && n_bins > 0 ? nf : 0, dev_id);
    need.end_step(forward);
  }
  cqt_adjoint_add_need<T>(need, octaves, taps, pk, taps_kind, B, L, n_levels, nf, dev_id);
  need.check_current();
}

// Checks the whole memory need before building the tables, so a call that cannot fit is refused
// before its tables are made. Passing classes switches the count to the chroma gradient.
template <typename T>
CqtDevicePlan adjoint_plan(const char* op, const py::list& octaves, const py::object& taps, const std::string& pk,
                           const char* taps_kind, int64_t B, int64_t L, int n_levels, int n_bins, int64_t frames,
                           int dev_id, const py::object* classes = nullptr, int n_chroma = 0) {
  cqt_adjoint_check_need<T>(op, octaves, taps, pk, taps_kind, B, L, n_levels, frames, dev_id, classes, n_bins,
                            n_chroma);
  return cqt_plan_tables<T>(octaves, taps, pk, taps_kind);
}

}  // namespace

// Every octave needs its level's samples again, because the coefficient gradient depends on the
// spectrum, not just on gp. The result at gxp is overwritten, not added to: level 0 is cleared or
// filled by the decimation adjoint before its octave adds to it.
template <typename T>
void cqt_adjoint_raw_t(uintptr_t xp, uintptr_t gp, uintptr_t gxp, int64_t B, int64_t L, int n_levels,
                       const std::vector<CqtOctave>& octs, CUdeviceptr taps, int n_bins, int64_t nf,
                       const std::string& output, double eps, int dev_id, uintptr_t stream) {
  constexpr Dtype dt = dtype_of<T>();
  static const codegen::CudaBackend be;
  check_sizes(B, L, n_levels, n_bins, nf);
  if (B <= 0) return;
  const CUdevice dev = ensure_context(dev_id);
  const OutMode mode = codegen::outmode_from(output);
  const auto at = octave_per_level(octs, n_levels, n_bins, nf, L);
  // Every kernel below runs with one grid row per batch row, so one check covers them all. The
  // name only tells the error message which kernel would have been launched first.
  adjoint_check_batch(B, n_levels > 1 ? "orvane_hbdec" : "orvane_cqtgc");
  const CUstream s = reinterpret_cast<CUstream>(stream);
  const size_t es = sizeof(T);
  std::vector<int64_t> lens(static_cast<size_t>(n_levels));
  lens[0] = L;
  // Lengths round up: L = 5 gives 5, 3, 2, 1. A level is therefore empty only when the input
  // itself is.
  for (int l = 1; l < n_levels; ++l) lens[l] = (lens[l - 1] + 1) / 2;
  // The pyramid again, then one gradient buffer per level below the input.
  std::vector<DBuf> levels, glev;
  levels.reserve(static_cast<size_t>(n_levels));
  glev.reserve(static_cast<size_t>(n_levels));
  std::vector<CUdeviceptr> lvp(static_cast<size_t>(n_levels)), glp(static_cast<size_t>(n_levels));
  // Level 0 is the caller's memory, both for the samples and for the gradient. The owned buffers
  // start at level 1, so level l sits at index l - 1 of levels and glev, while lvp and glp are
  // indexed by level.
  lvp[0] = xp;
  glp[0] = gxp;
  for (int l = 1; l < n_levels; ++l) {
    // An empty level still asks for one byte, so that no zero-sized allocation is requested.
    levels.emplace_back(std::max<size_t>(bytes_of(B, lens[l], 1, es), 1), s);
    lvp[l] = levels.back().p;
    if (lens[l] == 0) continue;
    CUfunction fd = cached_fn("cqt_hbdec_" + dnum(dt) + "_" + dnum(dt), dev,
                              [&] { return codegen::emit_hb_decimate(dt, dt, be); }, "orvane_hbdec");
    CUdeviceptr x = lvp[l - 1], out = lvp[l], tp = taps;
    // Each level is computed from the one before it, so the launches must stay in ascending order
    // on the one stream. n and on are the input and output lengths.
    int64_t n = lens[l - 1], on = lens[l];
    void* args[] = {&x, &out, &tp, &n, &on};
    launch(fd, blocks_of(on), static_cast<unsigned>(B), 0, args, "orvane_hbdec", s);
  }
  // These buffers are not cleared here: the walk below zeroes the coarsest one and fills each
  // finer one from the level above it.
  for (int l = 1; l < n_levels; ++l) {
    glev.emplace_back(std::max<size_t>(bytes_of(B, lens[l], 1, es), 1), s);
    glp[l] = glev.back().p;
  }
  std::string gkey = "cqt_gc_" + dnum(dt) + "_" + std::to_string(static_cast<int>(mode));
  if (mode == OutMode::DB) gkey += "_e" + eps_key(eps);
  const py::str boxcar("boxcar");
  // Coarse to fine is required: when level l is reached, glp[l + 1] must already hold its own
  // octave's share and that of all coarser levels, since this is the one time it is passed on.
  // With three levels, level 2 starts at zero, level 1 from level 2 and level 0 from level 1.
  for (int l = n_levels - 1; l >= 0; --l) {
    const int64_t slen = lens[static_cast<size_t>(l)];
    if (l == n_levels - 1) {
      if (slen > 0) ORVANE_CHECK(cuMemsetD8Async(glp[l], 0, bytes_of(B, slen, 1, es), s));
    } else if (slen > 0) {
      CUfunction fa = cached_fn("cqt_hbadj_" + dnum(dt), dev, [&] { return codegen::emit_hbdec_adj(dt, be); },
                                "orvane_hbadj");
      CUdeviceptr go = glp[l + 1], gi = glp[l], tp = taps;
      // The adjoint runs the decimation backwards, so the longer length n is now the output and
      // sizes the launch. Nothing has cleared gi, so the kernel must write all of its n samples.
      int64_t n = slen, on = lens[static_cast<size_t>(l) + 1];
      void* args[] = {&go, &gi, &tp, &n, &on};
      launch(fa, blocks_of(n), static_cast<unsigned>(B), 0, args, "orvane_hbadj", s);
    }
    const CqtOctave* oc = at[static_cast<size_t>(l)];
    // This test stays below the decimation adjoint: a level with no octave, or with an empty one,
    // must still hand the coarser gradient down to the finer levels.
    if (!oc || oc->rows == 0 || nf == 0 || slen == 0) continue;
    const int pad = oc->n_fft / 2, nb = pad + 1;
    const int64_t plen = slen + 2 * pad, nfl = (plen - oc->n_fft) / oc->hop + 1;
    DBuf padded(bytes_of(B, plen, 1, es), s);
    // Zero padding is made by clearing the whole row and copying the level into its middle. With
    // n_fft = 4 and slen = 5 the pad is 2, the row has 9 samples and the data sits at 2 to 6.
    ORVANE_CHECK(cuMemsetD8Async(padded.p, 0, bytes_of(B, plen, 1, es), s));
    CUDA_MEMCPY2D c{};
    c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    c.srcDevice = lvp[static_cast<size_t>(l)];
    c.srcPitch = static_cast<size_t>(slen) * es;
    c.dstMemoryType = CU_MEMORYTYPE_DEVICE;
    c.dstDevice = padded.p;
    c.dstXInBytes = static_cast<size_t>(pad) * es;
    c.dstPitch = static_cast<size_t>(plen) * es;
    c.WidthInBytes = static_cast<size_t>(slen) * es;
    c.Height = static_cast<size_t>(B);
    ORVANE_CHECK(cuMemcpy2DAsync(&c, s));
    DBuf S(bytes_of(B, nfl, nb, 2 * es), s);
    if (oc->n_fft == 1) {
      // One-sample frames: the spectrum is the sample (real).
      ORVANE_CHECK(cuMemsetD8Async(S.p, 0, bytes_of(B, nfl, 2, es), s));
      CUDA_MEMCPY2D f{};
      f.srcMemoryType = f.dstMemoryType = CU_MEMORYTYPE_DEVICE;
      // Every hop-th sample goes into the real half of a complex slot and the cleared imaginary
      // half stays zero. single_sample_adjoint does the same copy with the two pitches exchanged,
      // so the two must keep the same layout.
      f.srcPitch = static_cast<size_t>(oc->hop) * es;
      f.dstPitch = 2 * es;
      f.WidthInBytes = es;
      f.Height = static_cast<size_t>(nfl);
      for (int64_t b = 0; b < B; ++b) {
        f.srcDevice = padded.p + static_cast<size_t>(b * plen) * es;
        f.dstDevice = S.p + static_cast<size_t>(b * nfl) * 2 * es;
        ORVANE_CHECK(cuMemcpy2DAsync(&f, s));
      }
    } else {
      // The row already carries its padding, so the transform runs uncentred, and the boxcar
      // window leaves the frames unweighted. The gradient call further down must use the same
      // settings to be the adjoint of this one.
      stft_raw_t<T>(padded.p, S.p, B, plen, oc->n_fft, oc->hop, false, "complex", 0.0, boxcar, false, dev_id, stream);
    }
    DBuf gc(bytes_of(B, oc->rows, nf, 2 * es), s);
    {
      CUfunction fg = cached_fn(gkey, dev, [&] { return codegen::emit_cqt_gc(dt, mode, be); }, "orvane_cqtgc");
      CUdeviceptr Sp = S.p, gcp = gc.p, g = gp, br = oc->br, bi = oc->bi;
      // nfl is the number of frames the STFT made at this level and nf the number in the
      // transform's output; they are worked out separately, so the kernel receives both.
      int64_t nfl64 = nfl, nf64 = nf;
      // The incoming gradient holds the bins of the whole transform, so the kernel gets n_bins and
      // row_lo to find this octave's part, while gc holds the octave's own rows only.
      int nbi = nb, rows = oc->rows, nbins = n_bins, row_lo = oc->row_lo;
      // Arguments go by address, so eps must be narrowed to T here; the address of the double
      // would be read wrongly by a float kernel.
      T e = static_cast<T>(eps);
      void* args[] = {&Sp, &gcp, &g, &br, &bi, &nfl64, &nbi, &rows, &nf64, &nbins, &row_lo, &e};
      launch(fg, blocks_of(static_cast<int64_t>(oc->rows) * nf), static_cast<unsigned>(B), 0, args, "orvane_cqtgc",
             s);
    }
    DBuf gS(bytes_of(B, nfl, nb, 2 * es), s);
    // The kernel below is launched over nf * nb elements per batch row while gS has nfl * nb.
    // Clearing first gives frames beyond the output's count a zero gradient instead of leftover
    // memory.
    ORVANE_CHECK(cuMemsetD8Async(gS.p, 0, bytes_of(B, nfl, nb, 2 * es), s));
    {
      CUfunction fr = cached_fn("cqt_radj_" + dnum(dt), dev, [&] { return codegen::emit_cqt_reduce_adj(dt, be); },
                                "orvane_cqtradj");
      CUdeviceptr gcp = gc.p, gSp = gS.p, br = oc->br, bi = oc->bi;
      int64_t nfl64 = nfl, nf64 = nf;
      int nbi = nb, rows = oc->rows;
      void* args[] = {&gcp, &gSp, &br, &bi, &nfl64, &nbi, &rows, &nf64};
      launch(fr, blocks_of(nf * nb), static_cast<unsigned>(B), 0, args, "orvane_cqtradj", s);
    }
    DBuf gxpad(bytes_of(B, plen, 1, es), s);
    // The strides nfl * nb, 1 and nb step over batch rows, bins and frames of gS. With nb = 3 and
    // nfl = 4, bin 2 of frame 1 in batch row 1 lies at 12 + 2 + 3 = 17.
    if (oc->n_fft == 1)
      single_sample_adjoint(gS.p, gxpad.p, B, plen, nfl, oc->hop, es, s);
    else
      stft_adjoint_raw_t<T>(gS.p, gxpad.p, B, nb, static_cast<int>(nfl), nfl * nb, 1, nb, oc->n_fft, oc->hop, false,
                            plen, boxcar, false, 0, dev_id, stream);
    {
      CUfunction fs = cached_fn("cqt_addsl_" + dnum(dt), dev, [&] { return codegen::emit_cqt_add_slice(dt, be); },
                                "orvane_cqtaddsl");
      // The slice of slen samples starting at pad is added to the level's gradient, which already
      // holds the coarser levels' share and must not be overwritten. The gradient of the padding
      // is dropped, as those zeros do not depend on the signal.
      CUdeviceptr gx = gxpad.p, gl = glp[static_cast<size_t>(l)];
      int64_t pl = plen, n = slen;
      int p = pad;
      void* args[] = {&gx, &gl, &pl, &p, &n};
      launch(fs, blocks_of(slen), static_cast<unsigned>(B), 0, args, "orvane_cqtaddsl", s);
    }
  }
}

// Works in two parts: the constant-Q magnitudes are computed and orvane_chradj turns the chroma
// gradient into a gradient of those magnitudes, then the constant-Q gradient carries that to the
// signal. Both runs must get the same octaves, taps and frame count.
template <typename T>
void chroma_adjoint_raw_t(uintptr_t xp, uintptr_t gp, uintptr_t gxp, int64_t B, int64_t L, int n_levels,
                          const std::vector<CqtOctave>& octs, CUdeviceptr taps, CUdeviceptr cls, int n_bins,
                          int n_chroma, int64_t nf, int dev_id, uintptr_t stream) {
  constexpr Dtype dt = dtype_of<T>();
  static const codegen::CudaBackend be;
  check_sizes(B, L, n_levels, n_bins, nf);
  if (n_chroma < 0) refuse("array dimension must be non-negative");
  if (B <= 0) return;
  const CUdevice dev = ensure_context(dev_id);
  // Called for its checks alone, so that a bad plan is refused before the forward run is queued;
  // cqt_adjoint_raw_t builds the list again for its own use.
  octave_per_level(octs, n_levels, n_bins, nf, L);
  adjoint_check_batch(B, "orvane_chradj");
  const CUstream s = reinterpret_cast<CUstream>(stream);
  const size_t bytes = std::max<size_t>(bytes_of(B, n_bins, nf, sizeof(T)), 1);
  DBuf mag(bytes, s), gmag(bytes, s);
  // Without bins or frames there is nothing to fill, but the constant-Q gradient below still runs,
  // because it is what writes the zero gradient to gxp.
  if (n_bins > 0 && nf > 0) {
    cqt_raw_t<T>(xp, mag.p, B, L, n_levels, octs, taps, n_bins, nf, "magnitude", 0.0, dev_id, stream, dt, dt);
    CUfunction fj = cached_fn("chradj_" + dnum(dt) + "_" + std::to_string(n_chroma), dev,
                              [&] { return codegen::emit_chroma_adj(dt, n_chroma, be); }, "orvane_chradj");
    CUdeviceptr m = mag.p, gm = gmag.p, g = gp, c = cls;
    int nb = n_bins;
    int64_t nf64 = nf;
    void* args[] = {&m, &gm, &g, &c, &nb, &nf64};
    launch(fj, blocks_of(nf), static_cast<unsigned>(B), 0, args, "orvane_chradj", s);
  }
  // The mode must be the one of the forward run above, since gmag is the gradient of exactly those
  // magnitudes.
  cqt_adjoint_raw_t<T>(xp, gmag.p, gxp, B, L, n_levels, octs, taps, n_bins, nf, "magnitude", 0.0, dev_id, stream);
}

// The order matters: sizes first, then a context, a memory check of the levels and the plan's own
// checks, and only then the tables. prec 0 is refused, 2 runs in double and other values run in
// float.
void cqt_adjoint_raw(uintptr_t x_ptr, uintptr_t g_ptr, uintptr_t gx_ptr, int64_t B, int64_t L, int n_levels,
                     const py::list& octaves, const py::object& taps, const std::string& plan_key, int n_bins,
                     int64_t frames, const std::string& output, double eps, int prec, int dev_id, uintptr_t stream) {
  adjoint_refuse_half(prec == 0);
  check_sizes(B, L, n_levels, n_bins, frames);
  ensure_context(dev_id);
  const bool f64 = prec == 2;
  cqt_check_level_need("cqt_adjoint", B, L, n_levels, f64 ? 8 : 4, 2);
  // The suffix keeps the float and double tables of one plan under different keys.
  const std::string pk = plan_key + (f64 ? "_8" : "_4");
  adjoint_plan_check(octaves, taps, L, n_levels, n_bins, frames);
  const CqtDevicePlan plan =
      f64 ? adjoint_plan<double>("cqt_adjoint", octaves, taps, pk, table_kind::kCqtAdjTaps, B, L, n_levels, n_bins,
                                 frames, dev_id)
          : adjoint_plan<float>("cqt_adjoint", octaves, taps, pk, table_kind::kCqtAdjTaps, B, L, n_levels, n_bins,
                                frames, dev_id);
  if (B <= 0) return;
  const int64_t es = f64 ? 8 : 4;
  // Complex output has a complex gradient, so an element doubles: 16 bytes in double, 8 in float.
  // The real modes stay at es.
  const int64_t ges = es * (codegen::outmode_from(output) == OutMode::Complex ? 2 : 1);
  check_device_ptr(x_ptr, bytes_of(B, L, 1, es), es, dev_id, "cqt_adjoint: x_ptr");
  check_device_ptr(gx_ptr, bytes_of(B, L, 1, es), es, dev_id, "cqt_adjoint: gx_ptr");
  // An empty gradient is not read, so its pointer is left unchecked; x and gx are checked whatever
  // the number of bins.
  if (n_bins > 0 && frames > 0) check_device_ptr(g_ptr, bytes_of(B, n_bins, frames, ges), ges, dev_id, "cqt_adjoint: g_ptr");
  if (f64)
    cqt_adjoint_raw_t<double>(x_ptr, g_ptr, gx_ptr, B, L, n_levels, plan.octs, plan.taps, n_bins, frames, output, eps,
                              dev_id, stream);
  else
    cqt_adjoint_raw_t<float>(x_ptr, g_ptr, gx_ptr, B, L, n_levels, plan.octs, plan.taps, n_bins, frames, output, eps,
                             dev_id, stream);
}

// Follows the order of cqt_adjoint_raw with the class table added. There is no output argument:
// the gradient is real and taken through magnitudes.
void chroma_adjoint_raw(uintptr_t x_ptr, uintptr_t g_ptr, uintptr_t gx_ptr, int64_t B, int64_t L, int n_levels,
                        const py::list& octaves, const py::object& taps, const py::object& classes,
                        const std::string& plan_key, int n_bins, int n_chroma, int64_t frames, int prec, int dev_id,
                        uintptr_t stream) {
  adjoint_refuse_half(prec == 0);
  check_sizes(B, L, n_levels, n_bins, frames);
  ensure_context(dev_id);
  const bool f64 = prec == 2;
  cqt_check_level_need("chroma_adjoint", B, L, n_levels, f64 ? 8 : 4, 2);
  const std::string pk = plan_key + (f64 ? "_8" : "_4");
  // The result is dropped here; the call makes a bad class list fail before the octaves are
  // examined and the memory is counted.
  chroma_classes_checked(classes, n_bins, n_chroma);
  adjoint_plan_check(octaves, taps, L, n_levels, n_bins, frames);
  const CqtDevicePlan plan =
      f64 ? adjoint_plan<double>("chroma_adjoint", octaves, taps, pk, table_kind::kChromaAdjTaps, B, L, n_levels,
                                 n_bins, frames, dev_id, &classes, n_chroma)
          : adjoint_plan<float>("chroma_adjoint", octaves, taps, pk, table_kind::kChromaAdjTaps, B, L, n_levels,
                                n_bins, frames, dev_id, &classes, n_chroma);
  // Comes after adjoint_plan, which has by then included the classes in the memory check.
  const CUdeviceptr cls = chroma_classes_for(classes, pk, n_bins, n_chroma);
  if (B <= 0) return;
  const int64_t es = f64 ? 8 : 4;
  check_device_ptr(x_ptr, bytes_of(B, L, 1, es), es, dev_id, "chroma_adjoint: x_ptr");
  check_device_ptr(gx_ptr, bytes_of(B, L, 1, es), es, dev_id, "chroma_adjoint: gx_ptr");
  // The incoming gradient has n_chroma rows, not n_bins, and real elements of es bytes.
  if (n_chroma > 0 && frames > 0)
    check_device_ptr(g_ptr, bytes_of(B, n_chroma, frames, es), es, dev_id, "chroma_adjoint: g_ptr");
  if (f64)
    chroma_adjoint_raw_t<double>(x_ptr, g_ptr, gx_ptr, B, L, n_levels, plan.octs, plan.taps, cls, n_bins, n_chroma,
                                 frames, dev_id, stream);
  else
    chroma_adjoint_raw_t<float>(x_ptr, g_ptr, gx_ptr, B, L, n_levels, plan.octs, plan.taps, cls, n_bins, n_chroma,
                                frames, dev_id, stream);
}

#define ORVANE_CQT_ADJ(T)                                                                                          \
  template void cqt_adjoint_raw_t<T>(uintptr_t, uintptr_t, uintptr_t, int64_t, int64_t, int,                     \
                                     const std::vector<CqtOctave>&, CUdeviceptr, int, int64_t, const std::string&, \
                                     double, int, uintptr_t);                                                      \
  template void chroma_adjoint_raw_t<T>(uintptr_t, uintptr_t, uintptr_t, int64_t, int64_t, int,                  \
                                        const std::vector<CqtOctave>&, CUdeviceptr, CUdeviceptr, int, int, int64_t, \
                                        int, uintptr_t);
// The entry points pick one of these two precisions at run time.
ORVANE_CQT_ADJ(float)
ORVANE_CQT_ADJ(double)
#undef ORVANE_CQT_ADJ

}  // namespace orvane::cuda
