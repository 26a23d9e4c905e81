/*
 * Computes spectral rows octave by octave for a batch of signals on the device, and for the chroma
 * calls folds their magnitudes into classes. The signal is halved repeatedly into a pyramid; each
 * octave zero-pads one level, takes its short-time spectra and reduces them with its kernel tables
 * into a span of output rows. The Python entries check sizes and plan, count the memory, build the
 * plan tables and then run, in that order. The need functions repeat the size arithmetic of
 * cqt_rows, so the two have to change together. Tables are looked up under names made from the
 * plan key and the precision.
 */
#include "cuda/raw/cqt.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <stdexcept>

#include "bindings/cqt_plan.h"
#include "codegen/backend.h"
#include "codegen/ops/cqt.h"
#include "cuda/array_arg.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/stft.h"
#include "cuda/tables.h"
#include "cuda/tables_cqt.h"
#include "dsp/memo_key.h"
#include "cuda/launch_helpers.h"

namespace orvane::cuda {

using codegen::Dtype;
using codegen::OutMode;

void check_octave(const CqtOctave& oc, size_t i, int64_t L, int n_levels, int n_bins, int64_t nf,
                  const char* who) {
  const std::string tag = std::string(who) + ": octave " + std::to_string(i) + ": ";
  // The level is checked here because the halving loop below runs oc.level times. Widening row_lo
  // before the addition keeps row_lo + rows from overflowing int and slipping under n_bins.
  if (oc.level < 0 || oc.level >= n_levels || oc.hop < 1 || oc.n_fft < 1 || oc.rows < 0 || oc.row_lo < 0 ||
      static_cast<int64_t>(oc.row_lo) + oc.rows > n_bins)
    refuse(tag + "level, hop, n_fft or rows out of range");
  // Rounds up at each halving as cqt_rows does: L = 5 at level 2 goes 5, 3, 2.
  int64_t slen = L;
  for (int l = 0; l < oc.level; ++l) slen = (slen + 1) / 2;
  // Half a frame of zeros goes on each side. slen = 10, n_fft = 8 and hop = 4 give plen = 18 and
  // (18 - 8) / 4 + 1 = 3 frames, so nf = 4 is refused. An odd n_fft on an empty level has plen =
  // n_fft - 1, which the first test catches before the frame count is formed from a negative
  // number.
  const int64_t plen = slen + 2 * (oc.n_fft / 2);
  if (plen < oc.n_fft || nf > (plen - oc.n_fft) / oc.hop + 1) refuse(tag + "frames exceed the octave's frame count");
}

// A lower bound that needs no octaves, so it can run before the plan is parsed. With n_levels = 2
// the block term is zero and the half-length level remains: L = 1001 counts 501 samples a row.
cpu::MemoryNeed& cqt_add_level_need(cpu::MemoryNeed& need, int64_t B, int64_t L, int n_levels, size_t es,
                                    int pyramids) {
  if (B <= 0 || n_levels < 2) return need;
  // Every level is a block of at least 256 bytes; the first holds B rows of
  // half the signal.
  return need.add("level blocks (pyramids, n_levels - 2) =", {pyramids, n_levels - 2}, 256)
      .add("first level (pyramids, batch, samples / 2) =", {pyramids, B, (L + 1) / 2}, es);
}

int64_t cqt_level_length(int64_t L, int level) {
  // Halving rounds up, so a level never gets shorter than one sample.
  for (int l = 0; l < level && L > 1; ++l) L = (L + 1) / 2;
  return L;
}

void cqt_add_pyramid_need(cpu::MemoryNeed& need, int64_t B, int64_t L, int n_levels, size_t es, int pyramids) {
  if (L <= 0) return;  // empty levels: a smallest block each, which no lower bound needs
  // Levels are listed one by one until the length reaches one, and the tail goes in a single
  // entry. L = 5 with n_levels = 6 lists 3, 2 and 1, leaving l = 4 and so 6 - 4 = 2 levels of one
  // sample. The loop is thus bounded by the halvings of L, however large n_levels is.
  int l = 1;
  for (int64_t len = L; l < n_levels && len > 1; ++l) {
    len = (len + 1) / 2;
    need.add("pyramid level (pyramids, batch, samples) =", {pyramids, B, len}, es);
  }
  // The rest hold one sample a row each.
  if (l < n_levels) need.add("levels of one sample (pyramids, n_levels - k, batch) =", {pyramids, n_levels - l, B}, es);
}

void cqt_check_level_need(const char* op, int64_t B, int64_t L, int n_levels, size_t es, int pyramids) {
  cpu::MemoryNeed need(op, kDeviceGranule);
  check_device_need(cqt_add_level_need(need, B, L, n_levels, es, pyramids));
}

void cqt_add_host_need(cpu::MemoryNeed& host, int n_levels, int n_bins) {
  // cqt_rows: per level its length, its block and its pointer; per row
  // whether an octave covers it.
  host.add("level records (n_levels) =", {n_levels}, sizeof(int64_t) + sizeof(DBuf) + sizeof(CUdeviceptr))
      .add("row coverage (n_bins) =", {n_bins}, 1);
}

namespace {

size_t bytes_of(int64_t a, int64_t b, int64_t c, int64_t es) {
  int64_t r = 0;
  if (a < 0 || b < 0 || c < 0 || __builtin_mul_overflow(a, b, &r) || __builtin_mul_overflow(r, c, &r) ||
      __builtin_mul_overflow(r, es, &r))
    refuse("cqt: buffer size overflows");
  return static_cast<size_t>(r);
}

// A batch of zero or less passes, as the callers return on it. Taking n_bins as at least 1 in the
// product keeps frames bounded when there are no bins.
void check_common(int64_t B, int64_t L, int n_levels, int n_bins, int64_t frames) {
  if (B > INT32_MAX) refuse("cqt: batch must not exceed " + num(INT32_MAX) + ", got " + num(B));
  if (L < 0 || L > INT32_MAX) refuse("cqt: length must be in [0, " + num(INT32_MAX) + "], got " + num(L));
  if (n_levels < 1) refuse("n_levels must be >= 1, got " + num(n_levels));
  if (n_bins < 0 || frames < 0) refuse("array dimension must be non-negative");
  // Rows per octave times frames, and frames alone, index one grid row of
  // blocks.
  if (static_cast<uint64_t>(std::max(n_bins, 1)) * static_cast<uint64_t>(frames) >
      static_cast<uint64_t>(INT32_MAX) * 256)
    refuse("cqt: n_bins * frames is too large");
}

// Frames of one sample have a one-bin spectrum: the sample itself.  The
// STFT has no such length, so the samples at t * hop are copied into the
// real parts of cleared spectra.
void single_sample_frames(CUdeviceptr padded, CUdeviceptr S, int64_t B, int64_t plen, int64_t nfl, int hop,
                          size_t es, CUstream s) {
  ORVANE_CHECK(cuMemsetD8Async(S, 0, bytes_of(B, nfl, 2, static_cast<int64_t>(es)), s));
  CUDA_MEMCPY2D c{};
  c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  c.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  c.dstPitch = 2 * es;
  c.WidthInBytes = es;
  // A frame of one sample has no padding, and hop 1 gives nfl = plen, so source and destination
  // both run unbroken from one batch item to the next.
  if (hop == 1) {
    // Every sample is a frame: all rows in one copy.
    c.srcDevice = padded;
    c.srcPitch = es;
    c.dstDevice = S;
    c.Height = static_cast<size_t>(B * plen);
    ORVANE_CHECK(cuMemcpy2DAsync(&c, s));
    return;
  }
  // Larger hops need one copy per item, because the step does not carry over a row end. With plen
  // = 8 and hop = 3 the frames are samples 0, 3 and 6; stepping on would reach 9, which is sample
  // 1 of the next item instead of sample 0.
  c.srcPitch = static_cast<size_t>(hop) * es;
  c.Height = static_cast<size_t>(nfl);
  for (int64_t b = 0; b < B; ++b) {
    c.srcDevice = padded + static_cast<size_t>(b * plen) * es;
    c.dstDevice = S + static_cast<size_t>(b * nfl) * 2 * es;
    ORVANE_CHECK(cuMemcpy2DAsync(&c, s));
  }
}

// The whole call for a batch within one grid's y extent.
template <typename T>
void cqt_rows(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int n_levels, const std::vector<CqtOctave>& octs,
              CUdeviceptr taps, int n_bins, int64_t nf, OutMode mode, double eps, CUdevice dev, int dev_id, uintptr_t stream, Dtype io_in, Dtype io_out) {
  constexpr Dtype dt = dtype_of<T>();
  static const codegen::CudaBackend be_cqt;
  const CUstream s = reinterpret_cast<CUstream>(stream);
  const int64_t oes = (mode == OutMode::Complex ? 2 : 1) * (io_out == Dtype::F16 ? 2 : sizeof(T));
  // Rows no octave writes read as zero, as on the host.
  std::vector<char> covered(static_cast<size_t>(n_bins), 0);
  // Needs octaves that passed check_octaves: this fill and the level lookups below index by their
  // fields without testing them.
  for (const CqtOctave& oc : octs) std::fill_n(covered.begin() + oc.row_lo, oc.rows, char(1));
  // The clear covers the whole output and is queued ahead of the reductions, which then overwrite
  // their own rows. With full coverage it is skipped.
  if (std::find(covered.begin(), covered.end(), char(0)) != covered.end())
    ORVANE_CHECK(cuMemsetD8Async(outp, 0, bytes_of(B, n_bins, nf, oes), s));
  std::vector<int64_t> lens(static_cast<size_t>(n_levels));
  lens[0] = L;
  for (int l = 1; l < n_levels; ++l) lens[l] = (lens[l - 1] + 1) / 2;
  std::vector<DBuf> levels;
  levels.reserve(static_cast<size_t>(n_levels));
  std::vector<CUdeviceptr> lvp(static_cast<size_t>(n_levels));
  // Level 0 is the caller's memory, read in place and still in the I/O type; the other levels are
  // allocated here and hold T. That is why the first decimation alone reads io_in.
  lvp[0] = xp;
  for (int l = 1; l < n_levels; ++l) {
    const Dtype lio = l == 1 ? io_in : dt;
    levels.emplace_back(bytes_of(B, lens[l], 1, sizeof(T)), s);
    lvp[l] = levels.back().p;
    // An empty signal makes every level empty. The launch is skipped, but the pointer is already
    // stored, so lvp stays indexed by level.
    if (lens[l] == 0) continue;
    CUfunction fd = cached_fn("cqt_hbdec_" + dnum(dt) + "_" + dnum(lio), dev,
                              [&] { return codegen::emit_hb_decimate(dt, lio, be_cqt); }, "orvane_hbdec");
    CUdeviceptr x = lvp[l - 1], out = lvp[l], tp = taps;
    int64_t n = lens[l - 1], on = lens[l];
    void* args[] = {&x, &out, &tp, &n, &on};
    launch(fd, blocks_of(on), static_cast<unsigned>(B), 0, args, "orvane_hbdec", s);
  }
  std::string key = "cqt_red_" + dnum(dt) + "_" + std::to_string(static_cast<int>(mode)) + "_" + dnum(io_out);
  if (mode == OutMode::DB) key += "_e" + eps_key(eps);
  CUfunction fr = cached_fn(key, dev, [&] { return codegen::emit_cqt_reduce(dt, mode, io_out, be_cqt); },
                            "orvane_cqtred");
  const py::str boxcar("boxcar");
  for (const CqtOctave& oc : octs) {
    if (oc.rows == 0 || nf == 0) continue;
    // n_fft = 8 gives 4 zeros on each side and 5 bins; n_fft = 1 gives no padding and 1 bin.
    const int pad = oc.n_fft / 2;
    const int nb = pad + 1;
    const int64_t slen = lens[static_cast<size_t>(oc.level)], plen = slen + 2 * pad;
    // The octave may have more frames than the nf asked for. Spectra are laid out with nfl frames
    // and the output with nf, so the reduction gets both counts.
    const int64_t nfl = (plen - oc.n_fft) / oc.hop + 1;
    // padded and S live for one octave, and cqt_add_need counts them as a step for that reason.
    // Keeping them across octaves would raise the peak above the counted one.
    DBuf padded(bytes_of(B, plen, 1, sizeof(T)), s);
    ORVANE_CHECK(cuMemsetD8Async(padded.p, 0, bytes_of(B, plen, 1, sizeof(T)), s));
    if (slen > 0) {
      // Half input reaches this point at level 0 alone, since decimation already writes T. The
      // kernel widens and places the samples in one go; the copy below can only place them.
      if (oc.level == 0 && io_in == Dtype::F16) {
        CUfunction fp = cached_fn("cqt_pad_" + dnum(dt) + "_" + dnum(io_in), dev,
                                  [&] { return codegen::emit_cqt_pad(dt, io_in, be_cqt); }, "orvane_cqtpad");
        CUdeviceptr x = xp, out = padded.p;
        int64_t n = slen, pl = plen;
        int p = pad;
        void* args[] = {&x, &out, &n, &pl, &p};
        launch(fp, blocks_of(slen), static_cast<unsigned>(B), 0, args, "orvane_cqtpad", s);
      } else {
        CUDA_MEMCPY2D c{};
        c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
        c.srcDevice = lvp[static_cast<size_t>(oc.level)];
        c.srcPitch = static_cast<size_t>(slen) * sizeof(T);
        c.dstMemoryType = CU_MEMORYTYPE_DEVICE;
        c.dstDevice = padded.p;
        c.dstXInBytes = static_cast<size_t>(pad) * sizeof(T);
        c.dstPitch = static_cast<size_t>(plen) * sizeof(T);
        c.WidthInBytes = static_cast<size_t>(slen) * sizeof(T);
        c.Height = static_cast<size_t>(B);
        ORVANE_CHECK(cuMemcpy2DAsync(&c, s));
      }
    }
    DBuf S(bytes_of(B, nfl, nb, 2 * sizeof(T)), s);
    if (oc.n_fft == 1)
      single_sample_frames(padded.p, S.p, B, plen, nfl, oc.hop, sizeof(T), s);
    else
      stft_raw_t<T>(padded.p, S.p, B, plen, oc.n_fft, oc.hop, false, "complex", 0.0, boxcar, false, dev_id, stream);
    CUdeviceptr Sp = S.p, out = outp, br = oc.br, bi = oc.bi;
    int64_t nfl64 = nfl, nf64 = nf;
    int nbi = nb, rows = oc.rows, nbins = n_bins, row_lo = oc.row_lo;
    T e = static_cast<T>(eps);
    void* args[] = {&Sp, &out, &br, &bi, &nfl64, &nbi, &rows, &nf64, &nbins, &row_lo, &e};
    // One grid row covers the rows * nf values of one batch item, a product check_common bounds.
    // row_lo places them among the item's n_bins rows.
    launch(fr, blocks_of(static_cast<int64_t>(oc.rows) * nf), static_cast<unsigned>(B), 0, args, "orvane_cqtred", s);
  }
}

// The records themselves, whoever built them: nothing may index outside
// the level list, the output rows or an octave's frames.
void check_octaves(const std::vector<CqtOctave>& octs, int64_t L, int n_levels, int n_bins, int64_t nf) {
  for (size_t i = 0; i < octs.size(); ++i) check_octave(octs[i], i, L, n_levels, n_bins, nf, "cqt");
}

py::array_t<double, py::array::c_style | py::array::forcecast> f64_array(const py::object& o, const char* what) {
  return array_arg<py::array_t<double, py::array::c_style | py::array::forcecast>>(o, what);
}

// The batch is never split: a batch beyond one grid's y extent is refused
// before any work, naming the kernel whose launch could not take it.
void refuse_grid_y(int64_t B, int n_levels, const std::vector<CqtOctave>& octs, Dtype io_in) {
  if (B <= static_cast<int64_t>(kMaxGridY)) return;
  // Follows the launch order of cqt_rows: decimation comes first when there is more than one
  // level, then the pad kernel if the input is half, otherwise the reduction.
  const char* first = "orvane_cqtred";
  if (n_levels > 1)
    first = "orvane_hbdec";
  else if (!octs.empty() && io_in == Dtype::F16)
    first = "orvane_cqtpad";
  throw std::runtime_error(std::string(first) + ": batch exceeds grid.y limit");
}

}  // namespace

template <typename T>
std::vector<CqtOctave> cqt_octaves_for(const py::list& octaves, const std::string& pk) {
  std::vector<CqtOctave> out;
  out.reserve(octaves.size());
  size_t i = 0;
  for (py::handle item : octaves) {
    const py::tuple t = py::isinstance<py::tuple>(item) ? py::reinterpret_borrow<py::tuple>(item)
                                                        : py::tuple(py::reinterpret_borrow<py::object>(item));
    CqtOctave oc;
    oc.level = t[0].cast<int>();
    oc.hop = t[1].cast<int>();
    oc.n_fft = t[2].cast<int>();
    oc.row_lo = t[3].cast<int>();
    const auto re = f64_array(t[4], "cqt: octave kernel (real part)");
    const auto im = f64_array(t[5], "cqt: octave kernel (imaginary part)");
    // The row count comes from the real part's first dimension and is not compared with the
    // imaginary part here. Run cqt_plan_check beforehand, as cqt_plan_for does.
    oc.rows = static_cast<int>(re.shape(0));
    // The index keeps the octaves of one plan apart: for pk = p_4, octave 2 gets p_4_o2_re and
    // p_4_o2_im. cqt_plan_tables_need builds the same names; if they differed, a table already on
    // the device would be counted again.
    const std::string base = pk + "_o" + std::to_string(i);
    oc.br = real_array_table<T>(table_kind::kBasisRe, base + "_re", re);
    oc.bi = real_array_table<T>(table_kind::kBasisIm, base + "_im", im);
    out.push_back(oc);
    ++i;
  }
  return out;
}

void cqt_plan_check(const py::list& octaves, const py::object& taps, int64_t L, int n_levels, int n_bins,
                    int64_t frames) {
  check_common(1, L, n_levels, n_bins, frames);
  const auto tp = f64_array(taps, "cqt: taps");
  // pin holds the arrays the parsed octaves point into, so it has to live until the check is done.
  std::vector<cpu::RealArrayT<double>> pin;
  const auto host = cpu::parse_octaves(octaves, pin);
  cpu::check_cqt_plan(host, pin, {L, n_levels, n_bins, frames, static_cast<int64_t>(tp.size())}, false);
}

// Builds without checking. Callers that do not come through cqt_plan_for run cqt_plan_check
// themselves, as cqt_raw and chroma_raw do to fit the memory check in between.
template <typename T>
CqtDevicePlan cqt_plan_tables(const py::list& octaves, const py::object& taps, const std::string& pk,
                              const char* taps_kind) {
  CqtDevicePlan plan;
  plan.taps = real_array_table<T>(taps_kind, pk + "_taps", taps);
  plan.octs = cqt_octaves_for<T>(octaves, pk);
  return plan;
}

template <typename T>
CqtDevicePlan cqt_plan_for(const py::list& octaves, const py::object& taps, const std::string& pk,
                           const char* taps_kind, int64_t L, int n_levels, int n_bins, int64_t frames) {
  cqt_plan_check(octaves, taps, L, n_levels, n_bins, frames);
  return cqt_plan_tables<T>(octaves, taps, pk, taps_kind);
}

namespace {

// A plan table under (kind, name) of count values of elem bytes, counted
// unless the device holds it.
void plan_table_need(cpu::MemoryNeed& dev, const char* kind, const std::string& name, size_t count, size_t elem) {
  {
    // The lock covers the lookup and is released before the count is added. add_once goes by kind
    // and name, so a table asked for twice in one count is added once.
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    if (detail::built_find(kind, name)) return;
  }
  dev.add_once(std::string(kind) + name, "plan table (bytes) =", dev_block_bytes(count * elem));
}

}  // namespace

void chroma_add_need(RunNeed& need, const cpu::RealArrayT<int64_t>& classes, const std::string& pk, size_t es,
                     int64_t B, int n_bins, int n_chroma, int64_t nf) {
  // The classes are int64 on the host but counted at 4 bytes each on the device, in either
  // precision.
  plan_table_need(need.device, table_kind::kChromaCls, pk + "_cls", static_cast<size_t>(classes.size()), 4);
  if (B > 0 && n_chroma > 0 && nf > 0)
    need.device.add("magnitudes (batch, n_bins, frames) =", {B, n_bins, nf}, es);
}

template <typename T>
std::vector<cpu::CqtOctaveHost> cqt_plan_tables_need(RunNeed& need, const py::list& octaves, const py::object& taps,
                                                     const std::string& pk, const char* taps_kind) {
  const size_t es = sizeof(T);
  std::vector<cpu::RealArrayT<double>> pin;
  auto host = cpu::parse_octaves(octaves, pin);
  plan_table_need(need.device, taps_kind, pk + "_taps", static_cast<size_t>(f64_array(taps, "cqt: taps").size()), es);
  for (size_t i = 0; i < host.size(); ++i) {
    // Each row has one value per bin: 12 rows with n_fft = 1024 make 12 * 513 = 6156 values, once
    // for the real and once for the imaginary table.
    const size_t count = static_cast<size_t>(host[i].rows) * static_cast<size_t>(host[i].n_fft / 2 + 1);
    const std::string base = pk + "_o" + std::to_string(i);
    plan_table_need(need.device, table_kind::kBasisRe, base + "_re", count, es);
    plan_table_need(need.device, table_kind::kBasisIm, base + "_im", count, es);
    host[i].re = host[i].im = nullptr;  // the arrays are not kept
  }
  return host;
}

template <typename T>
void cqt_add_need(RunNeed& need, const py::list& octaves, const py::object& taps, const std::string& pk,
                  const char* taps_kind, int64_t B, int64_t L, int n_levels, int64_t nf, int dev_id) {
  const size_t es = sizeof(T);
  const auto host = cqt_plan_tables_need<T>(need, octaves, taps, pk, taps_kind);
  // The tables are counted before this return, because the entries build them even for a call with
  // nothing to compute.
  if (B <= 0 || nf <= 0) return;
  // The pyramid is held throughout; each octave's padded level, spectra and
  // STFT scratch only while it runs.
  cqt_add_pyramid_need(need.device, B, L, n_levels, es, 1);
  const int cap = device_smem_cap(ensure_context(dev_id));
  const py::str boxcar("boxcar");
  for (const auto& oc : host) {
    if (oc.rows == 0) continue;
    const int pad = oc.n_fft / 2;
    // The same arithmetic as in cqt_rows. L = 1000 at level 1 with n_fft = 64 and hop = 16 gives
    // 500 samples, plen = 564 and 500 / 16 + 1 = 32 frames.
    const int64_t plen = cqt_level_length(L, oc.level) + 2 * pad, nfl = (plen - oc.n_fft) / oc.hop + 1;
    RunNeed octave = need.step();
    octave.device.add("padded level (batch, samples) =", {B, plen}, es);
    octave.device.add("octave spectra (batch, frames, bins) =", {B, nfl, pad + 1}, 2 * es);
    // Frames of one sample are copied, not transformed, and need no STFT scratch.
    if (oc.n_fft > 1)
      stft_raw_add_need<T>(octave,
                           stft_route_plan(dtype_of<T>(), dtype_of<T>(), oc.n_fft, oc.hop, 0, static_cast<int>(plen),
                                           static_cast<int>(nfl), OutMode::Complex, 0.0, cap, true),
                           boxcar, B, static_cast<int>(nfl), dev_id);
    need.end_step(octave);
  }
}

// Returns the converted array so that chroma_raw can use the one it checked for both the memory
// count and the table.
cpu::RealArrayT<int64_t> chroma_classes_checked(const py::object& classes, int n_bins, int n_chroma) {
  auto cls = array_arg<cpu::RealArrayT<int64_t>>(classes, "chroma: classes");
  cpu::check_classes(cls, n_bins, n_chroma);
  return cls;
}

CUdeviceptr chroma_classes_for(const py::object& classes, const std::string& pk, int n_bins, int n_chroma) {
  return class_array_table(table_kind::kChromaCls, pk + "_cls", chroma_classes_checked(classes, n_bins, n_chroma));
}

template <typename T>
void cqt_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int n_levels, const std::vector<CqtOctave>& octs,
               CUdeviceptr taps, int n_bins, int64_t nf, const std::string& output, double eps, int dev_id,
               uintptr_t stream, Dtype io_in, Dtype io_out) {
  constexpr Dtype dt = dtype_of<T>();
  // Anything but half is replaced by the compute type. cqt_raw relies on it: it passes F32 for
  // double calls as well.
  if (io_in != Dtype::F16) io_in = dt;
  if (io_out != Dtype::F16) io_out = dt;
  check_common(B, L, n_levels, n_bins, nf);
  if (B <= 0 || n_bins == 0 || nf == 0) return;
  check_octaves(octs, L, n_levels, n_bins, nf);
  const CUdevice dev = ensure_context(dev_id);
  const OutMode mode = codegen::outmode_from(output);
  refuse_grid_y(B, n_levels, octs, io_in);
  cqt_rows<T>(xp, outp, B, L, n_levels, octs, taps, n_bins, nf, mode, eps, dev, dev_id, stream, io_in, io_out);
}

