/*
 * Turns a dense mel filter bank into device tables, either compressed rows or a per-bin transpose,
 * and remembers them per device. Each form has a pair of functions: one uploads and returns the
 * tables, the other only adds their sizes to a memory count. The two must agree on key, names,
 * element sizes and the padding of empty arrays, so they have to change in step. The uploading
 * functions lock g_mu, look for an entry with equal content and build only on a miss. Entries are
 * never removed, which keeps returned references valid.
 */
#include "cuda/tables_mel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/half.h"
#include "cuda/context.h"
#include "cuda/tables.h"
#include "dsp/mel_csr.h"
#include "dsp/memo_key.h"

namespace orvane::cuda {

namespace {

namespace py = pybind11;

// Only the upper bound is checked, since an array dimension is not negative. Narrowing first also
// means the later size_t product of two such values fits in 64 bits.
int narrow_dim(py::ssize_t v, const char* what) {
  if (v > std::numeric_limits<int>::max())
    throw std::invalid_argument(std::string("mel filter bank: ") + what + " " + std::to_string(v) +
                                " exceeds 2147483647");
  return static_cast<int>(v);
}

// The byte count comes from the element type of V, so the same helper serves int, T and binary16
// vectors. An empty vector is passed on with a size of 0 bytes.
template <typename V>
CUdeviceptr upload_vec(const std::string& name, const V& v) {
  return cached_table(name, v.data(), v.size() * sizeof(v[0]));
}


// The bank's full content is kept beside its tables: the key samples large
// banks, so a hit is only taken when shape and every weight are equal.
struct MelEntry {
  int n_mels, nb, n_fft;
  bool half_io;
  std::vector<double> fb;
  // Handed out by reference, so the entry sits behind a unique_ptr: growth of the list moves the
  // pointers, not the tables.
  MelTables t;
};

using MelCache = std::map<std::pair<int, uint64_t>, std::vector<std::unique_ptr<MelEntry>>>;

// One cache per T, mapping (device, key) to the entries that share that key. It is allocated once
// and never deleted, so references into it survive even static destruction at exit.
template <typename T>
MelCache& mel_cache() {
  static auto* cache = new MelCache();
  return *cache;
}

// The bank's key, its entry list on the current device and the entry that
// holds its tables (null when none does).  The caller holds g_mu.
template <typename T>
struct MelLookup {
  int n_mels, nb;
  uint64_t k;
  // Points into the cache and owns nothing. Map nodes do not move, so it stays good while other
  // keys are inserted.
  std::vector<std::unique_ptr<MelEntry>>* list;
  const MelEntry* hit;
};

// Finds the entry for a bank without building anything. A miss still leaves an empty list under
// the key, which mel_tables_for then fills through m.list.
template <typename T>
MelLookup<T> mel_lookup(const cpu::RealArrayT<double>& fb, int n_fft, bool half_io) {
  MelLookup<T> m{};
  m.n_mels = narrow_dim(fb.shape(0), "n_mels");
  m.nb = narrow_dim(fb.shape(1), "bin count");
  const double* data = fb.data();
  const size_t count = static_cast<size_t>(m.n_mels) * static_cast<size_t>(m.nb);
  // n_fft, the element size and the half flag enter the key beside the bank, so the same bank at
  // n_fft 400 and 512 gets separate entries.
  m.k = KeyFold(136)(fb_id(data, m.n_mels, m.nb))(n_fft)(sizeof(T))(half_io ? 1 : 0).h;
  m.list = &mel_cache<T>()[{current_device(), m.k}];
  // The comparison is bitwise, so banks that differ only in 0.0 against -0.0 count as different.
  // The count test keeps memcmp away from the possibly null pointers of an empty bank.
  for (const auto& e : *m.list)
    if (e->n_mels == m.n_mels && e->nb == m.nb && e->n_fft == n_fft && e->half_io == half_io &&
        (count == 0 || std::memcmp(e->fb.data(), data, count * sizeof(double)) == 0))
      m.hit = e.get();
  return m;
}

// The name carries key, band count, n_fft, element size and half flag, for example fbt_, 16 hex
// digits, then _80_400_4_1. Even with the widest values it stays under 80 characters, so snprintf
// never cuts it.
std::string mel_base_name(uint64_t k, int n_mels, int n_fft, size_t elem, bool half_io) {
  char base[80];
  std::snprintf(base, sizeof base, "fbt_%016llx_%d_%d_%zu_%d", static_cast<unsigned long long>(k), n_mels, n_fft,
                elem, half_io ? 1 : 0);
  return base;
}

}  // namespace

template <typename T>
void mel_tables_need(cpu::MemoryNeed& dev, const cpu::RealArrayT<double>& fb, int n_fft, bool half_io) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  const MelLookup<T> m = mel_lookup<T>(fb, n_fft, half_io);
  if (m.hit) return;
  // The run lengths depend on where the weights lie, so the rows are really built here just to
  // learn the array sizes. Nothing is uploaded.
  const MelCsr<T> csr = build_mel_csr<T>(fb.data(), m.n_mels, m.nb);
  const std::string b = mel_base_name(m.k, m.n_mels, n_fft, sizeof(T), half_io);
  // Binary16 takes 2 bytes and applies to float alone. For double the flag changes the key and the
  // name but not the weight size.
  const size_t we = std::is_same<T, float>::value && half_io ? 2 : sizeof(T);
  const auto add = [&](const char* suffix, size_t count, size_t elem) {
    add_table_need(dev, "mel filter table (bytes) =", b + suffix, count * elem);
  };
  add("_lo", csr.lo.size(), 4);
  add("_off", csr.off.size(), 4);
  add("_b0", csr.b0.size(), 4);
  add("_b1", csr.b1.size(), 4);
  add("_w", csr.w.size(), we);
  add("_w0", csr.w0.size(), we);
  add("_w1", csr.w1.size(), we);
}

