// Twin creation, pending sync and cloud restore against the development service, which runs
// inside this process on an ephemeral loopback port.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/evidence/fingerprint.hpp"
#include "core/evidence/video.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/media/image.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"
#include "core/watermark/watermark.hpp"
#include "support/dev_cloud.hpp"
#include "support/images.hpp"
#include "support/support.hpp"
#include "support/videos.hpp"

namespace lumitra {

// The test seam of protect: a hook called as each step begins.
struct RegistryTestSeam {
  // Replaces the current hook as a whole. Passing nullptr leaves an empty function, which is how
  // the tests switch it off.
  static void on_step(Registry& registry,
                      std::function<void(ProtectStep, std::string_view)> hook) {
    registry.step_hook_ = std::move(hook);
  }
};

namespace {

namespace fs = std::filesystem;
using test::TempDir;

// This password opens the signing key kept on disk. It has nothing to do with the account password
// below, which signs in to the service.
constexpr const char* kPassword = "signing-key pass";
constexpr const char* kAlice = "alice@example.com";
constexpr const char* kAlicePassword = "correct horse";

// ---- The service, shared by every test --------------------------------------------------

class CloudEnvironment : public ::testing::Environment {
 public:
  // The directory comes first because the service keeps its data inside it. Alice signs up once,
  // and tests build their own clients from her token.
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    cloud_ = std::make_unique<test::DevCloud>(dir_->path() / "service");
    alice_token_ = cloud_->sign_up(kAlice, kAlicePassword).client->token();
  }
  // The reverse of SetUp: the service goes before the directory that holds its data is deleted.
  void TearDown() override {
    cloud_.reset();
    dir_.reset();
  }
  test::DevCloud& cloud() { return *cloud_; }
  const std::string& alice_token() const { return alice_token_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<test::DevCloud> cloud_;
  std::string alice_token_;
};

// Googletest takes ownership of the environment and deletes it, so this pointer is only borrowed.
// Registration happens during static initialisation, while SetUp waits until the tests are run.
CloudEnvironment* const g_env = static_cast<CloudEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new CloudEnvironment));

// ---- Helpers ------------------------------------------------------------------------------

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code a directory that does not exist gives an empty range instead of an
  // exception, so the tests can list the twins directory before anything has been written there.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted for the exact comparisons in the
  // tests.
  std::sort(names.begin(), names.end());
  return names;
}

// What a source file is: its bytes and its modification time, to show protect never touched it.
struct SourceState {
  std::string digest;
  struct timespec mtime {};
};

// Records what a path looks like without opening anything but a regular file. lstat reads the time
// of a link itself, while the regular-file check follows it. A missing path keeps an empty digest
// and a zero time, so before and after still compare equal.
SourceState state_of(const fs::path& path) {
  SourceState state;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) state.mtime = st.st_mtim;
  std::error_code ec;
  // Opening a FIFO to hash it would block until a writer appears, so other kinds of file get no
  // digest.
  if (fs::is_regular_file(path, ec)) state.digest = sha256_file(path);
  return state;
}

// The checks are non-fatal, so a change of content and a change of time are both reported in one
// run.
void expect_unchanged(const fs::path& path, const SourceState& before) {
  const SourceState after = state_of(path);
  EXPECT_EQ(after.digest, before.digest) << path;
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec) << path;
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec) << path;
}

void write_photo_jpeg(const fs::path& path, int width, int height, std::uint64_t seed,
                      int quality = 90) {
  test::write_bytes(path, encode_jpeg(test::photo_like(width, height, seed), quality));
}

// Turns the outcome of a call into text that one comparison can check: a fixed marker for a failed
// authentication, the message for another Error, or "<no error>". Any exception outside these
// types passes through to the test framework and fails the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const AuthenticationFailure&) {
    return "<authentication failure>";
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// Each test gets its own data directory, registry and client object, but the service and Alice's
// account are shared by the whole run. Local rows and files therefore start empty while the
// service may already hold Twins from other tests. A test that counts what a restore brings back
// must sign up an account of its own.
class ProtectTest : public ::testing::Test {
 protected:
  // The registry and the client both take their address and key from the shared service. The
  // registration counts checked in the tests belong to this test's own session.
  void SetUp() override {
    cfg_ = config_for_data_dir(tmp_.path() / "data", cloud().url(), cloud().key());
    registry_ = std::make_unique<Registry>(cfg_);
    me_ = cloud().client(g_env->alice_token());
  }

  test::DevCloud& cloud() { return g_env->cloud(); }
  CloudClient* client() { return me_.client.get(); }
  Registry& registry() { return *registry_; }
  fs::path twins() const { return cfg_.twins_dir; }
  std::vector<std::string> twins_listing() const { return listing(cfg_.twins_dir); }
  // Counts rows in the local registry only; a Twin may be known to the service and have no row
  // here.
  std::size_t rows() { return registry_->list_assets().size(); }

  // protect, checking that the source is left exactly as it was whatever happens.
  ProtectResult protect(const fs::path& source, CloudClient* with = nullptr,
                        std::string_view password = kPassword) {
    const SourceState before = state_of(source);
    // The comparison sits in a destructor so that it runs both when protect returns and when it
    // throws. The guard holds references to the two locals, which outlive it.
    struct Check {
      const fs::path& source;
      const SourceState& before;
      ~Check() { expect_unchanged(source, before); }
    } check{source, before};
    // A null client means the test's own client here. A test that needs protect to receive no
    // client must call the registry directly.
    return registry_->protect(source, password, with ? with : client());
  }
  std::string protect_error(const fs::path& source, CloudClient* with = nullptr,
                            std::string_view password = kPassword) {
    return error_of([&] { protect(source, with, password); });
  }
  void on_step(std::function<void(ProtectStep, std::string_view)> hook) {
    RegistryTestSeam::on_step(*registry_, std::move(hook));
  }
  // Runs `act` as `step` of protect begins, with the Twin ID drawn by then (also kept in
  // drawn_); every later protect does the same until on_step(nullptr).
  void at_step(ProtectStep step, std::function<void(const std::string& twin_id)> act) {
    // The hook is called for each step and lets only the chosen one through. The ID is copied into
    // drawn_ first, so it stays usable after the call and even when the action throws.
    on_step([this, step, act = std::move(act)](ProtectStep reached, std::string_view twin_id) {
      if (reached != step) return;
      drawn_ = std::string(twin_id);
      act(drawn_);
    });
  }
  // Reopens the registry over the same data directory.
  void reopen() {
    // The old registry is destroyed before the new one is built; a plain assignment would build
    // the new one first and have both open on the same files. A hook set on the old one goes with
    // it.
    registry_.reset();
    registry_ = std::make_unique<Registry>(cfg_);
  }

