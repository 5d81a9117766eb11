/*
 * Holds the resampler and the luma conversion to Pillow's output byte for byte, and the evidence
 * records built on them to a Pillow and numpy reference. The Pillow comparisons are queued first:
 * each queued check pairs a function for our bytes with the file Pillow will write, one script run
 * then does every job, and only after that are our bytes computed and compared. Queued checks
 * refer to the caller's images, which must stay alive and in place until then. Further tests set
 * the code paths against each other: AVX2 and portable code, fast and exact sine, one thread and
 * several.
 */
#include "core/media/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/evidence/fingerprint.hpp"
#include "core/evidence/integrity.hpp"
#include "core/evidence/regions.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"
#include "core/media/image.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::noise_image;
using test::photo_like;

// ---- Test rasters -------------------------------------------------------------------------------

template <typename F>
GrayImage gray(int width, int height, F value) {
  // Calls `value` with each x and y and narrows the result to a byte, so it should return 0 to
  // 255; anything larger wraps round.
  GrayImage g(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      g.pixels[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(value(x, y));
    }
  }
  return g;
}

// Black with white lines one pixel wide every 7 rows and every 5 columns.
GrayImage thin_lines(int width, int height) {
  return gray(width, height, [](int x, int y) { return x % 5 == 0 || y % 7 == 0 ? 255 : 0; });
}

// Squares of 9 pixels, 0 and 255, with a step across the middle.
GrayImage hard_edges(int width, int height) {
  // Only the left half is a chequerboard; the right half is a flat 200. At y = 0, x = 0 to 8 give
  // 0 and x = 9 to 17 give 255.
  return gray(width, height, [width](int x, int y) {
    return x < width / 2 ? ((x / 9 + y / 9) % 2) * 255 : 200;
  });
}

// The mean of a horizontal and a vertical ramp. The `max` avoids a division by zero for a single
// row or column, whose short axis then adds nothing: a 1 x 1000 ramp ends at 255 / 2 = 127.
GrayImage ramp(int width, int height) {
  return gray(width, height, [width, height](int x, int y) {
    return (x * 255 / std::max(width - 1, 1) + y * 255 / std::max(height - 1, 1)) / 2;
  });
}

// Each channel has a pattern of its own (columns, rows, diagonals), so swapped or mixed channels
// would change the bytes.
RgbImage rgb_lines(int width, int height) {
  RgbImage img(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = img.row(y) + 3 * x;
      p[0] = x % 3 == 0 ? 255 : 0;
      p[1] = y % 4 == 0 ? 255 : 30;
      p[2] = (x + y) % 6 == 0 ? 250 : 5;
    }
  }
  return img;
}

// Pictures that Debian packages install (icons, logos, figures of documentation), decoded,
// the largest files first. What a machine has varies, so this is whatever is found; files
// that do not decode are passed over.
std::vector<std::pair<fs::path, RgbImage>> debian_pictures(std::size_t limit) {
  std::vector<std::pair<std::uintmax_t, fs::path>> found;
  for (const char* root : {"/usr/share/pixmaps", "/usr/share/icons", "/usr/share/backgrounds",
                           "/usr/share/wallpapers", "/usr/share/images", "/usr/share/doc"}) {
    std::error_code ec;
    // A folder that does not exist sets `ec`, which ends the loop without an exception, and the
    // next root starts with a fresh one.
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if ((ext == ".png" || ext == ".jpg" || ext == ".jpeg") && it->is_regular_file(ec)) {
        found.emplace_back(it->file_size(ec), it->path());
      }
    }
  }
  // Files of equal size are ordered by path, so the choice does not hang on the order in which the
  // folders are read.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::pair<fs::path, RgbImage>> out;
  for (const auto& [size, path] : found) {
    // The limit counts pictures that decoded, so a file passed over is replaced by the next
    // largest.
    if (out.size() == limit) break;
    try {
      // The size is read first so that pictures of more than 12 million pixels are skipped before
      // the cost of decoding them. The product is taken in 64 bits, where it cannot overflow.
      const ImageSize s = read_image_size(path);
      if (static_cast<std::int64_t>(s.width) * s.height > 12'000'000) continue;
      out.emplace_back(path, decode_image(path));
    } catch (const Error&) {
    }
  }
  return out;
}

// ---- Pillow, run once for a whole list of jobs ---------------------------------------------------

class Pillow {
 public:
  // Keeps a reference to the directory, which must outlive this object and every path it hands
  // out.
  explicit Pillow(const test::TempDir& dir) : dir_(dir) {}

