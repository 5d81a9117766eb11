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

namespace {

using namespace lumitra;

// Smooth gradients, overlapping soft shapes and mild noise: enough structure that the
// hashes are not degenerate, made without any file.
RgbImage photo_like(int width, int height, std::uint64_t seed) {
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  auto uniform = [&](double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(next() >> 11) / 9007199254740992.0;
  };
  RgbImage img(width, height);
  double base[3], gx[3], gy[3];
  for (int c = 0; c < 3; ++c) {
    base[c] = uniform(40, 200);
    gx[c] = uniform(-80, 80);
    gy[c] = uniform(-80, 80);
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = img.row(y);
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double v = base[c] + gx[c] * x / width + gy[c] * y / height;
        row[3 * x + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  for (int s = 0; s < 14; ++s) {
    const double cx = uniform(0.05, 0.95) * width, cy = uniform(0.05, 0.95) * height;
    const double rx = uniform(0.04, 0.22) * width, ry = uniform(0.04, 0.22) * height;
    const double colour[3] = {uniform(0, 255), uniform(0, 255), uniform(0, 255)};
    for (int y = std::max(0, static_cast<int>(cy - ry)); y < std::min(height, static_cast<int>(cy + ry)); ++y) {
      std::uint8_t* row = img.row(y);
      for (int x = std::max(0, static_cast<int>(cx - rx)); x < std::min(width, static_cast<int>(cx + rx)); ++x) {
        const double dx = (x - cx) / rx, dy = (y - cy) / ry;
        if (s % 2 == 0 && dx * dx + dy * dy > 1.0) continue;
        for (int c = 0; c < 3; ++c) {
          row[3 * x + c] = static_cast<std::uint8_t>(0.25 * row[3 * x + c] + 0.75 * colour[c]);
        }
      }
    }
  }
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    const int noise = static_cast<int>(next() % 9) - 4;
    img.pixels[i] = static_cast<std::uint8_t>(std::clamp(img.pixels[i] + noise, 0, 255));
  }
  return img;
}

double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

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
