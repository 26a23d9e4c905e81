#include "audio/loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvane::audio {

namespace {

constexpr double kAbsGate = -70.0;
constexpr double kOffset = -0.691;
constexpr double kRelGateIntegrated = -10.691;
constexpr double kRelGateRange = -20.691;
constexpr int kIntegratedSegs = 4;  // 400 ms
constexpr int kShortTermSegs = 30;  // 3 s

double power_loudness(double z) {
  return z > 0.0 ? kOffset + 10.0 * std::log10(z) : std::numeric_limits<double>::lowest();
}

double percentile(const std::vector<double>& v, double p) {
  double idx = p * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(std::floor(idx));
  double frac = idx - static_cast<double>(lo);
  if (lo + 1 >= v.size()) return v[lo];
  return v[lo] * (1.0 - frac) + v[lo + 1] * frac;
}

// Sum of y^2 over each whole segment of one K-weighted channel.
void filter_channel(const float* x, const Biquad& shelf, const Biquad& hp,
                    int64_t hop, int64_t n_segs, double* seg) {
  // Both sections run sample by sample in one pass; the state of each is
  // the transposed direct form II pair.
  double s1 = 0.0, s2 = 0.0, h1 = 0.0, h2 = 0.0;
  int64_t i = 0;
  auto step = [&](double in) {
    double y = shelf.b0 * in + s1;
    s1 = shelf.b1 * in - shelf.a1 * y + s2;
    s2 = shelf.b2 * in - shelf.a2 * y;
    double z = hp.b0 * y + h1;
    h1 = hp.b1 * y - hp.a1 * z + h2;
    h2 = hp.b2 * y - hp.a2 * z;
    return z;
  };
  for (int64_t k = 0; k < n_segs; ++k) {
    double acc = 0.0;
    for (int64_t e = i + hop; i < e; ++i) {
      double z = step(static_cast<double>(x[i]));
      acc += z * z;
    }
    seg[k] = acc;
  }
}

// Mean power of the blocks above `gate` and the absolute gate; false when
// there are none.
bool gated_mean_power(const std::vector<double>& lj, const std::vector<double>& power, double gate,
                      double* mean) {
  double sum = 0.0;
  int64_t n = 0;
  for (size_t j = 0; j < lj.size(); ++j) {
    if (lj[j] > gate && lj[j] > kAbsGate) {
      sum += power[j];
      ++n;
    }
  }
  if (n == 0) return false;
  *mean = sum / static_cast<double>(n);
  return true;
}

void check_args(int64_t frames, int sr, int segs, const char* fn, const char* what) {
  if (sr <= 0) throw std::runtime_error(std::string("orvane: ") + fn + " needs a valid samplerate");
  if (frames < segs * segment_hop(sr))
    throw std::runtime_error(std::string("orvane: ") + fn + " needs at least " + what);
}

}  // namespace

Biquad k_weight_shelf(double fs) {
  const double K = std::tan(5284.078578647624 / fs);
  const double invQ = 1.4140766640886218, Vh = 1.5848647011302448, VbQ = 1.7799278940418206;
  const double K2 = K * K;
  const double a0 = 1.0 + K * invQ + K2;
  return {(Vh + K * VbQ + K2) / a0, 2.0 * (K2 - Vh) / a0, (Vh - K * VbQ + K2) / a0,
          2.0 * (K2 - 1.0) / a0, (1.0 - K * invQ + K2) / a0};
}

Biquad k_weight_highpass(double fs) {
  const double K = std::tan(119.8061151453059 / fs);
  const double invQ = 1.9986927057725021;
  const double K2 = K * K;
  const double a0 = 1.0 + K * invQ + K2;
  return {1.0, -2.0, 1.0, 2.0 * (K2 - 1.0) / a0, (1.0 - K * invQ + K2) / a0};
}

void biquad_inplace(std::vector<double>& x, const Biquad& f) {
  double z1 = 0.0, z2 = 0.0;
  for (double& v : x) {
    double in = v;
    double y = f.b0 * in + z1;
    z1 = f.b1 * in - f.a1 * y + z2;
    z2 = f.b2 * in - f.a2 * y;
    v = y;
  }
}

int64_t segment_hop(int sr) { return static_cast<int64_t>(std::llround(sr * 0.1)); }

