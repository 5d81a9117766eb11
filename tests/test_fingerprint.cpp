/*
 * Checks image fingerprints, which are JSON records of three perceptual hashes written as strings
 * of 0 and 1 plus the picture's width and height, and the functions that compare and digest them.
 * Generated pictures go through the record functions, and the results are held against the
 * single-hash functions, known mathematical properties and separate Python calculations.
 * Comparison is tested first on bare strings and then on whole records, where the hashes are
 * averaged. The later tests cover files, re-encoded and resized pictures, and exact agreement with
 * a reference script.
 */
#include "core/evidence/fingerprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>

#include "core/foundation/errors.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

using test::photo_like;

// Keeps the order in which the object yields its keys, so the layout test checks their order as
// well as their names.
std::vector<std::string> keys_of(const Json& value) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.as_object()) keys.push_back(k);
  return keys;
}

// Also true for an empty string; the hash lengths are covered by the layout test.
bool all_ones(const std::string& bits) {
  return std::all_of(bits.begin(), bits.end(), [](char c) { return c == '1'; });
}

// The lengths don't depend on the picture, even at 1 x 1: 64 is 8 * 8, 256 is 16 * 16, and 240 is
// 16 * 15 because 16 values in a line have 15 neighbouring pairs.
TEST(Fingerprint, RecordLayoutAndSizes) {
  for (auto [w, h] : {std::pair{120, 80}, {1, 1}, {7, 300}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Json r = fingerprints(photo_like(w, h, 1));
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"phash", "dhash", "ahash", "width", "height"}));
    EXPECT_EQ(r.at("phash").as_string().size(), 64u);
    EXPECT_EQ(r.at("dhash").as_string().size(), 240u);
    EXPECT_EQ(r.at("ahash").as_string().size(), 256u);
    EXPECT_TRUE(r.at("width").is_int());
    EXPECT_EQ(r.at("width").as_int64(), w);
    EXPECT_EQ(r.at("height").as_int64(), h);
    EXPECT_EQ(similarity(r, r), 1.0);
  }
}

TEST(Fingerprint, SingleHashesAgreeWithTheRecordAndHonourTheirSizes) {
  const RgbImage img = photo_like(200, 150, 2);
  const Json r = fingerprints(img);
  EXPECT_EQ(phash(img), r.at("phash").as_string());
  EXPECT_EQ(dhash(img), r.at("dhash").as_string());
  EXPECT_EQ(ahash(img), r.at("ahash").as_string());
  EXPECT_EQ(image_fingerprint(img), r);
  // The last argument is the side of the hash, so 4 gives 16 bits and 8 gives 64. The side can't
  // exceed the size before it, hence the error for 8 and 9, and a side of 0 is refused too.
  EXPECT_EQ(perceptual_hash(img, 32, 4).size(), 16u);
  EXPECT_EQ(perceptual_hash(img, 16, 8).size(), 64u);
  EXPECT_EQ(difference_hash(img, 8).size(), 56u);
  EXPECT_EQ(average_hash(img, 8).size(), 64u);
  EXPECT_THROW(perceptual_hash(img, 8, 9), InvalidInput);
  EXPECT_THROW(average_hash(img, 0), InvalidInput);
}

TEST(Fingerprint, LumaPlaneAndBoxGiveTheSameRecords) {
  const RgbImage img = photo_like(180, 130, 3);
  const GrayImage luma = to_luma(img);
  EXPECT_EQ(luma_fingerprints(luma), fingerprints(img));
  // The right and bottom edges are exclusive: 180 is the full width, so the box touches the border
  // and covers 118 x 99 pixels.
  const PixelBox box{62, 15, 180, 114};
  EXPECT_EQ(luma_fingerprints(luma, box),
            fingerprints(crop(img, box.left, box.top, box.right, box.bottom)));
}

// In a uniform picture each value equals the average and its neighbour. Ones throughout mean that
// equality counts as 1 in both hashes; a strict comparison would give zeros.
TEST(Fingerprint, UniformImagesHaveAllOnesAverageAndDifferenceHashes) {
  for (auto [w, h, v] : {std::tuple{64, 48, 0}, {33, 17, 128}, {1, 1, 255}, {500, 3, 77}}) {
    const Json r = fingerprints(test::uniform_image(w, h, v, v, v));
    EXPECT_TRUE(all_ones(r.at("ahash").as_string())) << w;
    EXPECT_TRUE(all_ones(r.at("dhash").as_string())) << w;
  }
}

TEST(Fingerprint, PhashSplitsTheAcTermsAtTheirMedian) {
  // 63 distinct AC terms: exactly 32 of them are at least the median (the 32nd smallest).
  for (int seed : {4, 5, 6}) {
    const std::string bits = phash(photo_like(300, 200, seed));
    // The first bit belongs to the DC term, the overall brightness, and is left out of the count.
    EXPECT_EQ(std::count(bits.begin() + 1, bits.end(), '1'), 32) << seed;
  }
}

