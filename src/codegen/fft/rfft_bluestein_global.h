// The element-wise kernels of the global-memory Bluestein path for real rows
// (rows too long for one block, or half-precision I/O), around the two
// four-step FFTs of M and the filter product of the complex path: one real
// row per transform, never two, so that no row reaches another's result. An
// odd row convolves only over its (N + 1) / 2 independent bins (M >= N +
// (N - 1) / 2, the filter holding only the lags that reach them); an even
// row runs as the complex row of its h = N/2 sample pairs (M >= N - 1).
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// Kernel "orvane_bgpre"(x, out, bch): the work row of M values, zero past
// the chirp's length (N odd, h even). Forward: the odd row times the chirp,
// or its sample pairs as complex values; inverse: an odd row's stored bins,
// doubled but DC, or an even row's half spectrum folded into the spectrum of
// its sample pairs. The imaginary parts of DC and (even N) Nyquist are
// ignored, as a real row has none.
std::string emit_rbluestein_gpre(int N, int M, Dtype dt, bool inverse, const Backend& be, Dtype io);
// Kernel "orvane_bgpost"(z, out, bch, scale): work times chirp times scale
// to the N/2 + 1 bins (forward; an even row's recombined from Z[k] and
// Z[h - k]) or the N reals (inverse; an odd row's real parts, an even row's
// pairs), in the I/O type.
std::string emit_rbluestein_gpost(int N, int M, Dtype dt, bool inverse, const Backend& be, Dtype io);

}  // namespace codegen
}  // namespace orvane
