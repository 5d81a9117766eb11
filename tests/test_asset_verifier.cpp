// Verification of files against registered Twins made by protect against the development
// service (inside this process), constructed registrations for the thresholds, and the
// prepared readers that make one verification against many Twins cheap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <typeinfo>
#include <string>
#include <thread>
#include <vector>

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/evidence/fingerprint.hpp"
#include "core/evidence/integrity.hpp"
#include "core/evidence/regions.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/rounding.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/media/image.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/ranking_data.hpp"
#include "core/registry/registry.hpp"
#include "core/verification/asset_verifier.hpp"
#include "core/watermark/permutation.hpp"
#include "core/watermark/watermark.hpp"
#include "core/watermark/watermark_reader.hpp"
#include "support/dev_cloud.hpp"
#include "support/images.hpp"
#include "support/plain_verifier.hpp"
#include "support/support.hpp"
#include "support/videos.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

constexpr const char* kPassword = "signing-key pass";

// Keeps the object's own member order. Tests compare the result with an ordered list and take its
// last element, so a reordered record fails them too.
std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [name, value] : record.as_object()) keys.push_back(name);
  return keys;
}

// ---- Real Twins, made once for every test ------------------------------------------------

struct World {
  // Members are destroyed in reverse order, so the registry and the clients go before the service
  // they talk to, and the folder holding the files of both goes last. Keep it the first member.
  TempDir dir;
  std::unique_ptr<test::DevCloud> cloud;
  test::SignedInClient alice;
  test::SignedInClient bob;
  Config cfg;
  std::unique_ptr<Registry> registry;
  ProtectResult photo;    // alice's image Twin
  ProtectResult other;    // alice's second image Twin
  ProtectResult foreign;  // bob's image Twin, in the same registry
  ProtectResult clip;     // alice's video Twin
  fs::path clip_source;
  fs::path files;  // derived files

  World() {
    // The service comes first because the accounts are made on it and the configuration takes its
    // address and public key from it. The Twins need all of these, so they are made last.
    cloud = std::make_unique<test::DevCloud>(dir / "service");
    alice = cloud->sign_up("alice@example.com");
    bob = cloud->sign_up("bob@example.com");
    cfg = config_for_data_dir(dir / "data", cloud->url(), cloud->key());
    registry = std::make_unique<Registry>(cfg);
    files = dir / "files";
    fs::create_directories(files);
    // The seed names the source file as well as choosing its content, so two calls must not share
    // one. The client decides whose account the Twin is registered under.
    auto protect_photo = [&](std::uint64_t seed, CloudClient& client) {
      const fs::path source = files / ("source" + std::to_string(seed) + ".jpg");
      test::write_bytes(source, encode_jpeg(test::photo_like(1024, 768, seed), 92));
      return registry->protect(source, kPassword, &client);
    };
    photo = protect_photo(101, *alice.client);
    other = protect_photo(102, *alice.client);
    foreign = protect_photo(103, *bob.client);
    clip_source = files / "clip.mp4";
    test::VideoRecipe recipe;
    recipe.width = 160;
    recipe.height = 120;
    recipe.frames = 24;
    recipe.encoder = test::h264();
    test::make_video(clip_source, recipe);
    clip = registry->protect(clip_source, kPassword, alice.client.get());
  }
  // Verifies as alice. Without a Twin ID the registry's rows are candidates; with one, only that
  // registration is.
  Json verify(const fs::path& path, std::optional<std::string> twin_id = std::nullopt) {
    return verify_asset(path, *registry, alice.client.get(), std::move(twin_id));
  }
};

std::unique_ptr<World> g_world;

// Made on first use; the service stops and the files go when the tests are over.
World& world() {
  // This check is not synchronised. A test that starts threads has to call world() before, as the
  // two-thread test does, or two worlds could be made.
  if (!g_world) g_world = std::make_unique<World>();
  return *g_world;
}

class WorldEnvironment : public ::testing::Environment {
 public:
  // Resetting here ends the service while the program is still running normally, not during the
  // destruction of static objects. When no test made a world, the pointer is null and reset does
  // nothing.
  void TearDown() override { g_world.reset(); }
};
// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new WorldEnvironment);

// A quality of 0 means PNG, which keeps the pixels exactly; another value means a lossy JPEG of
// that quality. The files share one folder for the whole run, so each test picks names of its own.
fs::path derived(const std::string& name, const RgbImage& image, int jpeg_quality = 0) {
  const fs::path path = world().files / name;
  test::write_bytes(path, jpeg_quality ? encode_jpeg(image, jpeg_quality) : encode_png(image));
  return path;
}

RgbImage twin_pixels() { return decode_image(world().photo.twin_path); }

// ---- Files judged against real Twins --------------------------------------------------------

TEST(VerifyAsset, MissingFileNeedsNoClientAndAnExistingFileDoes) {
  // The null client shows that a missing file is answered before the service is needed. A folder,
  // tried next, is no regular file and gets the same status. Only a file that exists reaches the
  // demand for a client.
  const Json missing = verify_asset(world().files / "nothing.jpg", *world().registry, nullptr);
  EXPECT_EQ(write_json(missing, JsonFormat::pretty()),
            "{\n  \"status\": \"UNAVAILABLE\",\n  \"reason\": \"File does not exist\"\n}");
  EXPECT_EQ(verify_asset(world().files, *world().registry, nullptr).at("status"),
            Json("UNAVAILABLE"));
  EXPECT_THROW(verify_asset(world().photo.twin_path, *world().registry, nullptr), CloudError);
}

TEST(VerifyAsset, TwinFileItselfIsIntactWithoutBeingDecoded) {
  // Any decoding would now fail: the exact bytes settle it first.
  World& w = world();
  // The pixel limit holds for the whole process. Restoring it in a destructor covers a
  // verification that throws; otherwise every later test that decodes an image would fail.
  struct PixelGuard {
    PixelGuard() { set_max_image_pixels(1); }
    ~PixelGuard() { set_max_image_pixels(DEFAULT_MAX_IMAGE_PIXELS); }
  };
  Json listed;
  Json named;
  {
    PixelGuard guard;
    listed = w.verify(w.photo.twin_path);
    named = w.verify(w.photo.twin_path, w.photo.twin_id);
  }
  const Json expected = JsonObject{
      {"status", "REGISTERED_TWIN_INTACT"},
      {"twin_id", world().photo.twin_id},
      {"file_hash_matches", true},
      {"server_receipt_valid", true},
      {"manifest_signature_valid", true},
      {"detail", "Exact Twin bytes match the signed, cloud-registered reference"}};
  // Comparing the printed text also pins the order of the members, which the user sees.
  EXPECT_EQ(write_json(listed, JsonFormat::pretty()), write_json(expected, JsonFormat::pretty()));
  EXPECT_EQ(named, expected);
}

TEST(VerifyAsset, ReencodedTwinCorroboratesItsWatermarkIdentity) {
  const Json result = world().verify(derived("reencoded.jpg", twin_pixels(), 90));
  // The exact list, in order, is part of the expectation: adding, dropping or moving a member of
  // the record fails here.
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"status", "twin_id", "score", "regional_score",
                                      "regional_match", "candidate_id_hint", "watermark_recovered",
                                      "identity_corroborated", "file_hash_matches",
                                      "server_receipt_valid", "manifest_signature_valid",
                                      "integrity", "warning"}));
  EXPECT_EQ(result.at("status"), Json("WATERMARK_IDENTITY_CORROBORATED"));
  EXPECT_EQ(result.at("twin_id"), Json(world().photo.twin_id));
  EXPECT_EQ(result.at("candidate_id_hint"), Json(world().photo.twin_id));
  EXPECT_EQ(result.at("watermark_recovered"), Json(true));
  EXPECT_EQ(result.at("identity_corroborated"), Json(true));
  EXPECT_EQ(result.at("file_hash_matches"), Json(false));
  // 0.85 is the whole-image score from which a valid watermark counts as corroborated, so a lower
  // score would contradict the status above.
  EXPECT_GE(result.at("score").as_double(), 0.85);
  ASSERT_TRUE(result.at("integrity").is_object());
  EXPECT_NE(result.at("integrity").at("status"), Json("UNAVAILABLE"));
  EXPECT_EQ(result.at("integrity").at("dimensions_match"), Json(true));
  EXPECT_EQ(result.at("warning"),
            Json("An ID marker or visual resemblance alone is not proof of provenance, "
                 "authorship, infringement or AI morphing."));
}

