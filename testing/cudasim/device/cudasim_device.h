// Force-included in front of every CUDA C program built for the host. It
// gives the program the CUDA vocabulary: qualifiers, thread coordinates,
// barriers, warp operations, atomics, vector types and intrinsics.
// __CUDA_ARCH__ stays undefined, so architecture-specific paths are taken
// by the real device compiler only.
#pragma once
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <type_traits>
#include <utility>

#include "cudasim_abi.h"

namespace cudasim {
namespace dev {

// Must be set before a kernel runs: thread coordinates, barriers, warp operations and faults all
// go through this pointer without a null check.
inline const Runtime* rt = nullptr;

// The lane of the running fiber never changes during the fiber's life, so
// the call may be merged and hoisted freely.
__attribute__((const, noinline)) inline Lane* self() { return rt->self(); }

// Packs the operand into a WarpReq, lets the runtime fill in the result, and unpacks it as the
// same type. The shuffles differ only in the kind and in what arg means: a source lane, a distance
// or an xor mask.
template <class T>
inline T warp_op(int site, int kind, unsigned mask, T v, int arg, int width) {
  // The limit comes from the 64-bit value and result fields, and trivial copying is needed for
  // memcpy. A double fits; a double2 of 16 bytes does not compile.
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable<T>::value,
                "warp operations move values of at most 8 bytes");
  // The initialisers follow the field order of WarpReq. Value and result start at 0, so the bytes
  // beyond a small operand are defined.
  WarpReq r{kind, mask, site, arg, width, static_cast<unsigned>(sizeof(T)), 0, 0};
  memcpy(&r.value, &v, sizeof(T));
  rt->warp(&r);
  T out;
  memcpy(&out, &r.result, sizeof(T));
  return out;
}

// The predicate is reduced to 0 or 1 before it is sent, so any nonzero int counts as true. The
// answer is the low 32 bits of the result: a lane mask for a ballot, a truth value for any and
// all.
inline unsigned warp_vote(int site, int kind, unsigned mask, int pred) {
  WarpReq r{kind, mask, site, 0, 32, 4, static_cast<uint64_t>(pred != 0), 0};
  rt->warp(&r);
  return static_cast<unsigned>(r.result);
}

// The site comes first so that the macros can put it in front of the caller's arguments and still
// leave the width optional.
template <class T>
inline T shfl(int site, unsigned mask, T v, int src, int width = 32) {
  return warp_op(site, kShflIdx, mask, v, src, width);
}
template <class T>
inline T shfl_up(int site, unsigned mask, T v, unsigned d, int width = 32) {
  return warp_op(site, kShflUp, mask, v, static_cast<int>(d), width);
}
template <class T>
inline T shfl_down(int site, unsigned mask, T v, unsigned d, int width = 32) {
  return warp_op(site, kShflDown, mask, v, static_cast<int>(d), width);
}
template <class T>
inline T shfl_xor(int site, unsigned mask, T v, int m, int width = 32) {
  return warp_op(site, kShflXor, mask, v, m, width);
}
// Reuses the vote path with a constant predicate and drops the result; only the rendezvous
// matters. The default mask names all 32 lanes.
inline void syncwarp(int site, unsigned mask = 0xffffffffu) {
  warp_vote(site, kSyncWarp, mask, 1);
}

// Kernel parameters arrive as an array of pointers to their values.
template <class F, F f>
struct Launch;
// Matching on the function pointer type recovers the kernel's parameter list, from which the
// count, sizes and alignments are derived. A kernel that does not return void matches nothing and
// fails to compile, since the primary template has no definition.
template <class... A, void (*f)(A...)>
struct Launch<void (*)(A...), f> {
  template <size_t... I>
  static void call(void** p, std::index_sequence<I...>) {
    f(*static_cast<std::remove_cv_t<std::remove_reference_t<A>>*>(p[I])...);
  }
  // Gives every kernel the same signature, the one KernelInfo::entry expects, whatever its
  // parameters are.
  static void entry(void** p) { call(p, std::index_sequence_for<A...>{}); }
  // The trailing 0 keeps the array from having length zero for a kernel without parameters. It is
  // not counted: a kernel taking an int and a pointer has sizes 4, 8, 0 on a 64-bit host and a
  // param_count of 2.
  static constexpr size_t sizes[sizeof...(A) + 1] = {sizeof(A)..., 0};
  static constexpr size_t aligns[sizeof...(A) + 1] = {alignof(A)..., 0};
  // The result points at the static arrays and the caller's name string, and copies neither, so
  // the name must outlive it.
  static KernelInfo info(const char* name, int max_threads, int min_blocks) {
    return KernelInfo{name, &entry, static_cast<int>(sizeof...(A)), sizes, aligns,
                      max_threads, min_blocks};
  }
};

// Adds by compare-and-exchange on an integer of the same width, because the value has to be added
// as a T but exchanged as bits.
template <class T>
inline T atomic_cas_add(T* p, T v) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "atomic width");
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  U* q = reinterpret_cast<U*>(p);
  U old = __atomic_load_n(q, __ATOMIC_RELAXED);
  for (;;) {
    T cur;
    memcpy(&cur, &old, sizeof(T));
    T next = cur + v;
    U nb;
    memcpy(&nb, &next, sizeof(T));
    // On failure old receives the current bits and the sum is redone. Comparing bits instead of
    // values means a stored NaN or a negative zero does not block the exchange. The value before
    // the add is returned.
    if (__atomic_compare_exchange_n(q, &old, nb, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return cur;
  }
}

}  // namespace dev
}  // namespace cudasim