  // Declared first so that it is destroyed last: the registry is closed before its directory is
  // removed.
  TempDir tmp_;
  Config cfg_;
  std::unique_ptr<Registry> registry_;
  test::SignedInClient me_;
  std::string drawn_;
};

Json manifest_at(const fs::path& path) { return read_manifest_file(path); }

// ---- Twin IDs -----------------------------------------------------------------------------

TEST(TwinId, VersionFourUuidDigitsFromTheSecureSource) {
  std::set<std::string> seen;
  std::set<char> variant_digits;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_twin_id();
    // "LM-", then 20 upper-case hex digits of which the 13th is the version, 4, and the 17th
    // the variant, one of 8, 9, A, B.
    ASSERT_TRUE(is_twin_id_text(id)) << id;
    // The offset 3 skips "LM-", so index 15 is the 13th hex digit.
    EXPECT_EQ(id[3 + 12], '4') << id;
    variant_digits.insert(id[3 + 16]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  // Each of the four digits should turn up in about 500 of the 2000 IDs, so a missing one points
  // to a wrong variant and not to chance.
  EXPECT_EQ(variant_digits, (std::set<char>{'8', '9', 'A', 'B'}));
  // Each text breaks one rule: lower-case digits, 19 digits, 21 digits, a lower-case prefix, a
  // letter beyond F, and another prefix.
  for (const char* text : {"LM-0123456789abcdef0123", "LM-0123456789ABCDEF012", "LM-0123456789ABCDEF01234",
                           "lm-0123456789ABCDEF0123", "LM-0123456789ABCDEF012G", "XX-0123456789ABCDEF0123"}) {
    EXPECT_FALSE(is_twin_id_text(text)) << text;
  }
  // The 13th digit here is C and the 17th is 0, yet the text is accepted: the check covers prefix,
  // length and alphabet, not the UUID version or variant.
  EXPECT_TRUE(is_twin_id_text("LM-0123456789ABCDEF0123"));
}

// ---- A registered image Twin --------------------------------------------------------------

TEST_F(ProtectTest, ImageTwinIsRegisteredWithEveryMemberAndTheExactExpectedBytes) {
  // The name has a space and an upper-case extension on purpose. The manifest must keep it as it
  // is, while the Twin is named after its ID and gets ".jpg".
  const fs::path source = tmp_ / "Holiday Photo.JPG";
  write_photo_jpeg(source, 1024, 768, 11);
  const ProtectResult result = protect(source);

  ASSERT_TRUE(is_twin_id_text(result.twin_id)) << result.twin_id;
  EXPECT_EQ(result.twin_path, twins() / (result.twin_id + ".jpg"));
  EXPECT_EQ(result.manifest_path, twins() / (result.twin_id + ".manifest.json"));
  EXPECT_EQ(twins_listing(), (std::vector<std::string>{result.twin_id + ".jpg",
                                                        result.twin_id + ".manifest.json"}));
  EXPECT_TRUE(fs::is_regular_file(cfg_.keys_path));

  // The Twin is the normalised source, marked with the payload of this ID and commitment and
  // saved at quality 95 with the library's own chroma handling: the same bytes again.
  const RgbImage normalised = decode_image(source, true);
  // The commitment is taken over the decoded pixels. The digest of the source file is a separate
  // member, original_file_sha256, checked further down.
  const std::string commitment = asset_commitment(normalised);
  const Json policy = default_usage_policy();
  // The Twin ID is passed twice, once as part of the payload and once to the embedding itself, and
  // both must be the ID that protect drew.
  const RgbImage marked = embed_watermark(
      normalised, build_watermark_payload(result.twin_id, commitment, policy), result.twin_id);
  // Wrapped in EXPECT_TRUE so that a mismatch does not print two whole JPEG files.
  EXPECT_TRUE(test::read_file(result.twin_path) ==
              to_string(encode_jpeg(marked, 95, JpegChroma::LibraryDefault)));

  const Json manifest = manifest_at(result.manifest_path);
  EXPECT_TRUE(verify_manifest(manifest));
  std::vector<std::string> members;
  for (const auto& [name, value] : manifest.as_object()) members.push_back(name);
  std::sort(members.begin(), members.end());
  // The list is exact, so a member that is added or dropped fails here. Such a change alters the
  // signed content of each new manifest.
  EXPECT_EQ(members, (std::vector<std::string>{
                         "asset_commitment", "created_utc", "fingerprint", "format",
                         "media_type", "original_file_sha256", "policy", "public_key",
                         "regional_fingerprints", "signature", "source_name", "twin_extension",
                         "twin_fingerprint", "twin_id", "twin_integrity", "twin_sha256",
                         "version", "watermark_embedded", "watermark_scheme"}));
  EXPECT_EQ(manifest.at("twin_id"), Json(result.twin_id));
  EXPECT_EQ(manifest.at("asset_commitment"), Json(commitment));
  EXPECT_EQ(manifest.at("fingerprint"), fingerprints(normalised));
  // The result handed to the caller and the signed manifest must carry the same fingerprint.
  EXPECT_EQ(manifest.at("fingerprint"), result.fingerprint);
  EXPECT_EQ(manifest.at("policy"), policy);
  EXPECT_EQ(manifest.at("media_type"), Json("image"));
  EXPECT_EQ(manifest.at("source_name"), Json("Holiday Photo.JPG"));
  EXPECT_EQ(manifest.at("original_file_sha256"), Json(sha256_file(source)));
  EXPECT_EQ(manifest.at("twin_sha256"), Json(sha256_file(result.twin_path)));
  EXPECT_EQ(manifest.at("twin_extension"), Json(".jpg"));
  EXPECT_EQ(manifest.at("watermark_embedded"), Json(true));
  EXPECT_EQ(manifest.at("watermark_scheme"), Json("Lumitra-DCT-v5-independent-ID"));
  // Opening the key again with the same password must give the key pair that signed this manifest.
  EXPECT_EQ(manifest.at("public_key"), Json(b64e(public_key_bytes(registry()._keys(kPassword).public_key))));
  // The evidence of the Twin describes the JPEG as saved and decoded again.
  const RgbImage twin = decode_image(result.twin_path);
  EXPECT_EQ(manifest.at("twin_fingerprint"), fingerprints(twin));
  EXPECT_EQ(manifest.at("twin_integrity").at("exact_rgb_sha256"), Json(asset_commitment(twin)));
  EXPECT_EQ(manifest.at("regional_fingerprints").as_object().size(), 15u);
  // The mark is read from the decoded JPEG, so this also shows that it survives the compression.
  const std::optional<WatermarkData> read = extract_watermark(twin);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->twin_id, result.twin_id);
  EXPECT_EQ(read->asset_commitment, Json(commitment));

  // Registered: a row whose receipt binds this manifest and the account.
  const std::optional<AssetView> row = registry().get_asset(result.twin_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->manifest_path, result.manifest_path.string());
  EXPECT_EQ(row->twin_path, result.twin_path.string());
  EXPECT_EQ(row->source_name, "Holiday Photo.JPG");
  const Json receipt = parse_json(row->receipt_json);
  // The receipt is parsed from the stored row, so what is verified is the text kept in the
  // database and not an object still in memory.
  EXPECT_TRUE(client()->verify_receipt(manifest, receipt));
  EXPECT_EQ(receipt.at("account_id"), client()->account_id());
}