TEST(VerifyAsset, PaintedPatchIsNamedByTheIntegrityAnalysis) {
  RgbImage painted = twin_pixels();
  // The right and bottom edges are exclusive, so the patch covers 160 x 120 pixels.
  const PixelBox patch{600, 400, 760, 520};
  for (int y = patch.top; y < patch.bottom; ++y) {
    for (int x = patch.left; x < patch.right; ++x) {
      std::uint8_t* p = painted.row(y) + 3 * x;
      p[0] = 250;
      p[1] = 20;
      p[2] = 20;
    }
  }
  const Json result = world().verify(derived("painted.png", painted));
  EXPECT_EQ(result.at("twin_id"), Json(world().photo.twin_id));
  const Json& integrity = result.at("integrity");
  ASSERT_TRUE(integrity.is_object());
  EXPECT_EQ(integrity.at("status"), Json("TAMPERED"));
  const JsonArray& blocks = integrity.at("changed_blocks").as_array();
  ASSERT_FALSE(blocks.empty());
  // The patch in cells of the 128 x 128 grid, widened by one analysis block for the resampling.
  const double sx = 128.0 / painted.width;
  const double sy = 128.0 / painted.height;
  // With a Twin of 1024 x 768 pixels, sx is 0.125 and the patch spans columns 75 to 95 of the
  // grid. A reported block is 8 cells wide, so it must reach past 67 and start before 103. A block
  // elsewhere would mean that untouched picture was reported as changed.
  for (const Json& block : blocks) {
    const auto x = block.at("x").as_int64();
    const auto y = block.at("y").as_int64();
    EXPECT_GT(x + 8, patch.left * sx - 8) << x;
    EXPECT_LT(x, patch.right * sx + 8) << x;
    EXPECT_GT(y + 8, patch.top * sy - 8) << y;
    EXPECT_LT(y, patch.bottom * sy + 8) << y;
  }
}

TEST(VerifyAsset, SeventyPercentCropIsARegionalMatchOrStronger) {
  // The central part holding 70 % of the area.
  const RgbImage twin = twin_pixels();
  // Scaling both sides by the square root of 0.7 scales the area by 0.7. For 1024 x 768 that gives
  // 856 x 642 from (84, 63), which is 69.9 % after the fractions are cut off.
  const double side = std::sqrt(0.7);
  const int w = static_cast<int>(twin.width * side);
  const int h = static_cast<int>(twin.height * side);
  const int left = (twin.width - w) / 2;
  const int top = (twin.height - h) / 2;
  const Json result =
      world().verify(derived("crop.jpg", crop(twin, left, top, left + w, top + h), 92));
  EXPECT_EQ(result.at("twin_id"), Json(world().photo.twin_id));
  const std::string status = result.at("status").as_string();
  // How high the whole picture scores after a crop depends on its content, so three statuses are
  // accepted. The regional score below is what must hold in each case.
  EXPECT_TRUE(status == "POSSIBLE_REGIONAL_MATCH" || status == "VISUAL_SIMILARITY" ||
              status == "WATERMARK_IDENTITY_CORROBORATED")
      << status;
  EXPECT_GE(result.at("regional_score").as_double(), 0.9);
  EXPECT_EQ(result.at("watermark_recovered"), Json(false));  // the layout moved with the crop
}

TEST(VerifyAsset, UnrelatedPhotoIsInconclusive) {
  const Json result = world().verify(derived("unrelated.jpg", test::photo_like(1024, 768, 999), 90));
  EXPECT_EQ(result.at("status"), Json("INCONCLUSIVE"));
  EXPECT_EQ(result.at("candidate_id_hint"), Json());
  EXPECT_EQ(result.at("watermark_recovered"), Json(false));
  // No integrity analysis is made below a whole-image score of 0.7, which is why the member is
  // null here and the score is checked against that bound.
  EXPECT_EQ(result.at("integrity"), Json());
  EXPECT_LT(result.at("score").as_double(), 0.7);
}

TEST(VerifyAsset, TwinUnderAnotherAccountsReceiptTakesNoPart) {
  // Without a name, alice's own Twins are still judged, so the answer only must not be the foreign
  // one. Named directly, the foreign Twin is the sole candidate, and dropping it leaves nothing to
  // verify.
  const Json listed = world().verify(world().foreign.twin_path);
  EXPECT_NE(listed.at("status"), Json("REGISTERED_TWIN_INTACT"));
  EXPECT_NE(listed.at("twin_id"), Json(world().foreign.twin_id));
  EXPECT_EQ(world().verify(world().foreign.twin_path, world().foreign.twin_id).at("status"),
            Json("UNVERIFIED"));
  // Bob, signed in, finds it.
  EXPECT_EQ(verify_asset(world().foreign.twin_path, *world().registry, world().bob.client.get())
                .at("status"),
            Json("REGISTERED_TWIN_INTACT"));
}

TEST(VerifyAsset, VideoTwinItsSourceAndAReencodedCopy) {
  EXPECT_EQ(world().verify(world().clip.twin_path).at("twin_id"), Json(world().clip.twin_id));
  EXPECT_EQ(world().verify(world().clip.twin_path).at("status"), Json("REGISTERED_TWIN_INTACT"));
  // The video Twin is the source's exact copy.
  EXPECT_EQ(world().verify(world().clip_source).at("status"), Json("REGISTERED_TWIN_INTACT"));

  // The upper-case extension checks that the kind of file is recognised whatever its case. The new
  // encoding changes the bytes, so the hash cannot settle the question and the frames have to be
  // compared.
  const fs::path copy = world().files / "copy.MKV";
  test::transcode_video(world().clip_source, copy, test::ffv1());
  const Json result = world().verify(copy);
  // The video record spells its status with a space, unlike the image status VISUAL_SIMILARITY.
  // Code that compares statuses has to treat them as two values.
  EXPECT_EQ(result.at("status"), Json("VISUAL SIMILARITY"));
  EXPECT_EQ(keys_of(result).back(), "twin_id");
  EXPECT_EQ(result.at("twin_id"), Json(world().clip.twin_id));
  // The clip has 24 frames, and its registered reference holds 12 of them.
  EXPECT_EQ(result.at("reference_frames"), Json(12));

  // An image Twin's bytes under a video name are judged as a video, and refused as one.
  const fs::path disguised = world().files / "photo.mp4";
  // These are the exact bytes of a registered Twin, yet no intact answer may come: the name makes
  // the file a video, and an image Twin is no candidate for a video.
  fs::copy_file(world().photo.twin_path, disguised);
  try {
    world().verify(disguised);
    ADD_FAILURE() << "no error";
  } catch (const InvalidInput& e) {
    EXPECT_STREQ(e.what(), "Video cannot be decoded by local OpenCV/FFmpeg");
  }
}

TEST(VerifyAsset, NoCandidateOfTheRightKind) {
  // The folder is declared before the registry so that it is removed after the registry has closed
  // its database.
  TempDir empty_dir;
  Registry empty(config_for_data_dir(empty_dir / "data", world().cloud->url(), world().cloud->key()));
  const Json none = verify_asset(world().photo.twin_path, empty, world().alice.client.get());
  EXPECT_EQ(write_json(none, JsonFormat::pretty()),
            "{\n  \"status\": \"UNVERIFIED\",\n  \"reason\": \"No registration verified against "
            "the pinned server key\"\n}");
  // Only image Twins are registered under this name: a video has no candidate.
  EXPECT_EQ(world().verify(world().clip.twin_path, world().photo.twin_id).at("status"),
            Json("UNVERIFIED"));
  // A well-formed ID that was not registered gives the same answer as a Twin of the wrong kind.
  EXPECT_EQ(world().verify(world().photo.twin_path, "LM-00000000000000000000").at("status"),
            Json("UNVERIFIED"));
}

TEST(VerifyAsset, TwoThreadsVerifyAtOnceWithTheSharedRegistryAndClient) {
  // A web search may use the registry and the client while the window verifies a file.
  World& w = world();
  const fs::path reencoded = derived("threads.jpg", twin_pixels(), 88);
  // The expected answers are taken before the second thread starts, so they come from undisturbed
  // runs.
  const Json expected_image = w.verify(reencoded);
  const Json expected_exact = w.verify(w.other.twin_path);
  // Each thread fills an array of its own, and both are read after the join, so the test itself
  // adds no data race. Three rounds per thread make it likelier that the two overlap.
  Json image_results[3];
  Json exact_results[3];
  std::thread other([&] {
    for (Json& result : exact_results) result = w.verify(w.other.twin_path);
  });
  for (Json& result : image_results) result = w.verify(reencoded);
  other.join();
  for (const Json& result : image_results) EXPECT_EQ(result, expected_image);
  for (const Json& result : exact_results) EXPECT_EQ(result, expected_exact);
}

