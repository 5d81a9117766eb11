/*
 * Checks image decoding, size reading, resizing, cropping, JPEG writing and commitments against
 * independent references: Pillow run as a Python child, libvips and OpenCV called directly, and
 * byte streams assembled by hand. A typical test builds or saves an encoded picture, passes it to
 * the code under test from memory and from a file, and compares pixels, sizes or the exception
 * thrown. The forging helpers let a small file announce a huge picture, so that refusals can be
 * tied to the header or to the compressed data. Memory tests take the peak of resident memory
 * before and after the work and bound the growth. The pixel guard and the libvips set-up are
 * process-wide, so a test that changes the guard must put it back, and direct libvips calls come
 * after initialisation.
 */
#include "core/media/image.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <future>
#include <thread>
#include <opencv2/imgcodecs.hpp>
#include <vips/vips8>

#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::photo_like;
using test::TempDir;

Bytes file_bytes(const fs::path& path) { return to_bytes(test::read_file(path)); }

// Averages the difference over colour samples, not pixels. The bytes are promoted to int before
// the subtraction, so 10 against 13 gives -3 and counts as 3 instead of wrapping. A size mismatch
// is recorded as a failure without stopping; the loop then covers the shorter buffer, and the
// divisor stays the size of a, which must not be empty.
double mean_abs_diff(const RgbImage& a, const RgbImage& b) {
  EXPECT_EQ(a.pixels.size(), b.pixels.size());
  double sum = 0;
  for (std::size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
    sum += std::abs(a.pixels[i] - b.pixels[i]);
  }
  return sum / static_cast<double>(a.pixels.size());
}

// Reads headerless RGB, three bytes per pixel in row order, so the caller must supply the
// dimensions: 150 x 100 needs exactly 45,000 bytes. On a mismatch the check fails but the copy
// still runs, bounded by the smaller size so that it stays inside both buffers.
RgbImage from_raw(const fs::path& path, int width, int height) {
  RgbImage img(width, height);
  const std::string raw = test::read_file(path);
  EXPECT_EQ(raw.size(), img.pixels.size()) << path;
  std::memcpy(img.pixels.data(), raw.data(), std::min(raw.size(), img.pixels.size()));
  return img;
}

// Restores the process-wide pixel guard at the end of a test.
struct PixelGuardScope {
  // Read when the scope object is constructed, so the object must be declared before the first
  // change of the guard in a test.
  std::int64_t saved = max_image_pixels();
  ~PixelGuardScope() { set_max_image_pixels(saved); }
};

// Callers subtract two readings. As the value is a peak, memory that was freed between them still
// counts towards the difference.
long max_rss_kib() { return test::peak_memory_kib(); }

// ---- Fixtures written by Pillow ---------------------------------------------------------------

class PillowFixtures : public ::testing::Test {
 protected:
  static constexpr int kWidth = 150;
  static constexpr int kHeight = 100;

  // GoogleTest runs this once, before the first test of the suite, so the Python script starts a
  // single time. The raw source pixels must be on disk first because the script receives their
  // path, together with the output directory and the dimensions that the raw file cannot tell.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    source_ = new RgbImage(photo_like(kWidth, kHeight, 7));
    test::write_bytes(*dir_ / "source.rgb", source_->pixels);
    auto result = test::run_python_script(
        "fingerprint_image_fixtures.py",
        {dir_->path().string(), (*dir_ / "source.rgb").string(), std::to_string(kWidth),
         std::to_string(kHeight)});
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }
  // Ends the life of the directory and the source image; at() and source_ can be used between the
  // two suite hooks and not after.
  static void TearDownTestSuite() {
    delete dir_;
    delete source_;
  }
  static fs::path at(const std::string& name) { return *dir_ / name; }

  // Static because GoogleTest constructs a new fixture object for each test, while these two have
  // to outlive them all.
  static TempDir* dir_;
  static RgbImage* source_;
};
TempDir* PillowFixtures::dir_ = nullptr;
RgbImage* PillowFixtures::source_ = nullptr;

TEST_F(PillowFixtures, LosslessFormatsDecodeToThePixelsPillowSees) {
  for (const char* name : {"photo.png", "photo_lossless.webp", "photo.tif", "photo_lzw.tif",
                           "photo.bmp", "palette.png", "grey_alpha.png", "grey16.png",
                           "rgba.png"}) {
    SCOPED_TRACE(name);
    // The reference is a raw dump next to the picture, for example photo.png.rgb, so the
    // comparison does not depend on a second decode by the code under test.
    const RgbImage expected = from_raw(at(std::string(name) + ".rgb"), kWidth, kHeight);
    const RgbImage from_file = decode_image(at(name));
    EXPECT_EQ(from_file, expected);
    // Decoding from memory must agree with decoding from the path, byte for byte.
    EXPECT_EQ(decode_image(file_bytes(at(name))), from_file);
    const ImageSize size = read_image_size(at(name));
    EXPECT_EQ(size.width, kWidth);
    EXPECT_EQ(size.height, kHeight);
  }
  // The straight RGB files hold exactly the source pixels.
  EXPECT_EQ(decode_image(at("photo.png")), *source_);
  EXPECT_EQ(decode_image(at("photo.bmp")), *source_);
}

TEST_F(PillowFixtures, LossyFormatsDecodeClose) {
  for (const char* name : {"photo.jpg", "photo_lossy.webp"}) {
    SCOPED_TRACE(name);
    const RgbImage img = decode_image(at(name));
    ASSERT_EQ(img.width, kWidth);
    ASSERT_EQ(img.height, kHeight);
    // Lossy coding rules out equality, so the bound is a mean error below 6 of 255 levels. Swapped
    // channels or a shifted picture would be expected to exceed it on a photo-like source.
    EXPECT_LT(mean_abs_diff(img, *source_), 6.0);
  }
}

TEST_F(PillowFixtures, CmykJpegBecomesRgb) {
  const RgbImage img = decode_image(at("cmyk.jpg"));
  ASSERT_EQ(img.width, kWidth);
  // Samples one pixel in the middle of each half, on row 50: column 150 / 4 = 37 at byte 111, and
  // column 450 / 4 = 112 at byte 336. Reading the ink values inverted would exchange bright and
  // dark and fail both bounds.
  const std::uint8_t* paper = img.row(kHeight / 2) + 3 * (kWidth / 4);
  const std::uint8_t* ink = img.row(kHeight / 2) + 3 * (3 * kWidth / 4);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(paper[c], 200) << c;
    EXPECT_LT(ink[c], 80) << c;
  }
}

TEST_F(PillowFixtures, ExifOrientationOnlyWhenAsked) {
  for (const char* name : {"exif6.jpg", "exif6.png"}) {
    SCOPED_TRACE(name);
    const RgbImage stored = decode_image(at(name));
    EXPECT_EQ(stored.width, kWidth);
    EXPECT_EQ(stored.height, kHeight);
    const RgbImage upright = decode_image(at(name), true);
    ASSERT_EQ(upright.width, kHeight);
    ASSERT_EQ(upright.height, kWidth);
    // Orientation 6: a clockwise quarter turn; stored (x, y) lands at (h - 1 - y, x).
    for (auto [x, y] : {std::pair{0, 0}, {kWidth - 1, 0}, {17, 63}}) {
      // For (17, 63) the stored pixel starts at byte 51 of row 63. It is looked up in row 17 of
      // the turned picture at column 100 - 1 - 63 = 36, which is byte 108.
      const std::uint8_t* a = stored.row(y) + 3 * x;
      const std::uint8_t* b = upright.row(x) + 3 * (kHeight - 1 - y);
      EXPECT_TRUE(std::equal(a, a + 3, b)) << x << "," << y;
    }
    EXPECT_EQ(decode_image(file_bytes(at(name)), true), upright);
    // The commitment describes the stored pixels, never the rotated ones.
    EXPECT_EQ(image_commitment(at(name)), asset_commitment(stored));
  }
}