// Qualifiers.
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __constant__
#define __managed__
#define __grid_constant__
// The bounds vanish from the source here; Launch::info takes them as separate arguments.
#define __launch_bounds__(...)
#define __align__(n) __attribute__((aligned(n)))
// Every block runs on one OS thread, so thread-local storage is block-local.
#define __shared__ static thread_local

// Thread coordinates.
typedef cudasim::Dim uint3;
// Omitted extents are 1, not 0, so dim3(256) is 256 by 1 by 1 and the product of the three stays
// the total count. The conversions to and from uint3 are implicit.
struct dim3 {
  unsigned x, y, z;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};
// These are macros, so each use asks the runtime for the current lane, and no other identifier in
// a program can carry the same names.
#define threadIdx (::cudasim::dev::self()->thread_idx)
#define blockIdx (::cudasim::dev::self()->block_idx)
#define blockDim (::cudasim::dev::self()->block_dim)
#define gridDim (::cudasim::dev::self()->grid_dim)
#define warpSize 32

// Barriers and warp operations. Each use in the source is its own site; the
// low 20 bits carry the line for messages.
#define CUDASIM_SITE (((__COUNTER__ % 2048) << 20) | (__LINE__ & 0xfffff))
#define __syncthreads() (void)::cudasim::dev::rt->barrier(CUDASIM_SITE, ::cudasim::kBarPlain, 1)
#define __syncthreads_count(p) ::cudasim::dev::rt->barrier(CUDASIM_SITE, ::cudasim::kBarCount, (p))
#define __syncthreads_and(p) ::cudasim::dev::rt->barrier(CUDASIM_SITE, ::cudasim::kBarAnd, (p))
#define __syncthreads_or(p) ::cudasim::dev::rt->barrier(CUDASIM_SITE, ::cudasim::kBarOr, (p))
// The ## removes the comma when no mask is given, so that the default mask of syncwarp applies.
#define __syncwarp(...) ::cudasim::dev::syncwarp(CUDASIM_SITE, ##__VA_ARGS__)
#define __shfl_sync(...) ::cudasim::dev::shfl(CUDASIM_SITE, __VA_ARGS__)
#define __shfl_up_sync(...) ::cudasim::dev::shfl_up(CUDASIM_SITE, __VA_ARGS__)
#define __shfl_down_sync(...) ::cudasim::dev::shfl_down(CUDASIM_SITE, __VA_ARGS__)
#define __shfl_xor_sync(...) ::cudasim::dev::shfl_xor(CUDASIM_SITE, __VA_ARGS__)
// The ballot stays unsigned because it is a mask in which bit 31 may be set; any and all are cast
// to int.
#define __ballot_sync(m, p) ::cudasim::dev::warp_vote(CUDASIM_SITE, ::cudasim::kBallot, (m), (p))
#define __any_sync(m, p) (int)::cudasim::dev::warp_vote(CUDASIM_SITE, ::cudasim::kAny, (m), (p))
#define __all_sync(m, p) (int)::cudasim::dev::warp_vote(CUDASIM_SITE, ::cudasim::kAll, (m), (p))
inline unsigned __activemask() { return cudasim::dev::rt->active_mask(); }
// All three scopes map to the same sequentially consistent fence, which is at least as strong as
// each of them needs.
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
// Reports to the runtime instead of raising a host trap.
inline void __trap() { cudasim::dev::rt->fault("__trap() called"); }
inline void __nanosleep(unsigned) {}

