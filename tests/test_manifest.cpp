// The signed Twin manifest: building, signing, verifying, and the manifest file round trip.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/registry/manifest.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_python_script;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kTwinId = "LM-0123456789ABCDEF4A12";
// Parentheses matter here: they give 64 copies of the letter, while braces would make a string of
// the two characters with codes 64 and 97.
const std::string kCommitment(64, 'a');

Json policy() { return Json(default_usage_policy()); }

// The doubles cover different written forms, such as 30.0, 1e-05 and 1e16. The signature is made
// over the JSON text, so each must come back from the file as the same double.
// AnyChangeMakesItFalse searches for 0.09375 by its text, so a change here has to be made there
// too.
Json fingerprint_record() {
  return JsonObject{{"phash", "c3a1f00f0ff0a1c3"},
                    {"dhash", "0123456789abcdef"},
                    {"width", 4096},
                    {"height", 3072},
                    {"mean_luma", 0.09375},
                    {"histogram", JsonArray{0.5, 0.25, 30.0, 1e-05, 1e16}}};
}

// Given as the last argument when a manifest is built, this becomes the twin_integrity member;
// without it that member is absent.
Json integrity_record() {
  return JsonObject{{"reference", "eJzLSM3JyQcABiwCFQ=="},
                    {"size", 128},
                    {"block_change_threshold", 0.08}};
}

// An image manifest as Twin creation makes it: base members, then the media members.
Json image_manifest(const Ed25519KeyPair& pair, const std::string& source_name) {
  Json m = unsigned_manifest(kTwinId, kCommitment, fingerprint_record(), pair.public_key, policy(),
                             integrity_record());
  // A reference into m, so the members set through it are added to the manifest that is signed
  // below.
  JsonObject& o = m.as_object();
  o.set("media_type", "image");
  o.set("source_name", source_name);
  o.set("original_file_sha256", std::string(64, 'b'));
  // No other member holds 64 times c, which lets a later test find and alter exactly this hash in
  // the text.
  o.set("twin_sha256", std::string(64, 'c'));
  o.set("twin_extension", ".jpg");
  o.set("watermark_embedded", true);
  o.set("watermark_scheme", "Lumitra-DCT-v5-independent-ID");
  o.set("twin_fingerprint", fingerprint_record());
  o.set("regional_fingerprints", JsonObject{});
  // Signing has to come last, since the signature covers the members present at that moment and a
  // later set would make verification fail.
  return sign_manifest(m, pair.private_key);
}

Json video_manifest(const Ed25519KeyPair& pair, const std::string& source_name) {
  // No integrity record is passed and the fingerprint is an empty object, so this manifest has a
  // different set of members from the image one.
  Json m = unsigned_manifest(kTwinId, kCommitment, JsonObject{}, pair.public_key, policy());
  JsonObject& o = m.as_object();
  o.set("media_type", "video");
  o.set("source_name", source_name);
  o.set("original_file_sha256", std::string(64, 'b'));
  o.set("twin_sha256", std::string(64, 'b'));
  o.set("twin_extension", ".mp4");
  // Mixes whole-valued and fractional doubles with an integer. The tests rely on 30.0 staying a
  // double, because 30 is a different canonical text.
  o.set("video_reference",
        JsonObject{{"fps", 29.97},
                   {"duration", 30.0},
                   {"frame_count", 899},
                   {"frames", JsonArray{JsonObject{{"time", 0.0}, {"hash", "0f0f0f0f0f0f0f0f"}},
                                        JsonObject{{"time", 14.98}, {"hash", "f0f0f0f0f0f0f0f0"}}}}});
  o.set("watermark_embedded", false);
  return sign_manifest(m, pair.private_key);
}