// ---- Prepared readers give exactly the plain answers ------------------------------------

std::vector<std::pair<std::string, RgbImage>> sample_images() {
  // The order matters to the callers: the watermark test picks the version 4 sample by its index,
  // 4. New samples belong at the end.
  const RgbImage twin = twin_pixels();
  const RgbImage plain = test::photo_like(900, 720, 5);
  // A version-4 payload carries no marker; its blocks are keyed over the whole grid.
  Bytes legacy = build_watermark_payload("LM-4444444444444444AAAA", std::string(64, 'e'),
                                         default_usage_policy());
  // Changed after building, since the builder writes the current version. The watermark test
  // requires that this payload can still be read back, so the sample does exercise the older
  // layout.
  legacy[4] = 4;
  return {
      {"twin", twin},
      {"twin re-encoded", decode_image(encode_jpeg(twin, 90))},
      {"twin cropped", crop(twin, 8, 8, 1000, 760)},
      {"unmarked", plain},
      {"version 4", embed_watermark(plain, legacy, "LM-4444444444444444AAAA")},
      {"too few blocks for a marker", test::photo_like(240, 240, 6)},
      {"no blocks", test::photo_like(16, 40, 7)},
  };
}

TEST(PreparedReaders, WatermarkReaderAnswersAsExtractDoes) {
  // Covers a read without an ID, two registered IDs, the ID of the version 4 sample, a well-formed
  // ID that no sample carries, and a text that is no ID at all.
  const std::vector<std::optional<std::string>> ids = {
      std::nullopt, world().photo.twin_id, world().other.twin_id, "LM-4444444444444444AAAA",
      "LM-0000000000000000000F", "not an ID"};
  for (const auto& [name, image] : sample_images()) {
    SCOPED_TRACE(name);
    ImageWatermarkReader reader(image);
    // Asked before the first extraction, so the marker search cannot lean on blocks that an
    // extraction has already remembered.
    EXPECT_EQ(reader.twin_id(), extract_twin_id(image));
    for (int pass = 0; pass < 2; ++pass) {  // the second pass reads remembered blocks
      for (const auto& id : ids) {
        SCOPED_TRACE(id.value_or("(none)"));
        const auto plain =
            extract_watermark(image, id ? std::optional<std::string_view>(*id) : std::nullopt);
        EXPECT_EQ(reader.extract(id ? std::optional<std::string_view>(*id) : std::nullopt), plain);
      }
    }
  }
  // The samples do exercise both reads.
  const RgbImage twin_image = twin_pixels();
  // The image has a name so that it outlives the reader built on it. The two checks that follow
  // matter because the comparisons above would also pass if both ways of reading found nothing.
  ImageWatermarkReader twin(twin_image);
  EXPECT_TRUE(twin.extract(world().photo.twin_id));
  const auto samples = sample_images();
  ImageWatermarkReader legacy(samples[4].second);
  EXPECT_TRUE(legacy.extract(std::string_view("LM-4444444444444444AAAA")));
}

TEST(PreparedReaders, RegionalCandidateComparesAsThePlainCall) {
  const Json photo_manifest = read_manifest_file(world().photo.manifest_path);
  const Json other_manifest = read_manifest_file(world().other.manifest_path);
  // Two real maps come first, then an empty one, one whose window is a number instead of a record,
  // and one that is no map. Damaged input has to give the same result by both routes.
  const Json stored_maps[] = {photo_manifest.at("regional_fingerprints"),
                              other_manifest.at("regional_fingerprints"), JsonObject{},
                              JsonObject{{"center", 3}}, Json("not a map")};
  const Json references[] = {photo_manifest.at("twin_fingerprint"),
                             other_manifest.at("fingerprint"), JsonObject{}};
  std::vector<std::pair<std::string, RgbImage>> images = sample_images();
  // At 63 pixels wide this is the narrowest image in the list, added for regions that get very
  // small.
  images.emplace_back("narrow", test::photo_like(63, 500, 8));
  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    const GrayImage luma = to_luma(image);
    // Prepared once per image and then used for every map and reference, so a comparison that
    // altered it would show up in a later one.
    const RegionalCandidate prepared = prepare_regional_candidate(luma);
    EXPECT_EQ(prepared.whole, fingerprints(image));
    for (const Json& stored : stored_maps) {
      EXPECT_EQ(regional_similarity(stored, prepared), regional_similarity(stored, image));
      for (const Json& reference : references) {
        EXPECT_EQ(regional_similarity(stored, prepared, &reference),
                  regional_similarity(stored, image, &reference));
      }
    }
  }
}

TEST(PreparedReaders, IntegrityCandidateAnalysesAsThePlainCall) {
  Json damaged = read_manifest_file(world().photo.manifest_path).at("twin_integrity");
  // The text stands where the encoded reference picture belongs, so the analysis of this record
  // must fail in the same way by both routes.
  damaged.as_object().set("reference", "!!");
  const Json records[] = {read_manifest_file(world().photo.manifest_path).at("twin_integrity"),
                          read_manifest_file(world().other.manifest_path).at("twin_integrity"),
                          damaged};
  for (const auto& [name, image] : sample_images()) {
    SCOPED_TRACE(name);
    // One prepared candidate serves the three records in turn. The damaged one comes last, and
    // after it a value that is no record must still throw.
    IntegrityCandidate prepared(image);
    for (const Json& record : records) {
      EXPECT_EQ(analyze_integrity(prepared, record), analyze_integrity(image, record));
    }
    EXPECT_THROW(analyze_integrity(prepared, Json("not a record")), TypeError);
  }
}

TEST(PreparedReaders, PermutationIntoABufferIsTheSameOrder) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 1000u, 194833u}) {
    for (std::uint64_t seed : {0ull, 1ull, 0xFFFFFFFFFFFFFFFFull, 1234567890123ull}) {
      // Filling the buffer with 7 shows whether the function depends on what the buffer held. For
      // n = 3, a leftover 7 could not pass as one of the positions 0 to 2.
      std::vector<std::uint32_t> buffer(n, 7);
      seeded_permutation(seed, buffer);
      const std::vector<std::size_t> plain = seeded_permutation(seed, n);
      // Given both ends of both ranges, std::equal also fails on different lengths, and it
      // compares the 32-bit values with std::size_t values by number.
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), plain.begin(), plain.end()))
          << n << " " << seed;
    }
  }
}

// verify_asset against one named Twin equals step-by-step plain calls.
Json plain_image_record(const fs::path& file, const ProtectResult& twin) {
  const RgbImage image = decode_image(file);
  const Json whole = fingerprints(image);
  const std::optional<std::string> hint = extract_twin_id(image);
  const Json m = read_manifest_file(twin.manifest_path);
  // The file may resemble the source or the marked Twin more closely, so the better of the two
  // scores counts.
  const double global = std::max(similarity(m.at("fingerprint"), whole),
                                 similarity(m.at("twin_fingerprint"), whole));
  const Json& reference = m.at("twin_fingerprint");
  const Json regional = regional_similarity(m.at("regional_fingerprints"), image, &reference);
  const double local = regional.at("score").as_double();
  std::optional<WatermarkData> payload;
  // The payload is read when no marker was found, when the marker names this Twin, or when the
  // picture is similar enough. A marker naming another Twin at a score of 0.5 skips the read, so
  // the watermark then counts as not recovered.
  if (!hint || *hint == twin.twin_id || global >= 0.6) {
    payload = extract_watermark(image, std::string_view(twin.twin_id));
  }
  // The ID alone is not enough: the payload must also carry the commitment of this manifest. A
  // payload with the right ID and another commitment is treated as no watermark.
  const bool valid = payload && payload->twin_id == twin.twin_id &&
                     payload->asset_commitment == m.at("asset_commitment");
  const bool corroborated = valid && (global >= 0.85 || local >= 0.9);
  // The order of the tests decides. A valid watermark with poor resemblance is reached only after
  // both similarity checks have failed, so a global score of 0.85 without a watermark is
  // VISUAL_SIMILARITY even when the regional score is 0.95.
  const char* status = corroborated       ? "WATERMARK_IDENTITY_CORROBORATED"
                       : global >= 0.85   ? "VISUAL_SIMILARITY"
                       : local >= 0.9     ? "POSSIBLE_REGIONAL_MATCH"
                       : valid            ? "UNTRUSTED_MARKER_VISUAL_MISMATCH"
                                          : "INCONCLUSIVE";
  Json integrity;
  if (global >= 0.7) integrity = analyze_integrity(image, m.at("twin_integrity"));
  // Rounding is for the record alone; the decisions above used the full value. A score of 0.84996
  // prints as 0.85 and still misses the threshold. The hash member is fixed to false, so this
  // helper suits files that are not the Twin's exact bytes.
  return JsonObject{{"status", status},
                    {"twin_id", twin.twin_id},
                    {"score", round_places(global, 4)},
                    {"regional_score", regional.at("score")},
                    {"regional_match", regional.at("region")},
                    {"candidate_id_hint", hint ? Json(*hint) : Json()},
                    {"watermark_recovered", valid},
                    {"identity_corroborated", corroborated},
                    {"file_hash_matches", false},
                    {"server_receipt_valid", true},
                    {"manifest_signature_valid", true},
                    {"integrity", integrity},
                    {"warning", std::string(VERIFICATION_WARNING)}};
}

