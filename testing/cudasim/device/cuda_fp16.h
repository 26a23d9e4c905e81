// Half precision for kernels built for the host. Every operation is computed
// in float and rounded once to the nearest even half; float carries enough
// bits (24 >= 2*11+2) for that to equal a correctly rounded half operation.
#pragma once
#include <math.h>
#include <stdint.h>
#include <string.h>

namespace cudasim {
namespace fp16 {

// Works on the bits: the sign is set aside and the magnitude is compared as an integer, which
// orders non-negative floats as their values do. The range tests run from special to ordinary
// values, and the later branches rely on the earlier ones having returned.
inline unsigned short from_float(float f) {
  uint32_t x;
  memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t a = x & 0x7fffffffu;
  // Every NaN becomes the same pattern; its sign and payload are dropped.
  if (a > 0x7f800000u) return 0x7fffu;                // NaN
  // The bound is 65520, midway between the largest finite half, 65504, and 65536. The tie goes to
  // the even neighbour, which is infinity.
  if (a >= 0x477ff000u) return sign | 0x7c00u;        // rounds to infinity
  // The bound is 2^-25. That exact tie rounds to the even neighbour, zero, and the sign is kept.
  // Returning here also limits the shift below to 24.
  if (a <= 0x33000000u) return sign;                  // at most half the smallest subnormal
  if (a < 0x38800000u) {                              // half subnormal
    const uint32_t e = a >> 23;
    const uint32_t m = (a & 0x7fffffu) | 0x800000u;
    // The exponent field e is 102 to 112 here, so the shift runs from 24 down to 14. For 2^-24, e
    // is 103 and the shift 23, which turns the mantissa 0x800000 into 1, the smallest subnormal.
    const uint32_t shift = 126u - e;
    uint32_t r = m >> shift;
    const uint32_t rem = m & ((1u << shift) - 1u);
    const uint32_t halfway = 1u << (shift - 1u);
    // Ties go to the even result. A carry from 0x3ff to 0x400 needs no special case, because 0x400
    // is the encoding of the smallest normal half.
    if (rem > halfway || (rem == halfway && (r & 1u))) ++r;
    return static_cast<unsigned short>(sign | r);
  }
  // The subtraction moves the exponent bias from 127 to 15, that is, by 112 in the exponent field.
  // For 1.0f, 0x3f800000 becomes 0x07800000, and the shift gives 0x3c00.
  uint32_t r = (a - 0x38000000u) >> 13;
  const uint32_t rem = a & 0x1fffu;
  // A carry out of the mantissa raises the exponent, as it should. It cannot reach infinity, since
  // inputs from 65520 up have already returned.
  if (rem > 0x1000u || (rem == 0x1000u && (r & 1u))) ++r;
  return static_cast<unsigned short>(sign | r);
}

// Every finite half has an exact float, so this direction does no rounding.
inline float to_float(unsigned short h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1fu;
  uint32_t m = h & 0x3ffu;
  uint32_t x;
  // A zero mantissa stays infinity. A NaN keeps its sign and has its payload moved to the top of
  // the float mantissa.
  if (e == 0x1fu) {
    x = sign | 0x7f800000u | (m << 13);
  } else if (e != 0) {
    x = sign | ((e + 112u) << 23) | (m << 13);
  } else if (m == 0) {
    x = sign;
  } else {
    // A subnormal half is normal as a float, so the mantissa is shifted until its leading bit
    // reaches 0x400. For m = 1 that takes 10 steps and gives exponent 103, which is 2^-24. The
    // zero case has returned to its own branch, otherwise the loop would not end.
    int s = 0;
    while (!(m & 0x400u)) {
      m <<= 1;
      ++s;
    }
    x = sign | ((113u - s) << 23) | ((m & 0x3ffu) << 13);
  }
  float f;
  memcpy(&f, &x, 4);
  return f;
}

}  // namespace fp16
}  // namespace cudasim

// Carries bare bits. Conversions through this type copy the pattern, whereas the numeric
// constructors of __half round a value.
struct __half_raw {
  unsigned short x;
};
struct __half2_raw {
  unsigned short x, y;
};