template <typename T>
void chroma_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int n_levels,
                  const std::vector<CqtOctave>& octs, CUdeviceptr taps, CUdeviceptr cls, int n_bins, int n_chroma,
                  int64_t nf, int dev_id, uintptr_t stream, Dtype io) {
  constexpr Dtype dt = dtype_of<T>();
  if (io != Dtype::F16) io = dt;
  check_common(B, L, n_levels, n_bins, nf);
  if (n_chroma < 0) refuse("array dimension must be non-negative");
  if (B <= 0 || n_chroma == 0 || nf == 0) return;
  const CUdevice dev = ensure_context(dev_id);
  const CUstream s = reinterpret_cast<CUstream>(stream);
  static const codegen::CudaBackend be_chr;
  refuse_grid_y(B, n_levels, octs, io);
  // With n_bins = 0 the product is zero and cqt_raw_t returns at once, but the fold still runs;
  // the minimum of one byte keeps the allocation from being empty.
  DBuf mag(std::max<size_t>(bytes_of(B, n_bins, nf, sizeof(T)), 1), s);
  // Magnitudes stay in T whatever the I/O type, and the fold kernel converts to io. Both are
  // queued on the same stream, so the fold reads finished values.
  cqt_raw_t<T>(xp, mag.p, B, L, n_levels, octs, taps, n_bins, nf, "magnitude", 0.0, dev_id, stream, io, dt);
  // n_chroma is generated into the kernel and is therefore part of the key; n_bins and the frame
  // count are arguments, so one kernel serves signals of different lengths.
  CUfunction fc = cached_fn("chroma_" + dnum(dt) + "_" + num(n_chroma) + "_" + dnum(io), dev,
                            [&] { return codegen::emit_chroma_fold(dt, n_chroma, io, be_chr); }, "orvane_chroma");
  CUdeviceptr m = mag.p, out = outp, c = cls;
  int nb = n_bins;
  int64_t nf64 = nf;
  void* args[] = {&m, &out, &c, &nb, &nf64};
  launch(fc, blocks_of(nf), static_cast<unsigned>(B), 0, args, "orvane_chroma", s);
}

