/*
 * Validates STFT sizes and counts the frames that fit in the padded signal; the checks run in an
 * order that keeps the arithmetic in range.
 */
#include "dsp/frames.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace orvane {

int stft_frames_checked(int64_t L, int n_fft, int hop, int pad, const char* op) {
  const std::string who(op);
  if (n_fft < 1) throw std::invalid_argument(who + ": n_fft must be >= 1, got " + std::to_string(n_fft));
  if (hop < 1) throw std::invalid_argument(who + ": hop must be >= 1, got " + std::to_string(hop));
  if (L < 0 || pad < 0)
    throw std::invalid_argument(who + ": signal length and pad must not be negative");
  if (pad > 0 && pad >= L)
    throw std::invalid_argument(who + ": signal length must exceed pad for reflect padding");
  // Rearranged so that the test itself cannot overflow; it must precede the sum below.
  if (L > std::numeric_limits<int64_t>::max() - 2 * static_cast<int64_t>(pad))
    throw std::invalid_argument(who + ": signal length too large");
  const int64_t total = L + 2 * static_cast<int64_t>(pad);
  if (total < n_fft) throw std::invalid_argument(who + ": signal too short for n_fft");
  // The numerator is not negative here, so division rounds down and a partial last hop is dropped.
  // L = 16000, pad = 200, n_fft = 400, hop = 160 gives 16000 / 160 + 1 = 101.
  const int64_t frames = (total - n_fft) / hop + 1;
  if (frames > std::numeric_limits<int>::max())
    throw std::invalid_argument(who + ": " + std::to_string(frames) +
                                " frames exceed the largest supported count (2147483647)");
  return static_cast<int>(frames);
}

}  // namespace orvane
