// Test-only module: the GPU runtime's C++ entry points for the Python tests,
// with device pointers, functions and streams passed as integers.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/fft/bluestein.h"
#include "codegen/fft/four_step.h"
#include "codegen/radix.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/fft_raw.h"
#include "cuda/raw/four_step_plan.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/nvrtc_dl.h"

namespace py = pybind11;
using namespace orvane;
using namespace orvane::cuda;

namespace {

// Publishes context, kernel, memory and FFT planning calls as Python functions that trade in plain
// integers. A kernel from compile or cached_fn comes back as an integer handle, and launch turns
// it into a function again once Args has laid out the parameters. Memory works the same way:
// dev_alloc, raw_alloc and upload_f64 return addresses that htod, dtoh and the launches accept.
// The integers own nothing, so the caller pairs each allocation with its release. Launches, copies
// and raw allocations run in whatever context is current, so a test calls ensure_context
// beforehand.
CUstream as_stream(uint64_t s) { return reinterpret_cast<CUstream>(static_cast<uintptr_t>(s)); }
CUfunction as_fn(uint64_t f) { return reinterpret_cast<CUfunction>(static_cast<uintptr_t>(f)); }
uint64_t as_int(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// Kernel arguments from a list of (kind, value): "p" device pointer or 64-bit
// integer, "i" 32-bit integer, "f" float.
struct Args {
  // One zero-filled 8-byte slot per argument, whatever its kind, in the order the kernel declares
  // its parameters.
  std::vector<uint64_t> slots;
  // Addresses of the slots, the array-of-pointers form that a CUDA launch expects. They point into
  // this object, so it has to outlive the launch, and a copy would still refer to the original's
  // slots.
  std::vector<void*> ptrs;
  explicit Args(const std::vector<std::pair<std::string, py::object>>& list) {
    // The slots get their final size here, before any address is taken, because a later growth
    // would move them and leave ptrs dangling.
    slots.resize(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& [kind, v] = list[i];
      if (kind == "i") {
        const int32_t x = v.cast<int32_t>();
        // Copying the raw bytes puts the value at the start of the slot, where the kernel reads
        // its 4-byte parameter. On a little-endian host, -1 gives a slot of 0x00000000FFFFFFFF
        // with the upper half unused.
        std::memcpy(&slots[i], &x, sizeof x);
      } else if (kind == "f") {
        const float x = v.cast<float>();
        std::memcpy(&slots[i], &x, sizeof x);
      } else {
        // Any kind other than "i" or "f" ends up here, not just "p". The unsigned cast means a
        // negative Python integer raises instead of wrapping.
        slots[i] = v.cast<uint64_t>();
      }
    }
    // The loop variable must be a reference, otherwise each pointer would refer to the loop's own
    // copy and not to the slot.
    for (auto& s : slots) ptrs.push_back(&s);
  }
};

}  // namespace

PYBIND11_MODULE(_cuda_hooks, m) {
  m.def("cuda_available", &cuda_available);
  m.def("ensure_context", [](int dev) { return static_cast<int>(ensure_context(dev)); });
  m.def("device_count", [] {
    int n = 0;
    // The availability test comes first so that the driver call is skipped without CUDA. An
    // unavailable runtime and a failed query both read as 0.
    return cuda_available() && cuDeviceGetCount(&n) == CUDA_SUCCESS ? n : 0;
  });
  m.def("capability", [](int dev) {
    // Both queries need the device handle that ensure_context returns, not the index. Compute
    // capability 8.6 comes back as the tuple (8, 6).
    const CUdevice d = ensure_context(dev);
    int a = 0, b = 0;
    ORVANE_CHECK(cuDeviceGetAttribute(&a, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, d));
    ORVANE_CHECK(cuDeviceGetAttribute(&b, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, d));
    return py::make_tuple(a, b);
  });
  m.def("current_device", [] {
    CUdevice d = 0;
    // A failed query, such as when no context is current on this thread, becomes -1, which cannot
    // be mistaken for device 0.
    return cuCtxGetDevice(&d) == CUDA_SUCCESS ? static_cast<int>(d) : -1;
  });
  m.def("device_smem_cap", [](int dev) { return device_smem_cap(ensure_context(dev)); });
  m.def("require_smem", [](size_t need, int dev, const std::string& what) {
    require_smem(need, ensure_context(dev), what.c_str());
  });
  m.def("check_message", [](int code, const std::string& file, int line, const std::string& expr,
                            py::object ctx) {
    // The string is a named local because cuda_check receives a pointer into it. None is passed on
    // as a null pointer, so it stays distinct from an empty context string.
    const std::string c = ctx.is_none() ? std::string() : ctx.cast<std::string>();
    cuda_check(static_cast<CUresult>(code), file.c_str(), line, expr.c_str(),
               ctx.is_none() ? nullptr : c.c_str());
  });
  m.def("fnv1a", [](py::bytes b) {
    const std::string s = b;
    return fnv1a(s);
  });

  // Kernels.
  m.def("compile", [](int dev, const std::string& source, const std::string& name) {
    return as_int(compile_source(ensure_context(dev), source, name));
  });
  m.def("cached_fn", [](const std::string& key, int dev, const std::string& source,
                        const std::string& name) {
    // Set only inside the callback, so the second tuple item tells the test whether this lookup
    // asked for the kernel text.
    bool emitted = false;
    CUfunction fn = cached_fn(key, ensure_context(dev), [&] {
      emitted = true;
      return source;
    }, name.c_str());
    return py::make_tuple(as_int(fn), emitted);
  });
  // Average host cost of a route-cache hit over `iters` calls, in ns.
  m.def("time_cached_fn_hit", [](const std::string& key, int dev, const std::string& source,
                                 const std::string& name, int iters) {
    const CUdevice d = ensure_context(dev);
    auto emit = [&] { return source; };
    // An untimed first call fills the cache, which keeps the compile out of the measured loop.
    cached_fn(key, d, emit, name.c_str());
    CUfunction sink = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iters; ++i) sink = cached_fn(key, d, emit, name.c_str());
    const auto t1 = std::chrono::steady_clock::now();
    (void)sink;
    // The elapsed time is divided by iters, so iters must be positive.
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / iters;
  });
  m.def("nvrtc_compile_count", &nvrtc_compile_count);
  m.def("kernel_cache_path", &kernel_cache_path);
  m.def("nvrtc_available", &nvrtc_dl::available);
  m.def("nvrtc_version", [] {
    int a = 0, b = 0;
    nvrtc_dl::version(a, b);
    return py::make_tuple(a, b);
  });
  m.def("cuda_toolkit_include", &cuda_toolkit_include);
  m.def("launch", [](uint64_t fn, unsigned gx, unsigned gy, unsigned block, unsigned shared,
                     const std::vector<std::pair<std::string, py::object>>& args,
                     const std::string& name, uint64_t stream) {
    // Named so that the slots and pointers stay alive until launch returns. A stream of 0 becomes
    // a null handle, which is CUDA's default stream.
    Args a(args);
    launch(as_fn(fn), gx, gy, block, shared, a.ptrs.data(), name.c_str(), as_stream(stream));
  });
  m.def("launch_eltwise", [](uint64_t fn, unsigned gx, unsigned gy,
                             const std::vector<std::pair<std::string, py::object>>& args,
                             const std::string& name) {
    Args a(args);
    // Calls the launch overload with one integer fewer before the argument array, and runs on the
    // default stream.
    launch(as_fn(fn), gx, gy, 0, a.ptrs.data(), name.c_str(), nullptr);
  });
  // Blocks until the work queued in the current context is done, so results can be read or timed
  // afterwards.
  m.def("synchronize", [] { ORVANE_CHECK(cuCtxSynchronize()); });
  m.def("func_max_dynamic_smem", [](uint64_t fn) {
    int v = 0;
    ORVANE_CHECK(cuFuncGetAttribute(&v, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, as_fn(fn)));
    return v;
  });

