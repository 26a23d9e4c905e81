/*
 * Builds constant tables on the host, uploads them and remembers the device pointers in three
 * process-wide maps: by name, by 64-bit memo key, and by builder kind plus name. A twiddle request
 * first asks the memo; on a miss it computes the values, and cached_table then uploads them or
 * finds equal bytes under the same name. Lookup, build and insertion happen under the recursive
 * mutex g_mu, so threads do not build the same table twice. Entries belong to the device of the
 * current context, which therefore has to be set first. The need functions estimate the same
 * tables without building them, so names and sizes must match on both sides.
 */
#include "cuda/tables.h"

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "codegen/radix.h"
#include "cuda/check.h"
#include "cuda/device_pool.h"
#include "dsp/dct.h"
#include "dsp/memo_key.h"
#include "dsp/twiddles.h"

namespace orvane::cuda {

namespace {

// A new device table of the current device holding `bytes` of `data`, taken
// from the pool of the device's null stream.  The block goes back to the pool
// when the copy fails; `call` names the copy in the error.
CUdeviceptr upload_table(const void* data, size_t bytes, const char* call) {
  CUdeviceptr p = dev_alloc(bytes, nullptr);
  if (bytes == 0) return p;
  // The synchronous copy is done with the host bytes on return, so callers may pass temporaries.
  const CUresult rc = cuMemcpyHtoD(p, data, bytes);
  if (rc != CUDA_SUCCESS) {
    dev_release(p, nullptr);
    cuda_check(rc, __FILE__, __LINE__, call);
  }
  return p;
}

// One cached table: the host bytes that identify it and its device pointer. In the memo these
// bytes are the values behind the key, not the table itself.
struct Stored {
  std::vector<unsigned char> content;
  CUdeviceptr p;
};

// The zero-size test comes before memcmp because memo_ptr without content passes a null pointer.
// Two empty contents count as equal.
bool same(const Stored& s, const void* data, size_t bytes) {
  return s.content.size() == bytes && (bytes == 0 || std::memcmp(s.content.data(), data, bytes) == 0);
}

std::vector<unsigned char> copy_bytes(const void* data, size_t bytes) {
  const auto* b = static_cast<const unsigned char*>(data);
  return bytes ? std::vector<unsigned char>(b, b + bytes) : std::vector<unsigned char>();
}

// Placeholder of the float kernels, which never read a twiddle table.
const std::vector<std::complex<float>> kFloatPlaceholder(1, std::complex<float>(0.0f, 0.0f));

// Lengths whose doubled value (odd n_fft) still fits an int.
void check_n_fft(int n_fft, const char* who) {
  if (n_fft < 1 || n_fft > (1 << 29))
    throw std::invalid_argument(std::string(who) + ": n_fft must be in [1, 536870912], got " +
                                std::to_string(n_fft));
}

using codegen::is_pow2;

// D and Rader prime of the full layout of a length-n_fft real transform.
std::pair<int, int> full_layout(int n_fft) {
  // An even length is handled through a half-length transform, an odd one at full length with a
  // doubled D. So 12 gives D = 12 and the Rader prime of 6, while 9 gives D = 18 and the Rader
  // prime of 9.
  const bool even = n_fft % 2 == 0;
  const int len = even ? n_fft / 2 : n_fft;
  return {even ? n_fft : 2 * n_fft, codegen::rader_prime_of(len)};
}

// The memo entry of a twiddle entry point: the float instance uploads the
// placeholder under the same letter with count 1 and size 4.  The values the
// key folds are also the entry's content, so a key collision builds anew.
template <typename T, typename Build>
CUdeviceptr twiddle_memo(uint64_t key, char letter, int n, int p, Build build_double) {
  // This array is on the stack; memo_ptr copies its 32 bytes into the entry it creates.
  const int64_t content[4] = {letter, n, p, static_cast<int64_t>(sizeof(T))};
  return memo_ptr(key, content, sizeof content, [&]() -> CUdeviceptr {
    // build_double runs only in the double instance, so a float request never pays for computing
    // twiddles.
    if constexpr (std::is_same<T, double>::value) return twiddle_table<double>(build_double(), n, letter);
    else return twiddle_table<float>(kFloatPlaceholder, n, letter);
  });
}


using TableMap = std::map<std::pair<int, std::string>, std::vector<Stored>>;

// Allocated once and never deleted, so no destructor empties the map during process exit. The
// accessor takes no lock; callers hold g_mu while they use the reference.
TableMap& named_tables() {
  static auto* tables = new TableMap();
  return *tables;
}

using MemoMap = std::map<std::pair<int, uint64_t>, std::vector<Stored>>;

MemoMap& memo_map() {
  static auto* memo = new MemoMap();
  return *memo;
}

// For example, kind f, length 1024 and the float placeholder give "twf_1024_1_4". The longest
// possible result is 57 characters, which fits the buffer with its terminator.
std::string twiddle_name(char kind, int n_fft, size_t count, size_t elem) {
  char name[64];
  std::snprintf(name, sizeof name, "tw%c_%d_%zu_%zu", kind, n_fft, count, elem);
  return name;
}

// A twiddle table of `count` entries in double, one placeholder in float.
void twiddle_need(cpu::MemoryNeed& dev, char kind, int n, size_t count, bool dbl) {
  // Must agree with twiddle_table on name and size: 513 double entries are 513 * 2 * 8 = 8208
  // bytes, the float placeholder is 1 * 2 * 4 = 8.
  const size_t c = dbl ? count : 1, elem = dbl ? 8 : 4;
  add_table_need(dev, "twiddle table (bytes) =", twiddle_name(kind, n, c, elem), c * 2 * elem);
}

}  // namespace

int current_device() {
  CUdevice dev = 0;
  ORVANE_CHECK(cuCtxGetDevice(&dev));
  return static_cast<int>(dev);
}

// The lock is held from the search through the upload, so two threads asking for the same bytes
// get one table. Other bytes under a known name are appended as a further entry.
CUdeviceptr cached_table(const std::string& key, const void* data, size_t bytes) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  // This creates an empty list for a new name. If the upload throws, the list stays empty and the
  // next call is simply another miss.
  auto& list = named_tables()[{current_device(), key}];
  for (const auto& s : list)
    if (same(s, data, bytes)) return s.p;
  const CUdeviceptr p = upload_table(data, bytes, "cuMemcpyHtoD(p, data, bytes)");
  list.push_back({copy_bytes(data, bytes), p});
  return p;
}

