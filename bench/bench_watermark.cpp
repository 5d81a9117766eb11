// Watermark embedding and extraction on photo-like 4096 x 3072 and 1024 x 768 images, each
// beside its floor measured in the same run: converting the whole image once to a float luma
// plane. Goals: embed <= 3 x floor, extract_twin_id <= 1 x floor.
//
// Then a robustness table: the marked images re-encoded as JPEG at qualities 95 ... 70 and
// decoded again; raw error rates of the per-block bits and of the voted bits of the identity
// marker and the payload, and whether the Twin ID and the payload come back.
// Goal: both recovered at qualities 95 and 90 on every image.
//
// Usage: bench_watermark [repetitions]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/media/image.hpp"
#include "core/watermark/watermark.hpp"
#include "support/images.hpp"

using Clock = std::chrono::steady_clock;
using namespace lumitra;
using namespace lumitra::watermark;
using lumitra::bench::median_ms;
using lumitra::test::photo_like;

namespace {

const std::string kTwin = "LM-3F2A9C4E1B7D4A8C9E0F";

volatile float sink;

// The floor: the whole image once to a float luma plane, the plainest way.
void luma_floor(const RgbImage& image) {
  std::vector<float> plane(static_cast<std::size_t>(image.width) * image.height);
  const std::uint8_t* p = image.pixels.data();
  for (float& v : plane) {
    v = (0.299f * p[0] + 0.587f * p[1]) + 0.114f * p[2];
    p += 3;
  }
  sink = plane[plane.size() / 2];
}

struct Layout {
  std::vector<BlockPos> marker;
  std::vector<BlockPos> keyed;
};

Layout layout_of(int w, int h, const std::string& twin) {
  const auto grid = _jpeg_safe_blocks(w, h);
  const auto ident = _identity_block_order(grid, w, h);
  Layout layout;
  layout.marker.assign(ident.begin(), ident.begin() + ID_BLOCKS);
  std::vector<BlockPos> rest;
  for (const auto& b : grid) {
    if (std::find(layout.marker.begin(), layout.marker.end(), b) == layout.marker.end()) {
      rest.push_back(b);
    }
  }
  layout.keyed = _keyed_block_order(rest, twin);
  return layout;
}

double raw_error_rate(const LumaPlane& plane, const std::vector<BlockPos>& blocks, const Bits& bits,
                      int repetitions) {
  std::size_t errors = 0, total = bits.size() * repetitions;
  for (std::size_t i = 0; i < total; ++i) {
    errors += _extract_bit(plane, blocks[i].x, blocks[i].y) != bits[i / repetitions];
  }
  return static_cast<double>(errors) / static_cast<double>(total);
}

double voted_error_rate(const LumaPlane& plane, const std::vector<BlockPos>& blocks,
                        const Bits& bits, int repetitions) {
  const auto read = _read_bits(plane, blocks, bits.size(), repetitions);
  std::size_t errors = 0;
  for (std::size_t i = 0; i < bits.size(); ++i) errors += (*read)[i] != bits[i];
  return static_cast<double>(errors) / static_cast<double>(bits.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  init_image_library();
  const std::string commitment(64, 'c');
  const Bytes payload = build_watermark_payload(kTwin, commitment, default_usage_policy());
  const WatermarkData expected{kTwin, Json(commitment), Json(default_usage_policy()), Json("")};

  struct Size {
    int w, h;
  };
  const Size sizes[] = {{4096, 3072}, {1024, 768}};
  bool goals_met = true;

  std::printf("Timings (median of %d runs, ms); floor = whole image to float luma plane\n",
              repetitions);
  std::printf("%-11s %8s %10s %7s %10s %7s %10s %7s\n", "image", "floor", "embed", "x", "twin_id",
              "x", "extract", "x");
  for (const Size& size : sizes) {
    const RgbImage image = photo_like(size.w, size.h, 1);
    RgbImage marked;
    const double floor = median_ms(repetitions, [&] { luma_floor(image); });
    const double embed_ms =
        median_ms(repetitions, [&] { marked = embed_watermark(image, payload, kTwin); });
    std::optional<std::string> id;
    const double id_ms = median_ms(repetitions, [&] { id = extract_twin_id(marked); });
    std::optional<WatermarkData> data;
    const double extract_ms = median_ms(repetitions, [&] { data = extract_watermark(marked); });
    const double floor_again = median_ms(repetitions, [&] { luma_floor(image); });
    const double f = std::min(floor, floor_again);
    std::printf("%4dx%-6d %8.2f %10.2f %7.2f %10.2f %7.2f %10.2f %7.2f\n", size.w, size.h, f,
                embed_ms, embed_ms / f, id_ms, id_ms / f, extract_ms, extract_ms / f);
    if (embed_ms > 3 * f || id_ms > f || id != kTwin || data != expected) goals_met = false;
  }

  std::printf("\nRobustness through JPEG (raw = per-block bits, voted = after majority)\n");
  std::printf("%-11s %4s %4s %10s %10s %10s %10s %4s %8s\n", "image", "seed", "Q", "marker raw",
              "voted", "payld raw", "voted", "ID", "payload");
  const Bits id_bits = _bytes_to_bits(_identity_bytes(kTwin));
  const Bits payload_bits = _bytes_to_bits(payload);
  for (const Size& size : sizes) {
    const Layout layout = layout_of(size.w, size.h, kTwin);
    for (std::uint64_t seed : {1u, 2u}) {
      const RgbImage marked = embed_watermark(photo_like(size.w, size.h, seed), payload, kTwin);
      for (int quality : {95, 90, 85, 80, 75, 70}) {
        const RgbImage decoded = decode_image(encode_jpeg(marked, quality));
        const LumaPlane plane = _luma_plane(decoded);
        const bool id_ok = extract_twin_id(decoded) == kTwin;
        const bool payload_ok = extract_watermark(decoded, kTwin) == expected;
        std::printf("%4dx%-6d %4d %4d %10.4f %10.4f %10.4f %10.4f %4s %8s\n", size.w, size.h,
                    static_cast<int>(seed), quality,
                    raw_error_rate(plane, layout.marker, id_bits, ID_REPETITIONS),
                    voted_error_rate(plane, layout.marker, id_bits, ID_REPETITIONS),
                    raw_error_rate(plane, layout.keyed, payload_bits, REPEAT),
                    voted_error_rate(plane, layout.keyed, payload_bits, REPEAT),
                    id_ok ? "yes" : "NO", payload_ok ? "yes" : "NO");
        if (quality >= 90 && !(id_ok && payload_ok)) goals_met = false;
      }
    }
  }
  std::printf(
      "\nGoals (embed <= 3 x floor, extract_twin_id <= 1 x floor, recovery at Q95/Q90): %s\n",
      goals_met ? "met" : "NOT met");
  return 0;
}
