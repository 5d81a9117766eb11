/*
 * Hides data in an image by ordering two DCT coefficients of 8 x 8 luma blocks, one bit per block,
 * and reads it back by comparing them. The writer turns payload and identity bytes into bits,
 * gives each bit a run of consecutive blocks in a seeded order, and adds the luma change to the
 * pixels. The reader rebuilds the same order, takes a majority over each run, then checks magic,
 * version, length and digest before parsing JSON. Both sides must derive identical block lists, so
 * grid, seeds and marker split are shared. The reading templates accept either 8-bit pixels or a
 * float plane.
 */
#include "core/watermark/watermark.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/watermark/dct8.hpp"
#include "core/watermark/permutation.hpp"

namespace lumitra {

namespace wm = watermark;

namespace {

// Row-major indices into a 64-value coefficient block: 3 * 8 + 4 = 28 for A and 4 * 8 + 3 = 35 for
// B. They mirror each other across the diagonal.
constexpr int kA = wm::COEFF_A.row * 8 + wm::COEFF_A.column;
constexpr int kB = wm::COEFF_B.row * 8 + wm::COEFF_B.column;
// 41 bytes make 328 bits, which at three blocks per bit take 984 blocks.
constexpr std::size_t kHeaderBits = wm::HEADER_BYTES * 8;

// Y = (0.299 R + 0.587 G) + 0.114 B, single precision throughout; the build is ISO C++, so
// no fused multiply-add is contracted. The three products are taken from tables of exactly
// the same products, which is what makes per-block luma cheap.
struct LumaTables {
  float r[256] = {}, g[256] = {}, b[256] = {};
  // An 8-bit channel has only 256 values, so each product can be looked up instead of multiplied
  // per pixel.
  constexpr LumaTables() {
    for (int v = 0; v < 256; ++v) {
      r[v] = 0.299f * static_cast<float>(v);
      g[v] = 0.587f * static_cast<float>(v);
      b[v] = 0.114f * static_cast<float>(v);
    }
  }
};
// Built at compile time, so it is ready before any static initialiser might read an image.
constexpr LumaTables kLuma;

inline float luma_of(const std::uint8_t* rgb) {
  // The brackets fix the order of the additions. Float addition is not associative, so another
  // grouping could change the last bit of a luma value.
  return (kLuma.r[rgb[0]] + kLuma.g[rgb[1]]) + kLuma.b[rgb[2]];
}

// float -> 8 bits: clipped to 0..255, fraction dropped; NaN (only from absurd strengths)
// becomes 0. (Without SSE2 only; the SSE2 form below does the same.)
[[maybe_unused]] inline std::uint8_t to_channel(float value) {
  // The comparison is false for NaN, so NaN takes the 0.0f branch here; that must happen before
  // the integer cast, which is undefined for NaN.
  value = value > 0.0f ? value : 0.0f;
  value = value < 255.0f ? value : 255.0f;
  return static_cast<std::uint8_t>(static_cast<int>(value));
}

// Adds delta[c] to the three channels of pixel c of an 8-pixel row (24 bytes) and converts
// back with to_channel. The SSE2 form does exactly the same operations on four values at once.
inline void add_to_row(std::uint8_t* p, const float* delta) {
#if defined(__SSE2__)
  const __m128 da = _mm_loadu_ps(delta);
  const __m128 db = _mm_loadu_ps(delta + 4);
  // Repeats each pixel's delta three times to line up with R, G, B. From low lane to high, the
  // first three vectors hold deltas 0 0 0 1, 1 1 2 2 and 2 3 3 3; the other three do the same for
  // pixels 4 to 7.
  const __m128 d[6] = {_mm_shuffle_ps(da, da, _MM_SHUFFLE(1, 0, 0, 0)),
                       _mm_shuffle_ps(da, da, _MM_SHUFFLE(2, 2, 1, 1)),
                       _mm_shuffle_ps(da, da, _MM_SHUFFLE(3, 3, 3, 2)),
                       _mm_shuffle_ps(db, db, _MM_SHUFFLE(1, 0, 0, 0)),
                       _mm_shuffle_ps(db, db, _MM_SHUFFLE(2, 2, 1, 1)),
                       _mm_shuffle_ps(db, db, _MM_SHUFFLE(3, 3, 3, 2))};
  const __m128i zero = _mm_setzero_si128();
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Only 8 bytes are loaded here, because the row segment is 24 bytes long and a second 16-byte
  // load would reach 8 bytes past it.
  const __m128i tail = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
  // Interleaving with zero widens bytes to 16-bit words, and the same step below widens those to
  // 32-bit integers; channel order is kept throughout.
  const __m128i words[3] = {_mm_unpacklo_epi8(head, zero), _mm_unpackhi_epi8(head, zero),
                            _mm_unpacklo_epi8(tail, zero)};
  __m128i ints[6];
  for (int k = 0; k < 3; ++k) {
    const __m128i halves[2] = {_mm_unpacklo_epi16(words[k], zero),
                               _mm_unpackhi_epi16(words[k], zero)};
    for (int h = 0; h < 2; ++h) {
      // Index 2 * k + h pairs each group of four channels with its delta vector: k picks the
      // 8-channel word vector, h its lower or upper half.
      __m128 v = _mm_add_ps(_mm_cvtepi32_ps(halves[h]), d[2 * k + h]);
      v = _mm_max_ps(v, _mm_setzero_ps());  // NaN gives the second operand, 0
      v = _mm_min_ps(v, _mm_set1_ps(255.0f));
      // The truncating conversion drops the fraction just as the scalar cast does; a rounding
      // conversion would give different pixels.
      ints[2 * k + h] = _mm_cvttps_epi32(v);
    }
  }
  // The values are already within 0..255, so the saturating packs only narrow them and never alter
  // one.
  const __m128i packed_head =
      _mm_packus_epi16(_mm_packs_epi32(ints[0], ints[1]), _mm_packs_epi32(ints[2], ints[3]));
  const __m128i packed_tail = _mm_packs_epi32(ints[4], ints[5]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed_head);
  // Stores just the low 8 bytes, so that the pixels after this block stay untouched.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 16), _mm_packus_epi16(packed_tail, packed_tail));
#else
  for (int c = 0; c < 8; ++c, p += 3) {
    p[0] = to_channel(static_cast<float>(p[0]) + delta[c]);
    p[1] = to_channel(static_cast<float>(p[1]) + delta[c]);
    p[2] = to_channel(static_cast<float>(p[2]) + delta[c]);
  }
#endif
}

void check_raster(const RgbImage& image) {
  // Negative sizes are refused before the casts, which would turn them into huge unsigned numbers.
  // A 4 x 2 image must hold exactly 4 * 2 * 3 = 24 bytes, with no row padding.
  if (image.width < 0 || image.height < 0 ||
      image.pixels.size() !=
          static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3) {
    throw InvalidInput("Image pixel buffer does not match its width and height");
  }
}

bool block_inside(int width, int height, int x, int y) {
  // Comparing against width - 8 rather than adding 8 to x avoids overflow for large x. An image
  // narrower than 8 gives a negative bound and so contains no block.
  return x >= 0 && y >= 0 && x <= width - wm::BLOCK_SIZE && y <= height - wm::BLOCK_SIZE;
}

// Block luma computed on demand from the 8-bit pixels, so that only the blocks read cost
// anything; gives the same floats as the whole plane.
class ImageLuma {
 public:
  // Keeps a reference, not a copy, so the image must outlive this object.
  explicit ImageLuma(const RgbImage& image) : image_(image) {}
  bool contains(int x, int y) const { return block_inside(image_.width, image_.height, x, y); }
  // Does no bounds check of its own; callers ask contains() or block_inside() first.
  void block(int x, int y, float* out) const {
    for (int r = 0; r < 8; ++r) {
      const std::uint8_t* p = image_.row(y + r) + static_cast<std::size_t>(x) * 3;
      for (int c = 0; c < 8; ++c, p += 3) out[r * 8 + c] = luma_of(p);
    }
  }

