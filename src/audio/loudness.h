// Programme loudness after ITU-R BS.1770 (gated integrated loudness) and
// loudness range after EBU Tech 3342, in double precision.
#pragma once
#include <cstdint>
#include <vector>

namespace orvane::audio {

// Second-order section with a0 normalised to 1.
struct Biquad {
  double b0, b1, b2, a1, a2;
};

Biquad k_weight_shelf(double fs);
Biquad k_weight_highpass(double fs);

// Transposed direct form II from zero state.
void biquad_inplace(std::vector<double>& x, const Biquad& f);

// K-weighted energy of every channel in consecutive 100 ms segments.
struct KSegments {
  std::vector<std::vector<double>> seg;  // seg[c][k]: sum of y^2 over segment k
  std::vector<double> G;                 // channel weights
  int64_t hop = 0;                       // samples per segment
  int64_t n_segs = 0;                    // whole segments
};

// Samples per 100 ms segment: sr * 0.1 rounded half away from zero.
int64_t segment_hop(int sr);

// BS.1770 channel weights: 1.41 for the surround pair of 5- and 6-channel
// layouts, 0 for the LFE of the 6-channel layout, 1 otherwise.
std::vector<double> channel_weights(int channels);

// `planar` holds `channels` rows of `frames` samples each.
KSegments k_segments(const float* planar, int64_t frames, int channels, int sr);

namespace detail {
// y^2 sums of `n_segs` whole segments of `hop` samples of one channel after
// the shelf and the high-pass.  The serial form starts from and updates the
// filter state `state` (s1, s2, h1, h2); the other starts from zero state and
// filters runs of the channel side by side.
void filter_segments_serial(const float* x, const Biquad& shelf, const Biquad& hp, int64_t hop,
                            int64_t n_segs, double* seg, double* state);
void filter_segments(const float* x, const Biquad& shelf, const Biquad& hp, int64_t hop,
                     int64_t n_segs, double* seg);
}  // namespace detail

// Loudness of every block of `segs_per_block` segments (step one segment);
// fills `block_power` with the weighted mean powers.
std::vector<double> block_loudness(const KSegments& ks, int segs_per_block,
                                   std::vector<double>& block_power);

// Loudness of the mean power of the blocks whose loudness exceeds both
// `gate` and the absolute gate; -inf when none does.
double gated_loudness(const std::vector<double>& lj, const std::vector<double>& power,
                      double gate);

// Integrated loudness in LUFS (-inf when nothing passes the gates).  Throws
// std::runtime_error for a sample rate below 1 or less than 400 ms of audio.
double integrated_lufs(const float* planar, int64_t frames, int channels, int sr);

// Loudness range in LU (0 when it cannot be formed).  Throws
// std::runtime_error for a sample rate below 1 or less than 3 s of audio.
double loudness_range(const float* planar, int64_t frames, int channels, int sr);

}  // namespace orvane::audio
