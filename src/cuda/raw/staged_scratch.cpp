/*
 * Sizes the buffers that staged frame transforms put between framing, FFT and output, and counts
 * them together with the FFT's own work. The three factories fill a StagedScratch; its byte
 * methods serve allocation, while add_need and check serve the count made beforehand. Both sides
 * must use the same element counts, so a change to one belongs in the other.
 */
#include "cuda/raw/staged_scratch.h"

#include <cstdint>

#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/raw/fft_work.h"
#include "cuda/tables.h"

namespace orvane::cuda {

namespace {

// For n_fft = 512 this is 256 values on the half route and 257 on the real one.
int64_t spectrum_values(const StagedScratch& s) { return s.half ? s.n_fft / 2 : s.n_fft / 2 + 1; }

}  // namespace

int64_t staged_rows(int64_t batch, int64_t frames) {
  int64_t rows = 0;
  if (__builtin_mul_overflow(batch, frames, &rows)) return INT64_MAX;
  return rows;
}

// The cast widens n_fft before the multiplication, so the row size cannot overflow int.
size_t StagedScratch::frames_bytes() const {
  return checked_size(rows, static_cast<int64_t>(n_fft) * (dbl ? 8 : 4), op, "scratch size");
}

// A complex value takes two reals. On the half route the total equals frames_bytes: 512 floats and
// 256 complex floats are both 2048 bytes a row.
size_t StagedScratch::spectra_bytes() const {
  return checked_size(rows, spectrum_values(*this) * (dbl ? 16 : 8), op, "scratch size");
}

size_t StagedScratch::bins_bytes() const {
  return checked_size(rows, static_cast<int64_t>(n_fft / 2 + 1) * (dbl ? 8 : 4), op, "scratch size");
}

void StagedScratch::add_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, bool with_bins) const {
  const size_t es = dbl ? 8 : 4;
  dev.add("frames (batch x frames, n_fft) =", {rows, n_fft}, es);
  dev.add("frame spectra (batch x frames, bins) =", {rows, spectrum_values(*this)}, 2 * es);
  if (with_bins) dev.add("bin powers (batch x frames, n_fft / 2 + 1) =", {rows, n_fft / 2 + 1}, es);
  // The half route runs a complex FFT, so its split or pack table is counted separately here.
  if (half) {
    fft_lut_need(dev, n_fft, 0, dbl);  // the split's (the pack's) twiddles
    fft_add_work_need(host, dev, rows, n_fft / 2, dbl, inverse, dev_id);
  } else
    real_fft_add_work_need(host, dev, rows, n_fft, dbl, inverse, dev_id);
}

// The initializer is positional: half, dbl and inverse are adjacent bools, and swapping them would
// still compile. Here `half` follows the caller's odd_frames, not the parity of n_fft as in the
// two factories below.
StagedScratch stft_staged_scratch(const char* op, bool odd_frames, int n_fft, int64_t B, int nf, bool dbl,
                                  int dev_id) {
  return {op, staged_rows(B, nf), n_fft, !odd_frames, dbl, false, dev_id};
}

StagedScratch mel_staged_scratch(const char* op, int n_fft, int64_t B, int nf, bool dbl, int dev_id) {
  return {op, staged_rows(B, nf), n_fft, n_fft % 2 == 0, dbl, false, dev_id};
}

StagedScratch istft_staged_scratch(const char* op, int n_fft, int64_t B, int nf, bool dbl, int dev_id) {
  return {op, staged_rows(B, nf), n_fft, n_fft % 2 == 0, dbl, true, dev_id};
}

void StagedScratch::check(bool with_bins) const {
  cpu::MemoryNeed host(op), dev(op, kDeviceGranule);
  add_need(host, dev, with_bins);
  check_host_and_device_need(host, dev);
}

}  // namespace orvane::cuda