  // A raster written once for any number of jobs.
  std::string source(const std::vector<std::uint8_t>& pixels) {
    // Sources and results draw on the same counter, so no two files in the directory get the same
    // name.
    const fs::path path = dir_ / ("src" + std::to_string(next_++));
    test::write_bytes(path, pixels);
    return path.string();
  }

  // Where Pillow's resize of the box of `src` will be.
  fs::path resize(const std::string& src, int bands, int width, int height, const PixelBox& box,
                  ResampleFilter filter, int out_width, int out_height) {
    // Only queues the job: the returned path names a file that does not exist until run() has
    // succeeded.
    const fs::path dest = dir_ / ("out" + std::to_string(next_++));
    // One line of text per job with the fields parted by spaces and nothing quoted. "L" and "RGB"
    // are Pillow's names for 8-bit grey and colour images; any band count other than 1 is written
    // as RGB.
    jobs_ << "resize " << src << (bands == 1 ? " L " : " RGB ") << width << ' ' << height << ' '
          << box.left << ' ' << box.top << ' ' << box.right << ' ' << box.bottom << ' '
          << (filter == ResampleFilter::bicubic ? "bicubic" : "lanczos") << ' ' << out_width
          << ' ' << out_height << ' ' << dest.string() << '\n';
    return dest;
  }

  fs::path luma(const std::string& src, int width, int height) {
    const fs::path dest = dir_ / ("out" + std::to_string(next_++));
    jobs_ << "luma " << src << ' ' << width << ' ' << height << ' ' << dest.string() << '\n';
    return dest;
  }

  // Runs every job; the error text, empty on success.
  std::string run() {
    // The script gets the path of a job list, not the jobs themselves, so Python starts once
    // however many there are. The queue is not emptied, so a second call would run all jobs again.
    const fs::path list = dir_ / "jobs";
    test::write_file(list, jobs_.str());
    const auto py = test::run_python_script("resample_reference.py", {list.string()});
    return py.exit_code == 0 ? std::string() : "resample_reference.py failed: " + py.err;
  }

 private:
  const test::TempDir& dir_;
  std::ostringstream jobs_;
  int next_ = 0;
};

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  const std::string s = test::read_file(path);
  return {s.begin(), s.end()};
}

// Our bytes for a job and the file where Pillow's are.
struct Check {
  std::string label;
  // A function and not finished bytes, because verify() needs the result twice, computed under
  // different settings.
  std::function<std::vector<std::uint8_t>()> ours;
  fs::path theirs;
};

// Collects checks through the add functions, each of which also queues the matching Pillow job;
// nothing is computed or compared before verify().
class CrossCheck {
 public:
  explicit CrossCheck(const test::TempDir& dir) : pillow_(dir) {}

  // The image resized to each target as a whole, and its boxes to each target.
  void add(const std::string& label, const GrayImage& image, const std::vector<ImageSize>& targets,
           const std::vector<PixelBox>& boxes = {}) {
    // Written once and shared by every target and box of this image.
    const std::string src = pillow_.source(image.pixels);
    const PixelBox whole{0, 0, image.width, image.height};
    for (const ImageSize& t : targets) {
      add_job(label, src, image.pixels, image.width, image.height, 1, whole, ResampleFilter::lanczos3, t);
    }
    // Each box is resized to every target, so two boxes and three targets add six jobs to the
    // three for the whole image.
    for (const PixelBox& box : boxes) {
      for (const ImageSize& t : targets) {
        add_job(label + " box " + std::to_string(box.left) + "," + std::to_string(box.top), src,
                image.pixels, image.width, image.height, 1, box, ResampleFilter::lanczos3, t);
      }
    }
  }

  // Colour images are resized as a whole only, but with a choice of filter.
  void add(const std::string& label, const RgbImage& image, const std::vector<ImageSize>& targets,
           ResampleFilter filter = ResampleFilter::lanczos3) {
    const std::string src = pillow_.source(image.pixels);
    for (const ImageSize& t : targets) {
      add_job(label, src, image.pixels, image.width, image.height, 3,
              PixelBox{0, 0, image.width, image.height}, filter, t);
    }
  }

  // The lambda refers to the caller's image and not to a copy, so a temporary must not be passed.
  void add_luma(const std::string& label, const RgbImage& image) {
    const std::string src = pillow_.source(image.pixels);
    checks_.push_back({label + " luma", [&image] { return to_luma(image).pixels; },
                       pillow_.luma(src, image.width, image.height)});
  }