namespace {
// The octave plan's device need in the precision the raw run computes in.
void cqt_add_need_in(bool f64, RunNeed& need, const py::list& octaves, const py::object& taps, const std::string& pk,
                     const char* taps_kind, int64_t B, int64_t L, int n_levels, int64_t frames, int dev_id) {
  if (f64)
    cqt_add_need<double>(need, octaves, taps, pk, taps_kind, B, L, n_levels, frames, dev_id);
  else
    cqt_add_need<float>(need, octaves, taps, pk, taps_kind, B, L, n_levels, frames, dev_id);
}
}  // namespace

void cqt_raw(uintptr_t x_ptr, uintptr_t out_ptr, int64_t B, int64_t L, int n_levels, const py::list& octaves,
             const py::object& taps, const std::string& plan_key, int n_bins, int64_t frames,
             const std::string& output, double eps, int prec, int dev_id, uintptr_t stream) {
  check_common(B, L, n_levels, n_bins, frames);
  ensure_context(dev_id);
  const bool f64 = prec == 2;
  cqt_check_level_need("cqt", B, L, n_levels, f64 ? 8 : 4, 1);
  // Half and float calls share the _4 tables, as both compute in float; double needs its own.
  const std::string pk = plan_key + (f64 ? "_8" : "_4");
  cqt_plan_check(octaves, taps, L, n_levels, n_bins, frames);
  RunNeed need("cqt");
  // Zero frames make the count stop after the tables when nothing will run.
  const int64_t run_frames = B > 0 && n_bins > 0 ? frames : 0;
  cqt_add_need_in(f64, need, octaves, taps, pk, table_kind::kCqtTaps, B, L, n_levels, run_frames, dev_id);
  // This has to stand between the plan check and the table build: the count reads the plan, and
  // the tables are the first memory it accounts for. They are built even for an empty call, ahead
  // of the return below.
  need.check_current();
  const CqtDevicePlan plan = f64 ? cqt_plan_tables<double>(octaves, taps, pk, table_kind::kCqtTaps)
                                 : cqt_plan_tables<float>(octaves, taps, pk, table_kind::kCqtTaps);
  if (B <= 0 || n_bins == 0 || frames == 0) return;
  const int64_t es = f64 ? 8 : prec == 0 ? 2 : 4;
  // Half complex output takes 4 bytes a value and double complex 16; the input is real, so its
  // check uses es.
  const int64_t oes = es * (codegen::outmode_from(output) == OutMode::Complex ? 2 : 1);
  check_device_ptr(x_ptr, bytes_of(B, L, 1, es), es, dev_id, "cqt: x_ptr");
  check_device_ptr(out_ptr, bytes_of(B, n_bins, frames, oes), oes, dev_id, "cqt: out_ptr");
  const Dtype io = prec == 0 ? Dtype::F16 : Dtype::F32;
  if (f64)
    cqt_raw_t<double>(x_ptr, out_ptr, B, L, n_levels, plan.octs, plan.taps, n_bins, frames, output, eps, dev_id,
                      stream, io, io);
  else
    cqt_raw_t<float>(x_ptr, out_ptr, B, L, n_levels, plan.octs, plan.taps, n_bins, frames, output, eps, dev_id,
                     stream, io, io);
}

