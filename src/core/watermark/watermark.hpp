#pragma once
// The invisible watermark of image Twins: the payload and identity-marker byte formats, and
// their embedding in / extraction from the luma of an RGB image, one bit per 8 x 8 block.
//
// Neither byte string is secret or signed: the identity marker is only a lookup hint and its
// checksum only catches random bit errors; a payload read back counts only once it matches a
// signed manifest. Stateless; every function may be called from any thread.
//
// Embedding raises InvalidInput for unusable input. Decoders and extraction never raise for a
// well-formed image: anything unreadable yields nothing. An RgbImage whose pixel buffer does
// not match its width and height is a caller's fault: InvalidInput everywhere.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/bytes.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/media/image.hpp"

namespace lumitra {

namespace watermark {

// Formats.
inline constexpr std::string_view MAGIC = "LMTR";
inline constexpr int VERSION = 5;
inline constexpr int LEGACY_VERSION = 4;
inline constexpr std::string_view ID_MAGIC = "LID5";
inline constexpr std::size_t ID_BYTES = 22;
inline constexpr std::size_t ID_BITS = ID_BYTES * 8;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 4096;
inline constexpr std::size_t HEADER_BYTES = 41;  // magic, version, length, digest

// Carrier.
inline constexpr int BLOCK_SIZE = 8;
struct Coefficient {
  int row;
  int column;
};
inline constexpr Coefficient COEFF_A = {3, 4};
inline constexpr Coefficient COEFF_B = {4, 3};
inline constexpr int REPEAT = 3;
inline constexpr int ID_REPETITIONS = 5;
inline constexpr double DEFAULT_STRENGTH = 8.0;
inline constexpr double ID_STRENGTH_FACTOR = 1.5;
inline constexpr std::size_t ID_BLOCKS = ID_BITS * ID_REPETITIONS;  // 880

}  // namespace watermark

// What a payload read back says. `twin_id` is the ID the read was keyed with; the other fields
// are the body's members copied as the JSON values they are (no type checks): a missing
// member gives "" (or {} for the policy).
struct WatermarkData {
  std::string twin_id;
  Json asset_commitment = "";
  Json policy = JsonObject{};
  Json private_binding = "";
  friend bool operator==(const WatermarkData&, const WatermarkData&) = default;
};

// A version-5 payload: "LMTR", 5, body length (u32 BE), SHA-256 of the body, the body (the
// four members as sorted, compact, pure-ASCII JSON). Fails only when a text cannot be written
// as JSON (InvalidInput).
Bytes build_watermark_payload(std::string_view twin_id, std::string_view asset_commitment,
                              const Json& policy, std::string_view private_binding = "");

// Returns a marked copy of `image` (never modified). InvalidInput, tested in this order: no
// carrier blocks; payload not "LMTR" version 4 or 5; too few blocks for the payload; (version
// 5) a Twin ID that is not "LM-" and 20 upper-case hex digits; last, a strength that is not
// finite.
RgbImage embed_watermark(const RgbImage& image, ByteView payload, std::string_view twin_id,
                         double strength = watermark::DEFAULT_STRENGTH);

// The Twin ID held by the identity marker, or nothing.
std::optional<std::string> extract_twin_id(const RgbImage& image);

// The payload read back, keyed by the marker's ID or by `twin_id` when given (which also
// enables the legacy version-4 read); nothing when absent, unreadable or for another ID.
std::optional<WatermarkData> extract_watermark(
    const RgbImage& image, std::optional<std::string_view> twin_id = std::nullopt);

namespace watermark {

// Second names of the public operations.
inline Bytes build_payload(std::string_view twin_id, std::string_view asset_commitment,
                           const Json& policy, std::string_view private_binding = "") {
  return build_watermark_payload(twin_id, asset_commitment, policy, private_binding);
}
inline RgbImage embed(const RgbImage& image, ByteView payload, std::string_view twin_id,
                      double strength = DEFAULT_STRENGTH) {
  return embed_watermark(image, payload, twin_id, strength);
}
inline std::optional<WatermarkData> extract(
    const RgbImage& image, std::optional<std::string_view> twin_id = std::nullopt) {
  return extract_watermark(image, twin_id);
}

// ---- Internal steps, exposed for tests and for readers that need one stage. --------------

// One bit per element (0 or 1; any non-zero element counts as 1).
using Bits = std::vector<std::uint8_t>;

// Each byte most significant bit first.
Bits _bytes_to_bits(ByteView bytes);
// Groups of 8, first bit most significant; an incomplete last group is dropped.
Bytes _bits_to_bytes(std::span<const std::uint8_t> bits);

// "LID5", the 10 bytes spelt by the ID's 20 hex digits, the first 8 bytes of SHA-256 of those
// 14 bytes. InvalidInput "Lumitra watermark needs a registered LM- ID" for any other form.
Bytes _identity_bytes(std::string_view twin_id);
// The Twin ID of a 22-byte marker with a correct magic and checksum, or nothing.
std::optional<std::string> _decode_identity_bytes(ByteView marker);

// The body object of a payload carried by `bits`, accepting versions 4 and 5; nothing for
// anything malformed, truncated or corrupted.
std::optional<JsonObject> _decode_payload_from_bits(std::span<const std::uint8_t> bits);

// The WatermarkData of a payload body read under `twin_id`, or nothing when the body's
// "twin_id" is not that ID.
std::optional<WatermarkData> _watermark_data(std::string_view twin_id, const JsonObject& body);

// Top-left corner of an 8 x 8 carrier block.
struct BlockPos {
  int x = 0;
  int y = 0;
  friend bool operator==(const BlockPos&, const BlockPos&) = default;
};

// Row-major grid of blocks with x, y = 8, 16, ... while x < width - 8 and y < height - 8.
std::vector<BlockPos> _jpeg_safe_blocks(int width, int height);
// `blocks` permuted by the seed of "Lumitra-ID-v5:{width}:{height}".
std::vector<BlockPos> _identity_block_order(std::span<const BlockPos> blocks, int width,
                                            int height);
// `blocks` permuted by the seed of the Twin ID's UTF-8 bytes.
std::vector<BlockPos> _keyed_block_order(std::span<const BlockPos> blocks,
                                         std::string_view twin_id);
// First 8 bytes of SHA-256 of `text`, big-endian.
std::uint64_t _order_seed(std::string_view text);

// Float luma Y = (0.299 R + 0.587 G) + 0.114 B, every step in single precision.
struct LumaPlane {
  int width = 0;
  int height = 0;
  std::vector<float> values;  // row-major
  float at(int x, int y) const { return values[static_cast<std::size_t>(y) * width + x]; }
};
LumaPlane _luma_plane(const RgbImage& image);

// Puts coefficients A and B of the block at (x, y) in the order of `bit` with a margin of
// max(1, strength). A block not wholly inside the plane is left alone.
void _embed_bit(LumaPlane& plane, int x, int y, int bit, double strength);
// 1 when coefficient B exceeds A; a block not wholly inside the plane reads as 0.
int _extract_bit(const LumaPlane& plane, int x, int y);
// `count` bits, each the majority of `repetitions` consecutive blocks; nothing when the list
// has fewer than count * repetitions blocks.
std::optional<Bits> _read_bits(const LumaPlane& plane, std::span<const BlockPos> blocks,
                               std::size_t count, int repetitions);
// The body object of a payload of one of `versions` carried by the ordered blocks, or nothing.
std::optional<JsonObject> _read_payload(const LumaPlane& plane, std::span<const BlockPos> blocks,
                                        std::initializer_list<int> versions);

}  // namespace watermark

// ---- Reading many images of one size against one Twin ID ----------------------------------

// The block orders that depend only on a Twin ID and an image size, made once and reused for
// every image of that size (web discovery reads many candidates against one Twin).
struct PreparedWatermarkRead {
  std::string twin_id;
  int width = 0;
  int height = 0;
  std::vector<watermark::BlockPos> grid;     // grid order
  std::vector<watermark::BlockPos> marker;   // the marker blocks; empty below 880 blocks
  std::vector<watermark::BlockPos> payload;  // the other blocks in the keyed order
  std::vector<watermark::BlockPos> legacy;   // every block in the keyed order
};
PreparedWatermarkRead prepare_watermark_read(std::string_view twin_id, int width, int height);

// The same results as extract_twin_id(image) and extract_watermark(image, prepared.twin_id).
// An image of another size is read as those two functions read it.
std::optional<std::string> extract_twin_id(const RgbImage& image,
                                           const PreparedWatermarkRead& prepared);
std::optional<WatermarkData> extract_watermark(const RgbImage& image,
                                               const PreparedWatermarkRead& prepared);

}  // namespace lumitra
