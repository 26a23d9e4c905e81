// Host builders of the GPU tables that need no numerical reference: primitive
// roots, frame counts, memo keys and the mel compressed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/frames.h"
#include "dsp/mel_csr.h"
#include "dsp/memo_key.h"
#include "dsp/twiddles.h"

namespace {

using namespace orvane;

// Trial division up to the square root of p is enough, since a composite p has a divisor no larger
// than that.
bool is_prime(int p) {
  if (p < 2) return false;
  for (int d = 2; d * d <= p; ++d)
    if (p % d == 0) return false;
  return true;
}

// Multiplicative order of g modulo p by repeated multiplication.
int order(int g, int p) {
  // g must not be a multiple of p: x would stay 0 and the loop would not end. For p = 7, g = 2
  // runs through 2, 4, 1 and has order 3, while g = 3 needs 6 steps, p - 1, and so is a generator.
  int64_t x = g % p;
  int k = 1;
  while (x != 1) {
    x = x * g % p;
    ++k;
  }
  return k;
}

TEST(PrimRoot, SmallestGeneratorByBruteForce) {
  for (int p = 2; p < 3000; ++p) {
    if (!is_prime(p)) continue;
    // Stands for p = 2, where the search below has no candidates; prim_root(2) is expected to
    // return 2 as well.
    int want = 2;
    for (int g = 2; g < p; ++g)
      if (order(g, p) == p - 1) { want = g; break; }
    EXPECT_EQ(prim_root(p), want) << p;
  }
  // Fixed values, some of them for primes far beyond the brute-force range, up to the largest int.
  EXPECT_EQ(prim_root(17), 3);
  EXPECT_EQ(prim_root(19), 2);
  EXPECT_EQ(prim_root(23), 5);
  EXPECT_EQ(prim_root(2), 2);
  EXPECT_EQ(prim_root(3), 2);
  EXPECT_EQ(prim_root(65537), 3);
  EXPECT_EQ(prim_root(2147483647), 7);
}

TEST(PrimRoot, PowModMatchesRepeatedProducts) {
  for (int64_t m : {2, 3, 17, 1000003, 2147483647})
    for (int64_t a : {-5, 0, 1, 2, 7, 123456789})
      for (int64_t e : {0, 1, 2, 5, 31, 100}) {
        // The double remainder brings a negative base into [0, m): -5 mod 3 gives -2, then 1. With
        // m below 2^31, the products in the loop fit in int64_t.
        int64_t want = 1 % m, b = ((a % m) + m) % m;
        for (int64_t i = 0; i < e; ++i) want = want * b % m;
        if (e == 0) want = 1;
        EXPECT_EQ(pow_mod(a, e, m), want) << a << "^" << e << " mod " << m;
      }
}

TEST(HostBhat, RefusesAndEmpties) {
  // Filled beforehand, with different sizes, to show that a length of 1 clears old contents
  // instead of leaving them.
  std::vector<double> br{1, 2, 3}, bi{4};
  host_bhat(1, 2, br, bi);
  EXPECT_TRUE(br.empty() && bi.empty());
  EXPECT_THROW(host_bhat(0, 2, br, bi), std::invalid_argument);
  EXPECT_THROW(full_twiddles<double>(-1, 0), std::invalid_argument);
  EXPECT_THROW(full_twiddles<double>(8, 1), std::invalid_argument);
  // The three expected sizes, 0, 1 and 384, equal 3n/4 rounded down for n = 1, 2 and 512.
  EXPECT_TRUE(pow2_twiddles<double>(1).empty());
  EXPECT_EQ(pow2_twiddles<double>(2).size(), 1u);
  EXPECT_EQ(pow2_twiddles<double>(512).size(), 384u);
  EXPECT_EQ(full_twiddles<double>(34, 17).size(), 34u + 48u);
}

// One call of stft_frames_checked with either its count or its refusal. message may be null only
// when frames is not negative, because the refusal branch passes it to find().
struct FrameCase {
  int64_t L;
  int n_fft, hop, pad;
  int frames;           // -1: refused
  const char* message;  // suffix of the refusal
};

TEST(Frames, CountsAndRefusals) {
  // Accepted counts follow 1 + (L + 2 * pad - n_fft) / hop: 1000 samples with pad 200 give 1 +
  // 1000 / 100 = 11, and without padding 1 + 600 / 100 = 7. L = 200 with pad 200 would be long
  // enough once padded, but reflection needs L > pad. In the last row L + 2 * pad would overflow
  // int64_t.
  const FrameCase cases[] = {
      {1000, 400, 100, 200, 11, nullptr},
      {1000, 400, 100, 0, 7, nullptr},
      {400, 400, 100, 0, 1, nullptr},
      {5, 4, 1, 0, 2, nullptr},
      {200, 400, 100, 200, -1, ": signal length must exceed pad for reflect padding"},
      {300, 400, 100, 0, -1, ": signal too short for n_fft"},
      {0, 400, 100, 0, -1, ": signal too short for n_fft"},
      {1000, 0, 100, 0, -1, ": n_fft must be >= 1, got 0"},
      {1000, 400, 0, 0, -1, ": hop must be >= 1, got 0"},
      {1000, 400, -3, 0, -1, ": hop must be >= 1, got -3"},
      {1000, 400, 100, -1, -1, ": signal length and pad must not be negative"},
      {-1, 400, 100, 0, -1, ": signal length and pad must not be negative"},
      {int64_t(1) << 40, 1, 1, 0, -1, " frames exceed the largest supported count (2147483647)"},
      {int64_t(2147483647), 1, 1, 0, 2147483647, nullptr},
      {std::numeric_limits<int64_t>::max(), 4, 1, 2, -1, ": signal length too large"},
  };
  for (const auto& c : cases) {
    if (c.frames >= 0) {
      EXPECT_EQ(stft_frames_checked(c.L, c.n_fft, c.hop, c.pad, "stft"), c.frames) << c.L;
      continue;
    }
    try {
      stft_frames_checked(c.L, c.n_fft, c.hop, c.pad, "mel");
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "not refused: L=" << c.L;
    } catch (const std::invalid_argument& e) {
      const std::string m = e.what();
      // rfind from position 0 can match only at the start, so this checks that the message opens
      // with the caller's name.
      EXPECT_EQ(m.rfind("mel", 0), 0u) << m;
      EXPECT_NE(m.find(c.message), std::string::npos) << m;
    }
  }
}

TEST(MemoKey, HashMixFnvAndEpsKey) {
  // The mixer, written out with explicit wrap-around.
  const uint64_t h = 0xfedcba9876543210ull, v = 0x0123456789abcdefull;
  EXPECT_EQ(hash_mix(h, v), h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)));
  EXPECT_EQ(hash_mix(0, 0), 0x9e3779b97f4a7c15ull);
  // Signed values enter sign-extended.
  EXPECT_EQ(KeyFold(5)(-1).h, hash_mix(5, ~uint64_t(0)));
  // The width of the argument does not matter: an int8_t of -1 folds to the same key as an int of
  // -1.
  EXPECT_EQ(KeyFold(5)(int8_t(-1)).h, hash_mix(5, ~uint64_t(0)));
  // Chained calls fold from left to right, each one mixing into the hash left by the one before.
  EXPECT_EQ(KeyFold(5)(3u)(size_t(8)).h, hash_mix(hash_mix(5, 3), 8));
  // FNV-1a with this system's offset basis (values computed independently in Python).
  EXPECT_EQ(fnv1a(""), kFnvBasis);
  EXPECT_EQ(fnv1a("a"), 0x44bd8ad473cd9906ull);
  EXPECT_EQ(fnv1a("foobar"), 0x88fad7c0a8ff07f2ull);
  // The key is the bit pattern of the double in hex, so 0.0 and -0.0 get different keys. 22.0 is
  // 1.375 * 2^4: exponent field 1023 + 4 = 0x403, then mantissa digit 6.
  EXPECT_EQ(eps_key(1e-10), "3ddb7cdfd9d7bdbb");
  EXPECT_EQ(eps_key(0.0), "0000000000000000");
  EXPECT_EQ(eps_key(-0.0), "8000000000000000");
  EXPECT_EQ(eps_key(22.0), "4036000000000000");
  EXPECT_EQ(eps_key(-std::numeric_limits<double>::infinity()), "fff0000000000000");
}

