/*
 * Turns a window request into n_fft samples ready to multiply an STFT frame. A name is first
 * mapped to a kind, the request is then checked against the frame size, and the samples are
 * written into the middle of a zeroed vector. Caller samples take precedence over the kind, and
 * the named shapes are evaluated in double before narrowing to T.
 */
#include "dsp/window.h"

#include <cmath>
#include <stdexcept>

namespace orvane::cpu {

Window parse_window(const std::string& name) {
  static const struct { const char* name; Window kind; } kNames[] = {
      {"hann", Window::Hann},       {"hamming", Window::Hamming},
      {"blackman", Window::Blackman}, {"blackmanharris", Window::BlackmanHarris},
      {"nuttall", Window::Nuttall}, {"bartlett", Window::Bartlett},
      {"boxcar", Window::Boxcar},   {"rect", Window::Boxcar},
  };
  for (const auto& e : kNames)
    if (name == e.name) return e.kind;
  throw std::invalid_argument(
      "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', "
      "'nuttall', 'bartlett', 'boxcar') or a float array; got '" + name + "'");
}

void check_window(const WindowSpec& w, int win_length, int n_fft) {
  if (win_length < 1 || win_length > n_fft)
    throw std::invalid_argument("win_length must be in [1, n_fft], got " +
                                std::to_string(win_length));
  // An empty array means that a named kind is wanted, so just a non-empty one has its length
  // checked.
  if (!w.custom.empty() && w.custom.size() != static_cast<size_t>(win_length))
    throw std::invalid_argument("window array must have win_length (" +
                                std::to_string(win_length) + ") samples, got " +
                                std::to_string(w.custom.size()));
}

template <typename T>
std::vector<T> make_window(const WindowSpec& w, int win_length, int n_fft) {
  check_window(w, win_length, n_fft);
  std::vector<T> out(static_cast<size_t>(n_fft), T(0));
  // An odd remainder puts the extra zero at the end: n_fft = 9 with win_length = 4 gives off = 2,
  // so two zeros before and three after. The check above keeps off from going negative.
  const int off = (n_fft - win_length) / 2;
  if (!w.custom.empty()) {
    for (int k = 0; k < win_length; ++k) out[off + k] = static_cast<T>(w.custom[k]);
    return out;
  }
  const double N = win_length;
  // Dividing by N, not N - 1, makes the window periodic: a 4-sample Hann is 0, 0.5, 1, 0.5 and the
  // next period would begin at 0 again.
  const double step = 2.0 * M_PI / N;
  for (int k = 0; k < win_length; ++k) {
    const double a1 = k * step, a2 = k * (2 * step), a3 = k * (3 * step);
    double v = 0.0;
    switch (w.kind) {
      case Window::Hann: v = 0.5 - 0.5 * std::cos(a1); break;
      case Window::Hamming: v = 0.54 - 0.46 * std::cos(a1); break;
      case Window::Blackman: v = 0.42 - 0.5 * std::cos(a1) + 0.08 * std::cos(a2); break;
      case Window::BlackmanHarris:
        v = 0.35875 - 0.48829 * std::cos(a1) + 0.14128 * std::cos(a2) - 0.01168 * std::cos(a3);
        break;
      case Window::Nuttall:
        v = 0.3635819 - 0.4891775 * std::cos(a1) + 0.1365995 * std::cos(a2) -
            0.0106411 * std::cos(a3);
        break;
      // A triangle that is 0 at k = 0 and peaks at k = N/2; N = 4 gives 0, 0.5, 1, 0.5.
      case Window::Bartlett: v = 1.0 - std::abs(2.0 * k * (1.0 / N) - 1.0); break;
      case Window::Boxcar: v = 1.0; break;
      default:
        // A kind outside the enumeration is a caller's bug, not a zero window.
        throw std::invalid_argument("unknown window kind " +
                                    std::to_string(static_cast<int>(w.kind)));
    }
    out[off + k] = static_cast<T>(v);
  }
  return out;
}

// The template body lives in this source file, so other sources can link just the types
// instantiated here.
template std::vector<float> make_window<float>(const WindowSpec&, int, int);
template std::vector<double> make_window<double>(const WindowSpec&, int, int);

}  // namespace orvane::cpu