  // Every check against Pillow, with the AVX2 code and with the portable code.
  void verify() {
    // Pillow's files have to exist before the first comparison, and if the script fails there is
    // nothing to compare, so the function stops there.
    const std::string error = pillow_.run();
    ASSERT_TRUE(error.empty()) << error;
    for (bool simd : {true, false}) {
      detail::set_simd_enabled(simd);
      for (const Check& c : checks_) {
        // Computed anew in each round, as the setting chosen above takes effect when the check
        // runs, not when it was added.
        const std::vector<std::uint8_t> ours = c.ours();
        const std::vector<std::uint8_t> theirs = file_bytes(c.theirs);
        // The sizes must agree first: std::mismatch reads as many bytes of `theirs` as there are
        // in `ours`.
        ASSERT_EQ(ours.size(), theirs.size()) << c.label;
        // Finds the first differing byte for the message. The message is built only on failure, so
        // the iterators are not dereferenced when they stand at the end.
        const auto diff = std::mismatch(ours.begin(), ours.end(), theirs.begin());
        EXPECT_TRUE(diff.first == ours.end())
            << c.label << (simd ? "" : " (portable)") << ": byte " << (diff.first - ours.begin())
            << " is " << int(*diff.first) << ", Pillow's " << int(*diff.second);
      }
    }
    // Later tests in the same process would otherwise go on with the portable code.
    detail::set_simd_enabled(true);
  }

 private:
  void add_job(const std::string& label, const std::string& src,
               const std::vector<std::uint8_t>& pixels, int width, int height, int bands,
               const PixelBox& box, ResampleFilter filter, ImageSize t) {
    const std::string name = label + " " + std::to_string(width) + "x" + std::to_string(height) +
                             " -> " + std::to_string(t.width) + "x" + std::to_string(t.height) +
                             (filter == ResampleFilter::bicubic ? " bicubic" : "");
    // The pixels are captured by reference to save copying large images, while the box, filter and
    // size are copied because they are gone once this function returns.
    checks_.push_back({name,
                       [&pixels, width, height, bands, box, filter, t] {
                         return resample(RasterView{pixels.data(), width, height, bands}, box,
                                         t.width, t.height, filter);
                       },
                       pillow_.resize(src, bands, width, height, box, filter, t.width, t.height)});
  }

  Pillow pillow_;
  std::vector<Check> checks_;
};

const std::vector<ImageSize> kThumbnails = {{16, 16}, {32, 32}, {128, 128}};

// ---- Agreement with Pillow ------------------------------------------------------------------------