TEST_F(PillowFixtures, EveryOrientationMatchesPillowsTranspose) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::string name = "orient" + std::to_string(orientation) + ".png";
    // Orientations 5 to 8 exchange the axes, so the upright picture is 100 x 150. Values 1 to 4
    // only mirror it or turn it by 180 degrees and keep 150 x 100.
    const bool swaps = orientation >= 5;
    const RgbImage expected =
        from_raw(at(name + ".upright"), swaps ? kHeight : kWidth, swaps ? kWidth : kHeight);
    EXPECT_EQ(decode_image(at(name), true), expected);
    // Without the flag the eight files must give the same stored pixels, whatever their
    // orientation tag says.
    EXPECT_EQ(decode_image(at(name), false), *source_);
  }
}

// Two different containers with equal pixels must share a commitment, which shows that it is
// computed from decoded pixels and not from file bytes. The lossy file differs because its pixels
// do.
TEST_F(PillowFixtures, PngAndLosslessWebpShareOneCommitment) {
  EXPECT_EQ(image_commitment(at("photo.png")), image_commitment(at("photo_lossless.webp")));
  EXPECT_EQ(image_commitment(at("photo.png")), asset_commitment(*source_));
  EXPECT_NE(image_commitment(at("photo.png")), image_commitment(at("photo_lossy.webp")));
}

TEST(ImageDecode, SixteenBitRgbKeepsTheHighByte) {
  const RgbImage img = photo_like(40, 30, 3);
  using vips::VImage;
  // libvips wraps this memory instead of copying it and evaluates lazily, so img has to stay alive
  // until the PNG has been written below.
  VImage v8 = VImage::new_from_memory(const_cast<std::uint8_t*>(img.pixels.data()),
                                      img.pixels.size(), 40, 30, 3, VIPS_FORMAT_UCHAR);
  // v * 256 + 200 keeps v in the high byte and puts something in the low one.
  VImage v16 = (v8.cast(VIPS_FORMAT_USHORT) * 256 + 200)
                   .cast(VIPS_FORMAT_USHORT)
                   .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  // The file must hold 16 bits per sample for the test to tell the bytes apart. A value of 100 is
  // stored as 25800, or 0x64C8: taking the high byte gives 100, rounding to the nearest multiple
  // of 256 would give 101. The largest sample, 255 * 256 + 200 = 65480, still fits in 16 bits.
  VipsBlob* blob = v16.pngsave_buffer(VImage::option()->set("bitdepth", 16));
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  // The bytes belong to the blob, so they are copied out before it is released.
  const Bytes png(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  vips_area_unref(VIPS_AREA(blob));
  EXPECT_EQ(decode_image(png), img);
}

// ---- Hostile and broken input -----------------------------------------------------------------

Bytes png_chunk(const char* type, const Bytes& body) {
  // Lays out a chunk as length, type, body and CRC. The length counts the body alone while the CRC
  // covers type and body, which is why those two are joined in one buffer first. An empty body is
  // valid and gives 12 bytes, as for IEND.
  Bytes out;
  const auto put32 = [&](std::uint32_t v) {
    // PNG integers are big-endian, so the top byte goes out first; the cast drops the higher bits
    // that remain after the shift.
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  put32(static_cast<std::uint32_t>(body.size()));
  // Takes exactly four characters, so type must point to at least that many.
  Bytes typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32(static_cast<std::uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
  return out;
}

// Writes a small PNG with correct chunk checksums. A decoder therefore cannot reject it for a
// damaged header, and the announced size is what a test gets to see.
Bytes png_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  for (std::uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  }
  // Completes the 13-byte IHDR body: four bytes for the width, four for the height and these five.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
  for (const Bytes& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}),
                             png_chunk("IEND", {})}) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// JPEG keeps its dimensions in 16-bit fields, so 65535 is the largest side that can be claimed.
Bytes jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  return test::jpeg_claiming(photo_like(16, 16, 1), width, height);
}

TEST(ImageHostile, OversizedHeadersAreRefusedBeforeDecoding) {
  // The peak belongs to the whole process. If an earlier test had already raised it, a large
  // allocation here could go unnoticed, so the test body is skipped unless the helper returns
  // true.
  if (!test::in_own_process()) return;
  const long rss_before = max_rss_kib();
  TempDir dir;
  for (const auto& [name, data] : {std::pair{"huge.png", png_claiming(50000, 50000)},
                                   std::pair{"huge.jpg", jpeg_claiming(50000, 50000)}}) {
    SCOPED_TRACE(name);
    test::write_bytes(dir / name, data);
    // Reading the size has to succeed even though decoding will be refused: it reports the header
    // and is not subject to the guard.
    const ImageSize size = read_image_size(data);
    EXPECT_EQ(size.width, 50000);
    EXPECT_EQ(size.height, 50000);
    EXPECT_EQ(read_image_size(dir / name).width, 50000);
    for (int from_file = 0; from_file < 2; ++from_file) {
      try {
        // The product is 2,500,000,000 pixels, more than a signed 32-bit integer can hold, so the
        // guard has to count in a wider type to refuse it.
        from_file ? decode_image(dir / name) : decode_image(data);
        ADD_FAILURE() << "decoded";
      } catch (const InvalidInput& e) {
        // The message quotes the current limit, so this check relies on other tests having
        // restored the default of 40,000,000.
        EXPECT_NE(std::string(e.what()).find("exceeds the decompression limit of 40000000"),
                  std::string::npos)
            << e.what();
      }
    }
  }
  // 50000 x 50000 RGB would be 7.5 GB; nothing close to that was ever touched.
  EXPECT_LT(max_rss_kib() - rss_before, 200 * 1024);
}

TEST(ImageHostile, PixelGuardIsAdjustableAndInclusive) {
  // Must precede the first change below; its destructor restores the earlier limit even when an
  // assertion leaves the test early.
  PixelGuardScope scope;
  const RgbImage img = photo_like(20, 10, 2);
  std::vector<std::uint8_t> bmp;
  // The Mat takes rows before columns and points into img without copying. OpenCV reads the RGB
  // bytes as BGR, which swaps red and blue in the file; that does not matter here because the test
  // looks at the width and the refusal.
  cv::Mat bgr(10, 20, CV_8UC3, const_cast<std::uint8_t*>(img.pixels.data()));
  ASSERT_TRUE(cv::imencode(".bmp", bgr, bmp));
  for (const Bytes& data : {encode_png(img), Bytes(bmp.begin(), bmp.end())}) {
    // 20 x 10 is 200 pixels, so a limit of 200 must let the picture through and 199 must not. PNG
    // and BMP are both tried, so the guard has to hold in the same way for each format.
    set_max_image_pixels(200);
    EXPECT_EQ(decode_image(data).width, 20);  // exactly at the limit
    set_max_image_pixels(199);
    EXPECT_THROW(decode_image(data), InvalidInput);
    EXPECT_NO_THROW(read_image_size(data));  // reading the size is not decoding
  }
  EXPECT_THROW(set_max_image_pixels(0), InvalidInput);
  // The rejected zero must leave the previous limit in force, so the value is still the 199 set in
  // the last pass of the loop.
  EXPECT_EQ(max_image_pixels(), 199);
}

