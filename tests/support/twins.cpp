/*
 * Makes image and video Twins for tests and registers them. Both makers draw an ID, write the Twin
 * file and describe it in a manifest; register_twin then signs the manifest, obtains the receipt
 * and inserts both locally. The file must come first, since the manifest holds its hash, and the
 * manifest must be complete before signing, since a later change would not be covered by the
 * signature. IDs come from one generator shared by the whole process.
 */
#include "support/twins.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>

#include "core/evidence/fingerprint.hpp"
#include "core/evidence/integrity.hpp"
#include "core/evidence/regions.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/registry/manifest.hpp"
#include "core/watermark/watermark.hpp"
#include "support/images.hpp"

namespace lumitra::test {

namespace {

// The receipt is issued for the signed manifest, and the local insert needs both, so the three
// steps cannot change places. made.twin stays unset here; only the image maker fills it.
MadeTwin register_twin(CloudClient& client, Registry& registry, std::string twin_id,
                       Json manifest, const Ed25519KeyPair& key,
                       const std::filesystem::path& twin_path) {
  MadeTwin made;
  made.twin_id = std::move(twin_id);
  made.manifest = sign_manifest(manifest, key.private_key);
  made.receipt = client.register_manifest(made.manifest);
  made.twin_path = twin_path;
  made.manifest_path = registry._local_insert(made.manifest, made.receipt, twin_path);
  return made;
}

}  // namespace

// Drawn from a fixed seed, so every run of a test binary makes the same Twins: a watermark
// read through a lossy re-encoding fails for a small share of Twin IDs (a voted bit flips),
// and a test must not pass or fail with the draw. Processes that register with one service
// side by side (the crash tests' children) are each given their own LUMITRA_TEST_TWIN_SEED.
static std::uint64_t twin_id_seed() {
  std::uint64_t seed = 0x4C756D6974726131ull;
  // The value is read as decimal and mixed in by XOR: 1 turns the seed's final hex digit from 1 to
  // 0, while 0 leaves the default. Text that is not a number makes stoull throw.
  if (const char* own = std::getenv("LUMITRA_TEST_TWIN_SEED")) seed ^= std::stoull(own);
  return seed;
}

std::string new_twin_id() {
  static std::mutex mutex;
  // Seeded on the first call only, so changing the variable later has no effect.
  static std::mt19937_64 random{twin_id_seed()};
  std::lock_guard lock(mutex);
  std::string hex;
  const char* digits = "0123456789ABCDEF";
  // Each ID uses 21 draws: 20 here and one for index 16 below. Indexes 12 and 16 are drawn and
  // then overwritten, so dropping those draws would change every later ID.
  for (int i = 0; i < 20; ++i) hex += digits[random() % 16];
  hex[12] = '4';                              // the UUID's version
  hex[16] = "89AB"[random() % 4];             // and variant
  return "LM-" + hex;
}

MadeTwin make_image_twin(CloudClient& client, Registry& registry, const RgbImage& source,
                         const Ed25519KeyPair& key) {
  const Config& cfg = registry.configuration();
  const std::string twin_id = new_twin_id();
  const RgbImage normalised = fit_within(source, MAX_IMAGE_DIMENSION, MAX_IMAGE_DIMENSION);
  // Taken before marking, because the watermark payload itself carries the commitment.
  const std::string commitment = asset_commitment(normalised);
  const Json policy = default_usage_policy();
  const RgbImage marked = embed_watermark(
      normalised, build_watermark_payload(twin_id, commitment, policy), twin_id);
  const std::filesystem::path twin_path = cfg.twins_dir / (twin_id + ".jpg");
  write_jpeg(marked, twin_path, JPEG_QUALITY);
  // JPEG is lossy, so the integrity record and Twin fingerprints below are made from the pixels
  // read back, not from marked. The commitment and the plain fingerprints describe the unmarked,
  // resized picture.
  RgbImage decoded = decode_image(twin_path);

  JsonObject manifest = unsigned_manifest(twin_id, commitment, fingerprints(normalised),
                                          key.public_key, policy,
                                          create_integrity_record(decoded))
                            .as_object();
  manifest.set("media_type", "image");
  manifest.set("source_name", "source.png");
  manifest.set("original_file_sha256", sha256_bytes(encode_png(source)));
  // Hashes the file's bytes, not its pixels; the plain verifier compares this value to recognise
  // an exact copy.
  manifest.set("twin_sha256", sha256_file(twin_path));
  manifest.set("twin_extension", ".jpg");
  manifest.set("watermark_embedded", true);
  manifest.set("watermark_scheme", "Lumitra-DCT-v5-independent-ID");
  manifest.set("twin_fingerprint", fingerprints(decoded));
  manifest.set("regional_fingerprints", regional_fingerprints(decoded));
  MadeTwin made = register_twin(client, registry, twin_id, Json(std::move(manifest)), key, twin_path);
  made.twin = std::move(decoded);
  return made;
}

MadeTwin make_video_twin(CloudClient& client, Registry& registry, const std::string& bytes,
                         const Ed25519KeyPair& key) {
  const Config& cfg = registry.configuration();
  const std::string twin_id = new_twin_id();
  const std::filesystem::path twin_path = cfg.twins_dir / (twin_id + ".mp4");
  write_bytes(twin_path, as_bytes(bytes));
  // The bytes are stored unchanged, so this one digest serves as commitment, original hash and
  // Twin hash.
  const std::string digest = sha256_file(twin_path);
  JsonObject manifest = unsigned_manifest(twin_id, digest, JsonObject{}, key.public_key,
                                          default_usage_policy())
                            .as_object();
  manifest.set("media_type", "video");
  manifest.set("source_name", "clip.mp4");
  manifest.set("original_file_sha256", digest);
  manifest.set("twin_sha256", digest);
  manifest.set("twin_extension", ".mp4");
  // Fixed values, not measured from the bytes: 48 frames at 24 per second stand for two seconds,
  // with no frame records to compare.
  manifest.set("video_reference",
               JsonObject{{"frame_count", 48}, {"fps", 24.0}, {"frames", JsonArray{}}});
  manifest.set("watermark_embedded", false);
  return register_twin(client, registry, twin_id, Json(std::move(manifest)), key, twin_path);
}

}  // namespace lumitra::test
