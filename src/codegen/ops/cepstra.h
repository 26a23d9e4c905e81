// Cepstra kernels: per-item maxima of log-mel values ("orvane_cepmax", and
// with their position "orvane_cepmaxi"), the liftered DCT of every frame
// with the optional floor at the maximum minus top_db ("orvane_cepstra"),
// and the two adjoint kernels ("orvane_cepadj", "orvane_cepcsum").  Every
// kernel runs 256-thread blocks; the reductions rely on exactly 256.
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// (M, peak, n): block b writes the maximum of item b's n values to peak[b].
std::string emit_cepstra_max(Dtype dt, Dtype io, const Backend& be);

// (M, out, D, peak, nt, nf, topdb): out[f][k] = sum_m D[k][m] * v(f, m), v
// floored at peak[f / nf] - topdb when clamp.
std::string emit_cepstra(int n_in, int n_out, Dtype dt, Dtype io, bool clamp, const Backend& be);

// (M, peak, idx, n): the maximum of each item and its position; equal
// maxima resolve to the lowest position.
std::string emit_cepstra_maxidx(Dtype dt, const Backend& be);

// (M, gM, gc, D, peak, nf, topdb): the transposed DCT of gc, zero where the
// forward pass floored (when clamp).
std::string emit_cepstra_adj(int n_in, int n_out, Dtype dt, bool clamp, const Backend& be);

// (M, gM, gc, D, peak, idx, nf, topdb): the gradient of the floored
// entries, summed per item and added at the item's maximum.
std::string emit_cepstra_csum(int n_in, int n_out, Dtype dt, const Backend& be);

}  // namespace codegen
}  // namespace orvane
