#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "core/evidence_diff.hpp"
#include "core/integrity.hpp"
#include "core/json.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

using namespace lumitra::evidence;
using test::photo_like;

// The Twin as Twin creation leaves it: saved as JPEG at quality 95 and decoded again.
RgbImage saved_twin(const RgbImage& picture) {
  return decode_image(encode_jpeg(picture, 95, JpegChroma::LibraryDefault));
}

void paste(RgbImage& into, const RgbImage& from, int fx, int fy, int x, int y, int side) {
  for (int r = 0; r < side; ++r) {
    std::copy_n(from.row(fy + r) + 3 * fx, 3 * side, into.row(y + r) + 3 * x);
  }
}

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
  double worst_clean_threshold_ratio = 0.0;
  std::mt19937 rng(20261215);
  for (std::uint64_t seed : {101u, 202u}) {
    const RgbImage twin = saved_twin(photo_like(4096, 3072, seed));
    for (JpegChroma chroma : {JpegChroma::Subsampled420, JpegChroma::LibraryDefault}) {
      const DifferenceOutline clean =
          outline_differences(decode_image(encode_jpeg(twin, 90, chroma)), twin);
      ASSERT_TRUE(clean.compared);
      EXPECT_FALSE(clean.differs_throughout);
      EXPECT_TRUE(clean.regions.empty()) << "seed " << seed << ": " << clean.regions.size()
                                         << " regions on an untouched copy";
      worst_clean_threshold_ratio = std::max(worst_clean_threshold_ratio, clean.noise_level);
    }
    const RgbImage other = photo_like(1024, 768, seed + 7);
    for (int t = 0; t < kTrialsPerTwin; ++t) {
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
        only_there = only_there && covers({r}, {x - 32, y - 32, x + kSide + 32, y + kSide + 32});
      }
      if (covers(outline.regions, edit) && only_there) ++found;
    }
  }
  std::printf("outlined %d of %d pastes; median clean noise %.2f\n", found, trials,
              worst_clean_threshold_ratio);
  EXPECT_GE(found * 100, 95 * trials) << found << " of " << trials;
}

}  // namespace
}  // namespace lumitra
