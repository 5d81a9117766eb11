// The full table of the full-resolution outline on untouched re-encodes and on pastes, for the
// comparison as it is (colour on 4-pixel squares) beside the comparison on single pixels (as it
// once was):
//   - untouched copies of 30 photo-like pictures with fine colourful texture, quality 75 to 95,
//     4:4:4 and 4:2:0, by libvips and by Pillow (python3): copies with any region (goal: none);
//   - 64-pixel pastes from another photo into 4096-pixel Twins, saved at quality 90: found
//     where they are (goal: at least 95 %);
//   - 16-pixel pastes with a clear difference (mean colour 24 levels or more) into 1024-pixel
//     Twins: found (goal: at least 80 %).
// Not a test: it takes minutes. Usage: bench_outline [pictures] (default 30)

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/evidence/evidence_diff.hpp"
#include "core/media/image.hpp"
#include "support/images.hpp"

using namespace lumitra;
using namespace lumitra::evidence;
namespace fs = std::filesystem;

namespace {

// Saves and decodes once at quality 95, so the reference already carries the loss of a saved Twin.
// A copy made from it then differs by its own second encoding alone, and not by the first one as
// well.
RgbImage saved_twin(const RgbImage& picture) {
  return decode_image(encode_jpeg(picture, 95, JpegChroma::LibraryDefault));
}

// Copies a square of pixels row by row. A pixel is three bytes, so offsets and lengths are
// multiplied by 3: a side of 16 copies 48 bytes a row. Nothing is clipped, so the caller must
// choose both corners such that the square lies wholly inside both images.
void paste(RgbImage& into, const RgbImage& from, int fx, int fy, int x, int y, int side) {
  for (int r = 0; r < side; ++r) {
    std::copy_n(from.row(fy + r) + 3 * fx, 3 * side, into.row(y + r) + 3 * x);
  }
}

// An edit counts as found when a region overlaps it at all; full cover is not needed. Right and
// bottom edges are exclusive and the comparisons strict, so boxes that merely touch do not match:
// an edit from 100 to 164 is missed by a region that starts at 164.
bool covers(const std::vector<PixelBox>& regions, const PixelBox& edit) {
  for (const PixelBox& r : regions) {
    if (r.left < edit.right && edit.left < r.right && r.top < edit.bottom && edit.top < r.bottom) {
      return true;
    }
  }
  return false;
}

// What a hit means depends on the part: on untouched copies it is a false outline, so low is good;
// on pastes it is an edit that was found, so high is good.
struct Count {
  int hits = 0;
  int total = 0;
};

void print_row(const char* what, const Count& now, const Count& before, const char* goal) {
  std::printf("%-58s %5d / %-5d %5d / %-5d %s\n", what, now.hits, now.total, before.hits,
              before.total, goal);
}

}  // namespace

