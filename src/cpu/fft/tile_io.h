// Transposes between batch rows and the lane planes of the tile engine
// (point k of lane v at index k*V + v; V is 4 or 8 for double, 8 or 16 for
// float, the lanes of a whole or of half a lane vector). Rows are given by pointer, one per
// lane, so that callers can map lanes to any rows (repeated rows for partial
// groups).
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>

namespace orvane::cpu_engine::tile {

// Complex rows rp[0..V-1] of n points into the planes (ar, ai).
template <int V>
void gather_complex(const std::complex<double>* const* rp, int n, double* ar, double* ai);
template <int V>
void gather_complex(const std::complex<float>* const* rp, int n, float* ar, float* ai);

// Real rows rp[0..V-1] of n values into the plane a.
template <int V>
void gather_real(const double* const* rp, int n, double* a);
template <int V>
void gather_real(const float* const* rp, int n, float* a);

// The same transpose into decimated order: point k of the rows goes to
// a + ((k % r) * q + k / r) * V, subsequence k % r's plane of q points, so a
// row splits into its r decimated subsequences on the way in.
template <int V>
void gather_real_decimated(const double* const* rp, int n, int r, int q, double* a);
template <int V>
void gather_real_decimated(const float* const* rp, int n, int r, int q, float* a);

// Lanes v < nv of (rr, ri) to complex rows: rows[v][k] = (sr*rr, si*ri).
// With nt every 64-bit word goes out with MOVNTI; the caller fences.
template <int V>
void scatter_complex(const double* rr, const double* ri, std::complex<double>* const* rows,
                     int nv, int n, double sr, double si, bool nt);
template <int V>
void scatter_complex(const float* rr, const float* ri, std::complex<float>* const* rows, int nv,
                     int n, float sr, float si, bool nt);

// Lanes v < nv of the plane a to real rows: rows[v][k] = s*a[k*V + v].
template <int V>
void scatter_real(const double* a, double* const* rows, int nv, int n, double s);
template <int V>
void scatter_real(const float* a, float* const* rows, int nv, int n, float s);

// The same from decimated order: point k of the rows from
// a + ((k % r) * q + k / r) * V (see gather_real_decimated).
template <int V>
void scatter_real_decimated(const double* a, int r, int q, double* const* rows, int nv, int n,
                            double s);
template <int V>
void scatter_real_decimated(const float* a, int r, int q, float* const* rows, int nv, int n,
                            float s);

// Copies `bytes` (a multiple of 8) from src to dst; with nt as non-temporal
// stores (whole 32-byte vectors where dst allows). The caller fences.
void copy_block(const void* src, void* dst, size_t bytes, bool nt);

// Touches the first `bytes` (at most 16 KiB) after p so that the next group's
// loads do not wait on memory one after the other.
void prefetch_block(const void* p, int64_t bytes);

}  // namespace orvane::cpu_engine::tile
