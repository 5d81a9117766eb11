/*
 * Tests the image watermark from its byte formats up to whole images, through JPEG and against a
 * separate Python script. A payload is magic, version, length, digest and JSON body; its bits go
 * three times each into luma blocks whose order depends on the Twin ID. Version 5 also writes an
 * identity marker into blocks chosen by image size alone, so a reader can learn the ID first and
 * then locate the payload. Version 4 has no marker and is read only with an ID from the caller.
 * The later tests build on the helpers defined near the top and beside the block tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/watermark/dct8.hpp"
#include "core/watermark/permutation.hpp"
#include "core/watermark/watermark.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

using namespace watermark;

// Both IDs are LM- and 20 uppercase hex digits, so their default payloads have the same length and
// need the same number of blocks.
const std::string kTwin = "LM-3F2A9C4E1B7D4A8C9E0F";
const std::string kOtherTwin = "LM-0123456789ABCDEF0123";
const std::string kCommitment(64, 'a');

Bytes default_payload(const std::string& twin = kTwin) {
  return build_watermark_payload(twin, kCommitment, default_usage_policy());
}

// Byte 4 lies outside the digest, which covers only the JSON body, so a payload stays valid in
// every other respect after this change. The payload must hold at least five bytes.
Bytes with_version(Bytes payload, std::uint8_t version) {
  payload[4] = version;
  return payload;
}

// The parsed fields a successful read of default_payload(twin) should return. The version is not
// among them, so the same value serves for version 4 and version 5 images.
WatermarkData expected_data(const std::string& twin = kTwin) {
  return WatermarkData{twin, Json(kCommitment), Json(default_usage_policy()), Json("")};
}

RgbImage filled(int w, int h, std::uint8_t value) {
  RgbImage image(w, h);
  std::fill(image.pixels.begin(), image.pixels.end(), value);
  return image;
}

RgbImage photo(int w, int h, std::uint64_t seed) { return test::photo_like(w, h, seed); }

std::string hex_of(ByteView bytes) { return to_hex(bytes); }

// Turns the expected exception into its text, so that one table can compare messages and thereby
// show which check fired first. Other exception types pass through and fail the test, and the
// fixed return text cannot be mistaken for a real message.
template <typename F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const InvalidInput& e) {
    return e.what();
  }
  return "<no InvalidInput>";
}

std::string capacity_message(std::size_t required, std::size_t available) {
  return "Image is too small for watermark payload. Need " + std::to_string(required) +
         " blocks but only " + std::to_string(available) + " are available.";
}

// ---- Formats ------------------------------------------------------------------------------

TEST(WatermarkPayload, BytesEqualPythonJsonAndHashlib) {
  struct Case {
    std::string twin, commitment, binding;
    Json policy;
  };
  // The keys are out of order to exercise sorting at both levels, and the array mixes an integer,
  // a fraction, null and a boolean. Byte 0x7f is ASCII, yet Python escapes it when ensure_ascii is
  // set, so the C++ writer has to do the same.
  JsonObject nested{{"b", JsonArray{1, 2.5, nullptr, true}}, {"a", JsonObject{{"z", "\x7f"}}}};
  // The second row needs short escapes, a control character and non-ASCII text. Its four-byte
  // character lies above U+FFFF and therefore becomes two surrogate escapes in ASCII JSON.
  const std::vector<Case> cases = {
      {kTwin, kCommitment, "", Json(default_usage_policy())},
      {"LM-\xc3\xa9\xf0\x9f\x98\x80", "quote\" back\\ tab\t nl\n \x01 /", "\xe2\x80\xa8",
       Json(nested)},
      {"", "", "", Json(JsonObject{})},
  };
  JsonArray inputs;
  for (const auto& c : cases) {
    inputs.push_back(JsonObject{{"twin_id", c.twin},
                                {"asset_commitment", c.commitment},
                                {"policy", c.policy},
                                {"private_binding", c.binding}});
  }
  // One Python process handles all cases: it parses this array and prints one hex line for each
  // element, in order. The key order of the input does not matter, because the script sorts the
  // keys again.
  test::ProcessOptions options;
  options.input = write_json(Json(inputs), JsonFormat::compact_ascii());
  auto result = test::run_python_code(R"(
import hashlib, json, sys
for body in json.load(sys.stdin):
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()
    print((b"LMTR" + bytes([5]) + len(text).to_bytes(4, "big") + hashlib.sha256(text).digest()
           + text).hex())
)",
                                      {}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::istringstream lines(result.out);
  for (const auto& c : cases) {
    std::string expected;
    // Lines are matched to cases by position. If the script printed too few, expected would stay
    // empty and the comparison would fail.
    std::getline(lines, expected);
    EXPECT_EQ(hex_of(build_watermark_payload(c.twin, c.commitment, c.policy, c.binding)), expected);
  }
  // The usual payload: L = 231, 272 bytes; the second name gives the same bytes.
  Bytes usual = default_payload();
  EXPECT_EQ(usual.size(), 272u);
  // Bytes 5 to 8 hold the body length in big-endian order: 0xe7 is 231, and 41 header bytes plus
  // 231 give 272.
  EXPECT_EQ(hex_of(ByteView(usual).subspan(5, 4)), "000000e7");
  EXPECT_EQ(build_payload(kTwin, kCommitment, default_usage_policy()), usual);
}

TEST(WatermarkPayload, DefaultUsagePolicyDeniesTheFourUses) {
  EXPECT_EQ(write_json(Json(default_usage_policy()), JsonFormat::canonical()),
            R"({"AI_USE":"DENY","FACE_SWAP":"DENY","IDENTITY_EDIT":"DENY","TRAINING":"DENY"})");
}

TEST(WatermarkBits, MostSignificantBitFirstAndIncompleteGroupDropped) {
  const Bytes bytes = {0xA5, 0x01, 0xFF};
  const Bits bits = _bytes_to_bits(bytes);
  ASSERT_EQ(bits.size(), 24u);
  // 0xA5 is 1010 0101 in binary, so the first bit out is the 0x80 bit.
  EXPECT_EQ(Bits(bits.begin(), bits.begin() + 8), (Bits{1, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(bits[15], 1);
  EXPECT_EQ(_bits_to_bytes(bits), bytes);
  Bits extra = bits;
  extra.insert(extra.end(), {1, 1, 1, 1, 1});  // 8k + 5 bits
  EXPECT_EQ(_bits_to_bytes(extra), bytes);
  EXPECT_TRUE(_bits_to_bytes(Bits{1, 1, 1, 1, 1, 1, 1}).empty());
}

// The marker is 22 bytes: the 4-byte tag, the 20 hex digits packed into 10 bytes, and the first 8
// bytes of the SHA-256 of those 14. At 8 bits a byte and 5 blocks a bit it takes 880 blocks.
TEST(IdentityMarker, LayoutChecksumAndRoundTrip) {
  const Bytes marker = _identity_bytes(kTwin);
  ASSERT_EQ(marker.size(), ID_BYTES);
  EXPECT_EQ(to_string(ByteView(marker).first(4)), "LID5");
  EXPECT_EQ(hex_of(ByteView(marker).subspan(4, 10)), "3f2a9c4e1b7d4a8c9e0f");
  const Bytes digest = sha256_raw(ByteView(marker).first(14));
  EXPECT_EQ(Bytes(marker.begin() + 14, marker.end()), Bytes(digest.begin(), digest.begin() + 8));
  EXPECT_EQ(_decode_identity_bytes(marker), kTwin);
}

TEST(IdentityMarker, CorruptedOrMisshapenMarkersDecodeToNothing) {
  const Bytes good = _identity_bytes(kTwin);
  std::vector<std::pair<std::string, Bytes>> cases;
  // The positions touch each part of the marker: 0 the tag, 4, 9 and 13 the packed ID, 14 and 21
  // the two ends of the checksum. A flipped ID byte still forms a well-formed ID, so only the
  // checksum can reject it.
  for (std::size_t byte : {0u, 4u, 9u, 13u, 14u, 21u}) {
    Bytes flipped = good;
    flipped[byte] ^= 0x10;
    cases.emplace_back("flip in byte " + std::to_string(byte), flipped);
  }
  cases.emplace_back("21 bytes", Bytes(good.begin(), good.end() - 1));
  Bytes longer = good;
  longer.push_back(0);
  cases.emplace_back("23 bytes", longer);
  cases.emplace_back("empty", Bytes{});
  for (const auto& [name, bytes] : cases)
    EXPECT_EQ(_decode_identity_bytes(bytes), std::nullopt) << name;
}

// Packing hex into bytes would lose the letter case, and decoding gives uppercase. Lowercase
// digits are therefore refused at the start instead of coming back as a different string. The
// other rows vary the prefix, the digit count and the alphabet.
TEST(IdentityMarker, OnlyRegisteredIdFormsGetAMarker) {
  for (const std::string id :
       {"LM-3f2a9c4e1b7d4a8c9e0f", "LM-3F2A9C4E1B7D4A8C9E0f", "LX-3F2A9C4E1B7D4A8C9E0F",
        "lm-3F2A9C4E1B7D4A8C9E0F", "LM-3F2A9C4E1B7D4A8C9E0", "LM-3F2A9C4E1B7D4A8C9E0F0",
        "LM-3F2A9C4E1B7D4A8C9E0G", "LM_3F2A9C4E1B7D4A8C9E0F", "", "LM-"}) {
    EXPECT_EQ(message_of([&] { _identity_bytes(id); }),
              "Lumitra watermark needs a registered LM- ID")
        << id;
  }
}

// A payload with an arbitrary body and a correct (or given) header.
Bytes raw_payload(std::string_view body, std::uint8_t version = 5,
                  std::optional<std::uint32_t> length = std::nullopt) {
  // The digest is taken over the body actually given, even when a different length is declared. A
  // test can thus break one header field and leave the others consistent.
  Bytes p = to_bytes("LMTR");
  p.push_back(version);
  const std::uint32_t l = length.value_or(static_cast<std::uint32_t>(body.size()));
  // Writes the length with the highest byte first, by shifts of 24, 16, 8 and 0.
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(l >> s));
  const Bytes digest = sha256_raw(body);
  p.insert(p.end(), digest.begin(), digest.end());
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST(PayloadDecoder, AcceptanceRulesInOrder) {
  const Bytes good = default_payload();
  // The header takes 4 + 1 + 4 + 32 = 41 bytes, so the JSON starts at offset 41.
  const JsonObject body = parse_json(to_string(ByteView(good).subspan(41))).as_object();
  Bytes trailing = good;
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef});
  Bytes bad_magic = good;
  bad_magic[3] = 'S';
  Bytes bad_digest = good;
  // Offset 100 is inside the body. The stored digest stays as it was and no longer matches the
  // text.
  bad_digest[100] ^= 0x01;
  Bytes too_long = raw_payload(std::string(4097, ' ') + "{}");
  Bytes over_limit = raw_payload("{}", 5, 4097);
  over_limit.resize(41 + 4097, ' ');

  struct Case {
    std::string name;
    Bytes bytes;
    std::optional<JsonObject> expected;
  };
  // The accepted forms come first. Among the rejected ones, 40 bytes is one short of a header, and
  // the rows from the empty body onward have a correct digest and length, so they get as far as
  // the JSON parser and must fail there or on not being an object.
  const std::vector<Case> cases = {
      {"version 5", good, body},
      {"version 4", with_version(good, 4), body},
      {"further bytes ignored", trailing, body},
      {"surrounding white space", raw_payload(" \n{\"a\":1}\t"), JsonObject{{"a", 1}}},
      {"40 bytes", Bytes(good.begin(), good.begin() + 40), std::nullopt},
      {"magic", bad_magic, std::nullopt},
      {"version 3", with_version(good, 3), std::nullopt},
      {"version 6", with_version(good, 6), std::nullopt},
      {"truncated body", Bytes(good.begin(), good.end() - 1), std::nullopt},
      {"length 4097, complete", too_long, std::nullopt},
      {"length 4097 declared", over_limit, std::nullopt},
      {"digest", bad_digest, std::nullopt},
      {"empty body", raw_payload(""), std::nullopt},
      {"array body", raw_payload("[1,2]"), std::nullopt},
      {"string body", raw_payload("\"x\""), std::nullopt},
      {"two values", raw_payload("{}{}"), std::nullopt},
      {"invalid UTF-8", raw_payload("{\"a\":\"\xff\"}"), std::nullopt},
      {"encoded surrogate", raw_payload("{\"a\":\"\xed\xa0\x80\"}"), std::nullopt},
      {"byte-order mark", raw_payload("\xef\xbb\xbf{}"), std::nullopt},
      {"too deep", raw_payload(std::string(600, '[') + std::string(600, ']')), std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<JsonObject> got;
    // Decoding has to report bad input as an empty result, never as an exception. The deeply
    // nested and badly encoded bodies check that errors from the JSON parser do not escape.
    ASSERT_NO_THROW(got = _decode_payload_from_bits(_bytes_to_bits(c.bytes))) << c.name;
    EXPECT_EQ(got, c.expected) << c.name;
  }
  Bits odd = _bytes_to_bits(good);
  // An image read may deliver a bit count that is not a multiple of eight. The five extra bits
  // form no whole byte and are dropped before decoding.
  odd.insert(odd.end(), {1, 0, 1, 0, 1});
  EXPECT_EQ(_decode_payload_from_bits(odd), body);
}

TEST(PayloadDecoder, RandomAndTruncatedBitsNeverThrow) {
  const Bits good = _bytes_to_bits(default_payload());
  // Covers prefixes from empty up to 2175 of the 2176 bits. Even the last one loses a whole byte,
  // because an incomplete group is dropped, and so falls short of the declared length.
  for (std::size_t n = 0; n < good.size(); n += 3) {
    std::optional<JsonObject> got;
    ASSERT_NO_THROW(got = _decode_payload_from_bits(std::span(good).first(n)));
    EXPECT_EQ(got, std::nullopt) << n;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    Bits bits(rng() % 2500);
    for (auto& b : bits) b = rng() & 1;
    // Purely random bits would almost always fail at the magic. Giving half of the rounds a valid
    // start lets random lengths and digests reach the later checks. The generator has a fixed
    // seed, so a failure can be repeated.
    if (round % 2 == 0 && bits.size() >= 72) {  // a valid magic and version, random rest
      const Bits head = _bytes_to_bits(to_bytes("LMTR\x05"));
      std::copy(head.begin(), head.end(), bits.begin());
    }
    EXPECT_NO_THROW(_decode_payload_from_bits(bits));
  }
}

// ---- Block transform ----------------------------------------------------------------------

TEST(Dct8, OrthonormalDctIIAndItsInverse) {
  // Compares the fast transform with the defining double sum, worked out in double precision. The
  // scale factors are sqrt(1/8) for index 0 and 1/2 otherwise. They make the transform
  // orthonormal, so the inverse needs no extra scaling.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pixel(0.0f, 255.0f);
  float block[64], coefficients[64], back[64];
  for (float& v : block) v = pixel(rng);
  dct8_forward(block, coefficients);
  const double pi = std::acos(-1.0);
  for (int u = 0; u < 8; ++u) {
    for (int v = 0; v < 8; ++v) {
      double sum = 0;
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
          sum += block[y * 8 + x] * std::cos(pi * (2 * y + 1) * u / 16) *
                 std::cos(pi * (2 * x + 1) * v / 16);
        }
      }
      const double expected =
          sum * (u == 0 ? std::sqrt(0.125) : 0.5) * (v == 0 ? std::sqrt(0.125) : 0.5);
      EXPECT_NEAR(coefficients[u * 8 + v], expected, 2e-3) << u << "," << v;
    }
  }
  dct8_inverse(coefficients, back);
  for (int i = 0; i < 64; ++i) EXPECT_NEAR(back[i], block[i], 1e-3);
  // Row index is the vertical frequency: a block varying only along y has energy in column 0.
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) block[y * 8 + x] = static_cast<float>(y * 10);
  }
  dct8_forward(block, coefficients);
  // For the ramp 0, 10, ..., 70 this coefficient is about -182, hence the absolute value. With
  // rows and columns swapped, the energy would turn up at [0][1] instead, which the next check
  // requires to be zero.
  EXPECT_GT(std::abs(coefficients[1 * 8 + 0]), 50.0f);
  EXPECT_NEAR(coefficients[0 * 8 + 1], 0.0f, 1e-3);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(dct_library_version().rfind("fftw-3", 0), 0u) << dct_library_version();
}

// ---- Block grid and orders ----------------------------------------------------------------

TEST(BlockGrid, SizesCornersAndOrder) {
  // Block corners are multiples of 8, which lines them up with JPEG's own 8 x 8 luma blocks. The
  // outermost blocks are left out on every side.
  struct Case {
    int w, h;
    std::size_t nx, ny;
  };
  // The count along a side is (size - 1) / 8 - 1 in whole numbers, and zero when that is not
  // positive. At width 24 this gives 23 / 8 - 1 = 1, at width 25 it gives 24 / 8 - 1 = 2, so one
  // pixel beyond the last block is required.
  for (const auto& c : std::vector<Case>{{0, 0, 0, 0},
                                         {16, 16, 0, 0},
                                         {16, 1000, 0, 0},
                                         {1000, 16, 0, 0},
                                         {17, 17, 1, 1},
                                         {24, 17, 1, 1},
                                         {25, 17, 2, 1},
                                         {640, 480, 78, 58},
                                         {704, 704, 86, 86},
                                         {705, 705, 87, 87},
                                         {1024, 768, 126, 94}}) {
    const auto blocks = _jpeg_safe_blocks(c.w, c.h);
    ASSERT_EQ(blocks.size(), c.nx * c.ny) << c.w << "x" << c.h;
    if (blocks.empty()) continue;
    EXPECT_EQ(blocks.front(), (BlockPos{8, 8}));
    EXPECT_EQ(blocks.back(), (BlockPos{static_cast<int>(8 * c.nx), static_cast<int>(8 * c.ny)}));
    if (c.nx > 1) {
      EXPECT_EQ(blocks[1], (BlockPos{16, 8}));  // row-major
    }
    EXPECT_LE(blocks.back().x + 8, c.w - 1);  // right edge left out
  }
}

// Reader and writer never exchange the order, so both must derive the same one. The identity order
// depends only on the image size, which a reader knows before any ID; the keyed order depends on
// the Twin ID.
TEST(BlockOrders, FixedBySizeOrTwinId) {
  const auto grid = _jpeg_safe_blocks(1024, 768);
  const auto a = _identity_block_order(grid, 1024, 768);
  EXPECT_EQ(a, _identity_block_order(grid, 1024, 768));
  EXPECT_NE(a, grid);
  // The seed is the first 8 bytes of SHA-256 of the text, big-endian.
  const Bytes digest = sha256_raw(std::string_view("Lumitra-ID-v5:1024:768"));
  std::uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
  EXPECT_EQ(_order_seed("Lumitra-ID-v5:1024:768"), seed);
  const auto perm = seeded_permutation(seed, grid.size());
  // Fixes the direction of the permutation: place i takes the block at perm[i]. Using the inverse
  // would also give a valid shuffle, but existing marks would become unreadable.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(a[i], grid[perm[i]]);
  // Another size gives an unrelated order over the same leading blocks.
  const auto other = _identity_block_order(grid, 1024, 769);
  int same = 0;
  for (std::size_t i = 0; i < 880; ++i) same += other[i] == a[i];
  // Two unrelated orders of 11844 blocks agree by chance at about 880 / 11844 = 0.07 of the first
  // 880 places, so a limit of 5 leaves ample room.
  EXPECT_LT(same, 5);
  EXPECT_EQ(_keyed_block_order(grid, kTwin), _keyed_block_order(grid, kTwin));
  EXPECT_NE(_keyed_block_order(grid, kTwin), _keyed_block_order(grid, kOtherTwin));
}

// ---- Bits in blocks -----------------------------------------------------------------------

// A flat block of value 128 whose coefficients A and B are set as given.
LumaPlane plane_with_pair(float a, float b) {
  float coefficients[64] = {};
  // In an orthonormal 8 x 8 transform the first coefficient is 8 times the mean, so 1024 stands
  // for a flat 128.
  coefficients[0] = 128.0f * 8.0f;
  coefficients[COEFF_A.row * 8 + COEFF_A.column] = a;
  coefficients[COEFF_B.row * 8 + COEFF_B.column] = b;
  float block[64];
  dct8_inverse(coefficients, block);
  // The block sits at (8, 8) in a 24 x 24 plane, with eight pixels of untouched 128 on each side,
  // so a write outside the block shows up.
  LumaPlane plane{24, 24, std::vector<float>(24 * 24, 128.0f)};
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) plane.values[(8 + r) * 24 + 8 + c] = block[r * 8 + c];
  }
  return plane;
}

// Measures the same block that plane_with_pair fills, by transforming it forward again. The values
// are floats throughout, so no rounding to bytes blurs the result.
std::pair<float, float> pair_of(const LumaPlane& plane) {
  float block[64], coefficients[64];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) block[r * 8 + c] = plane.at(8 + c, 8 + r);
  }
  dct8_forward(block, coefficients);
  return {coefficients[COEFF_A.row * 8 + COEFF_A.column],
          coefficients[COEFF_B.row * 8 + COEFF_B.column]};
}

// A bit is stored in the order of two coefficients: 0 as A above B, 1 as B above A. The pair is
// kept if it is already apart by max(strength, 1) in the right direction. Otherwise, for bit 0, A
// becomes old B plus that margin and B becomes old A minus it; for bit 1 the signs are reversed.
TEST(EmbedBit, MarginRule) {
  struct Case {
    float a, b;
    int bit;
    double strength;
    float new_a, new_b;
  };
  // In the row 6, 4, bit 0, strength 8 the gap is only 2, so A becomes 4 + 8 = 12 and B becomes 6
  // - 8 = -2. If B were computed from the new A, it would be 4 and the gap would shrink to 8.
  const std::vector<Case> cases = {
      {0.5f, 0.0f, 0, 0.5, 1.0f, -0.5f},  // strength below 1 still works with a margin of 1
      {0.5f, 0.0f, 0, 0.0, 1.0f, -0.5f},
      {1.0f, 0.0f, 0, 0.3, 1.0f, 0.0f},    // exactly 1 apart already: kept
      {0.0f, 0.0f, 1, 0.25, -1.0f, 1.0f},  // both formulas use the old values
      {20.0f, 4.0f, 0, 8.0, 20.0f, 4.0f},  // already far enough apart: kept
      {6.0f, 4.0f, 0, 8.0, 12.0f, -2.0f},
      {6.0f, 4.0f, 1, 8.0, -4.0f, 14.0f},
      {6.0f, 4.0f, 1, 12.0, -8.0f, 18.0f},  // the marker's 1.5 x 8
  };
  for (const auto& c : cases) {
    LumaPlane plane = plane_with_pair(c.a, c.b);
    _embed_bit(plane, 8, 8, c.bit, c.strength);
    auto [a, b] = pair_of(plane);
    EXPECT_NEAR(a, c.new_a, 1e-3) << c.a << " " << c.b << " bit " << c.bit;
    EXPECT_NEAR(b, c.new_b, 1e-3) << c.a << " " << c.b << " bit " << c.bit;
    EXPECT_EQ(_extract_bit(plane, 8, 8), c.bit);
    // Only the block itself changes.
    EXPECT_EQ(plane.at(7, 8), 128.0f);
    // The two neighbours checked are the pixel just left of the block and the one just right of
    // its last row.
    EXPECT_EQ(plane.at(16, 15), 128.0f);
  }
  // Blocks not wholly inside the plane are neither marked nor read.
  LumaPlane plane = plane_with_pair(0.0f, 5.0f);
  const auto before = plane.values;
  // A block at x = 17 would end at 25 in a plane 24 wide, one column too far. Reading such a block
  // gives 0 and does not fail, as the check on (17, 17) shows.
  _embed_bit(plane, 17, 8, 1, 8.0);
  _embed_bit(plane, -1, 8, 1, 8.0);
  EXPECT_EQ(plane.values, before);
  EXPECT_EQ(_extract_bit(plane, 17, 17), 0);
  EXPECT_EQ(_extract_bit(plane, 8, 8), 1);
}

TEST(ReadBits, MajorityVotesAndTooFewBlocks) {
  // Blocks along a row; bits chosen so that each group has a different vote count.
  const int w = 8 * 12;
  LumaPlane plane{w, 8, std::vector<float>(w * 8, 100.0f)};
  std::vector<BlockPos> blocks;
  for (int i = 0; i < 11; ++i) blocks.push_back({8 * i, 0});
  // In groups of three these are 110, 100 and 011, which vote 1, 0 and 1. Starting at the fourth
  // block, the groups 100 and 011 give 0 and 1.
  const Bits written = {1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 0};
  for (std::size_t i = 0; i < 11; ++i) {
    _embed_bit(plane, blocks[i].x, blocks[i].y, written[i], 8.0);
  }
  EXPECT_EQ(_read_bits(plane, blocks, 3, 3), (Bits{1, 0, 1}));
  EXPECT_EQ(_read_bits(plane, std::span(blocks).subspan(3), 2, 3), (Bits{0, 1}));
  // Three bits with three votes each need nine blocks. With eight the whole read is refused; no
  // shortened or partly voted result is returned.
  EXPECT_EQ(_read_bits(plane, std::span(blocks).first(8), 3, 3), std::nullopt);
  EXPECT_EQ(_read_bits(plane, std::span(blocks).first(10), 2, 5), (Bits{1, 0}));  // 3 and 2 votes
  EXPECT_EQ(_read_bits(plane, std::span(blocks).first(9), 2, 5), std::nullopt);
}

// ---- Embedding and extraction without JPEG ------------------------------------------------

// The straightforward algorithm: mark a whole luma plane, then add the plane's change to
// every pixel of the image.
RgbImage reference_embed(const RgbImage& image, const Bytes& payload, const std::string& twin,
                         double strength) {
  // Serves as the yardstick for embed_watermark: slow and plain, with no checks of its own. The
  // payload must have at least five bytes, and the image enough blocks for every repeated bit.
  const auto grid = _jpeg_safe_blocks(image.width, image.height);
  LumaPlane plane = _luma_plane(image);
  std::vector<BlockPos> payload_blocks = grid;
  // Only version 5 gives up blocks to the marker. Version 4 keeps the whole grid, so its keyed
  // order runs over a different list and puts the payload elsewhere.
  if (payload[4] == VERSION) {
    const auto ident = _identity_block_order(grid, image.width, image.height);
    std::vector<BlockPos> marker(ident.begin(), ident.begin() + ID_BLOCKS);
    payload_blocks.clear();
    // The remaining blocks stay in grid order. The keyed shuffle works on positions in this list,
    // so another starting order would send the bits to different blocks.
    for (const auto& b : grid) {
      if (std::find(marker.begin(), marker.end(), b) == marker.end()) payload_blocks.push_back(b);
    }
    const Bits id_bits = _bytes_to_bits(_identity_bytes(twin));
    for (std::size_t i = 0; i < marker.size(); ++i) {
      // Five consecutive places in the identity order carry the same marker bit. The higher
      // strength gives the marker more margin than the payload: 12 against 8 at strength 8.
      _embed_bit(plane, marker[i].x, marker[i].y, id_bits[i / 5], 1.5 * strength);
    }
  }
  const auto keyed = _keyed_block_order(payload_blocks, twin);
  const Bits bits = _bytes_to_bits(payload);
  for (std::size_t i = 0; i < bits.size() * 3; ++i) {
    // Three consecutive places carry one payload bit, so 272 bytes occupy 272 * 8 * 3 = 6528
    // blocks.
    _embed_bit(plane, keyed[i].x, keyed[i].y, bits[i / 3], strength);
  }
  const LumaPlane original = _luma_plane(image);
  RgbImage out = image;
  for (std::size_t i = 0; i < plane.values.size(); ++i) {
    // All three channels get the same change, which moves brightness and leaves the colour
    // differences alone except where a value is clipped. Pixels outside the marked blocks have a
    // change of exactly zero.
    const float delta = plane.values[i] - original.values[i];
    for (int c = 0; c < 3; ++c) {
      // Clamping has to come before the cast, since converting a float outside the range of the
      // byte type is undefined. The cast then cuts off the fraction: 100 - 0.25 = 99.75 is stored
      // as 99.
      float v = std::clamp(static_cast<float>(image.pixels[3 * i + c]) + delta, 0.0f, 255.0f);
      out.pixels[3 * i + c] = static_cast<std::uint8_t>(v);
    }
  }
  return out;
}

// Demands identical pixels, not just readable marks, so any change in rounding, block order or
// margin is noticed. Strength 0.5 falls under the minimum margin of 1, and both versions run
// because they use different block lists.
TEST(Embedding, EqualsTheWholePlaneAlgorithm) {
  const RgbImage image = photo(1024, 768, 5);
  for (double strength : {8.0, 0.5, 40.0}) {
    for (std::uint8_t version : {5, 4}) {
      const Bytes payload = with_version(default_payload(), version);
      const RgbImage marked = embed_watermark(image, payload, kTwin, strength);
      const RgbImage expected = reference_embed(image, payload, kTwin, strength);
      EXPECT_TRUE(marked == expected) << "strength " << strength << " version " << int(version);
    }
  }
  // Strong strengths saturate: clipped, never wrapped.
  const RgbImage bright = filled(1024, 768, 250);
  const RgbImage marked = embed_watermark(bright, with_version(default_payload(), 4), kTwin, 500.0);
  EXPECT_TRUE(marked == reference_embed(bright, with_version(default_payload(), 4), kTwin, 500.0));
}

TEST(Embedding, MidGreyReadsBackWithoutJpeg) {
  const RgbImage grey = filled(1024, 768, 128);
  const RgbImage copy = grey;
  const RgbImage marked = embed_watermark(grey, default_payload(), kTwin);
  EXPECT_TRUE(grey == copy);  // the argument is never modified
  EXPECT_FALSE(marked == grey);
  // Covers the three ways to read: the ID from the marker, the payload located through that ID,
  // and the payload located through an ID the caller supplies.
  EXPECT_EQ(extract_twin_id(marked), kTwin);
  EXPECT_EQ(extract_watermark(marked), expected_data());
  EXPECT_EQ(extract_watermark(marked, kTwin), expected_data());
  EXPECT_EQ(extract(marked, std::string_view(kTwin)), expected_data());
  EXPECT_TRUE(embed(grey, default_payload(), kTwin) == marked);
  // Pixels outside the blocks keep their values: the 8-pixel border is untouched.
  for (int x = 0; x < 1024; ++x) EXPECT_EQ(marked.row(3)[3 * x], 128);
  // An unmarked image yields nothing.
  EXPECT_EQ(extract_twin_id(grey), std::nullopt);
  EXPECT_EQ(extract_watermark(grey), std::nullopt);
  EXPECT_EQ(extract_watermark(grey, kTwin), std::nullopt);
}

TEST(Embedding, PayloadIsStillReadForAGivenIdWhenTheMarkerIsGone) {
  // Lossy copies can spoil the marker and leave the payload readable: the caller's ID still
  // locates the version-5 payload, while a read without an ID has nothing to go on.
  const RgbImage image = photo(1024, 768, 13);
  RgbImage erased = embed_watermark(image, default_payload(), kTwin);
  const auto ident = _identity_block_order(_jpeg_safe_blocks(1024, 768), 1024, 768);
  // Copies the original pixels back over the 880 marker blocks. No payload bit is lost, because a
  // version 5 payload avoids these blocks.
  for (std::size_t i = 0; i < ID_BLOCKS; ++i) {
    for (int r = 0; r < 8; ++r) {
      const std::size_t at = static_cast<std::size_t>(ident[i].x) * 3;
      // One block row is 8 pixels of 3 bytes, hence 24 bytes, starting at three times the block's
      // x.
      std::copy_n(image.row(ident[i].y + r) + at, 24, erased.row(ident[i].y + r) + at);
    }
  }
  ASSERT_EQ(extract_twin_id(erased), std::nullopt);
  EXPECT_EQ(extract_watermark(erased, kTwin), expected_data());
  EXPECT_EQ(extract_watermark(erased), std::nullopt);
}

// A readable marker that names another Twin ends the read for the caller's ID. The version 4
// fallback must not bypass that answer, even if a matching old payload is really there.
TEST(Embedding, ForeignIdYieldsNothingEvenWhereTheLegacyReadWouldSucceed) {
  const RgbImage image = photo(1024, 768, 9);
  const RgbImage marked = embed_watermark(image, default_payload(), kTwin);
  EXPECT_EQ(extract_watermark(marked, kOtherTwin), std::nullopt);

  // A version-4 payload of the other Twin, then an identity marker on top of it. The image
  // is large so that the marker overwrites too few payload blocks to spoil a majority.
  const RgbImage large = filled(4096, 3072, 128);
  const Bytes legacy = with_version(default_payload(kOtherTwin), 4);
  const RgbImage with_legacy = embed_watermark(large, legacy, kOtherTwin);
  const auto grid = _jpeg_safe_blocks(4096, 3072);
  const auto ident = _identity_block_order(grid, 4096, 3072);
  // Adds only a marker to the version 4 image, a combination embed_watermark does not produce. It
  // uses the same steps as the embedder: strength 1.5 * 8 = 12, the same change to each channel,
  // clamp, then cast.
  const auto with_marker_of = [&](const std::string& twin) {
    LumaPlane plane = _luma_plane(with_legacy);
    const LumaPlane before = plane;
    const Bits id_bits = _bytes_to_bits(_identity_bytes(twin));
    for (std::size_t i = 0; i < ID_BLOCKS; ++i) {
      _embed_bit(plane, ident[i].x, ident[i].y, id_bits[i / 5], 12.0);
    }
    RgbImage out = with_legacy;
    for (std::size_t i = 0; i < plane.values.size(); ++i) {
      if (plane.values[i] == before.values[i]) continue;
      for (int c = 0; c < 3; ++c) {
        float v = static_cast<float>(out.pixels[3 * i + c]) + (plane.values[i] - before.values[i]);
        out.pixels[3 * i + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
    return out;
  };
  const RgbImage both = with_marker_of(kTwin);
  ASSERT_EQ(extract_twin_id(both), kTwin);
  // Goes past the marker check by reading directly over the whole grid and accepting version 4
  // only. Without this proof, the empty result below could simply mean that the marker had
  // destroyed the payload.
  const auto legacy_body =
      _read_payload(_luma_plane(both), _keyed_block_order(grid, kOtherTwin), {4});
  ASSERT_TRUE(legacy_body.has_value());  // the legacy read alone would find it
  EXPECT_EQ(extract_watermark(both, kOtherTwin), std::nullopt);

  // With the marker of the payload's own Twin, the legacy read is still made only for an ID
  // the caller passed, never for the one the marker names.
  const RgbImage own = with_marker_of(kOtherTwin);
  ASSERT_EQ(extract_twin_id(own), kOtherTwin);
  // An ID taken from the marker is used to look for a version 5 payload only, and this image has
  // none.
  EXPECT_EQ(extract_watermark(own), std::nullopt);
  EXPECT_EQ(extract_watermark(own, kOtherTwin), expected_data(kOtherTwin));
}

// Since version 4 writes no marker, its ID need not have the LM- form. The price is that a reader
// without the ID finds nothing.
TEST(Embedding, LegacyVersionFourHasNoMarker) {
  const RgbImage image = photo(1024, 768, 11);
  const std::string any_id = "legacy id, any form";
  const Bytes legacy = with_version(default_payload(any_id), 4);
  const RgbImage marked = embed_watermark(image, legacy, any_id);
  EXPECT_EQ(extract_twin_id(marked), std::nullopt);
  EXPECT_EQ(extract_watermark(marked), std::nullopt);
  EXPECT_EQ(extract_watermark(marked, any_id), expected_data(any_id));
  EXPECT_EQ(extract_watermark(marked, kTwin), std::nullopt);

  // 240 x 240 has 784 blocks: no marker, and too few even for a payload header (984).
  const RgbImage small = photo(240, 240, 12);
  EXPECT_EQ(extract_twin_id(small), std::nullopt);
  EXPECT_EQ(extract_watermark(small, kTwin), std::nullopt);
}

TEST(Embedding, PayloadFieldsAreCopiedAsTheyAre) {
  const RgbImage image = filled(1024, 768, 90);
  // The commitment is a number and the policy a string, and private_binding is absent. The read
  // succeeds and hands the values over with their JSON types, so callers cannot count on a certain
  // shape.
  const std::string body = R"({"asset_commitment":7,"policy":"x","twin_id":")" + kTwin + "\"}";
  const RgbImage marked = embed_watermark(image, raw_payload(body), kTwin);
  EXPECT_EQ(extract_watermark(marked), (WatermarkData{kTwin, Json(7), Json("x"), Json("")}));
  // A body naming another Twin is not accepted.
  const std::string foreign = R"({"twin_id":")" + kOtherTwin + "\"}";
  // The embedder accepts a body whose twin_id differs from the ID it was called with. It is the
  // reader that compares the two and rejects the mismatch.
  EXPECT_EQ(extract_watermark(embed_watermark(image, raw_payload(foreign), kTwin)), std::nullopt);
}

// Several rows have more than one fault, and the message shows which check comes first: image
// size, then magic and version, then capacity, then the form of the ID.
TEST(Embedding, CapacityAndInputErrorsInOrder) {
  const std::string too_small = "Image is too small for watermark embedding.";
  const std::string bad_version = "Unsupported Lumitra watermark payload version";
  const std::string bad_id = "Lumitra watermark needs a registered LM- ID";
  const Bytes good = default_payload();
  // Three blocks for each of the 8 bits in 272 bytes, which is 6528.
  const std::size_t required = 3 * 8 * 272;
  struct Case {
    int w, h;
    Bytes payload;
    std::string id;
    std::string message;
  };
  // At 704 x 704 there are 7396 - 880 = 6516 blocks, 12 too few, while 705 x 705 offers 7569 - 880
  // = 6689. Where the grid is smaller than the marker, as with 784 blocks at 240 x 240, the
  // available count is given as 0 and does not wrap below zero.
  const std::vector<Case> cases = {
      {16, 16, good, kTwin, too_small},
      {16, 1000, good, kTwin, too_small},
      {1000, 16, good, kTwin, too_small},
      {0, 0, good, kTwin, too_small},
      {16, 16, to_bytes("nope"), "bad", too_small},
      {1024, 768, to_bytes("LMTR"), kTwin, bad_version},
      {1024, 768, Bytes{}, kTwin, bad_version},
      {1024, 768, with_version(good, 3), "bad", bad_version},
      {1024, 768, to_bytes("LMTX\x05xxxx"), kTwin, bad_version},
      {640, 480, good, kTwin, capacity_message(required, 78 * 58 - 880)},
      {704, 704, good, "bad", capacity_message(required, 86 * 86 - 880)},
      {17, 17, good, kTwin, capacity_message(required, 0)},
      {240, 240, good, kTwin, capacity_message(required, 0)},
      {1024, 768, good, "lm-3f2a9c4e1b7d4a8c9e0f", bad_id},
  };
  for (const auto& c : cases) {
    const RgbImage image = filled(c.w, c.h, 128);
    EXPECT_EQ(message_of([&] { embed_watermark(image, c.payload, c.id); }), c.message)
        << c.w << "x" << c.h;
  }
  // The smallest square that takes the usual payload.
  const RgbImage fits = filled(705, 705, 128);
  EXPECT_EQ(extract_twin_id(embed_watermark(fits, good, kTwin)), kTwin);
  // The image has room for the payload, so the infinite strength is the only thing left to object
  // to.
  EXPECT_EQ(message_of([&] {
              embed_watermark(fits, good, kTwin, std::numeric_limits<double>::infinity());
            }),
            "Watermark strength must be a finite number");
}

TEST(Extraction, SmallOrRandomImagesYieldNothing) {
  // The sizes straddle the thresholds: 260 x 250 has 930 blocks, enough for a marker but not for
  // the 984 of a payload header, while 300 x 300 has 1296 and allows a version 4 header to be read
  // from noise.
  for (auto [w, h] : std::vector<std::pair<int, int>>{
           {0, 0}, {1, 1}, {16, 16}, {17, 17}, {260, 250}, {300, 300}}) {
    const RgbImage noise = test::noise_image(w, h, static_cast<std::uint64_t>(w) * 31 + h);
    EXPECT_EQ(extract_twin_id(noise), std::nullopt);
    EXPECT_EQ(extract_watermark(noise), std::nullopt);
    EXPECT_EQ(extract_watermark(noise, kTwin), std::nullopt);
  }
  // A 10 x 10 image needs 300 bytes of pixels. A buffer that does not match the dimensions is an
  // error for both reading and embedding, unlike an image that is merely too small to read.
  RgbImage broken(10, 10);
  broken.pixels.resize(5);
  EXPECT_THROW(extract_twin_id(broken), InvalidInput);
  EXPECT_THROW(embed_watermark(broken, default_payload(), kTwin), InvalidInput);
}

TEST(Extraction, ConcurrentReadsOnTwoThreadsAgree) {
  const RgbImage marked = embed_watermark(photo(1024, 768, 21), default_payload(), kTwin);
  std::vector<std::optional<WatermarkData>> results(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Each thread writes only its own element of a vector that is never resized, so no lock is
    // needed here. The index is captured by value because the loop variable changes while the
    // thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) results[t] = extract_watermark(marked);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(results[0], expected_data());
  EXPECT_EQ(results[1], expected_data());
}

// ---- Through JPEG -------------------------------------------------------------------------

TEST(JpegRoundTrip, PhotoLikeMarksSurviveQuality95And90) {
  // Encoding and decoding alter the pixels, so these reads depend on the coefficient margins and
  // the repeated votes. The wrong ID and the unmarked photo are checked as well, to show that the
  // tolerance does not lead to false finds.
  for (std::uint64_t seed : {1u, 2u}) {
    const RgbImage image = photo(1024, 768, seed);
    const RgbImage marked = embed_watermark(image, default_payload(), kTwin);
    for (int quality : {95, 90}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " quality " + std::to_string(quality));
      const RgbImage decoded = decode_image(encode_jpeg(marked, quality));
      ASSERT_EQ(decoded.width, 1024);
      EXPECT_EQ(extract_twin_id(decoded), kTwin);
      EXPECT_EQ(extract_watermark(decoded), expected_data());
      EXPECT_EQ(extract_watermark(decoded, kTwin), expected_data());
      EXPECT_EQ(extract_watermark(decoded, kOtherTwin), std::nullopt);
    }
    // The unmarked photo, through the same encoder, carries nothing.
    const RgbImage plain = decode_image(encode_jpeg(image, 95));
    EXPECT_EQ(extract_twin_id(plain), std::nullopt);
    EXPECT_EQ(extract_watermark(plain, kTwin), std::nullopt);
  }
}

// ---- Cross-check with an independent numpy implementation --------------------------------

TEST(Interop, LumaPlaneEqualsNumpyFloat32BitForBit) {
  // Later comparisons with the script are only meaningful if both sides start from the same luma
  // values. Exact bits are required because a tiny difference could move a pixel across a whole
  // number when the fraction is cut off.
  test::TempDir dir;
  const RgbImage image = test::noise_image(257, 31, 4);  // every byte value, odd sizes
  test::write_file(dir / "noise.raw", to_string(image.pixels));
  auto r = test::run_python_script("permutation_watermark_reference.py",
                                   {"luma", (dir / "noise.raw").string(), "257", "31",
                                    (dir / "luma.f32").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string expected = test::read_file(dir / "luma.f32");
  const LumaPlane plane = _luma_plane(image);
  // The size is checked first because memcmp reads as many bytes as the file has, which must not
  // exceed the plane.
  ASSERT_EQ(expected.size(), plane.values.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(expected.data(), plane.values.data(), expected.size()), 0);
}

// Tests both directions, since a mistake shared by our own writer and reader would cancel out in a
// round trip. With 88 x 88 = 7744 blocks, 6864 remain after the marker, enough for the 6528
// needed.
TEST(Interop, NumpyReferenceReadsOurMarksAndWeReadItsMarks) {
  test::TempDir dir;
  const int w = 720, h = 720;
  const RgbImage image = photo(w, h, 31);
  const auto raw = [](const RgbImage& img) { return to_string(img.pixels); };

  const RgbImage ours = embed_watermark(image, default_payload(), kTwin);
  test::write_file(dir / "ours.raw", raw(ours));
  const Bytes legacy = with_version(default_payload(kOtherTwin), 4);
  const RgbImage ours_v4 = embed_watermark(image, legacy, kOtherTwin);
  test::write_file(dir / "ours_v4.raw", raw(ours_v4));
  test::write_file(dir / "plain.raw", raw(image));

  const std::string wh[] = {std::to_string(w), std::to_string(h)};
  // The script prints the marker's ID, or a dash if it finds none, and then the payload in hex.
  // The exit code is checked with EXPECT because ASSERT returns without a value, which a lambda
  // returning a string does not allow.
  auto read = [&](const std::string& file, std::vector<std::string> extra) {
    std::vector<std::string> args = {"read", (dir / file).string(), wh[0], wh[1]};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = test::run_python_script("permutation_watermark_reference.py", args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(read("ours.raw", {}), kTwin + "\n" + hex_of(default_payload()) + "\n");
  EXPECT_EQ(read("ours_v4.raw", {kOtherTwin}), "-\n" + hex_of(legacy) + "\n");

  for (const auto& [payload, id, file] : std::vector<std::tuple<Bytes, std::string, std::string>>{
           {default_payload(), kTwin, "theirs.raw"}, {legacy, kOtherTwin, "theirs_v4.raw"}}) {
    auto r = test::run_python_script("permutation_watermark_reference.py",
                                     {"embed", (dir / "plain.raw").string(), wh[0], wh[1],
                                      hex_of(payload), id, (dir / file).string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    RgbImage theirs(w, h);
    const std::string bytes = test::read_file(dir / file);
    ASSERT_EQ(bytes.size(), theirs.pixels.size());
    std::copy(bytes.begin(), bytes.end(), theirs.pixels.begin());
    // A version 5 image is read without any help, while version 4 has to be given the ID.
    if (payload[4] == 5) {
      EXPECT_EQ(extract_twin_id(theirs), id);
      EXPECT_EQ(extract_watermark(theirs), expected_data(id));
    } else {
      EXPECT_EQ(extract_twin_id(theirs), std::nullopt);
      EXPECT_EQ(extract_watermark(theirs, id), expected_data(id));
    }
  }
}

// ---- Prepared reads ---------------------------------------------------------------------

TEST(PreparedRead, SameResultsAsTheUnpreparedReads) {
  // Preparing must change only the cost of a read, never its result. The candidates therefore
  // cover a match, a JPEG copy, another Twin, version 4, an unmarked image and a size other than
  // the prepared one.
  const RgbImage image = photo(1024, 768, 31);
  const RgbImage v5 = embed_watermark(image, default_payload(), kTwin);
  const RgbImage through_jpeg = decode_image(encode_jpeg(v5, 90));
  const RgbImage other = embed_watermark(image, default_payload(kOtherTwin), kOtherTwin);
  const RgbImage v4 = embed_watermark(image, with_version(default_payload(), 4), kTwin);
  const RgbImage resized = embed_watermark(photo(1000, 760, 31), default_payload(), kTwin);
  const PreparedWatermarkRead prepared = prepare_watermark_read(kTwin, 1024, 768);
  for (const RgbImage* candidate : {&v5, &through_jpeg, &other, &v4, &image, &resized}) {
    // The prepared ID does not restrict the marker read: for the image of the other Twin, the ID
    // found is still that Twin's.
    EXPECT_EQ(extract_twin_id(*candidate, prepared), extract_twin_id(*candidate));
    EXPECT_EQ(extract_watermark(*candidate, prepared), extract_watermark(*candidate, kTwin));
  }
  EXPECT_EQ(extract_watermark(v5, prepared), expected_data());
  EXPECT_EQ(extract_watermark(v4, prepared), expected_data());
  EXPECT_EQ(extract_watermark(resized, prepared), expected_data());  // read unprepared
  EXPECT_EQ(extract_watermark(other, prepared), std::nullopt);

  // Too few blocks for a marker: only the legacy read remains.
  const RgbImage small = photo(240, 240, 5);  // 784 blocks
  const PreparedWatermarkRead small_prepared = prepare_watermark_read(kTwin, 240, 240);
  // With 784 blocks against the 880 a marker takes, there is no marker order to prepare, and the
  // empty list records that.
  EXPECT_TRUE(small_prepared.marker.empty());
  EXPECT_EQ(extract_twin_id(small, small_prepared), std::nullopt);
  EXPECT_EQ(extract_watermark(small, small_prepared), extract_watermark(small, kTwin));
}

}  // namespace
}  // namespace lumitra
