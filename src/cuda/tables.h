// Device tables: constant data of the generated kernels (twiddles, windows,
// filter banks, DCT matrices, CQT filters and bases), built on the host,
// copied to the device once and kept for the process.
//
// Every table is held per device: entries are keyed by the ordinal of the
// device whose context is current (ensure_context) together with their name
// or key, and their memory comes from that device's pool.  Tables are never
// freed or rewritten, so a returned pointer stays valid for the process;
// drain_pool does not touch them.
//
// Names and 64-bit keys only pick an entry; wherever a name does not fix the
// content, the content is kept on the host and compared on every hit, so two
// different contents never share a table and nothing stale is served.
#pragma once
#include <cuda.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bindings/memory_need.h"
#include "cuda/context.h"

namespace orvane::cuda {

// Ordinal of the device of the current context.
int current_device();

// The table holding exactly these bytes under `key` on the current device:
// an entry whose name and bytes both match is reused, otherwise a new table
// is uploaded (so a name derived from a hash never merges two contents).
CUdeviceptr cached_table(const std::string& key, const void* data, size_t bytes);

// A call's count of the tables it will build before it builds any: `name`
// (the table cache's name) of `bytes`, counted as the pool block it takes,
// unless the current device holds it already; once per need however many
// steps of the call read it.
void add_table_need(cpu::MemoryNeed& dev, const char* what, const std::string& name, size_t bytes);

// Whether the memo holds `key` with this content on the current device.
bool memo_holds(uint64_t key, const void* content, size_t content_bytes);

namespace detail {
// Builder-cache entry of (current device, kind, key), or null.  The caller
// holds g_mu.
struct BuiltTable {
  CUdeviceptr p = 0;
  std::vector<int64_t> shape;          // shape and values of the array the
  std::vector<unsigned char> source;   // table was built from
};
const BuiltTable* built_find(const char* kind, const std::string& key);
CUdeviceptr built_put(const char* kind, const std::string& key, const void* data, size_t bytes,
                      const std::vector<int64_t>& shape, const void* source, size_t source_bytes);
[[noreturn]] void built_mismatch(const std::string& key);
}  // namespace detail

// Table `key` of builder cache `kind` (each kind its own cache), built by
// build() -> std::vector<double | float | int32_t> only on a miss.  For
// tables whose name fixes their content (the DCT matrices).
template <typename Build>
CUdeviceptr cached_table_build(const char* kind, const std::string& key, Build build) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  if (const auto* e = detail::built_find(kind, key)) return e->p;
  const auto vec = build();
  return detail::built_put(kind, key, vec.data(), vec.size() * sizeof(vec[0]), {}, nullptr, 0);
}

// As above for tables built from a caller's array under a caller's name (a
// plan key): `shape` and `source` (source_bytes) are the array the table is
// built from, kept on the host.  A hit with other values or another shape is
// refused with std::invalid_argument: a plan key stands for one set of arrays.
template <typename Build>
CUdeviceptr cached_table_build(const char* kind, const std::string& key, const std::vector<int64_t>& shape,
                               const void* source, size_t source_bytes, Build build) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  if (const auto* e = detail::built_find(kind, key)) {
    if (e->shape != shape || e->source.size() != source_bytes ||
        (source_bytes && std::memcmp(e->source.data(), source, source_bytes) != 0))
      detail::built_mismatch(key);
    return e->p;
  }
  const auto vec = build();
  return detail::built_put(kind, key, vec.data(), vec.size() * sizeof(vec[0]), shape, source, source_bytes);
}

// Memo of device pointers by 64-bit key on the current device; build() runs
// only on a miss.  `content` (content_bytes) is what the key stands for,
// exactly (the values folded into it, a window's samples): an entry is a hit
// only when its content is equal, so a key collision builds a second entry.
CUdeviceptr memo_ptr(uint64_t key, const std::function<CUdeviceptr()>& build);
CUdeviceptr memo_ptr(uint64_t key, const void* content, size_t content_bytes,
                     const std::function<CUdeviceptr()>& build);

// cached_table of a twiddle table under "tw<kind>_<n_fft>_<count>_<sizeof(T)>".
template <typename T>
CUdeviceptr twiddle_table(const std::vector<std::complex<T>>& tw, int n_fft, char kind);

// The contents of stft_lut and istft_lut on the host, for callers that
// upload their own copy; one zero placeholder for float.
template <typename T>
std::vector<std::complex<T>> stft_host_twiddles(int n_fft);
template <typename T>
std::vector<std::complex<T>> istft_host_twiddles(int n_fft);
// Their entry counts (the double layouts' counts, or the placeholder's 1).
size_t stft_twiddle_count(int n_fft, bool dbl);
size_t istft_twiddle_count(int n_fft, bool dbl);

// Twiddle tables of the double-precision kernels (the float instances upload
// one zero complex<float> placeholder).
template <typename T>
CUdeviceptr fft_lut(int D, int rader_p);
template <typename T>
CUdeviceptr stft_lut(int n_fft);
template <typename T>
CUdeviceptr istft_lut(int n_fft);
template <typename T>
CUdeviceptr adjoint_lut(int n_fft);

// The tables those entry points build for T = double (dbl) or float,
// counted into `dev` as add_table_need does.
void fft_lut_need(cpu::MemoryNeed& dev, int D, int rader_p, bool dbl);
void stft_lut_need(cpu::MemoryNeed& dev, int n_fft, bool dbl);
void istft_lut_need(cpu::MemoryNeed& dev, int n_fft, bool dbl);
void adjoint_lut_need(cpu::MemoryNeed& dev, int n_fft, bool dbl);

// Liftered orthonormal DCT-II matrix (n_out x n_in, row-major) as T, named
// "dct_<n_out>_<n_in>_<eps_key(lifter)>_<sizeof(T)>".
template <typename T>
CUdeviceptr dct_table_for(int n_out, int n_in, double lifter);
// Whether that table is already on the current device (a call that finds it
// builds nothing).
template <typename T>
bool dct_table_built(int n_out, int n_in, double lifter);
// That table, counted into `dev` unless it is built.
template <typename T>
void dct_table_need(cpu::MemoryNeed& dev, int n_out, int n_in, double lifter);

}  // namespace orvane::cuda
