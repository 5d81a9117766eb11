#include "core/image.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

using test::photo_like;

TEST(ImageSmoke, PngRoundTripIsExact) {
  RgbImage img = photo_like(97, 61, 1);
  Bytes png = encode_png(img);
  EXPECT_EQ(decode_image(png), img);
  ImageSize s = read_image_size(png);
  EXPECT_EQ(s.width, 97);
  EXPECT_EQ(s.height, 61);
}

TEST(ImageSmoke, JpegRoundTripIsClose) {
  RgbImage img = photo_like(200, 150, 2);
  Bytes jpg = encode_jpeg(img, 95);
  RgbImage back = decode_image(jpg);
  ASSERT_EQ(back.width, 200);
  ASSERT_EQ(back.height, 150);
  double err = 0;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) err += std::abs(img.pixels[i] - back.pixels[i]);
  EXPECT_LT(err / img.pixels.size(), 4.0);
}

TEST(ImageSmoke, ResizeExactSizes) {
  GrayImage g = to_luma(photo_like(4096, 3072, 3));
  GrayImage r = resize_lanczos(g, 32, 32);
  EXPECT_EQ(r.width, 32);
  EXPECT_EQ(r.height, 32);
  GrayImage one(1, 1);
  one.pixels[0] = 77;
  GrayImage up = resize_lanczos(one, 16, 16);
  ASSERT_EQ(up.pixels.size(), 256u);
  for (auto v : up.pixels) EXPECT_EQ(v, 77);
}

}  // namespace
}  // namespace lumitra
