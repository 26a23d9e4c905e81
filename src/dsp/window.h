// Window vectors of the STFT family.
#pragma once
#include <string>
#include <vector>

namespace orvane::cpu {

enum class Window { Hann = 0, Hamming = 1, Blackman = 2, BlackmanHarris = 3, Nuttall = 4, Bartlett = 5, Boxcar = 6 };

// A window request: a named kind, or the caller's samples when `custom` is
// not empty.
struct WindowSpec {
  Window kind = Window::Hann;
  std::vector<double> custom;
};

// Exact, case-sensitive window names ("rect" is Boxcar).
Window parse_window(const std::string& name);

// The refusals of make_window, without building anything.
void check_window(const WindowSpec& w, int win_length, int n_fft);

// n_fft values: win_length window samples (named windows periodic in
// win_length) centred in zeros.
template <typename T>
std::vector<T> make_window(const WindowSpec& w, int win_length, int n_fft);

}  // namespace orvane::cpu
