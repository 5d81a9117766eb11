#pragma once
// Inner loops of the resampler (resample.cpp), one set in portable C++ and one for AVX2
// (resample_avx2.cpp). Every set computes the same exact integer sums, so their bytes agree.

#include <cstddef>
#include <cstdint>

namespace lumitra::resample_kernels {

inline constexpr int kPrecisionBits = 22;
// Taps are stored in blocks of this many (zero weights after the last), so vector loops need
// no tail; readers of the pixels behind the padding must be able to read that far.
inline constexpr int kTapBlock = 16;

// The taps of consecutive outputs along one axis. Output i reads `count[i]` inputs from
// `first[i]` on; its weights start at `offset[i]` in the three weight arrays: `w` the fixed-
// point weights, `lo` and `hi` the same split as w = hi * 2^15 + lo (0 <= lo < 2^15) for
// 16-bit multiplies. `hi` is all zero when `narrow` is true.
struct Taps {
  const int* first = nullptr;
  const int* count = nullptr;
  const std::size_t* offset = nullptr;
  const std::int32_t* w = nullptr;
  const std::int16_t* lo = nullptr;
  const std::int16_t* hi = nullptr;
  bool narrow = false;
};

// Rows handed to a horizontal kernel at once (sharing the weights' loads).
inline constexpr int kRowsPerCall = 4;

struct Kernels {
  // Outputs x0..x1-1 of `rows` (1 to kRowsPerCall) rows along `taps`, 1 or 3 bands: row r
  // starts at in + r * in_stride, its output x at out + r * out_stride + x * bands. Each row
  // must be readable up to first + count rounded up to kTapBlock taps, plus 4 bytes for
  // three bands.
  void (*horizontal_gray)(const std::uint8_t* in, std::size_t in_stride, int rows,
                          const Taps& taps, int x0, int x1, std::uint8_t* out,
                          std::size_t out_stride);
  void (*horizontal_rgb)(const std::uint8_t* in, std::size_t in_stride, int rows,
                         const Taps& taps, int x0, int x1, std::uint8_t* out,
                         std::size_t out_stride);
  // One output row: sum over k < n of weight k times row k at i, for i < len, where row k
  // starts at rows + k * stride.
  void (*vertical)(const std::uint8_t* rows, std::size_t stride, int n, const std::int32_t* w,
                   const std::int16_t* lo, const std::int16_t* hi, bool narrow, std::size_t len,
                   std::uint8_t* out);
  void (*luma)(const std::uint8_t* rgb, std::uint8_t* out, std::size_t count);
};

const Kernels& portable_kernels();
// Null when the processor lacks AVX2 or the build has no AVX2 code.
const Kernels* avx2_kernels();

// The shared rounding: add one half, shift out the fraction, clip to a byte. `sum` is the
// exact sum modulo 2^32; it is known to fit in 32 bits.
inline std::uint8_t to_byte(std::uint32_t sum) {
  const auto v = static_cast<std::int32_t>(sum + (1u << (kPrecisionBits - 1))) >> kPrecisionBits;
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline std::uint8_t luma_of(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return static_cast<std::uint8_t>((r * 19595u + g * 38470u + b * 7471u + 0x8000u) >> 16);
}

}  // namespace lumitra::resample_kernels