TEST(ResampleCrossCheck, GeneratedImagesEqualPillowByteForByte) {
  // Every image below gets a name of its own, because the checks refer to them until verify() at
  // the end of the test.
  test::TempDir dir;
  CrossCheck check(dir);

  const RgbImage photo = photo_like(640, 480, 1);
  const GrayImage photo_luma = to_luma(photo);
  // Two of the stored region windows and a box of a single pixel: right and bottom are exclusive,
  // so 5,7 to 6,8 covers one pixel in each direction.
  const std::vector<PixelBox> windows = {region_box(640, 480, REGIONS[0]),
                                         region_box(640, 480, REGIONS[6]),
                                         PixelBox{5, 7, 6, 8}};
  // 640x100 keeps the width and 77x480 the height, so one axis needs no scaling; 641x479 grows one
  // axis by a pixel and shrinks the other by one.
  check.add("photo", photo_luma, {{16, 16}, {32, 32}, {128, 128}, {320, 240}, {640, 100}, {77, 480}, {641, 479}},
            windows);
  check.add("photo", photo, {{32, 32}, {320, 240}, {77, 301}, {1000, 750}});
  check.add("photo", photo, {{480, 360}, {33, 17}}, ResampleFilter::bicubic);

  const RgbImage noise = noise_image(301, 199, 2);
  const GrayImage noise_luma = to_luma(noise);
  // 602x398 is exactly twice the source, while 150x99 is just under half of it.
  check.add("noise", noise_luma, {{16, 16}, {32, 32}, {128, 128}, {150, 99}, {602, 398}});
  check.add("noise", noise, {{16, 16}, {100, 67}, {302, 200}});
  check.add("noise", noise, {{150, 100}, {7, 300}}, ResampleFilter::bicubic);

  const GrayImage gradient = ramp(257, 129);
  const GrayImage edges = hard_edges(200, 150);
  const GrayImage lines = thin_lines(300, 300);
  const RgbImage coloured_lines = rgb_lines(211, 97);
  check.add("gradient", gradient, {{16, 16}, {32, 32}, {128, 128}, {255, 129}});
  check.add("edges", edges, {{16, 16}, {32, 32}, {128, 128}, {199, 151}});
  // The target 299x300 drops a single column, so the filter moves along the lines by a small
  // fraction of a pixel each time.
  check.add("lines", lines, {{16, 16}, {32, 32}, {128, 128}, {299, 300}});
  check.add("coloured lines", coloured_lines, {{16, 16}, {105, 48}, {212, 97}});
  check.add("coloured lines", coloured_lines, {{100, 46}}, ResampleFilter::bicubic);

  // Odd sizes, extreme aspect ratios, single rows and columns, enlargements.
  const RgbImage odd = photo_like(333, 517, 3);
  const RgbImage wide = photo_like(4000, 3, 4);
  const RgbImage tall = photo_like(3, 4000, 5);
  const RgbImage tiny = photo_like(3, 3, 6);
  const RgbImage small = photo_like(20, 15, 7);
  const GrayImage odd_luma = to_luma(odd);
  const GrayImage wide_luma = to_luma(wide);
  const GrayImage tall_luma = to_luma(tall);
  const GrayImage tiny_luma = to_luma(tiny);
  const GrayImage small_luma = to_luma(small);
  // Images one pixel wide or high: with the target 1x16 the width stays at 1 and only the height
  // is filtered.
  const GrayImage column = ramp(1, 1000);
  const GrayImage row = ramp(1000, 1);
  // With a single source pixel, every output pixel must be made from that one value.
  const GrayImage dot = gray(1, 1, [](int, int) { return 77; });
  check.add("odd", odd_luma, kThumbnails);
  check.add("odd", odd, {{17, 15}, {333, 200}, {100, 517}});
  check.add("wide", wide_luma, kThumbnails);
  check.add("tall", tall_luma, kThumbnails);
  check.add("wide", wide, {{32, 32}, {4096, 3}});
  check.add("tall", tall, {{32, 32}});
  check.add("tiny", tiny_luma, {{32, 32}, {16, 16}, {2, 7}});
  check.add("tiny", tiny, {{32, 32}});
  check.add("small", small_luma, {{16, 16}, {32, 32}, {128, 128}});
  check.add("column", column, {{16, 16}, {1, 16}, {32, 32}});
  check.add("row", row, {{16, 16}, {16, 1}});
  check.add("dot", dot, {{16, 16}, {1, 3}});

  // Axes too long for a weight table, whose weights are made as they are needed.
  const GrayImage sliver = gray(1, 800'000, [](int, int y) { return (y / 997) % 2 ? 230 : (y * 7) % 256; });
  const RgbImage band = photo_like(800'000, 2, 8);
  check.add("sliver", sliver, {{16, 16}, {2, 40}});
  check.add("band", band, {{16, 16}});

  // A Twin normalisation: too large to keep the intermediate image whole.
  const RgbImage camera = photo_like(4400, 3000, 9);
  // The longer side goes from 4400 to 4096, and 3000 * 4096 / 4400 = 2792.7 rounds to 2793.
  check.add("camera", camera, {{4096, 2793}});

  check.add_luma("photo", photo);
  check.add_luma("band", band);
  check.verify();
}

TEST(ResampleCrossCheck, LumaEqualsPillowForEveryColour) {
  RgbImage all(4096, 4096);
  // 4096 * 4096 is 2^24, so each 24-bit colour fills exactly one pixel. The bytes of `c` become
  // red, green and blue: 0x010203 gives 1, 2, 3.
  for (std::uint32_t c = 0; c < (1u << 24); ++c) {
    all.pixels[3 * c] = static_cast<std::uint8_t>(c >> 16);
    all.pixels[3 * c + 1] = static_cast<std::uint8_t>(c >> 8);
    all.pixels[3 * c + 2] = static_cast<std::uint8_t>(c);
  }
  test::TempDir dir;
  CrossCheck check(dir);
  check.add_luma("every colour", all);
  check.verify();
}

TEST(ResampleCrossCheck, DebianPicturesEqualPillowByteForByte) {
  const auto pictures = debian_pictures(8);
  // A machine without such pictures is no failure, so the test is skipped and not passed silently.
  if (pictures.empty()) GTEST_SKIP() << "no pictures under /usr/share";
  // Both vectors are filled completely before the first check is added. The checks refer to their
  // elements, and a later push_back could move these and leave the references dangling.
  std::vector<RgbImage> images;
  std::vector<GrayImage> lumas;
  for (const auto& [path, image] : pictures) {
    images.push_back(image);
    lumas.push_back(to_luma(image));
  }
  test::TempDir dir;
  CrossCheck check(dir);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const std::string label = pictures[i].first.filename().string();
    const int w = images[i].width;
    const int h = images[i].height;
    check.add(label, lumas[i], kThumbnails, {region_box(w, h, REGIONS[4]), region_box(w, h, REGIONS[13])});
    // Halving a side of one pixel would give 0, so each side is kept at 1 or more.
    check.add(label, images[i], {{std::max(1, w / 2), std::max(1, h / 2)}});
    // Three sevenths is seldom a whole ratio: a side of 48 becomes 20, cut off from 20.57.
    check.add(label, images[i], {{std::max(1, w * 3 / 7), std::max(1, h * 3 / 7)}}, ResampleFilter::bicubic);
    check.add_luma(label, images[i]);
  }
  check.verify();
}

// fit_within chooses its size and then filters with Pillow's bicubic.
TEST(ResampleCrossCheck, FitWithinIsPillowsBicubic) {
  const RgbImage photo = photo_like(1000, 700, 10);
  const RgbImage fitted = fit_within(photo, 480, 480);
  // The width decides: 480 / 1000 = 0.48, and 700 * 0.48 = 336. These sizes are fixed by hand so
  // that a wrong choice of size shows before any pixels are compared.
  ASSERT_EQ(fitted.width, 480);
  ASSERT_EQ(fitted.height, 336);
  test::TempDir dir;
  Pillow pillow(dir);
  const fs::path theirs = pillow.resize(pillow.source(photo.pixels), 3, 1000, 700,
                                        PixelBox{0, 0, 1000, 700}, ResampleFilter::bicubic, 480, 336);
  const std::string error = pillow.run();
  // Without this stop the next line would look for a file that Pillow did not write.
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_TRUE(fitted.pixels == file_bytes(theirs));
}

// ---- The records made from the thumbnails ---------------------------------------------------------

struct PythonEvidence {
  Json fingerprint;
  // Null, like `integrity`, when only fingerprints were asked for.
  Json regions;
  Json integrity;
};

// The records computed by Pillow + numpy for each image, written as PNG for it; with
// `fingerprint_only` the fingerprint records alone.
std::vector<PythonEvidence> python_evidence(const std::vector<const RgbImage*>& images,
                                            bool fingerprint_only = false) {
  test::TempDir dir;
  std::vector<std::string> paths;
  // The option has to come before the paths, and it adds an argument that yields no record.
  if (fingerprint_only) paths.push_back("--fingerprint-only");
  for (std::size_t i = 0; i < images.size(); ++i) {
    paths.push_back((dir / ("img" + std::to_string(i) + ".png")).string());
    // PNG is lossless, so the script works on exactly the pixels our own code gets.
    test::write_bytes(paths.back(), encode_png(*images[i]));
  }
  const auto py = test::run_python_script("evidence_reference.py", paths);
  // Thrown and not asserted, because gtest's fatal assertions can be used only in functions that
  // return void.
  if (py.exit_code != 0) throw std::runtime_error("evidence_reference.py failed: " + py.err);
  std::vector<PythonEvidence> out;
  std::istringstream lines(py.out);
  std::string line;
  // Each image gives one line of JSON, in the order of the arguments; that position is the only
  // link between a record and its image.
  while (std::getline(lines, line)) {
    const Json j = parse_json(line);
    if (fingerprint_only) {
      out.push_back({j.at("fingerprint"), Json(nullptr), Json(nullptr)});
    } else {
      out.push_back({j.at("fingerprint"), j.at("regions"), j.at("integrity")});
    }
  }
  // Callers index the result by image number, so a missing line must stop the test here rather
  // than lead to a read past the end.
  if (out.size() != images.size()) throw std::runtime_error("evidence_reference.py: short output");
  return out;
}

TEST(EvidenceCrossCheck, RecordsEqualThoseMadeFromPillowsThumbnails) {
  std::vector<RgbImage> images = {photo_like(640, 480, 31), photo_like(333, 517, 32),
                                  photo_like(1200, 90, 33), photo_like(20, 15, 34),
                                  noise_image(150, 111, 35), rgb_lines(97, 211)};
  // Adds up to four installed pictures, or none where there are none; the generated ones are
  // always tested.
  for (auto& [path, image] : debian_pictures(4)) images.push_back(std::move(image));
  std::vector<const RgbImage*> pointers;
  // Taken only once the vector has its final size, since growing it would invalidate the pointers.
  for (const RgbImage& img : images) pointers.push_back(&img);
  const std::vector<PythonEvidence> theirs = python_evidence(pointers);
  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(std::to_string(images[i].width) + "x" + std::to_string(images[i].height));
    // Whole records are compared for equality with no tolerance, so one differing thumbnail byte
    // that reaches a record is enough to fail.
    EXPECT_EQ(fingerprints(images[i]), theirs[i].fingerprint);
    EXPECT_EQ(regional_fingerprints(images[i]), theirs[i].regions);
    EXPECT_EQ(create_integrity_record(images[i]), theirs[i].integrity);
  }
}

