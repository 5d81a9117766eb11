#include "core/evidence/regions.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "core/evidence/fingerprint.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

using test::photo_like;
using test::uniform_image;

const Region& region_named(std::string_view name) {
  for (const Region& r : REGIONS) {
    if (r.name == name) return r;
  }
  throw std::runtime_error("no such region");
}

RgbImage crop_box(const RgbImage& img, const PixelBox& b) {
  return crop(img, b.left, b.top, b.right, b.bottom);
}

// Flips the first `count` characters of a "0"/"1" text.
std::string flip(std::string bits, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) bits[i] = bits[i] == '1' ? '0' : '1';
  return bits;
}

TEST(RegionBox, EdgesAreTruncatedDoubleProducts) {
  // 180 * 0.35 is just below 63 in double precision.
  const PixelBox right = region_box(180, 100, region_named("right"));
  EXPECT_EQ(right.left, 62);
  const PixelBox ul = region_box(64, 64, region_named("upper_left"));
  EXPECT_EQ((std::vector<int>{ul.left, ul.top, ul.right, ul.bottom}), (std::vector<int>{0, 0, 38, 38}));
  // Never empty.
  const PixelBox tiny = region_box(1, 1, region_named("center"));
  EXPECT_EQ(tiny.width(), 1);
  EXPECT_EQ(tiny.height(), 1);
}

TEST(RegionBox, AgreesWithPythonForManySizes) {
  std::ostringstream code;
  code << "R = [";
  for (const Region& r : REGIONS) {
    code << "(" << format_json_double(r.left) << "," << format_json_double(r.top) << ","
         << format_json_double(r.right) << "," << format_json_double(r.bottom) << "),";
  }
  code << "]\n"
          "for w, h in [(64, 64), (100, 77), (107, 109), (180, 333), (999, 1001), (4096, 3072), (1, 2)]:\n"
          "    for x0, y0, x1, y1 in R:\n"
          "        l, t = int(w * x0), int(h * y0)\n"
          "        print(l, t, max(l + 1, int(w * x1)), max(t + 1, int(h * y1)))\n";
  const auto py = test::run_python_code(code.str());
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::istringstream lines(py.out);
  for (auto [w, h] : {std::pair{64, 64}, {100, 77}, {107, 109}, {180, 333}, {999, 1001}, {4096, 3072}, {1, 2}}) {
    for (const Region& r : REGIONS) {
      PixelBox expected;
      ASSERT_TRUE(lines >> expected.left >> expected.top >> expected.right >> expected.bottom);
      const PixelBox got = region_box(w, h, r);
      EXPECT_EQ((std::vector<int>{got.left, got.top, got.right, got.bottom}),
                (std::vector<int>{expected.left, expected.top, expected.right, expected.bottom}))
          << w << "x" << h << " " << r.name;
    }
  }
}

TEST(RegionalFingerprints, MapIsEmptyBelow64AndFullInTableOrder) {
  EXPECT_TRUE(regional_fingerprints(photo_like(63, 500, 1)).as_object().empty());
  EXPECT_TRUE(regional_fingerprints(photo_like(500, 63, 1)).as_object().empty());
  const RgbImage img = photo_like(64, 64, 2);
  const Json map = regional_fingerprints(img);
  ASSERT_EQ(map.as_object().size(), 15u);
  std::size_t i = 0;
  for (const auto& [name, record] : map.as_object()) {
    EXPECT_EQ(name, REGIONS[i].name);
    const PixelBox box = region_box(64, 64, REGIONS[i]);
    EXPECT_EQ(record, fingerprints(crop_box(img, box))) << name;  // luma-plane boxes: same
    ++i;
  }
  EXPECT_EQ(map.at("upper_left").at("width").as_int64(), 38);
  EXPECT_EQ(regional_fingerprints(to_luma(img)), map);
}

TEST(RegionalSimilarity, NoReferenceRegionsForm) {
  const RgbImage candidate = photo_like(200, 150, 3);
  const Json expected = parse_json(R"({"score": 0.0, "region": null, "basis": "no_reference_regions"})");
  const std::string expected_text = write_json(expected, JsonFormat::one_line());
  const Json cases[] = {JsonObject{}, Json(nullptr), Json("text"),
                        parse_json(R"({"upper_left": 1, "center": "x", "left": null, "right": []})")};
  for (const Json& stored : cases) {
    const Json result = regional_similarity(stored, candidate);
    EXPECT_EQ(write_json(result, JsonFormat::one_line()), expected_text);
  }
  const Json stored = regional_fingerprints(photo_like(200, 150, 3));
  EXPECT_EQ(write_json(regional_similarity(stored, photo_like(63, 1000, 3)), JsonFormat::one_line()),
            expected_text);
}