template <typename T>
const MelTables& mel_tables_for(const cpu::RealArrayT<double>& fb, int n_fft, bool half_io) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  const MelLookup<T> m = mel_lookup<T>(fb, n_fft, half_io);
  if (m.hit) return m.hit->t;
  const int n_mels = m.n_mels, nb = m.nb;
  const double* data = fb.data();
  const size_t count = static_cast<size_t>(n_mels) * static_cast<size_t>(nb);
  auto& list = *m.list;
  // On a miss the host arrays are built once and live until the uploads below are done.
  const MelCsr<T> csr = build_mel_csr<T>(data, n_mels, nb);
  const std::string b = mel_base_name(m.k, n_mels, n_fft, sizeof(T), half_io);
  auto e = std::make_unique<MelEntry>();
  e->t.lo = upload_vec(b + "_lo", csr.lo);
  e->t.off = upload_vec(b + "_off", csr.off);
  e->t.b0 = upload_vec(b + "_b0", csr.b0);
  e->t.b1 = upload_vec(b + "_b1", csr.b1);
  // Records that the binary16 branch ran. The branch is compiled for float only, so a double table
  // with half_io set falls through to the full-width uploads.
  bool halves = false;
  if constexpr (std::is_same<T, float>::value) {
    if (half_io) {
      e->t.w = upload_vec(b + "_w", half_vec(csr.w));
      e->t.w0 = upload_vec(b + "_w0", half_vec(csr.w0));
      e->t.w1 = upload_vec(b + "_w1", half_vec(csr.w1));
      halves = true;
    }
  }
  if (!halves) {
    e->t.w = upload_vec(b + "_w", csr.w);
    e->t.w0 = upload_vec(b + "_w0", csr.w0);
    e->t.w1 = upload_vec(b + "_w1", csr.w1);
  }
  // The entry joins the list only after the uploads and the copy of the bank. If one of them
  // throws, it is dropped and a later call starts again instead of finding a half-filled entry.
  e->n_mels = n_mels;
  e->nb = nb;
  e->n_fft = n_fft;
  e->half_io = half_io;
  e->fb.assign(data, data + count);
  list.push_back(std::move(e));
  return list.back()->t;
}

// Does not consult the entry cache of mel_bin_tables_for; it computes the same key and names and
// hands each table to add_table_need.
template <typename T>
void mel_bin_tables_need(cpu::MemoryNeed& dev, const cpu::RealArrayT<double>& fb, int n_fft) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  const int n_mels = narrow_dim(fb.shape(0), "n_mels");
  const int nb = narrow_dim(fb.shape(1), "bin count");
  const double* data = fb.data();
  const uint64_t k = KeyFold(137)(fb_id(data, n_mels, nb))(n_fft)(sizeof(T)).h;
  size_t weights = 0;
  // Each comparison adds 0 or 1, using the same test as the upload loop, so the total equals the
  // length of band and w there.
  for (size_t i = 0; i < static_cast<size_t>(n_mels) * static_cast<size_t>(nb); ++i) weights += data[i] != 0.0;
  weights = std::max<size_t>(weights, 1);  // never an empty upload
  char base[80];
  std::snprintf(base, sizeof base, "fbbin_%016llx_%d_%d_%zu", static_cast<unsigned long long>(k), n_mels, n_fft,
                sizeof(T));
  const std::string b(base);
  add_table_need(dev, "mel bin table (bytes) =", b + "_off", (static_cast<size_t>(nb) + 1) * sizeof(int));
  add_table_need(dev, "mel bin table (bytes) =", b + "_band", weights * sizeof(int));
  add_table_need(dev, "mel bin table (bytes) =", b + "_w", weights * sizeof(T));
}