TEST(PreparedReaders, VerdictsEqualThePlainAlgorithmOnSeveralCandidates) {
  const RgbImage twin = twin_pixels();
  const fs::path files[] = {
      derived("plain_reencoded.jpg", twin, 85),
      derived("plain_crop.png", crop(twin, 100, 60, 900, 700)),
      derived("plain_other.jpg", decode_image(world().other.twin_path), 80),
      derived("plain_unrelated.jpg", test::photo_like(800, 600, 77), 90),
  };
  // Four files against two Twins give eight verdicts: each Twin meets its own re-encoding or crop,
  // the other Twin's picture and an unrelated photo. Naming the Twin leaves one candidate, which
  // is what the plain record describes.
  for (const fs::path& file : files) {
    for (const ProtectResult* twin_result : {&world().photo, &world().other}) {
      SCOPED_TRACE(file.filename().string() + " against " + twin_result->twin_id);
      EXPECT_EQ(write_json(world().verify(file, twin_result->twin_id), JsonFormat::pretty()),
                write_json(plain_image_record(file, *twin_result), JsonFormat::pretty()));
    }
  }
}

// ---- Thresholds and ranking on constructed registrations ------------------------------------

TEST(VerificationDecisions, ThresholdsAreReachedAtEquality) {
  namespace v = verification;
  EXPECT_TRUE(v::_reads_watermark(std::nullopt, "LM-A", 0.0));
  EXPECT_TRUE(v::_reads_watermark(std::string("LM-A"), "LM-A", 0.0));
  EXPECT_TRUE(v::_reads_watermark(std::string("LM-B"), "LM-A", 0.6));
  // std::nextafter gives the largest double below 0.6, so the two lines pin the threshold as "at
  // least", with no gap between them.
  EXPECT_FALSE(v::_reads_watermark(std::string("LM-B"), "LM-A", std::nextafter(0.6, 0.0)));

  struct Case {
    double global, local;
    bool valid;
    const char* status;
    int tier;
  };
  const double below_85 = std::nextafter(0.85, 0.0);
  const double below_9 = std::nextafter(0.9, 0.0);
  // Each limit is met exactly in one case and missed by the smallest possible step in another. The
  // fourth case has the higher regional score and still reports the whole-image match, which shows
  // which check comes first.
  const Case cases[] = {
      {0.85, 0.0, true, "WATERMARK_IDENTITY_CORROBORATED", 2},
      {0.0, 0.9, true, "WATERMARK_IDENTITY_CORROBORATED", 2},
      {below_85, below_9, true, "UNTRUSTED_MARKER_VISUAL_MISMATCH", 0},
      {0.85, 0.95, false, "VISUAL_SIMILARITY", 1},
      {below_85, 0.9, false, "POSSIBLE_REGIONAL_MATCH", 1},
      {below_85, below_9, false, "INCONCLUSIVE", 0},
  };
  for (const Case& c : cases) {
    const v::ImageJudgement j = v::_judge_image(c.global, c.local, c.valid);
    EXPECT_EQ(j.status, c.status) << c.global << " " << c.local;
    EXPECT_EQ(j.tier, c.tier) << c.status;
    EXPECT_EQ(j.corroborated, c.tier == 2);
    EXPECT_EQ(j.strength, std::max(c.global, c.local));
  }
  // A tier above wins whatever the numbers; within a tier only a strictly larger number.
  const v::ImageJudgement untrusted = v::_judge_image(0.5, 0.89, true);
  // The untrusted marker has the larger strength, 0.89 against 0.85, but tier 0 against tier 1, so
  // it loses. The last check compares a judgement with itself: on a tie nothing is replaced, and
  // whichever was judged first stays.
  const v::ImageJudgement visual = v::_judge_image(0.85, 0.0, false);
  EXPECT_TRUE(v::_outranks(visual, untrusted));
  EXPECT_FALSE(v::_outranks(untrusted, visual));
  EXPECT_FALSE(v::_outranks(visual, visual));
}

// A registry of constructed registrations, judged against one file.
class Constructed : public ::testing::Test {
 protected:
  // Each test gets an empty registry in its own folder, while the service and alice's account are
  // shared with the rest of the run.
  void SetUp() override {
    cfg_ = config_for_data_dir(dir_ / "data", world().cloud->url(), world().cloud->key());
    registry_ = std::make_unique<Registry>(cfg_);
  }
  // A photo file, marked for `twin_id` with `commitment` when one is given; remembers its
  // fingerprint record.
  fs::path file(std::optional<std::string> twin_id = std::nullopt,
                const std::string& commitment = std::string(64, 'c')) {
    // The same seed gives the same photo each time, so files differ only in the watermark.
    RgbImage image = test::photo_like(800, 800, 31);
    if (twin_id) {
      image = embed_watermark(image, build_watermark_payload(*twin_id, commitment, default_usage_policy()),
                              *twin_id);
    }
    const fs::path path = dir_ / "file.png";
    test::write_bytes(path, encode_png(image));
    // Taken after marking, so that near() is measured against the picture that is verified and not
    // against the unmarked photo.
    whole_ = fingerprints(image);
    integrity_ = create_integrity_record(image);
    return path;
  }
  // A record with the file's pHash and its dHash with the first `flips` bits flipped: against
  // the file, it scores (1 + (1 - flips / 240)) / 2.
  Json near(int flips) const {
    // Works on the record that file() stored, so file() has to run first. With 72 flips the dHash
    // agrees in 168 of 240 bits, or 0.7, and the score is (1 + 0.7) / 2 = 0.85. One more flip
    // gives 0.8479. At most 240 flips fit the hash.
    std::string dhash = whole_.at("dhash").as_string();
    for (int i = 0; i < flips; ++i) dhash[i] = dhash[i] == '0' ? '1' : '0';
    return JsonObject{{"phash", whole_.at("phash")}, {"dhash", dhash}};
  }
  // Registers a manifest with these members with the service and inserts its row.
  std::string add(JsonObject members, const std::string& created_utc,
                  std::string twin_id = new_twin_id(),
                  const std::string& commitment = std::string(64, 'c')) {
    // One key pair signs for the whole run, so it is generated once.
    static const Ed25519KeyPair keys = generate_ed25519_keypair();
    Json manifest = unsigned_manifest(twin_id, commitment, JsonObject{}, keys.public_key,
                                      default_usage_policy());
    JsonObject& m = manifest.as_object();
    m.set("created_utc", created_utc);
    m.set("media_type", "image");
    // The digest is not taken from the file that verify() judges, because these tests are about
    // resemblance and not about exact bytes.
    m.set("twin_sha256", std::string(64, '0'));
    m.set("twin_extension", ".jpg");
    m.set("regional_fingerprints", JsonObject{});
    // Applied after the defaults, so a test can replace any of them, and before signing, since a
    // later change would break the signature.
    for (auto& [name, value] : members) m.set(name, value);
    const Json signed_manifest = sign_manifest(manifest, keys.private_key);
    // The service has to answer first, because the row is stored together with its receipt. The
    // Twin file named in the row is not written; the path alone is recorded.
    const Json receipt = world().alice.client->register_manifest(signed_manifest);
    registry_->_local_insert(signed_manifest, receipt, cfg_.twins_dir / (twin_id + ".jpg"));
    return twin_id;
  }
  Json verify(const fs::path& path) {
    return verify_asset(path, *registry_, world().alice.client.get());
  }