// Pictures like the ones people protect: photographs and flat graphics with sharp edges.
std::vector<RgbImage> corpus() {
  std::vector<RgbImage> out;
  // Six photographs, 640 to 720 pixels wide in steps of 16, so that they differ in shape as well
  // as in seed.
  for (int seed = 40; seed < 46; ++seed) out.push_back(photo_like(640 + 16 * (seed - 40), 480, seed));
  RgbImage chart(640, 480);  // bars and grid lines on white
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      std::uint8_t* p = chart.row(y) + 3 * x;
      // Bars fill every second 64-pixel column and grow to the right: the first covers the rows
      // below y = 440, the one starting at x = 512 those below y = 120.
      const bool bar = (x / 64) % 2 == 0 && y > 480 - (x / 64 + 1) * 40;
      p[0] = bar ? 30 : 245;
      p[1] = static_cast<std::uint8_t>(bar ? 90 + x / 8 : 245);
      // The grid line is tested before the bar, so it runs across the bars too. Only blue drops to
      // 0, which makes the line yellow on the light ground.
      p[2] = y % 80 == 0 ? 0 : bar ? 200 : 240;
    }
  }
  out.push_back(chart);
  return out;
}

// A quality-90 JPEG copy of an untouched Twin, judged against the record that an independent
// implementation made, must not be called "TAMPERED".
TEST(EvidenceBehaviour, UntouchedJpegCopyIsNeverTamperedAgainstAPythonRecord) {
  const std::vector<RgbImage> twins = corpus();
  std::vector<const RgbImage*> pointers;
  for (const RgbImage& img : twins) pointers.push_back(&img);
  const std::vector<PythonEvidence> theirs = python_evidence(pointers);
  for (std::size_t i = 0; i < twins.size(); ++i) {
    // Encoded and decoded again at full size, so the JPEG loss is the only difference from the
    // Twin.
    const RgbImage copy = decode_image(encode_jpeg(twins[i], 90));
    const Json analysis = analyze_integrity(copy, theirs[i].integrity);
    // Any other status passes: the test rules out a false alarm and does not demand a perfect
    // match.
    EXPECT_NE(analysis.at("status").as_string(), "TAMPERED")
        << i << ": " << write_json(analysis, JsonFormat::one_line());
  }
}