TEST(ImageHostile, BrokenFilesAreInvalidInput) {
  const RgbImage img = photo_like(64, 48, 4);
  TempDir dir;
  test::write_bytes(dir / "raw", img.pixels);
  // Pillow supplies the WebP, TIFF and BMP files, lossless WebP included; PNG and JPEG come from
  // the encoders under test.
  const auto made = test::run_python_code(
      "import sys\nfrom PIL import Image\n"
      "im = Image.frombytes('RGB', (64, 48), open(sys.argv[1], 'rb').read())\n"
      "im.save(sys.argv[2] + '/a.webp', 'WEBP', lossless=True)\n"
      "im.save(sys.argv[2] + '/a.tif', 'TIFF')\n"
      "im.save(sys.argv[2] + '/a.bmp', 'BMP')\n",
      {(dir / "raw").string(), dir.path().string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const std::vector<std::pair<std::string, Bytes>> good = {
      {"png", encode_png(img)},
      {"jpeg", encode_jpeg(img, 90)},
      {"webp", file_bytes(dir / "a.webp")},
      {"tiff", file_bytes(dir / "a.tif")},
      {"bmp", file_bytes(dir / "a.bmp")}};
  for (const auto& [name, data] : good) {
    SCOPED_TRACE(name);
    // Proves that the intact file decodes, so that the refusals below are caused by the damage and
    // not by an unsupported file.
    ASSERT_EQ(decode_image(data).width, 64);
    const Bytes truncated(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(data.size() / 2));
    EXPECT_THROW(decode_image(truncated), InvalidInput);
    // Twelve bytes are enough to recognise a format but not to describe a picture: in a PNG they
    // cover the 8-byte signature and the length field of the first chunk.
    const Bytes header_only(data.begin(), data.begin() + 12);
    EXPECT_THROW(decode_image(header_only), InvalidInput);
    test::write_bytes(dir / ("cut." + name), truncated);
    EXPECT_THROW(decode_image(dir / ("cut." + name)), InvalidInput);
  }
  // PNG data whose checksums no longer match.
  Bytes corrupt = good[0].second;
  // XOR with a nonzero value is certain to change each of the 64 bytes, whereas overwriting with a
  // constant might leave some as they were. Element 0 of the list must stay the PNG, and the file
  // must have at least 128 bytes for the range to fit.
  for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] ^= 0x5A;
  EXPECT_THROW(decode_image(corrupt), InvalidInput);

  // Empty input is a content error through both entry points. The file exists, so MissingFile
  // would be the wrong exception.
  test::write_bytes(dir / "empty.png", {});
  EXPECT_THROW(decode_image(dir / "empty.png"), InvalidInput);
  EXPECT_THROW(read_image_size(dir / "empty.png"), InvalidInput);
  EXPECT_THROW(decode_image(Bytes{}), InvalidInput);
  EXPECT_THROW(decode_image(test::random_bytes(5000, 9)), InvalidInput);
}

// ---- Truncated and damaged data of large images --------------------------------------------

// A progressive JPEG of `image` (libvips' encoder, interlaced).
Bytes progressive_jpeg(const RgbImage& image) {
  // This helper may make the first libvips call of the process, so it initialises the library
  // itself.
  init_image_library();
  const vips::VImage wrapped = vips::VImage::new_from_memory(
      const_cast<std::uint8_t*>(image.pixels.data()), image.pixels.size(), image.width,
      image.height, 3, VIPS_FORMAT_UCHAR);
  // Encoding reads the wrapped pixels at this point, so image must still be alive. The result is
  // copied out before the blob is released.
  VipsBlob* blob = wrapped.jpegsave_buffer(vips::VImage::option()->set("interlace", true));
  std::size_t size = 0;
  const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &size));
  const Bytes out(data, data + size);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// Offsets of every marker `code` outside marker segments and entropy-coded data is not
// needed here: the encoders above never write 0xFF followed by these codes inside data.
std::vector<std::size_t> marker_offsets(const Bytes& jpeg, std::uint8_t code) {
  // Offsets come out in ascending order, so callers use front() for the first marker and back()
  // for the last. The result is empty when the code does not occur, and those callers then have
  // nothing to take. Writing the bound as i + 1 avoids the unsigned wrap that size() - 1 would
  // have on empty input.
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) found.push_back(i);
  }
  return found;
}

// The JPEG with its frame header (SOF0 or SOF2) claiming width x height; nothing else changed.
Bytes claiming_size(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::uint8_t sof : {std::uint8_t{0xC0}, std::uint8_t{0xC2}}) {
    for (std::size_t at : marker_offsets(jpeg, sof)) {
      // After the two marker bytes come a two-byte length and one byte of precision, so height
      // starts at offset 5 and width at 7, both big-endian. Claiming 6400 x 6250 writes 0x18 0x6A
      // for the height and 0x19 0x00 for the width.
      jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[at + 6] = static_cast<std::uint8_t>(height);
      jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[at + 8] = static_cast<std::uint8_t>(width);
    }
  }
  return jpeg;
}

// The same, cut right after the header of its first scan: a few hundred bytes announcing a
// huge picture.
Bytes cut_after_first_scan_header(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  jpeg = claiming_size(std::move(jpeg), width, height);
  const std::size_t sos = marker_offsets(jpeg, 0xDA).front();
  // The length field counts its own two bytes but not the marker. A scan header for three
  // components has length 12, so the file is cut at sos + 14, just where the compressed data would
  // begin.
  const std::size_t length = static_cast<std::size_t>(jpeg[sos + 2]) << 8 | jpeg[sos + 3];
  jpeg.resize(sos + 2 + length);
  return jpeg;
}