struct __attribute__((aligned(2))) __half {
  unsigned short __x;
  // The defaulted constructor leaves the bits unset and keeps the type trivial, so it can be moved
  // through the memcpy-based warp operations.
  __half() = default;
  __half(const __half_raw& r) : __x(r.x) {}
  __half(float f) : __x(cudasim::fp16::from_float(f)) {}
  __half(double d) : __x(cudasim::fp16::from_float(static_cast<float>(d))) {}
  __half(int i) : __x(cudasim::fp16::from_float(static_cast<float>(i))) {}
  __half(unsigned i) : __x(cudasim::fp16::from_float(static_cast<float>(i))) {}
  __half(short i) : __x(cudasim::fp16::from_float(static_cast<float>(i))) {}
  // An unsigned short is taken as a number, not as a bit pattern: 0x3c00 becomes 15360, not 1.0.
  // Bits must come in through __half_raw.
  __half(unsigned short i) : __x(cudasim::fp16::from_float(static_cast<float>(i))) {}
  __half(long long i) : __x(cudasim::fp16::from_float(static_cast<float>(i))) {}
  __half(unsigned long long i) : __x(cudasim::fp16::from_float(static_cast<float>(i))) {}
  // The implicit conversion is what lets a half be passed straight to sqrtf, fmaxf and the like.
  operator float() const { return cudasim::fp16::to_float(__x); }
  operator __half_raw() const { return __half_raw{__x}; }
  __half& operator=(const __half_raw& r) {
    __x = r.x;
    return *this;
  }
};

// The pair is aligned as one 4-byte unit; x is the low half and y the high half in the helpers
// below.
struct __attribute__((aligned(4))) __half2 {
  __half x, y;
  __half2() = default;
  __half2(const __half& a, const __half& b) : x(a), y(b) {}
  __half2(const __half2_raw& r) {
    x.__x = r.x;
    y.__x = r.y;
  }
  operator __half2_raw() const { return __half2_raw{x.__x, y.__x}; }
};

typedef __half half;
typedef __half2 half2;

inline __half __float2half(float f) { return __half(f); }
inline __half __float2half_rn(float f) { return __half(f); }
inline __half __double2half(double d) { return __half(d); }
inline float __half2float(__half h) { return static_cast<float>(h); }
inline __half2 __float2half2_rn(float f) { return __half2(__half(f), __half(f)); }
inline __half2 __floats2half2_rn(float a, float b) { return __half2(__half(a), __half(b)); }
inline __half2 __halves2half2(__half a, __half b) { return __half2(a, b); }
inline __half2 __half2half2(__half a) { return __half2(a, a); }
inline __half __low2half(__half2 v) { return v.x; }
inline __half __high2half(__half2 v) { return v.y; }
inline float __low2float(__half2 v) { return static_cast<float>(v.x); }
inline float __high2float(__half2 v) { return static_cast<float>(v.y); }
inline __half2 __low2half2(__half2 v) { return __half2(v.x, v.x); }
inline __half2 __high2half2(__half2 v) { return __half2(v.y, v.y); }
inline __half2 __lows2half2(__half2 a, __half2 b) { return __half2(a.x, b.x); }
inline __half2 __highs2half2(__half2 a, __half2 b) { return __half2(a.y, b.y); }
inline __half2 __lowhigh2highlow(__half2 v) { return __half2(v.y, v.x); }
inline float2 __half22float2(__half2 v) { return make_float2(v.x, v.y); }
inline __half2 __float22half2_rn(float2 v) { return __floats2half2_rn(v.x, v.y); }
// nearbyintf follows the current rounding mode, by default nearest with ties to even, so 2.5 gives
// 2. The rz variant below truncates towards zero.
inline int __half2int_rn(__half h) { return static_cast<int>(nearbyintf(h)); }
inline int __half2int_rz(__half h) { return static_cast<int>(static_cast<float>(h)); }
inline __half __int2half_rn(int i) { return __half(i); }
inline short __half_as_short(__half h) { return static_cast<short>(h.__x); }
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline __half __short_as_half(short s) { return __half_raw{static_cast<unsigned short>(s)}; }
// Goes through __half_raw because the constructor from unsigned short would convert the number
// instead of keeping the bits.
inline __half __ushort_as_half(unsigned short s) { return __half_raw{s}; }

