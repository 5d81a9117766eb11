#pragma once
// Test images made by code: deterministic for a given seed on every platform.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/foundation/bytes.hpp"
#include "core/media/image.hpp"

namespace lumitra::test {

// A photograph-like RGB image: smooth colour gradients and low-frequency waves, a dozen
// overlapping filled shapes with soft edges, and mild per-pixel noise. Shapes are placed in
// fractions of the size, so one seed at two sizes shows the same scene. Different seeds give
// unrelated scenes.
RgbImage photo_like(int width, int height, std::uint64_t seed);

// photo_like with patches of fine, colourful texture (foliage, fabric, gravel in colour): each
// pixel's red, green and blue vary on their own from one pixel to the next, the detail that
// ordinary JPEG encoders halve (4:2:0) and spread again.
RgbImage textured_photo(int width, int height, std::uint64_t seed);

// Every pixel the same colour.
RgbImage uniform_image(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Deterministic pseudo-random bytes (splitmix64), for noise images and corrupt data.
Bytes random_bytes(std::size_t count, std::uint64_t seed);
RgbImage noise_image(int width, int height, std::uint64_t seed);

// A real baseline JPEG of `image` whose frame header is rewritten to claim another size: the
// header of a huge picture with the data of a small one.
Bytes jpeg_claiming(const RgbImage& image, std::uint16_t width, std::uint16_t height);

// Writes bytes to a file (binary), replacing it.
void write_bytes(const std::filesystem::path& path, ByteView data);

}  // namespace lumitra::test
