/*
 * Tests the integrity record of a reference picture and the analysis that compares a candidate
 * picture with it. A record holds a digest of the exact pixels and a coarse 128 x 128 grid of 16
 * gray levels, packed, compressed and written as base64. Many of the tests build a valid record,
 * alter one part of it and check the status and measurements that come back. The fixture makes the
 * picture and its grid once for the suite, so tests copy the grid before changing cells. Others
 * check the packing, compare the encoding with Python, compare real image edits, and run the calls
 * from several threads.
 */
#include "core/evidence/integrity.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/foundation/base64.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

using test::photo_like;
constexpr int kSize = integrity::REFERENCE_SIZE;

// Returns the keys in iteration order, so comparing the result with a list pins the order of the
// members as well as their presence.
std::vector<std::string> keys_of(const Json& value) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.as_object()) keys.push_back(k);
  return keys;
}

Bytes zlib9(const Bytes& data) {
  // compressBound gives the worst-case length, so the buffer cannot be too small. compress2 then
  // overwrites size with the length really used, and the resize below drops the unused tail, which
  // would otherwise count as bytes after the stream.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

// A record for `image` whose coarse reference is `values` (as if the Twin had looked so).
Json record_with(const RgbImage& image, const std::vector<std::uint8_t>& values) {
  JsonObject record = create_integrity_record(image).as_object();
  // The replaced digest no longer matches the image, so exact_match comes out false and the tests
  // see what the grid comparison alone decides. Sizes stay those of the image, so dimensions still
  // match.
  record.set("exact_rgb_sha256", std::string(64, '0'));
  record.set("reference", detail::_encode_reference(values));
  return record;
}

// Moves a cell by two levels (a strong change), staying inside 0..15.
void change(std::vector<std::uint8_t>& values, int x, int y, int by = 2) {
  // The grid is stored row by row, so cell (3, 4) is at index 4 * 128 + 3 = 515.
  std::uint8_t& v = values[static_cast<std::size_t>(y) * kSize + x];
  // Moves down when there is room and up otherwise: with by = 2, level 15 becomes 13 and level 1
  // becomes 3. The distance is by in both directions, so the expected ratios do not depend on the
  // picture's content.
  v = static_cast<std::uint8_t>(v >= by ? v - by : v + by);
}

// Holds the picture and its grid as static pointers shared by the tests of the suite. Tests must
// treat both as read-only, since a change would leak into whichever test runs next.
class IntegrityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The picture goes through JPEG once before use. It must exist before the next line, which
    // computes the grid from it.
    twin_ = new RgbImage(decode_image(encode_jpeg(photo_like(640, 480, 1), 95)));
    coarse_ = new std::vector<std::uint8_t>(detail::_grayscale_quantized(*twin_));
  }
  static void TearDownTestSuite() {
    delete twin_;
    delete coarse_;
  }
  static RgbImage* twin_;
  static std::vector<std::uint8_t>* coarse_;
};
RgbImage* IntegrityTest::twin_ = nullptr;
std::vector<std::uint8_t>* IntegrityTest::coarse_ = nullptr;

TEST_F(IntegrityTest, RecordLayoutAndReferenceEncoding) {
  const Json record = create_integrity_record(*twin_);
  // Key order is part of the expected layout, so adding or moving a member in the record breaks
  // this check.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"version", "reference_size", "quant_levels",
                                                        "source_width", "source_height",
                                                        "exact_rgb_sha256", "reference"}));
  EXPECT_EQ(record.at("version"), Json(1));
  EXPECT_EQ(record.at("reference_size"), Json(128));
  EXPECT_EQ(record.at("quant_levels"), Json(16));
  EXPECT_EQ(record.at("source_width"), Json(640));
  EXPECT_EQ(record.at("source_height"), Json(480));
  EXPECT_EQ(record.at("exact_rgb_sha256").as_string(), asset_commitment(*twin_));
  ASSERT_EQ(coarse_->size(), 16384u);
  EXPECT_TRUE(std::all_of(coarse_->begin(), coarse_->end(), [](auto v) { return v < 16; }));
  EXPECT_EQ(detail::_decode_reference(record.at("reference")), *coarse_);

  // Python reads the same grid back (high nibble first) and zlib level 9 gives the same text.
  test::TempDir dir;
  // The file holds one byte per cell, 16384 in all, while the reference text travels on standard
  // input. The script unpacks the text and compares it with the file.
  test::write_bytes(dir / "values", *coarse_);
  test::ProcessOptions options;
  options.input = record.at("reference").as_string();
  // A failed assert in the script gives a non-zero exit code and puts its message in py.err. The
  // last assert compares compressed text, not just content, so it depends on both sides' zlib
  // producing identical bytes at level 9.
  const auto py = test::run_python_code(
      "import base64, sys, zlib\n"
      "text = sys.stdin.read()\n"
      "packed = zlib.decompress(base64.b64decode(text, validate=True))\n"
      "values = bytes(v for b in packed for v in (b >> 4, b & 15))\n"
      "assert values == open(sys.argv[1], 'rb').read(), 'grid differs'\n"
      "assert base64.b64encode(zlib.compress(packed, 9)).decode() == text, 'encoding differs'\n",
      {(dir / "values").string()}, options);
  EXPECT_EQ(py.exit_code, 0) << py.err;
}

