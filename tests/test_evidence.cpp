/*
 * Tests how differences between a file and its Twin are outlined and drawn, and how the signed
 * records about them are packed for someone else to check. The outline tests make pictures, paste
 * foreign squares into them, re-encode them and count how often the paste is found and how often
 * an untouched copy is wrongly marked. The bundle tests build a zip, unpack it with Python and run
 * the script found inside, so unpack has to come before check on the same directory. Keys are
 * generated afresh in each test that signs, so no signature can be compared with a stored one.
 * Python is needed for the bundle checks, and Pillow for one outline test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>
#include <cstdio>
#include <random>
#include <vector>

#include "core/evidence/evidence_diff.hpp"
#include "core/evidence/integrity.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/registry/manifest.hpp"
#include "core/verification/evidence_bundle.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

using namespace lumitra::evidence;
using test::photo_like;

// The Twin as Twin creation leaves it: saved as JPEG at quality 95 and decoded again.
RgbImage saved_twin(const RgbImage& picture) {
  // The decoding matters as much as the encoding: files are compared with the pixels a reader of
  // the saved Twin gets, not with the picture as it was before compression.
  return decode_image(encode_jpeg(picture, 95, JpegChroma::LibraryDefault));
}

// Copies a square of side pixels from (fx, fy) in one picture to (x, y) in the other. Pixels are
// three interleaved bytes, hence the factor 3 on columns and lengths. Nothing is clipped, so the
// caller must keep both squares inside their pictures; the tests do so by drawing positions from 0
// to width - side and height - side.
void paste(RgbImage& into, const RgbImage& from, int fx, int fy, int x, int y, int side) {
  for (int r = 0; r < side; ++r) {
    std::copy_n(from.row(fy + r) + 3 * fx, 3 * side, into.row(y + r) + 3 * x);
  }
}

// True as soon as one region shares a pixel with the edit; the edit need not be covered in full.
// Boxes exclude their right and bottom edges, so the comparisons are strict: a region ending at
// right = 300 does not meet an edit starting at left = 300.
bool covers(const std::vector<PixelBox>& regions, const PixelBox& edit) {
  for (const PixelBox& r : regions) {
    const bool overlaps = r.left < edit.right && edit.left < r.right && r.top < edit.bottom &&
                          edit.top < r.bottom;
    if (overlaps) return true;
  }
  return false;
}

// ---- Full-resolution outline ---------------------------------------------------------------

// A 64 x 64 patch of another photo pasted into a 4096-pixel Twin that is then re-encoded at
// quality 90 is outlined, where it lies, in at least 95 % of trials; the untouched quality-90
// copies of the same Twins show no outline at all.
TEST(EvidenceOutline, SmallPasteInLargeTwinIsFoundAndCleanCopyIsNot) {
  constexpr int kTrialsPerTwin = 20;
  constexpr int kSide = 64;
  int found = 0;
  int trials = 0;
  double clean_noise = 0.0;
  // The fixed seed repeats the same pastes on every run. The standard fixes the output of mt19937
  // but not how uniform_int_distribution maps it, so another standard library may choose other
  // positions and reach a slightly different count.
  std::mt19937 rng(20261215);
  for (std::uint64_t seed : {101u, 202u}) {
    const RgbImage twin = saved_twin(photo_like(4096, 2304, seed));
    for (JpegChroma chroma : {JpegChroma::Subsampled420, JpegChroma::LibraryDefault}) {
      const DifferenceOutline clean =
          outline_differences(decode_image(encode_jpeg(twin, 90, chroma)), twin);
      // Required before the region check, since a file that was never compared could have no
      // regions for the wrong reason.
      ASSERT_TRUE(clean.compared);
      EXPECT_FALSE(clean.differs_throughout);
      EXPECT_TRUE(clean.regions.empty()) << "seed " << seed << ": " << clean.regions.size()
                                         << " regions on an untouched copy";
      clean_noise = std::max(clean_noise, clean.noise_level);
    }
    const RgbImage other = photo_like(1024, 768, seed + 7);
    for (int t = 0; t < kTrialsPerTwin; ++t) {
      // Both ends of the range are included, so the largest x is 4096 - 64 = 4032, the last column
      // at which the whole square still fits.
      const int x = std::uniform_int_distribution<int>(0, twin.width - kSide)(rng);
      const int y = std::uniform_int_distribution<int>(0, twin.height - kSide)(rng);
      const int fx = std::uniform_int_distribution<int>(0, other.width - kSide)(rng);
      const int fy = std::uniform_int_distribution<int>(0, other.height - kSide)(rng);
      RgbImage edited = twin;
      paste(edited, other, fx, fy, x, y, kSide);
      const RgbImage file = decode_image(encode_jpeg(edited, 90));
      const DifferenceOutline outline = outline_differences(file, twin);
      ++trials;
      const PixelBox edit{x, y, x + kSide, y + kSide};
      // Found: outlined where the paste is, and nowhere far from it.
      bool only_there = !outline.regions.empty();
      for (const PixelBox& r : outline.regions) {
        // Each region must overlap the paste grown by 32 pixels on every side, which leaves room
        // for JPEG damage around the edit and for regions coarser than a pixel. A region reaching
        // beyond that margin still passes as long as part of it lies inside.
        only_there = only_there && covers({r}, {x - 32, y - 32, x + kSide + 32, y + kSide + 32});
      }
      // Both conditions count: a stray region elsewhere loses the trial even when the paste itself
      // is outlined.
      if (covers(outline.regions, edit) && only_there) ++found;
    }
  }
  std::printf("outlined %d of %d pastes; highest median noise on clean copies %.2f\n", found, trials,
              clean_noise);
  // Whole-number arithmetic keeps the limit exact. Two seeds with 20 pastes each give 40 trials,
  // so 38 must be found: 38 * 100 = 3800 = 95 * 40.
  EXPECT_GE(found * 100, 95 * trials) << found << " of " << trials;
}

// Untouched re-encodes of pictures with fine colourful texture, by two encoders (libvips here,
// Pillow in Python), at quality 75 and 95, with full and with half-resolution chroma, show no
// region; 16-pixel pastes with a clear difference are still outlined in at least 80 % of
// trials. The comparison on single pixels, as it once was, is run beside it for the record.
// (bench_outline runs the full table: 30 pictures, quality 75 to 95, 64-pixel pastes in
// 4096-pixel Twins.)
TEST(EvidenceOutline, UntouchedReencodesOfColourfulTextureAreNotOutlined) {
  // Each seed yields two qualities with four encodings each, so the five seeds give 40 untouched
  // copies. The pastes are at most 5 * 12 = 60, less those that turn out too faint.
  int copies = 0, outlined = 0, outlined_per_pixel = 0, pastes = 0, found = 0;
  std::mt19937 rng(25);
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const RgbImage twin = saved_twin(test::textured_photo(800, 600, seed));
    test::TempDir dir;
    // PNG is lossless, so Pillow starts from exactly the pixels that libvips encodes below.
    test::write_bytes(dir / "twin.png", encode_png(twin));
    // In Pillow, subsampling 0 keeps full chroma (4:4:4) and 2 halves it both ways (4:2:0). The
    // file names carry quality and subsampling, and the loop below rebuilds the same names to read
    // the files back.
    const auto pil = test::run_python_code(
        "import sys\nfrom PIL import Image\n"
        "twin = Image.open(sys.argv[1]).convert('RGB')\n"
        "for q in (75, 95):\n"
        "    for sub in (0, 2):\n"
        "        twin.save('%s/pil-%d-%d.jpg' % (sys.argv[2], q, sub), quality=q, subsampling=sub)\n",
        {(dir / "twin.png").string(), dir.path().string()});
    // Stops the test here, because the files decoded next would not exist if the script had
    // failed.
    ASSERT_EQ(pil.exit_code, 0) << pil.err;
    std::vector<std::pair<std::string, RgbImage>> untouched;
    for (int q : {75, 95}) {
      for (int sub : {0, 2}) {
        untouched.emplace_back("Pillow q" + std::to_string(q) + " " + (sub ? "4:2:0" : "4:4:4"),
                               decode_image(dir / ("pil-" + std::to_string(q) + "-" +
                                                   std::to_string(sub) + ".jpg")));
      }
      untouched.emplace_back("libvips q" + std::to_string(q) + " 4:2:0",
                             decode_image(encode_jpeg(twin, q, JpegChroma::Subsampled420)));
      untouched.emplace_back("libvips q" + std::to_string(q) + " default",
                             decode_image(encode_jpeg(twin, q, JpegChroma::LibraryDefault)));
    }
    for (const auto& [name, copy] : untouched) {
      ++copies;
      const DifferenceOutline outline = outline_differences(copy, twin);
      EXPECT_TRUE(outline.regions.empty())
          << "seed " << seed << ", " << name << ": " << outline.regions.size() << " regions";
      EXPECT_FALSE(outline.differs_throughout) << "seed " << seed << ", " << name;
      outlined += !outline.regions.empty();
      // The last argument of 1 asks for the comparison on single pixels. Its count is printed but
      // never asserted, so a change in it does not fail the test.
      outlined_per_pixel += !outline_differences(copy, twin, 1).regions.empty();
    }
    // Adding 40 gives seeds 41 to 45, which never meet the Twins' own seeds 1 to 5, so no square
    // is pasted from the Twin's own picture.
    const RgbImage other = test::textured_photo(800, 600, seed + 40);
    for (int t = 0; t < 12; ++t) {
      constexpr int kSide = 16;
      const int x = std::uniform_int_distribution<int>(0, twin.width - kSide)(rng);
      const int y = std::uniform_int_distribution<int>(0, twin.height - kSide)(rng);
      const int fx = std::uniform_int_distribution<int>(0, other.width - kSide)(rng);
      const int fy = std::uniform_int_distribution<int>(0, other.height - kSide)(rng);
      RgbImage edited = twin;
      paste(edited, other, fx, fy, x, y, kSide);
      // A clear difference: the pasted square's mean colour differs by 24 levels or more.
      long long diff = 0;
      // Sums the absolute difference of every channel value in the square. The bytes are promoted
      // to int before the subtraction, so a darker pixel gives a negative number and not a wrapped
      // one, and brighter and darker pixels do not cancel out.
      for (int r = 0; r < kSide; ++r) {
        for (int i = 0; i < 3 * kSide; ++i) {
          diff += std::abs(edited.row(y + r)[3 * x + i] - twin.row(y + r)[3 * x + i]);
        }
      }
      // The square holds 3 * 16 * 16 = 768 channel values, so a sum under 24 * 768 = 18432 is
      // skipped. Such a paste counts neither as tried nor as found, because the two pictures
      // happen to look alike there.
      if (diff < 24LL * 3 * kSide * kSide) continue;
      ++pastes;
      const DifferenceOutline outline =
          outline_differences(decode_image(encode_jpeg(edited, 90)), twin);
      found += covers(outline.regions, {x, y, x + kSide, y + kSide});
    }
  }
  std::printf("untouched copies outlined: %d of %d (per-pixel colour: %d); 16-pixel pastes "
              "found: %d of %d\n",
              outlined, copies, outlined_per_pixel, found, pastes);
  EXPECT_EQ(outlined, 0);
  // Guards the rate below: with no pastes left, 0 >= 0 would pass without having tested anything.
  ASSERT_GE(pastes, 20);
  EXPECT_GE(found * 100, 80 * pastes) << found << " of " << pastes;
}

// A file of another size is not compared; an unrelated photo of the same size differs
// throughout and is not outlined; the Twin's own pixels differ nowhere.
TEST(EvidenceOutline, OtherSizeUnrelatedAndIdentical) {
  const RgbImage twin = saved_twin(photo_like(640, 480, 5));
  // One extra column is enough: 641 x 480 against 640 x 480 must be reported as not compared, with
  // no attempt to scale the file first.
  EXPECT_FALSE(outline_differences(saved_twin(photo_like(641, 480, 5)), twin).compared);
  const DifferenceOutline unrelated = outline_differences(saved_twin(photo_like(640, 480, 6)), twin);
  EXPECT_TRUE(unrelated.compared);
  // When nearly everything differs, an outline would point nowhere, so the flag is set and the
  // region list stays empty. Callers have to read the flag, as an empty list alone does not mean
  // that the pictures agree.
  EXPECT_TRUE(unrelated.differs_throughout);
  EXPECT_TRUE(unrelated.regions.empty());
  const DifferenceOutline same = outline_differences(twin, twin);
  EXPECT_EQ(same.noise_level, 0.0);
  // With no noise at all the threshold rests on its lower limit; it does not fall to zero, where
  // the slightest change would count.
  EXPECT_EQ(same.threshold, DIFF_MIN_LEVEL);
  EXPECT_EQ(same.differing_tiles, 0);
  // 640 / 16 = 40 and 480 / 16 = 30, so the tiles are 16 pixels on a side at this size.
  EXPECT_EQ(same.tiles, 40 * 30);
  // A change of hue at equal brightness still counts: swap red and blue in one 48 x 48 patch.
  RgbImage hue = twin;
  for (int y = 200; y < 248; ++y) {
    // Swapping the first and third byte keeps the sum of the three channels, so a comparison that
    // merely added them up would see no change here.
    for (int x = 300; x < 348; ++x) std::swap(hue.row(y)[3 * x], hue.row(y)[3 * x + 2]);
  }
  const DifferenceOutline swapped = outline_differences(hue, twin);
  // The patch does not line up with the 16-pixel tiles: it touches columns 18 to 21 and rows 12 to
  // 15. The tiles that differ must still be joined into a single region.
  ASSERT_EQ(swapped.regions.size(), 1u);
  EXPECT_TRUE(covers(swapped.regions, {300, 200, 348, 248}));
}

// ---- Changed blocks on the picture ---------------------------------------------------------

Json analysis_with(JsonArray blocks) {
  return JsonObject{{"status", "TAMPERED"}, {"changed_blocks", Json(std::move(blocks))}};
}
// Takes Json values instead of ints so that the cases can also pass numbers of the wrong kind,
// such as 8.0.
Json block(Json x, Json y) { return JsonObject{{"x", std::move(x)}, {"y", std::move(y)}}; }

TEST(EvidenceMap, BlocksMapToPixelsInProportionAndTileThePicture) {
  struct Case {
    Json entry;
    std::vector<PixelBox> boxes;  // on a 1000 x 700 picture
  };
  // Blocks are 8 units wide on a 128-unit grid, and both edges are scaled to the picture and
  // rounded down. For (8, 16) on 1000 x 700, left is 8 * 1000 / 128 = 62.5, so 62, right is 16 *
  // 1000 / 128 = 125, top is 87.5, so 87, and bottom is 24 * 700 / 128 = 131.25, so 131. A block
  // at 121 would end at 129, past the grid. Entries that do not fit are dropped without an error.
  const std::vector<Case> cases = {
      {block(0, 0), {{0, 0, 62, 43}}},
      {block(8, 16), {{62, 87, 125, 131}}},
      {block(120, 120), {{937, 656, 1000, 700}}},
      {block(121, 0), {}},             // outside the grid
      {block(-8, 0), {}},
      {block(8.0, 0), {}},             // not an integer
      {JsonObject{{"x", 8}}, {}},      // no "y"
      {Json("8,8"), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(changed_block_boxes(analysis_with({c.entry}), 1000, 700).size(), c.boxes.size())
        << write_json(c.entry, JsonFormat::canonical());
    const auto got = changed_block_boxes(analysis_with({c.entry}), 1000, 700);
    // The size check above does not stop the test, so the loop runs to the shorter length and
    // cannot read past either list.
    for (std::size_t i = 0; i < std::min(got.size(), c.boxes.size()); ++i) {
      EXPECT_EQ(std::tie(got[i].left, got[i].top, got[i].right, got[i].bottom),
                std::tie(c.boxes[i].left, c.boxes[i].top, c.boxes[i].right, c.boxes[i].bottom));
    }
  }
  // An analysis that is null, or that has no changed_blocks member, gives an empty list and does
  // not throw.
  EXPECT_TRUE(changed_block_boxes(Json(nullptr), 1000, 700).empty());
  EXPECT_TRUE(changed_block_boxes(JsonObject{{"status", "UNAVAILABLE"}}, 1000, 700).empty());

  // All 256 blocks together cover every pixel exactly once, at awkward sizes too.
  for (auto [w, h] : {std::pair{1000, 700}, std::pair{127, 129}, std::pair{4096, 2731}}) {
    // Sixteen steps of 8 in each direction, 0 to 120, make the full set of 256 blocks.
    JsonArray all;
    for (int y = 0; y <= 120; y += 8) {
      for (int x = 0; x <= 120; x += 8) all.push_back(block(x, y));
    }
    // One counter per pixel: 0 at the end would mean a gap between blocks and 2 an overlap. The
    // width is widened to size_t first so that the product is not computed in int.
    std::vector<int> hits(static_cast<std::size_t>(w) * h, 0);
    for (const PixelBox& b : changed_block_boxes(analysis_with(all), w, h)) {
      for (int y = b.top; y < b.bottom; ++y) {
        for (int x = b.left; x < b.right; ++x) ++hits[static_cast<std::size_t>(y) * w + x];
      }
    }
    // This holds because neighbours round the same product for their common edge: at width 1000
    // the block at 0 ends at 62 and the block at 8 starts at 62. Rounding a start and a width
    // separately would leave gaps or overlaps.
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](int n) { return n == 1; }))
        << w << "x" << h;
  }
}

TEST(EvidenceMap, TintCoversTheBoxesOnceAndNothingElse) {
  const RgbImage picture = test::uniform_image(40, 30, 100, 150, 200);
  // Two overlapping boxes: the overlap is tinted once, not twice.
  const RgbImage map = tamper_map(picture, {{0, 0, 10, 10}, {5, 5, 15, 15}}, {}, 2);
  const auto at = [&](int x, int y) {
    const std::uint8_t* p = map.row(y) + 3 * x;
    return std::vector<int>{p[0], p[1], p[2]};
  };
  const std::vector<int> tinted = {168, 95, 125};  // halfway to the tint, halves rounded up
  // The points are chosen by box: (2, 2) lies in the first only, (7, 7) in both, and (14, 14) is
  // the last pixel of the second. Below, (15, 15) is just past its excluded edge, and (12, 2) lies
  // within the span of the two boxes but in neither. Tinting (7, 7) twice would move it further
  // from the picture than the other two.
  EXPECT_EQ(at(2, 2), tinted);
  EXPECT_EQ(at(7, 7), tinted);
  EXPECT_EQ(at(14, 14), tinted);
  EXPECT_EQ(at(15, 15), (std::vector<int>{100, 150, 200}));
  EXPECT_EQ(at(12, 2), (std::vector<int>{100, 150, 200}));
  // An outline sits just outside its box and leaves the box itself alone.
  const RgbImage outlined = tamper_map(picture, {}, {{10, 10, 20, 20}}, 2);
  // The box starts at column 10 and the outline is 2 wide, so it takes columns 8 and 9. Column 8
  // is its outermost pixel, while 7 and 10, checked below, must keep the picture's colour. Row 15
  // is halfway down the box, away from the corners.
  const std::uint8_t* edge = outlined.row(15) + 3 * 8;
  EXPECT_EQ(std::vector<int>(edge, edge + 3),
            (std::vector<int>{OUTLINE_RGB[0], OUTLINE_RGB[1], OUTLINE_RGB[2]}));
  EXPECT_EQ(std::vector<int>(outlined.row(15) + 3 * 10, outlined.row(15) + 3 * 10 + 3),
            (std::vector<int>{100, 150, 200}));
  EXPECT_EQ(std::vector<int>(outlined.row(15) + 3 * 7, outlined.row(15) + 3 * 7 + 3),
            (std::vector<int>{100, 150, 200}));
}

TEST(EvidenceMap, AbsoluteDifferenceIsBrightenedAndTakesTheTwinsSize) {
  const RgbImage twin = test::uniform_image(20, 10, 100, 100, 100);
  RgbImage file = twin;
  file.row(3)[3 * 4] = 110;  // +10 red at (4, 3)
  file.row(5)[3 * 6 + 2] = 0;  // -100 blue at (6, 5): clipped at 255 once brightened
  const RgbImage diff = absolute_difference(file, twin);
  // The expected value has to fit in a byte, so raising DIFFERENCE_GAIN above 25.5 would mean
  // using a smaller step than 10 in this test.
  EXPECT_EQ(diff.row(3)[3 * 4], 10 * DIFFERENCE_GAIN);
  EXPECT_EQ(diff.row(5)[3 * 6 + 2], 255);
  EXPECT_EQ(diff.row(0)[0], 0);
  // A file twice the Twin's size is brought down to the Twin's 20 x 10 before subtracting. Both
  // pictures are one flat colour, so resampling cannot add a difference of its own and every byte
  // must be 0.
  const RgbImage scaled = absolute_difference(test::uniform_image(40, 20, 100, 100, 100), twin);
  EXPECT_EQ(scaled.width, 20);
  EXPECT_EQ(scaled.height, 10);
  EXPECT_TRUE(std::all_of(scaled.pixels.begin(), scaled.pixels.end(),
                          [](std::uint8_t v) { return v == 0; }));
}

// ---- Evidence bundle -----------------------------------------------------------------------

// Unpacks `zip` into `dir` with Python's zipfile; the member names in order.
std::string unpack(const Bytes& zip, const std::filesystem::path& dir) {
  // The archive is written to a fixed name and its members go to the out subdirectory, where check
  // runs. Give each bundle its own directory, or files left from an earlier one would remain among
  // the new ones.
  const auto path = dir / "bundle.zip";
  test::write_bytes(path, zip);
  // testzip reads every member and compares its CRC, returning None when all agree; a failed
  // assert ends Python with a non-zero exit code, which the check below reports. print adds a
  // newline, so expected name lists must end with one.
  const auto result = test::run_python_code(
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(' '.join(z.namelist()))\n"
      "z.extractall(sys.argv[2])\n",
      {path.string(), (dir / "out").string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// Runs the script that came out of the archive, from the directory it was unpacked into, so that
// it works on the records beside it. The argument is "manifest" or "receipt". Returns the exit
// code, 0 for valid, and both output streams joined, so an unexpected Python error shows up in a
// failed comparison.
std::pair<int, std::string> check(const std::filesystem::path& dir, const std::string& what) {
  test::ProcessOptions options;
  options.cwd = dir / "out";
  const auto r = test::run_process({test::python3(), "check_signatures.py", what}, options);
  return {r.exit_code, r.out + r.err};
}

// Python's own json agrees with this system's canonical form on the values that are hard to
// get right (non-ASCII text, escapes, doubles in both notations, huge integers), so the
// signatures check out without this application; a receipt under another key, or naming
// another manifest, does not.
TEST(EvidenceBundle, SignaturesCheckOutWithPythonOnTrickyValues) {
  const Ed25519KeyPair owner = generate_ed25519_keypair();
  const Ed25519KeyPair server = generate_ed25519_keypair();
  // The object is taken out of the Json so that members can be added before signing. Anything set
  // after sign_manifest would not be covered by the signature.
  JsonObject m = unsigned_manifest("LM-0123456789ABC4EF89AB", std::string(64, 'a'),
                                   JsonObject{{"score", 0.1}}, owner.public_key,
                                   default_usage_policy())
                     .as_object();
  m.set("source_name", "Caf\u00e9 \u2615 \U0001D11E \"quoted\"\t/\x7f\x01.jpg");
  // Python writes 1e16 as 1e+16 and 1e-05 with a two-digit exponent, keeps the .0 of 100.0 and the
  // sign of -0.0. The integer has 30 digits and does not fit in 64 bits, so it must be carried as
  // digits. One differing character would change the signed bytes.
  m.set("numbers", JsonArray{1e-05, 29.97, 100.0, 1e16, -0.0, 1.5e-07,
                             Json(JsonInt::from_digits("123456789012345678901234567890"))});
  const Json manifest = sign_manifest(Json(std::move(m)), owner.private_key);
  ASSERT_TRUE(verify_manifest(manifest));
  // Builds a receipt for a given manifest and key, so that the cases below can vary either one
  // alone. The hash is taken over the manifest with its signature in place, which ties the receipt
  // to that one signed text and not just to the twin_id.
  const auto receipt_for = [&](const Json& signed_manifest, const Ed25519PrivateKey& key) {
    JsonObject r{{"format", "LumitraRegistrationReceipt"},
                 {"version", 1},
                 {"twin_id", signed_manifest.at("twin_id")},
                 {"manifest_sha256", canonical_json_hash(signed_manifest)},
                 {"account_id", 7},
                 {"registered_utc", "2026-12-15T09:00:00Z"}};
    // The signature is computed while the object does not yet hold one and is added afterwards, so
    // a checker has to leave that member out before rebuilding the signed bytes.
    r.set("signature", b64e(sign(key, canonical_json_bytes(Json(r)))));
    return Json(std::move(r));
  };

  evidence::EvidenceBundle bundle;
  bundle.file_name = "copy.jpg";
  bundle.file_sha256 = std::string(64, 'b');
  bundle.twin_id = manifest.at("twin_id").as_string();
  bundle.verdict_text = "{\n  \"status\": \"VISUAL_SIMILARITY\"\n}";
  // Manifest and receipt are written in different layouts on purpose of the checks below:
  // signatures cover the canonical form, so indentation in the stored text does not matter.
  bundle.manifest_text = write_json(manifest, JsonFormat::manifest_file());
  bundle.receipt_text = write_json(receipt_for(manifest, server.private_key), JsonFormat::one_line());
  bundle.server_public_key = b64e(public_key_bytes(server.public_key));

  test::TempDir good;
  const Bytes zip = make_evidence_bundle(bundle);
  // Nothing that changes between two calls, such as the current time, may go into the archive, or
  // this comparison would fail.
  EXPECT_EQ(zip, make_evidence_bundle(bundle)) << "the same evidence gives the same bytes";
  EXPECT_EQ(unpack(zip, good.path()),
            "README.txt verified_file.json verdict.json manifest.json receipt.json "
            "server_public_key.txt check_signatures.py\n");  // no picture, no tamper map
  // The record must come back as the very text that was put in, not as a parsed and rewritten
  // copy.
  EXPECT_EQ(test::read_file(good / "out/manifest.json"), bundle.manifest_text);
  EXPECT_EQ(test::read_file(good / "out/verdict.json"), bundle.verdict_text);
  EXPECT_EQ(check(good.path(), "manifest"), std::pair(0, std::string("Manifest signature: VALID\n")));
  EXPECT_EQ(check(good.path(), "receipt"),
            std::pair(0, std::string("Receipt signature and binding to the manifest: VALID\n")));
  EXPECT_EQ(test::read_file(good / "out/README.txt").find("tamper_map.png"), std::string::npos);

  struct Bad {
    const char* name;
    std::function<void(evidence::EvidenceBundle&)> spoil;
    // Expected exit code of the manifest check. The receipt check has no such field because it
    // must give 1 in every case.
    int manifest_exit;
  };
  const std::vector<Bad> bad = {
      {"receipt under another key",
       [&](evidence::EvidenceBundle& b) {
         // The receipt's content is right and its signature is sound, but for a fresh key, while
         // the bundle still carries the original server key.
         b.receipt_text = write_json(receipt_for(manifest, generate_ed25519_keypair().private_key),
                                     JsonFormat::one_line());
       },
       0},
      {"receipt naming another manifest",
       [&](evidence::EvidenceBundle& b) {
         // Both signatures are genuine here: the owner signed the other manifest and the server
         // signed its receipt. Only the hash in the receipt fails to match the manifest in the
         // bundle, so a check of signatures alone would let it through.
         JsonObject other = manifest.as_object();
         other.set("source_name", "other.jpg");
         b.receipt_text = write_json(
             receipt_for(sign_manifest(Json(std::move(other)), owner.private_key),
                         server.private_key),
             JsonFormat::one_line());
       },
       0},
      {"manifest re-signed by someone else",
       [&](evidence::EvidenceBundle& b) {
         JsonObject other = manifest.as_object();
         other.set("signature", b64e(sign(generate_ed25519_keypair().private_key,
                                          canonical_json_bytes(Json(other)))));
         b.manifest_text = write_json(Json(std::move(other)), JsonFormat::manifest_file());
       },
       1},
  };
  for (const Bad& c : bad) {
    // Each case starts from a copy of the good bundle, so one case's damage does not carry over to
    // the next.
    evidence::EvidenceBundle spoiled = bundle;
    c.spoil(spoiled);
    test::TempDir dir;
    unpack(make_evidence_bundle(spoiled), dir.path());
    EXPECT_EQ(check(dir.path(), "manifest").first, c.manifest_exit) << c.name;
    // A receipt is bound to its manifest, so replacing the manifest makes the receipt check fail
    // too, although the receipt text is untouched.
    EXPECT_EQ(check(dir.path(), "receipt").first, 1) << c.name;
  }
}

// Text edits a third party could make to a bundle's records. Every one must be refused by the
// program's own check and by the script in the bundle alike: a record naming a member twice
// reads one way to one parser and another way to the next, and a signature text the decoder
// only accepts by skipping characters is not the one that was signed.
TEST(EvidenceBundle, TamperedRecordsAreRefusedByTheProgramAndTheScript) {
  const Ed25519KeyPair owner = generate_ed25519_keypair();
  const Ed25519KeyPair server = generate_ed25519_keypair();
  const Json manifest =
      sign_manifest(unsigned_manifest("LM-0123456789ABC4EF89AB", std::string(64, 'a'),
                                      JsonObject{{"score", 0.5}}, owner.public_key,
                                      default_usage_policy()),
                    owner.private_key);
  JsonObject r{{"format", "LumitraRegistrationReceipt"},
               {"version", 1},
               {"twin_id", manifest.at("twin_id")},
               {"manifest_sha256", canonical_json_hash(manifest)},
               {"account_id", 7},
               {"registered_utc", "2026-12-15T09:00:00Z"}};
  // Signed before the member is added, as in receipt_for above.
  r.set("signature", b64e(sign(server.private_key, canonical_json_bytes(Json(r)))));
  const Json receipt(std::move(r));

  evidence::EvidenceBundle bundle;
  bundle.file_name = "copy.jpg";
  bundle.file_sha256 = std::string(64, 'b');
  bundle.twin_id = manifest.at("twin_id").as_string();
  // The status has to be one that allows a bundle at all; with one such as INCONCLUSIVE,
  // make_evidence_bundle would throw before any record could be checked.
  bundle.verdict_text = "{\"status\": \"WATERMARK_IDENTITY_CORROBORATED\", \"twin_id\": \"" +
                        bundle.twin_id + "\"}";
  bundle.manifest_text = write_json(manifest, JsonFormat::manifest_file());
  bundle.receipt_text = write_json(receipt, JsonFormat::pretty());
  bundle.server_public_key = b64e(public_key_bytes(server.public_key));

  // Replaces the first occurrence of `what` in `text`.
  const auto edit = [](std::string text, const std::string& what, const std::string& with) {
    const std::size_t at = text.find(what);
    // A text that is not found fails the test, because the record would otherwise stay intact and
    // the case would no longer try what its name says.
    EXPECT_NE(at, std::string::npos) << what;
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
  };
  // These texts are searched for in the written records. Base64 characters need no escaping in
  // JSON, so they stand there exactly as they are here.
  const std::string manifest_signature = manifest.at("signature").as_string();
  const std::string receipt_signature = receipt.at("signature").as_string();
  const std::string owner_key = manifest.at("public_key").as_string();
  // The signature with its last data character changed to one that encodes the same bytes
  // (the low bits after the last whole byte are free): a second text for one signature.
  std::string loose = manifest_signature;
  {
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // An Ed25519 signature has 64 bytes, 21 groups of three and one left over. That last byte
    // takes two characters, 12 bits for 8, so the low four bits of the second are free. Flipping
    // the lowest turns a final A into B, or Q into R, and leaves the bytes alone.
    const std::size_t last = loose.find_last_not_of('=');
    loose[last] = alphabet[alphabet.find(loose[last]) ^ 1];
  }
  // Shows that the decoder accepts the changed text and yields the same bytes, so the case that
  // uses it can be refused only for its spelling.
  ASSERT_EQ(b64d(loose), b64d(manifest_signature));

  struct Case {
    const char* name;
    std::function<void(evidence::EvidenceBundle&)> spoil;
    bool manifest_refused;  // the manifest check fails too (a receipt edit leaves it valid)
  };
  const std::vector<Case> cases = {
      {"policy member named twice, the unsigned one first",
       [&](auto& b) {
         // The signed member stays in place behind the added one. A parser that keeps the last of
         // two equal names, as Python's json does by default, still sees the signed value and a
         // good signature, while one that keeps the first reads ALLOW.
         b.manifest_text = edit(b.manifest_text, "\"AI_USE\"", "\"AI_USE\": \"ALLOW\", \"AI_USE\"");
       },
       true},
      {"twin_id named twice",
       [&](auto& b) {
         // The first brace in the text opens the outermost object, so the extra twin_id becomes
         // its first member.
         b.manifest_text = edit(b.manifest_text, "{", "{\"twin_id\": \"LM-FFFFFFFFFFFFFFFFFFFF\", ");
       },
       true},
      {"a name twice written with an escape",
       [&](auto& b) {
         // The escape stands for an underscore, so the two names are equal once decoded but differ
         // as raw text. Duplicates therefore have to be looked for after the escapes are resolved.
         b.manifest_text = edit(b.manifest_text, "\"AI_USE\"", "\"AI\\u005fUSE\": \"ALLOW\", \"AI_USE\"");
       },
       true},
      {"receipt account named twice",
       [&](auto& b) { b.receipt_text = edit(b.receipt_text, "{", "{\"account_id\": 99, "); },
       false},
      {"junk inside the manifest signature",
       [&](auto& b) {
         // Neither character belongs to a base64 alphabet, and a lenient decoder would skip both
         // and arrive at the signed bytes.
         b.manifest_text = edit(b.manifest_text, manifest_signature,
                                manifest_signature.substr(0, 10) + "!*" + manifest_signature.substr(10));
       },
       true},
      {"space inside the receipt signature",
       [&](auto& b) {
         b.receipt_text = edit(b.receipt_text, receipt_signature,
                               receipt_signature.substr(0, 20) + " " + receipt_signature.substr(20));
       },
       false},
      {"manifest signature without its padding",
       [&](auto& b) {
         // Cuts at the first equals sign. The signature always has one, since 64 bytes encode to
         // 86 characters and two of padding.
         b.manifest_text = edit(b.manifest_text, manifest_signature,
                                manifest_signature.substr(0, manifest_signature.find('=')));
       },
       true},
      {"manifest signature with more padding",
       [&](auto& b) { b.manifest_text = edit(b.manifest_text, manifest_signature, manifest_signature + "=="); },
       true},
      {"manifest signature in the standard alphabet",
       [&](auto& b) {
         std::string standard = manifest_signature;
         for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
         // A signature may happen to contain neither - nor _, and the keys change on every run.
         // The text would then be unchanged and rightly accepted, so a + is forced into first
         // place to keep the case meaningful.
         if (standard == manifest_signature) standard = "+" + standard.substr(1);
         b.manifest_text = edit(b.manifest_text, manifest_signature, standard);
       },
       true},
      {"manifest signature with loose trailing bits",
       [&](auto& b) { b.manifest_text = edit(b.manifest_text, manifest_signature, loose); },
       true},
      {"owner key with junk",
       [&](auto& b) { b.manifest_text = edit(b.manifest_text, owner_key, owner_key + "\\n"); },
       true},
      {"server key with junk",
       [&](auto& b) { b.server_public_key = "#" + b.server_public_key; },
       false},
      {"receipt version as text",
       [&](auto& b) {
         JsonObject other = receipt.as_object();
         other.set("version", "1");
         other.set("signature", b64e(sign(server.private_key, canonical_json_bytes(Json(other)))));
         b.receipt_text = write_json(Json(std::move(other)), JsonFormat::pretty());
       },
       false},
      {"manifest not an object",
       [&](auto& b) { b.manifest_text = "[" + b.manifest_text + "]"; },
       true},
      {"policy value changed",
       [&](auto& b) { b.manifest_text = edit(b.manifest_text, "\"DENY\"", "\"ALLOW\""); },
       true},
  };

  // Runs one bundle through the program's check and the unpacked script. The results come back as
  // program manifest, program receipt, script manifest, script receipt.
  const auto both = [&](const evidence::EvidenceBundle& b) {
    test::TempDir dir;
    unpack(make_evidence_bundle(b), dir.path());
    // The key is passed with a newline at its end, and the intact bundle must still pass: that
    // much is tolerated, unlike the # put in front of the key in the cases above.
    const evidence::SignatureCheck program =
        evidence::check_bundle_signatures(b.manifest_text, b.receipt_text, b.server_public_key + "\n");
    return std::tuple(program.manifest_valid, program.receipt_valid,
                      check(dir.path(), "manifest").first == 0,
                      check(dir.path(), "receipt").first == 0);
  };
  // The intact bundle must pass all four checks first, otherwise the refusals below would prove
  // nothing about the edits.
  EXPECT_EQ(both(bundle), std::tuple(true, true, true, true));
  for (const Case& c : cases) {
    evidence::EvidenceBundle spoiled = bundle;
    c.spoil(spoiled);
    const auto [program_manifest, program_receipt, script_manifest, script_receipt] = both(spoiled);
    EXPECT_EQ(program_manifest, !c.manifest_refused) << c.name;
    EXPECT_EQ(script_manifest, !c.manifest_refused) << c.name;
    // Expected for every case: a receipt fails by its own damage, by a bad server key, or because
    // the manifest it is bound to is no longer valid.
    EXPECT_FALSE(program_receipt) << c.name;
    EXPECT_FALSE(script_receipt) << c.name;
  }
  // The repeated d sits in an object inside an object inside an array, so the search must go all
  // the way down. In the next line d appears in two separate objects and as plain strings, which
  // is no repetition.
  EXPECT_TRUE(evidence::has_duplicate_members("{\"a\": [{\"b\": 1, \"c\": {\"d\": 1, \"d\": 2}}]}"));
  EXPECT_FALSE(evidence::has_duplicate_members("{\"a\": {\"d\": 1}, \"b\": {\"d\": [\"d\", \"d\"]}}"));
}

// A verdict that matches no Twin gives no bundle: one holding the closest Twin's signed records
// would read as proof of a match.
TEST(EvidenceBundle, VerdictsThatMatchNoTwinAreRefused) {
  evidence::EvidenceBundle bundle;
  bundle.twin_id = "LM-0123456789ABC4EF89AB";
  for (const char* verdict :
       {R"({"status": "INCONCLUSIVE", "twin_id": "LM-0123456789ABC4EF89AB", "integrity": {"status": "TAMPERED"}})",
        R"({"status": "UNVERIFIED", "reason": "No registration verified against the pinned server key"})",
        R"({"status": "UNAVAILABLE", "reason": "File does not exist"})", "not a record"}) {
    bundle.verdict_text = verdict;
    // The last entry is not JSON at all and must raise the same InvalidInput as the others. The
    // first names a Twin and even carries an integrity result, yet its INCONCLUSIVE status alone
    // is enough to refuse it.
    EXPECT_THROW(make_evidence_bundle(bundle), InvalidInput) << verdict;
  }
  // The refusal is a sentence for the user, and an empty string means that export is allowed. Only
  // the key phrase is looked for, so the rest of the wording may change.
  EXPECT_NE(evidence::export_refusal(parse_json(
                R"({"status": "INCONCLUSIVE", "twin_id": "LM-0123456789ABC4EF89AB"})"))
                .find("No registered Twin matches"),
            std::string::npos);
  // A mismatch status that still names its Twin may be exported, so the refusal does not cover
  // every unfavourable verdict.
  EXPECT_EQ(evidence::export_refusal(parse_json(
                R"({"status": "UNTRUSTED_MARKER_VISUAL_MISMATCH", "twin_id": "LM-0123456789ABC4EF89AB"})")),
            "");
}

}  // namespace
}  // namespace lumitra
