// Times the visual-evidence operations on a 4096 x 3072 photograph-like image, each beside the
// floor measured in the same run: one luma conversion plus one antialiased reduction of the
// whole image to 32 x 32. Figures are medians over several runs.
//
// Goals: fingerprints <= 2 x floor, regional_fingerprints <= 10 x floor,
// regional_similarity with a reference record <= 12 x floor.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "core/fingerprint.hpp"
#include "core/image.hpp"
#include "core/integrity.hpp"
#include "core/regions.hpp"
#include "bench_common.hpp"
#include "support/images.hpp"

namespace {

using namespace lumitra;
using bench::median_ms;
using test::photo_like;

std::atomic<std::size_t> g_sink{0};  // keeps results observable

}  // namespace

int main() {
  constexpr int kRuns = 7;
  init_image_library();
  const RgbImage image = photo_like(4096, 3072, 1);
  const RgbImage candidate = decode_image(encode_jpeg(image, 90));
  const Json stored_regions = regional_fingerprints(image);
  const Json reference = fingerprints(image);
  const Json record = create_integrity_record(image);

  struct Row {
    const char* name;
    std::function<void()> work;
    double goal;  // multiple of the floor; 0 when there is none
  };
  const std::vector<Row> rows = {
      {"floor: to_luma + resize_lanczos to 32x32",
       [&] { g_sink += resize_lanczos(to_luma(image), 32, 32).pixels[0]; }, 0},
      {"fingerprints", [&] { g_sink += fingerprints(image).as_object().size(); }, 2},
      {"regional_fingerprints", [&] { g_sink += regional_fingerprints(image).as_object().size(); }, 10},
      {"regional_similarity (with reference record)",
       [&] { g_sink += regional_similarity(stored_regions, candidate, &reference).as_object().size(); }, 12},
      {"regional_similarity (no reference record)",
       [&] { g_sink += regional_similarity(stored_regions, candidate).as_object().size(); }, 0},
      {"create_integrity_record", [&] { g_sink += create_integrity_record(image).as_object().size(); }, 0},
      {"analyze_integrity", [&] { g_sink += analyze_integrity(candidate, record).as_object().size(); }, 0},
  };

  std::printf("image 4096 x 3072, median of %d runs\n", kRuns);
  double floor_ms = 0;
  for (const Row& row : rows) {
    row.work();  // warm-up
    const double ms = median_ms(kRuns, row.work);
    if (floor_ms == 0) floor_ms = ms;
    std::printf("%-46s %9.1f ms  %6.2f x floor", row.name, ms, ms / floor_ms);
    if (row.goal > 0) {
      std::printf("  (goal <= %.0f x: %s)", row.goal, ms <= row.goal * floor_ms ? "met" : "NOT MET");
    }
    std::printf("\n");
  }
  return 0;
}
