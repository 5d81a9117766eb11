#pragma once
// Decoded rasters and the image-library operations the system relies on.
//
// Decoding is done by libvips for JPEG, PNG, WebP and TIFF and by OpenCV for BMP; every other
// format is unreachable (other libvips loaders are blocked process-wide). Every decode is
// bounded by a process-wide pixel guard (width x height); the size is read from the header
// before any pixel is decoded.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/bytes.hpp"
#include "core/foundation/raster.hpp"

namespace lumitra {

// The default process-wide decompression guard, in pixels (width x height).
inline constexpr std::int64_t DEFAULT_MAX_IMAGE_PIXELS = 40'000'000;

// Starts the image libraries once (idempotent, thread-safe) and blocks every libvips loader
// other than JPEG, PNG, WebP and TIFF.
void init_image_library();
// Sets the process-wide decompression guard; decodes of larger images (width x height above
// the figure; equal is accepted) fail with InvalidInput. A figure <= 0: InvalidInput.
void set_max_image_pixels(std::int64_t max_pixels);
std::int64_t max_image_pixels();
// Version text of the image libraries ("libvips 8.14.1, OpenCV 4.6.0"), for diagnostics.
std::string image_library_version();

// Reads width and height from the header only; no pixels are decoded and the pixel guard is
// not applied. The format is chosen from the content, never from the name.
// Failures: missing file -> MissingFile; a directory or unreadable file -> SystemError;
// a pipe, socket or device (never waited on), empty, unsupported or malformed content ->
// InvalidInput.
ImageSize read_image_size(const std::filesystem::path& path);
ImageSize read_image_size(ByteView data);

// Decodes to 8-bit RGB: an alpha band is dropped (colours kept as stored, not composited),
// grey is expanded, palettes resolved, 16-bit samples keep their high byte, CMYK and other
// colour spaces go through libvips' conversion; ICC profiles of RGB/grey images are ignored.
// `apply_orientation` turns/flips by the EXIF orientation tag. Safe to call from several
// threads. Failures as read_image_size, plus InvalidInput when the pixel guard is exceeded
// (checked from the header, before any pixel is decoded) and for truncated or damaged data
// (JPEG data libjpeg only warns about is decoded as libjpeg recovers it, except scan data that
// ends before the picture does). A JPEG that ends before its end-of-image marker, has more than
// 500 scans, or whose scan data ends early, is refused before decoding; other damage is found
// while decoding, before a raster of the whole picture has been filled.
RgbImage decode_image(const std::filesystem::path& path, bool apply_orientation = false);
RgbImage decode_image(ByteView data, bool apply_orientation = false);

// The size an image of a given (upright) size is reduced to; nullopt keeps it as it is.
using ReducedSize = std::function<std::optional<ImageSize>(ImageSize)>;
// resize_lanczos(decode_image(path, apply_orientation), ...) to the size `target` gives for
// the decoded size (or the decoded image when it gives none): the same bytes and the same
// failures, but the reduction works on other core(s) while the rows decode.
RgbImage decode_reduced(const std::filesystem::path& path, bool apply_orientation,
                        const ReducedSize& target);

// 8-bit BT.601 luma, (19595 R + 38470 G + 7471 B + 32768) >> 16: the bytes of Pillow's
// convert("L").
GrayImage to_luma(const RgbImage& image);

// Lanczos-3 resampling to exactly width x height, aspect ratio not kept, by the resampler of
// core/resample.hpp: separable, antialiased (the kernel widens with the reduction, so every
// input pixel counts), bytes identical to Pillow's resize with LANCZOS, for reductions and
// enlargements alike. Non-positive sizes: InvalidInput.
GrayImage resize_lanczos(const GrayImage& image, int width, int height);
// The same for the box of `image` (as if cropped first), without copying the box.
GrayImage resize_lanczos(const GrayImage& image, const PixelBox& box, int width, int height);
RgbImage resize_lanczos(const RgbImage& image, int width, int height);

// The box from (left, top) inclusive to (right, bottom) exclusive; must lie inside the image.
RgbImage crop(const RgbImage& image, int left, int top, int right, int bottom);
GrayImage crop(const GrayImage& image, int left, int top, int right, int bottom);

// Shrinks (never enlarges) to fit inside max_width x max_height, aspect ratio kept: the
// limiting side becomes the box side, the other is rounded (halves to even), at least 1.
// Filtered bicubically, with bytes identical to Pillow's resize with BICUBIC.
RgbImage fit_within(const RgbImage& image, int max_width, int max_height);

// How a JPEG encoding samples chroma: 4:2:0 at every quality (web previews), or as the image
// library chooses by default (full-resolution chroma from quality 90 up, 4:2:0 below; Twins).
enum class JpegChroma { Subsampled420, LibraryDefault };

// Baseline JPEG, optimised Huffman tables, no metadata or profile, chroma as asked.
// write_jpeg creates or truncates the file at its final name, writes exactly the encoded bytes
// and syncs them; on failure SystemError, and the partly written file is removed.
Bytes encode_jpeg(const RgbImage& image, int quality,
                  JpegChroma chroma = JpegChroma::Subsampled420);
void write_jpeg(const RgbImage& image, const std::filesystem::path& path, int quality,
                JpegChroma chroma = JpegChroma::Subsampled420);
// Lossless PNG (for tests and caches).
Bytes encode_png(const RgbImage& image);

// Decodes the file without orientation correction and returns its asset commitment.
std::string image_commitment(const std::filesystem::path& path);

}  // namespace lumitra