  // Device memory.
  m.def("dev_alloc", [](size_t bytes, uint64_t stream) { return dev_alloc(bytes, as_stream(stream)); });
  m.def("dev_release", [](uint64_t p, uint64_t stream) { dev_release(p, as_stream(stream)); });
  m.def("dev_pool_drain", &dev_pool_drain);
  m.def("dbuf_scope", [](size_t bytes, uint64_t stream) {
    // The buffer ends with this call, so the returned address serves for comparison only and is
    // not the caller's to use or release.
    DBuf b(bytes, as_stream(stream));
    return static_cast<uint64_t>(b.p);
  });
  // A call that allocates `held` bytes, then fails asking for `asked`.
  m.def("failed_call", [](size_t held, size_t asked) {
    // Declared before the buffers so that it is destroyed after them. When the request for b
    // throws, a is released first and the scope closes last, with the held bytes already given
    // back.
    PoolCallScope scope;
    DBuf a(held, nullptr);
    DBuf b(asked, nullptr);
  });
  m.def("upload_f64", [](const std::vector<double>& v) {
    DBuf b = upload<double>(v.data(), v.size());
    // The address is saved before b.p is cleared, since clearing it is what stops the buffer from
    // releasing the memory on return.
    const uint64_t p = b.p;
    b.p = 0;  // handed to the caller, who releases it
    return p;
  });
  m.def("raw_alloc", [](size_t bytes) {
    CUdeviceptr p = 0;
    // Goes straight to the driver and not through dev_alloc, so the matching release is raw_free
    // and not dev_release.
    ORVANE_CHECK(cuMemAlloc(&p, bytes));
    return static_cast<uint64_t>(p);
  });
  // Hands back the driver's status code instead of raising, so a test can inspect a failing free;
  // 0 means success.
  m.def("raw_free", [](uint64_t p) { return static_cast<int>(cuMemFree(p)); });
  m.def("is_allocated", [](uint64_t p) {
    CUdeviceptr base = 0;
    size_t size = 0;
    // Asks the driver which allocation contains the address, so an address in the middle of a
    // block counts as allocated too.
    return cuMemGetAddressRange(&base, &size, p) == CUDA_SUCCESS;
  });
  m.def("check_device_ptr", [](uint64_t p, size_t bytes, int dev, const std::string& what, size_t elem) {
    // Python passes elem last so that it can default to 1, while the C++ function takes it right
    // after bytes. Keep the swap when changing either signature.
    check_device_ptr(p, bytes, elem, dev, what.c_str());
  }, py::arg("p"), py::arg("bytes"), py::arg("dev"), py::arg("what"), py::arg("elem") = 1);
  // The stand-in's count of device allocations; -1 on a real driver.
  m.def("alloc_count", []() -> long long {
    using Fn = unsigned long long (*)();
    // Looks the symbol up among the globally visible libraries at run time, so the module links
    // without it. A null result selects the -1 below.
    const auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "cudasimAllocCount"));
    return fn ? static_cast<long long>(fn()) : -1;
  });
  m.def("mem_free_bytes", [] {
    size_t f = 0, t = 0;
    ORVANE_CHECK(cuMemGetInfo(&f, &t));
    return f;
  });
  m.def("htod", [](uint64_t p, py::bytes data) {
    // The copy takes its length from the bytes object, so embedded zero bytes survive. The
    // destination must hold at least that many bytes.
    const std::string s = data;
    ORVANE_CHECK(cuMemcpyHtoD(p, s.data(), s.size()));
  });
  m.def("dtoh", [](uint64_t p, size_t n) {
    std::string s(n, '\0');
    // This copy is synchronous, so the string is complete when the bytes object is built from it.
    ORVANE_CHECK(cuMemcpyDtoH(&s[0], p, n));
    return py::bytes(s);
  });
  // Kernel texts of the FFT routes, for the compile-time benchmark: list of
  // (route key, source) of the route of (N, prec, half, inverse, cap).
  m.def("fft_route_sources", [](int N, int prec, bool half, bool inverse, int64_t cap) {
    using codegen::Dtype;
    FftRouteIn in;
    in.N = N;
    // Only prec 2 selects double. Half storage is not derived from prec but comes from the
    // separate half flag.
    in.dbl = prec == 2;
    in.half_io = half;
    in.inverse = inverse;
    in.cap = cap;
    const FftRoute r = fft_route(in, fft_switches(in.dbl));
    static const codegen::CudaBackend be;
    std::vector<std::pair<std::string, std::string>> out;
    if (r.kind == FftKind::FourStep) {
      // The plan splits N into n1 and n2 and yields two kernels, told apart by the false or true
      // flag, each with its own key, T and tpf.
      const FourStepPlan p = four_step_plan(N, r.dt, cap, r.io, r.io, inverse, true);
      out.emplace_back(p.key1, codegen::emit_fft_factor(N, p.n1, p.n2, false, p.T1, p.tpf1, r.dt, be, inverse, r.io));
      out.emplace_back(p.key2, codegen::emit_fft_factor(N, p.n1, p.n2, true, p.T2, p.tpf2, r.dt, be, inverse, r.io));
    } else if (r.kind == FftKind::Bluestein) {
      const BluesteinPlan p = bluestein_plan(N, inverse, r.dt, r.io, 0, cap, false);
      // The global form needs three kernels: before, multiply and after. The multiply text depends
      // on M and the type but not on N. The other form is one kernel that also receives the
      // factors of M.
      if (p.global) {
        out.emplace_back(p.key, codegen::emit_bluestein_gpre(N, p.M, r.dt, 0, be, r.io));
        out.emplace_back(p.key_mul, codegen::emit_bluestein_gmul(p.M, r.dt, be));
        out.emplace_back(p.key_post, codegen::emit_bluestein_gpost(N, p.M, r.dt, 0, be, r.io));
      } else {
        out.emplace_back(p.key, codegen::emit_fft_bluestein(N, p.M, codegen::factorize(p.M), r.dt, p.tpf, be, p.rpb));
      }
    } else {
      // The remaining route kinds are one kernel each, listed under the route's own key.
      out.emplace_back(r.key, fft_kernel_source(r, N, inverse, false, 16));
    }
    return out;
  });
  m.def("stream_create", [] {
    CUstream s = nullptr;
    ORVANE_CHECK(cuStreamCreate(&s, 0));
    // The integer can be given to launch, dev_alloc, dev_release and dbuf_scope as their stream.
    return as_int(s);
  });
}
