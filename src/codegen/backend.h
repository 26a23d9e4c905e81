// The speller of target-language text that every kernel emitter writes
// through, and its CUDA C implementation for NVRTC.
#pragma once
#include <string>

#include "codegen/types.h"

namespace orvane {
namespace codegen {

// Each method returns source text, apart from warp_size and vector_loads, which return plain
// values. The pure methods must be written for every target; those with a body default to CUDA
// spellings, which CudaBackend inherits unchanged, so a target with another syntax has to override
// them as well.
struct Backend {
  virtual ~Backend() = default;
  virtual std::string headers(Dtype d) const = 0;
  virtual std::string scalar(Dtype d) const = 0;
  virtual std::string vec2(Dtype d) const = 0;
  virtual std::string kernel_prefix() const = 0;
  virtual std::string launch_bounds(int block) const = 0;
  virtual std::string in_ptr(const std::string& ty) const = 0;
  virtual std::string out_ptr(const std::string& ty) const = 0;
  virtual std::string shared_decl(const std::string& ty, const std::string& name) const = 0;
  virtual std::string tid_in_block() const = 0;
  virtual std::string block_x() const = 0;
  virtual std::string block_y() const = 0;
  virtual std::string block_dim() const = 0;
  virtual std::string barrier() const = 0;
  // `ang` is an expression, while `c` and `s` are variables already declared in the emitted code;
  // CudaBackend returns a whole statement with its semicolon.
  virtual std::string sincos(Dtype dt, const std::string& ang, const std::string& c,
                             const std::string& s) const = 0;
  // Yields an expression: each lane receives `v` from the lane whose number is its own XOR `mask`,
  // so mask 1 swaps lanes 0 and 1.
  virtual std::string shuffle_xor(const std::string& v, const std::string& mask) const = 0;
  virtual std::string log10f_(const std::string& x) const = 0;
  virtual std::string sqrtf_(const std::string& x) const = 0;
  virtual std::string cos_(Dtype dt, const std::string& x) const = 0;
  // `addr` is the element itself, not a pointer to it; CudaBackend takes its address.
  virtual std::string atomic_add(const std::string& addr, const std::string& val) const = 0;
  virtual int warp_size() const = 0;
  // `out` is the type stored, which may differ from the type of the expressions `re` and `im`; the
  // implementation adds the casts.
  virtual std::string pack_complex(Dtype out, const std::string& re, const std::string& im) const = 0;
  virtual std::string pack_real(Dtype out, const std::string& v) const = 0;
  // Ends in a space so that a return type can follow directly.
  virtual std::string func_qual() const { return "__device__ __forceinline__ "; }
  virtual std::string u32() const { return "unsigned"; }
  virtual std::string i64() const { return "long long"; }
  // Reverses all 32 bits, so a k-bit index also needs a right shift by 32 - k: for 3 bits, 1
  // becomes 0x80000000, and shifting by 29 gives 4.
  virtual std::string bit_reverse(const std::string& x) const { return "__brev(" + x + ")"; }
  virtual bool vector_loads() const { return true; }
  // An unqualified CUDA pointer can address shared as well as global memory, so this type and the
  // two qualifiers below add no address space.
  virtual std::string tg_ptr(const std::string& ty) const { return ty + "*"; }
  virtual std::string tg_qual() const { return ""; }
  virtual std::string dev_qual() const { return ""; }
  // The index goes unused because CUDA matches kernel arguments by position. `__restrict__`
  // promises the compiler that a buffer written through one such pointer is not accessed through
  // another.
  virtual std::string arg_ptr(bool is_const, const std::string& ty, const std::string& name,
                              int /*index*/) const {
    return (is_const ? "const " : "") + ty + "* __restrict__ " + name;
  }
  virtual std::string arg_scalar(const std::string& ty, const std::string& name, int /*index*/) const {
    return ty + " " + name;
  }
  // Empty because threadIdx and blockIdx exist in every CUDA kernel without being declared.
  virtual std::string kernel_builtins() const { return ""; }
  virtual std::string kernel_extra_params(const std::string& /*ty*/, const std::string& /*name*/) const {
    return "";
  }
  // Has the same text as CudaBackend::shared_decl; change the two together. The array has no size
  // here: it is set when the kernel is launched.
  virtual std::string shared_body(const std::string& ty, const std::string& name) const {
    return "extern __shared__ " + ty + " " + name + "[];";
  }
};

// Holds no members of its own, so instances are interchangeable.
struct CudaBackend : Backend {
  std::string headers(Dtype d) const override;
  std::string scalar(Dtype d) const override;
  std::string vec2(Dtype d) const override;
  std::string kernel_prefix() const override;
  // " __launch_bounds__(block)", with the minimum-blocks value of ORVANE_LB2
  // (read once per process) as a second argument when it is positive.
  std::string launch_bounds(int block) const override;
  std::string in_ptr(const std::string& ty) const override;
  std::string out_ptr(const std::string& ty) const override;
  std::string shared_decl(const std::string& ty, const std::string& name) const override;
  std::string tid_in_block() const override;
  std::string block_x() const override;
  std::string block_y() const override;
  std::string block_dim() const override;
  std::string barrier() const override;
  std::string sincos(Dtype dt, const std::string& ang, const std::string& c,
                     const std::string& s) const override;
  std::string shuffle_xor(const std::string& v, const std::string& mask) const override;
  std::string log10f_(const std::string& x) const override;
  std::string sqrtf_(const std::string& x) const override;
  std::string cos_(Dtype dt, const std::string& x) const override;
  std::string atomic_add(const std::string& addr, const std::string& val) const override;
  int warp_size() const override;
  std::string pack_complex(Dtype out, const std::string& re, const std::string& im) const override;
  std::string pack_real(Dtype out, const std::string& v) const override;
};

// Output-mode names of the GPU drivers: "magnitude", "power" and "db" (exact,
// case-sensitive); every other text is Complex.
OutMode outmode_from(const std::string& m);

}  // namespace codegen
}  // namespace orvane