// Scaling and cropping: our records hold up at least as well as the independent ones.
TEST(EvidenceBehaviour, HalfSizeCopiesAndCropsScoreAtLeastAsWellAsPillow) {
  const std::vector<RgbImage> twins = corpus();
  std::vector<RgbImage> copies;
  std::vector<RgbImage> crops;
  for (const RgbImage& t : twins) {
    copies.push_back(resize_lanczos(t, t.width / 2, t.height / 2));
    // 60 % of the area: sides of sqrt(0.6), at the centre and at a corner.
    const int w = static_cast<int>(t.width * std::sqrt(0.6));
    // Both sides are cut down to whole pixels: 640x480 gives 495x371, which is 59.8 % of the area.
    const int h = static_cast<int>(t.height * std::sqrt(0.6));
    // For that size the centre crop spans x 72 to 567 and y 54 to 425. It is pushed before the
    // corner crop, so the crops of Twin i are at 2 * i and 2 * i + 1.
    crops.push_back(crop(t, (t.width - w) / 2, (t.height - h) / 2, (t.width - w) / 2 + w, (t.height - h) / 2 + h));
    crops.push_back(crop(t, t.width - w, t.height - h, t.width, t.height));
  }
  std::vector<const RgbImage*> originals;
  std::vector<const RgbImage*> derived;
  for (const RgbImage& img : twins) originals.push_back(&img);
  // All copies come first and then all crops. With n Twins, copy i is at i and crop k of Twin i at
  // n + 2 * i + k, which the scoring below relies on.
  for (const std::vector<RgbImage>* list : {&copies, &crops}) {
    for (const RgbImage& img : *list) derived.push_back(&img);
  }
  const std::vector<PythonEvidence> theirs = python_evidence(originals);
  const std::vector<PythonEvidence> theirs_derived = python_evidence(derived, true);
  const std::size_t n = twins.size();

  // Best first-pass regional score of a crop against a Twin's stored windows.
  auto regional_score = [](const Json& windows, const Json& candidate) {
    // Starting at 0 means that a record without windows scores 0.
    double best = 0.0;
    for (const auto& [name, record] : windows.as_object()) best = std::max(best, similarity(record, candidate));
    return best;
  };
  double ours_sum = 0.0, theirs_sum = 0.0, ours_min = 1.0, theirs_min = 1.0;
  int ours_found = 0, theirs_found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Our records are scored against ours and the reference's against its own, both with our
    // similarity function, so only the making of the records differs.
    const double o = similarity(fingerprints(twins[i]), fingerprints(copies[i]));
    const double t = similarity(theirs[i].fingerprint, theirs_derived[i].fingerprint);
    ours_sum += o;
    theirs_sum += t;
    ours_min = std::min(ours_min, o);
    theirs_min = std::min(theirs_min, t);
    const Json regions = regional_fingerprints(twins[i]);
    for (std::size_t k = 0; k < 2; ++k) {
      // The comparison adds 1 or 0, so this counts the crops whose best window reaches 0.9.
      ours_found += regional_score(regions, fingerprints(crops[2 * i + k])) >= 0.9;
      theirs_found += regional_score(theirs[i].regions, theirs_derived[n + 2 * i + k].fingerprint) >= 0.9;
    }
  }
  // Compared with the reference as a sum and as a minimum, so a good average cannot hide one copy
  // that does much worse.
  EXPECT_GE(ours_sum, theirs_sum);
  EXPECT_GE(ours_min, theirs_min);
  EXPECT_GE(ours_found, theirs_found);
  // And the figures themselves are sound.
  EXPECT_GE(ours_sum / n, 0.95);
  // At most two crops may be missed: with the seven pictures of corpus() that is 12 of 14.
  EXPECT_GE(ours_found, static_cast<int>(2 * n) - 2);
}