TEST(MemoKey, WindowIds) {
  // Named windows have small fixed ids, and the synonyms rect and boxcar share one; sampled
  // windows are identified by a hash of their bytes.
  EXPECT_EQ(window_id(cpu::parse_window("hann")), 1000u);
  EXPECT_EQ(window_id(cpu::parse_window("bartlett")), 1005u);
  EXPECT_EQ(window_id(cpu::parse_window("rect")), 1006u);
  EXPECT_EQ(window_id(cpu::parse_window("boxcar")), 1006u);
  EXPECT_EQ(window_id(nullptr, 0), 1469598103934665603ull);
  // 1.0 + 2e-16 rounds to the next double after 1.0, so b differs from a in a single last bit and
  // must still get another id.
  const double a[] = {0.0, 0.5, 1.0}, b[] = {0.0, 0.5, 1.0 + 1e-16 * 2};
  EXPECT_EQ(window_id(a, 3), fnv1a_bytes(a, sizeof a));
  EXPECT_NE(window_id(a, 3), window_id(b, 3));
}

TEST(MemoKey, FilterBankIdSamplesLargeBanks) {
  // Small banks are hashed whole; large ones in full up to 4096 bytes, then
  // at sampled positions (a change elsewhere keeps the identity, which is why
  // the mel cache compares the content on a hit).
  std::vector<double> fb(4 * 100, 0.25);
  const uint64_t id = fb_id(fb.data(), 4, 100);
  // The bank holds 400 doubles, 3200 bytes, so even its last element is hashed.
  fb[399] = 0.5;
  EXPECT_NE(fb_id(fb.data(), 4, 100), id);
  std::vector<double> big(40 * 513, 0.125);
  const uint64_t big_id = fb_id(big.data(), 40, 513);
  big[601] = 1.0;  // past 4096 bytes, between samples (step 40)
  EXPECT_EQ(fb_id(big.data(), 40, 513), big_id);
  EXPECT_NE(fb_id(big.data(), 40, 513), fb_id(big.data(), 513, 40) ^ 1);
  EXPECT_NE(fb_id(fb.data(), 4, 100), fb_id(fb.data(), 2, 100));
}

