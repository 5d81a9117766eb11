// Watermark embedding and extraction on photo-like 4096 x 3072 and 1024 x 768 images, each
// beside its floor measured in the same run: converting the whole image once to a float luma
// plane. Goals: embed <= 3 x floor, extract_twin_id <= 1 x floor.
//
// Then a robustness table: the marked images re-encoded as JPEG at qualities 95 ... 70 and
// decoded again; raw error rates of the per-block bits and of the voted bits of the identity
// marker and the payload, and whether the Twin ID and the payload come back.
// Goal: both recovered at qualities 95 and 90 on every image.
//
// Then the keyed block order of a 4096 x 3072 image (the payload blocks, about 196,000) as the
// reader makes it (32-bit indices) and as embedding makes it (the blocks themselves), beside
// the floor of drawing the same bounded random numbers from the same generator without
// shuffling anything. Goal: <= 1.3 x floor.
//
// Usage: bench_watermark [repetitions [order]]   ("order": the block order figures only)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/media/image.hpp"
#include "core/watermark/permutation.hpp"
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

// The floor of a block order: the bounded draws Fisher-Yates needs for n items (j in [0, i]
// for i = n-1 .. 1, by masked rejection from the 32-bit halves of PCG64 outputs), drawn as fast
// as the generator allows (outputs made in batches, no branch on a rejection) and summed
// instead of used for swaps.
std::uint64_t bounded_draws_floor(std::uint64_t seed, std::size_t n) {
  __extension__ typedef unsigned __int128 uint128;
  const Pcg64 generator(seed);
  uint128 state = (static_cast<uint128>(generator.state().high) << 64) | generator.state().low;
  const uint128 inc =
      (static_cast<uint128>(generator.increment().high) << 64) | generator.increment().low;
  const uint128 multiplier =
      (static_cast<uint128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
  constexpr std::size_t kBatch = 512;
  std::uint32_t draws[kBatch];
  std::size_t next = kBatch;
  std::uint64_t sum = 0;
  std::size_t i = n - 1;
  while (i >= 1) {
    std::uint32_t mask = static_cast<std::uint32_t>(i);
    mask |= mask >> 1, mask |= mask >> 2, mask |= mask >> 4, mask |= mask >> 8, mask |= mask >> 16;
    const std::size_t range_low = mask >> 1;
    while (i > range_low) {
      if (next == kBatch) {
        for (std::size_t k = 0; k < kBatch; k += 2) {
          state = state * multiplier + inc;
          const auto high = static_cast<std::uint64_t>(state >> 64);
          const auto low = static_cast<std::uint64_t>(state);
          const unsigned rot = static_cast<unsigned>(high >> 58);
          const std::uint64_t x = high ^ low;
          const std::uint64_t value = (x >> rot) | (x << ((64 - rot) & 63));
          draws[k] = static_cast<std::uint32_t>(value);
          draws[k + 1] = static_cast<std::uint32_t>(value >> 32);
        }
        next = 0;
      }
      const std::size_t j = draws[next++] & mask;
      const std::size_t accepted = j <= i;
      sum += j & (0 - accepted);
      i -= accepted;
    }
  }
  return sum;
}

volatile std::uint64_t order_sink;

// CPU time, so that the order figures (a few milliseconds each) hold on a machine shared with
// other work; the work timed is single-threaded.
template <typename F>
double median_cpu_ms(int repetitions, F&& work) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const std::clock_t start = std::clock();
    work();
    times.push_back(1e3 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}


bool bench_block_order(int repetitions) {
  const int w = 4096, h = 3072;
  const Layout layout = layout_of(w, h, kTwin);
  std::vector<BlockPos> payload_blocks = layout.keyed;
  std::sort(payload_blocks.begin(), payload_blocks.end(), [](const BlockPos& a, const BlockPos& b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  const std::size_t n = payload_blocks.size();
  const std::uint64_t seed = _order_seed(kTwin);
  const int inner = 10;
  std::vector<std::uint32_t> order(n);
  auto floor_ms = [&] {
    return median_cpu_ms(repetitions, [&] {
      for (int k = 0; k < inner; ++k) order_sink = bounded_draws_floor(seed + k, n);
    }) / inner;
  };
  const double floor_before = floor_ms();
  const double indices = median_cpu_ms(repetitions, [&] {
    for (int k = 0; k < inner; ++k) {
      seeded_permutation(seed + k, std::span<std::uint32_t>(order));
      order_sink = order[n / 2];
    }
  }) / inner;
  const double blocks = median_cpu_ms(repetitions, [&] {
    for (int k = 0; k < inner; ++k) order_sink = _keyed_block_order(payload_blocks, kTwin)[n / 2].x;
  }) / inner;
  const double floor = std::min(floor_before, floor_ms());
  std::printf("\nKeyed block order of %dx%d: %zu payload blocks (CPU time, median of %d "
              "runs of %d, ms)\n",
              w, h, n, repetitions, inner);
  std::printf("  floor: the same bounded draws, nothing shuffled  %8.3f\n", floor);
  std::printf("  32-bit indices (reader)                          %8.3f   x %5.2f\n", indices,
              indices / floor);
  std::printf("  the blocks themselves (embedding)                %8.3f   x %5.2f\n", blocks,
              blocks / floor);
  return indices <= 1.3 * floor && blocks <= 1.3 * floor;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  init_image_library();
  if (argc > 2 && std::string(argv[2]) == "order") {
    std::printf("Goal (block orders <= 1.3 x floor): %s\n",
                bench_block_order(repetitions) ? "met" : "NOT met");
    return 0;
  }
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
  if (!bench_block_order(repetitions)) goals_met = false;
  std::printf(
      "\nGoals (embed <= 3 x floor, extract_twin_id <= 1 x floor, recovery at Q95/Q90, block "
      "orders <= 1.3 x floor): %s\n",
      goals_met ? "met" : "NOT met");
  return 0;
}
