/*
 * Computes the spectra of all frames of a batch, group by group, in parallel ranges of one running
 * frame number. Each group is loaded into the thread's FFT record and transformed, then takes one
 * of three ways out: straight into the result, through a scratch spectrum that is copied, or
 * through a conversion to real rows. Results of kStreamBytes or more always pass through scratch,
 * so that stream_copy does the final write.
 */
#include "cpu/ops/stft.h"

#include <algorithm>
#include <complex>

#include "core/threadpool.h"
#include "cpu/framing.h"
#include "cpu/ops/group_slots.h"
#include "cpu/ops/spectrum_rows.h"
#include "cpu/ops/stream_store.h"
#include "cpu/real_fft.h"

namespace orvane::cpu {

template <typename T>
void stft_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win, int n_fft,
                  int hop, bool center, PadMode pad_mode, Output mode, double eps, void* out_) {
  using C = std::complex<T>;
  const int half = n_fft / 2 + 1;
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const int64_t pad = center ? n_fft / 2 : 0;
  const int64_t total = batch * nf;
  const T eps_t = static_cast<T>(eps);
  // Two views of one buffer; mode decides which is used, so the caller's buffer must match it.
  C* out_c = static_cast<C*>(out_);
  T* out_r = static_cast<T*>(out_);

  const size_t elem = mode == Output::Complex ? sizeof(C) : sizeof(T);
  // For float complex output with n_fft = 2048, a frame takes 1025 * 8 = 8200 bytes, so streaming
  // starts at 2047 frames.
  const bool stream = static_cast<size_t>(total) * half * elem >= kStreamBytes;

  parallel_for(total, chunk_grain(n_fft, total), [&](int64_t first, int64_t last) {
    RealFFT<T>& fft = thread_plan<T>(n_fft);
    const int G = fft.group();
    std::vector<C> spec(static_cast<size_t>(G) * half);
    std::vector<T> rows(stream && mode != Output::Complex ? static_cast<size_t>(G) * half : 0);
    for (int64_t f0 = first; f0 < last; f0 += G) {
      const int c = static_cast<int>(std::min<int64_t>(G, last - f0));
      load_frame_group(fft, y, n, nf, f0, c, hop, pad, win.data(), n_fft, pad_mode);
      // A partial group must not take this path: forward_group writes G rows, which would run into
      // the next part's frames or past the end of the result.
      if (mode == Output::Complex && c == G && !stream) {
        // A whole group of complex rows goes straight to its place.
        fft.forward_group(out_c + f0 * half, half);
        continue;
      }
      fft.forward_group(spec.data(), half);
      if (mode == Output::Complex) {
        if (stream)
          stream_copy(spec.data(), out_c + f0 * half, sizeof(C) * c * half);
        else
          std::copy(spec.data(), spec.data() + static_cast<size_t>(c) * half, out_c + f0 * half);
        continue;
      }
      // Real rows are formed in place, or in `rows` and then streamed out.
      T* dst = stream ? rows.data() : out_r + f0 * half;
      // Only the c loaded frames are converted; the spectra of cleared slots stay in scratch.
      for (int g = 0; g < c; ++g) {
        const C* s = spec.data() + static_cast<size_t>(g) * half;
        T* o = dst + static_cast<size_t>(g) * half;
        switch (mode) {
          case Output::Magnitude: magnitude_row(s, half, o); break;
          case Output::Power: power_row(s, half, o); break;
          // Complex output has already left the loop body, so this takes every mode other than
          // magnitude and power.
          default:
            power_row(s, half, o);
            db_row(o, half, eps_t);
            break;
        }
      }
      if (stream) stream_copy(rows.data(), out_r + f0 * half, sizeof(T) * c * half);
    }
  });
}

template void stft_forward<float>(const float*, int64_t, int64_t, const std::vector<float>&, int,
                                  int, bool, PadMode, Output, double, void*);
template void stft_forward<double>(const double*, int64_t, int64_t, const std::vector<double>&,
                                   int, int, bool, PadMode, Output, double, void*);

}  // namespace orvane::cpu