TEST(Fingerprint, DctIsTheOrthonormalDctII) {
  const int n = 8, m = 6;
  // A constant matrix has only a DC term, of value c * sqrt(n * m).
  std::vector<float> flat(n * m, 3.0f);
  std::vector<double> d = detail::_dct_2d(flat, n, m);
  // 3 * sqrt(48) is about 20.78. A transform without the orthonormal scaling would give a
  // different value here.
  EXPECT_NEAR(d[0], 3.0 * std::sqrt(48.0), 1e-9);
  for (std::size_t i = 1; i < d.size(); ++i) EXPECT_NEAR(d[i], 0.0, 1e-9) << i;
  // A single basis function lands on one coefficient (row = vertical frequency); energy kept.
  std::vector<float> wave(n * m);
  for (int x = 0; x < n; ++x) {
    for (int y = 0; y < m; ++y) {
      // Frequency 2 down the 8 rows and 3 across the 6 columns, sampled at the half-step points of
      // the DCT-II. The matrix is stored by rows, so the coefficient belongs at 2 * 6 + 3 = 15;
      // swapped axes would put it elsewhere.
      wave[x * m + y] = static_cast<float>(std::cos(std::numbers::pi * (2 * x + 1) * 2 / (2.0 * n)) *
                                           std::cos(std::numbers::pi * (2 * y + 1) * 3 / (2.0 * m)));
    }
  }
  d = detail::_dct_2d(wave, n, m);
  double energy_in = 0, energy_out = 0;
  for (float v : wave) energy_in += static_cast<double>(v) * v;
  for (double v : d) energy_out += v * v;
  // The tolerance is wider than for the flat matrix because the cosines are rounded to float. The
  // energy is 8/2 * 6/2 = 12, so the single coefficient is about 3.46.
  EXPECT_NEAR(energy_in, energy_out, 1e-5);
  EXPECT_NEAR(std::abs(d[2 * m + 3]), std::sqrt(energy_in), 1e-5);
}

TEST(HashCompare, DistanceAndSimilarity) {
  EXPECT_EQ(hamming_distance("0101", "0110"), 2u);
  EXPECT_EQ(hamming_distance("0a1", "0b1"), 1u);  // any differing character counts
  EXPECT_EQ(hamming_distance("", ""), 0u);
  EXPECT_EQ(hash_similarity("", ""), 1.0);
  // Two of four places differ, so the similarity is 1 - 2/4.
  EXPECT_EQ(hash_similarity("0101", "0110"), 0.5);
  const std::string a(64, '1'), b(63, '1');
  try {
    hamming_distance(a, b);
    ADD_FAILURE() << "no error";
  } catch (const InvalidInput& e) {
    EXPECT_STREQ(e.what(), "Hashes must have equal length");
  }
  // Unequal lengths are an error for the distance but simply no match for the similarity.
  EXPECT_EQ(hash_similarity(a, b), 0.0);
  // Lengths are counted in characters, not bytes.
  EXPECT_EQ(hamming_distance("\xC3\xA9" "1", "01"), 1u);
  EXPECT_EQ(hash_similarity("\xC3\xA9" "1", "01"), 0.5);
  // Both strings are two bytes long, but the first is a single character, so the lengths count as
  // unequal.
  EXPECT_EQ(hash_similarity("\xC3\xA9", "01"), 0.0);
}

TEST(HashCompare, RecordSimilarityUsesSharedKeysWithEqualWeight) {
  const Json full = fingerprints(photo_like(100, 100, 7));
  const Json other = fingerprints(photo_like(100, 100, 8));
  EXPECT_EQ(similarity(full, JsonObject{}), 0.0);
  EXPECT_EQ(similarity(JsonObject{}, full), 0.0);
  EXPECT_EQ(similarity(full, Json(nullptr)), 0.0);
  EXPECT_EQ(fingerprint_similarity(full, full), 1.0);

  // The width differs from the full record's 100, yet the result is the aHash similarity alone:
  // sizes don't take part in the comparison.
  JsonObject only_ahash{{"ahash", other.at("ahash")}, {"width", 5}};
  EXPECT_DOUBLE_EQ(similarity(full, only_ahash),
                   hash_similarity(full.at("ahash").as_string(), other.at("ahash").as_string()));

  JsonObject short_dhash = full.as_object();
  short_dhash.set("dhash", full.at("dhash").as_string().substr(1));
  // The shortened dHash no longer has an equal length and scores 0.0, while the other two score
  // 1.0, giving 2/3.
  EXPECT_DOUBLE_EQ(similarity(full, short_dhash), 2.0 / 3.0);

  // pHash (64 bits) weighs as much as aHash (256 bits).
  JsonObject p{{"phash", std::string(64, '0')}, {"ahash", std::string(256, '0')}};
  JsonObject q{{"phash", std::string(64, '1')}, {"ahash", std::string(256, '0')}};
  // The pHash scores 0 and the aHash 1, so the mean is 0.5. Pooling the bits would give 256/320 =
  // 0.8 instead.
  EXPECT_DOUBLE_EQ(similarity(p, q), 0.5);
  // A shared key that is not a text counts, as 0.0.
  JsonObject bad{{"phash", 5}, {"ahash", std::string(256, '0')}};
  // Skipping the bad pHash would leave only the matching aHash and give 1.0.
  EXPECT_DOUBLE_EQ(similarity(p, bad), 0.5);
}

