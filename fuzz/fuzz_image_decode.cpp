// Image decoding from memory: format sniffing, the JPEG structure walk, the libvips loaders
// (JPEG, PNG, WebP, TIFF), the BMP reader, conversion to RGB and orientation, and the pixel
// guard: an image announcing more pixels than the guard is refused before decoding, and what
// decodes has the announced number of pixels.
#include <cstddef>
#include <cstdint>

#include "core/foundation/errors.hpp"
#include "core/media/image.hpp"
#include "fuzz_support.hpp"

namespace {
// Keeps each input cheap; the guard's own arithmetic is what is exercised.
constexpr std::int64_t kGuard = 4'000'000;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumitra::init_image_library();
  lumitra::set_max_image_pixels(kGuard);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const lumitra::ByteView bytes(data, size);
  lumitra::ImageSize announced;
  try {
    announced = lumitra::read_image_size(bytes);
  } catch (const lumitra::InvalidInput&) {
    // Unsupported or malformed: decoding must refuse it as well.
    try {
      (void)lumitra::decode_image(bytes, false);
    } catch (const lumitra::InvalidInput&) {
      return 0;
    }
    lumitra::fuzz::fail("decoded what the header reader refused");
  }
  const std::int64_t pixels = std::int64_t{announced.width} * announced.height;
  LUMITRA_FUZZ_CHECK(announced.width > 0 && announced.height > 0);
  try {
    const lumitra::RgbImage image = lumitra::decode_image(bytes, size % 2 == 0);
    LUMITRA_FUZZ_CHECK(pixels <= kGuard);
    LUMITRA_FUZZ_CHECK(image.pixels.size() ==
                       static_cast<std::size_t>(image.width) * image.height * 3);
    // Turned or not, a decoded image has the announced pixels.
    LUMITRA_FUZZ_CHECK(std::int64_t{image.width} * image.height == pixels);
  } catch (const lumitra::InvalidInput&) {
  }
  return 0;
}