void chroma_raw(uintptr_t x_ptr, uintptr_t out_ptr, int64_t B, int64_t L, int n_levels, const py::list& octaves,
                const py::object& taps, const py::object& classes, const std::string& plan_key, int n_bins,
                int n_chroma, int64_t frames, int prec, int dev_id, uintptr_t stream) {
  check_common(B, L, n_levels, n_bins, frames);
  ensure_context(dev_id);
  const bool f64 = prec == 2;
  cqt_check_level_need("chroma", B, L, n_levels, f64 ? 8 : 4, 1);
  const std::string pk = plan_key + (f64 ? "_8" : "_4");
  const auto cls_host = chroma_classes_checked(classes, n_bins, n_chroma);
  cqt_plan_check(octaves, taps, L, n_levels, n_bins, frames);
  RunNeed need("chroma");
  chroma_add_need(need, cls_host, pk, f64 ? 8 : 4, B, n_bins, n_chroma, frames);
  // Unlike in cqt_raw, n_bins = 0 does not end the run: the output has n_chroma rows, which the
  // fold still writes.
  const int64_t run_frames = B > 0 && n_chroma > 0 ? frames : 0;
  cqt_add_need_in(f64, need, octaves, taps, pk, table_kind::kChromaTaps, B, L, n_levels, run_frames, dev_id);
  need.check_current();
  const CUdeviceptr cls = class_array_table(table_kind::kChromaCls, pk + "_cls", cls_host);
  const CqtDevicePlan plan = f64 ? cqt_plan_tables<double>(octaves, taps, pk, table_kind::kChromaTaps)
                                 : cqt_plan_tables<float>(octaves, taps, pk, table_kind::kChromaTaps);
  if (B <= 0 || n_chroma == 0 || frames == 0) return;
  const int64_t es = f64 ? 8 : prec == 0 ? 2 : 4;
  check_device_ptr(x_ptr, bytes_of(B, L, 1, es), es, dev_id, "chroma: x_ptr");
  check_device_ptr(out_ptr, bytes_of(B, n_chroma, frames, es), es, dev_id, "chroma: out_ptr");
  const Dtype io = prec == 0 ? Dtype::F16 : Dtype::F32;
  if (f64)
    chroma_raw_t<double>(x_ptr, out_ptr, B, L, n_levels, plan.octs, plan.taps, cls, n_bins, n_chroma, frames, dev_id,
                         stream, io);
  else
    chroma_raw_t<float>(x_ptr, out_ptr, B, L, n_levels, plan.octs, plan.taps, cls, n_bins, n_chroma, frames, dev_id,
                        stream, io);
}