TEST_F(ProtectTest, TwinJpegAsAnIndependentDecoderSeesIt) {
  const fs::path source = tmp_ / "photo.png";
  test::write_bytes(source, encode_png(test::photo_like(800, 800, 12)));
  const ProtectResult result = protect(source);
  // Baseline, full-resolution chroma (sampling 0 is 4:4:4), the quantisation tables of
  // quality 95, no EXIF and no colour profile.
  const test::ProcessResult pillow = test::run_python_code(R"(
import io, sys
from PIL import Image, JpegImagePlugin
im = Image.open(sys.argv[1])
ref = io.BytesIO()
Image.new('RGB', (16, 16)).save(ref, 'JPEG', quality=95)
q95 = Image.open(io.BytesIO(ref.getvalue())).quantization
print(im.format, im.size[0], im.size[1], JpegImagePlugin.get_sampling(im),
      bool(im.info.get('progressive') or im.info.get('progression')),
      'exif' in im.info, 'icc_profile' in im.info, im.quantization == q95)
)", {result.twin_path.string()});
  // The printed fields are, in order, format, width, height, chroma sampling, progressive, EXIF
  // present, colour profile present, and whether the quantisation tables equal those Pillow writes
  // at quality 95.
  EXPECT_EQ(pillow.out, "JPEG 800 800 0 False False False True\n") << pillow.err;
}

TEST_F(ProtectTest, NamesAndExtensions) {
  // An upper-case PNG gives a ".jpg" Twin; an upper-case MP4 keeps its extension, lower-cased.
  const fs::path png = tmp_ / "SHOT.PNG";
  test::write_bytes(png, encode_png(test::photo_like(720, 720, 13)));
  const ProtectResult image = protect(png);
  EXPECT_EQ(image.twin_path.extension(), ".jpg");
  EXPECT_EQ(manifest_at(image.manifest_path).at("twin_extension"), Json(".jpg"));

  const fs::path video = tmp_ / "CLIP.MP4";
  test::VideoRecipe recipe;
  recipe.encoder = test::h264();
  test::make_video(video, recipe);
  const ProtectResult clip = protect(video);
  EXPECT_EQ(clip.twin_path, twins() / (clip.twin_id + ".mp4"));
  EXPECT_EQ(manifest_at(clip.manifest_path).at("twin_extension"), Json(".mp4"));

  // A name that is not valid UTF-8 keeps its valid characters; each stray byte becomes U+FFFD.
  const fs::path odd = tmp_ / std::string("caf\xE9 \xFF.jpg");
  write_photo_jpeg(odd, 720, 720, 14);
  const ProtectResult named = protect(odd);
  const Json manifest = manifest_at(named.manifest_path);
  EXPECT_TRUE(verify_manifest(manifest));
  // 0xE9 would open a three-byte UTF-8 sequence, but a space follows, so that byte alone is
  // replaced and the space survives. 0xFF cannot occur in UTF-8 at all.
  EXPECT_EQ(manifest.at("source_name"), Json("caf\xEF\xBF\xBD \xEF\xBF\xBD.jpg"));
  // The row must hold the cleaned name too, so the registry and the signed manifest agree.
  EXPECT_EQ(registry().get_asset(named.twin_id)->source_name,
            manifest.at("source_name").as_string());
}