TEST(IntegrityNibbles, PackAndUnpack) {
  // Two cells share a byte, the first in the high half: 1 and 2 give 0x12. With an odd count the
  // last low half is zero, so 7 gives 0x70.
  EXPECT_EQ(detail::_pack_nibbles({1, 2, 15, 0, 7}), (Bytes{0x12, 0xF0, 0x70}));
  // The count is needed because the bytes cannot tell a filler half from a real level 0. Here the
  // fourth half is dropped.
  EXPECT_EQ(detail::_unpack_nibbles(Bytes{0x12, 0xF0}, 3), (std::vector<std::uint8_t>{1, 2, 15}));
}

TEST_F(IntegrityTest, TheTwinItselfIsIntact) {
  const Json analysis = analyze_integrity(*twin_, create_integrity_record(*twin_));
  EXPECT_EQ(keys_of(analysis),
            (std::vector<std::string>{"status", "exact_match", "candidate_exact_rgb_sha256",
                                      "reference_exact_rgb_sha256", "mean_difference",
                                      "strong_change_ratio", "changed_block_count",
                                      "changed_blocks", "dimensions_match", "source_dimensions",
                                      "candidate_dimensions"}));
  EXPECT_EQ(analysis.at("status").as_string(), "INTACT");
  EXPECT_EQ(analysis.at("exact_match"), Json(true));
  EXPECT_EQ(analysis.at("candidate_exact_rgb_sha256"), analysis.at("reference_exact_rgb_sha256"));
  EXPECT_EQ(analysis.at("mean_difference"), Json(0.0));
  EXPECT_EQ(analysis.at("strong_change_ratio"), Json(0.0));
  EXPECT_EQ(analysis.at("changed_block_count"), Json(0));
  EXPECT_TRUE(analysis.at("changed_blocks").as_array().empty());
  EXPECT_EQ(analysis.at("dimensions_match"), Json(true));
  EXPECT_EQ(analysis.at("source_dimensions"), Json(JsonArray{640, 480}));
  EXPECT_EQ(analysis.at("candidate_dimensions"), Json(JsonArray{640, 480}));
  EXPECT_TRUE(verify_integrity(*twin_, create_integrity_record(*twin_)));
}

