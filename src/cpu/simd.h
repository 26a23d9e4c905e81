// cvec: one 256-bit AVX register of interleaved complex values (2 for
// double, 4 for float), the unit of the row passes and the real split and
// merge steps.
#pragma once
#include <immintrin.h>

namespace orvane::cpu_engine {

template <typename T>
struct cvec;

// Values a table read by cvec::tw_cs needs past its last vector.
constexpr int kTwSlack = 1;

template <>
struct cvec<double> {
  using mask_t = __m256d;
  static constexpr int VC = 2;
  __m256d v;

  cvec() = default;
  explicit cvec(__m256d x) : v(x) {}
  static cvec load(const double* p) { return cvec(_mm256_loadu_pd(p)); }
  void store(double* p) const { _mm256_storeu_pd(p, v); }
  void store_nt(double* p) const {
    const __m256i i = _mm256_castpd_si256(v);
    long long* q = reinterpret_cast<long long*>(p);
    _mm_stream_si64(q + 0, _mm256_extract_epi64(i, 0));
    _mm_stream_si64(q + 1, _mm256_extract_epi64(i, 1));
    _mm_stream_si64(q + 2, _mm256_extract_epi64(i, 2));
    _mm_stream_si64(q + 3, _mm256_extract_epi64(i, 3));
  }
  cvec scaled(double s) const { return cvec(_mm256_mul_pd(v, _mm256_set1_pd(s))); }
  cvec swapri() const { return cvec(_mm256_permute_pd(v, 0x5)); }
  static cvec cmul(cvec x, const double* wr, const double* wi) {
    const __m256d c = _mm256_loadu_pd(wr), s = _mm256_loadu_pd(wi);
    return cvec(_mm256_fmaddsub_pd(x.v, c, _mm256_mul_pd(x.swapri().v, s)));
  }
  static cvec cmulv(cvec x, __m256d c, __m256d s) {
    return cvec(_mm256_fmaddsub_pd(x.v, c, _mm256_mul_pd(x.swapri().v, s)));
  }
  // The interleaved twiddles (c, s) at w as cosines and sines, each twice
  // (the form cmulv takes), from one load and two shuffles: for vectors that
  // start anywhere in a line (the real split's), where tw_cs's second load
  // would cross lines more often (tw_cs measured 5 % slower there).
  static void dup_cs(const double* w, __m256d& c, __m256d& s) {
    const __m256d t = _mm256_loadu_pd(w);
    c = _mm256_movedup_pd(t);
    s = _mm256_permute_pd(t, 0xF);
  }
  // x times the conjugates of such twiddles.
  static cvec cmulv_conj(cvec x, __m256d c, __m256d s) {
    return cvec(_mm256_fmsubadd_pd(x.v, c, _mm256_mul_pd(x.swapri().v, s)));
  }
  // As dup_cs for the row passes' tables, whose vectors start on 32 bytes:
  // both halves come from loads that duplicate as they load (no shuffle);
  // the sines' load reads one value past the vector (kTwSlack).
  static void tw_cs(const double* w, __m256d& c, __m256d& s) {
    c = _mm256_movedup_pd(_mm256_loadu_pd(w));
    s = _mm256_movedup_pd(_mm256_loadu_pd(w + 1));
  }
  static cvec cmul_tw(cvec x, const double* w) {
    __m256d c, s;
    tw_cs(w, c, s);
    return cmulv(x, c, s);
  }
  static __m256d bcast(double x) { return _mm256_set1_pd(x); }
  // (a, b) in every complex lane: a for the real parts, b for the imaginary.
  static __m256d alt(double a, double b) { return _mm256_setr_pd(a, b, a, b); }
  // a*b - c on the real lanes and a*b + c on the imaginary ones, and the
  // reverse (one rounding each); a*b + c.
  static __m256d fmaddsub(__m256d a, __m256d b, __m256d c) {
    return _mm256_fmaddsub_pd(a, b, c);
  }
  static __m256d fmsubadd(__m256d a, __m256d b, __m256d c) {
    return _mm256_fmsubadd_pd(a, b, c);
  }
  static __m256d fmadd(__m256d a, __m256d b, __m256d c) {
    return _mm256_fmadd_pd(a, b, c);
  }
  // The product of two twiddles held as (cosines, sines) vectors.
  static void twmul(__m256d c, __m256d s, __m256d c2, __m256d s2, __m256d& co, __m256d& so) {
    co = _mm256_fmsub_pd(c, c2, _mm256_mul_pd(s, s2));
    so = _mm256_fmadd_pd(c, s2, _mm256_mul_pd(s, c2));
  }
  static cvec cmuls(cvec x, double c, double d) {
    return cmulv(x, _mm256_set1_pd(c), _mm256_set1_pd(d));
  }
  static mask_t imask(bool inverse) {
    return inverse ? _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0)
                   : _mm256_setr_pd(0.0, -0.0, 0.0, -0.0);
  }
  static cvec roti(cvec x, mask_t m) { return cvec(_mm256_xor_pd(x.swapri().v, m)); }
  static cvec addsub(cvec a, cvec b) { return cvec(_mm256_addsub_pd(a.v, b.v)); }
  cvec conj() const { return cvec(_mm256_xor_pd(v, _mm256_setr_pd(0.0, -0.0, 0.0, -0.0))); }
  cvec rev() const { return cvec(_mm256_permute2f128_pd(v, v, 0x01)); }
  cvec muli() const {
    return cvec(_mm256_xor_pd(swapri().v, _mm256_setr_pd(-0.0, 0.0, -0.0, 0.0)));
  }
  cvec operator*(double s) const { return scaled(s); }
  friend cvec operator+(cvec a, cvec b) { return cvec(_mm256_add_pd(a.v, b.v)); }
  friend cvec operator-(cvec a, cvec b) { return cvec(_mm256_sub_pd(a.v, b.v)); }
  // a*s + b, one fused multiply-add per lane.
  static cvec fma(cvec a, double s, cvec b) {
    return cvec(_mm256_fmadd_pd(a.v, _mm256_set1_pd(s), b.v));
  }
};