  TempDir dir_;
  Config cfg_;
  std::unique_ptr<Registry> registry_;
  Json whole_;
  Json integrity_;
};

TEST_F(Constructed, VisualSimilarityFromExactly085) {
  const fs::path path = file();
  // Asserted with exact equality: if the arithmetic gave the next double below 0.85, the rest of
  // the test would examine the wrong side of the threshold.
  ASSERT_EQ(similarity(near(72), whole_), 0.85);
  // At 73 flips this registration scores 0.8479 and stays just short. It is also the newer of the
  // two, so the second one has to win by its tier and not by its date.
  add({{"fingerprint", near(73)}}, "2030-01-01T00:00:02Z");
  EXPECT_EQ(verify(path).at("status"), Json("INCONCLUSIVE"));
  // Here the matching record is the fingerprint of the Twin and not of the source; either one can
  // carry the match.
  const std::string id = add({{"twin_fingerprint", near(72)}}, "2030-01-01T00:00:01Z");
  const Json result = verify(path);
  EXPECT_EQ(result.at("status"), Json("VISUAL_SIMILARITY"));
  EXPECT_EQ(result.at("twin_id"), Json(id));
  EXPECT_EQ(result.at("score"), Json(0.85));
}

TEST_F(Constructed, WatermarkCorroboratedFromExactly085OrRegional09) {
  struct Case {
    bool regional;  // the near record as a window of the regional map, else as the fingerprint
    int flips;
    char manifest_commitment;
    const char* status;
    bool recovered;
  };
  // For a window, 48 flips give (1 + 0.8) / 2 = 0.9 and 49 give 0.8979. The character is repeated
  // to form the manifest's commitment; the file is marked with 'd', so 'e' is the case where the
  // two disagree.
  const Case cases[] = {
      {false, 72, 'd', "WATERMARK_IDENTITY_CORROBORATED", true},
      {false, 73, 'd', "UNTRUSTED_MARKER_VISUAL_MISMATCH", true},
      {true, 48, 'd', "WATERMARK_IDENTITY_CORROBORATED", true},
      {true, 49, 'd', "UNTRUSTED_MARKER_VISUAL_MISMATCH", true},
      // A payload whose commitment is not the manifest's does not bind the Twin.
      {false, 72, 'e', "VISUAL_SIMILARITY", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = new_twin_id();
    const fs::path path = file(id, std::string(64, 'd'));
    ASSERT_EQ(similarity(near(48), whole_), 0.9);
    TempDir fresh;
    // A new registry for each case keeps the registrations of earlier cases from taking part in
    // the verdict.
    registry_ = std::make_unique<Registry>(
        config_for_data_dir(fresh / "data", world().cloud->url(), world().cloud->key()));
    JsonObject members;
    if (c.regional) {
      members.set("regional_fingerprints", JsonObject{{"center", near(c.flips)}});
    } else {
      members.set("fingerprint", near(c.flips));
    }
    add(members, "2030-01-01T00:00:00Z", id, std::string(64, c.manifest_commitment));
    const Json result = verify(path);
    EXPECT_EQ(result.at("status"), Json(c.status));
    EXPECT_EQ(result.at("watermark_recovered"), Json(c.recovered));
    // The hint comes from the marker in the picture alone, so it is given even when the commitment
    // does not match.
    EXPECT_EQ(result.at("candidate_id_hint"), Json(id));
  }
}

TEST_F(Constructed, PossibleRegionalMatchFromExactly09) {
  const fs::path path = file();
  // This window scores 0.8979, below the limit of 0.9. The next registration has a window with one
  // flip fewer, reaches 0.9 and wins although it is older.
  add({{"regional_fingerprints", JsonObject{{"center", near(49)}}}}, "2030-01-01T00:00:02Z");
  EXPECT_EQ(verify(path).at("status"), Json("INCONCLUSIVE"));
  add({{"regional_fingerprints", JsonObject{{"upper", near(48)}}}}, "2030-01-01T00:00:01Z");
  const Json result = verify(path);
  EXPECT_EQ(result.at("status"), Json("POSSIBLE_REGIONAL_MATCH"));
  EXPECT_EQ(result.at("regional_score"), Json(0.9));
  EXPECT_EQ(result.at("regional_match"), Json("upper"));
  // Neither registration has a whole-image fingerprint, so the regional window alone carries the
  // match.
  EXPECT_EQ(result.at("score"), Json(0.0));
}

TEST_F(Constructed, IntegrityAnalysisFromExactly07AndUnavailableWhenItFails) {
  const fs::path path = file();
  // 144 flips leave 96 of 240 bits equal: (1 + 0.4) / 2 = 0.7. With 145 the score is 0.6979.
  ASSERT_EQ(similarity(near(144), whole_), 0.7);
  Json broken = integrity_;
  broken.as_object().set("source_width", "wide");
  Json undecodable = integrity_;
  undecodable.as_object().set("reference", "not base64!");
  struct Case {
    Json fingerprint;
    Json twin_integrity;
    std::optional<std::string> integrity_status;  // nothing: "integrity" is null
  };
  // An empty integrity record counts as absent and gives null, like a score below the limit. A
  // reference that cannot be decoded gives UNKNOWN, while a field of the wrong type gives
  // UNAVAILABLE; neither may make the verification itself fail.
  const Case cases[] = {
      {near(145), integrity_, std::nullopt},
      {near(144), integrity_, "INTACT"},
      {near(144), JsonObject{}, std::nullopt},
      {near(144), undecodable, "UNKNOWN"},
      {near(144), broken, "UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    TempDir fresh;
    registry_ = std::make_unique<Registry>(
        config_for_data_dir(fresh / "data", world().cloud->url(), world().cloud->key()));
    add({{"fingerprint", c.fingerprint}, {"twin_integrity", c.twin_integrity}},
        "2030-01-01T00:00:00Z");
    const Json result = verify(path);
    SCOPED_TRACE(write_json(result, JsonFormat::pretty()));
    // A score of 0.7 is enough for the analysis but below the 0.85 for a match, so the verdict
    // stays the same in all five cases.
    EXPECT_EQ(result.at("status"), Json("INCONCLUSIVE"));
    if (c.integrity_status) {
      EXPECT_EQ(result.at("integrity").at("status"), Json(*c.integrity_status));
    } else {
      EXPECT_EQ(result.at("integrity"), Json());
    }
  }
}

TEST_F(Constructed, HigherTierWinsAndTiesKeepTheNewerRegistration) {
  const std::string marked = new_twin_id();
  const fs::path path = file(marked);
  // Newest first: a valid watermark with poor resemblance (tier 0, strength 0.8979) ...
  add({{"fingerprint", near(240)}, {"regional_fingerprints", JsonObject{{"center", near(49)}}}},
      "2030-01-03T00:00:00Z", marked);
  // ... loses to visual similarity (tier 1, strength 0.85), whose watermark is not read as its
  // own since the marker names the other Twin.
  const std::string visual = add({{"fingerprint", near(72)}}, "2030-01-02T00:00:00Z");
  // The marked Twin is newer and has the larger strength, so it would win if either were compared
  // before the tier.
  Json result = verify(path);
  EXPECT_EQ(result.at("twin_id"), Json(visual));
  EXPECT_EQ(result.at("status"), Json("VISUAL_SIMILARITY"));
  EXPECT_EQ(result.at("watermark_recovered"), Json(false));

  // The same tier and the same score: the newer registration stays, whatever the insert order.
  const std::string older = add({{"fingerprint", near(70)}}, "2030-01-01T00:00:00Z");
  // 70 flips score (1 + 170 / 240) / 2 = 0.8542, above the 0.85 of the earlier winner in the same
  // tier. These two therefore lead, and only the creation time separates them.
  const std::string newer = add({{"fingerprint", near(70)}}, "2030-01-01T00:00:09Z");
  result = verify(path);
  EXPECT_EQ(result.at("twin_id"), Json(newer)) << older;
}

TEST_F(Constructed, ManyCandidatesOnSeveralThreadsAreJudgedAsEachAlone) {
  // Enough registrations for the work to be shared among threads: the verdict is the one the
  // winning Twin gives alone, and every other Twin alone gives what its flips make it.
  const std::string marked = new_twin_id();
  const fs::path path = file(marked);
  std::vector<std::pair<std::string, int>> others;
  for (int k = 0; k < 40; ++k) {
    const int flips = 80 + 3 * k;  // whole-image scores from 0.8333 down to 0.5896
    // The seconds differ for each k, so no two creation times tie, and the month makes these rows
    // newer than the marked one added below.
    char created[32];
    std::snprintf(created, sizeof created, "2030-02-01T00:%02d:%02dZ", k / 60, k % 60);
    others.emplace_back(add({{"fingerprint", near(flips)}}, created), flips);
  }
  // The matching Twin is the oldest of the 41 rows, so a walk that stopped early would miss it.
  // Its score of 0.85 with its own watermark puts it alone in the top tier.
  add({{"fingerprint", near(72)}}, "2030-01-01T00:00:00Z", marked);
  const Json all = verify(path);
  EXPECT_EQ(all.at("status"), Json("WATERMARK_IDENTITY_CORROBORATED"));
  EXPECT_EQ(all.at("twin_id"), Json(marked));
  EXPECT_EQ(all, verify_asset(path, *registry_, world().alice.client.get(), marked));
  // Steps of 13 pick rows 0, 13, 26 and 39, the first and the last among them, with 80, 119, 158
  // and 197 flips.
  for (std::size_t k = 0; k < others.size(); k += 13) {
    const Json alone = verify_asset(path, *registry_, world().alice.client.get(), others[k].first);
    EXPECT_EQ(alone.at("status"), Json("INCONCLUSIVE"));
    // For 80 flips the expected value is (1 + 160 / 240) / 2 = 0.8333 after rounding to four
    // places.
    EXPECT_EQ(alone.at("score"),
              Json(round_places((1.0 + (1.0 - others[k].second / 240.0)) / 2.0, 4)));
  }
}


// ---- The ranked walk answers exactly as the plain loop over every row ------------------------

// What a verification gives, as text: the record as the Verify page prints it, or the error's
// kind and message.
std::string outcome(const std::function<Json()>& verify) {
  // Turning errors into text lets one comparison cover answers and failures alike. The type's name
  // is included so that two kinds of error with the same message still differ.
  try {
    return write_json(verify(), JsonFormat::pretty());
  } catch (const std::exception& e) {
    return std::string("error ") + typeid(e).name() + ": " + e.what();
  }
}

// A path whose opening for reading fails even for root: a write-only kernel attribute, else a
// file without permissions (enough for anyone else). Nothing when neither can be had.
std::optional<fs::path> unreadable_file(const fs::path& dir) {
  for (const char* candidate : {"/sys/bus/pci/rescan", "/sys/class/zram-control/hot_remove"}) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    std::ifstream in(candidate);
    // The path is returned only after an attempt to open it has really failed.
    if (!in) return fs::path(candidate);
  }
  const fs::path locked = dir / "locked.manifest.json";
  test::write_bytes(locked, as_bytes(std::string_view("{}")));
  fs::permissions(locked, fs::perms::none);
  // Permissions do not stop root, so the file is tried before it is promised to be unreadable. If
  // it opens after all, the caller gets nothing and leaves that case out.
  std::ifstream in(locked);
  if (!in) return locked;
  return std::nullopt;
}

// What the registries of the ranked-walk test have in common, built once because hashing and
// encoding are slow. files and hashes run in parallel: the entry at one index is the digest of the
// file at the same index.
struct DiffFiles {
  TempDir dir;
  RgbImage photo;
  Json whole;
  Json regions;
  Json integrity;
  std::string commitment = std::string(64, 'c');
  std::vector<fs::path> files;
  std::vector<std::string> hashes;  // of the files, for Twins whose bytes they are
  Json video_reference;
  std::optional<fs::path> unreadable;

  DiffFiles() {
    photo = test::photo_like(800, 800, 4242);
    whole = fingerprints(photo);
    regions = regional_fingerprints(photo);
    integrity = create_integrity_record(photo);
    // Adds to both lists in one step, which keeps their indexes in line. The video below is copied
    // and not encoded, so it does the same by hand.
    auto add = [&](const std::string& name, const Bytes& bytes) {
      files.push_back(dir / name);
      test::write_bytes(files.back(), bytes);
      hashes.push_back(sha256_file(files.back()));
    };
    add("unmarked.png", encode_png(photo));
    add("flat.png", encode_png(test::uniform_image(320, 240, 128, 128, 128)));
    add("tiny.png", encode_png(test::photo_like(40, 30, 5)));
    add("other.jpg", encode_jpeg(test::photo_like(400, 300, 77), 90));
    // These bytes are no image, so verifying the file reaches the error path whenever decoding is
    // needed.
    add("garbage.jpg", Bytes(300, 0x5A));
    files.push_back(dir / "clip.mp4");
    fs::copy_file(world().clip_source, files.back());
    hashes.push_back(sha256_file(files.back()));
    video_reference = read_manifest_file(world().clip.manifest_path).at("video_reference");
    unreadable = unreadable_file(dir.path());
  }
  // Marks the one shared photo, so a marked file still closely resembles the records built from
  // it. Its commitment is the one that most registrations use.
  RgbImage marked(const std::string& id) const {
    return embed_watermark(photo, build_watermark_payload(id, commitment, default_usage_policy()),
                           id);
  }
};

// The file's record with `flips` random bits changed in each hash (fewer in pHash).
Json perturbed(const Json& record, int flips, std::mt19937_64& rng) {
  // Positions are drawn with repetition, so a bit can flip back and the number of changed bits is
  // at most the number asked for. pHash has 64 bits against 240 or more in the others, so it gets
  // a quarter of the flips: 30 where they get 120.
  Json out = record;
  for (const char* key : {"phash", "dhash", "ahash"}) {
    std::string bits = out.at(key).as_string();
    const int n = std::string_view(key) == "phash" ? flips / 4 : flips;
    for (int i = 0; i < n; ++i) {
      char& bit = bits[rng() % bits.size()];
      bit = bit == '0' ? '1' : '0';
    }
    out.as_object().set(key, bits);
  }
  return out;
}

// pHash and dHash only, the first `flips` dHash bits changed: (1 + (1 - flips / 240)) / 2
// against the file, so thresholds are met exactly.
Json near_record(const Json& whole, int flips) {
  // Against the same picture, 48 flips score 0.9, 72 score 0.85, 144 score 0.7 and 192 score 0.6,
  // which are the limits used by the decisions.
  std::string dhash = whole.at("dhash").as_string();
  for (int i = 0; i < flips; ++i) dhash[i] = dhash[i] == '0' ? '1' : '0';
  return JsonObject{{"phash", whole.at("phash")}, {"dhash", dhash}};
}

// Builds 20 registries from random choices, damages some of their rows, and compares verify_asset
// with a plain loop for each file. The plain loop is the reference, so no expected verdicts are
// written down; the test ends by checking that the choices reached enough different outcomes.
TEST(RankedWalk, EveryVerdictAndErrorEqualsThePlainLoop) {
  World& w = world();
  DiffFiles f;
  static const Ed25519KeyPair keys = generate_ed25519_keypair();
  std::set<std::string> statuses;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("registry " + std::to_string(seed));
    // A generator per registry makes the choices of a failing one repeatable from the number in
    // the trace. The Twin IDs and keys are new in each run.
    std::mt19937_64 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    TempDir fresh;
    const Config cfg = config_for_data_dir(fresh / "data", w.cloud->url(), w.cloud->key());
    // Every third registry has its stored data read in parts, however few its rows.
    Registry::_set_min_rows_per_part(seed % 3 == 0 ? 1 : 2048);
    // Every other one has the file decoded beside the reading of its rows.
    verification::_set_early_decode_rows(seed % 2 == 0 ? 0 : 20000);
    // Seeds 6, 12 and 18. The old table has to exist before the registry opens the database, and
    // the connection that makes it closes at the end of the block.
    const bool legacy = seed % 6 == 0;
    if (legacy) {
      fs::create_directories(cfg.db_path.parent_path());
      SqliteConnection db(cfg.db_path);
      db.exec("CREATE TABLE assets (twin_id TEXT, source_name TEXT, fingerprint_json TEXT, "
              "manifest_path TEXT, twin_path TEXT, created_utc TEXT, media_type TEXT)");
    }
    Registry registry(cfg);
    // Three dates and an empty one for up to nine rows make ties common, so the order of equally
    // old rows is tested too.
    const char* times[] = {"2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z", "2030-01-03T00:00:00Z",
                           ""};
    std::vector<std::string> ids;
    std::vector<fs::path> manifests;
    // Files marked for two Twins of this registry (each Twin ID registers once).
    const std::string id_a = new_twin_id();
    const std::string id_b = new_twin_id();
    // Copied for each registry, because the two marked files added below belong to this registry's
    // Twin IDs.
    std::vector<fs::path> files = f.files;
    std::vector<std::string> hashes = f.hashes;
    for (const auto& [id, name] : {std::pair{id_a, "marked_a.png"}, std::pair{id_b, "marked_b.jpg"}}) {
      const RgbImage image = f.marked(id);
      files.push_back(fresh / name);
      // The character at index 7 is the letter after "marked_", so the first file is a PNG with
      // exact pixels and the second a JPEG that has been through lossy coding.
      test::write_bytes(files.back(), name[7] == 'a' ? encode_png(image) : encode_jpeg(image, 92));
      hashes.push_back(sha256_file(files.back()));
    }
    bool used_a = false;
    bool used_b = false;
    // Now and then only a marked Twin the file does not look like, beside another account's.
    const bool lonely = seed % 7 == 0;
    // Otherwise between 3 and 9 rows. With two, the first is alice's marked Twin and the second
    // belongs to bob, so one usable candidate remains.
    const int rows = lonely ? 2 : 3 + static_cast<int>(rng() % 7);
    for (int r = 0; r < rows; ++r) {
      std::string twin_id = new_twin_id();
      if (lonely && r == 0) {
        twin_id = id_a;
        used_a = true;
      } else if (!used_a && chance(30)) {
        twin_id = id_a;
        used_a = true;
      } else if (!used_b && chance(25)) {
        twin_id = id_b;
        used_b = true;
      }
      const bool video = !lonely && chance(12);
      // A commitment of 'e' differs from the one in the marked files, so a watermark that names
      // this Twin still does not bind it.
      const std::string commitment =
          (lonely || chance(80)) ? f.commitment : std::string(64, 'e');
      Json fingerprint;
      switch (rng() % 4) {
        // The listed flips put scores on the limits 0.9, 0.85, 0.7 and 0.6, just under 0.85 with
        // 73, and at a perfect match with 0.
        case 0: fingerprint = near_record(f.whole, std::vector<int>{0, 48, 72, 73, 144, 192}[rng() % 6]); break;
        case 1: fingerprint = perturbed(f.whole, static_cast<int>(rng() % 120), rng); break;
        case 2: fingerprint = fingerprints(test::photo_like(64, 64, rng())); break;
        default: fingerprint = JsonObject{}; break;
      }
      // A marked Twin that the file does not look like: its watermark alone binds it.
      const bool unlike = twin_id == id_a && (lonely || chance(50));
      // 192 flips give about 0.6, far below a visual match, and no regional map is set for such a
      // row, so resemblance cannot lift it.
      if (unlike) fingerprint = near_record(f.whole, 192);
      Json manifest = unsigned_manifest(twin_id, commitment, video ? Json(JsonObject{}) : fingerprint,
                                        keys.public_key, default_usage_policy(),
                                        chance(40) ? std::optional<Json>(chance(80) ? f.integrity : Json(JsonObject{{"reference", "!!"}}))
                                                   : std::nullopt);
      JsonObject& m = manifest.as_object();
      m.set("created_utc", times[rng() % 4]);
      m.set("media_type", video ? "video" : "image");
      // Now and then the digest is that of one of the test files, which leads to the exact-bytes
      // answer. The file is drawn regardless of the row's kind, so a video's digest can land on an
      // image row.
      m.set("twin_sha256", chance(15) ? hashes[rng() % hashes.size()] : std::string(64, '0'));
      m.set("twin_extension", video ? ".mp4" : ".jpg");
      if (video) {
        m.set("video_reference", chance(80) ? f.video_reference : Json(JsonObject{}));
      } else if (!unlike) {
        if (chance(50)) m.set("twin_fingerprint", chance(70) ? perturbed(f.whole, static_cast<int>(rng() % 60), rng) : Json(JsonObject{}));
        switch (rng() % 4) {
          case 0: m.set("regional_fingerprints", f.regions); break;
          case 1: {
            JsonObject map;
            map.set("center", near_record(f.whole, std::vector<int>{48, 49, 20, 150}[rng() % 4]));
            if (chance(50)) map.set("upper", perturbed(f.whole, 30, rng));
            if (chance(20)) map.set("note", "not a record");
            // Beside usable windows the map can hold a text, which both walks have to treat alike.
            m.set("regional_fingerprints", std::move(map));
            break;
          }
          case 2: m.set("regional_fingerprints", JsonObject{}); break;
          default: break;
        }
      }
      const Json signed_manifest = sign_manifest(manifest, keys.private_key);
      // A receipt of bob's account must keep the row out of alice's verdicts, whatever its records
      // say.
      CloudClient& client = (lonely ? r == 0 : chance(85)) ? *w.alice.client : *w.bob.client;
      const Json receipt = client.register_manifest(signed_manifest);
      const fs::path manifest_path = registry._local_insert(
          signed_manifest, receipt, cfg.twins_dir / (twin_id + (video ? ".mp4" : ".jpg")));
      ids.push_back(twin_id);
      manifests.push_back(manifest_path);

      // What can befall a row or its manifest file afterwards.
      const int fate = lonely ? 100 : static_cast<int>(rng() % 100);
      auto set_column = [&](const std::string& column, const SqliteValue& value) {
        // A table or column name cannot be a bound parameter, so these are joined into the text;
        // the value and the Twin ID are bound.
        SqliteStatement update = registry.db().prepare(
            "UPDATE " + std::string(registry.current_table()) + " SET " + column +
            " = ? WHERE twin_id = ?");
        update.bind(1, value).bind(2, twin_id);
        update.run();
      };
      auto rewrite = [&](const std::string& text) {
        fs::remove(manifest_path);
        test::write_bytes(manifest_path, as_bytes(std::string_view(text)));
      };
      if (fate < 6) {  // forged: a member changed after signing
        Json forged = signed_manifest;
        // The signature was made over the old fingerprint, so it no longer fits. The new one is a
        // perfect match, so a walk that skipped the signature check would give a visibly different
        // verdict.
        forged.as_object().set("fingerprint", f.whole);
        rewrite(manifest_file_text(forged));
      } else if (fate < 10) {
        rewrite("{\"not json");
      } else if (fate < 13) {
        fs::remove(manifest_path);
      } else if (fate < 15) {
        fs::remove(manifest_path);
        // The path exists but is a folder, a different failure from a missing file.
        fs::create_directory(manifest_path);
      } else if (fate < 19 && f.unreadable) {
        set_column("manifest_path", f.unreadable->string());
      } else if (fate < 23 && manifests.size() > 1) {  // another Twin's manifest
        // The newest entry of the list is this row's own manifest, so the draw leaves out the last
        // index. The first row has no other to borrow, hence the size check.
        set_column("manifest_path", manifests[rng() % (manifests.size() - 1)].string());
      } else if (fate < 30) {  // signed again with other records: the stored data is stale
        Json other = manifest;
        // With 0 flips the file now claims a perfect match while the data stored beside the row
        // still holds the old score, so ranking by the stored data alone could pick another
        // winner.
        other.as_object().set("fingerprint", near_record(f.whole, 0));
        rewrite(manifest_file_text(sign_manifest(other, keys.private_key)));
      } else if (fate < 36) {  // a registry from before the ranking data
        // Empties the table for all rows inserted so far, not just for this one. Rows added later
        // have their ranking data again, so a registry can hold a mixture.
        registry.db().exec("DELETE FROM asset_ranking");
        // An older version recreated the side table without the index of its keys.
        if (chance(50)) registry.db().exec("DROP INDEX IF EXISTS asset_ranking_keys");
      } else if (fate < 40) {
        // Kind inferred from the Twin file's name.
        set_column("media_type", std::string(""));
        // A Windows path with an upper-case extension: the kind has to be found from the ending
        // even so.
        if (chance(50)) set_column("twin_path", std::string("C:\\twins\\CLIP.MOV"));
      } else if (fate < 43) {
        // A Twin ID that is not a text: the row's view has none.
        set_column("twin_id", SqliteValue(Bytes(twin_id.begin(), twin_id.end())));
      } else if (fate < 46) {
        // An older version recreated the table without the index of what a walk reads.
        registry.db().exec("DROP INDEX IF EXISTS " + std::string(registry.current_table()) + "_walk");
      } else if (fate < 48) {
        // A manifest named without its folder: looked for where the program runs.
        set_column("manifest_path", manifest_path.filename().string());
      }
      if (legacy && chance(50)) {
        SqliteStatement insert = registry.db().prepare(
            "INSERT INTO assets VALUES (?, 'old.jpg', '{}', ?, '', ?, 'image')");
        // Half of these rows repeat the Twin ID of the current table and half have a new one, so
        // both duplicates across the tables and rows found only in the old one occur.
        insert.bind(1, chance(50) ? twin_id : new_twin_id())
            .bind(2, manifest_path.string())
            .bind(3, times[rng() % 4]);
        insert.run();
      }
    }

    for (const fs::path& file : files) {
      SCOPED_TRACE(file.filename().string());
      // The reference answer is computed once per file and has to hold for both passes below.
      const std::string plain = outcome([&] {
        return test::plain_verify_asset(file, registry, w.alice.client.get());
      });
      // Once making the missing ranking data, once with it kept.
      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(outcome([&] { return verify_asset(file, registry, w.alice.client.get()); }),
                  plain);
      }
      // Drawn from every Twin inserted, so the named route also meets damaged rows and rows of the
      // other account.
      const std::string named = ids[rng() % ids.size()];
      EXPECT_EQ(outcome([&] { return verify_asset(file, registry, w.alice.client.get(), named); }),
                outcome([&] {
                  return test::plain_verify_asset(file, registry, w.alice.client.get(), named);
                }));
      if (plain.starts_with("error")) {
        // Only the part before the first colon is kept, which is the kind of error, so messages
        // with differing paths do not count as different outcomes.
        statuses.insert(plain.substr(0, plain.find(':')));
      } else {
        statuses.insert(parse_json(plain).at("status").as_string());
      }
    }
  }
  // Both settings outlive this test, so they go back to the larger of the two values used above
  // before other tests run.
  Registry::_set_min_rows_per_part(2048);
  verification::_set_early_decode_rows(20000);
  // Nothing changed under the walks: none gave up for the plain loop.
  EXPECT_EQ(verification::_plain_loop_runs(), 0u);
  // The registries did reach every kind of answer.
  for (const char* status :
       {"WATERMARK_IDENTITY_CORROBORATED", "VISUAL_SIMILARITY", "POSSIBLE_REGIONAL_MATCH",
        "UNTRUSTED_MARKER_VISUAL_MISMATCH", "INCONCLUSIVE", "REGISTERED_TWIN_INTACT", "UNVERIFIED",
        "VISUAL SIMILARITY"}) {
    EXPECT_TRUE(statuses.count(status)) << status;
  }
  // Eight statuses are required by name above. At least two more outcomes, such as kinds of error,
  // must turn up as well; if not, the message lists what was reached.
  EXPECT_GE(statuses.size(), 10u) << [&] {
    std::string all;
    for (const std::string& s : statuses) all += s + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace lumitra

namespace lumitra {

// The packed ranking scores stand in for visual_similarity, featureless records included: a
// uniform picture's all-ones average hash must score 0 packed as it does unpacked.
TEST(RankingData, PackedScoreEqualsVisualSimilarity) {
  // A fixed seed, and a generator whose output the standard defines, give the same records in each
  // run.
  std::mt19937 random(7);
  const auto bits = [&](std::size_t n, int ones_percent) {
    std::string text(n, '0');
    for (char& c : text) c = static_cast<int>(random() % 100) < ones_percent ? '1' : '0';
    return text;
  };
  const auto record = [&](int ones_percent) {
    return Json(JsonObject{{"phash", bits(64, 50)},
                           {"dhash", bits(240, 50)},
                           {"ahash", bits(256, ones_percent)}});
  };
  for (int i = 0; i < 400; ++i) {
    // Every fourth record of each side is featureless (all ones), the rest vary.
    const Json stored = record(i % 4 == 0 ? 100 : 60);
    // The all-ones hash falls in different rounds for the two sides, so a featureless record meets
    // a varied one from either direction.
    const Json candidate = record(i % 4 == 1 ? 100 : 60);
    const std::optional<PackedRecord> a = pack_record(stored);
    const std::optional<PackedRecord> b = pack_record(candidate);
    ASSERT_TRUE(a && b);
    // Compared without tolerance: a packed score off by one rounding step could reorder candidates
    // or cross a threshold.
    EXPECT_EQ(packed_similarity(*a, *b), visual_similarity(stored, candidate)) << i;
  }
  // An all-ones average hash of another length cannot be told apart packed: not packable.
  EXPECT_FALSE(pack_record(Json(JsonObject{{"ahash", std::string(12, '1')}})).has_value());
}

// Decoding into one reused value, as a verification does row after row, gives what a fresh
// decoding gives, whatever the value held before; a cut or lengthened encoding decodes to
// nothing either way.
TEST(RankingData, DecodingIntoReusedDataEqualsAFreshDecoding) {
  std::mt19937_64 random(31);
  auto record = [&] {
    PackedRecord r;
    for (int k = 0; k < 3; ++k) r.state[k] = static_cast<std::uint8_t>(random() % 3);
    // word runs on across the three hashes: the first uses word 0, the second words 1 to 4 and the
    // third words 5 to 8. Words of a hash that is not in the Bits state are left as constructed,
    // since same() compares them as well.
    for (int k = 0, word = 0; k < 3; ++k) {
      const int words = k == 0 ? 1 : 4;
      for (int w = 0; w < words; ++w, ++word) {
        if (r.state[k] == PackedRecord::Bits) r.words[word] = random();
      }
    }
    return r;
  };
  auto same = [](const RankingData& a, const RankingData& b) {
    auto same_record = [](const PackedRecord& x, const PackedRecord& y) {
      return x.state == y.state && x.words == y.words;
    };
    // The sizes are compared first, so the loop cannot index past the shorter list.
    if (a.windows.size() != b.windows.size()) return false;
    for (std::size_t i = 0; i < a.windows.size(); ++i) {
      if (!same_record(a.windows[i], b.windows[i])) return false;
    }
    return a.parsed == b.parsed && a.rankable == b.rankable && a.twin_sha256 == b.twin_sha256 &&
           a.media_type == b.media_type && same_record(a.fingerprint, b.fingerprint) &&
           same_record(a.twin_fingerprint, b.twin_fingerprint) && a.reference == b.reference &&
           a.has_regions == b.has_regions;
  };
  // Declared outside the loop on purpose: each round decodes over what the round before left, so a
  // field that is not reset shows up as a difference.
  RankingData reused;
  for (int n = 0; n < 3000; ++n) {
    RankingData data;
    data.parsed = random() % 8 != 0;
    data.rankable = random() % 4 != 0;
    // The digest is left out, has its full 64 characters, or has 0 to 4, so lengths other than the
    // usual one must survive the round trip too.
    if (random() % 3) data.twin_sha256 = std::string(random() % 3 ? 64 : random() % 5, 'f');
    data.media_type = random() % 2 ? "image" : (random() % 2 ? "" : "video");
    data.reference = static_cast<RankingData::Reference>(random() % 3);
    data.fingerprint = record();
    data.twin_fingerprint = record();
    data.has_regions = random() % 2;
    // Between 0 and 17 windows, so the list in the reused value both grows and shrinks from round
    // to round.
    for (int w = static_cast<int>(random() % 18); w > 0; --w) data.windows.push_back(record());
    const Bytes encoded = encode_ranking_data(data);
    const std::optional<RankingData> fresh = decode_ranking_data(encoded);
    ASSERT_TRUE(fresh.has_value()) << n;
    ASSERT_TRUE(same(*fresh, data)) << n;
    ASSERT_TRUE(decode_ranking_data_into(encoded, reused)) << n;
    ASSERT_TRUE(same(reused, data)) << n;
    Bytes damaged = encoded;
    if (random() % 2) {
      // The remainder is smaller than the encoded size, so at least one byte is cut off, and the
      // result can be empty.
      damaged.resize(random() % encoded.size());
    } else {
      damaged.push_back(0);
    }
    EXPECT_FALSE(decode_ranking_data(damaged).has_value()) << n;
    // The refused decoding may leave the value partly filled. The next round starts from that
    // state and still has to match a fresh decoding.
    EXPECT_FALSE(decode_ranking_data_into(damaged, reused)) << n;
  }
}

}  // namespace lumitra