namespace detail {

using BuiltMap = std::map<std::tuple<int, std::string, std::string>, BuiltTable>;

BuiltMap& built_tables() {
  static auto* m = new BuiltMap();
  return *m;
}

// The returned pointer survives later insertions, since std::map does not move its nodes.
const BuiltTable* built_find(const char* kind, const std::string& key) {
  auto& m = built_tables();
  auto it = m.find({current_device(), kind, key});
  return it == m.end() ? nullptr : &it->second;
}

// Call only after built_find missed, under the same hold of g_mu: emplace leaves an existing entry
// untouched, and the table uploaded here would then not be recorded.
CUdeviceptr built_put(const char* kind, const std::string& key, const void* data, size_t bytes,
                      const std::vector<int64_t>& shape, const void* source, size_t source_bytes) {
  BuiltTable t;
  t.shape = shape;
  t.source = copy_bytes(source, source_bytes);
  t.p = upload_table(data, bytes, "cuMemcpyHtoD(p, vec.data(), vec.size() * sizeof(vec[0]))");
  const CUdeviceptr p = t.p;
  built_tables().emplace(std::make_tuple(current_device(), std::string(kind), key), std::move(t));
  return p;
}

void built_mismatch(const std::string& key) {
  throw std::invalid_argument("device table '" + key +
                              "' was built from other data: a plan key stands for one set of "
                              "arrays, use a new plan key for a changed filter, basis or class map");
}

}  // namespace detail

// With no content, entries match on the key alone, so the key has to identify the table by itself.
CUdeviceptr memo_ptr(uint64_t key, const std::function<CUdeviceptr()>& build) {
  return memo_ptr(key, nullptr, 0, build);
}

CUdeviceptr memo_ptr(uint64_t key, const void* content, size_t content_bytes,
                     const std::function<CUdeviceptr()>& build) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  // Asking first keeps the [] lookup below from creating an empty list on a miss.
  if (memo_holds(key, content, content_bytes)) {
    for (const auto& s : memo_map()[{current_device(), key}])
      if (same(s, content, content_bytes)) return s.p;
  }
  const CUdeviceptr p = build();  // may take g_mu again (recursive)
  // Recorded only after build() has returned, so a build that throws leaves no entry and is
  // retried by the next call.
  memo_map()[{current_device(), key}].push_back({copy_bytes(content, content_bytes), p});
  return p;
}

