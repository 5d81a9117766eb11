// Times the visual-evidence operations on a 4096 x 3072 photograph-like image, each beside the
// floor measured in the same run: one pass over the image, the luma conversion of the whole
// image written the plainest way (one thread, no vector code). Our own to_luma is listed too.
// Figures are medians over several runs.
//
// Goals: fingerprints <= 2.5 x floor, regional_fingerprints <= 8 x floor,
// create_integrity_record <= 3 x floor.
//
// Then the Twin normalisation: a 6000 x 4000 RGB image resized to 4096 x 2731 by our Lanczos-3,
// beside libvips' own resize of the same image to the same size. Goal: <= 1.5 x libvips.
//
// Freed memory is kept in the process (large blocks too), so that the figures measure the
// work rather than how fast the system hands out fresh pages, which on some virtual machines
// costs more than the work itself. Both sides of every comparison allocate through malloc.
//
// Usage: bench_fingerprint [repetitions]

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <malloc.h>

#include <vips/vips8>

#include "bench_common.hpp"
#include "core/evidence/fingerprint.hpp"
#include "core/evidence/integrity.hpp"
#include "core/evidence/regions.hpp"
#include "core/media/image.hpp"
#include "support/images.hpp"

namespace {

using namespace lumitra;
using bench::median_ms;
using test::photo_like;

std::atomic<std::size_t> g_sink{0};  // keeps results observable

// The floor: BT.601 luma in 16-bit fixed point, one pixel at a time.
GrayImage plain_luma(const RgbImage& image) {
  GrayImage out(image.width, image.height);
  const std::uint8_t* p = image.pixels.data();
  for (std::uint8_t& y : out.pixels) {
    y = static_cast<std::uint8_t>((19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768u) >> 16);
    p += 3;
  }
  return out;
}

struct Row {
  const char* name;
  std::function<void()> work;
  double goal;  // multiple of the floor; 0 when there is none
};

void print_rows(int runs, const std::vector<Row>& rows) {
  double floor_ms = 0;
  for (const Row& row : rows) {
    row.work();  // warm-up
    const double ms = median_ms(runs, row.work);
    if (floor_ms == 0) floor_ms = ms;
    std::printf("%-46s %9.1f ms  %6.2f x floor", row.name, ms, ms / floor_ms);
    if (row.goal > 0) {
      std::printf("  (goal <= %.1f x: %s)", row.goal, ms <= row.goal * floor_ms ? "met" : "NOT MET");
    }
    std::printf("\n");
  }
}

// libvips' own resize of an RGB raster to exactly width x height (Lanczos-3, its default).
void vips_resize_to(const RgbImage& image, int width, int height) {
  using vips::VImage;
  VImage in = VImage::new_from_memory(const_cast<std::uint8_t*>(image.pixels.data()),
                                      image.pixels.size(), image.width, image.height, 3,
                                      VIPS_FORMAT_UCHAR);
  VImage out = in.resize(static_cast<double>(width) / image.width,
                         VImage::option()->set("vscale", static_cast<double>(height) / image.height));
  std::size_t size = 0;
  void* data = out.write_to_memory(&size);
  g_sink += size + static_cast<const std::uint8_t*>(data)[0];
  g_free(data);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  init_image_library();
  const RgbImage image = photo_like(4096, 3072, 1);
  const RgbImage candidate = decode_image(encode_jpeg(image, 90));
  const Json stored_regions = regional_fingerprints(image);
  const Json reference = fingerprints(image);
  const Json record = create_integrity_record(image);

  std::printf("image 4096 x 3072, median of %d runs\n", runs);
  print_rows(runs, {
      {"floor: one plain luma pass", [&] { g_sink += plain_luma(image).pixels[0]; }, 0},
      {"to_luma", [&] { g_sink += to_luma(image).pixels[0]; }, 0},
      {"fingerprints", [&] { g_sink += fingerprints(image).as_object().size(); }, 2.5},
      {"regional_fingerprints", [&] { g_sink += regional_fingerprints(image).as_object().size(); }, 8},
      {"regional_similarity (with reference record)",
       [&] { g_sink += regional_similarity(stored_regions, candidate, &reference).as_object().size(); }, 0},
      {"regional_similarity (no reference record)",
       [&] { g_sink += regional_similarity(stored_regions, candidate).as_object().size(); }, 0},
      {"create_integrity_record", [&] { g_sink += create_integrity_record(image).as_object().size(); }, 3},
      {"analyze_integrity", [&] { g_sink += analyze_integrity(candidate, record).as_object().size(); }, 0},
  });

  // Twin normalisation: the longer side to 4096, the other 4000 * 4096 / 6000 = 2730.67 -> 2731.
  const RgbImage source = photo_like(6000, 4000, 2);
  std::printf("\nTwin normalisation, 6000 x 4000 RGB to 4096 x 2731, median of %d runs\n", runs);
  print_rows(runs, {
      {"floor: libvips resize", [&] { vips_resize_to(source, 4096, 2731); }, 0},
      {"resize_lanczos", [&] { g_sink += resize_lanczos(source, 4096, 2731).pixels[0]; }, 1.5},
  });
  return 0;
}