TEST(MelCsr, RowsAndPerBinBands) {
  const double nan = std::nan("");
  // Band 0: bins 1-3 with a zero inside; band 1: bins 3-4; band 2: all zero
  // (with -0.0 and NaN); band 3: bins 3 and 4 again (a third band on bin 3).
  const int M = 4, B = 6;
  const double fb[M * B] = {
      0, 0.5, 0, 0.25, 0, 0,   //
      0, 0, 0, 0.75, 1.0, 0,   //
      0, -0.0, nan, 0, 0, 0,   //
      0, 0, 0, 2.0, 3.0, 0,    //
  };
  // Each band keeps the span from its first to its last nonzero weight, zeros inside included:
  // band 0 starts at bin 1 and stores 3 weights. off[i] to off[i + 1] delimits band i in w. Zeros
  // of either sign and NaN do not open a span, so band 2 is empty, with off staying at 5 and lo at
  // 0.
  const auto c = build_mel_csr<double>(fb, M, B);
  EXPECT_EQ(c.lo, (std::vector<int>{1, 3, 0, 3}));
  EXPECT_EQ(c.off, (std::vector<int>{0, 3, 5, 5, 7}));
  EXPECT_EQ(c.w, (std::vector<double>{0.5, 0, 0.25, 0.75, 1.0, 2.0, 3.0}));
  // Per bin, b0 and w0 hold the first band with a weight there, b1 and w1 the last one if there is
  // another; -1 means none. Bin 3 has bands 0, 1 and 3, so it keeps 0 and 3, and the 0.75 of band
  // 1 is found only in w.
  EXPECT_EQ(c.b0, (std::vector<int>{-1, 0, -1, 0, 1, -1}));
  EXPECT_EQ(c.b1, (std::vector<int>{-1, -1, -1, 3, 3, -1}));
  EXPECT_EQ(c.w0, (std::vector<double>{0, 0.5, 0, 0.25, 1.0, 0}));
  EXPECT_EQ(c.w1, (std::vector<double>{0, 0, 0, 2.0, 3.0, 0}));
  const auto f = build_mel_csr<float>(fb, M, B);
  EXPECT_EQ(f.w.size(), 7u);
  EXPECT_THROW(build_mel_csr<float>(fb, -1, B), std::invalid_argument);
  // An empty bank still has the leading 0 in off, which has one entry more than there are bands.
  const auto e = build_mel_csr<float>(fb, 0, 0);
  EXPECT_EQ(e.off, std::vector<int>{0});
}

}  // namespace