// Vector types with the device's sizes and alignments.
#define CUDASIM_VEC2(T, N, A) \
  struct __attribute__((aligned(A))) N##2 { T x, y; }; \
  inline N##2 make_##N##2(T x, T y) { return N##2{x, y}; }
// No alignment attribute here: a float3 takes 12 bytes and aligns like a float, while a float4
// takes 16 and aligns to 16. Arrays and structs shared with the host depend on these sizes.
#define CUDASIM_VEC3(T, N) \
  struct N##3 { T x, y, z; }; \
  inline N##3 make_##N##3(T x, T y, T z) { return N##3{x, y, z}; }
#define CUDASIM_VEC4(T, N, A) \
  struct __attribute__((aligned(A))) N##4 { T x, y, z, w; }; \
  inline N##4 make_##N##4(T x, T y, T z, T w) { return N##4{x, y, z, w}; }
// The arguments are element type, name prefix and alignment; the first two differ where the CUDA
// name does, as in unsigned and uint. There is no uint3 in the list because it is already the
// typedef of Dim above.
CUDASIM_VEC2(float, float, 8)
CUDASIM_VEC3(float, float)
CUDASIM_VEC4(float, float, 16)
CUDASIM_VEC2(double, double, 16)
CUDASIM_VEC3(double, double)
CUDASIM_VEC4(double, double, 16)
CUDASIM_VEC2(int, int, 8)
CUDASIM_VEC3(int, int)
CUDASIM_VEC4(int, int, 16)
CUDASIM_VEC2(unsigned, uint, 8)
CUDASIM_VEC4(unsigned, uint, 16)
CUDASIM_VEC2(short, short, 4)
CUDASIM_VEC4(short, short, 8)
CUDASIM_VEC2(unsigned short, ushort, 4)
CUDASIM_VEC4(unsigned short, ushort, 8)
CUDASIM_VEC2(signed char, char, 2)
CUDASIM_VEC4(signed char, char, 4)
CUDASIM_VEC2(unsigned char, uchar, 2)
CUDASIM_VEC4(unsigned char, uchar, 4)
CUDASIM_VEC2(long long, longlong, 16)
CUDASIM_VEC2(unsigned long long, ulonglong, 16)
#undef CUDASIM_VEC2
#undef CUDASIM_VEC3
#undef CUDASIM_VEC4
inline uint3 make_uint3(unsigned x, unsigned y, unsigned z) { return uint3{x, y, z}; }

