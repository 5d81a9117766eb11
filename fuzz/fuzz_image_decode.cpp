// Image decoding from memory: format sniffing, the JPEG structure walk, the libvips loaders
// (JPEG, PNG, WebP, TIFF), the BMP reader, conversion to RGB and orientation.
#include <cstddef>
#include <cstdint>

#include "core/errors.hpp"
#include "core/image.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumitra::init_image_library();
  // Keeps each input cheap; the guard's own arithmetic is what is exercised.
  lumitra::set_max_image_pixels(4'000'000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const lumitra::ByteView bytes(data, size);
  try {
    const lumitra::ImageSize announced = lumitra::read_image_size(bytes);
    const lumitra::RgbImage image = lumitra::decode_image(bytes, size % 2 == 0);
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
      __builtin_trap();
    }
    // Turned or not, a decoded image has the announced pixels.
    if (static_cast<std::int64_t>(image.width) * image.height !=
        static_cast<std::int64_t>(announced.width) * announced.height) {
      __builtin_trap();
    }
  } catch (const lumitra::Error&) {
  }
  return 0;
}