TEST(RegionalSimilarity, CandidateEqualToTheCentreWindow) {
  const RgbImage reference = photo_like(300, 240, 4);
  const RgbImage centre = crop_box(reference, region_box(300, 240, region_named("center")));
  const Json result = regional_similarity(regional_fingerprints(reference), centre);
  EXPECT_EQ(write_json(result, JsonFormat::one_line()),
            R"({"score": 1.0, "region": "center", "basis": "regional_visual_similarity_only", )"
            R"("warning": "Regional resemblance alone does not prove that a Twin was used or modified"})");
}

TEST(RegionalSimilarity, TiesAndTheSecondPass) {
  const RgbImage candidate = photo_like(160, 120, 5);
  const Json whole = fingerprints(candidate);
  const Json far = JsonObject{{"phash", flip(whole.at("phash").as_string(), 64)}};  // scores 0.0

  // First pass: equal scores go to the name that sorts last, whatever the stored order.
  for (const char* json_order : {"cc", "rev"}) {
    JsonObject stored;
    if (std::string(json_order) == "cc") {
      stored.set("center", whole);
      stored.set("center75", whole);
    } else {
      stored.set("center75", whole);
      stored.set("center", whole);
    }
    stored.set("upper", far);
    EXPECT_EQ(regional_similarity(stored, candidate).at("region").as_string(), "center75");
  }

  // Second pass: a candidate window only replaces a strictly lower score.
  const Json centre_window =
      fingerprints(crop_box(candidate, region_box(160, 120, region_named("center"))));
  JsonObject low_stored{{"zz_stored", far}};
  const Json with_tie = regional_similarity(JsonObject{{"zz_stored", whole}}, candidate, &centre_window);
  EXPECT_EQ(with_tie.at("region").as_string(), "zz_stored");  // 1.0 vs 1.0: kept
  EXPECT_EQ(with_tie.at("score").as_double(), 1.0);
  const Json replaced = regional_similarity(low_stored, candidate, &centre_window);
  EXPECT_EQ(replaced.at("region").as_string(), "center");
  EXPECT_EQ(replaced.at("score").as_double(), 1.0);

  // Without a reference record (absent or empty) the second pass does not run.
  const Json empty = JsonObject{};
  for (const Json* reference : {static_cast<const Json*>(nullptr), &empty}) {
    const Json result = regional_similarity(low_stored, candidate, reference);
    EXPECT_EQ(result.at("region").as_string(), "zz_stored");
    EXPECT_EQ(result.at("score").as_double(), 0.0);
  }
}

TEST(RegionalSimilarity, ScoreIsRoundedToFourPlacesHalfEven) {
  const RgbImage candidate = photo_like(100, 100, 6);
  const std::string phash = fingerprints(candidate).at("phash").as_string();
  // 6 of 64 bits equal: 0.09375 -> 0.0938; 10 of 64: 0.15625 -> 0.1562.
  for (auto [equal_bits, expected] : {std::pair{6u, 0.0938}, {10u, 0.1562}}) {
    const Json stored = JsonObject{{"w", JsonObject{{"phash", flip(phash, 64 - equal_bits)}}}};
    EXPECT_EQ(regional_similarity(stored, candidate).at("score").as_double(), expected);
  }
}

TEST(RegionalBehaviour, CropsAndReencodedCropsAreFound) {
  for (int seed : {7, 8}) {
    const RgbImage twin = photo_like(800, 600, seed);
    const Json stored = regional_fingerprints(twin);
    const Json twin_record = fingerprints(twin);
    // 60 % crops that line up with windows, saved again as JPEG.
    for (const char* name : {"upper_left", "center", "lower_right"}) {
      const RgbImage cut = crop_box(twin, region_box(800, 600, region_named(name)));
      const RgbImage copy = decode_image(encode_jpeg(cut, 85));
      const Json result = regional_similarity(stored, copy, &twin_record);
      EXPECT_GE(result.at("score").as_double(), 0.9) << seed << " " << name;
    }
    // The Twin pasted in the middle of a larger picture: found by the second pass.
    RgbImage bigger = photo_like(1067, 800, seed + 100);
    const PixelBox inner = region_box(1067, 800, region_named("center75"));
    const RgbImage scaled = resize_lanczos(twin, inner.width(), inner.height());
    for (int y = 0; y < inner.height(); ++y) {
      std::copy(scaled.row(y), scaled.row(y) + 3 * inner.width(), bigger.row(inner.top + y) + 3 * inner.left);
    }
    const Json found = regional_similarity(stored, bigger, &twin_record);
    EXPECT_GE(found.at("score").as_double(), 0.9) << seed;
    EXPECT_EQ(found.at("region").as_string(), "center75") << seed;
    // Unrelated pictures stay well below.
    const Json unrelated = regional_similarity(stored, photo_like(800, 600, seed + 50), &twin_record);
    EXPECT_LT(unrelated.at("score").as_double(), 0.8) << seed;
  }
}