TEST_F(ProtectTest, VideoTwinIsAnExactPrivateCopy) {
  const fs::path video = tmp_ / "clip.mov";
  test::VideoRecipe recipe;
  recipe.frames = 12;
  recipe.encoder = test::mpeg4();
  test::make_video(video, recipe);
  const ProtectResult result = protect(video);
  EXPECT_EQ(result.fingerprint, Json(JsonObject{}));
  EXPECT_EQ(test::read_file(result.twin_path), test::read_file(video));
  // Permission bits are compared exactly: read and write for the owner and nothing for group or
  // others, whatever the source file had.
  EXPECT_EQ(fs::status(result.twin_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const Json manifest = manifest_at(result.manifest_path);
  EXPECT_TRUE(verify_manifest(manifest));
  // For a video these members are absent, not null, so code that reads manifests has to look them
  // up with find.
  EXPECT_EQ(manifest.find("twin_integrity"), nullptr);
  EXPECT_EQ(manifest.find("twin_fingerprint"), nullptr);
  EXPECT_EQ(manifest.at("fingerprint"), Json(JsonObject{}));
  // A video is copied and not decoded into marked pixels, so its commitment is the digest of the
  // file and equals the digest of the Twin.
  EXPECT_EQ(manifest.at("asset_commitment"), Json(sha256_file(video)));
  EXPECT_EQ(manifest.at("twin_sha256"), Json(sha256_file(video)));
  EXPECT_EQ(manifest.at("watermark_embedded"), Json(false));
  EXPECT_EQ(manifest.at("media_type"), Json("video"));
  // The clip has 12 frames and each of them is sampled.
  EXPECT_EQ(manifest.at("video_reference").at("sampled_frames").as_array().size(), 12u);
  EXPECT_TRUE(registry().get_asset(result.twin_id));
}

// ---- Normalisation ------------------------------------------------------------------------

// A cheap source of a given size: smooth gradients, so large sizes encode quickly.
RgbImage gradient(int width, int height) {
  RgbImage image(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image.row(y);
    for (int x = 0; x < width; ++x) {
      // The products stay well within int: for a width of 8192 the largest is 8191 * 255, which
      // gives a red value of 254. Blue wraps every 256 steps along the diagonal.
      row[3 * x] = static_cast<std::uint8_t>(x * 255 / width);
      row[3 * x + 1] = static_cast<std::uint8_t>(y * 255 / height);
      row[3 * x + 2] = static_cast<std::uint8_t>((x + y) & 0xFF);
    }
  }
  return image;
}

// Writes `image` as a JPEG whose EXIF orientation tag is `orientation`.
void write_oriented_jpeg(const fs::path& path, const RgbImage& image, int orientation) {
  // The PNG is a temporary hand-over to Pillow beside the target, deleted once the JPEG exists.
  const fs::path png = path.string() + ".png";
  test::write_bytes(png, encode_png(image));
  // Pillow stores the pixels as they are and only writes the tag, so turning the picture is left
  // to whoever reads the file.
  const test::ProcessResult made = test::run_python_code(R"(
import sys
from PIL import Image
exif = Image.Exif()
exif[0x0112] = int(sys.argv[3])
Image.open(sys.argv[1]).save(sys.argv[2], 'JPEG', quality=90, exif=exif)
)", {png.string(), path.string(), std::to_string(orientation)});
  // A fatal check in a helper leaves only the helper; the calling test goes on and fails later on
  // the missing file.
  ASSERT_EQ(made.exit_code, 0) << made.err;
  fs::remove(png);
}

TEST_F(ProtectTest, UprightThenAtMost4096WithHalvesToEven) {
  struct Case {
    const char* name;
    int width, height, orientation, twin_width, twin_height;
  };
  // The long side is brought down to 4096 and the short side follows. At 8192 wide the factor is
  // one half, which yields the exact halves that show the rounding rule. The last case turns 5000
  // x 900 into 900 x 5000, and 900 * 4096 / 5000 = 737.28 gives 737.
  const Case cases[] = {
      {"halves_down.jpg", 8192, 1001, 1, 4096, 500},  // 500.5 goes to the even neighbour
      {"halves_up.jpg", 8192, 1003, 1, 4096, 502},    // and 501.5 too
      {"exact.jpg", 1200, 4096, 1, 1200, 4096},       // nothing to do
      {"small.jpg", 900, 720, 1, 900, 720},      // never enlarged
      {"turned.jpg", 1200, 900, 6, 900, 1200},   // a quarter turn
      {"turned_and_reduced.jpg", 5000, 900, 6, 737, 4096},  // turned first: 900 * 0.8192
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = tmp_ / c.name;
    // Orientation 1 means upright, so these sources need no tag and skip the slower trip through
    // Python.
    if (c.orientation == 1) {
      test::write_bytes(source, encode_jpeg(gradient(c.width, c.height), 85));
    } else {
      write_oriented_jpeg(source, gradient(c.width, c.height), c.orientation);
    }
    const std::string twin_id = new_twin_id();
    const SourceState before = state_of(source);
    // Calls the media step on its own. It takes the Twin ID and policy as arguments and needs no
    // client, so eight-thousand-pixel sources are not registered just to check their sizes.
    const TwinMedia media = registry()._create_media(source, twin_id, default_usage_policy());
    expect_unchanged(source, before);
    EXPECT_EQ(media.media_type, "image");
    const ImageSize size = read_image_size(media.twin_path);
    EXPECT_EQ(size.width, c.twin_width);
    EXPECT_EQ(size.height, c.twin_height);
    // The source's evidence describes the same normalised size.
    EXPECT_EQ(media.evidence.fingerprint.at("width"), Json(c.twin_width));
    EXPECT_EQ(media.evidence.twin_integrity->at("source_height"), Json(c.twin_height));
    if (c.orientation != 1) {
      // Turned before anything else: the Twin's pixels stand upright.
      const RgbImage upright = decode_image(source, true);
      const RgbImage twin = decode_image(media.twin_path);
      // Fingerprints are compared only when both widths agree, which leaves out a Twin whose size
      // differs from the upright source.
      if (upright.width == twin.width) {
        EXPECT_GT(similarity(fingerprints(upright), fingerprints(twin)), 0.9);
      }
    }
  }
}

// A PNG whose header claims width x height and whose data is nowhere near that.
Bytes png_claiming(int width, int height) {
  // Starts from a valid 10 x 10 PNG, so that apart from the claimed size the file is well formed.
  Bytes png = encode_png(test::photo_like(10, 10, 1));
  // IHDR: length (4), "IHDR" (4), width (4) at offset 16, height (4) at 20, CRC after 13 bytes.
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    // PNG numbers are big-endian: shifts of 24, 16, 8 and 0 write the highest byte first.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(16, static_cast<std::uint32_t>(width));
  put32(20, static_cast<std::uint32_t>(height));
  // The CRC covers the chunk type and its 13 data bytes, 17 bytes from offset 12, so it ends up at
  // offset 29. It has to be computed after both sizes are written, or the header would be rejected
  // as corrupt before its size counts.
  put32(29, static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17)));
  return png;
}

