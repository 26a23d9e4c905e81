// A complete power-of-two STFT kernel assembled from the builder's stages:
// preamble, frame ids, twiddle staging, frame load, Cooley-Tukey core and
// recombination, in the layout of the fused STFT kernel "orvane_stft".
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/epilogue.h"
#include "codegen/fft/ct_core.h"
#include "codegen/preamble.h"
#include "codegen/prologue.h"
#include "codegen/radix.h"
#include "codegen/spec.h"

namespace test_kernels {

using namespace orvane::codegen;

// With `global_table` (double precision, use_lut off) the twiddles are read
// from a table of n_fft entries exp(-2 pi i k / n_fft) at `tw` registered
// with the Builder, instead of computed.
inline std::string stft_ct_source(const Spec& s, const Backend& be, bool global_table = false) {
  const std::string sc = be.scalar(s.dtype), in_t = be.scalar(s.in_dtype);
  const std::string out_t = s.out_mode == OutMode::Complex ? be.vec2(s.out_dtype) : be.scalar(s.out_dtype);
  std::string src = emit_prelude(s, be);
  src += "#define NB " + std::to_string(s.nb()) + "\n#define F " + std::to_string(s.fpb) + "\n#define TPF " +
         std::to_string(s.tpf) + "\n" + emit_eps_define(s.eps) + "#define TWN " + std::to_string(s.twn_shared()) +
         "\n" + shp_pow2_def();
  src += be.kernel_prefix() + be.launch_bounds(s.block()) + " orvane_stft(" + be.arg_ptr(true, in_t, "y", 0) + ", " +
         be.arg_ptr(false, out_t, "out", 1) + ", " + be.arg_ptr(true, "cplx", "tw", 2) + ", " +
         be.arg_ptr(true, sc, "win", 3) + ", " + be.arg_scalar("int", "NFRAMES", 4) + ", " +
         be.arg_scalar("int", "SIG_LEN", 5) + ") {\n";
  src += "  " + be.shared_decl("cplx", "sh_all") + "\n";
  Builder b(s.dtype, be);
  if (global_table) register_f64_luts(b, s.dtype, s.n_fft, "tw", {});
  emit_fpb_frame_ids(b);
  b.f("TG cplx* sh = sh_all + TWN + (long)f_local * $;", s.padded_frame());
  b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", in_t);
  emit_lut_stage(b, s);
  emit_load(b, s);
  emit_core_ct(b, s);
  emit_recombine(b, s, "sh");
  return src + b.str() + "}\n";
}

}  // namespace test_kernels