// The template bodies are in this source file, so each template that other sources use needs a
// line here; the macro keeps the float and double lists identical.
#define ORVANE_CQT_INSTANTIATE(T)                                                                                  \
  template std::vector<CqtOctave> cqt_octaves_for<T>(const py::list&, const std::string&);                        \
  template CqtDevicePlan cqt_plan_for<T>(const py::list&, const py::object&, const std::string&, const char*,     \
                                         int64_t, int, int, int64_t);                                              \
  template CqtDevicePlan cqt_plan_tables<T>(const py::list&, const py::object&, const std::string&, const char*);  \
  template std::vector<cpu::CqtOctaveHost> cqt_plan_tables_need<T>(RunNeed&, const py::list&, const py::object&,  \
                                                                   const std::string&, const char*);              \
  template void cqt_add_need<T>(RunNeed&, const py::list&, const py::object&, const std::string&, const char*,    \
                                int64_t, int64_t, int, int64_t, int);                                               \
  template void cqt_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const std::vector<CqtOctave>&,          \
                             CUdeviceptr, int, int64_t, const std::string&, double, int, uintptr_t, Dtype, Dtype); \
  template void chroma_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const std::vector<CqtOctave>&,       \
                                CUdeviceptr, CUdeviceptr, int, int, int64_t, int, uintptr_t, Dtype);
ORVANE_CQT_INSTANTIATE(float)
ORVANE_CQT_INSTANTIATE(double)
#undef ORVANE_CQT_INSTANTIATE

}  // namespace orvane::cuda