TEST_F(IntegrityTest, StrongChangeThresholds) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> cells;  // cells moved by two levels
    const char* status;
    std::vector<std::pair<int, double>> blocks;  // (y * 1000 + x of the block, ratio)
    double ratio;
  };
  auto spread = [](int n) {  // n cells, each in its own block
    std::vector<std::pair<int, int>> cells;
    // The grid has 16 blocks of 8 cells across, so i % 16 picks the block column and i / 16 the
    // block row. Adding 3 and 4 places the cell inside its block.
    for (int i = 0; i < n; ++i) cells.emplace_back(8 * (i % 16) + 3, 8 * (i / 16) + 4);
    return cells;
  };
  auto in_block = [](int n, int bx, int by) {
    std::vector<std::pair<int, int>> cells;
    // Fills a block from its top left corner, eight cells to a row. bx and by should be multiples
    // of 8 and n at most 64, or the cells spill into neighbouring blocks.
    for (int i = 0; i < n; ++i) cells.emplace_back(bx + i % 8, by + i / 8);
    return cells;
  };
  std::vector<std::pair<int, int>> eight = in_block(5, 0, 0);
  for (auto c : in_block(3, 64, 64)) eight.push_back(c);
  // Two limits are pinned from both sides. Over the whole grid, 8 strong cells (8 / 16384 =
  // 0.000488) still pass and 9 (0.000549) do not, even with one per block and no block listed.
  // Within a block, 5 of 64 pass and 6 do not: 6 / 64 = 0.09375 is listed as 0.0938. The ten-cell
  // case, 10 / 64 = 0.15625, must give 0.1562, which shows that ties round to the even digit.
  const Case cases[] = {
      {"8 cells, at most 5 per block", eight, "DERIVATIVE", {}, 0.000488},
      {"9 cells", spread(9), "TAMPERED", {}, 0.000549},
      {"6 cells in one block", in_block(6, 16, 40), "TAMPERED", {{40 * 1000 + 16, 0.0938}}, 0.000366},
      {"10 cells in one block", in_block(10, 120, 120), "TAMPERED", {{120 * 1000 + 120, 0.1562}}, 0.00061},
      {"5 cells in one block", in_block(5, 56, 8), "DERIVATIVE", {}, 0.000305},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> values = *coarse_;
    for (auto [x, y] : c.cells) change(values, x, y);
    const Json analysis = analyze_integrity(*twin_, record_with(*twin_, values));
    EXPECT_EQ(analysis.at("status").as_string(), c.status);
    EXPECT_EQ(analysis.at("exact_match"), Json(false));
    EXPECT_EQ(analysis.at("strong_change_ratio").as_double(), c.ratio);
    const JsonArray& blocks = analysis.at("changed_blocks").as_array();
    ASSERT_EQ(blocks.size(), c.blocks.size());
    EXPECT_EQ(analysis.at("changed_block_count").as_int64(), static_cast<std::int64_t>(blocks.size()));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // Comparing the written text also checks member order and number format. The position is
      // unpacked from one number: 40016 gives x = 16 and y = 40, which works because x stays below
      // 1000.
      EXPECT_EQ(write_json(blocks[i], JsonFormat::one_line()),
                "{\"x\": " + std::to_string(c.blocks[i].first % 1000) +
                    ", \"y\": " + std::to_string(c.blocks[i].first / 1000) +
                    ", \"width\": 8, \"height\": 8, \"changed_ratio\": " +
                    format_json_double(c.blocks[i].second) + "}");
    }
  }
}

TEST_F(IntegrityTest, MeanDifferenceIsRoundedHalfEven) {
  std::vector<std::uint8_t> values = *coarse_;
  // One full row moves by a single level, which counts towards the mean but not as a strong
  // change. The exact mean 0.0078125 lies halfway between two six-digit values, and the even one,
  // 0.007812, is expected.
  for (int i = 0; i < 128; ++i) change(values, i, 77, 1);  // 128 / 16384 = 0.0078125
  const Json analysis = analyze_integrity(*twin_, record_with(*twin_, values));
  EXPECT_EQ(analysis.at("mean_difference").as_double(), 0.007812);
  EXPECT_EQ(analysis.at("strong_change_ratio").as_double(), 0.0);
  EXPECT_EQ(analysis.at("status").as_string(), "DERIVATIVE");
}

TEST_F(IntegrityTest, OtherDimensionsAreDerivativeHoweverChanged) {
  const RgbImage other = photo_like(400, 300, 99);
  const Json analysis = analyze_integrity(other, create_integrity_record(*twin_));
  EXPECT_EQ(analysis.at("status").as_string(), "DERIVATIVE");
  EXPECT_EQ(analysis.at("dimensions_match"), Json(false));
  // More than ten changed blocks are reported and the status is still DERIVATIVE, whereas at equal
  // dimensions a single such block gives TAMPERED.
  EXPECT_GT(analysis.at("changed_block_count").as_int64(), 10);
  EXPECT_EQ(analysis.at("source_dimensions"), Json(JsonArray{640, 480}));
  EXPECT_EQ(analysis.at("candidate_dimensions"), Json(JsonArray{400, 300}));
}

