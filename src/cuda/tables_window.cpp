/*
 * Converts a window argument, a name or an array, into host samples or a device table, and caches
 * both. The argument first becomes a WindowArg, whose id feeds a 64-bit key and whose identity
 * bytes are compared or passed along with that key, so a hash collision alone does not count as a
 * match. Host samples are kept in a cache here, while device tables go through memo_ptr and
 * cached_table. The counting and the uploading function must build identity and key alike.
 */
#include "cuda/tables_window.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <string>
#include <unordered_map>

#include "bindings/bind_common_cpu.h"
#include "core/half.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/tables.h"
#include "dsp/memo_key.h"

namespace orvane::cuda {

namespace {

// A window argument converted once: its window, its 64-bit identity, and the
// exact bytes of what a cache key made from it stands for: the key's other
// values (`params`), then a name's kind or an array's samples, tagged so that
// a name and an array never compare equal.
struct WindowArg {
  cpu::WindowSpec spec;
  uint64_t id = 0;
  std::vector<unsigned char> identity;
};

// Lays out identity as the params (8 bytes each), one tag byte, then the kind or the raw samples.
// With two params a name takes 16 + 1 + 1 = 18 bytes, and an array of 400 samples 16 + 1 + 3200 =
// 3217.
WindowArg convert(py::handle w, std::initializer_list<int64_t> params = {}) {
  WindowArg a;
  const bool named = py::isinstance<py::str>(w);
  a.spec = cpu::window_arg(w);
  const size_t head = params.size() * sizeof(int64_t);
  const auto& s = a.spec.custom;
  const size_t body = named ? 1 : s.size() * sizeof(double);
  a.identity.resize(head + 1 + body);
  if (head) std::memcpy(a.identity.data(), params.begin(), head);
  a.identity[head] = named ? 'n' : 'a';
  if (named) {
    a.id = orvane::window_id(a.spec.kind);
    a.identity[head + 1] = static_cast<unsigned char>(a.spec.kind);
  } else {
    a.id = orvane::window_id(s.data(), s.size());
    // An empty array may have a null data pointer, hence the test before memcpy.
    if (body) std::memcpy(a.identity.data() + head + 1, s.data(), body);
  }
  return a;
}

}  // namespace

cpu::WindowSpec window_arg(py::handle w) { return cpu::window_arg(w); }

// Doubles and arrays return 0 before any name is parsed. For other names the first three enum
// values 0, 1, 2 become 1, 2, 3, leaving 0 free to mean a device table.
int win_kind_of(py::handle w, codegen::Dtype dt) {
  if (dt == codegen::Dtype::F64) return 0;
  if (!py::isinstance<py::str>(w)) return 0;
  const int k = static_cast<int>(cpu::parse_window(w.cast<std::string>()));
  return k <= 2 ? k + 1 : 0;
}

uint64_t window_id(py::handle w) { return convert(w).id; }

template <typename T>
const std::vector<T>& cached_window_samples(py::handle w, int n) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  struct Entry {
    std::vector<unsigned char> identity;
    std::vector<T> samples;
  };
  // Entries live for the process: the returned references stay valid.
  static auto* cache = new std::unordered_map<uint64_t, std::vector<std::unique_ptr<Entry>>>();
  // The length and element size are part of the identity as well as the key, so equal keys from
  // different lengths are still told apart.
  WindowArg a = convert(w, {n, static_cast<int64_t>(sizeof(T))});
  const uint64_t key = KeyFold(87)(a.id)(n)(sizeof(T)).h;
  auto& list = (*cache)[key];
  for (const auto& e : list)
    if (e->identity == a.identity) return e->samples;
  auto e = std::make_unique<Entry>();
  // Samples are made before the entry is listed, so an exception leaves no partial entry. The
  // identity can be moved out because the key was already computed from a.id.
  e->samples = cpu::make_window<T>(a.spec, n, n);
  e->identity = std::move(a.identity);
  list.push_back(std::move(e));
  return list.back()->samples;
}

namespace {

// Shared by the two functions below so that the count looks up the same key the upload uses.
uint64_t window_table_key(const WindowArg& a, int n, size_t elem, bool half) {
  return KeyFold(119)(a.id)(n)(elem)(half ? 1 : 0).h;
}

}  // namespace

// Works out the size from n alone, without making samples: 400 float samples as binary16 give 800
// bytes before dev_block_bytes. A negative n counts as 0.
template <typename T>
void window_table_need(cpu::MemoryNeed& dev, py::handle w, int n, bool half) {
  const WindowArg a = convert(w, {n, static_cast<int64_t>(sizeof(T)), half ? 1 : 0});
  const uint64_t key = window_table_key(a, n, sizeof(T), half);
  if (memo_holds(key, a.identity.data(), a.identity.size())) return;
  const size_t elem = std::is_same<T, float>::value && half ? 2 : sizeof(T);
  dev.add_once("window table " + std::to_string(key), "window table (bytes) =",
               dev_block_bytes(static_cast<size_t>(n > 0 ? n : 0) * elem));
}

template <typename T>
CUdeviceptr window_table_for(py::handle w, int n, bool half) {
  const WindowArg a = convert(w, {n, static_cast<int64_t>(sizeof(T)), half ? 1 : 0});
  const uint64_t key = window_table_key(a, n, sizeof(T), half);
  return memo_ptr(key, a.identity.data(), a.identity.size(), [&]() -> CUdeviceptr {
    const std::vector<T> samples = cpu::make_window<T>(a.spec, n, n);
    const void* data = samples.data();
    size_t elem = sizeof(T);
    // Declared outside the branch because data may point into it until cached_table returns.
    std::vector<uint16_t> halves;
    if constexpr (std::is_same<T, float>::value) {
      if (half) {
        halves = half_vec(samples);
        data = halves.data();
        elem = 2;
      }
    }
    const size_t bytes = samples.size() * elem;
    // Named after the final bytes rather than the argument, so a window name and an array that
    // yield the same samples get the same table name. The longest result, 62 characters, fits.
    char name[64];
    std::snprintf(name, sizeof name, "win_%016llx_%zu_%zu",
                  static_cast<unsigned long long>(fnv1a_bytes(data, bytes)), samples.size(), elem);
    return cached_table(name, data, bytes);
  });
}

template const std::vector<double>& cached_window_samples<double>(py::handle, int);
template const std::vector<float>& cached_window_samples<float>(py::handle, int);
template CUdeviceptr window_table_for<double>(py::handle, int, bool);
template void window_table_need<double>(cpu::MemoryNeed&, py::handle, int, bool);
template void window_table_need<float>(cpu::MemoryNeed&, py::handle, int, bool);
template CUdeviceptr window_table_for<float>(py::handle, int, bool);

}  // namespace orvane::cuda