std::vector<double> channel_weights(int channels) {
  std::vector<double> g(static_cast<size_t>(std::max(channels, 0)), 1.0);
  if (channels == 5) {
    g[3] = g[4] = 1.41;
  } else if (channels == 6) {
    g[3] = 0.0;
    g[4] = g[5] = 1.41;
  }
  return g;
}

KSegments k_segments(const float* planar, int64_t frames, int channels, int sr) {
  KSegments ks;
  ks.hop = segment_hop(sr);
  if (ks.hop < 1 || channels < 1) return ks;
  ks.n_segs = frames > 0 ? frames / ks.hop : 0;
  ks.G = channel_weights(channels);
  ks.seg.assign(static_cast<size_t>(channels), std::vector<double>(static_cast<size_t>(ks.n_segs)));
  const Biquad shelf = k_weight_shelf(sr), hp = k_weight_highpass(sr);
  for (int c = 0; c < channels; ++c)
    filter_channel(planar + static_cast<int64_t>(c) * frames, shelf, hp, ks.hop, ks.n_segs,
                   ks.seg[static_cast<size_t>(c)].data());
  return ks;
}

std::vector<double> block_loudness(const KSegments& ks, int segs_per_block,
                                   std::vector<double>& block_power) {
  block_power.clear();
  std::vector<double> lj;
  const int64_t S = segs_per_block;
  if (ks.seg.empty() || S < 1 || ks.n_segs < S) return lj;
  const int64_t nb = ks.n_segs - S + 1;
  block_power.assign(static_cast<size_t>(nb), 0.0);
  const double norm = 1.0 / (static_cast<double>(S) * static_cast<double>(ks.hop));
  for (size_t c = 0; c < ks.seg.size(); ++c) {
    const std::vector<double>& s = ks.seg[c];
    const double g = ks.G[c];
    if (g == 0.0) continue;
    for (int64_t j = 0; j < nb; ++j) {
      double sum = 0.0;
      for (int64_t k = j; k < j + S; ++k) sum += s[static_cast<size_t>(k)];
      block_power[static_cast<size_t>(j)] += g * sum * norm;
    }
  }
  lj.resize(static_cast<size_t>(nb));
  for (int64_t j = 0; j < nb; ++j) lj[static_cast<size_t>(j)] = power_loudness(block_power[static_cast<size_t>(j)]);
  return lj;
}

double gated_loudness(const std::vector<double>& lj, const std::vector<double>& power, double gate) {
  double mean = 0.0;
  if (!gated_mean_power(lj, power, gate, &mean)) return -std::numeric_limits<double>::infinity();
  return kOffset + 10.0 * std::log10(mean);
}

double integrated_lufs(const float* planar, int64_t frames, int channels, int sr) {
  check_args(frames, sr, kIntegratedSegs, "loudness", "400 ms of audio (BS.1770 block size)");
  KSegments ks = k_segments(planar, frames, channels, sr);
  std::vector<double> power;
  std::vector<double> lj = block_loudness(ks, kIntegratedSegs, power);
  const double ninf = -std::numeric_limits<double>::infinity();
  if (lj.empty()) return ninf;
  double abs_mean = 0.0;
  if (!gated_mean_power(lj, power, kAbsGate, &abs_mean)) return ninf;
  return gated_loudness(lj, power, 10.0 * std::log10(abs_mean) + kRelGateIntegrated);
}

double loudness_range(const float* planar, int64_t frames, int channels, int sr) {
  check_args(frames, sr, kShortTermSegs, "loudness_range", "3 s of audio (short-term block size)");
  KSegments ks = k_segments(planar, frames, channels, sr);
  std::vector<double> power;
  std::vector<double> st = block_loudness(ks, kShortTermSegs, power);
  if (st.empty()) return 0.0;
  double abs_mean = 0.0;
  if (!gated_mean_power(st, power, kAbsGate, &abs_mean)) return 0.0;
  const double gate = 10.0 * std::log10(abs_mean) + kRelGateRange;
  std::vector<double> kept;
  for (double v : st)
    if (v > gate && v > kAbsGate) kept.push_back(v);
  if (kept.size() < 2) return 0.0;
  std::sort(kept.begin(), kept.end());
  return percentile(kept, 0.95) - percentile(kept, 0.10);
}

}  // namespace orvane::audio