TEST_F(IntegrityTest, DamagedReferencesGiveTheUnknownForm) {
  const std::string prefix = "Unable to decode integrity reference: ";
  const std::string limit = "Integrity reference encoding exceeds limit";
  const std::string invalid = "Invalid or oversized integrity reference";
  // The 16384 cells pack into 8192 bytes, the only decoded length accepted. The variants below
  // miss it by one byte either way, or add a byte after a complete stream.
  const Bytes packed = detail::_pack_nibbles(*coarse_);
  const Bytes stream = zlib9(packed);
  Bytes extra = stream;
  extra.push_back(0);
  Bytes short_packed(packed.begin(), packed.end() - 1);
  Bytes long_packed = packed;
  long_packed.push_back(0x11);
  const Bytes bomb = zlib9(Bytes(1 << 20, 0));  // a megabyte of zeros in about a kilobyte
  const std::string good = b64e_standard(stream);
  // Base64 turns 3 bytes into 4 characters, so 12288 bytes give exactly 16384 with no padding.
  // That is the longest text that still reaches the decoder; one more character gives the limit
  // message instead.
  const std::string sixteen_k = b64e_standard(test::random_bytes(12288, 5));  // 16384 chars
  ASSERT_EQ(sixteen_k.size(), 16384u);

  struct Case {
    const char* name;
    std::optional<Json> reference;  // nullopt: key absent
    std::string message;            // empty: any decoder message
  };
  // An absent key and a null value differ: null gets the limit message, as a number does, while
  // the absent key gets another one. Whitespace inside otherwise good base64 must be refused, not
  // skipped.
  const Case cases[] = {
      {"absent", std::nullopt, ""},
      {"not text", Json(12), limit},
      {"null", Json(nullptr), limit},
      {"16385 characters", Json(sixteen_k + "A"), limit},
      {"16384 characters, not zlib", Json(sixteen_k), ""},
      {"one byte after the stream", Json(b64e_standard(extra)), invalid},
      {"inflates past 8192 bytes", Json(b64e_standard(zlib9(long_packed))), invalid},
      {"a megabyte of zeros", Json(b64e_standard(bomb)), invalid},
      {"8191 bytes", Json(b64e_standard(zlib9(short_packed))), invalid},
      {"stream cut short", Json(b64e_standard(Bytes(stream.begin(), stream.end() - 6))), invalid},
      {"empty", Json(""), invalid},
      {"line break", Json(good.substr(0, 76) + "\n" + good.substr(76)), ""},
      {"space", Json(good.substr(0, 10) + " " + good.substr(10)), ""},
      {"URL-safe alphabet", Json(b64e(stream)), ""},
      {"not zlib", Json(b64e_standard(test::random_bytes(300, 6))), ""},
  };
  // If both alphabets gave the same text, the URL-safe case would pass in a valid reference and
  // could not produce an error.
  ASSERT_NE(b64e(stream), good) << "the URL-safe case needs a '-' or '_'";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonObject record = create_integrity_record(*twin_).as_object();
    if (c.reference) {
      record.set("reference", *c.reference);
    } else {
      record.erase("reference");
    }
    const Json analysis = analyze_integrity(*twin_, record);
    EXPECT_EQ(keys_of(analysis),
              (std::vector<std::string>{"status", "exact_match", "candidate_exact_rgb_sha256", "error"}));
    EXPECT_EQ(analysis.at("status").as_string(), "UNKNOWN");
    // The digest in the record is untouched, so the exact comparison still succeeds although the
    // grid cannot be read. The result then leaves out the measurements.
    EXPECT_EQ(analysis.at("exact_match"), Json(true));
    EXPECT_EQ(analysis.at("candidate_exact_rgb_sha256").as_string(), asset_commitment(*twin_));
    const std::string error = analysis.at("error").as_string();
    // rfind with position 0 looks only at the start of the text, so this is a prefix test.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    if (!c.message.empty()) {
      EXPECT_EQ(error, prefix + c.message);
    } else {
      EXPECT_GT(error.size(), prefix.size());
      // Cases without a fixed message must fail with some other text, so an error that drifts into
      // one of the two known messages is noticed.
      EXPECT_NE(error, prefix + limit);
      EXPECT_NE(error, prefix + invalid);
    }
  }
}

