// Radix schedules, prime factors, Rader scratch, four-step splits, the thread
// shape of plain shared-memory FFT kernels, the shared-memory padding macros
// and the once-read environment switches of kernel generation.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "codegen/types.h"

namespace orvane {
namespace codegen {

// Radices tried by factorize, in order (25 first with ORVANE_R25).
const std::vector<int>& radix_set();
// Schedule of 2^p in passes of at most mb bits, larger radices first.
std::vector<int> pow2_schedule(int p, int mb);
// Radix schedule of n (product n); leftover receives the cofactor no radix
// divides (1 when none, and for powers of two). n < 1: std::invalid_argument.
std::vector<int> factorize(int n, int& leftover);
std::vector<int> factorize(int n);
// Prime factors by trial division: 7s, 5s, 3s, 2s, then larger primes.
std::vector<int> factorize_primes(int n, int& leftover);
bool is_rader_prime(int r);
int rader_prime_of(int n);
int rader_prime_of(const std::vector<int>& sched);

// Longest transform one thread of an FFT pass runs as straight-line code:
// a longer one (a product of primes above 13 left over by factorize, or a
// large prime) is a text that takes NVRTC minutes, so the passes below never
// write one.
constexpr int kStraightStageMax = 64;

// How one pass of a shared-memory FFT runs: a radix-r butterfly per thread
// (Straight), a cooperative Rader pass over the block (Rader), or one output
// per work item summed in a loop (Direct).
enum class PassForm { Straight, Rader, Direct };
struct FftPass {
  int r;
  PassForm form;
};

// Passes over one sequence in place for the schedule `sched`: primes above
// 13 as Rader passes (a cooperative Rader pass must be the last one); on the
// forward transform a leftover product of such primes as one pass per
// prime, Straight up to kStraightStageMax, Direct beyond.
std::vector<FftPass> inplace_passes(const std::vector<int>& sched, bool inverse = false);
// Passes of B interleaved length-L transforms: factorize(L), a leftover
// product of primes split into its primes, and every prime above
// kStraightStageMax Direct.
std::vector<FftPass> batched_passes(int L);
// Longest straight-line transform of the passes, into the inner length-(P-1)
// transforms of their Rader passes.
int straight_stage_of(const std::vector<FftPass>& passes);

bool rader_pad_on();
int rader_padded(int elems);
// Extra complex shared entries of the Rader passes of a length-n transform
// (the largest; the passes run one after another).
int rader_scratch(int n);
// (len + rader_scratch(len)) * cbytes_of(dt), in bytes.
std::int64_t frame_shared(int len, Dtype dt);
// (n1, n2) with n1 * n2 = M, both fitting cap bytes; (0, 0) when M needs no
// split or none fits.
std::pair<int, int> four_step_split(int M, Dtype dt, int cap);
int frame_tpf(int len);

// Threads per transform and transforms per block of plain FFT kernels.
void fft_shape(int n, int& tpf, int& rpb);
bool use_mixed_bank_pad();
std::string shp_def();
// Shift B of the power-of-two padding i + (i >> B); 0 turns padding off.
int bank_shift();
std::string shp_pow2_def();
bool half_exchange_on();
int bluestein_pad_shift(Dtype dt);
bool f16_mixed_compute(int n_fft, bool inverse);
bool use_radix_modules(Dtype dt);
// Whether the first Cooley-Tukey pass folds its twiddles to constants.
bool const_first_pass(Dtype dt);

}  // namespace codegen
}  // namespace orvane