// Atomics. Blocks run on several OS threads at once, so these are real
// atomic operations.
#define CUDASIM_ATOMIC_INT(T) \
  inline T atomicAdd(T* p, T v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); } \
  inline T atomicSub(T* p, T v) { return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED); } \
  inline T atomicExch(T* p, T v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); } \
  inline T atomicAnd(T* p, T v) { return __atomic_fetch_and(p, v, __ATOMIC_RELAXED); } \
  inline T atomicOr(T* p, T v) { return __atomic_fetch_or(p, v, __ATOMIC_RELAXED); } \
  inline T atomicXor(T* p, T v) { return __atomic_fetch_xor(p, v, __ATOMIC_RELAXED); } \
  inline T atomicCAS(T* p, T cmp, T v) { \
    __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
    return cmp; \
  } \
  inline T atomicMin(T* p, T v) { \
    T old = __atomic_load_n(p, __ATOMIC_RELAXED); \
    while (v < old && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, \
                                                   __ATOMIC_RELAXED)) { \
    } \
    return old; \
  } \
  inline T atomicMax(T* p, T v) { \
    T old = __atomic_load_n(p, __ATOMIC_RELAXED); \
    while (v > old && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, \
                                                   __ATOMIC_RELAXED)) { \
    } \
    return old; \
  }
