// Cepstral coefficients (a liftered DCT of the floored log-mel spectrum) and
// the gradient of the coefficients with respect to the log-mel spectrum.
#pragma once
#include <cstdint>
#include <vector>

#include "cpu/band.h"
#include "cpu/ops/frame_view.h"
#include "cpu/types.h"

namespace orvane::cpu {

// D is n_out x bands.size(), row-major.  out receives batch * frames * n_out
// values ordered [batch][frame][coefficient].  top_db >= 0 floors each row's
// log-mel at its maximum minus top_db; a negative top_db disables the floor.
template <typename T>
void cepstra_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                     const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                     PadMode pad_mode, const std::vector<T>& D, int n_out, double top_db,
                     double eps, T* out);

// gc holds coefficient k of frame t of item b as value k of that frame; gM
// receives C-order (batch, frames, bands).  Floored entries pass their
// gradient on to the first maximum of their row, since the floor follows that
// maximum.
template <typename T>
void cepstra_adjoint_gm(const FrameView<T>& gc, const T* y, int64_t batch, int64_t n,
                        const std::vector<T>& win, const std::vector<Band<T>>& bands, int n_fft,
                        int hop, bool center, PadMode pad_mode, const std::vector<T>& D,
                        int n_out, double top_db, double eps, T* gM);

}  // namespace orvane::cpu
