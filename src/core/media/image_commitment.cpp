#include "core/media/image.hpp"

#include "core/foundation/hashing.hpp"

namespace lumitra {

// The stored pixels, as the file holds them: no orientation correction.
std::string image_commitment(const std::filesystem::path& path) {
  return asset_commitment(decode_image(path, false));
}

}  // namespace lumitra
