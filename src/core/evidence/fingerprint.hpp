#pragma once
// Perceptual fingerprints: three small hashes of an image's luma (average, difference and
// DCT-based) and their comparison. Stateless; safe to call from any thread.
//
// A fingerprint record is a JSON object with exactly "phash" (64 bits), "dhash" (240 bits),
// "ahash" (256 bits), "width" and "height", in that order. Each hash is a text of "0"/"1"
// characters, bit i at index i, rows top to bottom, left to right.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/media/image.hpp"

namespace lumitra {

// The fingerprint record of an image. Never fails for a valid image (1 x 1 included).
Json fingerprints(const RgbImage& image);
inline Json image_fingerprint(const RgbImage& image) { return fingerprints(image); }

// The same record computed from an already converted luma plane (identical results), or from
// a box of it as if the box had been cropped from the image first; "width" and "height" are
// the plane's or the box's size.
Json luma_fingerprints(const GrayImage& luma);
Json luma_fingerprints(const GrayImage& luma, const PixelBox& box);

// The single hashes. Each converts the image to luma and makes its own thumbnail.
std::string perceptual_hash(const RgbImage& image, int size = 32, int low_freq_size = 8);
std::string difference_hash(const RgbImage& image, int size = 16);
std::string average_hash(const RgbImage& image, int size = 16);
inline std::string phash(const RgbImage& image) { return perceptual_hash(image); }
inline std::string dhash(const RgbImage& image) { return difference_hash(image); }
inline std::string ahash(const RgbImage& image) { return average_hash(image); }

// Number of positions (characters, i.e. code points) at which the texts differ.
// Texts of different lengths: InvalidInput "Hashes must have equal length".
std::size_t hamming_distance(std::string_view a, std::string_view b);
// 0.0 for different lengths, 1.0 for two empty texts, else 1 - distance / length.
double hash_similarity(std::string_view a, std::string_view b);

// Mean hash similarity over "phash", "dhash", "ahash" present in both records; 0.0 when none
// is shared. A shared key whose value is not a text in both records counts 0.0. Records that
// are not objects have no keys. Never throws.
double similarity(const Json& reference, const Json& candidate);
inline double fingerprint_similarity(const Json& reference, const Json& candidate) {
  return similarity(reference, candidate);
}

// Whether a record shows no structure at the fingerprint's resolution: its aHash is made only of
// "1" characters, which happens exactly when the 16 x 16 thumbnail is uniform (a blank picture
// or window, or one whose noise is too faint to survive the thumbnail). Every uniform thumbnail
// gives the same three hashes, so such records agree with each other whatever they show.
bool is_featureless(const Json& record);

// Similarity as evidence of shared content: `similarity`, except 0.0 when either record is
// featureless. Every image comparison that decides a match (whole picture and windows, in
// verification and in discovery) goes through this one function.
double visual_similarity(const Json& reference, const Json& candidate);

// Decodes the file (no orientation correction) and returns its record. Decoding errors as
// decode_image.
Json fingerprint_file(const std::filesystem::path& path);
// SHA-256 hex of the record written sorted, "," and ":", ASCII-only.
std::string fingerprint_digest(const Json& record);

// Internal steps, exposed for tests and for modules that already hold a luma plane.
namespace detail {
// s x s Lanczos thumbnail of the luma plane (or of a box of it) as floats, row-major (row = y).
std::vector<float> _gray(const GrayImage& luma, const PixelBox& box, int size);
// Orthonormal 2-D DCT-II of an n x m row-major matrix, by matrix products in double.
std::vector<double> _dct_2d(const std::vector<float>& matrix, int n, int m);
std::string _phash_bits(const std::vector<float>& thumb32, int size, int low_freq_size);
std::string _dhash_bits(const std::vector<float>& thumb, int size);
std::string _ahash_bits(const std::vector<float>& thumb, int size);
}  // namespace detail

}  // namespace lumitra
