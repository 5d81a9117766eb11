#pragma once
// Orthonormal 8 x 8 DCT-II and its inverse (DCT-III) in single precision, computed by FFTW.
//
// Blocks are 64 floats indexed [row][column]; in the transform, the row index is the vertical
// frequency and the column index the horizontal one. The plans are made once, under a lock, on
// first use; the transforms may then be called from any number of threads at once. Input and
// output may be the same array; neither needs any particular alignment.

#include <string>

namespace lumitra {

void dct8_forward(const float* block, float* coefficients);
void dct8_inverse(const float* coefficients, float* block);

// FFTW's own version text (fftwf_version), for the diagnostics report.
std::string dct_library_version();

}  // namespace lumitra