TEST(Fingerprint, DigestIsSha256OfSortedCompactAsciiJson) {
  JsonObject record = fingerprints(photo_like(40, 30, 9)).as_object();
  // Added last and not ASCII, so the digest matches only if keys are sorted and the accented
  // letter is written as an escape.
  record.set("note", "caf\xC3\xA9");
  // Python receives indented text and serialises it again, so the digest can't depend on the
  // layout of the input.
  const std::string text = write_json(record, JsonFormat::pretty());
  test::ProcessOptions options;
  options.input = text;
  const auto py = test::run_python_code(
      "import hashlib, json, sys\n"
      "r = json.loads(sys.stdin.read())\n"
      "s = json.dumps(r, sort_keys=True, separators=(',', ':'), ensure_ascii=True)\n"
      "print(hashlib.sha256(s.encode('utf-8')).hexdigest())\n",
      {}, options);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(fingerprint_digest(record) + "\n", py.out);
}

TEST(Fingerprint, FileRecordIsTheStoredPixelsRecord) {
  test::TempDir dir;
  const RgbImage img = photo_like(90, 60, 10);
  // PNG is lossless, so the decoded pixels and therefore the record must be equal, not merely
  // similar.
  test::write_bytes(dir / "a.png", encode_png(img));
  EXPECT_EQ(fingerprint_file(dir / "a.png"), fingerprints(img));
  EXPECT_THROW(fingerprint_file(dir / "absent.png"), MissingFile);
}

// Unrelated bit strings agree in about half their places by chance, so a non-match lies near 0.5,
// not 0. The gap between 0.7 and 0.9 keeps the two groups apart.
TEST(FingerprintBehaviour, ReencodingsMatchAndUnrelatedImagesDoNot) {
  for (int seed : {11, 12, 13}) {
    const RgbImage img = photo_like(640, 480, seed);
    const Json original = fingerprints(img);
    for (int quality : {95, 75}) {
      EXPECT_GE(similarity(original, fingerprints(decode_image(encode_jpeg(img, quality)))), 0.9)
          << seed << " q" << quality;
    }
    // A smaller copy of the same picture still matches.
    EXPECT_GE(similarity(original, fingerprints(resize_lanczos(img, 320, 240))), 0.9) << seed;
    for (int other : {21, 22, 23}) {
      EXPECT_LT(similarity(original, fingerprints(photo_like(640, 480, other))), 0.7)
          << seed << " vs " << other;
    }
  }
}

// Independent records from Pillow + numpy by the documented formulas. The thumbnails are
// byte-identical to Pillow's, so the records are identical too. (Not for degenerate pictures
// such as a uniform one or a 3 x 2 one blown up: most of their DCT terms are rounding noise,
// which differs with the order of summation, and the pHash median falls among them.)
TEST(FingerprintCrossCheck, PillowAndNumpyAgreeExactly) {
  test::TempDir dir;
  std::vector<std::string> paths;
  // The shapes vary on purpose: ordinary, upright, very wide, tiny, and noise without smooth
  // areas.
  std::vector<RgbImage> images = {photo_like(640, 480, 31), photo_like(333, 517, 32),
                                  photo_like(1200, 90, 33), photo_like(20, 15, 34),
                                  test::noise_image(97, 61, 36)};
  for (std::size_t i = 0; i < images.size(); ++i) {
    paths.push_back((dir / ("img" + std::to_string(i) + ".png")).string());
    test::write_bytes(paths.back(), encode_png(images[i]));
  }
  // One run handles all the pictures and prints one record per line in the order of the paths,
  // which is how the loop below pairs them.
  const auto py = test::run_python_script("fingerprint_reference.py", paths);
  ASSERT_EQ(py.exit_code, 0) << py.err;
  std::istringstream lines(py.out);
  std::string line;
  for (std::size_t i = 0; i < images.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    // Compares the serialised text, so key order and number format must agree as well as the
    // values.
    EXPECT_EQ(write_json(fingerprints(images[i]), JsonFormat::one_line()), line) << paths[i];
  }
}

}  // namespace
}  // namespace lumitra