// ---- The code paths agree with each other -----------------------------------------------------------

std::uint64_t next_random(std::uint64_t& state) {
  // A linear congruential generator that relies on unsigned arithmetic wrapping at 2^64. The shift
  // keeps the upper 31 bits, as the low bits of such a generator repeat quickly, and the result
  // always fits an int.
  state = state * 6364136223846793005ull + 1442695040888963407ull;
  return state >> 33;
}

TEST(ResamplePaths, PortableAndAvx2CodeGiveTheSameBytes) {
  if (!detail::simd_available()) GTEST_SKIP() << "no AVX2 on this processor";
  std::uint64_t state = 7;
  const RgbImage source = noise_image(260, 190, 3);
  const GrayImage source_luma = to_luma(source);
  for (int i = 0; i < 300; ++i) {
    const int bands = next_random(state) % 2 ? 3 : 1;
    // Left and top are 0 to 59, right 200 to 260 and bottom 130 to 190, so the box stays inside
    // the 260x190 source and is at least 141x71. Braces evaluate their values from left to right,
    // which keeps the random sequence the same everywhere.
    const PixelBox box{static_cast<int>(next_random(state) % 60), static_cast<int>(next_random(state) % 60),
                       200 + static_cast<int>(next_random(state) % 61), 130 + static_cast<int>(next_random(state) % 61)};
    // Targets of 1 to 300 on each axis give reductions, enlargements and mixtures of the two.
    const int w = 1 + static_cast<int>(next_random(state) % 300);
    const int h = 1 + static_cast<int>(next_random(state) % 300);
    const auto filter = next_random(state) % 3 ? ResampleFilter::lanczos3 : ResampleFilter::bicubic;
    const RasterView view = bands == 3 ? RasterView{source.pixels.data(), 260, 190, 3}
                                       : RasterView{source_luma.pixels.data(), 260, 190, 1};
    detail::set_simd_enabled(true);
    const auto fast = resample(view, box, w, h, filter);
    detail::set_simd_enabled(false);
    const auto plain = resample(view, box, w, h, filter);
    // Put back before the assertion, which leaves the test on failure and would otherwise keep
    // AVX2 off for the tests that follow.
    detail::set_simd_enabled(true);
    ASSERT_TRUE(fast == plain) << i << ": " << bands << " bands " << w << "x" << h;
  }
  // Every byte value and every length for the luma conversion, whatever the alignment.
  const RgbImage colours = noise_image(1000, 1, 4);
  // Starts 0, 3 or 6 bytes into the row. The longest run from the last start ends at pixel 2 + 997
  // = 999, within the 1000 there are.
  for (std::size_t offset = 0; offset < 3; ++offset) {
    for (std::size_t count : {0u, 1u, 33u, 34u, 35u, 66u, 997u}) {
      std::vector<std::uint8_t> fast(count), plain(count);
      detail::set_simd_enabled(true);
      rgb_to_luma(colours.pixels.data() + 3 * offset, fast.data(), count);
      detail::set_simd_enabled(false);
      rgb_to_luma(colours.pixels.data() + 3 * offset, plain.data(), count);
      detail::set_simd_enabled(true);
      EXPECT_TRUE(fast == plain) << offset << " " << count;
    }
  }
}

