// Device tables of a mel filter bank: its compressed rows and per-bin bands
// (see dsp/mel_csr.h), uploaded once per bank content, n_fft, precision,
// half flag and device.
#pragma once
#include <cuda.h>
#include <pybind11/numpy.h>

#include "bindings/memory_need.h"
#include "core/numpy_util.h"

namespace orvane::cuda {

// Device pointers of the seven arrays of a MelCsr: lo, off, b0, b1 hold
// int32; w, w0, w1 hold T, or binary16 patterns for the half float tables.
struct MelTables {
  CUdeviceptr lo = 0, off = 0, w = 0, b0 = 0, b1 = 0, w0 = 0, w1 = 0;
};

// Tables of the dense (n_mels, nb) float64 bank fb (two or more dimensions;
// fewer raise IndexError "invalid axis ...").  n_fft only enters the key and
// the names; half_io selects binary16 weights for T = float.  The reference
// stays valid for the process.  Two banks differing in any weight, or in
// shape, never share tables.
template <typename T>
const MelTables& mel_tables_for(const cpu::RealArrayT<double>& fb, int n_fft, bool half_io);
// Those tables, counted into `dev` unless the current device holds them.
template <typename T>
void mel_tables_need(cpu::MemoryNeed& dev, const cpu::RealArrayT<double>& fb, int n_fft, bool half_io);

// The bank transposed, for gradients: per bin k the bands touching it,
// band[off[k] .. off[k+1]-1] with weights w (T), every non-zero weight kept
// however many bands overlap.  nb + 1 offsets.  Keyed like mel_tables_for.
struct MelBinTables {
  CUdeviceptr off = 0, band = 0, w = 0;
};
template <typename T>
const MelBinTables& mel_bin_tables_for(const cpu::RealArrayT<double>& fb, int n_fft);
// Those tables, counted into `dev` unless the current device holds them.
template <typename T>
void mel_bin_tables_need(cpu::MemoryNeed& dev, const cpu::RealArrayT<double>& fb, int n_fft);

}  // namespace orvane::cuda
