/*
 * Builds the kernels for the steps of FFT convolution that lie around the transforms. Rows are
 * staged into longer transform rows, their spectra multiplied in place, and the wanted window cut
 * out after the inverse transform; the row sum collapses all rows into one. In each kernel one
 * thread handles one element, found as block x times 256 plus thread, so the launch must use
 * blocks of 256 and enough of them to cover the row.
 */
#include "codegen/ops/conv.h"

#include "codegen/builder.h"
#include "codegen/preamble.h"

namespace orvane {
namespace codegen {

namespace {

std::string head(const Backend& be, const std::string& name, const std::string& params) {
  return be.kernel_prefix() + " " + name + "(" + params + be.kernel_builtins() + ") {\n";
}

// The I/O scalar: half for F16, the compute scalar for any other value.
std::string io_scalar(const Backend& be, Dtype dt, Dtype io) { return be.scalar(io == Dtype::F16 ? io : dt); }

}  // namespace

// Copies len elements per row and touches nothing else, so the rest of each nf-long row must
// already be zero, and off + len must not exceed nf. io_in matters for real rows only, and conj
// for complex ones only.
std::string emit_conv_stage(Dtype dt, Dtype io_in, bool cplx, bool rev, bool conj, const Backend& be) {
  const bool half = !cplx && io_in == Dtype::F16;
  const std::string sc = be.scalar(dt);
  const std::string in_ty = cplx ? "cplx" : io_scalar(be, dt, io_in), out_ty = cplx ? "cplx" : sc;
  std::string src = half ? be.headers(Dtype::F16) : be.headers(dt);
  src += cplx ? emit_cplx_helpers(be, dt) : emit_dialect_defs(be);
  src += head(be, "orvane_convstage",
              be.arg_ptr(true, in_ty, "x", 0) + ", " + be.arg_ptr(false, out_ty, "out", 1) + ", " +
                  be.arg_scalar("I64", "len", 2) + ", " + be.arg_scalar("I64", "nf", 3) + ", " +
                  be.arg_scalar("I64", "off", 4));
  Builder b(dt, be);
  b.f("I64 j = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.line("if (j >= len) return;");
  b.f("I64 row = $;", be.block_y());
  // Reversal changes only the read position: with len 5, j = 0 reads element 4 and j = 4 reads
  // element 0, while the write stays at off + j.
  const std::string src_el = std::string("x[row * len + ") + (rev ? "(len - 1 - j)" : "j") + "]";
  const std::string dst_el = "out[row * nf + off + j]";
  if (cplx && conj) {
    b.f("cplx v = $;", src_el);
    b.f("$ = cmk(v.x, -v.y);", dst_el);
  } else if (cplx) {
    b.f("$ = $;", dst_el, src_el);
  } else if (half) {
    b.f("$ = ($)__half2float($);", dst_el, sc, src_el);
  } else {
    b.f("$ = ($)$;", dst_el, sc, src_el);
  }
  return src + b.str() + "}\n";
}

std::string emit_conv_mul(Dtype dt, const Backend& be) {
  std::string src = be.headers(dt) + emit_cplx_helpers(be, dt);
  src += head(be, "orvane_convmul",
              be.arg_ptr(true, "cplx", "w", 0) + ", " + be.arg_ptr(false, "cplx", "z", 1) + ", " +
                  be.arg_scalar("I64", "nb", 2) + ", " + be.arg_scalar("int", "bstride", 3));
  Builder b(dt, be);
  b.f("I64 i = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.line("if (i >= nb) return;");
  b.f("I64 row = $;", be.block_y());
  // bstride is a switch and not a distance: zero applies the first row of w to every row of z, any
  // other value pairs row with row. The product overwrites z, and no transform scaling is applied.
  b.line("z[row * nb + i] = cmul(z[row * nb + i], w[(bstride != 0 ? row : (I64)0) * nb + i]);");
  return src + b.str() + "}\n";
}

std::string emit_conv_slice(Dtype dt, Dtype io_out, const Backend& be) {
  const bool half = io_out == Dtype::F16;
  // The backend headers are pulled in only for half output; otherwise the source starts with the
  // dialect definitions.
  std::string src = half ? be.headers(Dtype::F16) : std::string();
  src += emit_dialect_defs(be);
  src += head(be, "orvane_convslice",
              be.arg_ptr(true, be.scalar(dt), "x", 0) + ", " + be.arg_ptr(false, io_scalar(be, dt, io_out), "y", 1) +
                  ", " + be.arg_scalar("I64", "nf", 2) + ", " + be.arg_scalar("I64", "start", 3) + ", " +
                  be.arg_scalar("I64", "outlen", 4));
  Builder b(dt, be);
  b.f("I64 j = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.line("if (j >= outlen) return;");
  b.f("I64 row = $;", be.block_y());
  // Input and output rows have different pitches: with nf 16, start 1 and outlen 8, the first
  // element of row 2 is read at 33 and written at 16. start + outlen must stay within nf, or the
  // read runs into the next row.
  b.f("y[row * outlen + j] = $;", be.pack_real(half ? Dtype::F16 : dt, "x[row * nf + start + j]"));
  return src + b.str() + "}\n";
}

// Each thread owns one column and loops over all rows, so no reduction between threads is needed.
// The block's y index is not used, so one row of blocks does the whole job. With zero rows the
// output is 0.
std::string emit_conv_rowsum(Dtype dt, Dtype io_out, bool cplx, const Backend& be) {
  const bool half = !cplx && io_out == Dtype::F16;
  const std::string sc = be.scalar(dt);
  const std::string in_ty = cplx ? "cplx" : sc, out_ty = cplx ? "cplx" : io_scalar(be, dt, half ? io_out : dt);
  std::string src = half ? be.headers(Dtype::F16) : std::string();
  src += cplx ? emit_cplx_helpers(be, dt) : emit_dialect_defs(be);
  src += head(be, "orvane_convrowsum",
              be.arg_ptr(true, in_ty, "x", 0) + ", " + be.arg_ptr(false, out_ty, "y", 1) + ", " +
                  be.arg_scalar("I64", "rows", 2) + ", " + be.arg_scalar("I64", "len", 3));
  Builder b(dt, be);
  b.f("I64 j = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.line("if (j >= len) return;");
  if (cplx) {
    b.f("$ ar = ($)0, ai = ($)0;", sc, sc, sc);
    // Both parts are summed as separate scalars and joined once at the end; io_out has no effect
    // on complex sums.
    b.line("for (I64 r = 0; r < rows; ++r) { cplx v = x[r * len + j]; ar += v.x; ai += v.y; }");
    b.line("y[j] = cmk(ar, ai);");
  } else {
    b.f("$ acc = ($)0;", sc, sc);
    b.line("for (I64 r = 0; r < rows; ++r) acc += x[r * len + j];");
    // The sum is held in the compute type and narrowed once, so half output is not rounded at each
    // addition.
    b.f("y[j] = $;", be.pack_real(half ? Dtype::F16 : dt, "acc"));
  }
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