// The Lanczos weights start from a fast sine and fall back to libm's where rounding could
// tell them apart: the tables must be exactly those of libm's sine.
TEST(ResamplePaths, FastKernelGivesTheExactWeights) {
  double worst = 0.0;
  for (int i = -300000; i <= 300000; ++i) {
    // Covers -3 pi to 3 pi, the range of the sine for a filter with a reach of 3. The tiny extra
    // term keeps the points off a perfectly regular grid.
    const double y = i * (3.0 * 3.141592653589793 / 300000) + (i % 7) * 1e-9;
    worst = std::max(worst, std::abs(detail::kernel_sine(y, true) - detail::kernel_sine(y, false)));
  }
  // The two sines may differ by this little; the weight tables below may not differ at all.
  EXPECT_LT(worst, 1e-15);

  std::uint64_t state = 11;
  // Strong reductions, near-equal sizes such as 999 to 998, and enlargements from 3 and from 1
  // pixel.
  std::vector<std::pair<int, int>> sizes = {{4096, 32}, {4096, 16}, {3072, 128}, {6000, 4096},
                                            {4000, 2731}, {2457, 32}, {1843, 16}, {3, 32},
                                            {1, 16}, {999, 998}, {100000, 7}};
  for (int i = 0; i < 400; ++i) {
    const int in = 1 + static_cast<int>(next_random(state) % 5000);
    // Odd rounds ask for at most 200 outputs, mostly reductions; even rounds go up to 6000 and so
    // enlarge as well.
    sizes.emplace_back(in, 1 + static_cast<int>(next_random(state) % (i % 2 ? 200 : 6000)));
  }
  for (auto [in, out] : sizes) {
    for (ResampleFilter filter : {ResampleFilter::lanczos3, ResampleFilter::bicubic}) {
      ASSERT_TRUE(detail::axis_weights(in, out, filter, true) == detail::axis_weights(in, out, filter, false))
          << in << " -> " << out;
    }
  }
}

TEST(ResampleThreads, WorkSplitOverThreadsGivesTheSameBytes) {
  const RgbImage photo = photo_like(2400, 1800, 11);
  const GrayImage luma = to_luma(photo);
  // Each job is a function because it runs twice, first on one thread for the reference and then
  // with the limit lifted.
  struct Job {
    const char* label;
    std::function<std::vector<std::uint8_t>()> run;
  };
  const std::vector<Job> jobs = {
      {"thumbnail", [&] { return resize_lanczos(luma, 32, 32).pixels; }},
      {"box", [&] { return resize_lanczos(luma, PixelBox{100, 50, 2000, 1700}, 128, 128).pixels; }},
      {"rgb ring", [&] { return resize_lanczos(photo, 2047, 1535).pixels; }},
      {"height only", [&] { return resize_lanczos(photo, 2400, 700).pixels; }},
      {"bicubic", [&] { return fit_within(photo, 480, 480).pixels; }},
      {"luma", [&] { return to_luma(photo).pixels; }},
  };
  for (const Job& job : jobs) {
    detail::set_thread_limit(1);
    const auto single = job.run();
    // Lifted again before the second run, and so also left that way for the next job and for later
    // tests.
    detail::set_thread_limit(0);
    EXPECT_TRUE(job.run() == single) << job.label;
  }
  // Calls from several threads at once, each splitting its own work.
  const auto expected = resize_lanczos(photo, 1000, 750).pixels;
  std::vector<std::thread> threads;
  // Several threads may add to it at once, so it is atomic; the threads only count, and the check
  // itself is made on the main thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      if (resize_lanczos(photo, 1000, 750).pixels != expected) ++failures;
    });
  }
  // All threads are joined before the count is read, and before `photo` and `expected`, which they
  // use by reference, go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace lumitra
