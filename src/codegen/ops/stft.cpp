/*
 * Chooses the route for a fused STFT plan and assembles the power-of-two kernel as one source
 * string. Mixed plans are handed to emit_mixed_stft and FourStep plans are refused before any text
 * is built. For the rest, the body sets up frame ids and the shared and signal pointers, then
 * emits the frame FFT, whose result the recombination reads from sh.
 */
#include "codegen/ops/stft.h"

#include <stdexcept>

#include "codegen/builder.h"
#include "codegen/epilogue.h"
#include "codegen/fft/pow2.h"
#include "codegen/fft/stft.h"
#include "codegen/preamble.h"
#include "codegen/prologue.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

namespace {

// Any core other than Warp and Ept16 is labelled ct; the label only reaches the comment heading
// the source.
const char* core_name(Core c) {
  return c == Core::Warp ? "warp" : c == Core::Ept16 ? "ept16" : "ct";
}

}  // namespace

std::string emit_stft(const Spec& s, const Backend& be) {
  if (s.core == Core::FourStep)
    throw std::invalid_argument("stft: FourStep core must route to the staged path (n1=" + std::to_string(s.n1) +
                                " n2=" + std::to_string(s.n2) + ")");
  if (s.core == Core::Mixed) return emit_mixed_stft(s, be);

  // Input, output and working types are independent, and only the complex output mode stores
  // pairs.
  const std::string sc = be.scalar(s.dtype), in_t = be.scalar(s.in_dtype);
  const std::string out_t = s.out_mode == OutMode::Complex ? be.vec2(s.out_dtype) : be.scalar(s.out_dtype);
  std::string src = "// orvane fft_r2c<" + std::to_string(s.n_fft) + ", EPT<" + std::to_string(s.ept) + ">, TPF<" +
                    std::to_string(s.tpf) + ">, FPB<" + std::to_string(s.fpb) + ">> core=" + core_name(s.core) + "\n";
  src += emit_prelude(s, be);
  src += "#define NB " + std::to_string(s.nb()) + "\n#define F " + std::to_string(s.fpb) + "\n#define TPF " +
         std::to_string(s.tpf) + "\n" + emit_eps_define(s.eps) + "#define TWN " + std::to_string(s.twn_shared()) +
         "\n" + shp_pow2_def();
  src += be.kernel_prefix() + be.launch_bounds(s.block()) + " orvane_stft(" + be.arg_ptr(true, in_t, "y", 0) + ", " +
         be.arg_ptr(false, out_t, "out", 1) + ", " + be.arg_ptr(true, "cplx", "tw", 2) + ", " +
         be.arg_ptr(true, sc, "win", 3) + ", " + be.arg_scalar("int", "NFRAMES", 4) + ", " +
         be.arg_scalar("int", "SIG_LEN", 5) + be.kernel_extra_params("cplx", "sh_all") + ") {\n";
  src += "  " + be.shared_body("cplx", "sh_all") + "\n";

  Builder b(s.dtype, be);
  emit_fpb_frame_ids(b);
  // Each of the block's F frames owns a slice behind the TWN shared entries: with TWN = 64 and a
  // padded frame of 256, frame 2 starts at 576.
  b.f("TG cplx* sh = sh_all + TWN + (long)f_local * $;", s.padded_frame());
  b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", in_t);
  emit_pow2_frame_fft(b, s);
  emit_recombine(b, s, "sh");
  return src + b.str() + "}\n";
}

std::string emit_stft(const Spec& s) {
  // Built on the first call and reused by later ones.
  static const CudaBackend cuda;
  return emit_stft(s, cuda);
}

}  // namespace codegen
}  // namespace orvane
