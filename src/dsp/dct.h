// Liftered orthonormal DCT-II matrices for the cepstra.
#pragma once
#include <vector>

namespace orvane {

// Row-major n_out x n_in matrix: row k holds the orthonormal DCT-II basis
// vector k, multiplied by 1 + (lifter/2) sin(pi (k+1) / lifter) when lifter > 0.
template <typename T>
std::vector<T> dct_rows(int n_out, int n_in, double lifter);

}  // namespace orvane