// A PNG announcing width x height whose image data stops after its first rows.
Bytes truncated_png(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  for (std::uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  }
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
  // Sixteen rows, each with one filter byte before its pixels: at width 6400 that is 19,201 * 16 =
  // 307,216 bytes. Zeros compress well, which keeps the file small although thousands of rows are
  // announced.
  const Bytes rows(static_cast<std::size_t>(width * 3 + 1) * 16, 0);
  Bytes deflated(compressBound(static_cast<uLong>(rows.size())));
  // compress2 uses this variable both ways: it reads the room available, which compressBound makes
  // sufficient, and writes back the size really used. The buffer is then shortened to that size.
  uLongf deflated_size = static_cast<uLongf>(deflated.size());
  compress2(deflated.data(), &deflated_size, rows.data(), static_cast<uLong>(rows.size()), 9);
  deflated.resize(deflated_size);
  // No IEND chunk follows. The two chunks carry valid checksums and the zlib stream is complete,
  // so the lack of rows is what a decoder has to notice.
  for (const Bytes& chunk : {png_chunk("IHDR", ihdr), png_chunk("IDAT", deflated)}) {
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// An uncompressed RGB TIFF announcing width x height, one row per strip, whose strips all lie
// beyond the end of the file.
Bytes truncated_tiff(std::uint32_t width, std::uint32_t height) {
  Bytes out = {'I', 'I', 42, 0};
  // The header declares little-endian order, so both writers emit the low byte first, the opposite
  // of the PNG helper.
  const auto put16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto put32 = [&](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  constexpr std::uint32_t kEntries = 9;
  const std::uint32_t ifd = 8;
  // The directory at offset 8 takes 2 + 9 * 12 + 4 = 114 bytes, so the three bit depths start at
  // 122 and the strip offsets at 128.
  const std::uint32_t bits = ifd + 2 + kEntries * 12 + 4;
  const std::uint32_t offsets = bits + 6;
  const std::uint32_t counts = offsets + 4 * height;
  // With 6250 rows the tables take 25,000 bytes each, so counts start at 25,128 and data at
  // 50,128. That is also the length of the finished file, so the first strip begins exactly at its
  // end.
  const std::uint32_t data = counts + 4 * height;
  put32(ifd);
  put16(kEntries);
  // Writes one 12-byte directory entry. TIFF wants entries sorted by tag, so the calls below must
  // keep their ascending order, and their number must match kEntries because the offsets above are
  // computed from it.
  const auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count,
                         std::uint32_t value) {
    put16(tag);
    put16(type);
    put32(count);
    put32(value);
  };
  entry(256, 4, 1, width);        // ImageWidth
  entry(257, 4, 1, height);       // ImageLength
  // Three 16-bit values need six bytes and do not fit the four-byte value field, so the field
  // holds their offset.
  entry(258, 3, 3, bits);         // BitsPerSample 8, 8, 8
  entry(259, 3, 1, 1);            // no compression
  entry(262, 3, 1, 2);            // RGB
  // The field holds an offset to a table, which is right for two rows or more; for a single row
  // TIFF expects the value itself here. The byte counts below depend on the same condition.
  entry(273, 4, height, offsets); // StripOffsets
  entry(277, 3, 1, 3);            // SamplesPerPixel
  entry(278, 4, 1, 1);            // RowsPerStrip
  entry(279, 4, height, counts);  // StripByteCounts
  // A next-directory offset of zero marks the end of the directory chain.
  put32(0);
  put16(8), put16(8), put16(8);
  // Row y starts y * width * 3 bytes into the data area. For the sizes used here the largest
  // offset is about 120 million and fits in 32 bits.
  for (std::uint32_t y = 0; y < height; ++y) put32(data + y * width * 3);
  for (std::uint32_t y = 0; y < height; ++y) put32(width * 3);
  return out;
}

// Decodes the file named by LUMITRA_DECODE_PROBE and prints the outcome and how much the peak
// resident memory grew. Runs only as the child process of decode_in_child below.
TEST(ImageDecodeInChild, ReportsOutcomeAndPeakMemory) {
  // In a normal run the variable is unset and the test reports itself as skipped. It is the child
  // process that gets the path through its environment.
  const char* path = std::getenv("LUMITRA_DECODE_PROBE");
  if (!path) GTEST_SKIP() << "run in a child process by the hostile-image tests";
  init_image_library();
  // Taken after initialisation, so that memory used by starting the library is not charged to the
  // decode.
  const long before = max_rss_kib();
  std::string outcome = "decoded";
  try {
    // Only InvalidInput is turned into an outcome. Another exception escapes to GoogleTest, the
    // child then exits with a nonzero code, and decode_in_child reports it.
    decode_image(fs::path(path));
  } catch (const InvalidInput& e) {
    outcome = std::string("refused: ") + e.what();
  }
  // decode_in_child looks for these two prefixes at the start of a line, so their spelling and the
  // line breaks form a contract between the two.
  std::printf("outcome=%s\npeak_growth_kib=%ld\n", outcome.c_str(), max_rss_kib() - before);
}

struct ChildDecode {
  std::string outcome;
  // Stays at -1 when the child prints no measurement, for instance after a crash, and the caller's
  // check for a value of at least 0 then fails.
  long peak_growth_kib = -1;
};

// Starts this same test binary again with a filter for the probe test. A fresh process is needed
// because the peak of the current one may already have been raised by earlier decodes.
ChildDecode decode_in_child(const fs::path& path) {
  test::ProcessOptions options;
  options.env["LUMITRA_DECODE_PROBE"] = path.string();
  const auto result = test::run_process(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ImageDecodeInChild.*"},
      options);
  ChildDecode decoded;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 is a prefix test that does not search the rest of the line. The substr
    // arguments 8 and 16 are the lengths of the two prefixes; GoogleTest's own output lines match
    // neither and are passed over.
    if (line.rfind("outcome=", 0) == 0) decoded.outcome = line.substr(8);
    if (line.rfind("peak_growth_kib=", 0) == 0) decoded.peak_growth_kib = std::stol(line.substr(16));
  }
  // Checked after parsing and without aborting, so the caller still receives whatever the child
  // managed to print.
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  return decoded;
}

constexpr const char* kShortScan =
    "Unable to decode image: Corrupt JPEG data: premature end of data segment";

TEST(ImageHostile, TruncatedLargeImagesAreRefusedBeforeTheirRasterIsMade) {
  // Each announces 6400 x 6250 (within the 40-megapixel guard: a 120 MB raster, and libjpeg
  // buffers twice that for a progressive image) and carries almost no data.
  const RgbImage small = photo_like(16, 16, 3);
  // 6400 x 6250 is exactly 40,000,000 pixels and the guard is inclusive, so it does not refuse
  // these files. The refusal therefore has to come from looking at the compressed data.
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"baseline.jpg", cut_after_first_scan_header(encode_jpeg(small, 90), 6400, 6250)},
      {"progressive.jpg", cut_after_first_scan_header(progressive_jpeg(small), 6400, 6250)},
      // Whole files, end-of-image marker included, whose scan data ends long before the
      // announced picture: libjpeg only warns and would fill the rest with grey.
      {"short-baseline.jpg", claiming_size(encode_jpeg(small, 90), 6400, 6250)},
      {"short-progressive.jpg", claiming_size(progressive_jpeg(small), 6400, 6250)},
      {"rows.png", truncated_png(6400, 6250)},
      {"strips.tif", truncated_tiff(6400, 6250)},
  };
  TempDir dir;
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    // Confirms that the input really is small next to the raster it announces.
    EXPECT_LT(data.size(), 64u * 1024);
    // The header must be readable, otherwise the refusal below could simply mean that the forging
    // went wrong.
    EXPECT_EQ(read_image_size(data).width, 6400);
    EXPECT_THROW(decode_image(data), InvalidInput);
    test::write_bytes(dir / name, data);
    // The memory is measured in a child because the decode from memory just above has already run
    // in this process.
    const ChildDecode child = decode_in_child(dir / name);
    std::cout << name << ": " << child.outcome << ", peak +" << child.peak_growth_kib << " KiB\n";
    EXPECT_EQ(child.outcome.rfind("refused: Unable to decode image", 0), 0u) << child.outcome;
    EXPECT_GE(child.peak_growth_kib, 0);
    // 32 MiB leaves room for working buffers yet lies far below the 120 MB raster, so making the
    // raster before the refusal would show up here.
    EXPECT_LT(child.peak_growth_kib, 32 * 1024) << "a raster of the announced size was made";
  }
  // The JPEG refusals name the cause.
  const auto message = [](const std::function<void()>& decode) -> std::string {
    // Turns the decode into a string so that a success can be compared like an error text; an
    // unexpected success reads as "decoded" in the failure output.
    try {
      decode();
      return "decoded";
    } catch (const InvalidInput& e) {
      return e.what();
    }
  };
  EXPECT_EQ(message([&] { decode_image(dir / "progressive.jpg"); }),
            "Unable to decode image: truncated JPEG data (no end-of-image marker)");
  for (const char* name : {"short-baseline.jpg", "short-progressive.jpg"}) {
    EXPECT_EQ(message([&] { decode_image(dir / name); }), kShortScan) << name;
    EXPECT_EQ(message([&] { decode_image(file_bytes(dir / name)); }), kShortScan) << name;
  }
}

