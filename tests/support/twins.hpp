#pragma once
// Registered Twins made by the tests from the core functions, the way Twin creation makes
// them, registered with a real service and recorded in a real registry.

#include <filesystem>
#include <string>

#include "client/cloud.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/json.hpp"
#include "core/media/image.hpp"
#include "core/registry/registry.hpp"

namespace lumitra::test {

struct MadeTwin {
  std::string twin_id;
  Json manifest;  // signed
  Json receipt;
  std::filesystem::path twin_path;
  std::filesystem::path manifest_path;
  RgbImage twin;  // the saved Twin as decoded again
};

// A fresh Twin ID of the form "LM-" and 20 upper-case hex digits of a version-4 UUID.
std::string new_twin_id();

// An image Twin of `source` (already upright RGB): limited to 4096 pixels, watermarked, saved
// as JPEG at quality 95, described and signed with `key`, registered through `client` and
// recorded in `registry`.
MadeTwin make_image_twin(CloudClient& client, Registry& registry, const RgbImage& source,
                         const Ed25519KeyPair& key);

// A video Twin whose file holds `bytes` (nothing reads them as video): copied, described with
// an empty fingerprint and a small video reference, signed, registered and recorded.
MadeTwin make_video_twin(CloudClient& client, Registry& registry, const std::string& bytes,
                         const Ed25519KeyPair& key);

}  // namespace lumitra::test
