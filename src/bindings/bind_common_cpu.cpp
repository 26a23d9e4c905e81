/*
 * Turns Python arguments into the plain C++ values the kernels take: a window becomes a parsed
 * name or a copied sample vector, and a dense filter bank becomes one run of weights per row.
 */
#include "bindings/bind_common_cpu.h"

#include <stdexcept>

namespace orvane::cpu {

WindowSpec window_arg(py::handle w) {
  WindowSpec spec;
  if (py::isinstance<py::str>(w)) {
    spec.kind = parse_window(w.cast<std::string>());
    return spec;
  }
  // Anything numpy can force to a float64 vector is taken as samples.
  auto arr = RealArrayT<double>::ensure(w);
  // ensure returns a null array when the conversion fails, so that is tested before ndim.
  if (!arr || arr.ndim() != 1)
    throw std::invalid_argument("window must be a name or a 1-D float array");
  spec.custom.assign(arr.data(), arr.data() + arr.shape(0));
  return spec;
}

template <typename T>
std::vector<Band<T>> compress_bands(const RealArrayT<double>& fb, int n_mels, int half) {
  if (n_mels < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  std::vector<Band<T>> bands(static_cast<size_t>(n_mels));
  const double* d = fb.data();
  for (int i = 0; i < n_mels; ++i) {
    const double* row = d + static_cast<size_t>(i) * half;
    // Row {0, 2, 0, 3, 0} gives lo = 1, hi = 3 and weights {2, 0, 3}: inner zeros stay. An
    // all-zero row keeps its default Band.
    int lo = -1, hi = -1;
    for (int k = 0; k < half; ++k)
      if (row[k] != 0.0) {
        if (lo < 0) lo = k;
        hi = k;
      }
    if (lo < 0) continue;
    bands[i].start = lo;
    bands[i].w.assign(row + lo, row + hi + 1);
  }
  return bands;
}

template std::vector<Band<float>> compress_bands<float>(const RealArrayT<double>&, int, int);
template std::vector<Band<double>> compress_bands<double>(const RealArrayT<double>&, int, int);

}  // namespace orvane::cpu