bool memo_holds(uint64_t key, const void* content, size_t content_bytes) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  const auto it = memo_map().find({current_device(), key});
  if (it == memo_map().end()) return false;
  for (const auto& s : it->second)
    if (same(s, content, content_bytes)) return true;
  return false;
}

void add_table_need(cpu::MemoryNeed& dev, const char* what, const std::string& name, size_t bytes) {
  {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    // find instead of [] keeps counting free of side effects on the cache.
    const auto it = named_tables().find({current_device(), name});
    // Names that fix their content hold it when the size matches.
    if (it != named_tables().end())
      for (const auto& s : it->second)
        if (s.content.size() == bytes) return;
  }
  dev.add_once(name, what, dev_block_bytes(bytes));
}

// Each complex entry is two adjacent T values, hence the factor 2 in the byte count.
template <typename T>
CUdeviceptr twiddle_table(const std::vector<std::complex<T>>& tw, int n_fft, char kind) {
  return cached_table(twiddle_name(kind, n_fft, tw.size(), sizeof(T)), tw.data(), tw.size() * 2 * sizeof(T));
}

template <typename T>
CUdeviceptr fft_lut(int D, int rader_p) {
  if (D < 0) throw std::invalid_argument("fft_lut: D must not be negative, got " + std::to_string(D));
  const uint64_t key = KeyFold(35)(D)(sizeof(T))(102)(rader_p).h;
  // The table name carries D and the entry count but not rader_p. Tables of equal name and
  // different primes are still kept apart, because cached_table compares their bytes.
  return twiddle_memo<T>(key, 'f', D, rader_p, [&] { return full_twiddles<double>(D, rader_p); });
}

template <typename T>
std::vector<std::complex<T>> stft_host_twiddles(int n_fft) {
  if constexpr (sizeof(T) == 4) {
    return std::vector<std::complex<T>>(1);
  } else {
    // Powers of two have a layout of their own here, which the inverse below does not use.
    // stft_twiddle_count makes the same choice and has to change together with this line.
    if (is_pow2(n_fft)) return pow2_twiddles<double>(n_fft);
    const auto [D, p] = full_layout(n_fft);
    return full_twiddles<double>(D, p);
  }
}

template <typename T>
std::vector<std::complex<T>> istft_host_twiddles(int n_fft) {
  if constexpr (sizeof(T) == 4) {
    return std::vector<std::complex<T>>(1);
  } else {
    const auto [D, p] = full_layout(n_fft);
    return full_twiddles<double>(D, p);
  }
}

void fft_lut_need(cpu::MemoryNeed& dev, int D, int rader_p, bool dbl) {
  twiddle_need(dev, 'f', D, full_twiddle_count(D, rader_p), dbl);
}

size_t stft_twiddle_count(int n_fft, bool dbl) {
  if (!dbl) return 1;
  const auto [D, p] = full_layout(n_fft);
  return is_pow2(n_fft) ? pow2_twiddle_count(n_fft) : full_twiddle_count(D, p);
}

size_t istft_twiddle_count(int n_fft, bool dbl) {
  if (!dbl) return 1;
  const auto [D, p] = full_layout(n_fft);
  return full_twiddle_count(D, p);
}

// The count is always asked for as double, because twiddle_need itself replaces it with 1 for
// float.
void stft_lut_need(cpu::MemoryNeed& dev, int n_fft, bool dbl) {
  twiddle_need(dev, 's', n_fft, stft_twiddle_count(n_fft, true), dbl);
}

void istft_lut_need(cpu::MemoryNeed& dev, int n_fft, bool dbl) {
  twiddle_need(dev, 'i', n_fft, istft_twiddle_count(n_fft, true), dbl);
}

// The adjoint uses D = 2 * n_fft for both parities: n_fft = 400 gives 800, where full_layout gives
// 400.
void adjoint_lut_need(cpu::MemoryNeed& dev, int n_fft, bool dbl) {
  twiddle_need(dev, 'a', n_fft, full_twiddle_count(2 * n_fft, codegen::rader_prime_of(n_fft)), dbl);
}

