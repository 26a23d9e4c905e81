// Builder text primitives, templates, fresh names, the constant format and
// the complex-value and twiddle lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "codegen/builder.h"

using namespace orvane::codegen;

namespace {

// Shared by all builders in these tests, which differ only in their value type.
const CudaBackend cuda;

struct FmtCase {
  double v;
  const char* text;
};

TEST(BuilderFmt, SeventeenSignificantDigitsAsPrintfG) {
  // Seventeen digits are enough to tell any two doubles apart, at the price of texts such as
  // 0.10000000000000001. The %g rules drop trailing zeros and change to an exponent from 1e17 on,
  // so 1e16 is still written out. Negative zero keeps its sign.
  const FmtCase cases[] = {{1.0, "1"},
                           {0.5, "0.5"},
                           {0.1, "0.10000000000000001"},
                           {-0.0, "-0"},
                           {-6.283185307179586 / 8, "-0.78539816339744828"},
                           {0.7071067811865476, "0.70710678118654757"},
                           {1e-12, "9.9999999999999998e-13"},
                           {1e16, "10000000000000000"},
                           {1e17, "1e+17"},
                           {8.685889638065037, "8.6858896380650368"},
                           {1.0 / 1024, "0.0009765625"},
                           {1e-10, "1e-10"}};
  for (const auto& c : cases) EXPECT_EQ(Builder::fmt(c.v), c.text) << c.v;
  // Any double reads back exactly from its text.
  for (double v : {M_PI, -1.0 / 3, 6.02214076e23, 4.9e-324, 1.7976931348623157e308}) {
    // Exact equality is intended. The list includes the smallest subnormal and the largest finite
    // double, where a lost digit would show.
    EXPECT_EQ(std::strtod(Builder::fmt(v).c_str(), nullptr), v);
    char ref[64];
    std::snprintf(ref, sizeof ref, "%.17g", v);
    EXPECT_EQ(Builder::fmt(v), ref);
  }
}

TEST(BuilderFmt, NonFiniteValuesAsDivisionsCudaReads) {
  // A stream would print "inf" and "nan", which NVRTC refuses.
  EXPECT_EQ(Builder::fmt(HUGE_VAL), "(1.0/0.0)");
  EXPECT_EQ(Builder::fmt(-HUGE_VAL), "(-1.0/0.0)");
  EXPECT_EQ(Builder::fmt(std::nan("")), "(0.0/0.0)");
  // The sign of a NaN is dropped, unlike that of an infinity.
  EXPECT_EQ(Builder::fmt(-std::nan("")), "(0.0/0.0)");
  // The largest finite values keep their digits.
  EXPECT_EQ(Builder::fmt(-1.7976931348623157e308), "-1.7976931348623157e+308");
}

TEST(BuilderText, FreshNamesShareOneCounter) {
  Builder b(Dtype::F32, cuda);
  EXPECT_EQ(b.fresh("v"), "v0");
  EXPECT_EQ(b.fresh("x"), "x1");
  EXPECT_EQ(b.fresh("a"), "a2");
  // The number does not restart per prefix, so the second "v" is v3. The expected texts in the
  // other tests therefore depend on how many names were drawn before each line.
  EXPECT_EQ(b.fresh("v"), "v3");
}

TEST(BuilderText, TemplatesLinesAndBlocks) {
  Builder b(Dtype::F32, cuda);
  b.f("$ = $;", "y", -3);
  // fraw adds neither indent nor newline, so the next f call continues on the same line.
  b.fraw("$;", std::string("y"));
  // Two dollar signs in a row are two placeholders, not an escaped dollar.
  b.f("a$$b", "X", "Y");
  b.f("__syncthreads();");
  b.line("");
  b.f("k = $;", 2.0);
  b.f("k = $;", 0.25);
  // The body receives the loop variable's name as text. Lines inside a range or if_ block get the
  // same two-space indent as those outside.
  b.range("k", "0", "8", "1", [&](const std::string& k) { b.f("x$;", k); });
  b.if_("c", [&] { b.line("z;"); });
  b.barrier();
  EXPECT_EQ(b.str(),
            "  y = -3;\n"
            "y;  aXYb\n"
            "  __syncthreads();\n"
            "  \n"
            "  k = 2;\n"
            "  k = 0.25;\n"
            "  for (int k = 0; k < 8; k += 1) {\n"
            "  xk;\n"
            "  }\n"
            "  if (c) {\n"
            "  z;\n"
            "  }\n"
            "  __syncthreads();\n");
  // Reading the text does not consume it.
  EXPECT_EQ(b.str(), b.str());
}

TEST(BuilderText, WrongArgumentCountThrowsAndWritesNothing) {
  Builder b(Dtype::F32, cuda);
  b.line("kept");
  const std::string before = b.str();
  // Each call is stored as a function so that it runs inside the try block below and not while the
  // table is built.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { b.f("a$$b", "X"); }, "codegen format: too few args: a$$b"},
      {[&] { b.f("no placeholder", "X"); }, "codegen format: too many args: no placeholder"},
      {[&] { b.f("$"); }, "codegen format: too few args: $"},
      {[&] { b.fraw("$ $", 1); }, "codegen format: too few args: $ $"},
  };
  for (auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no throw: " << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The template "$ $" with one argument could fill its first placeholder before the shortage is
  // noticed; none of that may reach the output.
  EXPECT_EQ(b.str(), before);
}

TEST(BuilderValues, ComplexLinesNameFreshValues) {
  Builder b(Dtype::F32, cuda);
  const Val v0 = b.cmk("a", "b");
  EXPECT_EQ(v0.name, "v0");
  EXPECT_EQ(v0.kind, Val::Kind::Complex);
  b.cadd({"x", Val::Kind::Complex}, {"y", Val::Kind::Complex});
  b.csub({"x", Val::Kind::Complex}, {"y", Val::Kind::Complex});
  b.cmul({"x", Val::Kind::Complex}, {"y", Val::Kind::Complex});
  b.load("mem", "i+1");
  b.cconst(1.0, -0.0);
  // Takes two names, v6 for the constant and v7 for the product, and returns the product.
  const Val r = b.cmul_const({"x", Val::Kind::Complex}, 0.5, 0.25);
  EXPECT_EQ(r.name, "v7");
  b.cscale({"v3", Val::Kind::Complex}, 1.0);
  // The angle is -2*pi/4. Its cosine is computed in double, hence 6.123233995736766e-17 in the
  // expected text instead of 0.
  b.ctw(1, 4, false);
  EXPECT_EQ(b.str(),
            "  cplx v0 = cmk(a, b);\n"
            "  cplx v1 = cadd(x, y);\n"
            "  cplx v2 = csub(x, y);\n"
            "  cplx v3 = cmul(x, y);\n"
            "  cplx v4 = mem[i+1];\n"
            "  cplx v5 = cmk((float)1, (float)-0);\n"
            "  cplx v6 = cmk((float)0.5, (float)0.25);\n"
            "  cplx v7 = cmul(x, v6);\n"
            "  cplx v8 = cmk(v3.x*(float)1, v3.y*(float)1);\n"
            "  cplx v9 = cmk((float)6.123233995736766e-17, (float)-1);\n");
  // The casts follow the builder's type: __half for F16 and double for F64.
  Builder h(Dtype::F16, cuda), d(Dtype::F64, cuda);
  h.cconst(1.0, -0.0);
  d.cscale({"w", Val::Kind::Complex}, 0.5);
  EXPECT_EQ(h.str(), "  cplx v0 = cmk((__half)1, (__half)-0);\n");
  EXPECT_EQ(d.str(), "  cplx v0 = cmk(w.x*(double)0.5, w.y*(double)0.5);\n");
}

TEST(BuilderTwiddles, SharedTableRegisteredTableOrComputed) {
  Builder b(Dtype::F32, cuda);
  // Uses up four numbers, so the computed form must start at a4 instead of assuming zero.
  for (int i = 0; i < 4; ++i) b.fresh("t");
  // With no table registered the factor is computed at run time, from the angle step -2*pi/8 times
  // k.
  b.twiddle("k", 8, false, false);
  EXPECT_EQ(b.str(),
            "  float a4 = (float)(-0.78539816339744828) * (float)(k);\n"
            "  float c5, s6; __sincosf(a4, &s6, &c5);\n"
            "  cplx v7 = cmk((float)c5, (float)s6);\n");

  Builder t(Dtype::F64, cuda);
  // Stride 0 and an empty name mean that no table serves this size.
  EXPECT_EQ(t.lut_stride(4), 0);
  EXPECT_EQ(t.lut_buf(4), "");
  t.set_lut_table(8, "tw");
  t.set_lut_table(16, "tw2");
  // A second table for a size already registered is ignored: size 4 still finds "tw" below.
  t.set_lut_table(8, "later");
  // Size 4 is served from the table of 8 by taking each second entry, 8 / 4 = 2.
  EXPECT_EQ(t.lut_stride(4), 2);
  EXPECT_EQ(t.lut_buf(4), "tw");
  EXPECT_EQ(t.lut_stride(16), 1);
  EXPECT_EQ(t.lut_buf(16), "tw2");
  t.twiddle("j", 4, false, false);
  // The last flag asks for the conjugate. From a table this costs a second value with y negated.
  t.twiddle("j", 16, false, true);
  // 3 divides neither 8 nor 16, so the factor is computed. Here the conjugate comes from a
  // positive angle, 2*pi/3, and needs no extra line.
  t.twiddle("j", 3, false, true);
  // The third argument selects the shared table twsh, indexed directly, even though a registered
  // table could serve size 4.
  t.twiddle("i", 4, true, true);
  EXPECT_EQ(t.str(),
            "  cplx v0 = tw[(j) * 2];\n"
            "  cplx v1 = tw2[(j) * 1];\n"
            "  cplx v2 = cmk(v1.x, -v1.y);\n"
            "  double a3 = (double)(2.0943951023931953) * (double)(j);\n"
            "  double c4, s5; sincos(a3, &s5, &c4);\n"
            "  cplx v6 = cmk((double)c4, (double)s5);\n"
            "  cplx v7 = twsh[i];\n"
            "  cplx v8 = cmk(v7.x, -v7.y);\n");
}

TEST(BuilderTwiddles, HalfKernelsComputeTwiddlesInFloat) {
  Builder b(Dtype::F16, cuda);
  // Angle, sine and cosine stay in float, and only the finished pair is cast to __half. The step
  // is -2*pi/16.
  b.twiddle("k", 16, false, false);
  EXPECT_EQ(b.str(),
            "  float a0 = (float)(-0.39269908169872414) * (float)(k);\n"
            "  float c1, s2; __sincosf(a0, &s2, &c1);\n"
            "  cplx v3 = cmk((__half)c1, (__half)s2);\n");
}

}  // namespace
