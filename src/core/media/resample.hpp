#pragma once
// Separable resampling of 8-bit rasters and the RGB-to-luma conversion, written so that their
// bytes are identical to those of Pillow (Image.resize with LANCZOS or BICUBIC and default
// arguments; Image.convert("L")). Evidence records made from thumbnails therefore agree
// exactly with records made by an independent Pillow + numpy implementation.
//
// The filter is antialiased: when an axis shrinks by a factor s, the kernel is widened by s,
// so every input pixel is weighted (no box pre-shrink, no point sampling). Per output sample:
// centre (i + 0.5) * s, taps from trunc(centre - support + 0.5) to trunc(centre + support
// + 0.5) clipped to the axis, weights kernel((x - centre + 0.5) / max(s, 1)) normalised to 1
// in double, then fixed point with 22 fraction bits (rounded half away from zero). The
// horizontal pass runs first; each pass adds 2^21, shifts right by 22 and clips to 0..255, so
// the intermediate image is 8-bit as well.
//
// Work is split over the machine's cores for large images and uses AVX2 where the processor
// has it (chosen at run time); every path gives the same bytes. Safe to call from several
// threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/foundation/raster.hpp"

namespace lumitra {

enum class ResampleFilter {
  lanczos3,  // sinc(x) sinc(x / 3) for |x| < 3
  bicubic,   // Keys' cubic convolution with a = -0.5, |x| < 2
};

// An 8-bit raster of `bands` interleaved samples per pixel (1 or 3), rows of `width` pixels
// without padding.
struct RasterView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int bands = 1;
};

// The box of `source` resampled to width x height, as if the box had been cropped first:
// height rows of width * bands bytes. The caller checks that the sizes are positive and the
// box lies inside the raster. An axis that keeps its size is copied, not filtered.
std::vector<std::uint8_t> resample(const RasterView& source, const PixelBox& box, int width,
                                   int height, ResampleFilter filter);

// The same bytes as resample() of the whole raster, for a raster whose rows are still being
// filled from the top while this runs: before reading source rows it calls
// wait_for_rows(n), which returns once rows 0 .. n-1 are in place (or throws, ending the
// work). Each output row waits only for the rows its window reads, so the filtering keeps
// pace with whatever fills the raster. Memory for all rows must exist from the start.
std::vector<std::uint8_t> resample_arriving(const RasterView& source, int width, int height,
                                            ResampleFilter filter,
                                            const std::function<void(int)>& wait_for_rows);

// Y = (19595 R + 38470 G + 7471 B + 32768) >> 16 for `count` interleaved RGB pixels.
void rgb_to_luma(const std::uint8_t* rgb, std::uint8_t* luma, std::size_t count);

namespace detail {
// Whether the AVX2 code may be used (it is by default when the processor has it). Tests turn
// it off to compare the portable code's bytes with it; not meant for anything else.
void set_simd_enabled(bool enabled);
bool simd_available();
// At most this many threads per call (0: as many as pay, up to four). For tests.
void set_thread_limit(int threads);
// The fixed-point weights of every output along an axis, taps in order, as the resampler
// makes them; with `fast_kernel` false only libm's sine is used. For tests.
std::vector<std::int32_t> axis_weights(int in_size, int out_size, ResampleFilter filter,
                                       bool fast_kernel);
// The sine the Lanczos weights start from (fast: the resampler's own). For tests.
double kernel_sine(double y, bool fast);
}  // namespace detail

}  // namespace lumitra
