#include "core/hashing.hpp"
#include "core/image.hpp"

namespace lumitra {

// The stored pixels, as the file holds them: no orientation correction.
std::string image_commitment(const std::filesystem::path& path) {
  return asset_commitment(decode_image(path, false));
}

}  // namespace lumitra
