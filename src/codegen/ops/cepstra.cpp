/*
 * Builds the kernels that turn log-mel frames into cepstral coefficients and carry gradients back.
 * With clamping, a maximum kernel must fill peak before the forward kernel reads it, since the
 * floor is peak minus topdb. Going back, the adjoint kernel writes gM for the entries above the
 * floor, and the csum kernel then adds the share of the floored entries at the position found by
 * the maxidx kernel. That last step uses +=, so it has to run after the adjoint kernel. The
 * literal 256 in the index arithmetic and in the reductions is the block size the launch must use.
 */
#include "codegen/ops/cepstra.h"

#include <limits>

#include "codegen/builder.h"
#include "codegen/preamble.h"

namespace orvane {
namespace codegen {

namespace {

std::string num(int v) { return std::to_string(v); }

// Below every value a maximum can meet, -inf included: a row whose log-mel is
// all -inf (silence with eps 0) keeps -inf as its peak and floor, so its
// coefficients are what the arithmetic of -inf gives, as on the host.
std::string lowest() { return Builder::fmt(-std::numeric_limits<double>::infinity()); }

// Only F16 changes the buffer type. Any other io falls back to the compute scalar, so with dt F64
// and io F32 the buffer is read as double.
std::string io_scalar(const Backend& be, Dtype dt, Dtype io) { return be.scalar(io == Dtype::F16 ? io : dt); }

std::string sizes(int n_in, int n_out) { return "#define NIN " + num(n_in) + "\n#define NOUT " + num(n_out) + "\n"; }

std::string head(const Backend& be, const std::string& name, const std::string& params) {
  return be.kernel_prefix() + " " + name + "(" + params + be.kernel_builtins() + ") {\n";
}

// A value of the I/O type as the compute scalar.
std::string widen(Dtype dt, Dtype io, const std::string& v) {
  // Any dt but F64 computes in float here. A half value is unpacked by __half2float first and then
  // cast, so F64 also goes through float.
  const std::string sc = dt == Dtype::F64 ? "double" : "float";
  return io == Dtype::F16 ? "(" + sc + ")__half2float(" + v + ")" : "(" + sc + ")" + v;
}

// The shared-memory view every reduction starts with: 256 compute values.
void open_red(Builder& b, const Backend& be, const std::string& sc) {
  // Shared memory is taken as raw bytes and cast, which lets the maxidx kernel place a second
  // array of another type behind red.
  b.line(be.shared_body("char", "smem"));
  b.f("$ red = ($)smem;", be.tg_ptr(sc), be.tg_ptr(sc));
}

}  // namespace

// Finds the peak in two steps: each thread scans every 256th value, so thread 3 reads 3, 259, 515
// and so on, and then the 256 partial maxima are halved in eight rounds until red[0] holds the
// result. Threads without a value keep -inf and cannot win. A NaN fails the > test and is passed
// over.
std::string emit_cepstra_max(Dtype dt, Dtype io, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = be.headers(io == Dtype::F16 ? Dtype::F16 : dt) + emit_dialect_defs(be);
  src += head(be, "orvane_cepmax",
              be.arg_ptr(true, io_scalar(be, dt, io), "M", 0) + ", " + be.arg_ptr(false, sc, "peak", 1) + ", " +
                  be.arg_scalar("I64", "n", 2));
  Builder b(dt, be);
  open_red(b, be, sc);
  b.f("int tid = $;", be.tid_in_block());
  b.f("I64 bi = $;", be.block_x());
  b.line("I64 base = bi * n;");
  b.f("$ m = $;", sc, lowest());
  b.f("for (I64 i = tid; i < n; i += 256) { $ v = $; if (v > m) m = v; }", sc, widen(dt, io, "M[base + i]"));
  b.line("red[tid] = m;");
  // All partial maxima must be in shared memory before a thread reads its partner's.
  b.line(be.barrier());
  b.line("for (int s = 128; s > 0; s >>= 1) {");
  // In a round only threads below s write, and they read slots from s upward, so no slot is read
  // and written at once. The barrier after it publishes the results for the next round, and every
  // thread has to reach it, even those with nothing left to do.
  b.line("  if (tid < s && red[tid + s] > red[tid]) red[tid] = red[tid + s];");
  b.f("  $", be.barrier());
  b.line("}");
  b.line("if (tid == 0) peak[bi] = red[0];");
  return src + b.str() + "}\n";
}

std::string emit_cepstra(int n_in, int n_out, Dtype dt, Dtype io, bool clamp, const Backend& be) {
  const std::string sc = be.scalar(dt), ios = io_scalar(be, dt, io);
  std::string src = be.headers(io == Dtype::F16 ? Dtype::F16 : dt) + emit_dialect_defs(be) + sizes(n_in, n_out);
  src += head(be, "orvane_cepstra",
              be.arg_ptr(true, ios, "M", 0) + ", " + be.arg_ptr(false, ios, "out", 1) + ", " +
                  be.arg_ptr(true, sc, "D", 2) + ", " + be.arg_ptr(true, sc, "peak", 3) + ", " +
                  be.arg_scalar("I64", "nt", 4) + ", " + be.arg_scalar("int", "nf", 5) + ", " +
                  be.arg_scalar(sc, "topdb", 6));
  Builder b(dt, be);
  // One thread computes one coefficient, numbered across all nt frames of the batch: with NOUT 13,
  // g = 300 is coefficient 1 of frame 23.
  b.f("I64 g = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.line("if (g >= nt * NOUT) return;");
  b.line("I64 f = g / NOUT;");
  b.line("int k = (int)(g % NOUT);");
  // nf is the frame count per item, so f / nf is the item: with nf 100, frame 230 uses peak[2].
  // Without clamp peak is never read, though it stays in the signature and the argument order does
  // not change.
  if (clamp) b.f("$ lo = peak[f / nf] - topdb;", sc);
  b.f("$ acc = ($)0;", sc, sc);
  b.line("for (int m = 0; m < NIN; ++m) {");
  b.f("  $ v = $;", sc, widen(dt, io, "M[f * NIN + m]"));
  if (clamp) b.line("  if (v < lo) v = lo;");
  b.line("  acc += D[(I64)k * NIN + m] * v;");
  b.line("}");
  // Coefficients of a frame lie side by side here, whereas the gradient gc read by the two
  // backward kernels has the frames of a coefficient side by side.
  b.f("out[f * NOUT + k] = $;", be.pack_real(io == Dtype::F16 ? Dtype::F16 : dt, "acc"));
  return src + b.str() + "}\n";
}

std::string emit_cepstra_maxidx(Dtype dt, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = be.headers(dt) + emit_dialect_defs(be);
  src += head(be, "orvane_cepmaxi",
              be.arg_ptr(true, sc, "M", 0) + ", " + be.arg_ptr(false, sc, "peak", 1) + ", " +
                  be.arg_ptr(false, "I64", "idx", 2) + ", " + be.arg_scalar("I64", "n", 3));
  Builder b(dt, be);
  open_red(b, be, sc);
  // The offset counts I64 slots, not compute scalars, so it clears 256 floats as well as 256
  // doubles and leaves ridx aligned for its type.
  b.f("$ ridx = ($)(smem + 256 * sizeof(I64));", be.tg_ptr("I64"), be.tg_ptr("I64"));
  b.f("int tid = $;", be.tid_in_block());
  b.f("I64 bi = $;", be.block_x());
  b.line("I64 base = bi * n;");
  b.f("$ m = $;", sc, lowest());
  b.line("I64 mi = 0;");
  // The strict > keeps the first of equal values within a thread, as i only rises. The stored
  // position is relative to the item, without base; the csum kernel adds the item's offset itself.
  // If all values are -inf, position 0 remains.
  b.f("for (I64 i = tid; i < n; i += 256) { $ v = M[base + i]; if (v > m) { m = v; mi = i; } }", sc);
  b.line("red[tid] = m;");
  b.line("ridx[tid] = mi;");
  b.line(be.barrier());
  // Equal maxima resolve to the lowest position, whatever thread holds it,
  // so the gradient lands where the host engine puts it.
  b.line("for (int s = 128; s > 0; s >>= 1) {");
  // Thread order is not position order, so ties need the index test. With equal maxima at 5 and
  // 260, thread 5 holds 5 and thread 4 holds 260; the round s = 4 brings them to threads 1 and 0,
  // and at s = 1 the test lets 5 replace 260.
  b.line("  if (tid < s && (red[tid + s] > red[tid] || (red[tid + s] == red[tid] && ridx[tid + s] < ridx[tid]))) {");
  b.line("    red[tid] = red[tid + s];");
  b.line("    ridx[tid] = ridx[tid + s];");
  b.line("  }");
  b.f("  $", be.barrier());
  b.line("}");
  b.line("if (tid == 0) { peak[bi] = red[0]; idx[bi] = ridx[0]; }");
  return src + b.str() + "}\n";
}

std::string emit_cepstra_adj(int n_in, int n_out, Dtype dt, bool clamp, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = be.headers(dt) + emit_dialect_defs(be) + sizes(n_in, n_out);
  src += head(be, "orvane_cepadj",
              be.arg_ptr(true, sc, "M", 0) + ", " + be.arg_ptr(false, sc, "gM", 1) + ", " +
                  be.arg_ptr(true, sc, "gc", 2) + ", " + be.arg_ptr(true, sc, "D", 3) + ", " +
                  be.arg_ptr(true, sc, "peak", 4) + ", " + be.arg_scalar("I64", "nf", 5) + ", " +
                  be.arg_scalar(sc, "topdb", 6));
  Builder b(dt, be);
  b.f("I64 q = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.line("if (q >= nf * NIN) return;");
  b.line("I64 t = q / NIN;");
  b.line("int m = (int)(q % NIN);");
  b.f("I64 batch = $;", be.block_y());
  b.f("$ acc = ($)0;", sc, sc);
  // This is the forward sum with the roles of k and m swapped: D keeps its layout, and the loop
  // runs over the coefficients of frame t for one mel entry m.
  b.line("for (int k = 0; k < NOUT; ++k) acc += D[(I64)k * NIN + m] * gc[(batch * NOUT + k) * nf + t];");
  b.line("I64 mi = (batch * nf + t) * NIN + m;");
  // An entry exactly on the floor still passes its gradient. The csum kernel tests < against the
  // same difference, so an ordered value is counted in one of the two only: with peak 0 and topdb
  // 80, -80 is kept here and -90 goes there.
  if (clamp)
    b.f("gM[mi] = M[mi] >= peak[batch] - topdb ? acc : ($)0;", sc);
  else
    b.line("gM[mi] = acc;");
  return src + b.str() + "}\n";
}

// A floored entry had the value peak - topdb in the forward pass, so its derivative falls on the
// peak and thus on the entry that supplied it. Each block handles one item, adding up the
// transposed DCT over its floored entries. There is no clamp switch: the kernel belongs to the
// clamped case alone.
std::string emit_cepstra_csum(int n_in, int n_out, Dtype dt, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = be.headers(dt) + emit_dialect_defs(be) + sizes(n_in, n_out);
  src += head(be, "orvane_cepcsum",
              be.arg_ptr(true, sc, "M", 0) + ", " + be.arg_ptr(false, sc, "gM", 1) + ", " +
                  be.arg_ptr(true, sc, "gc", 2) + ", " + be.arg_ptr(true, sc, "D", 3) + ", " +
                  be.arg_ptr(true, sc, "peak", 4) + ", " + be.arg_ptr(true, "I64", "idx", 5) + ", " +
                  be.arg_scalar("I64", "nf", 6) + ", " + be.arg_scalar(sc, "topdb", 7));
  Builder b(dt, be);
  open_red(b, be, sc);
  b.f("int tid = $;", be.tid_in_block());
  b.f("I64 batch = $;", be.block_x());
  b.f("$ fl = peak[batch] - topdb;", sc);
  b.f("$ s = ($)0;", sc, sc);
  b.line("for (I64 q = tid; q < nf * NIN; q += 256) {");
  b.line("  I64 t = q / NIN;");
  b.line("  int m = (int)(q % NIN);");
  b.line("  if (M[(batch * nf + t) * NIN + m] < fl) {");
  b.f("    $ acc = ($)0;", sc, sc);
  b.line("    for (int k = 0; k < NOUT; ++k) acc += D[(I64)k * NIN + m] * gc[(batch * NOUT + k) * nf + t];");
  b.line("    s += acc;");
  b.line("  }");
  b.line("}");
  b.line("red[tid] = s;");
  b.line(be.barrier());
  b.line("for (int st = 128; st > 0; st >>= 1) {");
  // Each round folds the upper half onto the lower, so every partial sum enters red[0] exactly
  // once; threads that had no entries contribute 0.
  b.line("  if (tid < st) red[tid] += red[tid + st];");
  b.f("  $", be.barrier());
  b.line("}");
  // Only thread 0 of the item's block updates gM, so the read and write need no atomic.
  b.line("if (tid == 0) gM[batch * nf * NIN + idx[batch]] += red[0];");
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