std::vector<std::string> member_names(const Json& object) {
  // Gives the names in the order the object stores them, which for a newly built manifest is the
  // order in which they were set.
  std::vector<std::string> names;
  for (const auto& [name, value] : object.as_object()) names.push_back(name);
  return names;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Changes the first match only. A text that is not found counts as a failure, because the caller
  // would otherwise go on with an unchanged manifest and test nothing; the text is then returned
  // as it was.
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string to_crlf(const std::string& text) {
  // Puts a CR before each LF. It expects text with plain LF endings, as an existing CR would be
  // doubled.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// googletest builds a new fixture for each test, so each one has its own key pair and directory.
// Signatures therefore differ between runs, and tests compare them with computed values or by
// length instead of with fixed text.
struct ManifestTest : ::testing::Test {
  Ed25519KeyPair pair = generate_ed25519_keypair();
  TempDir dir;
};

// ---- Building and signing -------------------------------------------------------------------

TEST_F(ManifestTest, BaseMembersComeInOrder) {
  Json with = unsigned_manifest(kTwinId, kCommitment, fingerprint_record(), pair.public_key,
                                policy(), integrity_record());
  EXPECT_THAT(member_names(with),
              ElementsAre("format", "version", "twin_id", "asset_commitment", "fingerprint",
                          "public_key", "policy", "created_utc", "twin_integrity"));
  EXPECT_EQ(with.at("format"), Json("Lumitra"));
  EXPECT_EQ(with.at("version"), Json(4));
  // 32 key bytes in base64 take 11 groups of four characters, which makes 44.
  EXPECT_EQ(with.at("public_key").as_string().size(), 44u);
  EXPECT_EQ(b64d(with.at("public_key").as_string()), public_key_bytes(pair.public_key));

  // The key may also be given as its raw bytes. With no integrity record the member is left out
  // entirely instead of being set to null.
  Json without = unsigned_manifest(kTwinId, kCommitment, JsonObject{},
                                   public_key_bytes(pair.public_key), policy());
  EXPECT_FALSE(without.as_object().contains("twin_integrity"));
  EXPECT_EQ(without.at("fingerprint"), Json(JsonObject{}));

  EXPECT_EQ(
      [&] {
        // A key one byte short must be refused while the manifest is built, with a message that
        // names the required length.
        try {
          unsigned_manifest(kTwinId, kCommitment, JsonObject{}, Bytes(31, 1), policy());
        } catch (const InvalidInput& e) {
          return std::string(e.what());
        }
        return std::string("no error");
      }(),
      "Ed25519 public key must be exactly 32 bytes");
}

TEST_F(ManifestTest, UtcNowIsWholeSecondsWithZ) {
  // The clock is read before and after the call. Since the stamp has whole seconds, it must lie
  // between the two readings with no tolerance, even when a second passes in between.
  std::time_t before = std::time(nullptr);
  std::string stamp = utc_now();
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(stamp.size(), 20u) << stamp;
  // These are the digit places of a stamp such as 2030-01-02T03:04:05Z; the places left out hold
  // the separators. They are checked separately because strptime also accepts numbers without
  // their leading zeros.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
    EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
  }
  std::tm parts{};
  // strptime returns the first character it did not use, so reaching the terminator shows that
  // nothing follows the Z.
  const char* end = ::strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  ASSERT_NE(end, nullptr) << stamp;
  EXPECT_EQ(*end, '\0');
  // timegm takes the fields as UTC; mktime would apply the local time zone and shift the result.
  std::time_t read_back = ::timegm(&parts);
  EXPECT_GE(read_back, before);
  EXPECT_LE(read_back, after);
}

TEST_F(ManifestTest, SignatureCoversEveryOtherMember) {
  Json unsigned_copy = unsigned_manifest(kTwinId, kCommitment, fingerprint_record(),
                                         pair.public_key, policy(), integrity_record());
  // Kept for two purposes: to show that signing leaves its argument alone, and as the exact
  // content the signature is checked against.
  const Json before = unsigned_copy;
  Json signed_manifest = sign_manifest(unsigned_copy, pair.private_key);
  EXPECT_EQ(unsigned_copy, before) << "the argument is left unchanged";
  EXPECT_EQ(member_names(signed_manifest).back(), "signature");
  // 64 signature bytes in base64 take 22 groups of four characters, which makes 88.
  EXPECT_EQ(signed_manifest.at("signature").as_string().size(), 88u);

  // The signature is Ed25519 over the canonical JSON of the manifest without it.
  EXPECT_TRUE(verify(pair.public_key, canonical_json_bytes(before),
                     b64d(signed_manifest.at("signature").as_string())));
  EXPECT_TRUE(verify_manifest(signed_manifest));

  // Re-signing replaces the signature and keeps it last; the order of members does not matter.
  JsonObject reordered;
  reordered.set("signature", "stale");
  // Walks backwards, stepping before each read because end() itself refers to no member. The
  // result has the members in reverse order behind the stale signature.
  for (auto it = before.as_object().end(); it != before.as_object().begin();) {
    --it;
    reordered.set(it->first, it->second);
  }
  Json resigned = sign_manifest(reordered, pair.private_key);
  EXPECT_EQ(member_names(resigned).back(), "signature");
  // Ed25519 is deterministic and the canonical form sorts the members, so the same key and the
  // same content give the same signature whatever order they were set in.
  EXPECT_EQ(resigned.at("signature"), signed_manifest.at("signature"));
  EXPECT_TRUE(verify_manifest(resigned));
}

TEST_F(ManifestTest, CreateSignedManifestAndItsKey) {
  // With no public key or policy given, the key comes out as the signer's own and the policy as
  // the default one.
  Json m = create_signed_manifest(kTwinId, kCommitment, fingerprint_record(), pair.private_key);
  EXPECT_TRUE(verify_manifest(m));
  EXPECT_EQ(m.at("policy"), policy());
  EXPECT_FALSE(m.as_object().contains("twin_integrity"));
  EXPECT_EQ(public_key_bytes(manifest_public_key(m)), public_key_bytes(pair.public_key));

  Json custom = create_signed_manifest(kTwinId, kCommitment, JsonObject{}, pair.private_key,
                                       pair.public_key, Json(JsonObject{{"TRAINING", "DENY"}}),
                                       integrity_record());
  EXPECT_TRUE(verify_manifest(custom));
  EXPECT_EQ(custom.at("policy"), Json(JsonObject{{"TRAINING", "DENY"}}));
  EXPECT_EQ(custom.at("twin_integrity"), integrity_record());

  // A public key that does not belong to the signer gives a manifest that does not verify.
  Ed25519KeyPair other = generate_ed25519_keypair();
  // The mismatch is not an error at creation; it shows only when the manifest is verified.
  EXPECT_FALSE(verify_manifest(create_signed_manifest(kTwinId, kCommitment, JsonObject{},
                                                      pair.private_key, other.public_key)));

  Json broken = m;
  // A key of the wrong length and an absent key raise different errors, InvalidInput and
  // MissingFile, so a caller can tell them apart.
  broken.as_object().set("public_key", b64e(Bytes(31, 1)));
  EXPECT_THROW(manifest_public_key(broken), InvalidInput);
  broken.as_object().erase("public_key");
  EXPECT_THROW(manifest_public_key(broken), MissingFile);
}

TEST_F(ManifestTest, VideoManifestShape) {
  Json m = video_manifest(pair, "clip.MP4");
  EXPECT_FALSE(m.as_object().contains("twin_integrity"));
  EXPECT_EQ(m.at("fingerprint"), Json(JsonObject{}));
  EXPECT_EQ(m.at("watermark_embedded"), Json(false));
  EXPECT_TRUE(verify_manifest(m));
}

// ---- Text forms ---------------------------------------------------------------------------

TEST_F(ManifestTest, ManifestJsonIsIndentedUnsortedWithNonAsciiKept) {
  Json m = image_manifest(pair, "caf\xc3\xa9.png");
  std::string text = manifest_json(m);
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the given lines. They follow the order of building, whereas the manifest file has its keys
  // sorted.
  EXPECT_EQ(text.rfind("{\n  \"format\": \"Lumitra\",\n  \"version\": 4,\n  \"twin_id\": ", 0), 0u)
      << text;
  EXPECT_THAT(text, HasSubstr("\"source_name\": \"caf\xc3\xa9.png\""));
  EXPECT_THAT(text, HasSubstr("\"regional_fingerprints\": {},"));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(ManifestTest, FileRoundTripKeepsTheSignatureValid) {
  struct Case {
    const char* name;
    std::function<Json()> make;
    std::string escaped;  // how the source name must appear in the file
  };
  // The names cover ASCII, two- and three-byte characters, DEL and a character beyond U+FFFF. That
  // last one, U+1F4F7, needs two escapes: 0xF4F7 splits into 0x3D and 0xF7, giving D83D and DCF7.
  // In the literals a hex escape runs on over any hex digits that follow, so a name with a letter
  // from a to f right behind one would need a split literal.
  const Case cases[] = {
      {"ASCII image", [&] { return image_manifest(pair, "photo.JPG"); }, "\"photo.JPG\""},
      {"non-ASCII image", [&] { return image_manifest(pair, "f\xc3\xaate caf\xc3\xa9\x7f.png"); },
       "\"f\\u00eate caf\\u00e9\\u007f.png\""},
      {"astral-plane image", [&] { return image_manifest(pair, "\xf0\x9f\x93\xb7 shot.png"); },
       "\"\\ud83d\\udcf7 shot.png\""},
      {"video with doubles", [&] { return video_manifest(pair, "\xe6\x98\xa0\xe5\x83\x8f.mp4"); },
       "\"\\u6620\\u50cf.mp4\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made once per case, because another call would take the time anew and could give a different
    // created_utc and signature.
    Json m = c.make();
    ASSERT_TRUE(verify_manifest(m));
    // The counter gives each case its own path, since write_manifest_file refuses one that already
    // exists.
    fs::path path = dir / (std::to_string(n++) + ".manifest.json");
    write_manifest_file(path, m);

    std::string text = read_file(path);
    EXPECT_EQ(text, manifest_file_text(m));
    for (char ch : text) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << "file must be ASCII";
    EXPECT_EQ(text.rfind("{\n  \"asset_commitment\": ", 0), 0u) << "keys sorted";
    EXPECT_EQ(text.back(), '}') << "no trailing newline";
    EXPECT_THAT(text, HasSubstr("\"source_name\": " + c.escaped));

    Json parsed = parse_json(text);
    // The file has its members sorted and m has them in building order, so this equality does not
    // depend on member order.
    EXPECT_EQ(parsed, m);
    EXPECT_TRUE(verify_manifest(parsed));
    // The line breaks lie between JSON tokens, outside any string. The signature is checked over
    // the canonical form of the parsed value, so changing them has no effect on it.
    EXPECT_TRUE(verify_manifest(parse_json(to_crlf(text)))) << "CR LF line endings";
  }
}

TEST_F(ManifestTest, WriteManifestFileNeverOverwrites) {
  fs::path path = dir / "twin.manifest.json";
  write_file(path, "existing");
  Json m = image_manifest(pair, "a.png");
  // The error must name the path, and the file that was there must keep its content.
  EXPECT_THAT(
      [&] {
        try {
          write_manifest_file(path, m);
        } catch (const SystemError& e) {
          return std::string(e.what());
        }
        return std::string("no error");
      }(),
      HasSubstr(path.string()));
  EXPECT_EQ(read_file(path), "existing");
  // A directory that does not exist is reported as the same kind of error.
  EXPECT_THROW(write_manifest_file(dir / "missing" / "x.manifest.json", m), SystemError);
}

// The one reader: what each failure raises for the registry's callers, and the text, status and
// digest of one read.
TEST_F(ManifestTest, ReaderErrorsAndOneReadOfTextStatusAndDigest) {
  const fs::path file = dir / "twin.manifest.json";
  write_file(file, "{\"twin_id\": \"LM-1\"}");
  const fs::path folder = dir / "folder.manifest.json";
  fs::create_directory(folder);
  const fs::path pipe = dir / "pipe.manifest.json";
  // Opening a named pipe for reading normally waits until someone opens it for writing, so a
  // reader that did not allow for this would hang here instead of reporting an error.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;  // "" when it reads
  };
  for (const Case& c : std::vector<Case>{
           {file, ""},
           {dir / "gone.manifest.json", "MissingFile"},
           {folder, "InvalidInput Manifest file is not a regular file: " + folder.string()},
           {pipe, "InvalidInput Manifest file is not a regular file: " + pipe.string()}}) {
    // Form 0 reads the text and form 1 also parses it. Both must report the same failure in the
    // same words.
    for (int form = 0; form < 2; ++form) {
      std::string got;
      // The handler for Error comes last, so it labels only what the two specific ones did not
      // take.
      try {
        if (form == 0) {
          read_manifest_file_text(c.path);
        } else {
          read_manifest_file(c.path);
        }
      } catch (const MissingFile&) {
        got = "MissingFile";
      } catch (const InvalidInput& e) {
        got = std::string("InvalidInput ") + e.what();
      } catch (const Error& e) {
        got = std::string("other ") + e.what();
      }
      EXPECT_EQ(got, c.error) << c.path << " form " << form;
    }
  }
  const ManifestFile read = read_manifest(file);
  EXPECT_EQ(read.text, "{\"twin_id\": \"LM-1\"}");
  EXPECT_EQ(read.sha256(), sha256_raw(read.text));
  // Compares addresses, not digests: the second call must hand back the stored object instead of
  // hashing the text again.
  EXPECT_EQ(&read.sha256(), &read.sha256()) << "made once";
  // The file status has to describe the same content as the text, so its size must equal the
  // number of bytes read.
  EXPECT_EQ(read.status.st_size, static_cast<off_t>(read.text.size()));
  EXPECT_EQ(read.parse(), parse_json(read.text));
  EXPECT_THROW(read_manifest(dir / "gone"), MissingFile);

  // A caller's own words for the two failures the reader finds.
  static const ManifestReadErrors own{
      [](const fs::path&) { throw TypeError("not regular"); },
      [](int, const fs::path&) { throw TypeError("read failed"); }};
  // With the default handlers these two paths raise InvalidInput, so a TypeError shows that the
  // caller's handler was used in their place.
  EXPECT_THROW(read_manifest(folder, own), TypeError);
  EXPECT_THROW(read_manifest(pipe, own), TypeError);
}

// ---- Verification -------------------------------------------------------------------------

TEST_F(ManifestTest, AnyChangeMakesItFalse) {
  const Json image = image_manifest(pair, "a.png");
  const Json video = video_manifest(pair, "v.mp4");
  const std::string image_text = manifest_file_text(image);
  const std::string video_text = manifest_file_text(video);
  // The unchanged texts must verify first; otherwise a false result below could have a cause other
  // than the change under test.
  ASSERT_TRUE(verify_manifest(parse_json(image_text)));
  ASSERT_TRUE(verify_manifest(parse_json(video_text)));

  struct Case {
    const char* name;
    std::function<Json()> make;
  };
  Ed25519KeyPair other = generate_ed25519_keypair();
  // Most cases alter a single value in the file text and parse it again, and the rest alter a copy
  // of the manifest. Several are tiny on purpose: 30 equals 30.0 as an amount but is written
  // differently, and 29.970000000000002 is only about 2e-15 away from 29.97.
  const Case cases[] = {
      {"one bit of a hash",
       [&] { return parse_json(replaced(image_text, std::string(64, 'c'), std::string(63, 'c') + "b")); }},
      {"one digit of a frame time",
       [&] { return parse_json(replaced(video_text, "14.98", "14.99")); }},
      {"30.0 read back as the integer 30",
       [&] { return parse_json(replaced(video_text, "\"duration\": 30.0", "\"duration\": 30")); }},
      {"29.97 rounded",
       [&] { return parse_json(replaced(video_text, "29.97", "29.970000000000002")); }},
      {"nested fingerprint value",
       [&] { return parse_json(replaced(image_text, "0.09375", "0.09376")); }},
      {"member added",
       [&] {
         Json m = image;
         m.as_object().set("extra", nullptr);
         return m;
       }},
      {"member removed",
       [&] {
         Json m = image;
         m.as_object().erase("regional_fingerprints");
         return m;
       }},
      {"version", [&] { return parse_json(replaced(image_text, "\"version\": 4", "\"version\": 5")); }},
      {"format",
       [&] { return parse_json(replaced(image_text, "\"format\": \"Lumitra\"", "\"format\": \"lumitra\"")); }},
      {"another public key",
       [&] {
         Json m = image;
         // The replacement is a well-formed key, so this fails in the signature check itself and
         // not while the key is decoded.
         m.as_object().set("public_key", b64e(public_key_bytes(other.public_key)));
         return m;
       }},
      {"signature of another manifest",
       [&] {
         Json m = image;
         // This signature is genuine and made with the same key, but over other content.
         m.as_object().set("signature", video.at("signature"));
         return m;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify_manifest(c.make()));
  }
}

TEST_F(ManifestTest, MalformedManifestsAreFalseWithoutThrowing) {
  const Json good = image_manifest(pair, "a.png");
  std::string signature = good.at("signature").as_string();
  // Decoded, shortened to 63 bytes and encoded again below, so the base64 is good and only the
  // length is wrong.
  Bytes short_signature = b64d(signature);
  short_signature.pop_back();
  // Both helpers work on a copy of the good manifest, so each case differs from a valid one in a
  // single member.
  auto with = [&](const char* member, Json value) {
    Json m = good;
    m.as_object().set(member, std::move(value));
    return m;
  };
  auto without = [&](const char* member) {
    Json m = good;
    m.as_object().erase(member);
    return m;
  };
  // Starts at one level and adds kMaxJsonDepth + 10, which is past what the JSON code handles. It
  // is built in memory because the reader would refuse such a text.
  Json deep = Json(JsonArray{});
  for (int i = 0; i < kMaxJsonDepth + 10; ++i) deep = Json(JsonArray{deep});

  // The cases go from the outermost value inwards: not an object, then bad signatures, then bad
  // keys, then content that cannot be written in canonical form. The 88-character signature ends
  // in two padding signs, so cutting it to 86 removes just the padding. Keys of 31 and 33 bytes
  // lie on either side of the right length.
  const std::pair<const char*, Json> cases[] = {
      {"null", Json(nullptr)},
      {"array", Json(JsonArray{good})},
      {"text", Json("manifest")},
      {"empty object", Json(JsonObject{})},
      {"no signature", without("signature")},
      {"null signature", with("signature", nullptr)},
      {"empty signature", with("signature", "")},
      {"numeric signature", with("signature", 5)},
      {"signature not base64", with("signature", "!!!!")},
      {"signature padding cut off", with("signature", signature.substr(0, 86))},
      {"signature of 63 bytes", with("signature", b64e(short_signature))},
      {"non-ASCII signature", with("signature", "\xc3\xa9" + signature)},
      {"no public key", without("public_key")},
      {"null public key", with("public_key", nullptr)},
      {"empty public key", with("public_key", "")},
      {"public key of 31 bytes", with("public_key", b64e(Bytes(31, 7)))},
      {"public key of 33 bytes", with("public_key", b64e(Bytes(33, 7)))},
      {"public key an object", with("public_key", JsonObject{})},
      {"lone surrogate", with("source_name", encode_code_points({'a', 0xD800}))},
      {"nesting too deep to write", with("twin_fingerprint", deep)},
  };
  for (const auto& [name, manifest] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(verify_manifest(manifest));
  }
  // The same surrogate arriving through a file: the reader accepts the escape, but the canonical
  // bytes cannot be made, so the answer is false.
  EXPECT_FALSE(verify_manifest(parse_json(
      replaced(manifest_file_text(good), "\"source_name\": \"a.png\"", "\"source_name\": \"\\ud800\""))));
}

TEST_F(ManifestTest, LoneSurrogateCannotBeSigned) {
  Json m = unsigned_manifest(kTwinId, kCommitment, JsonObject{}, pair.public_key, policy());
  // A low half with nothing before it. Unlike verification, signing reports this by throwing, as
  // it does for a value that is not an object.
  m.as_object().set("source_name", encode_code_points({0xDC00, 'x'}));
  EXPECT_THROW(sign_manifest(m, pair.private_key), InvalidInput);
  EXPECT_THROW(sign_manifest(Json(JsonArray{}), pair.private_key), TypeError);
}

// ---- Cross-check with an independent implementation -----------------------------------------

TEST_F(ManifestTest, PythonVerifiesOurFile) {
  // The name is used for the file as well as for source_name, so the script also has to cope with
  // a path that is not ASCII.
  for (const char* name : {"caf\xc3\xa9 \xf0\x9f\x93\xb7.png", "plain.png"}) {
    SCOPED_TRACE(name);
    fs::path path = dir / (std::string(name) + ".manifest.json");
    write_manifest_file(path, image_manifest(pair, name));
    auto result = run_python_script("manifest_check.py", {"verify", path.string()});
    // An assertion, since the output is parsed next and would be no use if the script had failed.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    Json answer = parse_json(result.out);
    EXPECT_EQ(answer.at("verified"), Json(true));
    EXPECT_EQ(answer.at("layout_matches"), Json(true)) << read_file(path);
  }
  fs::path video = dir / "video.manifest.json";
  write_manifest_file(video, video_manifest(pair, "v\xc3\xa9.mp4"));
  auto result = run_python_script("manifest_check.py", {"verify", video.string()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(parse_json(result.out).at("verified"), Json(true));
}

TEST_F(ManifestTest, WeVerifyPythonsFile) {
  fs::path path = dir / "python.manifest.json";
  // The script signs with this test's private key, handed over in hex, so the public key in its
  // file can be compared with ours below.
  auto result = run_python_script("manifest_check.py",
                                  {"write", path.string(), to_hex(private_key_bytes(pair.private_key))});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  std::string text = read_file(path);
  Json parsed = parse_json(text);
  EXPECT_TRUE(verify_manifest(parsed));
  // Reading and writing again must reproduce the file byte for byte, which covers key order,
  // indentation, escapes and number texts together.
  EXPECT_EQ(manifest_file_text(parsed), text) << "both write the same file text";
  EXPECT_EQ(public_key_bytes(manifest_public_key(parsed)), public_key_bytes(pair.public_key));
  // Shows that acceptance above rests on the content: a changed digit, or a double turned into an
  // integer, is refused in Python's file as well.
  EXPECT_FALSE(verify_manifest(parse_json(replaced(text, "29.97", "29.98"))));
  EXPECT_FALSE(verify_manifest(parse_json(replaced(text, "\"duration\": 30.0", "\"duration\": 30"))));
}

}  // namespace
}  // namespace lumitra
