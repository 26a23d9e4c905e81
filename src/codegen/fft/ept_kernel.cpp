/*
 * Generates FFT kernels in which each thread holds E values in registers and the row is split into
 * two steps of radix E (N = E*E) or three (N = E*E*E). Between steps the values are multiplied by
 * twiddles and change threads through shared memory, with barriers around each exchange. The
 * inverse reuses the forward steps by conjugating on load and again on store, where 1/N is applied
 * too. Opening, load and store are common to both shapes; the store comes after the last barrier,
 * since threads of surplus rows return there.
 */
#include "codegen/fft/ept_kernel.h"

#include <functional>
#include <sstream>
#include <vector>

#include "codegen/builder.h"
#include "codegen/epilogue.h"
#include "codegen/fft/radix_dft.h"
#include "codegen/preamble.h"

namespace orvane {
namespace codegen {

namespace {

using Names = std::vector<std::string>;
Val V(const std::string& s) { return Val{s, Val::Kind::Complex}; }

// Preamble, signature and shared declaration shared by both shapes.
std::string opening(int N, Dtype dt, const Backend& be, bool inverse, Dtype io, int threads, bool inplace) {
  std::ostringstream o;
  o << be.headers(io == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt) << "typedef "
    << (io == dt ? std::string("cplx") : be.vec2(io)) << " iot;\n";
  if (inverse) o << "#define INVSC ((" << be.scalar(dt) << ")(1.0 / " << N << "))\n";
  // When input and output may be the same buffer, the plain pointers avoid whatever aliasing
  // promise the backend's pointer types make.
  const std::string xq = inplace ? "const iot* " : be.in_ptr("iot") + " ";
  const std::string oq = inplace ? "iot* " : be.out_ptr("iot") + " ";
  o << be.kernel_prefix() << " __launch_bounds__(" << threads << ") orvane_fft(" << xq << "x, " << oq << "out, "
    << be.arg_ptr(true, "cplx", "tw", 2) << ", " << be.arg_scalar("int", "nrows", 3) << ") {\n";
  o << "  " << be.shared_decl("cplx", "shbuf") << "\n";
  return o.str();
}

// Loads E values of the row at first + i*step, conjugated for the inverse.
Names load_row(Builder& b, int E, const char* reg, const char* tmp, const std::string& first, int step,
               const std::string& scy, bool inverse) {
  Names v;
  // The input temporary is the tmp prefix joined to the fresh register name, so it is as unique as
  // that name without using another counter step.
  const std::string pat = std::string("iot ") + tmp + "$ = xb[" + first + " + $]; cplx $ = cmk(($)" + tmp +
                          "$.x, " + (inverse ? "-" : "") + "($)" + tmp + "$.y);";
  for (int i = 0; i < E; ++i) {
    const std::string n = b.fresh(reg);
    b.f(pat.c_str(), n, i * step, n, scy, n, scy, n);
    v.push_back(n);
  }
  return v;
}

void store_row(Builder& b, const Backend& be, int E, const Names& s, Dtype io, const std::string& scy, bool inverse,
               const std::function<std::string(int)>& dst) {
  b.line("if (batch >= nrows) return;");
  for (int k2 = 0; k2 < E; ++k2) {
    const std::string re = inverse ? s[k2] + ".x * INVSC" : s[k2] + ".x";
    const std::string im = inverse ? "-(" + s[k2] + ".y * INVSC)" : s[k2] + ".y";
    b.line(store_stmt(be, OutMode::Complex, io, scy, dst(k2), re, im));
  }
}

}  // namespace

int ept_block(int E, int rpb, bool three) { return (three ? E * E : E) * rpb; }

std::int64_t ept_shared_bytes(int E, int rpb, Dtype dt, bool three) {
  // These sizes must match the row strides in the emitters: E*(E+1) for two steps and N = E*E*E
  // for three. For E = 16 that is 272 and 4096 elements per row.
  const std::int64_t per_row = three ? static_cast<std::int64_t>(E) * E * E : static_cast<std::int64_t>(E) * (E + 1);
  return per_row * rpb * cbytes_of(dt);
}

std::string emit_fft_ept(int N, int E, Dtype dt, const Backend& be, bool inverse, int rpb, Dtype io, bool inplace) {
  // Only F16 is honoured as a separate I/O type; any other request falls back to the compute type.
  io = io == Dtype::F16 ? Dtype::F16 : dt;
  const std::string scy = be.scalar(dt);
  std::string src = opening(N, dt, be, inverse, io, E * rpb, inplace);
  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", {});
  b.f("int lane = $ % $;", be.tid_in_block(), E);
  b.f("long long batch = (long long)$ * $ + $ / $;", be.block_x(), rpb, be.tid_in_block(), E);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("cplx* sh = shbuf + ($ / $) * $;", be.tid_in_block(), E, E * (E + 1));
  b.f("const iot* xb = x + brow * $;", N);
  const Names s1 = emit_radix_dft(b, load_row(b, E, "v", "t", "lane", E, scy, inverse), E, false);
  // Twiddles exp(-2 pi i lane k1 / N), then the transpose.
  const bool table = b.lut_stride(N) != 0;
  Val w1, wk;
  // Without a table, one sine/cosine pair per lane is computed and the higher powers follow by
  // repeated multiplication, wk = w1^k1. With a table each power is looked up directly.
  if (!table && E > 1) w1 = b.twiddle("lane", N, false, false);
  b.f("sh[lane] = $;", s1[0]);
  for (int k1 = 1; k1 < E; ++k1) {
    if (table) wk = b.twiddle("lane * " + std::to_string(k1), N, false, false);
    else wk = k1 == 1 ? w1 : b.cmul(wk, w1);
    // Written by k1 and read back by lane, the square is transposed. For E = 4, lane 2 stores k1 =
    // 3 at 3*5 + 2 = 17, and lane 3 reads that cell as its j2 = 2.
    b.f("sh[$ + lane] = $;", k1 * (E + 1), b.cmul(V(s1[k1]), wk));
  }
  b.barrier();
  Names z;
  for (int j2 = 0; j2 < E; ++j2) {
    z.push_back(b.fresh("z"));
    b.f("cplx $ = sh[lane * $ + $];", z.back(), E + 1, j2);
  }
  const Names s2 = emit_radix_dft(b, z, E, false);
  store_row(b, be, E, s2, io, scy, inverse, [&](int k2) {
    return "out[batch * " + std::to_string(N) + " + lane + " + std::to_string(k2 * E) + "]";
  });
  return src + b.str() + "}\n";
}

std::string emit_fft_ept3(int N, int E, Dtype dt, const Backend& be, bool inverse, int rpb, Dtype io, bool inplace) {
  io = io == Dtype::F16 ? Dtype::F16 : dt;
  const std::string scy = be.scalar(dt);
  const int T = E * E;
  std::string src = opening(N, dt, be, inverse, io, T * rpb, inplace);
  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", {});
  b.f("int t = $ % $;", be.tid_in_block(), T);
  b.f("long long batch = (long long)$ * $ + $ / $;", be.block_x(), rpb, be.tid_in_block(), T);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("cplx* sh = shbuf + ($ / $) * $;", be.tid_in_block(), T, N);
  b.f("const iot* xb = x + brow * $;", N);
  b.f("int t0 = t % $, t1 = t / $;", E, E);
  const Names s1 = emit_radix_dft(b, load_row(b, E, "a", "p", "t", E * E, scy, inverse), E, false);
  for (int k0 = 0; k0 < E; ++k0) {
    const std::string val =
        k0 == 0 ? s1[0] : b.cmul(V(s1[k0]), b.twiddle("t * " + std::to_string(k0), N, false, false)).name;
    // The thread reading this cell next has t = t0*E + k0 and finds t1 as its position j, so the
    // second step runs over t1.
    b.f("sh[(t0 * $ + $) * $ + t1] = $;", E, k0, E, val);
  }
  b.barrier();
  // In the second step t / E is the old t0, so the twiddle angle is t0*k1 over E*E, expressed in
  // units of N.
  b.f("int te2 = $ * (t / $);", E, E);
  Names c;
  for (int j = 0; j < E; ++j) {
    c.push_back(b.fresh("c"));
    b.f("cplx $ = sh[t * $ + $];", c.back(), E, j);
  }
  const Names s2 = emit_radix_dft(b, c, E, false);
  Names tw2;
  for (int k1 = 0; k1 < E; ++k1)
    tw2.push_back(k1 == 0 ? s2[0]
                          : b.cmul(V(s2[k1]), b.twiddle("te2 * " + std::to_string(k1), N, false, false)).name);
  // The stores below land in cells other threads have just read as input, so all loads must be
  // finished first; the barrier after them makes the new values visible to the third step.
  b.barrier();
  for (int k1 = 0; k1 < E; ++k1) b.f("sh[((t % $) * $ + $) * $ + t / $] = $;", E, E, k1, E, E, tw2[k1]);
  b.barrier();
  Names d;
  for (int j = 0; j < E; ++j) {
    d.push_back(b.fresh("d"));
    b.f("cplx $ = sh[t * $ + $];", d.back(), E, j);
  }
  const Names s3 = emit_radix_dft(b, d, E, false);
  store_row(b, be, E, s3, io, scy, inverse, [&](int k2) {
    // By now t / E is k0 and t % E is k1, so the output is in natural order. For E = 4, t = 6 and
    // k2 = 3 the index is 1 + 4*2 + 16*3 = 57.
    return "out[batch * " + std::to_string(N) + " + t / " + std::to_string(E) + " + " + std::to_string(E) +
           " * (t % " + std::to_string(E) + ") + " + std::to_string(E * E) + " * " + std::to_string(k2) + "]";
  });
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