template <typename T>
const MelBinTables& mel_bin_tables_for(const cpu::RealArrayT<double>& fb, int n_fft) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  // Local to the template function, so float and double have separate caches. The bank copy serves
  // the exact comparison, as in MelEntry.
  struct Entry {
    int n_mels, nb, n_fft;
    std::vector<double> fb;
    MelBinTables t;
  };
  static auto* cache = new std::map<std::pair<int, uint64_t>, std::vector<std::unique_ptr<Entry>>>();
  const int n_mels = narrow_dim(fb.shape(0), "n_mels");
  const int nb = narrow_dim(fb.shape(1), "bin count");
  const double* data = fb.data();
  const size_t count = static_cast<size_t>(n_mels) * static_cast<size_t>(nb);
  const uint64_t k = KeyFold(137)(fb_id(data, n_mels, nb))(n_fft)(sizeof(T)).h;
  auto& list = (*cache)[{current_device(), k}];
  for (const auto& e : list)
    if (e->n_mels == n_mels && e->nb == nb && e->n_fft == n_fft &&
        (count == 0 || std::memcmp(e->fb.data(), data, count * sizeof(double)) == 0))
      return e->t;

  // off[j] to off[j+1] delimits the weights of bin j. For the 2 x 3 bank {0.5, 0.2, 0}, {0, 0.8,
  // 1} the result is off = 0, 1, 3, 4, band = 0, 0, 1, 1 and w = 0.5, 0.2, 0.8, 1.
  std::vector<int> off(static_cast<size_t>(nb) + 1, 0), band;
  std::vector<T> w;
  // Bins on the outside and bands on the inside read the row-major bank column by column, which
  // leaves the bands of a bin in ascending order.
  for (int j = 0; j < nb; ++j) {
    for (int m = 0; m < n_mels; ++m) {
      const double v = data[static_cast<size_t>(m) * nb + j];
      if (v != 0.0) {  // 0.0, -0.0 and NaN are no weight, as in the compressed rows
        band.push_back(m);
        w.push_back(static_cast<T>(v));
      }
    }
    // Tested before the cast below, because offsets are 32-bit and a larger count would not fit.
    if (band.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
      throw std::invalid_argument("mel filter bank: too many weights");
    off[static_cast<size_t>(j) + 1] = static_cast<int>(band.size());
  }
  // Never an empty upload: the kernels only read within the offsets.
  if (band.empty()) {
    // The offsets are already final and all 0, so this padding element belongs to no bin.
    band.push_back(0);
    w.push_back(T(0));
  }
  char base[80];
  std::snprintf(base, sizeof base, "fbbin_%016llx_%d_%d_%zu", static_cast<unsigned long long>(k), n_mels, n_fft,
                sizeof(T));
  const std::string b(base);
  auto e = std::make_unique<Entry>();
  e->t.off = upload_vec(b + "_off", off);
  e->t.band = upload_vec(b + "_band", band);
  e->t.w = upload_vec(b + "_w", w);
  e->n_mels = n_mels;
  e->nb = nb;
  e->n_fft = n_fft;
  e->fb.assign(data, data + count);
  list.push_back(std::move(e));
  return list.back()->t;
}

// The templates are defined in this source file, so callers elsewhere can link only against the
// types instantiated here.
template const MelBinTables& mel_bin_tables_for<float>(const cpu::RealArrayT<double>&, int);
template const MelBinTables& mel_bin_tables_for<double>(const cpu::RealArrayT<double>&, int);
template void mel_bin_tables_need<float>(cpu::MemoryNeed&, const cpu::RealArrayT<double>&, int);
template void mel_bin_tables_need<double>(cpu::MemoryNeed&, const cpu::RealArrayT<double>&, int);
template const MelTables& mel_tables_for<float>(const cpu::RealArrayT<double>&, int, bool);
template const MelTables& mel_tables_for<double>(const cpu::RealArrayT<double>&, int, bool);
template void mel_tables_need<float>(cpu::MemoryNeed&, const cpu::RealArrayT<double>&, int, bool);
template void mel_tables_need<double>(cpu::MemoryNeed&, const cpu::RealArrayT<double>&, int, bool);

}  // namespace orvane::cuda
