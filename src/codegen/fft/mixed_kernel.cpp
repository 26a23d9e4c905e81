#include "codegen/fft/mixed_kernel.h"

#include <sstream>

#include "codegen/builder.h"
#include "codegen/env_switch.h"
#include "codegen/fft/mixed_stages.h"
#include "codegen/fft/stockham.h"
#include "codegen/preamble.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

std::string emit_mixed_fft(int N, const std::vector<int>& sched, Dtype dt, int tpf, const Backend& be, bool inverse,
                           int rpb, Dtype io, int align, bool inplace) {
  const std::string sc = be.scalar(dt);
  const Dtype iot = mixed_io_type(dt, io);
  const MixedRowLayout lay = mixed_row_layout(N);
  std::ostringstream o;
  o << be.headers(iot == Dtype::F16 ? Dtype::F16 : dt);
  o << emit_cplx_helpers(be, dt);
  o << "typedef " << (iot == dt ? std::string("cplx") : be.vec2(iot)) << " iot;\n";
  o << "#define TPF " << tpf << "\n";
  if (inverse) o << "#define INVSC ((" << sc << ")(1.0 / " << N << "))\n";
  o << shp_def();
  // In place, x and out are one buffer: neither may be restrict-qualified.
  const std::string xdecl = inplace ? "const iot* x" : be.in_ptr("iot") + " x";
  const std::string odecl = inplace ? "iot* out" : be.out_ptr("iot") + " out";
  o << be.kernel_prefix() << " __launch_bounds__(" << tpf * rpb << ") orvane_fft(" << xdecl << ", " << odecl << ", "
    << be.arg_ptr(true, "cplx", "tw", 2) << ", " << be.arg_scalar("int", "nrows", 3) << ") {\n";
  // 16-byte aligned so that 16-byte asynchronous copies may target it.
  o << "  extern __shared__ __align__(16) cplx shbuf[];\n";

  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", sched);
  b.f("int tid = $ % TPF;", "threadIdx.x");
  b.f("long long batch = (long long)$ * $ + $ / TPF;", "blockIdx.x", rpb, "threadIdx.x");
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("cplx* bufA = shbuf + ($ / TPF) * $;", "threadIdx.x", lay.stride);
  b.f("const iot* xb = x + brow * $;", N);

  MixedIo m;
  m.dt = dt;
  m.io = iot;
  m.n = N;
  m.inverse = inverse;
  m.align = mixed_align_class(align, dt, io);
  // A 16-byte copy needs a 16-byte aligned shared destination: a double
  // complex always is; two float complex at bufA[SHP(2i)] only when SHP is
  // the identity and every row slice starts at an even entry.
  m.async_ok = dt == Dtype::F64 || (!use_mixed_bank_pad() && (rpb == 1 || lay.stride % 2 == 0));
  emit_mixed_load(b, m);
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", N, sched, tpf, false);
  // Surplus rows of the last block leave only after every barrier.
  b.line("if (batch >= nrows) return;");
  emit_mixed_store(b, m, fin);
  o << b.str() << "}\n";
  return o.str();
}

std::string mixed_fft_key(int N, Dtype dt, Dtype io, bool inverse, int tpf, int rpb, int align, bool inplace) {
  std::string k = "cfft_" + std::to_string(N) + "_" + std::to_string(static_cast<int>(dt)) + "_" +
                  std::to_string(static_cast<int>(mixed_io_type(dt, io))) + (inverse ? "_i" : "_f") + "_" +
                  std::to_string(tpf) + "x" + std::to_string(rpb);
  if (use_mixed_bank_pad()) k += "_p";
  k += "_a" + std::to_string(mixed_align_class(align, dt, io));
  if (inplace) k += "_ip";
  if (rader_prime_of(N) != 0 && env_copy("ORVANE_RADER_DIRECT")) k += "_rd";
  return k;
}

}  // namespace codegen
}  // namespace orvane
