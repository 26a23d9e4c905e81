// Kernels of the inverse-STFT gradient: "istft_adjoint_pre" spreads the
// output gradient over the padded grid divided by the window-square
// envelope, "istft_adjoint" turns each windowed, scaled frame of it into the
// gradient of that frame's half spectrum.
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// "istft_adjoint_pre"(gy, g, win, L, pad, NF, out_len).
std::string emit_istft_adjoint_pre(const Spec& s, const Backend& be);
// "istft_adjoint"(g, gZ, win, twg, NF, out_len); shared bytes as
// adjoint_shared_bytes(n_fft, dtype, 0).
std::string emit_istft_adjoint(const Spec& s, const Backend& be);

}  // namespace codegen
}  // namespace orvane