// Both operands are widened, the expression is evaluated in float, and the return rounds to half.
// Adding 2^-11 to 1 is exact in float but a tie in half, so the result is 1. For max and min,
// fmaxf and fminf return the other operand when one is NaN.
#define CUDASIM_H1(name, expr) \
  inline __half name(__half a, __half b) { \
    const float x = a, y = b; \
    return __half(expr); \
  }
CUDASIM_H1(__hadd, x + y)
CUDASIM_H1(__hsub, x - y)
CUDASIM_H1(__hmul, x * y)
CUDASIM_H1(__hdiv, x / y)
CUDASIM_H1(__hmax, fmaxf(x, y))
CUDASIM_H1(__hmin, fminf(x, y))
CUDASIM_H1(__hadd_rn, x + y)
CUDASIM_H1(__hsub_rn, x - y)
CUDASIM_H1(__hmul_rn, x * y)
#undef CUDASIM_H1
inline __half __hfma(__half a, __half b, __half c) {
  // c is added to the unrounded product, unlike a __hmul followed by a __hadd, which would round
  // the product to half first.
  return __half(fmaf(static_cast<float>(a), static_cast<float>(b), static_cast<float>(c)));
}
// Sign changes act on the bit alone, so they are exact and keep a NaN's payload, which a trip
// through from_float would lose.
inline __half __hneg(__half a) { return __half_raw{static_cast<unsigned short>(a.__x ^ 0x8000u)}; }
inline __half __habs(__half a) { return __half_raw{static_cast<unsigned short>(a.__x & 0x7fffu)}; }
// Comparing as float makes +0 equal to -0 although their bits differ, and makes NaN unequal to
// everything, itself included.
inline bool __heq(__half a, __half b) { return static_cast<float>(a) == static_cast<float>(b); }
inline bool __hne(__half a, __half b) { return static_cast<float>(a) != static_cast<float>(b); }
inline bool __hlt(__half a, __half b) { return static_cast<float>(a) < static_cast<float>(b); }
inline bool __hle(__half a, __half b) { return static_cast<float>(a) <= static_cast<float>(b); }
inline bool __hgt(__half a, __half b) { return static_cast<float>(a) > static_cast<float>(b); }
inline bool __hge(__half a, __half b) { return static_cast<float>(a) >= static_cast<float>(b); }
inline bool __hisnan(__half a) { return (a.__x & 0x7fffu) > 0x7c00u; }
// Returns the sign of the infinity, -1 or 1, and 0 for all other values, so it is not a plain
// flag.
inline int __hisinf(__half a) {
  return (a.__x & 0x7fffu) == 0x7c00u ? ((a.__x & 0x8000u) ? -1 : 1) : 0;
}
inline __half hsqrt(__half a) { return __half(sqrtf(a)); }
// The root and the quotient both stay in float; rounding to half happens once, at the end.
inline __half hrsqrt(__half a) { return __half(1.f / sqrtf(a)); }
inline __half hrcp(__half a) { return __half(1.f / static_cast<float>(a)); }
inline __half hexp(__half a) { return __half(expf(a)); }
inline __half hlog(__half a) { return __half(logf(a)); }
inline __half hsin(__half a) { return __half(sinf(a)); }
inline __half hcos(__half a) { return __half(cosf(a)); }
inline __half hfloor(__half a) { return __half(floorf(a)); }
inline __half hceil(__half a) { return __half(ceilf(a)); }
inline __half htrunc(__half a) { return __half(truncf(a)); }
inline __half hrint(__half a) { return __half(nearbyintf(a)); }

// The two lanes are computed independently, each with its own rounding.
#define CUDASIM_H2(name, op) \
  inline __half2 name(__half2 a, __half2 b) { return __half2(op(a.x, b.x), op(a.y, b.y)); }