// Each operation returns the value from before the change. In atomicCAS, cmp is overwritten with
// the current value on failure and equals it on success, so returning cmp is right both ways. Min
// and max stop without writing once v no longer improves on the stored value. The ordering is
// relaxed, so other memory needs a fence or barrier.
CUDASIM_ATOMIC_INT(int)
CUDASIM_ATOMIC_INT(unsigned)
CUDASIM_ATOMIC_INT(unsigned long long)
CUDASIM_ATOMIC_INT(long long)
#undef CUDASIM_ATOMIC_INT
inline float atomicAdd(float* p, float v) { return cudasim::dev::atomic_cas_add(p, v); }
inline double atomicAdd(double* p, double v) { return cudasim::dev::atomic_cas_add(p, v); }
// Uses the generic builtin, since the form with the _n suffix takes only integers and pointers.
inline float atomicExch(float* p, float v) {
  float old;
  __atomic_exchange(p, &v, &old, __ATOMIC_RELAXED);
  return old;
}
// Counts from 0 through lim and then wraps, so lim 3 gives 0, 1, 2, 3, 0. The new value is worked
// out again on every try, from the old value the failed exchange has just refreshed.
inline unsigned atomicInc(unsigned* p, unsigned lim) {
  unsigned old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(p, &old, old >= lim ? 0u : old + 1u, true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
// Counts down and reloads lim from 0, or from any value above lim: with lim 3 the sequence is 3,
// 2, 1, 0, 3.
inline unsigned atomicDec(unsigned* p, unsigned lim) {
  unsigned old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(p, &old, (old == 0 || old > lim) ? lim : old - 1u, true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
#define atomicAdd_block atomicAdd
#define atomicAdd_system atomicAdd

// Integer and bit intrinsics.
inline unsigned __brev(unsigned x) {
  // Swaps neighbouring bits, then pairs, then nibbles, and leaves the bytes to bswap. An input of
  // 1 goes through 2, 8 and 0x80 to 0x80000000.
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
  // Each word is reversed on its own and the two trade places.
  return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) |
         __brev(static_cast<unsigned>(x >> 32));
}
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
// The builtin is undefined for 0, hence the explicit 32; the 64-bit version does the same with 64.
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) {
  return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
// Positions count from 1, and 0 means that no bit is set: __ffs(8) is 4.
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
// The shift pair sign-extends the low 24 bits, so 0xffffff counts as -1. The unsigned version
// below masks instead, and there it is 16777215.
inline int __mul24(int a, int b) { return ((a << 8) >> 8) * ((b << 8) >> 8); }
inline unsigned __umul24(unsigned a, unsigned b) { return (a & 0xffffffu) * (b & 0xffffffu); }
inline int __mulhi(int a, int b) { return static_cast<int>((static_cast<long long>(a) * b) >> 32); }
// One operand is widened before the multiplication; otherwise the product would wrap at 32 bits
// and its upper half would be lost. For 0x80000000 times 4 the result is 2.
inline unsigned __umulhi(unsigned a, unsigned b) {
  return static_cast<unsigned>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline long long __mul64hi(long long a, long long b) {
  return static_cast<long long>((static_cast<__int128>(a) * b) >> 64);
}
// Bytes 0 to 3 come from x and 4 to 7 from y. Nibble i of s names the byte that lands in result
// byte i, and its top bit is ignored. A selector of 0x0123 reverses the bytes of x.
inline unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
  unsigned long long v = (static_cast<unsigned long long>(y) << 32) | x;
  unsigned r = 0;
  for (int i = 0; i < 4; ++i) r |= static_cast<unsigned>((v >> (8 * ((s >> (4 * i)) & 7))) & 0xff) << (8 * i);
  return r;
}
// Shifts the joined pair left and returns the upper word. With hi 0x12, lo 0xab000000 and s 8 the
// result is 0x12ab. The amount is taken modulo 32, so s = 32 returns hi unchanged.
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned s) {
  unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>((v << (s & 31)) >> 32);
}
// The counterpart returns the lower word after a right shift, so a shift of 0 gives lo.
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned s) {
  unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>(v >> (s & 31));
}
template <class T>
inline T __ldg(const T* p) { return *p; }
template <class T>
inline size_t __cvta_generic_to_shared(const T* p) { return reinterpret_cast<size_t>(p); }

// Bit casts.
template <class To, class From>
inline To cudasim_bits(From f) {
  // memcpy reinterprets the bits without breaking the aliasing rules. It copies sizeof(To) bytes,
  // so From must not be smaller; the uses below pair types of equal size.
  To t;
  memcpy(&t, &f, sizeof(To));
  return t;
}
inline int __float_as_int(float x) { return cudasim_bits<int>(x); }
inline unsigned __float_as_uint(float x) { return cudasim_bits<unsigned>(x); }
inline float __int_as_float(int x) { return cudasim_bits<float>(x); }
inline float __uint_as_float(unsigned x) { return cudasim_bits<float>(x); }
inline long long __double_as_longlong(double x) { return cudasim_bits<long long>(x); }
inline double __longlong_as_double(long long x) { return cudasim_bits<double>(x); }
inline int __double2hiint(double x) { return static_cast<int>(cudasim_bits<unsigned long long>(x) >> 32); }
inline int __double2loint(double x) { return static_cast<int>(cudasim_bits<unsigned long long>(x)); }
inline double __hiloint2double(int hi, int lo) {
  // lo goes through unsigned before it is widened. A negative int would otherwise sign-extend and
  // fill the upper word with ones, wiping out hi.
  return cudasim_bits<double>((static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32) |
                              static_cast<unsigned>(lo));
}

// Conversions.
inline int __float2int_rn(float x) { return static_cast<int>(nearbyintf(x)); }
// The suffix names the rounding: rn to nearest with ties to even under the default mode, rz
// towards zero, rd down, ru up. For 2.5 they give 2, 2, 2 and 3; for -2.5 they give -2, -2, -3 and
// -2.
inline int __float2int_rz(float x) { return static_cast<int>(x); }
inline int __float2int_rd(float x) { return static_cast<int>(floorf(x)); }
inline int __float2int_ru(float x) { return static_cast<int>(ceilf(x)); }
inline unsigned __float2uint_rn(float x) { return static_cast<unsigned>(nearbyintf(x)); }
inline long long __float2ll_rn(float x) { return static_cast<long long>(nearbyintf(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __uint2float_rn(unsigned x) { return static_cast<float>(x); }
inline float __ll2float_rn(long long x) { return static_cast<float>(x); }
inline int __double2int_rn(double x) { return static_cast<int>(nearbyint(x)); }
inline int __double2int_rz(double x) { return static_cast<int>(x); }
inline float __double2float_rn(double x) { return static_cast<float>(x); }
// Exact for every int, since a double holds 53 significant bits.
inline double __int2double_rn(int x) { return x; }

// Single-precision intrinsics and the device-only math functions. The fast
// intrinsics are computed accurately here.
inline void __sincosf(float x, float* s, float* c) { sincosf(x, s, c); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __tanf(float x) { return tanf(x); }
inline float __expf(float x) { return expf(x); }
inline float __exp10f(float x) { return exp10f(x); }
inline float __logf(float x) { return logf(x); }
inline float __log2f(float x) { return log2f(x); }
inline float __log10f(float x) { return log10f(x); }
inline float __powf(float x, float y) { return powf(x, y); }
inline float __fdividef(float x, float y) { return x / y; }
inline float fdividef(float x, float y) { return x / y; }
// NaN fails both comparisons and then the x == x test, so it comes out as 0.
inline float __saturatef(float x) { return x < 0.f ? 0.f : (x > 1.f ? 1.f : (x == x ? x : 0.f)); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmaf_rn(float a, float b, float c) { return fmaf(a, b, c); }
inline float __frcp_rn(float x) { return 1.f / x; }
inline float __fsqrt_rn(float x) { return sqrtf(x); }
inline float __frsqrt_rn(float x) { return 1.f / sqrtf(x); }
inline float rsqrtf(float x) { return 1.f / sqrtf(x); }
inline float rcbrtf(float x) { return 1.f / cbrtf(x); }
// M_PI is a double, so the product and the sine are computed in double and narrowed to float only
// at the end.
inline float sinpif(float x) { return static_cast<float>(sin(M_PI * x)); }
inline float cospif(float x) { return static_cast<float>(cos(M_PI * x)); }
// Calls the two single functions, so its results match theirs exactly.
inline void sincospif(float x, float* s, float* c) {
  *s = sinpif(x);
  *c = cospif(x);
}
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dsub_rn(double a, double b) { return a - b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __ddiv_rn(double a, double b) { return a / b; }
inline double __fma_rn(double a, double b, double c) { return fma(a, b, c); }
inline double __drcp_rn(double x) { return 1.0 / x; }
inline double __dsqrt_rn(double x) { return sqrt(x); }
inline double rsqrt(double x) { return 1.0 / sqrt(x); }
inline double rcbrt(double x) { return 1.0 / cbrt(x); }
inline double sinpi(double x) { return sin(M_PI * x); }
inline double cospi(double x) { return cos(M_PI * x); }
inline void sincospi(double x, double* s, double* c) {
  *s = sinpi(x);
  *c = cospi(x);
}

// The device's min and max overloads.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
// The signed operand is converted to unsigned first, so a negative value becomes very large:
// min(-1, 5u) is 5 and max(-1, 5u) is 4294967295.
inline unsigned min(int a, unsigned b) { return min(static_cast<unsigned>(a), b); }
inline unsigned max(int a, unsigned b) { return max(static_cast<unsigned>(a), b); }
inline unsigned min(unsigned a, int b) { return min(a, static_cast<unsigned>(b)); }
inline unsigned max(unsigned a, int b) { return max(a, static_cast<unsigned>(b)); }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
// For floating types a NaN operand is ignored and the other one returned, which a plain comparison
// would not do in both argument orders.
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
// Without the mixed overloads, a call with one float and one double would be ambiguous among the
// versions above. The float is widened, so the result is a double.
inline double min(float a, double b) { return fmin(a, b); }
inline double max(float a, double b) { return fmax(a, b); }
inline double min(double a, float b) { return fmin(a, b); }
inline double max(double a, float b) { return fmax(a, b); }

// A failing device assert ends the kernel with an error instead of the process.
#undef assert
// Stays active whether or not NDEBUG is set. Both arms are void, so it still works as an
// expression, and the condition's text becomes part of the message.
#define assert(e) \
  ((e) ? (void)0 : ::cudasim::dev::rt->fault("assertion failed: " #e))
