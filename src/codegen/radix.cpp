/*
 * Turns a transform length into a radix schedule, the schedule into executable passes, and the
 * passes into shared-memory needs and thread shapes. factorize feeds inplace_passes and
 * batched_passes; rader_scratch and frame_shared size their memory, and four_step_split uses that
 * size to decide whether a length must be split. The environment switches are held in
 * function-local statics, so a value is fixed at its first lookup and later changes to the
 * environment have no effect. Code that sizes buffers and code that writes index macros therefore
 * see the same setting.
 */
#include "codegen/radix.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "codegen/env_switch.h"

namespace orvane {
namespace codegen {

namespace {

// Presence alone counts: any value, even one beginning with '0', turns the switch on.
bool env_set(const char* name) { return env_copy(name).has_value(); }

// On when set and not beginning with '0'; unset: on for double precision.
bool on_unless_zero(const std::optional<std::string>& v, Dtype dt) {
  if (!v) return dt == Dtype::F64;
  return !env_starts_with(v, '0');
}

int to_int_checked(std::int64_t v, const char* what) {
  if (v > INT_MAX)
    throw std::invalid_argument(std::string(what) + " exceeds 2147483647 (" + std::to_string(v) + ")");
  return static_cast<int>(v);
}

void require_positive(int n, const char* fn) {
  if (n < 1) throw std::invalid_argument(std::string(fn) + ": n must be at least 1, got " + std::to_string(n));
}


}  // namespace

// The order matters because factorize is greedy: 16 must precede 8, 4 and 2, and 25 must precede
// 5, or the larger radix would never be chosen.
const std::vector<int>& radix_set() {
  static const std::vector<int> set = env_set("ORVANE_R25")
                                          ? std::vector<int>{25, 16, 13, 11, 9, 8, 7, 5, 4, 3, 2}
                                          : std::vector<int>{16, 13, 11, 9, 8, 7, 5, 4, 3, 2};
  return set;
}

std::vector<int> pow2_schedule(int p, int mb) {
  std::vector<int> out;
  if (p <= 0 || mb <= 0) return out;
  // The bits are spread evenly instead of filling passes greedily. For p = 7 and mb = 4 there are
  // 2 passes, base 3 and extra 1, giving radices 16 and 8.
  const int passes = (p + mb - 1) / mb, base = p / passes, extra = p % passes;
  for (int i = 0; i < passes; ++i) out.push_back(1 << (i < extra ? base + 1 : base));
  return out;
}

std::vector<int> factorize(int n, int& leftover) {
  require_positive(n, "factorize");
  // Powers of two get balanced passes: 32 becomes 8 and 4, where the greedy loop would give 16 and
  // 2. A length of 1 skips this branch and yields an empty schedule.
  if (n > 1 && is_pow2(n)) {
    leftover = 1;
    return pow2_schedule(ilog2(n), 4);
  }
  std::vector<int> out;
  int r = n;
  for (int q : radix_set())
    while (r % q == 0) {
      out.push_back(q);
      r /= q;
    }
  leftover = r;
  // The cofactor is appended whole so that the product stays n, and it may be composite: 646 =
  // 2*17*19 gives 2 and 323.
  if (r != 1) out.push_back(r);
  return out;
}

std::vector<int> factorize(int n) {
  int leftover = 1;
  return factorize(n, leftover);
}

std::vector<int> factorize_primes(int n, int& leftover) {
  require_positive(n, "factorize_primes");
  std::vector<int> out;
  int r = n;
  for (int q : {7, 5, 3, 2})
    while (r % q == 0) {
      out.push_back(q);
      r /= q;
    }
  // Smaller factors are already divided out, so a p that divides r is prime. The 64-bit p keeps p
  // * p from overflowing.
  for (std::int64_t p = 11; p * p <= r; p += 2)
    while (r % p == 0) {
      out.push_back(static_cast<int>(p));
      r /= static_cast<int>(p);
    }
  if (r != 1) out.push_back(r);
  // Unlike in factorize, this leftover is 1 or a prime that is also the last entry: 323 gives 17
  // and 19, with leftover 19.
  leftover = r;
  return out;
}

bool is_rader_prime(int r) {
  // Primes up to 13 are in radix_set and run as ordinary butterflies.
  if (r <= 13) return false;
  for (std::int64_t d = 2; d * d <= r; ++d)
    if (r % d == 0) return false;
  return true;
}

// Returns the first such prime, or 0 when the schedule has none.
int rader_prime_of(const std::vector<int>& sched) {
  for (int r : sched)
    if (is_rader_prime(r)) return r;
  return 0;
}

int rader_prime_of(int n) { return rader_prime_of(factorize(n)); }

bool rader_pad_on() {
  static const bool on = env_starts_with(env_copy("ORVANE_RADER_PAD"), '1');
  return on;
}

int rader_padded(int elems) {
  const std::int64_t e = elems;
  // The padded size covers an index i moved to i + i/16: 32 elements take 32 + 2 + 1 = 35. The sum
  // is formed in 64 bits so that the check sees the true value.
  return to_int_checked(rader_pad_on() ? e + e / 16 + 1 : e, "rader_padded");
}

namespace {

// A composite radix that is not one of the schedule's own radices.
bool splits_into_primes(int r) {
  if (r <= 16) return false;
  for (int q : radix_set())
    if (q == r) return false;
  for (int d = 2; d * d <= r; ++d)
    if (r % d == 0) return true;
  return false;
}

}  // namespace

// The forward transform splits 323 into Straight passes 17 and 19, while the inverse keeps it as
// one Straight pass. Primes from such a split do not become Rader passes, since only the last pass
// may be one.
std::vector<FftPass> inplace_passes(const std::vector<int>& sched, bool inverse) {
  std::vector<FftPass> out;
  for (int r : sched) {
    if (is_rader_prime(r)) {
      out.push_back({r, PassForm::Rader});
    } else if (!inverse && splits_into_primes(r)) {
      int left = 1;
      for (int q : factorize_primes(r, left))
        out.push_back({q, q <= kStraightStageMax ? PassForm::Straight : PassForm::Direct});
    } else {
      out.push_back({r, PassForm::Straight});
    }
  }
  return out;
}

// No Rader pass is produced here: primes from 17 to 61 run Straight and larger ones Direct. A
// length below 1 gives no passes instead of the exception factorize would throw.
std::vector<FftPass> batched_passes(int L) {
  std::vector<FftPass> out;
  if (L < 1) return out;
  for (int r : factorize(L)) {
    if (r <= kStraightStageMax) {
      out.push_back({r, PassForm::Straight});
      continue;
    }
    int left = 1;
    for (int q : factorize_primes(r, left))
      out.push_back({q, q <= kStraightStageMax ? PassForm::Straight : PassForm::Direct});
  }
  return out;
}

int straight_stage_of(const std::vector<FftPass>& passes) {
  int m = 0;
  for (const FftPass& p : passes) {
    if (p.form == PassForm::Straight) m = std::max(m, p.r);
    // The recursion ends after one level, because batched_passes returns no Rader passes.
    if (p.form == PassForm::Rader) m = std::max(m, straight_stage_of(batched_passes(p.r - 1)));
  }
  return m;
}

int rader_scratch(int n) {
  std::int64_t most = 0;
  for (const FftPass& p : inplace_passes(factorize(n))) {
    if (p.form != PassForm::Rader) continue;
    const std::int64_t g = n / p.r;
    // Each Rader pass needs (P-1)*g padded entries plus two for each of its g = n/P groups. For n
    // = 34, P = 17 and g = 2, that is 32 + 4 = 36 without padding. The int product cannot
    // overflow, since it stays below n.
    most = std::max<std::int64_t>(
        most, rader_padded(to_int_checked((p.r - 1) * g, "rader_scratch")) + 2 * g);
  }
  return to_int_checked(most, "rader_scratch");
}

std::int64_t frame_shared(int len, Dtype dt) {
  return (static_cast<std::int64_t>(len) + rader_scratch(len)) * cbytes_of(dt);
}

std::pair<int, int> four_step_split(int M, Dtype dt, int cap) {
  auto fits = [&](int len) { return frame_shared(len, dt) <= cap; };
  if (M <= 3 || fits(M)) return {0, 0};
  // The two loops that follow make d the exact integer square root, whatever the rounding of
  // std::sqrt.
  int d = static_cast<int>(std::sqrt(static_cast<double>(M)));
  while (static_cast<std::int64_t>(d) * d > M) --d;
  while (static_cast<std::int64_t>(d + 1) * (d + 1) <= M) ++d;
  // Searching down from the square root finds the most balanced split first, with n1 <= n2. For M
  // = 4096 in F32 and a cap of 1024 bytes, the result is 64 and 64. A caller that gets (0, 0)
  // cannot tell "already fits" from "no split fits".
  for (; d >= 2; --d)
    if (M % d == 0 && fits(d) && fits(M / d)) return {d, M / d};
  return {0, 0};
}

int frame_tpf(int len) { return std::max(32, std::min(256, len)); }

namespace {

// The override of ORVANE_FFT_TPF or ORVANE_FFT_RPB from its text (copied at
// the first lookup): a value of 0 or less, which would divide by zero or give
// an empty launch, text without digits and an overflowing value all mean
// "no override".
bool shape_override(const std::optional<std::string>& text, int& v) {
  int x = 0;
  // On failure v is left untouched, so the default the caller stored beforehand stands.
  if (!text || parse_env_int(*text, x) != EnvInt::Ok || x < 1) return false;
  v = x;
  return true;
}

}  // namespace

// The thread count must be settled first, because the default rpb is derived from it, override
// included. For n = 256 the defaults are 32 threads and 64/32 = 2 transforms per block; lengths
// that are not powers of two get one.
void fft_shape(int n, int& tpf, int& rpb) {
  static const std::optional<std::string> tpf_text = env_copy("ORVANE_FFT_TPF");
  static const std::optional<std::string> rpb_text = env_copy("ORVANE_FFT_RPB");
  tpf = std::min(256, std::max(16, n / 8));
  shape_override(tpf_text, tpf);
  rpb = is_pow2(n) ? std::min(8, std::max(1, 64 / tpf)) : 1;
  shape_override(rpb_text, rpb);
}

bool use_mixed_bank_pad() {
  static const bool on = env_set("ORVANE_MIXPAD");
  return on;
}

std::string shp_def() {
  return use_mixed_bank_pad() ? "#define SHP(i) ((i)+((i)>>4))\n" : "#define SHP(i) (i)\n";
}

int bank_shift() {
  // Unset: 4. Text without digits: 0 (padding off). A negative value or one
  // of 31 and more (an undefined shift of a 32-bit index) falls back to 4.
  static const int shift = [] {
    const auto text = env_copy("ORVANE_BANKPAD");
    if (!text) return 4;
    int v = 0;
    switch (parse_env_int(*text, v)) {
      case EnvInt::NoDigits: return 0;
      case EnvInt::Overflow: return 4;
      case EnvInt::Ok: return (v < 0 || v > 30) ? 4 : v;
    }
    return 4;
  }();
  return shift;
}

// One slot is skipped after every 2^b entries: with b = 4, index 16 maps to 17 and 32 to 34.
// Spec::padded_frame reserves room using the same shift, so the two must change together.
std::string shp_pow2_def() {
  const int b = bank_shift();
  if (b == 0) return "#define SHP(i) (i)\n";
  return "#define SHP(i) ((i) + ((i)>>" + std::to_string(b) + "))\n";
}

bool half_exchange_on() {
  static const bool on = env_starts_with(env_copy("ORVANE_FFT_HXCH"), '1');
  return on;
}

int bluestein_pad_shift(Dtype dt) { return dt == Dtype::F64 ? 3 : 4; }

// On by default; only text beginning with '0' turns it off, and neither argument affects the
// answer.
bool f16_mixed_compute(int /*n_fft*/, bool /*inverse*/) {
  static const bool wide = !env_starts_with(env_copy("ORVANE_F16_MIXED"), '0');
  return wide;
}

bool use_radix_modules(Dtype dt) {
  // The text is cached rather than the answer, because the default for an unset variable depends
  // on dt, which can differ between calls.
  static const std::optional<std::string> v = env_copy("ORVANE_RADIX_MODULES");
  return on_unless_zero(v, dt);
}

bool const_first_pass(Dtype dt) {
  static const std::optional<std::string> v = env_copy("ORVANE_CONST_TW");
  return on_unless_zero(v, dt);
}

}  // namespace codegen
}  // namespace orvane
