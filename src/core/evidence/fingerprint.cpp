/*
 * Reduces a picture's luma to small square thumbnails and turns these into three texts of bits,
 * then compares such texts by the share of equal positions. Pictures, planes and files all end in
 * the same thumbnail and bit steps, so their records are comparable. Record comparison averages
 * over the hashes, and the matching variant first rules out records of uniform thumbnails, which
 * would agree with each other without sharing content. The only state kept between calls is a
 * cosine table for size 32.
 */
#include "core/evidence/fingerprint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <utility>

#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/text.hpp"

namespace lumitra {

namespace detail {

std::vector<float> _gray(const GrayImage& luma, const PixelBox& box, int size) {
  const GrayImage thumb = resize_lanczos(luma, box, size, size);
  return std::vector<float>(thumb.pixels.begin(), thumb.pixels.end());
}

namespace {

// C[x][k] = cos(pi (2x + 1) k / (2n)), row-major n x n.
std::vector<double> dct_basis(int n) {
  std::vector<double> c(static_cast<std::size_t>(n) * n);
  for (int x = 0; x < n; ++x) {
    for (int k = 0; k < n; ++k) {
      c[static_cast<std::size_t>(x) * n + k] =
          std::cos(std::numbers::pi * (2.0 * x + 1.0) * k / (2.0 * n));
    }
  }
  return c;
}

const std::vector<double>& basis_32() {
  // Built on first use and then only read; C++ makes the initialisation of a local static
  // thread-safe.
  static const std::vector<double> basis = dct_basis(32);
  return basis;
}

// (C_n^T M) C_m, scaled to the orthonormal DCT-II, for the first `rows` x `cols` outputs only;
// each output is summed exactly as in the full product.
std::vector<double> dct_block(const std::vector<float>& m, int n, int mm, int rows, int cols) {
  // For size 32 the local table stays empty and the reference below binds to the shared one, so
  // the usual pHash computes no cosines anew. The locals must outlive those references.
  const std::vector<double> cn_local = n == 32 ? std::vector<double>() : dct_basis(n);
  const std::vector<double> cm_local = mm == 32 ? std::vector<double>() : dct_basis(mm);
  const std::vector<double>& cn = n == 32 ? basis_32() : cn_local;
  const std::vector<double>& cm = mm == 32 ? basis_32() : cm_local;
  // t = C_n^T M: rows x mm.
  std::vector<double> t(static_cast<std::size_t>(rows) * mm, 0.0);
  // The transform runs in two passes, first down the columns into t, then along the rows. Limiting
  // k to the wanted rows already here saves work: the standard pHash needs 8 of 32.
  for (int k = 0; k < rows; ++k) {
    for (int y = 0; y < mm; ++y) {
      double sum = 0.0;
      for (int x = 0; x < n; ++x) {
        sum += cn[static_cast<std::size_t>(x) * n + k] * m[static_cast<std::size_t>(x) * mm + y];
      }
      t[static_cast<std::size_t>(k) * mm + y] = sum;
    }
  }
  std::vector<double> d(static_cast<std::size_t>(rows) * cols, 0.0);
  // The factor is 2 / sqrt(n * mm), reduced by sqrt(2) for each zero index. For 32 x 32 that is
  // 1/16 in general and 1/32 for the first coefficient.
  const double scale = 2.0 / std::sqrt(static_cast<double>(n) * mm);
  const double inv_sqrt2 = 1.0 / std::numbers::sqrt2;
  for (int k = 0; k < rows; ++k) {
    for (int l = 0; l < cols; ++l) {
      double sum = 0.0;
      for (int y = 0; y < mm; ++y) {
        sum += t[static_cast<std::size_t>(k) * mm + y] * cm[static_cast<std::size_t>(y) * mm + l];
      }
      double v = sum * scale;
      if (k == 0) v *= inv_sqrt2;
      if (l == 0) v *= inv_sqrt2;
      d[static_cast<std::size_t>(k) * cols + l] = v;
    }
  }
  return d;
}

// numpy's median: the middle value, or the mean of the two middle values; NaN when empty.
double median(std::vector<double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  // After nth_element everything before mid is no larger than the upper value, so the lower middle
  // is the maximum there. For 4, 1, 3, 2 the two are 3 and 2, and the median is 2.5.
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

}  // namespace

std::vector<double> _dct_2d(const std::vector<float>& matrix, int n, int m) {
  // dct_block indexes the matrix without checks, so a mismatch in size has to be stopped here.
  if (n <= 0 || m <= 0 || matrix.size() != static_cast<std::size_t>(n) * m) {
    throw InvalidInput("DCT input does not match its size");
  }
  return dct_block(matrix, n, m, n, m);
}

std::string _phash_bits(const std::vector<float>& thumb, int size, int low_freq_size) {
  const std::vector<double> block = dct_block(thumb, size, size, low_freq_size, low_freq_size);
  // The first coefficient, which carries the mean brightness, is left out of the median but still
  // gets a bit, so 8 x 8 gives 64 bits. With low_freq_size 1 nothing remains, the median is NaN,
  // the comparison is false and the single bit is "0".
  const double med = median(std::vector<double>(block.begin() + 1, block.end()));
  std::string bits(block.size(), '0');
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] >= med) bits[i] = '1';
  }
  return bits;
}

