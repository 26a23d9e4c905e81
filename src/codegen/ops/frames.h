// Element-wise kernels of the staged STFT and mel routes: framing
// ("orvane_frames"), the output mode of spectrum rows ("orvane_smode") and
// the mel reduction of power rows ("orvane_melred").
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// "orvane_frames"(y, frames, win, NFRAMES, SIG_LEN, row0): block (t, r) writes
// frame t of signal row row0 + r, reflect-padded by `pad` and windowed, as
// n_fft values of dt (cplx with zero imaginary part when cplx_out).  io F16
// reads a binary16 signal, any other value a signal of dt.  The row offset
// lets a caller cover more rows than one grid holds.
std::string emit_stft_frames(int n_fft, int hop, int pad, int tpf, Dtype dt, const Backend& be, Dtype io,
                             bool cplx_out);

// The route key of that kernel: one field order for every caller (STFT and
// mel), so equal keys always mean equal sources.
std::string frames_route_key(int n_fft, int hop, int pad, Dtype dt, Dtype io);

// "orvane_smode"(z, out, nrows): row blockIdx.y, bin k of nb = n_fft/2 + 1
// complex values of dt (row pitch in_stride, or nb when not positive) to the
// output mode as out_dtype.  Magnitudes, powers and dB are formed in float
// at least.
std::string emit_spectrum_mode(int n_fft, int tpf, Dtype dt, const Backend& be, OutMode mode, Dtype out_dtype,
                               double eps, int in_stride);

// "orvane_melred"(P, mel, lo, off, w, row0): band m of row row0 + blockIdx.y
// of nb-bin power rows, reduced with the compressed-row filter bank; in dB
// when db; the result as out_dtype (F16, or dt for any other value).
std::string emit_mel_reduce(int nb, int n_mels, int tpf, Dtype dt, const Backend& be, bool db, double eps,
                            Dtype out_dtype);

}  // namespace codegen
}  // namespace orvane