template <>
struct cvec<float> {
  using mask_t = __m256;
  static constexpr int VC = 4;
  __m256 v;

  cvec() = default;
  explicit cvec(__m256 x) : v(x) {}
  static cvec load(const float* p) { return cvec(_mm256_loadu_ps(p)); }
  void store(float* p) const { _mm256_storeu_ps(p, v); }
  void store_nt(float* p) const {
    const __m256i i = _mm256_castps_si256(v);
    long long* q = reinterpret_cast<long long*>(p);
    _mm_stream_si64(q + 0, _mm256_extract_epi64(i, 0));
    _mm_stream_si64(q + 1, _mm256_extract_epi64(i, 1));
    _mm_stream_si64(q + 2, _mm256_extract_epi64(i, 2));
    _mm_stream_si64(q + 3, _mm256_extract_epi64(i, 3));
  }
  cvec scaled(float s) const { return cvec(_mm256_mul_ps(v, _mm256_set1_ps(s))); }
  cvec swapri() const { return cvec(_mm256_permute_ps(v, 0xB1)); }
  static cvec cmul(cvec x, const float* wr, const float* wi) {
    const __m256 c = _mm256_loadu_ps(wr), s = _mm256_loadu_ps(wi);
    return cvec(_mm256_fmaddsub_ps(x.v, c, _mm256_mul_ps(x.swapri().v, s)));
  }
  static cvec cmulv(cvec x, __m256 c, __m256 s) {
    return cvec(_mm256_fmaddsub_ps(x.v, c, _mm256_mul_ps(x.swapri().v, s)));
  }
  static void dup_cs(const float* w, __m256& c, __m256& s) {
    const __m256 t = _mm256_loadu_ps(w);
    c = _mm256_moveldup_ps(t);
    s = _mm256_movehdup_ps(t);
  }
  static cvec cmulv_conj(cvec x, __m256 c, __m256 s) {
    return cvec(_mm256_fmsubadd_ps(x.v, c, _mm256_mul_ps(x.swapri().v, s)));
  }
  // As for double.  Written as two loads in asm: the compiler would merge
  // them into one load and two shuffles, which compete with the butterflies
  // for the shuffle port.
  static void tw_cs(const float* w, __m256& c, __m256& s) {
    const __m256* m = reinterpret_cast<const __m256*>(w);
    asm("vmovsldup %1, %0" : "=x"(c) : "m"(*m));
    asm("vmovshdup %1, %0" : "=x"(s) : "m"(*m));
  }
  static cvec cmul_tw(cvec x, const float* w) {
    __m256 c, s;
    tw_cs(w, c, s);
    return cmulv(x, c, s);
  }
  static __m256 bcast(float x) { return _mm256_set1_ps(x); }
  static __m256 alt(float a, float b) { return _mm256_setr_ps(a, b, a, b, a, b, a, b); }
  static __m256 fmaddsub(__m256 a, __m256 b, __m256 c) {
    return _mm256_fmaddsub_ps(a, b, c);
  }
  static __m256 fmsubadd(__m256 a, __m256 b, __m256 c) {
    return _mm256_fmsubadd_ps(a, b, c);
  }
  static __m256 fmadd(__m256 a, __m256 b, __m256 c) {
    return _mm256_fmadd_ps(a, b, c);
  }
  static void twmul(__m256 c, __m256 s, __m256 c2, __m256 s2, __m256& co, __m256& so) {
    co = _mm256_fmsub_ps(c, c2, _mm256_mul_ps(s, s2));
    so = _mm256_fmadd_ps(c, s2, _mm256_mul_ps(s, c2));
  }
  static cvec cmuls(cvec x, float c, float d) {
    return cmulv(x, _mm256_set1_ps(c), _mm256_set1_ps(d));
  }
  static mask_t imask(bool inverse) {
    return inverse ? _mm256_setr_ps(-0.f, 0.f, -0.f, 0.f, -0.f, 0.f, -0.f, 0.f)
                   : _mm256_setr_ps(0.f, -0.f, 0.f, -0.f, 0.f, -0.f, 0.f, -0.f);
  }
  static cvec roti(cvec x, mask_t m) { return cvec(_mm256_xor_ps(x.swapri().v, m)); }
  static cvec addsub(cvec a, cvec b) { return cvec(_mm256_addsub_ps(a.v, b.v)); }
  cvec conj() const {
    return cvec(_mm256_xor_ps(v, _mm256_setr_ps(0.f, -0.f, 0.f, -0.f, 0.f, -0.f, 0.f, -0.f)));
  }
  cvec rev() const {
    return cvec(_mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0x1B)));
  }
  cvec muli() const {
    return cvec(_mm256_xor_ps(swapri().v, _mm256_setr_ps(-0.f, 0.f, -0.f, 0.f, -0.f, 0.f, -0.f, 0.f)));
  }
  cvec operator*(float s) const { return scaled(s); }
  friend cvec operator+(cvec a, cvec b) { return cvec(_mm256_add_ps(a.v, b.v)); }
  friend cvec operator-(cvec a, cvec b) { return cvec(_mm256_sub_ps(a.v, b.v)); }
  static cvec fma(cvec a, float s, cvec b) {
    return cvec(_mm256_fmadd_ps(a.v, _mm256_set1_ps(s), b.v));
  }
};

}  // namespace orvane::cpu_engine