TEST(ImageHostile, ProgressiveJpegWithAbsurdlyManyScansIsRefused) {
  const Bytes jpeg = progressive_jpeg(photo_like(64, 48, 5));
  // Control: the file must decode before the scans are added, so that the refusal is due to their
  // number.
  ASSERT_EQ(decode_image(jpeg).width, 64);
  // The last scan repeated until there are 501: each would be another pass over the picture.
  const std::size_t last_scan = marker_offsets(jpeg, 0xDA).back();
  const std::size_t scans = marker_offsets(jpeg, 0xDA).size();
  const std::size_t end = marker_offsets(jpeg, 0xD9).back();
  // Spans from the last scan marker up to the end-of-image marker, which is the scan header plus
  // its compressed data, so that copies can be appended one after another.
  const Bytes scan(jpeg.begin() + static_cast<std::ptrdiff_t>(last_scan),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  Bytes many(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  // Starts at the number of scans already present. A file with 10 scans gets 491 copies, which
  // makes 501, the first count beyond the limit of 500.
  for (std::size_t k = scans; k < 501; ++k) many.insert(many.end(), scan.begin(), scan.end());
  // The copy stopped before the end marker, so it is put back; without it the file could be
  // refused as truncated instead.
  many.insert(many.end(), {0xFF, 0xD9});
  try {
    decode_image(many);
    ADD_FAILURE() << "decoded";
  } catch (const InvalidInput& e) {
    EXPECT_STREQ(e.what(), "Unable to decode image: JPEG with more than 500 scans");
  }
}

// Pillow refuses a JPEG whose data ends before its end marker, and so do we. Pillow accepts one
// whose scan data is short but which ends properly (libjpeg only warns and fills the rest with
// grey); we refuse that too, from memory and from a file, small picture or large.
TEST(ImageHostile, JpegTruncationAndShortScanDataAreRefused) {
  const Bytes jpeg = encode_jpeg(photo_like(64, 48, 6), 90);
  const std::size_t end = marker_offsets(jpeg, 0xD9).back();
  const std::size_t sos = marker_offsets(jpeg, 0xDA).back();
  const Bytes no_end_marker(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
  const Bytes half_data = [&] {
    // Cuts halfway between the scan header and the end marker, then adds a new end marker. The
    // file closes properly but lacks half of its picture data, unlike no_end_marker, which keeps
    // the data and loses the last two bytes.
    Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>((sos + end) / 2));
    cut.insert(cut.end(), {0xFF, 0xD9});
    return cut;
  }();
  TempDir dir;
  test::write_bytes(dir / "no_end_marker.jpg", no_end_marker);
  test::write_bytes(dir / "half_data.jpg", half_data);
  const auto pillow = test::run_python_code(
      "import sys\nfrom PIL import Image\n"
      "for name in sys.argv[1:]:\n"
      "    try:\n"
      "        Image.open(name).load()\n"
      "        print('decoded')\n"
      "    except OSError:\n"
      "        print('refused')\n",
      {(dir / "no_end_marker.jpg").string(), (dir / "half_data.jpg").string()});
  ASSERT_EQ(pillow.exit_code, 0) << pillow.err;
  // The results follow the order of the arguments. This pins down Pillow's own behaviour, so a
  // change of policy there shows up as a failure here.
  EXPECT_EQ(pillow.out, "refused\ndecoded\n");
  EXPECT_THROW(decode_image(no_end_marker), InvalidInput);
  EXPECT_THROW(decode_image(dir / "no_end_marker.jpg"), InvalidInput);
  // The lambdas capture the local data by reference, which is fine because they run inside this
  // scope.
  for (const auto& decode : std::vector<std::function<void()>>{
           [&] { decode_image(half_data); }, [&] { decode_image(dir / "half_data.jpg"); }}) {
    try {
      decode();
      ADD_FAILURE() << "decoded";
    } catch (const InvalidInput& e) {
      EXPECT_STREQ(e.what(), kShortScan);
    }
  }
}

// Valid JPEGs of every kind the check walks (baseline and progressive, every chroma sampling,
// grey, CMYK, restart markers, sizes off the block grid) and harmless damage libjpeg recovers
// from still decode, to the very bytes the image library gives on its own.
TEST(ImageHostile, ValidJpegsDecodeAsTheLibraryDecodesThem) {
  TempDir dir;
  // Neither side is a multiple of 8 or 16: 67 = 4 * 16 + 3 and 45 = 2 * 16 + 13. The last column
  // and the last row of blocks are therefore only partly filled, also with subsampled chroma.
  const RgbImage img = photo_like(67, 45, 13);
  test::write_bytes(dir / "raw", img.pixels);
  const auto made = test::run_python_code(
      "import sys\nfrom PIL import Image\n"
      "im = Image.frombytes('RGB', (67, 45), open(sys.argv[1], 'rb').read())\n"
      "out = sys.argv[2] + '/'\n"
      "for sub in (0, 1, 2):\n"
      "    im.save(out + 'sub%d.jpg' % sub, quality=85, subsampling=sub)\n"
      "    im.save(out + 'prog%d.jpg' % sub, quality=85, subsampling=sub, progressive=True)\n"
      "im.save(out + 'optimised.jpg', quality=70, optimize=True)\n"
      "im.convert('L').save(out + 'grey.jpg', quality=90)\n"
      "im.convert('L').save(out + 'grey-prog.jpg', quality=90, progressive=True)\n"
      "im.convert('CMYK').save(out + 'cmyk.jpg', quality=90)\n"
      "im.crop((0, 0, 1, 1)).save(out + 'one.jpg')\n"
      "im.crop((0, 0, 17, 3)).save(out + 'thin.jpg', progressive=True)\n",
      {(dir / "raw").string(), dir.path().string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  std::vector<std::pair<std::string, Bytes>> files;
  for (const char* name : {"sub0.jpg", "sub1.jpg", "sub2.jpg", "prog0.jpg", "prog1.jpg",
                           "prog2.jpg", "optimised.jpg", "grey.jpg", "grey-prog.jpg", "cmyk.jpg",
                           "one.jpg", "thin.jpg"}) {
    files.emplace_back(name, file_bytes(dir / name));
  }
  files.emplace_back("ours.jpg", encode_jpeg(img, 90));
  files.emplace_back("ours-progressive.jpg", progressive_jpeg(img));
  // Restart markers every block row, written by libvips' encoder.
  {
    init_image_library();
    const vips::VImage wrapped = vips::VImage::new_from_memory(
        const_cast<std::uint8_t*>(img.pixels.data()), img.pixels.size(), img.width, img.height,
        3, VIPS_FORMAT_UCHAR);
    VipsBlob* blob = wrapped.jpegsave_buffer(vips::VImage::option()->set("restart_interval", 1));
    std::size_t size = 0;
    const auto* data = static_cast<const std::uint8_t*>(vips_blob_get(blob, &size));
    files.emplace_back("restarts.jpg", Bytes(data, data + size));
    vips_area_unref(VIPS_AREA(blob));
    // Makes sure the option really produced restart markers; without them this file would add
    // nothing to the list.
    ASSERT_GT(marker_offsets(files.back().second, 0xD0).size(), 0u);
  }
  // Stray bytes before the end-of-image marker: libjpeg warns and recovers.
  {
    // Index 1 is sub1.jpg, so the order of the name list matters here. The bytes are copied
    // because the list is about to grow and may move its elements.
    Bytes stray = files[1].second;
    // The end marker is the last two bytes of the file, so inserting at end() - 2 puts the stray
    // bytes directly before it.
    stray.insert(stray.end() - 2, {0x12, 0x34, 0x56});
    files.emplace_back("stray-bytes.jpg", std::move(stray));
  }
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    test::write_bytes(dir / name, data);
    vips::VImage direct = vips::VImage::new_from_buffer(data.data(), data.size(), "");
    // A grey JPEG has one band in libvips, while the decoder under test returns RGB; repeating the
    // band three times makes the bytes comparable.
    if (direct.bands() == 1) direct = vips::VImage::bandjoin({direct, direct, direct});
    // A CMYK file has four bands here, and its conversion to RGB is a step that this reference
    // does not take. For such a file the width and height are compared and the pixels are not.
    const bool comparable = direct.bands() == 3 && direct.format() == VIPS_FORMAT_UCHAR;
    std::size_t size = 0;
    // This runs the whole libvips pipeline and returns a buffer that the caller must release with
    // g_free, hence the copy into expected first.
    void* raw = direct.write_to_memory(&size);
    const Bytes expected(static_cast<std::uint8_t*>(raw), static_cast<std::uint8_t*>(raw) + size);
    g_free(raw);
    for (const RgbImage& got : {decode_image(data), decode_image(dir / name)}) {
      EXPECT_EQ(got.width, direct.width());
      EXPECT_EQ(got.height, direct.height());
      if (comparable) {
        EXPECT_TRUE(got.pixels == expected);
      }
    }
  }
}

// Builds the BMP through a proper colour swap, because the result is compared pixel by pixel with
// other decodes and should show the colours of image.
Bytes bmp_of(const RgbImage& image) {
  cv::Mat bgr(image.height, image.width, CV_8UC3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* p = image.row(y) + 3 * x;
      // OpenCV stores blue first, so red and blue change places on the way in.
      bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(p[2], p[1], p[0]);
    }
  }
  std::vector<std::uint8_t> out;
  cv::imencode(".bmp", bgr, out);
  return Bytes(out.begin(), out.end());
}

// Decoding and reducing as the rows arrive gives the bytes and the failures of decoding whole
// and reducing after: sizes that take every resampling path (both axes, one axis, none),
// JPEG (several strips), PNG, BMP, EXIF orientations, and damaged files.
TEST(ImageDecodeReduced, EqualsDecodingThenReducing) {
  TempDir dir;
  // The fixed seed makes the random targets the same on each run, so a failure can be repeated.
  std::mt19937 random(5);
  struct Case {
    int width, height;
    const char* format;
  };
  const Case cases[] = {
      {640, 900, "jpg"}, {1203, 517, "jpg"}, {333, 1000, "png"}, {800, 300, "bmp"},
      {257, 129, "jpg"}, {1500, 1400, "jpg"}, {64, 48, "png"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The seed follows n, which is increased further down when the path is formed, so each case
    // gets its own picture.
    const RgbImage source = photo_like(c.width, c.height, static_cast<std::uint64_t>(n) + 40);
    const std::string format = c.format;
    const Bytes data = format == "jpg"   ? encode_jpeg(source, 90)
                       : format == "png" ? encode_png(source)
                                         : bmp_of(source);
    const auto path = dir / ("case" + std::to_string(n++) + "." + format);
    test::write_bytes(path, data);
    // nullopt asks for no reduction. For 640 x 900 the others are 640 x 900, 321 x 900, 640 x 301
    // and 426 x 600, which means no change, width alone, height alone and both axes.
    std::vector<std::optional<ImageSize>> targets = {std::nullopt,
                                                     ImageSize{c.width, c.height},
                                                     ImageSize{c.width / 2 + 1, c.height},
                                                     ImageSize{c.width, c.height / 3 + 1},
                                                     ImageSize{c.width * 2 / 3, c.height * 2 / 3}};
    for (int k = 0; k < 4; ++k) {
      // Adding 1 to the remainder gives values from 1 up to the source size, so a target is not
      // zero and does not enlarge.
      targets.push_back(ImageSize{1 + static_cast<int>(random() % c.width),
                                  1 + static_cast<int>(random() % c.height)});
    }
    for (const auto& target : targets) {
      for (const bool upright : {false, true}) {
        const RgbImage decoded = decode_image(path, upright);
        const RgbImage expected =
            target ? resize_lanczos(decoded, target->width, target->height) : decoded;
        ImageSize asked{};
        // The callback is told the size of the decoded picture and answers with the target.
        // Recording the argument shows that it matches what a plain decode with the same
        // orientation flag returns.
        const RgbImage got = decode_reduced(path, upright, [&](ImageSize size) {
          asked = size;
          return target;
        });
        EXPECT_EQ(asked.width, decoded.width);
        EXPECT_EQ(asked.height, decoded.height);
        EXPECT_TRUE(got == expected) << path << " " << (target ? target->width : 0) << "x"
                                     << (target ? target->height : 0);
      }
    }
  }

  // A large JPEG, so that the reduction runs while many strips are still to come.
  {
    const auto path = dir / "large.jpg";
    test::write_bytes(path, encode_jpeg(photo_like(3000, 2000, 9), 90));
    // 2048 x 1365 keeps the shape of 3000 x 2000: 2000 * 2048 / 3000 is 1365.33, rounded down.
    const RgbImage expected = resize_lanczos(decode_image(path, true), 2048, 1365);
    EXPECT_TRUE(decode_reduced(path, true, [](ImageSize) {
                  return std::optional<ImageSize>(ImageSize{2048, 1365});
                }) == expected);
  }

  // Damaged data fails with the very message a plain decode gives.
  const Bytes jpeg = encode_jpeg(photo_like(900, 700, 3), 90);
  const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 2 / 3));
  Bytes flipped = jpeg;
  // The damage lies in the middle of the file and leaves the header alone, so a failure comes up
  // while rows are being decoded.
  for (std::size_t i = flipped.size() / 2; i < flipped.size() / 2 + 64; ++i) flipped[i] ^= 0x5A;
  for (const auto& [name, bytes] : {std::pair{"cut.jpg", cut}, std::pair{"flipped.jpg", flipped}}) {
    const auto path = dir / name;
    test::write_bytes(path, bytes);
    // Both ways write either "decoded" or their message, and the check asks for agreement, not for
    // a failure. It therefore also holds if libjpeg gets through the flipped bytes, as long as
    // both ways do.
    std::string plain, reduced;
    try {
      resize_lanczos(decode_image(path, true), 450, 350);
      plain = "decoded";
    } catch (const std::exception& e) {
      plain = e.what();
    }
    try {
      decode_reduced(path, true, [](ImageSize) {
        return std::optional<ImageSize>(ImageSize{450, 350});
      });
      reduced = "decoded";
    } catch (const std::exception& e) {
      reduced = e.what();
    }
    EXPECT_EQ(reduced, plain) << name;
  }
}

TEST(ImageHostile, PaddedBmpIsNotReadWhole) {
  const RgbImage img = photo_like(8, 8, 12);
  std::vector<std::uint8_t> bmp;
  cv::Mat bgr(8, 8, CV_8UC3, const_cast<std::uint8_t*>(img.pixels.data()));
  ASSERT_TRUE(cv::imencode(".bmp", bgr, bmp));
  TempDir dir;
  {
    // The inner block closes the stream, so the file is complete on disk before it is decoded.
    std::ofstream out(dir / "padded.bmp", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
    const std::string megabyte(1 << 20, '\0');
    // Writes 256 MiB in pieces of 1 MiB, so that producing the padding does not itself raise the
    // peak by that amount.
    for (int i = 0; i < 256; ++i) out.write(megabyte.data(), megabyte.size());
  }
  // Read after the file has been written, so the cost of making it is not counted.
  const long rss_before = max_rss_kib();
  EXPECT_EQ(decode_image(dir / "padded.bmp").width, 8);
  EXPECT_LT(max_rss_kib() - rss_before, 64 * 1024);  // far below the 256 MB of padding
}

TEST(ImageHostile, OtherFormatsAreUnreachableEvenInMemory) {
  const std::string svg =
      "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" "
      "height=\"64\"><rect width=\"64\" height=\"64\" fill=\"red\"/></svg>";
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]"
      "/Count 1>>endobj\n3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 64 64]>>endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n";
  static constexpr unsigned char kGif[] = {  // a 1 x 1 GIF89a with a two-colour palette
      0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
      0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  // Built with an explicit length because the data contains zero bytes, at which a plain C string
  // would end.
  const std::string gif(reinterpret_cast<const char*>(kGif), sizeof kGif);
  TempDir dir;
  // The names end in .png on purpose: the extension must not decide what is accepted, the content
  // must.
  for (const auto& [name, text] : {std::pair{"svg.png", svg}, {"pdf.png", pdf}, {"gif.png", gif}}) {
    SCOPED_TRACE(name);
    test::write_file(dir / name, text);
    EXPECT_THROW(decode_image(dir / name), InvalidInput);
    EXPECT_THROW(read_image_size(dir / name), InvalidInput);
    EXPECT_THROW(decode_image(as_bytes(text)), InvalidInput);
    EXPECT_THROW(read_image_size(as_bytes(text)), InvalidInput);
    // The block is process-wide: libvips' own loading by content refuses these too.
    init_image_library();
    EXPECT_THROW(vips::VImage::new_from_buffer(text, ""), vips::VError);
    EXPECT_THROW(vips::VImage::new_from_file((dir / name).c_str()), vips::VError);
    // libvips gathers error text in a shared buffer. Clearing it keeps these expected failures out
    // of the message of a later one.
    vips_error_clear();
  }
  // The accepted loaders stay reachable that way.
  const Bytes png = encode_png(photo_like(8, 8, 1));
  // Counter-check: a block that refused everything would satisfy the checks above, so a PNG must
  // still load by content.
  EXPECT_EQ(vips::VImage::new_from_buffer(png.data(), png.size(), "").width(), 8);
}

TEST(ImageHostile, MissingAndUnreadablePaths) {
  TempDir dir;
  EXPECT_THROW(decode_image(dir / "absent.png"), MissingFile);
  EXPECT_THROW(read_image_size(dir / "absent.png"), MissingFile);
  EXPECT_THROW(image_commitment(dir / "absent.png"), MissingFile);
  // A directory exists but cannot be read as a file, so the error is SystemError and not
  // MissingFile.
  EXPECT_THROW(decode_image(dir.path()), SystemError);
}

TEST(ImageHostile, NamedPipeIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  const fs::path fifo = dir / "picture.png";
  // Opening a pipe for reading normally blocks until some process opens it for writing, and no
  // process does so here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int decode = 0; decode < 2; ++decode) {
    SCOPED_TRACE(decode ? "decode_image" : "read_image_size");
    // Runs on its own thread so that the test can give up after ten seconds. An exception other
    // than InvalidInput is kept in the future and thrown again by get().
    auto attempt = std::async(std::launch::async, [&] {
      try {
        // The two calls return different types, so both are cast to void to let them share one
        // conditional expression.
        decode ? (void)decode_image(fifo) : (void)read_image_size(fifo);
        return std::string("accepted");
      } catch (const InvalidInput&) {
        return std::string("refused");
      }
    });
    if (attempt.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for a writer";
      // Release the blocked open so the test can end.
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(attempt.get(), "refused");
  }
}

// ---- Pixel operations -------------------------------------------------------------------------

// BT.601 weights in 16-bit fixed point, (19595 R + 38470 G + 7471 B + 32768) >> 16, as
// Pillow's convert("L") (checked for every colour against Pillow in test_resample).
TEST(ImagePixels, LumaIsBt601InSixteenBitFixedPoint) {
  struct Case { std::uint8_t r, g, b, y; };
  // The weights add up to 65536, so greys keep their value. For (0, 0, 250) the sum is 7471 * 250
  // + 32768 = 1,900,518, which is 26 short of 29 * 65536, so the shift gives 28.
  const Case cases[] = {
      {255, 0, 0, 76},      // 76.244
      {0, 255, 0, 150},     // 149.686
      {0, 0, 255, 29},      // 29.070
      {0, 0, 250, 28},      // 28.4996: just below the half
      {255, 255, 255, 255}, {0, 0, 0, 0}, {1, 1, 1, 1},
      {10, 20, 30, 18},     // 18.150
      {200, 100, 50, 124},  // 124.200
  };
  RgbImage img(std::size(cases), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    img.pixels[3 * i] = cases[i].r;
    img.pixels[3 * i + 1] = cases[i].g;
    img.pixels[3 * i + 2] = cases[i].b;
  }
  const GrayImage luma = to_luma(img);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(luma.pixels[i], cases[i].y) << i;
}

TEST(ImagePixels, ResizeGivesExactSizesForIndependentScales) {
  struct Case { int w, h, tw, th; };
  // The cases mix strong reductions, enlargements and shapes where one axis grows while the other
  // shrinks, such as 40000 x 3 to 32 x 32.
  const Case cases[] = {{4096, 3072, 32, 32}, {1, 1, 16, 16},   {63, 500, 16, 16},
                        {40000, 3, 32, 32},   {3, 7, 128, 128}, {4097, 2, 32, 32},
                        {999, 333, 128, 128}, {17, 15, 16, 16}, {6000, 4000, 4096, 2731}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    GrayImage g(c.w, c.h);
    // With a constant input the result depends on the sum of the weights alone: an error of more
    // than about half a percent would move 93 to a neighbouring level.
    std::fill(g.pixels.begin(), g.pixels.end(), 93);
    const GrayImage r = resize_lanczos(g, c.tw, c.th);
    ASSERT_EQ(r.width, c.tw);
    ASSERT_EQ(r.height, c.th);
    ASSERT_EQ(r.pixels.size(), static_cast<std::size_t>(c.tw) * c.th);
    // A flat image stays flat, reduced or enlarged.
    EXPECT_TRUE(std::all_of(r.pixels.begin(), r.pixels.end(), [](auto v) { return v == 93; }));
  }
  const RgbImage rgb = resize_lanczos(photo_like(300, 200, 5), 77, 301);
  EXPECT_EQ(rgb.width, 77);
  EXPECT_EQ(rgb.height, 301);
  EXPECT_THROW(resize_lanczos(GrayImage(4, 4), 0, 4), InvalidInput);
}

TEST(ImagePixels, ReductionAveragesInsteadOfPointSampling) {
  // One-pixel stripes: any point sample is 0 or 255, an antialiased reduction is mid-grey.
  GrayImage stripes(1024, 768);
  for (int y = 0; y < 768; ++y) {
    // Neighbours differ along both axes, so the mean is 127.5. The accepted range of 120 to 135
    // allows 7.5 levels on either side.
    for (int x = 0; x < 1024; ++x) stripes.pixels[static_cast<std::size_t>(y) * 1024 + x] = ((x + y) % 2) * 255;
  }
  for (int size : {16, 32, 128}) {
    const GrayImage r = resize_lanczos(stripes, size, size);
    for (auto v : r.pixels) {
      EXPECT_GE(v, 120);
      EXPECT_LE(v, 135);
    }
  }
}

TEST(ImagePixels, ExtremeAspectRatiosResizeInBoundedMemory) {
  // The bound on memory growth at the end needs a peak that other tests have not raised already.
  if (!test::in_own_process()) return;
  // A sliver within the pixel guard (a tiny file when compressed, so it can come from the web):
  // one axis grows while the other shrinks 100,000-fold. A weight table for the long axis
  // would take hundreds of megabytes; its weights are made as they are needed instead.
  GrayImage sliver(2, 1'500'000);
  for (int y = 0; y < sliver.height; ++y) {
    const auto v = static_cast<std::uint8_t>(y < sliver.height / 2 ? 40 : 200);
    sliver.pixels[2 * static_cast<std::size_t>(y)] = v;
    sliver.pixels[2 * static_cast<std::size_t>(y) + 1] = v;
  }
  GrayImage lying(1'500'000, 2);  // the same picture lying down
  for (int x = 0; x < lying.width; ++x) {
    // Both columns of the sliver are equal, so reading column 0 is enough to fill both rows of the
    // turned picture.
    lying.pixels[static_cast<std::size_t>(x)] = sliver.at(0, x);
    lying.pixels[static_cast<std::size_t>(lying.width) + x] = sliver.at(0, x);
  }
  // Taken after both inputs exist, so the difference covers the resizing alone.
  const long rss_before = max_rss_kib();
  for (const GrayImage* img : {&sliver, &lying}) {
    SCOPED_TRACE(std::to_string(img->width) + "x" + std::to_string(img->height));
    for (int size : {16, 128}) {
      const GrayImage r = resize_lanczos(*img, size, size);
      ASSERT_EQ(r.pixels.size(), static_cast<std::size_t>(size) * size);
      // Still a faithful reduction: dark first half, bright second half (within a level: some
      // 560,000 weights, each rounded to 22 bits, need not add up to exactly one).
      const bool wide = img->width > img->height;
      // Samples a quarter in from either end. For size 16 these are positions 4 and 11, whose
      // centres lie 3.5 pixels from the change at 8. The filter reaches 3 output pixels each way,
      // as 1,500,000 / 16 * 6 = 562,500 weights shows, so neither sample mixes the two halves.
      const int far = size / 4;
      EXPECT_NEAR(wide ? r.at(far, 0) : r.at(0, far), 40, 1);
      EXPECT_NEAR(wide ? r.at(size - 1 - far, size - 1) : r.at(size - 1, size - 1 - far), 200, 1);
    }
  }
  EXPECT_LT(max_rss_kib() - rss_before, 20 * 1024);
}

TEST(ImagePixels, BoxResizeEqualsCropThenResize) {
  const GrayImage luma = to_luma(photo_like(333, 251, 6));
  // Boxes are left, top, right, bottom with the last two exclusive. The first touches the right
  // edge at 333, and the last holds a single pixel.
  for (PixelBox box : {PixelBox{62, 30, 333, 220}, PixelBox{0, 0, 199, 150}, PixelBox{5, 7, 6, 8}}) {
    for (int size : {16, 32, 128}) {
      // Equality means that the filter stops at the edge of the box and does not draw in pixels
      // from outside, although they are there in the source.
      EXPECT_EQ(resize_lanczos(luma, box, size, size),
                resize_lanczos(crop(luma, box.left, box.top, box.right, box.bottom), size, size));
    }
  }
  EXPECT_THROW(resize_lanczos(luma, PixelBox{0, 0, 334, 10}, 8, 8), InvalidInput);
}

TEST(ImagePixels, CropTakesTheHalfOpenBox) {
  const RgbImage img = photo_like(50, 40, 8);
  const RgbImage c = crop(img, 10, 5, 30, 25);
  ASSERT_EQ(c.width, 20);
  ASSERT_EQ(c.height, 20);
  // The first pixel of the crop is column 10 of row 5, at byte 30.
  EXPECT_TRUE(std::equal(c.row(0), c.row(0) + 3, img.row(5) + 30));
  // The last pixel, column 19 at byte 57, comes from column 29 of row 24, at byte 87. Right 30 and
  // bottom 25 are therefore excluded.
  EXPECT_TRUE(std::equal(c.row(19) + 57, c.row(19) + 60, img.row(24) + 87));
  EXPECT_THROW(crop(img, 0, 0, 51, 10), InvalidInput);
  // Equal left and right edges describe an empty box, which is refused instead of giving an image
  // of zero width.
  EXPECT_THROW(crop(img, 10, 10, 10, 20), InvalidInput);
  EXPECT_THROW(crop(img, -1, 0, 5, 5), InvalidInput);
}

TEST(ImagePixels, FitWithinKeepsAspectAndNeverEnlarges) {
  struct Case { int w, h, ew, eh; };
  // One factor serves both axes: 4096 x 2048 is limited by its width and becomes 480 x 240. For
  // 1000 x 1 the height would be 0.48 and round to zero, so it is held at 1.
  const Case cases[] = {{4096, 2048, 480, 240}, {400, 300, 400, 300}, {480, 480, 480, 480},
                        {481, 481, 480, 480},   {1000, 1, 480, 1},     {1, 1000, 1, 480},
                        {960, 721, 480, 360}};  // 360.5 -> 360 (halves to even)
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const RgbImage out = fit_within(test::uniform_image(c.w, c.h, 10, 200, 30), 480, 480);
    EXPECT_EQ(out.width, c.ew);
    EXPECT_EQ(out.height, c.eh);
  }
}

// ---- Encoding ---------------------------------------------------------------------------------

// Marker segments of a JPEG up to the start of scan.
std::vector<std::pair<std::uint8_t, Bytes>> jpeg_segments(const Bytes& jpg) {
  std::vector<std::pair<std::uint8_t, Bytes>> out;
  // Skips the two-byte start-of-image marker, which has no length field.
  std::size_t i = 2;
  while (i + 4 <= jpg.size() && jpg[i] == 0xFF) {
    const std::uint8_t marker = jpg[i + 1];
    const std::size_t len = static_cast<std::size_t>(jpg[i + 2]) << 8 | jpg[i + 3];
    // The length counts its own two bytes, so the body starts at i + 4 and ends at i + 2 + len. A
    // segment at 2 with length 16 has the 14 bytes from 6 to 19 as its body, and the next one
    // starts at 20. The end is taken from the length field alone, so the input must have complete
    // segments.
    out.emplace_back(marker, Bytes(jpg.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                   jpg.begin() + static_cast<std::ptrdiff_t>(i + 2 + len)));
    // Compressed data follows the scan header and has no segment structure, so the walk has to
    // stop here.
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  return out;
}

TEST(ImageEncode, JpegIsBaselineSubsampledOptimisedAndBare) {
  const RgbImage img = photo_like(256, 192, 9);
  for (int quality : {95, 75}) {
    SCOPED_TRACE(quality);
    const Bytes jpg = encode_jpeg(img, quality);
    // Stays false if no baseline frame header turns up, so the checks inside the loop cannot pass
    // merely by not running.
    bool baseline = false;
    for (const auto& [marker, body] : jpeg_segments(jpg)) {
      EXPECT_NE(marker, 0xC2) << "progressive";
      EXPECT_NE(marker, 0xE1) << "EXIF/XMP";
      EXPECT_NE(marker, 0xE2) << "ICC profile";
      if (marker == 0xC0) {
        baseline = true;
        // The body starts with precision, height and width in five bytes, then the component count
        // at 5. Triples of id, sampling and table follow from 6, which puts the sampling bytes at
        // 7, 10 and 13. The assertion comes first because those indexes depend on three
        // components.
        ASSERT_EQ(body[5], 3);       // components
        EXPECT_EQ(body[7], 0x22);    // Y sampled 2x2: 4:2:0
        EXPECT_EQ(body[10], 0x11);   // Cb
        EXPECT_EQ(body[13], 0x11);   // Cr
      }
    }
    EXPECT_TRUE(baseline);
    // Optimised Huffman tables: smaller than the same encoding with the standard tables.
    using vips::VImage;
    VImage v = VImage::new_from_memory(const_cast<std::uint8_t*>(img.pixels.data()),
                                       img.pixels.size(), 256, 192, 3, VIPS_FORMAT_UCHAR);
    // Quality, chroma sampling and stripped metadata are matched to the encoder under test, so
    // that the comparison of sizes is about the Huffman tables.
    VipsBlob* blob = v.jpegsave_buffer(VImage::option()
                                           ->set("Q", quality)
                                           ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                                           ->set("strip", true));
    std::size_t standard_size = 0;
    vips_blob_get(blob, &standard_size);
    vips_area_unref(VIPS_AREA(blob));
    EXPECT_LT(jpg.size(), standard_size);
  }
  // 0 and 101 are the first values outside the accepted range at either end.
  EXPECT_THROW(encode_jpeg(img, 0), InvalidInput);
  EXPECT_THROW(encode_jpeg(img, 101), InvalidInput);
}

TEST(ImageEncode, WriteJpegWritesExactlyTheEncodedBytes) {
  const RgbImage img = photo_like(64, 64, 10);
  const Bytes encoded = encode_jpeg(img, 95);
  enum class Before { Nothing, LongerFile, ShorterFile, Directory, NoParent };
  const struct {
    const char* name;
    Before before;
    bool written;
  } cases[] = {
      {"free name", Before::Nothing, true},
      {"longer file: no stale bytes after the new ones", Before::LongerFile, true},
      {"shorter file", Before::ShorterFile, true},
      {"directory in the way", Before::Directory, false},
      {"no parent directory", Before::NoParent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so that a file left by one does not become the starting state of
    // the next.
    TempDir dir;
    const fs::path path = c.before == Before::NoParent ? dir / "missing" / "twin.jpg"
                                                       : dir / "twin.jpg";
    // Twice the length of the new data, so a write that failed to truncate would leave a tail of x
    // and break the equality below.
    if (c.before == Before::LongerFile) test::write_file(path, std::string(encoded.size() * 2, 'x'));
    if (c.before == Before::ShorterFile) test::write_file(path, "x");
    if (c.before == Before::Directory) fs::create_directory(path);
    if (c.written) {
      write_jpeg(img, path, 95);
      EXPECT_EQ(file_bytes(path), encoded);
      EXPECT_EQ(sha256_file(path), sha256_bytes(encoded));
    } else {
      EXPECT_THROW(write_jpeg(img, path, 95), SystemError);
      // After a refused write the obstacle must still be there: the directory has not been
      // replaced, and in the case without a parent no directory has appeared at the path.
      EXPECT_EQ(fs::is_directory(path), c.before == Before::Directory);
    }
  }
}

// ---- Threads ----------------------------------------------------------------------------------

TEST(ImageConcurrency, DecodesFromSeveralThreadsAgree) {
  const RgbImage img = photo_like(320, 240, 11);
  const Bytes png = encode_png(img);
  const Bytes jpg = encode_jpeg(img, 90);
  // Decoded once before the threads start. JPEG is lossy, so the threads compare with this result
  // and not with img.
  const RgbImage jpg_decoded = decode_image(jpg);
  std::vector<std::thread> threads;
  // The threads only count; the single assertion is made on the main thread after they have been
  // joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The parity of t + i makes neighbouring threads work on different formats in the same
        // round, so PNG and JPEG decodes can overlap.
        if ((t + i) % 2 ? decode_image(png) != img : decode_image(jpg) != jpg_decoded) ++failures;
        try {
          // Puts a refused picture between the good ones, to show that a failure in one thread
          // does not disturb the results of the others. An exception of another type would leave
          // the thread function and end the process.
          decode_image(png_claiming(50000, 50000));
          ++failures;
        } catch (const InvalidInput&) {
        }
        if (resize_lanczos(to_luma(img), 32, 32).pixels.size() != 1024) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace lumitra