TEST_F(ProtectTest, PixelLimitIsJudgedFromTheHeaderAndLeavesNothing) {
  // The first two shapes have the same pixel count with the sides swapped. The third has
  // 40,000,000,000 pixels, a product that does not fit in 32 bits.
  for (auto [width, height] : {std::pair{754717, 53}, {53, 754717}, {200000, 200000}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const fs::path source = tmp_ / "huge.png";
    test::write_bytes(source, png_claiming(width, height));  // 40,000,001 pixels and more
    EXPECT_EQ(protect_error(source), "Image pixel limit exceeded");
    EXPECT_TRUE(twins_listing().empty());
    EXPECT_EQ(rows(), 0u);
  }
}

// ---- Failures before and while the Twin file is made ---------------------------------------

TEST_F(ProtectTest, PreconditionsFailBeforeAnythingIsWritten) {
  const fs::path photo = tmp_ / "photo.jpg";
  write_photo_jpeg(photo, 720, 720, 21);
  fs::create_directory(tmp_ / "folder");
  // Opening a FIFO for reading blocks until a writer comes, so protect has to turn it down by file
  // type. A failure here would show as a hanging test.
  ASSERT_EQ(::mkfifo((tmp_ / "pipe.jpg").c_str(), 0600), 0);
  // The link has an image extension but leads to a device, so the extension or the mere existence
  // of the path is not enough to accept it.
  fs::create_symlink("/dev/null", tmp_ / "device.jpg");
  const std::string missing = (tmp_ / "missing.jpg").string();
  struct Case {
    const char* what;
    fs::path source;
    bool with_client;
    const char* password;
    std::string message;
  };
  // Each row breaks a single precondition and keeps the rest valid, so the message can be tied to
  // it. For an unusable path the message is the path itself.
  const Case cases[] = {
      {"no client", photo, false, kPassword, "Connect to Lumitra cloud to register a Twin"},
      {"missing", missing, true, kPassword, missing},
      {"directory", tmp_ / "folder", true, kPassword, (tmp_ / "folder").string()},
      {"pipe", tmp_ / "pipe.jpg", true, kPassword, (tmp_ / "pipe.jpg").string()},
      {"link to a device", tmp_ / "device.jpg", true, kPassword, (tmp_ / "device.jpg").string()},
      {"empty password", photo, true, "", "Signing-key password required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloudClient* with = c.with_client ? client() : nullptr;
    const SourceState before = state_of(c.source);
    try {
      // Goes straight to the registry because the fixture's helper would replace a null client
      // with its own.
      registry().protect(c.source, c.password, with);
      ADD_FAILURE() << "no error";
    } catch (const MissingFile& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    expect_unchanged(c.source, before);
    EXPECT_TRUE(twins_listing().empty());
    // No row may create the signing key, not even those that pass a usable password.
    EXPECT_FALSE(fs::exists(cfg_.keys_path));
  }
  // Checked once after the loop: none of the rows reached the point of sending a registration.
  EXPECT_EQ(me_.session->registrations, 0);
}

TEST_F(ProtectTest, AccountRefreshOrSigningKeyFailureLeavesNoTwin) {
  const fs::path photo = tmp_ / "photo.jpg";
  write_photo_jpeg(photo, 720, 720, 22);
  // The connection is missing from the start here, so the account refresh fails, and it does so
  // before a key file is created.
  me_.session->offline = true;
  EXPECT_EQ(protect_error(photo),
            "Lumitra server is unreachable. New registrations and manual verifications require a "
            "connection.");
  EXPECT_FALSE(fs::exists(cfg_.keys_path));
  me_.session->offline = false;

  registry()._keys(kPassword);  // the key file exists; another password cannot open it
  const std::string key_file = test::read_file(cfg_.keys_path);
  EXPECT_EQ(protect_error(photo, nullptr, "another password"), "<authentication failure>");
  // A wrong password must leave the key file byte for byte as it was; replacing it would lose the
  // key behind existing manifests.
  EXPECT_EQ(test::read_file(cfg_.keys_path), key_file);
  EXPECT_TRUE(twins_listing().empty());
  EXPECT_EQ(me_.session->registrations, 0);
}

TEST_F(ProtectTest, SourcesThatCannotBecomeTwinsGiveClearErrorsAndLeaveNothing) {
  const Bytes jpeg = encode_jpeg(test::photo_like(900, 700, 23), 90);
  // Keeps the first half of a valid JPEG, so the header is intact and the failure comes from the
  // missing image data.
  const Bytes truncated(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
  struct Case {
    const char* name;
    Bytes content;
    const char* message_start;
  };
  // Only the start of each message is compared, since the decoder may add details. The last source
  // decodes well and fails later, when the payload does not fit.
  const Case cases[] = {
      {"empty.jpg", {}, "Unable to decode image"},
      {"truncated.jpg", truncated, "Unable to decode image"},
      {"lying.png", png_claiming(1200, 900), "Unable to decode image"},
      {"garbage.jpg", test::random_bytes(5000, 7), "Unable to decode image"},
      {"too_small.png", encode_png(test::photo_like(640, 480, 24)),
       "Image is too small for watermark payload. Need 6528 blocks but only 3644 are available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = tmp_ / c.name;
    test::write_bytes(source, c.content);
    const std::string message = protect_error(source);
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected text.
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    EXPECT_TRUE(twins_listing().empty());
  }
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(me_.session->registrations, 0);
}

// What each failing step leaves in the twins directory; the Twin ID is known only once drawn.
TEST_F(ProtectTest, EachFailingStepLeavesWhatItShould) {
  const fs::path photo = tmp_ / "photo.jpg";
  write_photo_jpeg(photo, 720, 720, 25);
  struct Case {
    const char* what;
    ProtectStep step;
    std::function<void(const std::string& twin_id)> act;  // at the start of `step`
    bool twin_left;
    bool manifest_left;
  };
  auto fail = [](const std::string&) { throw OperationError("injected failure"); };
  // Kept outside the table so that the limit set inside a hook is still in force when the hook
  // returns and protect goes on to write.
  std::unique_ptr<test::FileSizeLimit> limit;
  const Case cases[] = {
      {"embedding", ProtectStep::Embed, fail, false, false},
      // The encoder's file is cut short by the file-size limit and removed again.
      {"saving the Twin", ProtectStep::SaveTwin,
       [&](const std::string&) { limit = std::make_unique<test::FileSizeLimit>(4096); }, false, false},
      {"decoding the saved Twin", ProtectStep::TwinEvidence, fail, true, false},
      {"building or signing the manifest", ProtectStep::Manifest, fail, true, false},
      // A manifest file cut short is never left behind for a sync to trip over.
      {"writing the manifest file", ProtectStep::ManifestFile,
       [&](const std::string&) { limit = std::make_unique<test::FileSizeLimit>(4096); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that the check after protect proves this run reached the step, and not an earlier
    // one.
    drawn_.clear();
    at_step(c.step, c.act);
    EXPECT_NE(protect_error(photo), "<no error>");
    // Lifted before anything else is written, or later files would be cut short as well.
    limit.reset();
    ASSERT_FALSE(drawn_.empty());
    std::vector<std::string> expected;
    if (c.twin_left) expected.push_back(drawn_ + ".jpg");
    if (c.manifest_left) expected.push_back(drawn_ + ".manifest.json");
    EXPECT_EQ(twins_listing(), expected);
    // The next row draws a new ID and expects only its own files, so leftovers are removed here.
    for (const std::string& name : expected) fs::remove(twins() / name);
  }
  on_step(nullptr);
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(me_.session->registrations, 0);
}

TEST_F(ProtectTest, VideoFailuresLeaveNothingOrAnOrphanCopy) {
  const fs::path not_video = tmp_ / "noise.mp4";
  test::write_bytes(not_video, test::random_bytes(20000, 26));
  EXPECT_EQ(protect_error(not_video), "Video cannot be decoded by local OpenCV/FFmpeg");
  EXPECT_TRUE(twins_listing().empty());

  const fs::path video = tmp_ / "clip.mkv";
  test::VideoRecipe recipe;
  recipe.encoder = test::ffv1();
  test::make_video(video, recipe);
  // The copy fails: a stale temporary holds its name. It is removed, and nothing stays.
  at_step(ProtectStep::VideoCopy, [&](const std::string& twin_id) {
    // The temporary's name contains the Twin ID, so the obstacle can be planted only once the ID
    // is drawn, as the copy step begins.
    test::write_file(twins() / (twin_id + ".mkv.incomplete"), "stale");
  });
  EXPECT_NE(protect_error(video), "<no error>");
  EXPECT_TRUE(twins_listing().empty());

  // The source digest after the copy fails: the copy stays as an orphan Twin file.
  at_step(ProtectStep::VideoCommitment,
          [](const std::string&) { throw SystemError("injected read failure"); });
  EXPECT_EQ(protect_error(video), "injected read failure");
  // The copy is already complete under its final name when the digest fails, so only the Twin file
  // remains, with no manifest and no row.
  EXPECT_EQ(twins_listing(), std::vector<std::string>{drawn_ + ".mkv"});
  EXPECT_EQ(rows(), 0u);
}

// ---- Registration failures: pending Twins and pending sync -------------------------------------

TEST_F(ProtectTest, NoConnectionAtRegistrationLeavesAPendingTwinThatSyncRegistersOnce) {
  const fs::path photo = tmp_ / "photo.jpg";
  write_photo_jpeg(photo, 720, 720, 31);
  // The connection is cut at the last moment: the account refresh has already succeeded, so the
  // Twin and its signed manifest are both on disk by then.
  at_step(ProtectStep::Register, [&](const std::string&) { me_.session->offline = true; });
  EXPECT_EQ(protect_error(photo).rfind("Lumitra server is unreachable", 0), 0u);
  on_step(nullptr);
  const std::string drawn = drawn_;
  EXPECT_EQ(twins_listing(), (std::vector<std::string>{drawn + ".jpg", drawn + ".manifest.json"}));
  EXPECT_EQ(rows(), 0u);

  // Still offline: it stays pending.
  EXPECT_EQ(registry().sync_pending(*client()), 0);
  EXPECT_EQ(rows(), 0u);

  me_.session->offline = false;
  EXPECT_EQ(registry().sync_pending(*client()), 1);
  const std::optional<AssetView> row = registry().get_asset(drawn);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->twin_path, (twins() / (drawn + ".jpg")).string());
  // The Twin has a row now, so this sync finds nothing to send.
  EXPECT_EQ(registry().sync_pending(*client()), 0);
  // One registration in all: attempts made while offline do not count, and the repeated sync sent
  // nothing.
  EXPECT_EQ(me_.session->registrations, 1);
}

TEST_F(ProtectTest, RefusedRegistrationOrAFailingReceiptLeavesAPendingTwin) {
  const fs::path photo = tmp_ / "photo.jpg";
  write_photo_jpeg(photo, 720, 720, 32);

  // An HTTP error: the session ends on the service between the account refresh and the
  // registration.
  test::SignedInClient session = cloud().client();
  // Signs in for a session of its own. Logging out with the shared token would break the tests
  // that run later.
  session.client->login(kAlice, kAlicePassword);
  at_step(ProtectStep::Register, [&](const std::string&) {
    // A second, temporary client with the same token ends the session on the service. The first
    // client still holds the token and learns of it only when the registration is answered with
    // 401.
    CloudClient(cloud().policy(), cloud().url(), session.client->token(), cloud().key()).logout();
  });
  try {
    protect(photo, session.client.get());
    ADD_FAILURE() << "no error";
  } catch (const CloudHTTPError& e) {
    EXPECT_EQ(e.status_code(), 401);
  }
  on_step(nullptr);

  // A receipt that fails: the client pins another server key.
  test::SignedInClient wrong_key =
      cloud().client(g_env->alice_token(), b64e(public_key_bytes(generate_ed25519_keypair().public_key)));
  EXPECT_EQ(protect_error(photo, wrong_key.client.get()),
            "Registration receipt is not authentic or does not match the Twin");

  EXPECT_EQ(twins_listing().size(), 4u);  // two pending Twins
  EXPECT_EQ(rows(), 0u);
  // The two Twins differ on the service: the first was refused, while the second was accepted and
  // only its receipt failed the check. Sending both again with a valid session and the right key
  // completes them.
  EXPECT_EQ(registry().sync_pending(*client()), 2);
  EXPECT_EQ(rows(), 2u);
}

TEST_F(ProtectTest, APendingTwinWhoseIdWasTakenIsReportedMarkedAndNotSentAgain) {
  const fs::path photo = tmp_ / "photo.jpg";
  write_photo_jpeg(photo, 720, 720, 35);
  std::vector<std::string> pending;
  // Keeps each ID as it is drawn, because drawn_ holds only the latest. Going offline here leaves
  // the Twin with its files but without a registration.
  at_step(ProtectStep::Register, [&](const std::string& twin_id) {
    pending.push_back(twin_id);
    me_.session->offline = true;
  });
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(protect_error(photo), "<no error>");
    // Back online for the next round, whose account refresh at the start would otherwise fail
    // before an ID is drawn.
    me_.session->offline = false;
  }
  on_step(nullptr);
  ASSERT_EQ(pending.size(), 2u);
  // Reports are expected in ID order, so sorting makes pending[0] the first entry in them.
  std::sort(pending.begin(), pending.end());

  // Someone else reads the first Twin ID (a published Twin carries it) and registers it first.
  test::SignedInClient mallory = cloud().sign_up("mallory@example.com");
  const Ed25519KeyPair theirs = generate_ed25519_keypair();
  // Same Twin ID, but another key and a placeholder commitment, so the service sees a different
  // manifest and not a repeat of the pending one.
  Json taken = create_signed_manifest(pending[0], std::string(64, 'c'), JsonObject{}, theirs.private_key);
  mallory.client->register_manifest(taken);

  // Offline: both stay pending, neither is marked.
  me_.session->offline = true;
  PendingSyncReport report = registry().sync_pending_report(*client());
  // No connection says nothing about the ID itself, so both Twins land in failed, which is tried
  // again, and not in refused, which is final.
  EXPECT_EQ(report.registered, 0);
  EXPECT_TRUE(report.refused.empty());
  ASSERT_EQ(report.failed.size(), 2u);
  EXPECT_EQ(report.failed[0].twin_id, pending[0]);
  EXPECT_EQ(report.failed[0].source_name, "photo.jpg");
  EXPECT_EQ(report.failed[0].reason.rfind("Lumitra server is unreachable", 0), 0u);
  me_.session->offline = false;

  // Online: the second registers; the first is refused for good and said so.
  const int sent_before = me_.session->registrations;
  report = registry().sync_pending_report(*client());
  EXPECT_EQ(report.registered, 1);
  EXPECT_TRUE(report.failed.empty());
  ASSERT_EQ(report.refused.size(), 1u);
  EXPECT_EQ(report.refused[0].twin_id, pending[0]);
  EXPECT_NE(report.refused[0].reason.find("HTTP 409"), std::string::npos) << report.refused[0].reason;
  // One Twin remains: none failed and one was refused.
  EXPECT_EQ(report.remaining(), 1);
  // The refused manifest was sent too, so both attempts count.
  EXPECT_EQ(me_.session->registrations - sent_before, 2);
  EXPECT_FALSE(registry().get_asset(pending[0]));
  EXPECT_TRUE(registry().get_asset(pending[1]));

  // Later syncs report it again without sending it; its files stay.
  report = registry().sync_pending_report(*client());
  EXPECT_EQ(report.registered, 0);
  ASSERT_EQ(report.refused.size(), 1u);
  EXPECT_EQ(report.refused[0].reason.find("HTTP 409") != std::string::npos, true);
  // The count has not moved since the previous sync: the stored refusal is reported without
  // contacting the service about that Twin again.
  EXPECT_EQ(me_.session->registrations - sent_before, 2);
  EXPECT_EQ(registry().sync_pending(*client()), 0);
  EXPECT_TRUE(fs::is_regular_file(twins() / (pending[0] + ".manifest.json")));
  // The mark lives in a side table; the registry's own table is as before.
  EXPECT_EQ(std::get<std::int64_t>(registry().db().query_value(
                "SELECT COUNT(*) FROM refused_registrations")),
            1);
}

TEST_F(ProtectTest, FailedInsertLeavesATwinRegisteredWithoutARow) {
  const fs::path photo = tmp_ / "photo.jpg";
  write_photo_jpeg(photo, 720, 720, 33);
  // Makes the connection read-only just before the row is inserted. The service has already
  // accepted the Twin, so only the local write fails.
  at_step(ProtectStep::Insert,
          [&](const std::string&) { registry().db().exec("PRAGMA query_only=1"); });
  EXPECT_THROW(protect(photo), DatabaseError);
  on_step(nullptr);
  const std::string drawn = drawn_;
  // The setting belongs to the registry's own connection and would also block the insert of the
  // sync below.
  registry().db().exec("PRAGMA query_only=0");
  EXPECT_EQ(twins_listing(), (std::vector<std::string>{drawn + ".jpg", drawn + ".manifest.json"}));
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(me_.session->registrations, 1);

  // The service already holds it: a sync sends it again and gets the same receipt back.
  EXPECT_EQ(registry().sync_pending(*client()), 1);
  // The count includes the repeat, so it rises to 2 although the service keeps a single
  // registration.
  EXPECT_EQ(me_.session->registrations, 2);
  EXPECT_TRUE(registry().get_asset(drawn));
}

TEST_F(ProtectTest, SyncSkipsEditedTwinsAndAnythingMalformed) {
  const fs::path photo = tmp_ / "photo.jpg";
  write_photo_jpeg(photo, 720, 720, 34);
  std::vector<std::string> pending;
  at_step(ProtectStep::Register, [&](const std::string& twin_id) {
    pending.push_back(twin_id);
    me_.session->offline = true;
  });
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(protect_error(photo), "<no error>");
    me_.session->offline = false;
  }
  on_step(nullptr);
  ASSERT_EQ(pending.size(), 3u);
  // The three Twins get different treatment below: the first has its image edited, the second is
  // left alone, and the third gets another manifest.
  std::sort(pending.begin(), pending.end());

  // Pending Twins and no connection: nothing registered, all still pending.
  me_.session->offline = true;
  EXPECT_EQ(registry().sync_pending(*client()), 0);
  me_.session->offline = false;
  EXPECT_EQ(rows(), 0u);

  // The first Twin file is edited after its manifest was signed: it is never sent.
  {
    std::string bytes = test::read_file(twins() / (pending[0] + ".jpg"));
    // Flipping a single bit is enough: the file no longer matches the twin_sha256 in its signed
    // manifest.
    bytes[bytes.size() / 2] ^= 0x01;
    test::write_file(twins() / (pending[0] + ".jpg"), bytes);
  }
  // The third one's manifest names a Twin extension that leaves the directory.
  {
    Json manifest = manifest_at(twins() / (pending[2] + ".manifest.json"));
    manifest.as_object().set("twin_extension", "/../../photo.jpg");
    fs::remove(twins() / (pending[2] + ".manifest.json"));
    // Signed again with the user's own key, so the signature holds and the extension is the only
    // reason left to skip it.
    write_manifest_file(twins() / (pending[2] + ".manifest.json"),
                        sign_manifest(manifest, registry()._keys(kPassword).private_key));
  }
  // Files that only look like manifests.
  test::write_file(twins() / "LM-0000.manifest.json", "{ not json");
  fs::create_directory(twins() / "LM-0001.manifest.json");
  // A sync that opened this FIFO would wait for a writer and hang, so it must look at the file
  // type before reading.
  ASSERT_EQ(::mkfifo((twins() / "LM-0002.manifest.json").c_str(), 0600), 0);
  // Valid JSON but an array, so reading members from it must not be taken for granted.
  test::write_file(twins() / "LM-0003.manifest.json", "[1, 2]");

  const int sent_before = me_.session->registrations;
  EXPECT_EQ(registry().sync_pending(*client()), 1);
  // Only the untouched Twin was sent, so the others were dropped locally and did not reach the
  // service.
  EXPECT_EQ(me_.session->registrations - sent_before, 1);
  EXPECT_FALSE(registry().get_asset(pending[0]));
  EXPECT_TRUE(registry().get_asset(pending[1]));
  EXPECT_FALSE(registry().get_asset(pending[2]));
  EXPECT_EQ(registry().sync_pending(*client()), 0);
}

// ---- A deleted database, and restoring from the service ------------------------------------

TEST_F(ProtectTest, DeletedDatabaseMakesEveryTwinPending) {
  // Needs an account of its own: the restore below returns all Twins of an account, and other
  // tests register theirs under Alice.
  test::SignedInClient bob = cloud().sign_up("bob@example.com");
  const fs::path photo = tmp_ / "photo.jpg";
  write_photo_jpeg(photo, 720, 720, 41);
  const std::string first = protect(photo, bob.client.get()).twin_id;
  // The same photo is protected twice and gives two Twins with different IDs; a repeat is not
  // merged with the first.
  const std::string second = protect(photo, bob.client.get()).twin_id;
  EXPECT_EQ(bob.session->registrations, 2);

  auto delete_database = [&] {
    // The database has to be closed before its files are removed, or the old connection would go
    // on working on deleted files.
    registry_.reset();
    // The write-ahead log and shared-memory file belong to the database and go with it. Removing
    // one that does not exist is not an error.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(cfg_.db_path.string() + suffix);
    reopen();
  };
  delete_database();
  EXPECT_EQ(rows(), 0u);
  EXPECT_EQ(registry().sync_pending(*bob.client), 2);  // each manifest sent again
  // Two registrations from protect and two repeats from the sync.
  EXPECT_EQ(bob.session->registrations, 4);
  EXPECT_TRUE(registry().get_asset(first));
  EXPECT_TRUE(registry().get_asset(second));

  delete_database();
  EXPECT_EQ(registry().restore_from_cloud(*bob.client), 2);  // no manifest sent
  EXPECT_EQ(bob.session->registrations, 4);
  EXPECT_EQ(rows(), 2u);
  // The restore wrote rows for both Twins, so no manifest counts as pending any more.
  EXPECT_EQ(registry().sync_pending(*bob.client), 0);
}

TEST_F(ProtectTest, RestoreIntoAnEmptyDataDirectoryWritesManifestsAndRowsOnly) {
  test::SignedInClient carol = cloud().sign_up("carol@example.com");
  const fs::path photo = tmp_ / "photo.jpg";
  write_photo_jpeg(photo, 720, 720, 42);
  const ProtectResult a = protect(photo, carol.client.get());
  const ProtectResult b = protect(photo, carol.client.get());

  // Stands in for a second computer: same account and service, but no files of the first registry.
  TempDir elsewhere;
  const Config empty = config_for_data_dir(elsewhere / "data", cloud().url(), cloud().key());
  Registry restored(empty);
  EXPECT_EQ(restored.restore_from_cloud(*carol.client), 2);
  // The listing is exact, so it also shows that no Twin image was written. The smaller ID comes
  // first because names are sorted.
  EXPECT_EQ(listing(empty.twins_dir),
            (std::vector<std::string>{std::min(a.twin_id, b.twin_id) + ".manifest.json",
                                      std::max(a.twin_id, b.twin_id) + ".manifest.json"}));
  for (const ProtectResult& r : {a, b}) {
    const fs::path manifest = empty.twins_dir / (r.twin_id + ".manifest.json");
    // The restored manifest has to be the same text byte for byte, not merely equal JSON.
    EXPECT_EQ(test::read_file(manifest), test::read_file(r.manifest_path));
    const std::optional<AssetView> row = restored.get_asset(r.twin_id);
    ASSERT_TRUE(row);
    // The path is where the Twin file would be; the restore fills it in although no such file
    // exists there yet.
    EXPECT_EQ(row->twin_path, (empty.twins_dir / (r.twin_id + ".jpg")).string());
    EXPECT_EQ(row->receipt_json, registry().get_asset(r.twin_id)->receipt_json);
  }
  // Restoring checks signatures and makes none, so it takes no password and must not create a
  // signing key.
  EXPECT_FALSE(fs::exists(empty.keys_path));
  EXPECT_EQ(restored.restore_from_cloud(*carol.client), 0);
  EXPECT_EQ(carol.session->registrations, 2);
}

// The service's own key, read from its data directory, to put records there that it would
// never accept itself.
Ed25519PrivateKey service_key() {
  const Json file = parse_json(test::read_file(g_env->cloud().data_dir() / "server_key.json"));
  return private_from_bytes(b64d(file.at("private_key").as_string()));
}

// Writes a record straight into the service's database, past the checks of its interface. The
// receipt carries a valid signature of the service key, so a client that skips the record must do
// so because of the manifest.
void store_registration(const Json& manifest, const Json& account_id, int serial) {
  JsonObject receipt{{"format", "LumitraRegistrationReceipt"},
                     {"version", 1},
                     {"twin_id", manifest.find("twin_id") ? *manifest.find("twin_id") : Json()},
                     {"manifest_sha256", canonical_json_hash(manifest)},
                     {"account_id", account_id},
                     {"registration_id", 100000 + serial}};
  // The signature covers the canonical form of the receipt without its signature member, so it is
  // computed before that member is set.
  receipt.set("signature", b64e(sign(service_key(), canonical_json_bytes(Json(receipt)))));
  SqliteConnection db(g_env->cloud().data_dir() / "devservice.sqlite3");
  // The service has the same database open, so a lock it holds is waited for, up to 30 seconds.
  db.busy_timeout(30000);
  SqliteStatement insert = db.prepare(
      "INSERT INTO registrations (account_id, twin_id, public_key, manifest_sha256, manifest, "
      "receipt, registered_utc) VALUES (?, ?, '', ?, ?, ?, '2030-01-01T00:00:00Z')");
  insert.bind(1, account_id.as_int64())
      .bind(2, "odd-" + std::to_string(serial))
      .bind(3, canonical_json_hash(manifest))
      .bind(4, write_json(manifest, JsonFormat::one_line()))
      .bind(5, write_json(Json(receipt), JsonFormat::one_line()));
  insert.run();
}

TEST_F(ProtectTest, RestoreSkipsRecordsThatDoNotVerifyOrLeaveTheTwinsDirectory) {
  test::SignedInClient dave = cloud().sign_up("dave@example.com");
  const Json account = dave.client->account_id();
  const Ed25519KeyPair user = generate_ed25519_keypair();
  // Signs a second time because the two members set here are not covered by the signature that
  // create_signed_manifest made.
  auto manifest = [&](const std::string& twin_id, const std::string& extension) {
    Json m = create_signed_manifest(twin_id, std::string(64, 'a'), JsonObject{}, user.private_key);
    m.as_object().set("media_type", "image");
    m.as_object().set("twin_extension", extension);
    return sign_manifest(m, user.private_key);
  };
  const std::string good = new_twin_id();
  Json unsigned_one = manifest(new_twin_id(), ".jpg");
  // Set after the last signing, so the content no longer matches the signature.
  unsigned_one.as_object().set("source_name", "changed after signing");
  store_registration(manifest("LM-not-a-twin-id", ".jpg"), account, 1);
  store_registration(unsigned_one, account, 2);
  dave.client->register_manifest(manifest(new_twin_id(), "/../../escape"));
  // An extension in upper case is refused on restore even though its lower-case form would be
  // accepted.
  dave.client->register_manifest(manifest(new_twin_id(), ".JPG"));
  dave.client->register_manifest(manifest(good, ".webp"));

  EXPECT_EQ(registry().restore_from_cloud(*dave.client), 1);
  EXPECT_EQ(rows(), 1u);
  EXPECT_TRUE(registry().get_asset(good));
  // Names in the directory come only from records that passed, so the four skipped ones leave no
  // file behind.
  EXPECT_EQ(twins_listing(), std::vector<std::string>{good + ".manifest.json"});
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));

  // A signed record without "twin_extension", or whose "twin_id" is not a text, is skipped and
  // counted like the others; the good records after it are still restored.
  Json bare = create_signed_manifest(new_twin_id(), std::string(64, 'b'), JsonObject{}, user.private_key);
  bare.as_object().set("media_type", "image");
  dave.client->register_manifest(sign_manifest(bare, user.private_key));
  Json numbered = manifest(new_twin_id(), ".jpg");
  numbered.as_object().set("twin_id", 7);
  // Signed after the ID became a number, so the signature is valid and only the type of twin_id is
  // wrong.
  store_registration(sign_manifest(numbered, user.private_key), account, 3);
  const std::string later = new_twin_id();
  dave.client->register_manifest(manifest(later, ".jpg"));
  const fs::path other = tmp_ / "other";
  // A registry over an empty directory, so the first good Twin counts as restored again.
  Registry fresh(config_for_data_dir(other, cloud().url(), cloud().key()));
  const RestoreReport report = fresh.restore_from_cloud_report(*dave.client);
  EXPECT_EQ(report.restored, 2);
  // Six skipped: the malformed ID, the changed content, the escaping extension, the upper-case
  // extension, the missing extension and the numeric ID. The two restored are the ".webp" Twin and
  // the later ".jpg" one.
  EXPECT_EQ(report.skipped, 6);
  EXPECT_TRUE(fresh.get_asset(good));
  EXPECT_TRUE(fresh.get_asset(later));
  // Run again: nothing restored, the same records skipped.
  const RestoreReport again = fresh.restore_from_cloud_report(*dave.client);
  EXPECT_EQ(again.restored, 0);
  // Skipped records are judged afresh each time, while the two Twins that now have rows count
  // neither as restored nor as skipped.
  EXPECT_EQ(again.skipped, 6);
}

}  // namespace
}  // namespace lumitra
