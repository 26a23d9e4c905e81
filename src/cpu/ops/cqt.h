// Constant-Q transform over an octave pyramid, its adjoint, and chroma with
// its gradient.  The plan (levels, hops, kernels, row ranges, classes) is
// made by the caller; the bindings check it, these functions trust it.
#pragma once
#include <cstdint>
#include <vector>

#include "cpu/ops/frame_view.h"
#include "cpu/types.h"

namespace orvane::cpu {

// One octave of a constant-Q plan: it reads pyramid level `level`, frames it
// (n_fft samples every hop, the level zero-padded by n_fft/2 on both sides,
// boxcar window) and projects every frame's n_fft/2 + 1 bins onto `rows`
// complex kernel rows (re, im: rows x (n_fft/2 + 1) doubles, row-major,
// owned by the caller for the call), written to result rows row_lo ....
struct CqtOctaveHost {
  int level = 0;
  int hop = 1;
  int n_fft = 1;
  int row_lo = 0;
  int rows = 0;
  const double* re = nullptr;
  const double* im = nullptr;
};

// 2:1 half-band decimation of `rows` rows of n samples into rows of
// (n + 1)/2: out[i] = taps[32]·x[2i] + Σ_{odd d in [-31, 31]} taps[32+d]·x[2i+d],
// samples outside the row counting as zero.  taps holds 65 values; the even
// offsets other than the centre are never read.
template <typename T>
void hb_decimate(const T* x, int64_t rows, int64_t n, const std::vector<T>& taps, T* out);

// The exact transpose of hb_decimate for rows of n input samples: gout holds
// rows of (n + 1)/2 values, gin (overwritten) rows of n.
template <typename T>
void hb_decimate_adj(const T* gout, int64_t rows, int64_t n, const std::vector<T>& taps, T* gin);

// out_: (B, n_bins, nf) in C order, complex T in Complex mode, T otherwise.
// Rows outside every octave's range are left as they are; when octaves
// overlap the later one stands.  Requires n_levels >= 1, levels below
// n_levels, rows inside [0, n_bins), every octave yielding at least nf
// frames and kernels of rows·(n_fft/2 + 1) values.
template <typename T>
void cqt_forward(const T* x, int64_t B, int64_t L, int n_levels,
                 const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                 int64_t nf, Output mode, double eps, void* out_);

// Gradient of the signal (gx: B rows of L, overwritten) of a loss whose
// gradient with respect to cqt_forward's result is g_ (its element type; row
// r of frame t of item b at element gs.at(b, t, r)).  The octaves are looked
// up by level: with several on one level only the last one counts, so callers
// pass at most one per level.
template <typename T>
void cqt_adjoint_forward(const T* x, const void* g_, const FrameStrides& gs, int64_t B, int64_t L,
                         int n_levels, const std::vector<CqtOctaveHost>& octs,
                         const double* taps64, int64_t nf, Output mode, double eps, T* gx);

// Constant-Q magnitudes summed into n_chroma classes (cls[i] is the class of
// row i) and every frame divided by its largest class (floored at 1e-30).
// out: (B, n_chroma, nf) in C order, written in full.
template <typename T>
void chroma_forward(const T* x, int64_t B, int64_t L, int n_levels,
                    const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                    int64_t nf, const int64_t* cls, int n_chroma, T* out);

// Gradient of the signal for a chroma gradient g (class c of frame t of item b
// as value c of that frame), the frame peaks held constant: every row takes
// its class's gradient divided by the peak.
template <typename T>
void chroma_backward(const FrameView<T>& g, const T* x, int64_t B, int64_t L, int n_levels,
                     const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                     int64_t nf, const int64_t* cls, int n_chroma, T* gx);

}  // namespace orvane::cpu
