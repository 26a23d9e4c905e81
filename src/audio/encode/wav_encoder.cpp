/*
 * Turns interleaved float samples into a WAV image, in a file or in memory. The constructor checks
 * the parameters and puts down a header for zero data bytes; write converts each block to the
 * subtype and hands it to put, which appends it to memory or buffers it for the file; finish pads
 * the data and overwrites the header. The running count data_bytes_ ties these together, because
 * header derives both size fields from it. Once the output is given up, failed_ makes later write
 * and finish calls throw.
 */
#include "audio/encode/wav_encoder.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "audio/error.h"
#include "audio/path_check.h"

namespace orvane::audio {
namespace {

[[noreturn]] void fail(const std::string& msg) { detail::fail("wav-write", msg); }

// 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header; the samples follow
// directly.
constexpr size_t kHeaderBytes = 44;
constexpr size_t kFileBuffer = 1 << 20;

void put_u16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped; EINTR means
// nothing was taken, and the same range is retried.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Writes at an explicit offset, which must advance together with p; the descriptor's own position
// stays where it was.
bool pwrite_all(int fd, const uint8_t* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t k = ::pwrite(fd, p, n, at);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    at += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

void wav_to_s16(const float* in, size_t n, int16_t* out) {
  for (size_t i = 0; i < n; ++i) {
    // 0.5 gives 16383.5 and is stored as 16383; -1.0 gives -32767, so only input below -1.0
    // reaches -32768.
    float s = in[i] * 32767.0f;
    // NaN is the one value unequal to itself. It must go before the clamps, whose comparisons it
    // would pass, because converting it to an integer is undefined.
    s = s != s ? 0.0f : s;
    s = s < -32768.0f ? -32768.0f : s;
    s = s > 32767.0f ? 32767.0f : s;
    out[i] = static_cast<int16_t>(static_cast<int32_t>(s));
  }
}

void wav_to_s24(const float* in, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    double s = static_cast<double>(in[i]) * 8388607.0;
    s = s != s ? 0.0 : s;
    s = s < -8388608.0 ? -8388608.0 : s;
    s = s > 8388607.0 ? 8388607.0 : s;
    const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(s));
    // Low byte first: 0.5 becomes 4194303, or 0x3FFFFF, stored as FF FF 3F.
    out[3 * i] = static_cast<uint8_t>(v);
    out[3 * i + 1] = static_cast<uint8_t>(v >> 8);
    out[3 * i + 2] = static_cast<uint8_t>(v >> 16);
  }
}

void wav_to_s32(const float* in, size_t n, int32_t* out) {
  for (size_t i = 0; i < n; ++i) {
    // The work is done in double because float cannot hold 2147483647: it would round to
    // 2147483648, and the clamp would let through a value that overflows int32_t.
    double s = static_cast<double>(in[i]) * 2147483647.0;
    s = s != s ? 0.0 : s;
    s = s < -2147483648.0 ? -2147483648.0 : s;
    s = s > 2147483647.0 ? 2147483647.0 : s;
    out[i] = static_cast<int32_t>(s);
  }
}

WavWriter::WavWriter(const std::string& path, int channels, int samplerate,
                     const std::string& subtype, bool mem, uint64_t max_data_bytes)
    : ch_(channels), sr_(samplerate), mem_(mem), path_(path), max_data_(max_data_bytes) {
  if (channels < 1 || samplerate < 1) fail("bad parameters");
  const std::string st = subtype.empty() ? "PCM_16" : subtype;
  if (st == "PCM_16") {
    bits_ = 16;
  } else if (st == "PCM_24") {
    bits_ = 24;
  } else if (st == "PCM_32") {
    bits_ = 32;
  } else if (st == "FLOAT") {
    bits_ = 32;
    is_float_ = true;
  } else {
    fail("unknown subtype '" + st + "' (PCM_16|PCM_24|PCM_32|FLOAT)");
  }
  // The block align field is 16 bits wide.
  if (static_cast<int64_t>(channels) * (bits_ / 8) > 0xFFFF) fail("bad parameters");
  if (!mem_) {
    check_path(path);
    if (!file_.create(path))
      fail("cannot open " + path + (file_.reason().empty() ? "" : ": " + file_.reason()));
    bytes_.reserve(kFileBuffer);
  }
  // The sizes are filled in by finish.
  const std::vector<uint8_t> h = header();
  if (mem_) {
    bytes_.assign(h.begin(), h.end());
  } else if (!write_all(file_.fd(), h.data(), h.size())) {
    file_.discard();
    fail("cannot open " + path);
  }
  open_ = true;
}

// Destroying a writer that was neither finished nor abandoned commits what it has so far. Errors
// are swallowed here, as a destructor must not throw, so a caller who needs to see them calls
// finish first.
WavWriter::~WavWriter() {
  try {
    finish();
  } catch (...) {
  }
}

std::vector<uint8_t> WavWriter::header() const {
  std::vector<uint8_t> h(kHeaderBytes);
  uint8_t* p = h.data();
  const uint32_t block = static_cast<uint32_t>(ch_) * static_cast<uint32_t>(bits_ / 8);
  // The pad byte counts in the RIFF size but not in the data size: 9 data bytes give 36 + 9 + 1 =
  // 46 and 9.
  const uint64_t pad = data_bytes_ & 1;
  std::memcpy(p, "RIFF", 4);
  put_u32(p + 4, static_cast<uint32_t>(36 + data_bytes_ + pad));
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_u32(p + 16, 16);
  put_u16(p + 20, is_float_ ? 3 : 1);
  put_u16(p + 22, static_cast<uint32_t>(ch_));
  put_u32(p + 24, static_cast<uint32_t>(sr_));
  put_u32(p + 28, static_cast<uint32_t>(static_cast<uint64_t>(sr_) * block));
  put_u16(p + 32, block);
  put_u16(p + 34, static_cast<uint32_t>(bits_));
  std::memcpy(p + 36, "data", 4);
  put_u32(p + 40, static_cast<uint32_t>(data_bytes_));
  return h;
}

void WavWriter::flush_file() {
  if (bytes_.empty()) return;
  const bool ok = write_all(file_.fd(), bytes_.data(), bytes_.size());
  // Emptied even on failure, so the same bytes are never sent twice; clear keeps the capacity for
  // the next blocks.
  bytes_.clear();
  if (!ok) fail("short write");
}

void WavWriter::put(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (mem_) {
    bytes_.insert(bytes_.end(), p, p + n);
    return;
  }
  if (bytes_.size() + n <= kFileBuffer) {
    bytes_.insert(bytes_.end(), p, p + n);
    return;
  }
  // Older bytes must reach the file before this block, or the samples would be out of order. A
  // block of at least the buffer's size then skips the buffer.
  flush_file();
  if (n >= kFileBuffer) {
    if (!write_all(file_.fd(), p, n)) fail("short write");
  } else {
    bytes_.insert(bytes_.end(), p, p + n);
  }
}

void WavWriter::give_up() {
  failed_ = finished_ = true;
  file_.discard();
  // Swapping with an empty vector releases the memory, which clear would keep.
  std::vector<uint8_t>().swap(bytes_);
}

void WavWriter::gave_up() const {
  fail(mem_ ? std::string("an earlier write failed; nothing was written")
            : "an earlier write failed; " + path_ + " was not written");
}

void WavWriter::write(const float* in, int64_t frames) {
  if (failed_) gave_up();
  if (!open_ || finished_) fail("write after close");
  if (frames <= 0) return;
  const size_t n = static_cast<size_t>(frames) * static_cast<size_t>(ch_);
  const uint64_t bytes = static_cast<uint64_t>(n) * static_cast<uint64_t>(bits_ / 8);
  // The first test keeps the sum in the second from wrapping. A refused block changes nothing, so
  // the writer can still take a smaller one or be finished.
  if (bytes > max_data_ || data_bytes_ + bytes > max_data_)
    fail("data exceeds the 4 GiB size limit of a WAV file");
  try {
    if (is_float_) {
      put(in, n * sizeof(float));
    } else if (bits_ == 16) {
      // The scratch buffers only grow, so blocks of equal size allocate once.
      if (q16_.size() < n) q16_.resize(n);
      wav_to_s16(in, n, q16_.data());
      put(q16_.data(), n * sizeof(int16_t));
    } else if (bits_ == 24) {
      if (q24_.size() < 3 * n) q24_.resize(3 * n);
      wav_to_s24(in, n, q24_.data());
      put(q24_.data(), 3 * n);
    } else {
      if (q32_.size() < n) q32_.resize(n);
      wav_to_s32(in, n, q32_.data());
      put(q32_.data(), n * sizeof(int32_t));
    }
  } catch (...) {
    // Part of the block may have reached the file: it cannot be completed.
    give_up();
    throw;
  }
  // Counted only after the whole block was accepted, since the header's sizes rest on it.
  data_bytes_ += bytes;
}

void WavWriter::finish() {
  if (failed_) gave_up();
  if (!open_ || finished_) return;
  // Set before the work, so that a later abandon does nothing, whether or not this call succeeds.
  finished_ = true;
  const uint8_t zero = 0;
  if (mem_) {
    if (data_bytes_ & 1) bytes_.push_back(zero);
    const std::vector<uint8_t> h = header();
    std::memcpy(bytes_.data(), h.data(), h.size());
    return;
  }
  try {
    // RIFF chunks are padded to an even length. The byte goes through put directly, leaving
    // data_bytes_ at the true sample size.
    if (data_bytes_ & 1) put(&zero, 1);
    flush_file();
  } catch (...) {
    give_up();
    throw;
  }
  const std::vector<uint8_t> h = header();
  if (!pwrite_all(file_.fd(), h.data(), h.size(), 0)) {
    give_up();
    fail("short write");
  }
  std::vector<uint8_t>().swap(bytes_);
  // On failure commit has already removed the temporary file, so marking the writer failed is
  // enough.
  if (!file_.commit()) {
    failed_ = true;
    fail("cannot write " + path_);
  }
}

std::vector<uint8_t> WavWriter::take_bytes() {
  // Before finish the header still holds the initial sizes, so nothing is handed out. A second
  // call returns an empty vector, because the swap left bytes_ empty.
  if (!mem_ || !finished_) return {};
  std::vector<uint8_t> out;
  out.swap(bytes_);
  return out;
}

void WavWriter::abandon() {
  if (!open_ || finished_) return;
  finished_ = true;
  file_.discard();
  std::vector<uint8_t>().swap(bytes_);
}

std::unique_ptr<NativeWriter> make_wav_writer(const std::string& path, int channels,
                                              int samplerate, const std::string& subtype) {
  return std::make_unique<WavWriter>(path, channels, samplerate, subtype, false);
}

std::unique_ptr<NativeWriter> make_wav_writer_mem(int channels, int samplerate,
                                                  const std::string& subtype) {
  return std::make_unique<WavWriter>(std::string(), channels, samplerate, subtype, true);
}

}  // namespace orvane::audio