 private:
  const RgbImage& image_;
};

// Offers the same contains() and block() pair as ImageLuma over luma that is already computed, so
// that the reading templates work on both. It too only refers to its source.
class PlaneLuma {
 public:
  explicit PlaneLuma(const wm::LumaPlane& plane) : plane_(plane) {}
  bool contains(int x, int y) const {
    // A plane's fields can be set independently, so its value count is checked here before any
    // block is read from it.
    return plane_.width >= 0 && plane_.height >= 0 &&
           plane_.values.size() >= static_cast<std::size_t>(plane_.width) * plane_.height &&
           block_inside(plane_.width, plane_.height, x, y);
  }
  void block(int x, int y, float* out) const {
    for (int r = 0; r < 8; ++r) {
      const float* p = plane_.values.data() + static_cast<std::size_t>(y + r) * plane_.width + x;
      std::memcpy(out + r * 8, p, 8 * sizeof(float));
    }
  }

 private:
  const wm::LumaPlane& plane_;
};

template <typename Source>
int read_block_bit(const Source& source, const wm::BlockPos& pos) {
  // A block outside the source votes 0 rather than failing the whole read.
  if (!source.contains(pos.x, pos.y)) return 0;
  float block[64];
  float coefficients[64];
  source.block(pos.x, pos.y, block);
  dct8_forward(block, coefficients);
  // The comparison is strict, so equal coefficients, as in a block where both are zero, read as 0.
  return coefficients[kB] > coefficients[kA] ? 1 : 0;
}

template <typename Source>
std::optional<wm::Bits> read_bits(const Source& source, std::span<const wm::BlockPos> blocks,
                                  std::size_t count, int repetitions) {
  // A negative repetition count is treated as zero; no votes are then cast and every bit comes out
  // 0.
  const auto r = static_cast<std::size_t>(std::max(repetitions, 0));
  // Dividing avoids overflow in count * r. With 983 blocks, r = 3 and count = 328, 983 / 3 = 327
  // is below 328, so the read is refused; 984 blocks suffice.
  if (r != 0 && blocks.size() / r < count) return std::nullopt;  // fewer than count * r
  wm::Bits bits(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    // Bit i owns the run of blocks i * r to i * r + r - 1, the same layout in which
    // embed_watermark queues its jobs.
    std::size_t votes = 0;
    for (std::size_t k = 0; k < r; ++k) votes += read_block_bit(source, blocks[i * r + k]);
    // Needs a strict majority: two of 3 or three of 5. With an even count a tie gives 0.
    bits[i] = votes > r / 2 ? 1 : 0;
  }
  return bits;
}

bool version_accepted(int version, std::initializer_list<int> versions) {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

std::uint32_t read_u32_be(const std::uint8_t* p) {
  // Each byte is widened before shifting; as a plain int, a first byte of 128 or more would be
  // shifted into the sign bit.
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// One pointer read once: Clang 14 with AddressSanitizer may fold begin() and end() of an inline
// constexpr string_view to two different copies of its literal.
Bytes bytes_of_text(std::string_view text) {
  const char* first = text.data();
  return Bytes(first, first + text.size());
}

bool has_magic(ByteView bytes, std::string_view magic) {
  // The size test comes first because std::equal reads as many bytes as the magic has, whatever
  // the length of the input.
  return bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

std::optional<JsonObject> decode_payload(ByteView bytes, std::initializer_list<int> versions) {
  // Layout: bytes 0-3 magic, 4 version, 5-8 body length, 9-40 digest, body from 41. This check
  // makes all the fixed offsets below valid.
  if (bytes.size() < wm::HEADER_BYTES) return std::nullopt;
  if (!has_magic(bytes, wm::MAGIC)) return std::nullopt;
  if (!version_accepted(bytes[4], versions)) return std::nullopt;
  // Held in 64 bits so that adding the header size cannot wrap, even for the largest 32-bit
  // length.
  const std::uint64_t length = read_u32_be(bytes.data() + 5);
  // Bytes beyond the stated length are ignored; a shorter buffer is rejected.
  if (length > wm::MAX_PAYLOAD_BYTES || wm::HEADER_BYTES + length > bytes.size()) {
    return std::nullopt;
  }
  const ByteView body = bytes.subspan(wm::HEADER_BYTES, static_cast<std::size_t>(length));
  const Bytes digest = sha256_raw(body);
  // The digest is compared before parsing, so a body with misread bits does not reach the JSON
  // parser.
  if (!std::equal(digest.begin(), digest.end(), bytes.begin() + 9)) return std::nullopt;
  try {
    // The parser rejects invalid UTF-8 (also encoded surrogates) and anything but exactly one
    // value with optional surrounding white space.
    Json value = parse_json(to_string(body));
    // Valid JSON of another kind, such as an array or a number, is not a payload body.
    if (!value.is_object()) return std::nullopt;
    return std::move(value.as_object());
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Reads the 41-byte header first, so that an image without a payload costs one header read.
template <typename Source>
std::optional<JsonObject> read_payload(const Source& source, std::span<const wm::BlockPos> blocks,
                                       std::initializer_list<int> versions) {
  // A block list too short for even the header yields nothing here.
  const auto header_bits = read_bits(source, blocks, kHeaderBits, wm::REPEAT);
  if (!header_bits) return std::nullopt;
  const Bytes header = wm::_bits_to_bytes(*header_bits);
  // The header always has 41 bytes at this point, so index 4 and the length field at 5 exist.
  if (!has_magic(header, wm::MAGIC) || !version_accepted(header[4], versions)) {
    return std::nullopt;
  }
  const std::uint64_t length = read_u32_be(header.data() + 5);
  // Capping the length limits the work that a garbled header can cause: at most (41 + 4096) * 8 *
  // 3 = 99288 blocks are read.
  if (length > wm::MAX_PAYLOAD_BYTES) return std::nullopt;
  // Starts again at bit 0, so the header blocks are read twice, and decode_payload gets one
  // contiguous buffer and checks the header together with the digest.
  const auto bits = read_bits(
      source, blocks, (wm::HEADER_BYTES + static_cast<std::size_t>(length)) * 8, wm::REPEAT);
  if (!bits) return std::nullopt;
  return decode_payload(wm::_bits_to_bytes(*bits), versions);
}

// Marker blocks (the first 880 of the identity order, or all blocks when fewer) and the
// remaining blocks in grid order.
struct MarkerSplit {
  // Kept in permuted order, since a block's position decides which identity bit it carries.
  std::vector<wm::BlockPos> marker;
  std::vector<wm::BlockPos> payload;
};

MarkerSplit split_marker_blocks(const std::vector<wm::BlockPos>& grid, int width, int height) {
  // The seed depends on the image size alone, so a reader can find the marker without knowing any
  // ID. The text must stay equal to the one in _identity_block_order, and changing it would make
  // existing markers unreadable.
  const std::vector<std::size_t> perm = seeded_permutation(
      wm::_order_seed("Lumitra-ID-v5:" + std::to_string(width) + ":" + std::to_string(height)),
      grid.size());
  const std::size_t marker_count = std::min(grid.size(), wm::ID_BLOCKS);
  MarkerSplit split;
  split.marker.reserve(marker_count);
  // Flags by grid index let the second pass collect the unused blocks in one sweep without
  // searching the marker list.
  std::vector<bool> is_marker(grid.size(), false);
  for (std::size_t i = 0; i < marker_count; ++i) {
    split.marker.push_back(grid[perm[i]]);
    is_marker[perm[i]] = true;
  }
  split.payload.reserve(grid.size() - marker_count);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    // Grid order matters even though these blocks are shuffled later: the keyed shuffle gives the
    // same result only from the same starting order.
    if (!is_marker[i]) split.payload.push_back(grid[i]);
  }
  return split;
}

std::optional<std::string> read_twin_id(const ImageLuma& source,
                                        std::span<const wm::BlockPos> marker_blocks) {
  // Also covers the empty marker list that a prepared read holds for small images.
  if (marker_blocks.size() < wm::ID_BLOCKS) return std::nullopt;
  // Reads 176 bits from five blocks each, which is the whole 880-block marker; the checksum then
  // decides whether it was a marker at all.
  const auto bits = read_bits(source, marker_blocks, wm::ID_BITS, wm::ID_REPETITIONS);
  if (!bits) return std::nullopt;
  return wm::_decode_identity_bytes(wm::_bits_to_bytes(*bits));
}

bool names_twin(const JsonObject& body, std::string_view twin_id) {
  // The digest shows only that the body is intact, not whose it is, so the ID inside is compared
  // with the one the read was keyed with.
  const Json* value = body.find("twin_id");
  return value != nullptr && value->is_string() && value->as_string() == twin_id;
}

WatermarkData watermark_data(std::string_view twin_id, const JsonObject& body) {
  WatermarkData data;
  data.twin_id = std::string(twin_id);
  // Absent members leave the defaults of WatermarkData in place.
  if (const Json* v = body.find("asset_commitment")) data.asset_commitment = *v;
  if (const Json* v = body.find("policy")) data.policy = *v;
  if (const Json* v = body.find("private_binding")) data.private_binding = *v;
  return data;
}

// The new values of coefficients A and B for `bit` with margin m; a pair already m apart in
// the right order keeps its values. Both formulas use the values before the change.
void order_pair(float& a, float& b, int bit, double margin) {
  // Absurd strengths would overflow the float; saturating keeps the conversion defined.
  auto to_float = [](double v) {
    constexpr double kMax = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(v, -kMax, kMax));
  };
  // Copies are needed because the first assignment below overwrites a value that the second
  // formula still uses.
  const double old_a = a;
  const double old_b = b;
  // Bit 0 wants A above B. With a = 2, b = 5 and margin 8, a becomes max(2, 13) = 13 and b becomes
  // min(5, -6) = -6. With a = 20 and b = 5, the results are max(20, 13) = 20 and min(5, 12) = 5,
  // so nothing moves.
  if (bit == 0) {
    a = to_float(std::max(old_a, old_b + margin));
    b = to_float(std::min(old_b, old_a - margin));
  } else {
    // Bit 1 wants B above A. With a = 2, b = 5 and margin 8, b becomes 10 and a becomes -3.
    b = to_float(std::max(old_b, old_a + margin));
    a = to_float(std::min(old_a, old_b - margin));
  }
}

// Marks one block of `out`, whose pixels there still equal the source's: the block's luma is
// transformed, re-ordered and transformed back, and the luma change is added to R, G and B.
void embed_block(RgbImage& out, const wm::BlockPos& pos, int bit, double strength) {
  // Tests against the final height of the image, not the rows copied so far; apply_jobs must have
  // copied this block's rows already.
  if (!block_inside(out.width, out.height, pos.x, pos.y)) return;
  float before[64];
  float coefficients[64];
  float after[64];
  ImageLuma(out).block(pos.x, pos.y, before);
  dct8_forward(before, coefficients);
  // The floor of 1 keeps a gap between the coefficients even when the strength is zero or
  // negative.
  order_pair(coefficients[kA], coefficients[kB], bit, std::max(1.0, strength));
  dct8_inverse(coefficients, after);
  for (int r = 0; r < 8; ++r) {
    float delta[8];
    // The luma weights add up to 1, so adding the same amount to R, G and B shifts luma by that
    // amount, apart from clipping and dropped fractions, and leaves the colour differences alone.
    for (int c = 0; c < 8; ++c) delta[c] = after[r * 8 + c] - before[r * 8 + c];
    add_to_row(out.row(pos.y + r) + static_cast<std::size_t>(pos.x) * 3, delta);
  }
}

// One block with the bit it must carry; the marker flag selects the stronger margin.
struct BlockJob {
  wm::BlockPos pos;
  std::uint8_t bit;
  bool marker;
};

// Applies every job to a copy of `image`. Blocks are disjoint and each depends only on its
// own pixels, so they are taken in memory order, band of 8 rows by band, each band copied
// just before its blocks are marked while it is still in cache.
RgbImage apply_jobs(const RgbImage& image, const std::vector<BlockJob>& jobs, double strength) {
  // Matches the number of block rows in _jpeg_safe_blocks: height 24 gives 1 and height 25 gives
  // 2. The max covers heights for which the division goes negative.
  const int band_count = std::max(0, (image.height - 9) / 8);
  std::vector<std::size_t> first(static_cast<std::size_t>(band_count) + 1, 0);
  // Start of a counting sort. Job y is a multiple of 8 and at least 8, so band y / 8 - 1 is
  // counted one slot higher, leaving slot 0 at zero. Jobs at y = 8, 8, 16 give counts 0, 2, 1 and
  // running sums 0, 2, 3.
  for (const BlockJob& job : jobs) ++first[static_cast<std::size_t>(job.pos.y / 8)];
  for (int b = 0; b < band_count; ++b) first[b + 1] += first[b];
  // first[b] now counts jobs in bands before b (block y = 8 * (b + 1)).
  std::vector<std::size_t> fill(first.begin(), first.end() - 1);
  // Holds pointers into `jobs`, which must therefore not change while this list is in use.
  std::vector<const BlockJob*> sorted(jobs.size());
  for (const BlockJob& job : jobs)
    sorted[fill[static_cast<std::size_t>(job.pos.y / 8 - 1)]++] = &job;

  RgbImage out;
  out.width = image.width;
  out.height = image.height;
  // Reserving the full size keeps the appends below from reallocating and copying the rows already
  // written.
  out.pixels.reserve(image.pixels.size());
  const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 3;
  std::size_t rows_copied = 0;
  // Appends source rows from rows_copied up to end_row. Calls must come with rising end rows,
  // because rows already in `out` may carry marks and are not copied again.
  auto copy_rows_to = [&](std::size_t end_row) {
    out.pixels.insert(out.pixels.end(),
                      image.pixels.begin() + static_cast<std::ptrdiff_t>(rows_copied * row_bytes),
                      image.pixels.begin() + static_cast<std::ptrdiff_t>(end_row * row_bytes));
    rows_copied = end_row;
  };
  for (int b = 0; b < band_count; ++b) {
    // A band without jobs is skipped; its rows are picked up by the next copy.
    if (first[b] == first[b + 1]) continue;
    // Band b covers rows 8 * (b + 1) to 8 * (b + 1) + 7, so for b = 0 rows up to 15 must be
    // present.
    copy_rows_to(static_cast<std::size_t>(8 * (b + 1) + 8));
    for (std::size_t i = first[b]; i < first[b + 1]; ++i) {
      const BlockJob& job = *sorted[i];
      // The marker gets 1.5 times the strength, so the default of 8 becomes a margin of 12.
      embed_block(out, job.pos, job.bit, job.marker ? wm::ID_STRENGTH_FACTOR * strength : strength);
    }
  }
  // Copies whatever follows the last marked band, including the bottom rows that hold no carrier
  // block.
  copy_rows_to(static_cast<std::size_t>(image.height));
  return out;
}

}  // namespace

Bytes build_watermark_payload(std::string_view twin_id, std::string_view asset_commitment,
                              const Json& policy, std::string_view private_binding) {
  const JsonObject body{{"asset_commitment", Json(asset_commitment)},
                        {"policy", policy},
                        {"private_binding", Json(private_binding)},
                        {"twin_id", Json(twin_id)}};
  const std::string text = write_json(Json(body), JsonFormat::compact_ascii());
  // Hashes exactly the bytes appended below; any difference in the text would make decode_payload
  // reject it.
  const Bytes digest = sha256_raw(text);
  const auto length = static_cast<std::uint32_t>(text.size());
  Bytes payload = bytes_of_text(wm::MAGIC);
  payload.push_back(static_cast<std::uint8_t>(wm::VERSION));
  // Writes the length most significant byte first, as read_u32_be expects: 300 becomes 0, 0, 1,
  // 44.
  for (int shift = 24; shift >= 0; shift -= 8) {
    payload.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  payload.insert(payload.end(), digest.begin(), digest.end());
  payload.insert(payload.end(), text.begin(), text.end());
  return payload;
}

RgbImage embed_watermark(const RgbImage& image, ByteView payload, std::string_view twin_id,
                         double strength) {
  check_raster(image);
  const std::vector<wm::BlockPos> grid = wm::_jpeg_safe_blocks(image.width, image.height);
  if (grid.empty()) throw InvalidInput("Image is too small for watermark embedding.");

  // A payload too short to hold a version byte, or without the magic, gets -1 and fails the test
  // below.
  const int version = payload.size() >= 5 && has_magic(payload, wm::MAGIC) ? payload[4] : -1;
  if (version != wm::VERSION && version != wm::LEGACY_VERSION) {
    throw InvalidInput("Unsupported Lumitra watermark payload version");
  }

  MarkerSplit split;
  if (version == wm::VERSION) {
    split = split_marker_blocks(grid, image.width, image.height);
  } else {
    // Version 4 carries no identity marker, so its payload may use every block of the grid.
    split.payload = grid;
  }
  const std::vector<wm::BlockPos> keyed = wm::_keyed_block_order(split.payload, twin_id);
  const wm::Bits bits = wm::_bytes_to_bits(payload);
  // A body of 200 bytes needs (41 + 200) * 8 * 3 = 5784 blocks, besides the 880 of the marker in
  // version 5.
  const std::size_t required = bits.size() * wm::REPEAT;
  // This also guarantees a full marker for version 5. With fewer than 880 blocks the split leaves
  // none for the payload, while an accepted payload has at least 5 bytes, so the test fails before
  // split.marker is indexed.
  if (required > keyed.size()) {
    throw InvalidInput("Image is too small for watermark payload. Need " +
                       std::to_string(required) + " blocks but only " +
                       std::to_string(keyed.size()) + " are available.");
  }
  wm::Bits id_bits;
  // Left empty for version 4, which makes the marker loop below do nothing.
  if (version == wm::VERSION) id_bits = wm::_bytes_to_bits(wm::_identity_bytes(twin_id));
  if (!std::isfinite(strength)) throw InvalidInput("Watermark strength must be a finite number");

  // Only the used blocks change; each is transformed from the unchanged source pixels and
  // written straight into the copy, which equals marking a whole luma plane and adding the
  // plane's change to every pixel.
  std::vector<BlockJob> jobs;
  // Marker and payload blocks come from separate parts of the split, so no block is queued twice,
  // as apply_jobs requires.
  jobs.reserve(id_bits.size() * wm::ID_REPETITIONS + bits.size() * wm::REPEAT);
  for (std::size_t i = 0; i < id_bits.size(); ++i) {
    for (int k = 0; k < wm::ID_REPETITIONS; ++k) {
      jobs.push_back({split.marker[i * wm::ID_REPETITIONS + k], id_bits[i], true});
    }
  }
  for (std::size_t i = 0; i < bits.size(); ++i) {
    for (int k = 0; k < wm::REPEAT; ++k)
      jobs.push_back({keyed[i * wm::REPEAT + k], bits[i], false});
  }
  return apply_jobs(image, jobs, strength);
}

std::optional<std::string> extract_twin_id(const RgbImage& image) {
  check_raster(image);
  const std::vector<wm::BlockPos> grid = wm::_jpeg_safe_blocks(image.width, image.height);
  // Stops before the permutation is computed, as a smaller grid cannot hold a marker.
  if (grid.size() < wm::ID_BLOCKS) return std::nullopt;
  const MarkerSplit split = split_marker_blocks(grid, image.width, image.height);
  return read_twin_id(ImageLuma(image), split.marker);
}

std::optional<WatermarkData> extract_watermark(const RgbImage& image,
                                               std::optional<std::string_view> twin_id) {
  check_raster(image);
  const ImageLuma source(image);
  const std::vector<wm::BlockPos> grid = wm::_jpeg_safe_blocks(image.width, image.height);
  std::optional<MarkerSplit> split;
  std::optional<std::string> marker_id;
  // Below this size only a version 4 read remains possible, and `split` stays empty.
  if (grid.size() >= wm::ID_BLOCKS) {
    split = split_marker_blocks(grid, image.width, image.height);
    marker_id = read_twin_id(source, split->marker);
  }
  // A marker naming another Twin settles it: no attempt is made under the caller's ID.
  if (marker_id && twin_id && *marker_id != *twin_id) return std::nullopt;
  std::string target;
  // The caller's ID takes precedence, so a damaged marker does not stop the read. Without either
  // ID there is no key for the block order.
  if (twin_id) {
    target = std::string(*twin_id);
  } else if (marker_id) {
    target = *marker_id;
  } else {
    return std::nullopt;
  }

  if (split) {
    const auto keyed = wm::_keyed_block_order(split->payload, target);
    // Accepts version 5 only, because only that version is laid out over the blocks left after the
    // marker.
    const auto body = read_payload(source, keyed, {wm::VERSION});
    if (body && names_twin(*body, target)) return watermark_data(target, *body);
  }
  // Version 4 images hold no marker to supply an ID, so this attempt needs the caller's. It runs
  // over the whole grid, matching how version 4 is embedded.
  if (twin_id) {
    const auto keyed = wm::_keyed_block_order(grid, target);
    const auto body = read_payload(source, keyed, {wm::LEGACY_VERSION});
    if (body && names_twin(*body, target)) return watermark_data(target, *body);
  }
  return std::nullopt;
}

PreparedWatermarkRead prepare_watermark_read(std::string_view twin_id, int width, int height) {
  PreparedWatermarkRead prepared;
  prepared.twin_id = std::string(twin_id);
  prepared.width = width;
  prepared.height = height;
  prepared.grid = wm::_jpeg_safe_blocks(width, height);
  // For smaller images `marker` and `payload` stay empty, and the readers below handle that case.
  if (prepared.grid.size() >= wm::ID_BLOCKS) {
    MarkerSplit split = split_marker_blocks(prepared.grid, width, height);
    prepared.marker = std::move(split.marker);
    prepared.payload = wm::_keyed_block_order(split.payload, twin_id);
  }
  // Keyed over the full grid, so it is a different order from `payload` even for the same ID.
  prepared.legacy = wm::_keyed_block_order(prepared.grid, twin_id);
  return prepared;
}

std::optional<std::string> extract_twin_id(const RgbImage& image,
                                           const PreparedWatermarkRead& prepared) {
  // The stored positions fit one image size only; any other size takes the unprepared path, which
  // derives its own grid.
  if (image.width != prepared.width || image.height != prepared.height) {
    return extract_twin_id(image);
  }
  check_raster(image);
  return read_twin_id(ImageLuma(image), prepared.marker);
}

std::optional<WatermarkData> extract_watermark(const RgbImage& image,
                                               const PreparedWatermarkRead& prepared) {
  if (image.width != prepared.width || image.height != prepared.height) {
    // Passing the ID along also keeps the version 4 attempt enabled on this path.
    return extract_watermark(image, prepared.twin_id);
  }
  check_raster(image);
  const ImageLuma source(image);
  const std::string& target = prepared.twin_id;
  // Follows the same sequence as the unprepared read: marker conflict first, then version 5, then
  // version 4. The two must stay in step to give equal results.
  if (prepared.grid.size() >= wm::ID_BLOCKS) {
    const auto marker_id = read_twin_id(source, prepared.marker);
    if (marker_id && *marker_id != target) return std::nullopt;
    const auto body = read_payload(source, prepared.payload, {wm::VERSION});
    if (body && names_twin(*body, target)) return watermark_data(target, *body);
  }
  const auto body = read_payload(source, prepared.legacy, {wm::LEGACY_VERSION});
  if (body && names_twin(*body, target)) return watermark_data(target, *body);
  return std::nullopt;
}

namespace watermark {

Bits _bytes_to_bits(ByteView bytes) {
  Bits bits;
  bits.reserve(bytes.size() * 8);
  for (std::uint8_t byte : bytes) {
    // The letter L, 0x4C, becomes 0, 1, 0, 0, 1, 1, 0, 0.
    for (int shift = 7; shift >= 0; --shift) bits.push_back((byte >> shift) & 1);
  }
  return bits;
}

Bytes _bits_to_bytes(std::span<const std::uint8_t> bits) {
  Bytes bytes(bits.size() / 8, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::uint8_t value = 0;
    // Shifts earlier bits up as each new one arrives, which undoes _bytes_to_bits exactly.
    for (std::size_t k = 0; k < 8; ++k)
      value = static_cast<std::uint8_t>((value << 1) | (bits[i * 8 + k] != 0));
    bytes[i] = value;
  }
  return bytes;
}

namespace {

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not a registered form
}

Bytes identity_checksum(ByteView body) {
  Bytes digest = sha256_raw(body);
  // Keeps the first 8 bytes, which with 4 of magic and 10 of ID make up the 22-byte marker.
  digest.resize(8);
  return digest;
}

}  // namespace

Bytes _identity_bytes(std::string_view twin_id) {
  constexpr std::string_view prefix = "LM-";
  // The length is tested first, so the prefix and digit checks run only on a text of exactly 23
  // characters. That also ensures that the pairs read below are complete.
  const bool well_formed = twin_id.size() == prefix.size() + 20 &&
                           twin_id.substr(0, prefix.size()) == prefix &&
                           std::all_of(twin_id.begin() + prefix.size(), twin_id.end(),
                                       [](char c) { return hex_digit_value(c) >= 0; });
  if (!well_formed) throw InvalidInput("Lumitra watermark needs a registered LM- ID");
  Bytes marker = bytes_of_text(ID_MAGIC);
  for (std::size_t i = prefix.size(); i < twin_id.size(); i += 2) {
    // Two digits make one byte: "7F" gives 7 * 16 + 15 = 127.
    marker.push_back(static_cast<std::uint8_t>(hex_digit_value(twin_id[i]) * 16 +
                                               hex_digit_value(twin_id[i + 1])));
  }
  // Computed before anything is appended, so it covers the 14 bytes of magic and ID, the same
  // range that the decoder checks.
  const Bytes checksum = identity_checksum(marker);
  marker.insert(marker.end(), checksum.begin(), checksum.end());
  return marker;
}

std::optional<std::string> _decode_identity_bytes(ByteView marker) {
  // The exact size is required up front, which makes the fixed offsets 4 and 14 below valid.
  if (marker.size() != ID_BYTES || !has_magic(marker, ID_MAGIC)) return std::nullopt;
  const Bytes checksum = identity_checksum(marker.first(14));
  if (!std::equal(checksum.begin(), checksum.end(), marker.begin() + 14)) return std::nullopt;
  std::string id = "LM-";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 4; i < 14; ++i) {
    // High half first and in upper case, so that the text equals the one _identity_bytes accepted.
    id.push_back(kHex[marker[i] >> 4]);
    id.push_back(kHex[marker[i] & 15]);
  }
  return id;
}

std::optional<JsonObject> _decode_payload_from_bits(std::span<const std::uint8_t> bits) {
  // Takes both versions because the bits are already in order, and the block layout that separates
  // the versions no longer matters.
  return decode_payload(_bits_to_bytes(bits), {VERSION, LEGACY_VERSION});
}

std::optional<WatermarkData> _watermark_data(std::string_view twin_id, const JsonObject& body) {
  if (!names_twin(body, twin_id)) return std::nullopt;
  return watermark_data(twin_id, body);
}

std::vector<BlockPos> _jpeg_safe_blocks(int width, int height) {
  std::vector<BlockPos> blocks;
  // Besides returning early, this keeps the sizes below from going negative and turning into a
  // huge reserve when cast.
  if (width <= 16 || height <= 16) return blocks;
  blocks.reserve(static_cast<std::size_t>((width - 9) / 8) *
                 static_cast<std::size_t>((height - 9) / 8));
  // Strict bounds leave an unused border on all sides. At width 24 only x = 8 qualifies, as a
  // block at 16 would touch the right edge; width 25 allows 8 and 16.
  for (int y = BLOCK_SIZE; y < height - BLOCK_SIZE; y += BLOCK_SIZE) {
    for (int x = BLOCK_SIZE; x < width - BLOCK_SIZE; x += BLOCK_SIZE) blocks.push_back({x, y});
  }
  return blocks;
}

std::uint64_t _order_seed(std::string_view text) {
  const Bytes digest = sha256_raw(text);
  std::uint64_t seed = 0;
  // Each step moves the earlier bytes up, so the first digest byte ends up on top.
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
  return seed;
}

namespace {

// The blocks are shuffled themselves rather than gathered through a permutation of their
// indices: the same order without a pass of scattered reads.
std::vector<BlockPos> permuted(std::span<const BlockPos> blocks, std::uint64_t seed) {
  // Works on a copy, so the caller's list keeps its order.
  std::vector<BlockPos> ordered(blocks.begin(), blocks.end());
  seeded_shuffle(seed, ordered);
  return ordered;
}

}  // namespace

std::vector<BlockPos> _identity_block_order(std::span<const BlockPos> blocks, int width,
                                            int height) {
  return permuted(
      blocks, _order_seed("Lumitra-ID-v5:" + std::to_string(width) + ":" + std::to_string(height)));
}

std::vector<BlockPos> _keyed_block_order(std::span<const BlockPos> blocks,
                                         std::string_view twin_id) {
  return permuted(blocks, _order_seed(twin_id));
}

LumaPlane _luma_plane(const RgbImage& image) {
  check_raster(image);
  LumaPlane plane;
  plane.width = image.width;
  plane.height = image.height;
  plane.values.resize(static_cast<std::size_t>(image.width) * image.height);
  const std::uint8_t* p = image.pixels.data();
  // Pixels and plane are both row-major without padding, so one pointer moving 3 bytes per value
  // stays in step across row ends.
  for (float& value : plane.values) {
    value = luma_of(p);
    p += 3;
  }
  return plane;
}

void _embed_bit(LumaPlane& plane, int x, int y, int bit, double strength) {
  if (!PlaneLuma(plane).contains(x, y)) return;
  float block[64];
  float coefficients[64];
  PlaneLuma(plane).block(x, y, block);
  dct8_forward(block, coefficients);
  // Uses the same ordering rule and minimum margin as embed_block, but the result stays in floats,
  // without the clipping and dropped fractions of 8-bit pixels.
  order_pair(coefficients[kA], coefficients[kB], bit, std::max(1.0, strength));
  // `block` is reused for the result, since the plane takes the new luma values themselves rather
  // than a difference.
  dct8_inverse(coefficients, block);
  for (int r = 0; r < 8; ++r) {
    float* p = plane.values.data() + static_cast<std::size_t>(y + r) * plane.width + x;
    std::memcpy(p, block + r * 8, 8 * sizeof(float));
  }
}

int _extract_bit(const LumaPlane& plane, int x, int y) {
  return read_block_bit(PlaneLuma(plane), BlockPos{x, y});
}

std::optional<Bits> _read_bits(const LumaPlane& plane, std::span<const BlockPos> blocks,
                               std::size_t count, int repetitions) {
  return read_bits(PlaneLuma(plane), blocks, count, repetitions);
}

std::optional<JsonObject> _read_payload(const LumaPlane& plane, std::span<const BlockPos> blocks,
                                        std::initializer_list<int> versions) {
  return read_payload(PlaneLuma(plane), blocks, versions);
}

}  // namespace watermark
}  // namespace lumitra
