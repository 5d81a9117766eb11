// The Verify page's pictures for a 4096 x 3072 Twin and a quality-90 copy of it, each beside
// its floor measured in the same run: one plain pass over both rasters summing the absolute
// differences of every sample (the least any full-resolution comparison must do), and decoding
// the Twin's JPEG once (which the page does anyway). Goals: outline <= 3 x the pass floor;
// everything the page adds (outline, difference, tamper map) <= 1 x the decode floor.
//
// Usage: bench_evidence [repetitions]

#include <cstdio>
#include <cstdlib>
#include <vector>
#include <algorithm>

#include "bench_common.hpp"
#include "core/evidence/evidence_diff.hpp"
#include "core/media/image.hpp"
#include "support/images.hpp"

using namespace lumitra;
using lumitra::bench::median_ms;

namespace {
volatile std::uint64_t sink;
}

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  init_image_library();
  const Bytes twin_jpeg =
      encode_jpeg(test::photo_like(4096, 3072, 3), 95, JpegChroma::LibraryDefault);
  const RgbImage twin = decode_image(twin_jpeg);
  const RgbImage file = decode_image(encode_jpeg(twin, 90));
  const Json no_analysis;

  const double pass = median_ms(reps, [&] {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < twin.pixels.size(); ++i) {
      s += static_cast<std::uint64_t>(std::abs(file.pixels[i] - twin.pixels[i]));
    }
    sink = s;
  });
  const double decode = median_ms(reps, [&] { sink = decode_image(twin_jpeg).pixels[7]; });
  evidence::DifferenceOutline outline;
  const double outline_ms =
      median_ms(reps, [&] { outline = evidence::outline_differences(file, twin); });
  // In the file's own raster, as the page makes it (a fresh copy of the file each run, outside
  // the timing).
  RgbImage diff;
  double raw_difference_ms = 0.0;
  {
    std::vector<double> times;
    for (int i = 0; i < reps; ++i) {
      diff = file;
      times.push_back(median_ms(1, [&] { evidence::absolute_difference_in_place(diff, twin); }));
    }
    std::sort(times.begin(), times.end());
    raw_difference_ms = times[times.size() / 2];
  }
  const double fit_ms = median_ms(reps, [&] { sink = evidence::fit_for_display(diff).pixels[5]; });
  const double difference_ms = raw_difference_ms + fit_ms;
  const double map_ms = median_ms(
      reps, [&] { sink = evidence::evidence_picture(file, no_analysis, outline).pixels[5]; });
  const double added = outline_ms + difference_ms + map_ms;

  std::printf("4096x3072 Twin, quality-90 copy; median of %d runs, ms\n", reps);
  std::printf("%-28s %9s %9s %7s %6s\n", "step", "ms", "floor", "x", "goal");
  std::printf("%-28s %9.1f %9.1f %7.2f %6s\n", "outline_differences", outline_ms, pass,
              outline_ms / pass, "<= 3");
  std::printf("%-28s %9.1f\n", "absolute_difference_in_place", raw_difference_ms);
  std::printf("%-28s %9.1f\n", "fit_for_display", fit_ms);
  std::printf("%-28s %9.1f\n", "evidence_picture", map_ms);
  std::printf("%-28s %9.1f %9.1f %7.2f %6s\n", "all the page adds", added, decode, added / decode,
              "<= 1");
  std::printf("outline regions on the untouched copy: %zu (noise %.2f, threshold %.2f)\n",
              outline.regions.size(), outline.noise_level, outline.threshold);
  const bool met = outline_ms <= 3 * pass && added <= decode && outline.regions.empty();
  std::printf("Goals: %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