int main(int argc, char** argv) {
  // A word that is not a number reads as 0 and is raised to 1, so the loops below run at least
  // once.
  const int pictures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  init_image_library();
  // The process id in the name keeps two runs at the same time from overwriting each other's
  // files.
  const fs::path dir = fs::temp_directory_path() / ("bench_outline." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int qualities[] = {75, 80, 85, 90, 95};

  // Each copy is counted in the overall count, once more by encoder and once more by chroma, so
  // either pair adds up to the overall total. Thirty pictures give 30 x 5 qualities x 2 chroma
  // settings x 2 encoders = 600 copies.
  Count clean_now, clean_before, clean_vips_now, clean_pil_now, clean_420_now, clean_444_now;
  for (int i = 0; i < pictures; ++i) {
    // The periods 8 and 5 share no factor, so a pair of width and height repeats only after 40
    // pictures; the default 30 all differ in size.
    const int width = 640 + 96 * (i % 8);
    const int height = 480 + 64 * (i % 5);
    const RgbImage twin = saved_twin(test::textured_photo(width, height, 1000 + i));
    // PNG is lossless, so Pillow starts from exactly the pixels that libvips is given in memory.
    test::write_bytes(dir / "twin.png", encode_png(twin));
    // Writes ten files a picture, which the next picture overwrites. The qualities and the names
    // must agree with the array above and with the path built when the files are read back. In
    // Pillow, subsampling 0 is 4:4:4 and 2 is 4:2:0.
    const std::string script =
        "import sys\nfrom PIL import Image\n"
        "twin = Image.open(sys.argv[1]).convert('RGB')\n"
        "for q in (75, 80, 85, 90, 95):\n"
        "    for sub in (0, 2):\n"
        "        twin.save('%s/pil-%d-%d.jpg' % (sys.argv[2], q, sub), quality=q, subsampling=sub)\n";
    test::write_bytes(dir / "encode.py", Bytes(script.begin(), script.end()));
    const std::string command = "/usr/bin/python3 '" + (dir / "encode.py").string() + "' '" +
                                (dir / "twin.png").string() + "' '" + dir.string() + "'";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "Pillow failed\n");
      return 1;
    }
    for (int q : qualities) {
      for (int sub : {0, 2}) {
        for (int encoder = 0; encoder < 2; ++encoder) {
          const RgbImage copy =
              encoder == 0
                  ? decode_image(encode_jpeg(twin, q,
                                             sub ? JpegChroma::Subsampled420
                                                 : JpegChroma::LibraryDefault))
                  : decode_image(dir / ("pil-" + std::to_string(q) + "-" + std::to_string(sub) +
                                        ".jpg"));
          // libvips' default keeps full chroma only from quality 90 up.
          const bool subsampled = sub != 0 || (encoder == 0 && q < 90);
          // The same pair is compared twice, by default settings and with 1 as the third argument
          // for single pixels, so both columns of the table rest on identical files.
          const bool now = !outline_differences(copy, twin).regions.empty();
          const bool before = !outline_differences(copy, twin, 1).regions.empty();
          clean_now.hits += now, ++clean_now.total;
          clean_before.hits += before, ++clean_before.total;
          (encoder == 0 ? clean_vips_now : clean_pil_now).hits += now;
          ++(encoder == 0 ? clean_vips_now : clean_pil_now).total;
          (subsampled ? clean_420_now : clean_444_now).hits += now;
          ++(subsampled ? clean_420_now : clean_444_now).total;
          if (now) {
            std::printf("  outlined: picture %d, %s q%d %s\n", i, encoder ? "Pillow" : "libvips",
                        q, subsampled ? "4:2:0" : "4:4:4");
          }
        }
      }
    }
  }

  // One seeded generator serves both paste parts in turn, so runs can be repeated. Changing the
  // number of draws for the large pastes also moves each of the small ones.
  std::mt19937 rng(2512);
  Count big_now, big_before;
  // Five Twins with 20 pastes each make 100 tries, so the goal of 95 % means at least 95 found.
  for (int i = 0; i < 5; ++i) {
    const RgbImage twin = saved_twin(i % 2 ? test::textured_photo(4096, 2304, 2000 + i)
                                           : test::photo_like(4096, 3072, 2000 + i));
    const RgbImage other = test::textured_photo(1024, 768, 3000 + i);
    for (int t = 0; t < 20; ++t) {
      constexpr int kSide = 64;
      // The distribution includes its upper bound, and subtracting the side keeps the square
      // inside: for a width of 4096 the last start is 4032, which ends exactly at the edge. This
      // meets what paste requires.
      const int x = std::uniform_int_distribution<int>(0, twin.width - kSide)(rng);
      const int y = std::uniform_int_distribution<int>(0, twin.height - kSide)(rng);
      const int fx = std::uniform_int_distribution<int>(0, other.width - kSide)(rng);
      const int fy = std::uniform_int_distribution<int>(0, other.height - kSide)(rng);
      // Each try starts from a new copy, so that earlier pastes do not add regions of their own.
      RgbImage edited = twin;
      paste(edited, other, fx, fy, x, y, kSide);
      const RgbImage file = decode_image(encode_jpeg(edited, 90));
      const PixelBox edit{x, y, x + kSide, y + kSide};
      big_now.hits += covers(outline_differences(file, twin).regions, edit), ++big_now.total;
      big_before.hits += covers(outline_differences(file, twin, 1).regions, edit), ++big_before.total;
    }
  }

  Count small_now, small_before;
  for (int i = 0; i < pictures; ++i) {
    const RgbImage twin = saved_twin(i % 2 ? test::textured_photo(1024, 768, 4000 + i)
                                           : test::photo_like(1024, 768, 4000 + i));
    const RgbImage other = test::textured_photo(1024, 768, 5000 + i);
    for (int t = 0; t < 8; ++t) {
      constexpr int kSide = 16;
      const int x = std::uniform_int_distribution<int>(0, twin.width - kSide)(rng);
      const int y = std::uniform_int_distribution<int>(0, twin.height - kSide)(rng);
      const int fx = std::uniform_int_distribution<int>(0, other.width - kSide)(rng);
      const int fy = std::uniform_int_distribution<int>(0, other.height - kSide)(rng);
      RgbImage edited = twin;
      paste(edited, other, fx, fy, x, y, kSide);
      // Sums the absolute difference over the 3 x 16 x 16 = 768 bytes of the square, before any
      // encoding.
      long long diff = 0;
      for (int r = 0; r < kSide; ++r) {
        for (int k = 0; k < 3 * kSide; ++k) {
          diff += std::abs(edited.row(y + r)[3 * x + k] - twin.row(y + r)[3 * x + k]);
        }
      }
      // Comparing the sum with 24 x 768 = 18,432 avoids a division. Fainter pastes enter neither
      // hits nor total, so the total can be below the 8 tries a picture.
      if (diff < 24LL * 3 * kSide * kSide) continue;
      const RgbImage file = decode_image(encode_jpeg(edited, 90));
      const PixelBox edit{x, y, x + kSide, y + kSide};
      small_now.hits += covers(outline_differences(file, twin).regions, edit), ++small_now.total;
      small_before.hits += covers(outline_differences(file, twin, 1).regions, edit),
          ++small_before.total;
    }
  }
  fs::remove_all(dir);

  std::printf("\n%-58s %-13s %-13s %s\n", "", "now", "per pixel", "goal");
  print_row("untouched copies with a region (all)", clean_now, clean_before, "none");
  // The single-pixel comparison is not split by encoder or chroma, so these rows print 0 / 0 in
  // its column.
  print_row("  of them by libvips", clean_vips_now, Count{}, "none");
  print_row("  of them by Pillow", clean_pil_now, Count{}, "none");
  print_row("  of them with 4:2:0 chroma", clean_420_now, Count{}, "none");
  print_row("  of them with 4:4:4 chroma", clean_444_now, Count{}, "none");
  print_row("64-pixel pastes in 4096-pixel Twins found", big_now, big_before, ">= 95 %");
  print_row("16-pixel pastes with a clear difference found", small_now, small_before, ">= 80 %");
  return 0;
}