std::string _dhash_bits(const std::vector<float>& thumb, int size) {
  std::string bits;
  bits.reserve(static_cast<std::size_t>(size) * (size - 1));
  for (int r = 0; r < size; ++r) {
    const float* row = thumb.data() + static_cast<std::size_t>(r) * size;
    // Each row gives one bit fewer than it has pixels, so size 16 makes 16 * 15 = 240 bits. Equal
    // neighbours count as "1", which turns a flat area into a run of ones.
    for (int c = 0; c + 1 < size; ++c) bits += row[c + 1] >= row[c] ? '1' : '0';
  }
  return bits;
}

std::string _ahash_bits(const std::vector<float>& thumb, int size) {
  // The values are whole numbers 0..255, so the double sum and mean are exact.
  double sum = 0.0;
  for (float v : thumb) sum += v;
  const double mean = sum / (static_cast<double>(size) * size);
  std::string bits(thumb.size(), '0');
  for (std::size_t i = 0; i < thumb.size(); ++i) {
    // The comparison must include equality: a uniform thumbnail then gives only "1", while in any
    // other at least one value lies below the mean and gives "0". is_featureless depends on this.
    if (thumb[i] >= mean) bits[i] = '1';
  }
  return bits;
}

}  // namespace detail

namespace {

PixelBox whole(const GrayImage& luma) { return {0, 0, luma.width, luma.height}; }

void check_size(int size, const char* what) {
  // The upper limit also bounds the thumbnail and the cosine table, both of which grow with the
  // square of the size.
  if (size < 1 || size > 4096) throw InvalidInput(std::string(what) + " size must be 1 to 4096");
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Hamming distance when the lengths (in characters) agree; nothing otherwise.
std::optional<std::pair<std::size_t, std::size_t>> distance_and_length(std::string_view a,
                                                                       std::string_view b) {
  // In ASCII text bytes and characters coincide, so hashes of "0" and "1" are compared without
  // decoding.
  if (is_ascii(a) && is_ascii(b)) {
    if (a.size() != b.size()) return std::nullopt;
    std::size_t d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d += a[i] != b[i];
    return std::pair{d, a.size()};
  }
  // Other text is compared by code points, so that "é" against "e" is one difference in one
  // character, not a mismatch of lengths.
  const auto ca = code_points(a);
  const auto cb = code_points(b);
  if (ca.size() != cb.size()) return std::nullopt;
  std::size_t d = 0;
  for (std::size_t i = 0; i < ca.size(); ++i) d += ca[i] != cb[i];
  return std::pair{d, ca.size()};
}

Json record(std::string phash, std::string dhash, std::string ahash, int width, int height) {
  JsonObject out;
  out.set("phash", std::move(phash));
  out.set("dhash", std::move(dhash));
  out.set("ahash", std::move(ahash));
  out.set("width", width);
  out.set("height", height);
  return out;
}

}  // namespace

// The box's own size goes into the record, not the plane's. Size 32 with 8 x 8 coefficients and
// size 16 match the defaults of the single hash functions, so both ways give the same hashes.
Json luma_fingerprints(const GrayImage& luma, const PixelBox& box) {
  // One 32 x 32 thumbnail for pHash; aHash and dHash share one 16 x 16 thumbnail (each would
  // make the same one).
  const std::vector<float> t32 = detail::_gray(luma, box, 32);
  const std::vector<float> t16 = detail::_gray(luma, box, 16);
  return record(detail::_phash_bits(t32, 32, 8), detail::_dhash_bits(t16, 16),
                detail::_ahash_bits(t16, 16), box.width(), box.height());
}

Json luma_fingerprints(const GrayImage& luma) { return luma_fingerprints(luma, whole(luma)); }

Json fingerprints(const RgbImage& image) { return luma_fingerprints(to_luma(image)); }

std::string perceptual_hash(const RgbImage& image, int size, int low_freq_size) {
  check_size(size, "Hash");
  // The transform has only as many frequencies as the thumbnail has pixels per side; a larger
  // value would index past a row of the cosine table.
  if (low_freq_size < 1 || low_freq_size > size) {
    throw InvalidInput("Low-frequency size must be 1 to the hash size");
  }
  const GrayImage luma = to_luma(image);
  return detail::_phash_bits(detail::_gray(luma, whole(luma), size), size, low_freq_size);
}

std::string difference_hash(const RgbImage& image, int size) {
  // Size 1 is accepted and gives an empty hash, as a single column has no neighbour to compare
  // with.
  check_size(size, "Hash");
  const GrayImage luma = to_luma(image);
  return detail::_dhash_bits(detail::_gray(luma, whole(luma), size), size);
}

std::string average_hash(const RgbImage& image, int size) {
  check_size(size, "Hash");
  const GrayImage luma = to_luma(image);
  return detail::_ahash_bits(detail::_gray(luma, whole(luma), size), size);
}

std::size_t hamming_distance(std::string_view a, std::string_view b) {
  const auto result = distance_and_length(a, b);
  // Here a difference in length is an error, whereas hash_similarity scores it 0.0.
  if (!result) throw InvalidInput("Hashes must have equal length");
  return result->first;
}

double hash_similarity(std::string_view a, std::string_view b) {
  const auto result = distance_and_length(a, b);
  if (!result) return 0.0;
  const auto [distance, length] = *result;
  // Two empty texts are equal, and returning early avoids dividing zero by zero.
  if (length == 0) return 1.0;
  return 1.0 - static_cast<double>(distance) / static_cast<double>(length);
}

double similarity(const Json& reference, const Json& candidate) {
  if (!reference.is_object() || !candidate.is_object()) return 0.0;
  double total = 0.0;
  int taken = 0;
  for (const char* key : {"phash", "dhash", "ahash"}) {
    const Json* a = reference.find(key);
    const Json* b = candidate.find(key);
    if (!a || !b) continue;
    // Counted before the type check, so a shared key with a value that is not text lowers the mean
    // instead of dropping out. If dhash is missing on one side, phash has 60 of 64 bits equal and
    // ahash all, the result is (0.9375 + 1) / 2 = 0.96875.
    ++taken;
    if (a->is_string() && b->is_string()) total += hash_similarity(a->as_string(), b->as_string());
  }
  return taken == 0 ? 0.0 : total / taken;
}

bool is_featureless(const Json& record) {
  if (!record.is_object()) return false;
  const Json* ahash = record.find("ahash");
  if (ahash == nullptr || !ahash->is_string()) return false;
  const std::string& bits = ahash->as_string();
  // The empty text is excluded explicitly, because a search for anything but "1" finds nothing in
  // it either. A record without a usable ahash counts as having structure.
  return !bits.empty() && bits.find_first_not_of('1') == std::string::npos;
}

double visual_similarity(const Json& reference, const Json& candidate) {
  // Must come before the comparison: two blank pictures have equal hashes and would otherwise
  // score a full match.
  if (is_featureless(reference) || is_featureless(candidate)) return 0.0;
  return similarity(reference, candidate);
}

Json fingerprint_file(const std::filesystem::path& path) {
  return fingerprints(decode_image(path, false));
}

std::string fingerprint_digest(const Json& record) {
  // The digest covers width and height too, so equal hashes from pictures of different sizes give
  // different digests.
  return sha256_bytes(write_json(record, JsonFormat::compact_ascii()));
}

}  // namespace lumitra
