/*
 * Spells the CUDA C pieces of a kernel: types, qualifiers, intrinsics, launch bounds and output
 * packing. Each method returns text built from its arguments, which are pasted in unparsed, so a
 * wrong operand shows up only when the kernel is compiled. The one value kept between calls is the
 * launch-bound hint taken from the environment.
 */
#include "codegen/backend.h"

#include "codegen/env_switch.h"

namespace orvane {
namespace codegen {

namespace {

// ORVANE_LB2: the minimum resident blocks hint of every launch bound. Text
// without digits counts as unset; a negative or overflowing value, which no
// compiler accepts as a launch bound, falls back to the default (none).
int lb2_value() {
  // Read on the first call and then fixed, so a later change of the environment does not alter
  // kernels generated by the same process.
  static const int value = [] {
    const auto text = env_copy("ORVANE_LB2");
    int v = 0;
    if (!text || parse_env_int(*text, v) != EnvInt::Ok || v < 0) return 0;
    return v;
  }();
  return value;
}

}  // namespace

std::string CudaBackend::headers(Dtype d) const {
  return d == Dtype::F16 ? "#include <cuda_fp16.h>\n" : "";
}
// Any type other than F16 and F64 falls through to float.
std::string CudaBackend::scalar(Dtype d) const {
  return d == Dtype::F16 ? "__half" : d == Dtype::F64 ? "double" : "float";
}
std::string CudaBackend::vec2(Dtype d) const {
  return d == Dtype::F16 ? "__half2" : d == Dtype::F64 ? "double2" : "float2";
}
std::string CudaBackend::kernel_prefix() const { return "extern \"C\" __global__ void"; }
// The leading space lets the text follow another token directly; block 256 with a hint of 2 gives
// " __launch_bounds__(256, 2)".
std::string CudaBackend::launch_bounds(int block) const {
  const int m = lb2_value();
  if (m == 0) return " __launch_bounds__(" + std::to_string(block) + ")";
  return " __launch_bounds__(" + std::to_string(block) + ", " + std::to_string(m) + ")";
}
std::string CudaBackend::in_ptr(const std::string& ty) const { return "const " + ty + "* __restrict__"; }
std::string CudaBackend::out_ptr(const std::string& ty) const { return ty + "* __restrict__"; }
std::string CudaBackend::shared_decl(const std::string& ty, const std::string& name) const {
  return "extern __shared__ " + ty + " " + name + "[];";
}
std::string CudaBackend::tid_in_block() const { return "threadIdx.x"; }
std::string CudaBackend::block_x() const { return "blockIdx.x"; }
std::string CudaBackend::block_y() const { return "blockIdx.y"; }
std::string CudaBackend::block_dim() const { return "blockDim.x"; }
std::string CudaBackend::barrier() const { return "__syncthreads();"; }
std::string CudaBackend::sincos(Dtype dt, const std::string& ang, const std::string& c,
                                const std::string& s) const {
  // CUDA takes the sine pointer before the cosine pointer, the reverse of this method's
  // parameters. Outside F64 the variables must be float, even for F16 kernels.
  const char* fn = dt == Dtype::F64 ? "sincos(" : "__sincosf(";
  return fn + ang + ", &" + s + ", &" + c + ");";
}
std::string CudaBackend::shuffle_xor(const std::string& v, const std::string& mask) const {
  // The full mask names all 32 lanes, so every lane of the warp has to reach the shuffle.
  return "__shfl_xor_sync(0xffffffffu, " + v + ", " + mask + ")";
}
std::string CudaBackend::log10f_(const std::string& x) const { return "log10f(" + x + ")"; }
std::string CudaBackend::sqrtf_(const std::string& x) const { return "sqrtf(" + x + ")"; }
std::string CudaBackend::cos_(Dtype dt, const std::string& x) const {
  return (dt == Dtype::F64 ? "cos(" : "__cosf(") + x + ")";
}
// The parentheses let `addr` be any element expression: "h[i]" and "1" give "atomicAdd(&(h[i]),
// 1);".
std::string CudaBackend::atomic_add(const std::string& addr, const std::string& val) const {
  return "atomicAdd(&(" + addr + "), " + val + ");";
}
int CudaBackend::warp_size() const { return 32; }
std::string CudaBackend::pack_complex(Dtype out, const std::string& re, const std::string& im) const {
  // Operands are wrapped before the cast, so "a+b" is converted as a whole; the half conversion
  // rounds to nearest.
  if (out == Dtype::F16) return "__floats2half2_rn((float)(" + re + "),(float)(" + im + "))";
  if (out == Dtype::F64) return "make_double2((double)(" + re + "),(double)(" + im + "))";
  return "make_float2((float)(" + re + "),(float)(" + im + "))";
}
std::string CudaBackend::pack_real(Dtype out, const std::string& v) const {
  if (out == Dtype::F16) return "__float2half_rn((float)(" + v + "))";
  if (out == Dtype::F64) return "(double)(" + v + ")";
  return "(float)(" + v + ")";
}

OutMode outmode_from(const std::string& m) {
  if (m == "magnitude") return OutMode::Magnitude;
  if (m == "power") return OutMode::Power;
  if (m == "db") return OutMode::DB;
  return OutMode::Complex;
}

}  // namespace codegen
}  // namespace orvane
