#include "cuda/tables_mel.h"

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

int narrow_dim(py::ssize_t v, const char* what) {
  if (v > std::numeric_limits<int>::max())
    throw std::invalid_argument(std::string("mel filter bank: ") + what + " " + std::to_string(v) +
                                " exceeds 2147483647");
  return static_cast<int>(v);
}

template <typename V>
CUdeviceptr upload_vec(const std::string& name, const V& v) {
  return cached_table(name, v.data(), v.size() * sizeof(v[0]));
}

}  // namespace

template <typename T>
const MelTables& mel_tables_for(const cpu::RealArrayT<double>& fb, int n_fft, bool half_io) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  // The bank's full content is kept beside its tables: the key samples large
  // banks, so a hit is only taken when shape and every weight are equal.
  struct Entry {
    int n_mels, nb, n_fft;
    bool half_io;
    std::vector<double> fb;
    MelTables t;
  };
  static auto* cache = new std::map<std::pair<int, uint64_t>, std::vector<std::unique_ptr<Entry>>>();
  const int n_mels = narrow_dim(fb.shape(0), "n_mels");
  const int nb = narrow_dim(fb.shape(1), "bin count");
  const double* data = fb.data();
  const size_t count = static_cast<size_t>(n_mels) * static_cast<size_t>(nb);
  const uint64_t k = KeyFold(136)(fb_id(data, n_mels, nb))(n_fft)(sizeof(T))(half_io ? 1 : 0).h;
  auto& list = (*cache)[{current_device(), k}];
  for (const auto& e : list)
    if (e->n_mels == n_mels && e->nb == nb && e->n_fft == n_fft && e->half_io == half_io &&
        (count == 0 || std::memcmp(e->fb.data(), data, count * sizeof(double)) == 0))
      return e->t;

  const MelCsr<T> csr = build_mel_csr<T>(data, n_mels, nb);
  char base[80];
  std::snprintf(base, sizeof base, "fbt_%016llx_%d_%d_%zu_%d", static_cast<unsigned long long>(k),
                n_mels, n_fft, sizeof(T), half_io ? 1 : 0);
  const std::string b(base);
  auto e = std::make_unique<Entry>();
  e->t.lo = upload_vec(b + "_lo", csr.lo);
  e->t.off = upload_vec(b + "_off", csr.off);
  e->t.b0 = upload_vec(b + "_b0", csr.b0);
  e->t.b1 = upload_vec(b + "_b1", csr.b1);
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
  e->n_mels = n_mels;
  e->nb = nb;
  e->n_fft = n_fft;
  e->half_io = half_io;
  e->fb.assign(data, data + count);
  list.push_back(std::move(e));
  return list.back()->t;
}

template <typename T>
const MelBinTables& mel_bin_tables_for(const cpu::RealArrayT<double>& fb, int n_fft) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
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

  std::vector<int> off(static_cast<size_t>(nb) + 1, 0), band;
  std::vector<T> w;
  for (int j = 0; j < nb; ++j) {
    for (int m = 0; m < n_mels; ++m) {
      const double v = data[static_cast<size_t>(m) * nb + j];
      if (v != 0.0) {  // 0.0, -0.0 and NaN are no weight, as in the compressed rows
        band.push_back(m);
        w.push_back(static_cast<T>(v));
      }
    }
    if (band.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
      throw std::invalid_argument("mel filter bank: too many weights");
    off[static_cast<size_t>(j) + 1] = static_cast<int>(band.size());
  }
  // Never an empty upload: the kernels only read within the offsets.
  if (band.empty()) {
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

template const MelBinTables& mel_bin_tables_for<float>(const cpu::RealArrayT<double>&, int);
template const MelBinTables& mel_bin_tables_for<double>(const cpu::RealArrayT<double>&, int);
template const MelTables& mel_tables_for<float>(const cpu::RealArrayT<double>&, int, bool);
template const MelTables& mel_tables_for<double>(const cpu::RealArrayT<double>&, int, bool);

}  // namespace orvane::cuda