// Blank content carries no evidence: uniform thumbnails all hash alike, so a plain picture would
// agree with every flat window of every Twin. Such records count as no similarity, while
// pictures with content keep their scores.
TEST(RegionalBehaviour, FeaturelessContentNeverMatches) {
  // A Twin whose centre is one flat colour (a sky, a wall) and whose edges carry a scene.
  RgbImage twin = photo_like(800, 600, 21);
  for (int y = 90; y < 510; ++y) {
    for (int x = 120; x < 680; ++x) {
      std::uint8_t* p = twin.row(y) + 3 * x;
      p[0] = 235, p[1] = 235, p[2] = 235;
    }
  }
  const Json stored = regional_fingerprints(twin);
  const Json twin_record = fingerprints(twin);
  ASSERT_TRUE(is_featureless(stored.at("center")));
  EXPECT_DOUBLE_EQ(similarity(stored.at("center"), stored.at("center")), 1.0);
  EXPECT_EQ(visual_similarity(stored.at("center"), stored.at("center")), 0.0);

  // Faint noise (a level or two) on grey, as a scanner or a camera leaves on a blank sheet.
  RgbImage faint = uniform_image(640, 480, 128, 128, 128);
  const Bytes noise = test::random_bytes(faint.pixels.size(), 5);
  for (std::size_t i = 0; i < faint.pixels.size(); ++i) {
    faint.pixels[i] = static_cast<std::uint8_t>(faint.pixels[i] + noise[i] % 3 - 1);
  }
  struct Case {
    const char* name;
    RgbImage picture;
  };
  const Case cases[] = {
      {"white", uniform_image(800, 600, 255, 255, 255)},
      {"grey", uniform_image(640, 480, 235, 235, 235)},
      {"small black", uniform_image(64, 64, 0, 0, 0)},
      {"faint noise", faint},
      {"faint noise, JPEG", decode_image(encode_jpeg(faint, 75))},
      {"white, JPEG", decode_image(encode_jpeg(uniform_image(1280, 1024, 255, 255, 255), 90))},
  };
  for (const Case& c : cases) {
    const Json whole = fingerprints(c.picture);
    EXPECT_LT(visual_similarity(twin_record, whole), 0.7) << c.name;
    EXPECT_LT(visual_similarity(whole, whole), 0.7) << c.name << ": not even with itself";
    const Json result = regional_similarity(stored, c.picture, &twin_record);
    EXPECT_LT(result.at("score").as_double(), 0.8) << c.name << " " << write_json(result, JsonFormat::one_line());
  }

  // A copy of the Twin still matches as a whole; its regional score comes from windows with
  // content only (here all of them are mostly flat, so it is no longer a perfect 1.0).
  const RgbImage copy = decode_image(encode_jpeg(twin, 80));
  EXPECT_GE(visual_similarity(twin_record, fingerprints(copy)), 0.85);
  const Json found = regional_similarity(stored, copy, &twin_record);
  EXPECT_LT(found.at("score").as_double(), 1.0);
  EXPECT_FALSE(is_featureless(stored.at(found.at("region").as_string())));
  // A Twin with content everywhere keeps its regional match on a cut-out copy.
  const RgbImage scene = photo_like(800, 600, 22);
  const RgbImage cut = crop_box(scene, region_box(800, 600, region_named("center")));
  EXPECT_GE(regional_similarity(regional_fingerprints(scene), decode_image(encode_jpeg(cut, 80)))
                .at("score")
                .as_double(),
            0.9);
  // Pictures with content are never featureless, whatever their colours.
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    EXPECT_FALSE(is_featureless(fingerprints(photo_like(320 + 16 * seed, 240, seed)))) << seed;
  }
}

}  // namespace
}  // namespace lumitra