TEST_F(IntegrityTest, MissingMembersAndBadRecords) {
  JsonObject record = create_integrity_record(*twin_).as_object();
  record.erase("source_width");
  record.erase("source_height");
  record.erase("exact_rgb_sha256");
  const Json analysis = analyze_integrity(*twin_, record);
  // With the sizes missing, the result shows the candidate's own 640 x 480 and counts as a match.
  // A missing digest is reported as null and cannot match, so an unchanged picture is DERIVATIVE
  // and verification fails.
  EXPECT_EQ(analysis.at("dimensions_match"), Json(true));
  EXPECT_EQ(analysis.at("source_dimensions"), Json(JsonArray{640, 480}));
  EXPECT_EQ(analysis.at("exact_match"), Json(false));
  EXPECT_TRUE(analysis.at("reference_exact_rgb_sha256").is_null());
  EXPECT_EQ(analysis.at("status").as_string(), "DERIVATIVE");  // no change at all
  EXPECT_FALSE(verify_integrity(*twin_, record));

  // Sizes given as other numbers or texts are read as integers.
  for (const Json& width : {Json(640.9), Json("640"), Json(" +640 ")}) {
    record.set("source_width", width);
    EXPECT_EQ(analyze_integrity(*twin_, record).at("source_dimensions").as_array()[0], Json(640));
  }
  // The kind of error depends on the fault: text that is no number raises InvalidInput, while a
  // value of the wrong type, or a record that is not an object, raises TypeError.
  record.set("source_width", "wide");
  EXPECT_THROW(analyze_integrity(*twin_, record), InvalidInput);
  record.set("source_width", JsonArray{});
  EXPECT_THROW(analyze_integrity(*twin_, record), TypeError);
  EXPECT_THROW(analyze_integrity(*twin_, Json(JsonArray{})), TypeError);
}

TEST(IntegrityBehaviour, ReencodingAndLocalEdits) {
  const RgbImage twin = decode_image(encode_jpeg(photo_like(512, 512, 3), 95));
  const Json record = create_integrity_record(twin);

  const Json reencoded = analyze_integrity(decode_image(encode_jpeg(twin, 90)), record);
  EXPECT_EQ(reencoded.at("status").as_string(), "DERIVATIVE");
  EXPECT_EQ(reencoded.at("changed_block_count"), Json(0));

  // A flat patch over pixels 256..320 x 128..192 (cells 64..80 x 32..48).
  RgbImage edited = twin;
  // Each channel is mirrored, so 200 becomes 55, but values near 127 hardly move. Some blocks in
  // the patch may therefore stay below the limit, and the test asks only for at least one listed
  // block.
  for (int y = 128; y < 192; ++y) {
    for (int x = 256; x < 320; ++x) {
      std::uint8_t* p = edited.row(y) + 3 * x;
      p[0] = 255 - p[0];
      p[1] = 255 - p[1];
      p[2] = 255 - p[2];
    }
  }
  const Json tampered = analyze_integrity(edited, record);
  EXPECT_EQ(tampered.at("status").as_string(), "TAMPERED");
  const JsonArray& blocks = tampered.at("changed_blocks").as_array();
  ASSERT_FALSE(blocks.empty());
  for (const Json& block : blocks) {
    const auto x = block.at("x").as_int64();
    const auto y = block.at("y").as_int64();
    // At 512 pixels a cell covers 4 pixels, which puts the patch at cells 64 to 80 across. The
    // bounds allow one more block of 8 on each side, since resampling can carry the change over
    // the edge.
    EXPECT_TRUE(x >= 56 && x <= 80 && y >= 24 && y <= 48) << x << "," << y;  // near the patch
  }
}

// The digest is made on a second thread beside the coarse reference; calls from several
// threads at once, and the early "UNKNOWN" return, still get it right.
TEST(IntegrityConcurrency, DigestMadeAlongsideTheReference) {
  const RgbImage twin = photo_like(320, 240, 3);
  const Json record = create_integrity_record(twin);
  EXPECT_EQ(record.at("exact_rgb_sha256").as_string(), asset_commitment(twin));
  JsonObject damaged = record.as_object();
  damaged.set("reference", "not base64!");
  std::vector<std::thread> threads;
  // The threads only count failures, and the total is checked after the joins. The lambda captures
  // locals by reference, so the joins must come before the test returns.
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      if (create_integrity_record(twin) != record) ++failures;
      if (analyze_integrity(twin, record).at("status").as_string() != "INTACT") ++failures;
      const Json unknown = analyze_integrity(twin, damaged);
      if (unknown.at("status").as_string() != "UNKNOWN" || unknown.at("exact_match") != Json(true)) {
        ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace lumitra
