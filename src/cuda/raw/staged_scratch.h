// The scratch of the staged frame routes (STFT, mel, inverse STFT and the
// adjoints that reuse them): rows = batch x frames rows of n_fft values of
// T and their spectra, with one batched FFT between them -- a complex FFT of
// n_fft / 2 points for the even members (spectra of n_fft / 2 complex
// values), a real FFT of n_fft points for the odd ones (n_fft / 2 + 1 bins).
// The drivers allocate these sizes and count them, with the FFT's own work,
// before they allocate, so the count cannot drift from the allocations.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bindings/memory_need.h"

namespace orvane::cuda {

// batch x frames, saturated at the largest int64 (a count that large is
// refused, never allocated).
int64_t staged_rows(int64_t batch, int64_t frames);

struct StagedScratch {
  const char* op = "";  // names sizes that overflow and the refusal
  int64_t rows = 0;
  int n_fft = 0;
  bool half = false;    // even member: complex FFT of n_fft / 2 points
  bool dbl = false;     // T is double
  bool inverse = false; // the FFT's direction
  int dev_id = 0;

  size_t frames_bytes() const;   // rows x n_fft values of T
  size_t spectra_bytes() const;  // rows x the FFT's complex values
  size_t bins_bytes() const;     // rows x (n_fft / 2 + 1) values of T (mel)

  // Adds the frames, the spectra, the bins when `with_bins`, and the FFT's
  // work and tables (with the even member's split twiddles) to the host and
  // device counts.
  void add_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, bool with_bins) const;
  // Refuses with MemoryError (naming op) what this process or the current
  // device cannot hold now.
  void check(bool with_bins) const;
};

// The scratch of each staged route, for its driver and for the callers that
// count it first: B items of nf frames of T = double (dbl) or float.  The
// STFT's even member packs a frame as n_fft / 2 complex points; odd frames
// take all n_fft.
StagedScratch stft_staged_scratch(const char* op, bool odd_frames, int n_fft, int64_t B, int nf, bool dbl,
                                  int dev_id);
StagedScratch mel_staged_scratch(const char* op, int n_fft, int64_t B, int nf, bool dbl, int dev_id);
StagedScratch istft_staged_scratch(const char* op, int n_fft, int64_t B, int nf, bool dbl, int dev_id);

}  // namespace orvane::cuda