// The range check precedes everything else because an odd length is doubled in int arithmetic
// later. The Rader prime follows from n_fft, so the memo content holds 0 in its place.
template <typename T>
CUdeviceptr stft_lut(int n_fft) {
  check_n_fft(n_fft, "stft_lut");
  const uint64_t key = KeyFold(33)(n_fft)(sizeof(T))(115).h;
  return twiddle_memo<T>(key, 's', n_fft, 0, [&] { return stft_host_twiddles<double>(n_fft); });
}

template <typename T>
CUdeviceptr istft_lut(int n_fft) {
  check_n_fft(n_fft, "istft_lut");
  const uint64_t key = KeyFold(34)(n_fft)(sizeof(T))(105).h;
  return twiddle_memo<T>(key, 'i', n_fft, 0, [&] { return istft_host_twiddles<double>(n_fft); });
}

template <typename T>
CUdeviceptr adjoint_lut(int n_fft) {
  check_n_fft(n_fft, "adjoint_lut");
  // Starts from the same seed as fft_lut; should two keys ever coincide, the letter in the memo
  // content still separates the entries.
  const uint64_t key = KeyFold(35)(n_fft)(sizeof(T))(97).h;
  return twiddle_memo<T>(key, 'a', n_fft, 0, [&] {
    return full_twiddles<double>(2 * n_fft, codegen::rader_prime_of(n_fft));
  });
}

namespace {

template <typename T>
const char* dct_kind() {
  return sizeof(T) == 8 ? "dct8" : "dct4";
}

template <typename T>
std::string dct_name(int n_out, int n_in, double lifter) {
  return "dct_" + std::to_string(n_out) + "_" + std::to_string(n_in) + "_" + eps_key(lifter) + "_" +
         std::to_string(sizeof(T));
}

}  // namespace

// The name fixes the matrix completely, so a hit is returned without comparing values, and
// dct_rows runs only on a miss.
template <typename T>
CUdeviceptr dct_table_for(int n_out, int n_in, double lifter) {
  return cached_table_build(dct_kind<T>(), dct_name<T>(n_out, n_in, lifter),
                            [&] { return dct_rows<T>(n_out, n_in, lifter); });
}

template <typename T>
bool dct_table_built(int n_out, int n_in, double lifter) {
  // built_find does no locking of its own and expects g_mu to be held.
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  return detail::built_find(dct_kind<T>(), dct_name<T>(n_out, n_in, lifter)) != nullptr;
}

template <typename T>
void dct_table_need(cpu::MemoryNeed& dev, int n_out, int n_in, double lifter) {
  if (dct_table_built<T>(n_out, n_in, lifter)) return;
  // The kind is put before the name because DCT tables live in the builder cache, apart from the
  // named tables. A 13 x 40 float matrix counts as 13 * 40 * 4 = 2080 bytes before rounding to a
  // pool block; negative dimensions count as 0 so that the cast cannot wrap.
  dev.add_once(std::string(dct_kind<T>()) + dct_name<T>(n_out, n_in, lifter), "DCT table (bytes) =",
               dev_block_bytes(static_cast<size_t>(n_out > 0 ? n_out : 0) * static_cast<size_t>(n_in > 0 ? n_in : 0) *
                               sizeof(T)));
}

template CUdeviceptr twiddle_table<float>(const std::vector<std::complex<float>>&, int, char);
template CUdeviceptr twiddle_table<double>(const std::vector<std::complex<double>>&, int, char);
#define ORVANE_TABLES_INSTANTIATE(T)                 \
  template CUdeviceptr fft_lut<T>(int, int);         \
  template std::vector<std::complex<T>> stft_host_twiddles<T>(int);  \
  template std::vector<std::complex<T>> istft_host_twiddles<T>(int); \
  template CUdeviceptr stft_lut<T>(int);             \
  template CUdeviceptr istft_lut<T>(int);            \
  template CUdeviceptr adjoint_lut<T>(int);          \
  template CUdeviceptr dct_table_for<T>(int, int, double);   \
  template bool dct_table_built<T>(int, int, double);        \
  template void dct_table_need<T>(cpu::MemoryNeed&, int, int, double);
ORVANE_TABLES_INSTANTIATE(float)
ORVANE_TABLES_INSTANTIATE(double)
#undef ORVANE_TABLES_INSTANTIATE

}  // namespace orvane::cuda