CUDASIM_H2(__hadd2, __hadd)
CUDASIM_H2(__hsub2, __hsub)
CUDASIM_H2(__hmul2, __hmul)
CUDASIM_H2(__h2div, __hdiv)
CUDASIM_H2(__hmax2, __hmax)
CUDASIM_H2(__hmin2, __hmin)
#undef CUDASIM_H2
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
  return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));
}
inline __half2 __hneg2(__half2 a) { return __half2(__hneg(a.x), __hneg(a.y)); }
inline __half2 __habs2(__half2 a) { return __half2(__habs(a.x), __habs(a.y)); }
inline __half2 h2sqrt(__half2 a) { return __half2(hsqrt(a.x), hsqrt(a.y)); }
inline __half2 h2exp(__half2 a) { return __half2(hexp(a.x), hexp(a.y)); }
inline __half2 h2log(__half2 a) { return __half2(hlog(a.x), hlog(a.y)); }
inline __half2 h2sin(__half2 a) { return __half2(hsin(a.x), hsin(a.y)); }
inline __half2 h2cos(__half2 a) { return __half2(hcos(a.x), hcos(a.y)); }

// Operators, as the device header gives them.
inline __half operator+(const __half& a, const __half& b) { return __hadd(a, b); }
inline __half operator-(const __half& a, const __half& b) { return __hsub(a, b); }
inline __half operator*(const __half& a, const __half& b) { return __hmul(a, b); }
inline __half operator/(const __half& a, const __half& b) { return __hdiv(a, b); }
// Flipping the sign turns +0 into -0, which subtracting from zero would not do.
inline __half operator-(const __half& a) { return __hneg(a); }
inline __half operator+(const __half& a) { return a; }
inline __half& operator+=(__half& a, const __half& b) { return a = a + b; }
inline __half& operator-=(__half& a, const __half& b) { return a = a - b; }
inline __half& operator*=(__half& a, const __half& b) { return a = a * b; }
inline __half& operator/=(__half& a, const __half& b) { return a = a / b; }
// The sum is rounded to half, so counting up stops at 2048: 2049 lies midway between 2048 and 2050
// and goes back to the even 2048.
inline __half& operator++(__half& a) { return a = a + __half(1.0f); }
inline __half& operator--(__half& a) { return a = a - __half(1.0f); }
inline bool operator==(const __half& a, const __half& b) { return __heq(a, b); }
inline bool operator!=(const __half& a, const __half& b) { return __hne(a, b); }
inline bool operator<(const __half& a, const __half& b) { return __hlt(a, b); }
inline bool operator<=(const __half& a, const __half& b) { return __hle(a, b); }
inline bool operator>(const __half& a, const __half& b) { return __hgt(a, b); }
inline bool operator>=(const __half& a, const __half& b) { return __hge(a, b); }
inline __half2 operator+(const __half2& a, const __half2& b) { return __hadd2(a, b); }
inline __half2 operator-(const __half2& a, const __half2& b) { return __hsub2(a, b); }
inline __half2 operator*(const __half2& a, const __half2& b) { return __hmul2(a, b); }
inline __half2 operator/(const __half2& a, const __half2& b) { return __h2div(a, b); }
inline __half2 operator-(const __half2& a) { return __hneg2(a); }
inline __half2 operator+(const __half2& a) { return a; }
inline __half2& operator+=(__half2& a, const __half2& b) { return a = a + b; }
inline __half2& operator-=(__half2& a, const __half2& b) { return a = a - b; }
inline __half2& operator*=(__half2& a, const __half2& b) { return a = a * b; }
inline __half2& operator/=(__half2& a, const __half2& b) { return a = a / b; }
// Yields one bool for the pair, and a NaN in either lane makes the pairs unequal.
inline bool operator==(const __half2& a, const __half2& b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(const __half2& a, const __half2& b) { return !(a == b); }

// Returns the value held before the add. The exchange compares bits rather than values, so a
// stored NaN cannot keep the loop going.
inline __half atomicAdd(__half* p, __half v) {
  unsigned short* q = &p->__x;
  unsigned short old = __atomic_load_n(q, __ATOMIC_RELAXED);
  for (;;) {
    const unsigned short next = __hadd(__half(__half_raw{old}), v).__x;
    // A failed exchange writes the current contents into old, so the next round adds to fresh
    // data. The weak form may also fail for no reason, which the loop absorbs.
    if (__atomic_compare_exchange_n(q, &old, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return __half(__half_raw{old});
  }
}
