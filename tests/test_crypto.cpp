// Crypto primitives and the signing-key file. scrypt runs cost ~0.1 s each (more under
// sanitizers), so the password-based tests share as few derivations as they can.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_python_script;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

// Reads two hex digits per byte, so "af82" becomes 0xaf, 0x82. The bound i + 1 < size() leaves an
// odd last digit unread, and empty text gives empty Bytes. A pair that starts with no hex digit
// makes std::stoi throw, which fails the test that called it.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Runs `f` and returns the message of the `E` it raises; fails the test if it raises nothing.
template <typename E>
std::string error_of(const std::function<void()>& f) {
  // An exception of a type other than E is not caught here; it travels on to GoogleTest, which
  // reports the test as failed. Callers therefore check the error type as well as its text.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // ADD_FAILURE records the failure without leaving the function, so a value must still be
  // returned. The placeholder matches none of the messages the tests compare with.
  ADD_FAILURE() << "expected an exception";
  return "<none>";
}

// Python's print ends its output with a newline, which would spoil an exact comparison with hex
// text. Line ends are removed from the back; blanks and anything earlier in the text stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// ---- Ed25519 ------------------------------------------------------------------------------

struct Rfc8032Vector {
  const char* name;
  // The 32-byte private seed as 64 hex digits, in lower case because the test compares it with the
  // output of to_hex.
  const char* seed;
  const char* public_key;
  // The message as hex digits, not as text: "72" is the single byte 0x72.
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1.
const Rfc8032Vector kRfc8032[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
     "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
     "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
     "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
     "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
     "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
     "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
     "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
     "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
     "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
     "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
     "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
     "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
     "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
     "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
     "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
     "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
     "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
     "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
     "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
     "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
     "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23"
     "c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
};

// Each vector is checked in both directions: the seed must give the listed public key and
// signature, and a key built from the listed public bytes alone must accept that signature. One
// changed signature bit or one extra message byte must then turn the answer to false.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.name);
    Bytes message = from_hex(v.message);
    Ed25519PrivateKey key = private_from_bytes(from_hex(v.seed));
    EXPECT_EQ(to_hex(private_key_bytes(key)), v.seed);
    Ed25519PublicKey public_key = public_key_of(key);
    EXPECT_EQ(to_hex(public_key_bytes(public_key)), v.public_key);
    Bytes signature = sign(key, message);
    EXPECT_EQ(to_hex(signature), v.signature);

    // Built from the raw public bytes rather than taken from the private key, so verification is
    // tested the way a holder of the public key alone would do it.
    Ed25519PublicKey from_raw = public_from_bytes(from_hex(v.public_key));
    EXPECT_TRUE(verify(from_raw, message, signature));
    Bytes bad_signature = signature;
    // An Ed25519 signature is R in bytes 0 to 31 followed by S in bytes 32 to 63. Byte 40 lies in
    // S, so R stays intact and the signature keeps its proper length.
    bad_signature[40] ^= 0x01;
    EXPECT_FALSE(verify(from_raw, message, bad_signature));
    Bytes longer = message;
    longer.push_back(0);
    EXPECT_FALSE(verify(from_raw, longer, signature));
  }
  // Guards the long literal against a lost digit or line: 2046 hex digits make 1023 bytes. Index 3
  // is the "TEST 1024" entry, so a vector inserted before it must move this index too.
  EXPECT_EQ(from_hex(kRfc8032[3].message).size(), 1023u);
}

// Uses both names of each operation (generate_ed25519_keypair and new_ed25519_keypair, sign_data
// and sign, verify_signature and verify) on the same keys and data, so that they have to agree
// with each other.
TEST(Ed25519, GeneratedKeysSignAndVerify) {
  Ed25519KeyPair a = generate_ed25519_keypair();
  Ed25519KeyPair b = new_ed25519_keypair();
  EXPECT_EQ(private_key_bytes(a.private_key).size(), 32u);
  EXPECT_NE(private_key_bytes(a.private_key), private_key_bytes(b.private_key));
  EXPECT_EQ(public_key_bytes(a.public_key), public_key_bytes(public_key_of(a.private_key)));

  Bytes data = to_bytes("manifest bytes");
  Bytes signature = sign_data(a.private_key, data);
  // Ed25519 derives its per-signature value from the key and the message instead of from random
  // numbers, so two calls must give identical bytes.
  EXPECT_EQ(signature, sign(a.private_key, data)) << "pure Ed25519 is deterministic";
  EXPECT_TRUE(verify_signature(a.public_key, data, signature));
  EXPECT_FALSE(verify(b.public_key, data, signature));

  // A key restored from its raw bytes signs identically; copies share the key.
  Ed25519PrivateKey restored = private_from_bytes(private_key_bytes(a.private_key));
  EXPECT_EQ(sign(restored, data), signature);
  Ed25519PublicKey copy = a.public_key;
  // Assigns over a handle that already holds a key, then assigns back. Key b rejects this
  // signature, as checked above, so the verification that follows succeeds only if the second
  // assignment really replaced b.
  copy = b.public_key;
  copy = a.public_key;
  EXPECT_TRUE(verify(copy, data, signature));

  // A moved-from key is empty: verification says no, signing refuses.
  Ed25519PublicKey moved = std::move(copy);
  EXPECT_FALSE(verify(copy, data, signature));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(verify(moved, data, signature));
  Ed25519PrivateKey taken = std::move(restored);
  EXPECT_THROW(sign(restored, data), InvalidInput);  // NOLINT(bugprone-use-after-move)
}

// A signature of the wrong size or with impossible contents is an ordinary "no" from verify, not
// an exception, so callers need just the one false branch.
TEST(Ed25519, VerifyIsFalseForMalformedSignatures) {
  Ed25519KeyPair pair = generate_ed25519_keypair();
  Bytes data = to_bytes("x");
  Bytes good = sign(pair.private_key, data);
  Bytes doubled = good;
  // Two copies of a valid signature, 128 bytes, from which the loop takes prefixes. The 65- and
  // 128-byte prefixes start with the whole valid signature, so a verifier that read the first 64
  // bytes and ignored the rest would wrongly accept them; the 63-byte one lacks just the last
  // byte.
  doubled.insert(doubled.end(), good.begin(), good.end());
  for (std::size_t size : {0u, 10u, 63u, 65u, 128u}) {
    SCOPED_TRACE(size);
    Bytes sig(doubled.begin(), doubled.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(verify(pair.public_key, data, sig));
  }
  // These two have the right length, so the refusal has to come from the signature check itself.
  // With every byte 0xff, S is far above the group order, which Ed25519 does not allow.
  EXPECT_FALSE(verify(pair.public_key, data, Bytes(64, 0xff)));
  EXPECT_FALSE(verify(pair.public_key, data, Bytes(64, 0)));
}

TEST(Ed25519, RawKeysOfTheWrongLengthAreRefused) {
  // 31 and 33 sit on either side of the accepted 32. 64 is the size of a seed with the public key
  // appended, a form some libraries use, and it must not be cut down to its first half.
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    Bytes raw(size, 7);
    EXPECT_EQ(error_of<InvalidInput>([&] { private_from_bytes(raw); }),
              "Ed25519 private key must be exactly 32 bytes");
    EXPECT_EQ(error_of<InvalidInput>([&] { public_from_bytes(raw); }),
              "Ed25519 public key must be exactly 32 bytes");
  }
}

TEST(Ed25519, SignaturesVerifyAcrossImplementations) {
  Ed25519KeyPair pair = generate_ed25519_keypair();
  // The message contains a two-byte UTF-8 character. It goes to the script as hex, so the command
  // line cannot alter its bytes.
  Bytes message = to_bytes("cross-checked \xc3\xa9 message");
  Bytes ours = sign(pair.private_key, message);

  auto verified = run_python_script(
      "crypto_check.py",
      {"verify", to_hex(public_key_bytes(pair.public_key)), to_hex(message), to_hex(ours)});
  // Fatal, because the output of a failed script means nothing; its error text is shown instead.
  ASSERT_EQ(verified.exit_code, 0) << verified.err;
  EXPECT_EQ(trimmed(verified.out), "true");

  auto theirs = run_python_script(
      "crypto_check.py", {"sign", to_hex(private_key_bytes(pair.private_key)), to_hex(message)});
  ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
  Bytes python_signature = from_hex(trimmed(theirs.out));
  EXPECT_TRUE(verify(pair.public_key, message, python_signature));
  // Stronger than mutual acceptance: signing is deterministic, so both implementations must
  // produce the same 64 bytes.
  EXPECT_EQ(python_signature, ours);
}

// ---- Base64 -------------------------------------------------------------------------------

TEST(Base64, EncodesUrlSafeWithPadding) {
  EXPECT_EQ(b64e(Bytes{}), "");
  // Worked through: 0xfb 0xff is 11111011 11111111, split into 111110, 111111 and 1111 padded to
  // 111100, that is 62, 63 and 60. In the URL-safe alphabet these are '-', '_' and '8', and one
  // '=' fills the group of four.
  EXPECT_EQ(b64e(Bytes{0xfb, 0xff}), "-_8=");
  // Padded length is 4 characters for every started group of 3 bytes: 12 bytes give 16, 16 give
  // 24, 32 give 44, 48 give 64 and 64 give 88. The key-file test relies on the same sums for its
  // nonce, salt and ciphertext.
  EXPECT_EQ(b64e(Bytes(12, 0)).size(), 16u);
  EXPECT_EQ(b64e(Bytes(16, 0)).size(), 24u);
  EXPECT_EQ(b64e(to_bytes(KEY_FILE_AAD)).size(), 28u);
  EXPECT_EQ(b64e(Bytes(32, 0)).size(), 44u);
  EXPECT_EQ(b64e(Bytes(48, 0)).size(), 64u);
  EXPECT_EQ(b64e(Bytes(64, 0)).size(), 88u);
}

struct DecodeCase {
  const char* name;
  std::string text;
  std::optional<Bytes> expected;  // nullopt: InvalidInput
};

// The lenient rules, by example: both alphabets are read, foreign ASCII characters are skipped, so
// " aG!Vs bG8= " reads as "aGVsbG8=", and decoding stops once padding completes a group. It still
// refuses text whose last group is incomplete, such as "aGk" for "hi", and non-ASCII bytes, which
// are not skipped like other foreign characters.
TEST(Base64, LenientDecoder) {
  const DecodeCase cases[] = {
      {"url-safe alphabet", "-_8=", Bytes{0xfb, 0xff}},
      {"standard alphabet", "+/8=", Bytes{0xfb, 0xff}},
      {"line break inside", "aGVs\nbG8=", to_bytes("hello")},
      {"spaces and punctuation skipped", " aG!Vs bG8= ", to_bytes("hello")},
      {"data after complete padding ignored", "aGk=xyz", to_bytes("hi")},
      {"empty", "", Bytes{}},
      {"padding cut off", "aGVsbG8", std::nullopt},
      {"one padding character short", "aGk", std::nullopt},
      {"lone data character", "aGVsb", std::nullopt},
      {"non-ASCII", "aGVs\xc3\xa9" "bG8=", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(b64d(c.text), *c.expected);
    } else {
      EXPECT_THROW(b64d(c.text), InvalidInput);
    }
  }
}

// The two strict decoders differ in their alphabet alone: "-_8=" passes one and "+/8=" the other.
// Both refuse what the lenient decoder lets through, such as a line break or data after the
// padding.
TEST(Base64, StrictDecoders) {
  struct StrictCase {
    const char* name;
    std::string text;
    // In both result fields, nullopt means that the decoder must throw InvalidInput.
    std::optional<Bytes> url_safe;
    std::optional<Bytes> standard;
  };
  const StrictCase cases[] = {
      {"plain", "aGVsbG8=", to_bytes("hello"), to_bytes("hello")},
      {"url-safe characters", "-_8=", Bytes{0xfb, 0xff}, std::nullopt},
      {"standard characters", "+/8=", std::nullopt, Bytes{0xfb, 0xff}},
      {"line break", "aGVs\nbG8=", std::nullopt, std::nullopt},
      {"missing padding", "aGVsbG8", std::nullopt, std::nullopt},
      {"data after padding", "aGk=aGk=", std::nullopt, std::nullopt},
      {"leading padding", "=aGk", std::nullopt, std::nullopt},
      {"non-ASCII", "aGk\xc3\xa9", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.url_safe) {
      EXPECT_EQ(b64d_strict_urlsafe(c.text), *c.url_safe);
    } else {
      EXPECT_THROW(b64d_strict_urlsafe(c.text), InvalidInput);
    }
    if (c.standard) {
      EXPECT_EQ(b64d_strict_standard(c.text), *c.standard);
    } else {
      EXPECT_THROW(b64d_strict_standard(c.text), InvalidInput);
    }
  }
}

// ---- Envelopes under a raw key ------------------------------------------------------------

const Bytes kKey(32, 0x42);
// The label a signing-key file is sealed with. Sharing it lets the key-file tests build envelopes
// by hand that load_or_create_signing_key accepts as far as the label goes.
const Bytes kLabel = to_bytes(KEY_FILE_AAD);

// Names come back in the order the object holds them, so ElementsAre checks the order of the
// members as well as their presence. The exact text of the key file depends on that order.
std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.as_object()) names.push_back(name);
  return names;
}

TEST(Envelope, RoundTripAndLayout) {
  Bytes plaintext = to_bytes("thirty-two bytes of key material");
  Json envelope = encrypt_with_key(plaintext, kKey, kLabel);
  EXPECT_THAT(member_names(envelope), ::testing::ElementsAre("nonce", "ciphertext", "aad"));
  EXPECT_EQ(b64d(envelope.at("nonce").as_string()).size(), 12u);
  // AES-GCM ciphertext is as long as the plaintext, and the 16-byte tag is appended to it: 32
  // bytes here become 48.
  EXPECT_EQ(b64d(envelope.at("ciphertext").as_string()).size(), plaintext.size() + 16);
  EXPECT_EQ(envelope.at("aad").as_string(), b64e(kLabel));
  EXPECT_EQ(decrypt_with_key(envelope, kKey, kLabel), plaintext);

  // The smallest envelope: with nothing to encrypt, the ciphertext is the 16-byte tag alone. With
  // no label, "aad" is still present but null, which is different from an absent member.
  Json bare = encrypt_with_key(Bytes{}, kKey);
  EXPECT_TRUE(bare.at("aad").is_null());
  EXPECT_EQ(b64d(bare.at("ciphertext").as_string()).size(), 16u);
  EXPECT_EQ(decrypt_with_key(bare, kKey), Bytes{});
}

TEST(Envelope, DecryptsWhatPythonCanRead) {
  Bytes plaintext = to_bytes("shared secret");
  // Sealed here and opened by the Python script under the same raw key, so the member names, the
  // base64 form and the place of the tag must suit both sides. The envelope travels as one line of
  // JSON in a command-line argument.
  Json envelope = encrypt_with_key(plaintext, kKey, kLabel);
  auto result = run_python_script(
      "crypto_check.py",
      {"decrypt-envelope", to_hex(kKey), write_json(envelope, JsonFormat::one_line())});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(trimmed(result.out), to_hex(plaintext));
}

TEST(Envelope, KeyMustBe32Bytes) {
  // A valid envelope, so that the refusals from decrypt_with_key below can be blamed on the key
  // length alone.
  Json envelope = encrypt_with_key(to_bytes("x"), kKey);
  // A 16-byte key would be a proper AES-128 key, yet it is refused like the others: envelopes are
  // AES-256 whatever the cipher library could accept.
  for (std::size_t size : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(size);
    Bytes key(size, 1);
    EXPECT_EQ(error_of<InvalidInput>([&] { encrypt_with_key(to_bytes("x"), key); }),
              "AES-256-GCM requires a 32-byte key");
    EXPECT_EQ(error_of<InvalidInput>([&] { decrypt_with_key(envelope, key); }),
              "AES-256-GCM requires a 32-byte key");
  }
}

TEST(Envelope, MissingMembers) {
  Json envelope = encrypt_with_key(to_bytes("x"), kKey);
  for (const char* member : {"nonce", "ciphertext"}) {
    SCOPED_TRACE(member);
    // A fresh copy for each round, so exactly one member is missing at a time and the message must
    // name that one.
    Json broken = envelope;
    broken.as_object().erase(member);
    EXPECT_EQ(error_of<MissingFile>([&] { decrypt_with_key(broken, kKey); }),
              std::string("Missing required field \"") + member + "\"");
  }
  // Without "salt" a password envelope is refused before any key derivation.
  EXPECT_EQ(error_of<MissingFile>([&] { decrypt_password(envelope, "pw"); }),
            "Missing required field \"salt\"");
  // A value of the wrong JSON type is a TypeError, kept apart from an object that lacks a member.
  EXPECT_THROW(decrypt_with_key(Json(JsonArray{}), kKey), TypeError);
}

TEST(Envelope, AssociatedDataRules) {
  Bytes plaintext = to_bytes("payload");
  Json envelope = encrypt_with_key(plaintext, kKey, kLabel);

  // No argument: the stored associated data is what gets authenticated.
  EXPECT_EQ(decrypt_with_key(envelope, kKey), plaintext);
  // The caller's label disagrees with the stored one. This is reported as InvalidInput with its
  // own message, not as AuthenticationFailure, so a wrong label can be told from a wrong key or
  // altered data.
  EXPECT_EQ(error_of<InvalidInput>([&] { decrypt_with_key(envelope, kKey, to_bytes("other")); }),
            "Authenticated data mismatch");

  // Stored "aad" removed: the caller's data decides.
  Json without = envelope;
  without.as_object().erase("aad");
  EXPECT_EQ(decrypt_with_key(without, kKey, kLabel), plaintext);
  // With neither a stored nor a given label, nothing is authenticated beside the ciphertext. The
  // tag was computed over kLabel too, so it no longer matches.
  EXPECT_THROW(decrypt_with_key(without, kKey), AuthenticationFailure);

  // Stored "aad" null: same.
  Json null_aad = envelope;
  null_aad.as_object().set("aad", nullptr);
  EXPECT_EQ(decrypt_with_key(null_aad, kKey, kLabel), plaintext);
}

TEST(Envelope, TamperingIsAnAuthenticationFailure) {
  Json envelope = encrypt_with_key(to_bytes("payload"), kKey, kLabel);
  // Decodes the member, flips one bit of its first byte and encodes it again. The text remains
  // valid base64 of the same length, so the failure must come from the GCM tag and not from the
  // decoder or a length check.
  auto flipped = [&](const char* member) {
    Json copy = envelope;
    Bytes raw = b64d(copy.at(member).as_string());
    raw[0] ^= 0x01;
    copy.as_object().set(member, b64e(raw));
    return copy;
  };
  for (const char* member : {"nonce", "ciphertext", "aad"}) {
    SCOPED_TRACE(member);
    Json copy = flipped(member);
    // No label is passed on purpose. With kLabel as an argument, the altered "aad" would be caught
    // by the label comparison as InvalidInput and would not reach the tag check.
    EXPECT_THROW(decrypt_with_key(copy, kKey), AuthenticationFailure);
  }
  Json tag_flipped = envelope;
  Bytes sealed = b64d(envelope.at("ciphertext").as_string());
  // The tag sits at the end of the ciphertext, so this alters the tag while the encrypted bytes
  // stay as they were.
  sealed.back() ^= 0x80;
  tag_flipped.as_object().set("ciphertext", b64e(sealed));
  EXPECT_THROW(decrypt_with_key(tag_flipped, kKey), AuthenticationFailure);

  Json truncated = envelope;
  // 15 bytes are one too few to hold even the tag. The envelope held 7 + 16 = 23 bytes, so the cut
  // is within range, and it must count as failed authentication rather than as malformed input.
  truncated.as_object().set("ciphertext", b64e(Bytes(sealed.begin(), sealed.begin() + 15)));
  EXPECT_THROW(decrypt_with_key(truncated, kKey), AuthenticationFailure);

  Bytes other_key(32, 0x43);
  EXPECT_THROW(decrypt_with_key(envelope, other_key), AuthenticationFailure);
  // The exception carries no text, so it cannot tell which check failed. Comparing with a
  // std::string compares the characters; two plain pointers would compare addresses.
  EXPECT_TRUE(AuthenticationFailure().what() == std::string());

  Json empty_nonce = envelope;
  // An empty string is valid base64 for zero bytes, so it is the nonce length that is refused, and
  // as InvalidInput because no decryption is attempted.
  empty_nonce.as_object().set("nonce", "");
  EXPECT_THROW(decrypt_with_key(empty_nonce, kKey), InvalidInput);
}

// GCM takes nonces of other lengths than 12; within 8..128 bytes an envelope sealed elsewhere
// opens, outside it is refused before any decryption. The sealed ones come from Python.
TEST(Envelope, NonceLengthsFromSevenTo129Bytes) {
  // The script seals under the same key as kKey, 32 bytes of 0x42, and without associated data,
  // which matches the null "aad" of the envelopes below. Each output line holds a nonce and its
  // ciphertext; base64 contains no blanks, so reading by words separates them.
  auto sealed = test::run_python_code(
      "import base64, sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "for n in (8, 12, 128):\n"
      "    nonce = bytes(range(n))\n"
      "    ct = AESGCM(b'\\x42' * 32).encrypt(nonce, b'opened', None)\n"
      "    print(base64.urlsafe_b64encode(nonce).decode(), base64.urlsafe_b64encode(ct).decode())\n");
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  std::map<std::size_t, std::pair<std::string, std::string>> by_length;
  std::istringstream lines(sealed.out);
  for (std::string nonce, ciphertext; lines >> nonce >> ciphertext;) {
    by_length[b64d(nonce).size()] = {nonce, ciphertext};
  }
  ASSERT_EQ(by_length.size(), 3u);
  // For the refused lengths a genuine ciphertext is paired with a made-up nonce. If the length
  // were not checked first, decryption would end in AuthenticationFailure instead of the expected
  // InvalidInput.
  const std::string some_ciphertext = by_length[12].second;
  for (std::size_t length : {7u, 8u, 12u, 128u, 129u}) {
    SCOPED_TRACE(length);
    // Looked up with count() before any use of operator[], which would insert an empty entry for 7
    // or 129 and make that length look accepted.
    const bool accepted = by_length.count(length) > 0;
    const Json envelope(JsonObject{
        {"nonce", accepted ? by_length[length].first : b64e(Bytes(length, 0x01))},
        {"ciphertext", accepted ? by_length[length].second : some_ciphertext},
        {"aad", nullptr}});
    if (accepted) {
      EXPECT_EQ(to_string(decrypt_with_key(envelope, kKey)), "opened");
    } else {
      EXPECT_THROW(decrypt_with_key(envelope, kKey), InvalidInput);
    }
  }
}

// GCM loses its protection when a nonce repeats under one key: two ciphertexts would then reveal
// the XOR of their plaintexts. The same plaintext sealed twice must therefore differ in both
// members.
TEST(Envelope, EveryEncryptionUsesAFreshNonce) {
  Json a = encrypt_with_key(to_bytes("same"), kKey);
  Json b = encrypt_with_key(to_bytes("same"), kKey);
  EXPECT_NE(a.at("nonce"), b.at("nonce"));
  EXPECT_NE(a.at("ciphertext"), b.at("ciphertext"));
}

// ---- Password envelopes and key derivation --------------------------------------------------

TEST(PasswordEnvelope, EmptyPasswordIsRefused) {
  Bytes salt(16, 1);
  EXPECT_EQ(error_of<InvalidInput>([&] { derive_key("", salt); }), "password cannot be empty");
  EXPECT_EQ(error_of<InvalidInput>([&] { encrypt_password(to_bytes("x"), ""); }),
            "password cannot be empty");
  Json envelope = encrypt_with_key(to_bytes("x"), kKey);
  // The envelope was sealed under a raw key and has no salt. Adding one gets decrypt_password past
  // its missing-member check, so the empty password is what it reports.
  envelope.as_object().set("salt", b64e(salt));
  EXPECT_EQ(error_of<InvalidInput>([&] { decrypt_password(envelope, ""); }),
            "password cannot be empty");
}

// Checks the scrypt parameters and the treatment of the password against another implementation. A
// changed cost setting would leave key files that already exist unreadable, and a round trip
// within this code alone would not show it.
TEST(PasswordEnvelope, DerivationMatchesPythonScrypt) {
  // Non-ASCII and surrounding blanks: the password's UTF-8 bytes are used exactly as typed.
  std::string password = " p\xc3\xa4ss w\xc3\xb6rd ";
  Bytes salt = from_hex("000102030405060708090a0b0c0d0e0f");
  Bytes key = derive_key(password, salt);
  ASSERT_EQ(key.size(), 32u);
  auto result =
      run_python_script("crypto_check.py", {"scrypt", to_hex(as_bytes(password)), to_hex(salt)});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(to_hex(key), trimmed(result.out));
  // A longer output begins with the same bytes (scrypt's PBKDF2 tail is a stream).
  Bytes longer = derive_key(password, salt, 64);
  // Fatal, because the next line takes the first 32 bytes and needs them to exist. 64 bytes are
  // two 32-byte blocks of PBKDF2 with HMAC-SHA-256, and the first block does not depend on how
  // many follow.
  ASSERT_EQ(longer.size(), 64u);
  EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 32), key);
}

TEST(PasswordEnvelope, RoundTripAndFreshSaltEachTime) {
  Bytes plaintext = to_bytes("secret seed");
  // Sealed twice through the two equivalent names. Each call must draw its own salt and nonce, so
  // the same password gives a different key each time; the salt is stored in the envelope so that
  // decryption can derive that key again.
  Json a = encrypt_password(plaintext, "correct horse", kLabel);
  Json b = encrypt_bytes(plaintext, "correct horse", kLabel);
  EXPECT_THAT(member_names(a), ::testing::ElementsAre("nonce", "ciphertext", "aad", "salt"));
  EXPECT_EQ(b64d(a.at("salt").as_string()).size(), 16u);
  EXPECT_NE(a.at("nonce"), b.at("nonce"));
  EXPECT_NE(a.at("salt"), b.at("salt"));
  EXPECT_NE(a.at("ciphertext"), b.at("ciphertext"));
  EXPECT_EQ(decrypt_bytes(a, "correct horse"), plaintext);
  // One letter differs in case. A wrong password is recognised by the failing tag alone: it
  // derives another key, and the envelope holds no separate password check.
  EXPECT_THROW(decrypt_password(b, "correct horsE", kLabel), AuthenticationFailure);
}

// ---- The signing-key file -----------------------------------------------------------------

struct KeyFileFixture : ::testing::Test {
  // Must be declared before `keys`, whose initialiser uses it; members are initialised in the
  // order of declaration. GoogleTest builds a new fixture for each test, so every test starts with
  // an empty directory.
  TempDir dir;
  // Just a path: nothing exists there until a test creates a key, writes a file or puts something
  // else in its place.
  fs::path keys = dir / "signing-key.enc.json";
};

TEST_F(KeyFileFixture, CreatedOnceThenReopenedAndNeverChanged) {
  // Neither "data" nor "deeper" exists yet, so creating the key must also create its parent
  // directories.
  fs::path nested = dir / "data" / "deeper" / "signing-key.enc.json";
  Ed25519KeyPair created = load_or_create_signing_key(nested, "hunter2 \xe2\x9c\x93");
  ASSERT_TRUE(fs::is_regular_file(nested));
  EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string text = read_file(nested);
  // The file is a single line without a newline at its end; the comparison below, rebuilt from the
  // parsed members, fixes the member order and the spacing as well.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  Json document = parse_json(text);
  const Json& envelope = document.at("encrypted_private");
  const std::string& nonce = envelope.at("nonce").as_string();
  const std::string& ciphertext = envelope.at("ciphertext").as_string();
  const std::string& aad = envelope.at("aad").as_string();
  const std::string& salt = envelope.at("salt").as_string();
  EXPECT_EQ(text, "{\"format\": \"LumitraEncryptedSigningKeyV1\", \"encrypted_private\": {\"nonce\": \"" +
                      nonce + "\", \"ciphertext\": \"" + ciphertext + "\", \"aad\": \"" + aad +
                      "\", \"salt\": \"" + salt + "\"}}");
  // Lengths follow from the sizes before base64: a 12-byte nonce gives 16 characters, a 32-byte
  // seed with its 16-byte tag gives 64, and a 16-byte salt gives 24.
  EXPECT_EQ(nonce.size(), 16u);
  EXPECT_EQ(ciphertext.size(), 64u);
  EXPECT_EQ(aad.size(), 28u);
  EXPECT_EQ(salt.size(), 24u);
  for (const std::string* member : {&nonce, &ciphertext, &aad, &salt}) {
    // b64d also accepts the standard alphabet and stray characters, so decoding alone proves
    // little. Encoding the result again must return the same text, which holds just for the exact
    // URL-safe spelling.
    EXPECT_EQ(b64e(b64d(*member)), *member) << "URL-safe base64 with padding";
  }
  EXPECT_EQ(b64d(envelope.at("aad").as_string()), kLabel);

  // The envelope decrypts without an explicit label (the stored one is authenticated) to the
  // seed of the returned key.
  EXPECT_EQ(decrypt_password(envelope, "hunter2 \xe2\x9c\x93"), private_key_bytes(created.private_key));

  // Taken before the file is opened again, so that the checks below can show that neither a
  // successful opening nor one with a wrong password rewrites it.
  auto modified = fs::last_write_time(nested);
  Ed25519KeyPair reopened = load_or_create_signing_key(nested, "hunter2 \xe2\x9c\x93");
  EXPECT_EQ(public_key_bytes(reopened.public_key), public_key_bytes(created.public_key));

  // A wrong password must raise an error and leave the file as it is. Making a new key in its
  // place would destroy the existing one for good.
  EXPECT_THROW(load_or_create_signing_key(nested, "hunter2"), AuthenticationFailure);
  EXPECT_EQ(read_file(nested), text);
  EXPECT_EQ(fs::last_write_time(nested), modified);
  EXPECT_EQ(fs::status(nested).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(KeyFileFixture, EmptyPasswordCreatesNothing) {
  EXPECT_EQ(error_of<InvalidInput>([&] { load_or_create_signing_key(keys, ""); }),
            "Signing-key password required");
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // something created.
  EXPECT_FALSE(fs::exists(fs::symlink_status(keys)));
}

TEST_F(KeyFileFixture, MalformedFilesAreRefusedAndLeftAlone) {
  // An envelope with every member except the one under test (contents never decrypted).
  const std::string envelope =
      R"({"nonce": "AAAAAAAAAAAAAAAA", "ciphertext": "AAAA", "aad": null, "salt": "AAAAAAAAAAAAAAAAAAAAAA=="})";
  struct Case {
    const char* name;
    std::string text;
    // Receives the failing call and judges what it throws. This lets one table mix cases that
    // expect an exact message, a missing member or another exception type.
    std::function<void(const std::function<void()>&)> expect;
  };
  // An empty message: only the error type is checked (the parser's wording is its own).
  auto invalid = [](const std::string& message) {
    // Captures the message by value: the returned function is stored in the table and runs long
    // after the reference parameter is gone.
    return [message](const std::function<void()>& f) {
      std::string got = error_of<InvalidInput>(f);
      if (!message.empty()) {
        EXPECT_EQ(got, message);
      }
    };
  };
  auto missing = [](const std::string& member) {
    return [member](const std::function<void()>& f) {
      EXPECT_EQ(error_of<MissingFile>(f), "Missing required field \"" + member + "\"");
    };
  };
  const std::string unknown = "Unknown key format. Back up existing keys and migrate explicitly.";
  // The cases also show the order of the checks: a wrong or absent format is reported even beside
  // a complete envelope, before "encrypted_private" is looked at. The oversized file is 2 << 20 =
  // 2,097,152 blanks and is refused for its size, not for its JSON. The last envelope lacks "aad"
  // too, but the error names "salt", the member that is required.
  const Case cases[] = {
      {"other format",
       R"({"format": "LumitraEncryptedSigningKeyV2", "encrypted_private": )" + envelope + "}",
       invalid(unknown)},
      {"no format", R"({"encrypted_private": )" + envelope + "}", invalid(unknown)},
      {"format not a text", R"({"format": 1, "encrypted_private": {}})", invalid(unknown)},
      {"not JSON", "not json at all", invalid("")},
      {"far too large", std::string(2 << 20, ' '),
       invalid("Signing-key file is too large: " + keys.string())},
      {"empty file", "", invalid("")},
      {"invalid UTF-8", "{\"format\": \"\xff\"}", invalid("")},
      {"JSON array", "[1, 2]",
       [](const std::function<void()>& f) { EXPECT_THROW(f(), TypeError); }},
      {"no encrypted_private", R"({"format": "LumitraEncryptedSigningKeyV1"})",
       missing("encrypted_private")},
      {"envelope without salt",
       R"({"format": "LumitraEncryptedSigningKeyV1", )"
       R"("encrypted_private": {"nonce": "AAAAAAAAAAAAAAAA", "ciphertext": "AAAA"}})",
       missing("salt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file so that each one starts fresh; in the first round there is
    // nothing to remove, which is no error.
    fs::remove(keys);
    write_file(keys, c.text);
    c.expect([&] { load_or_create_signing_key(keys, "pw"); });
    // Refusing a file must not change it: it may be a key in another format that its owner still
    // needs.
    EXPECT_EQ(read_file(keys), c.text);
  }
}

TEST_F(KeyFileFixture, WrongLabelAndWrongSeedLength) {
  // Both files are made the way a key file is made, with one detail wrong.
  auto key_file = [](const Json& envelope) {
    JsonObject document;
    document.set("format", std::string(KEY_FILE_FORMAT));
    document.set("encrypted_private", envelope);
    return write_json(document, JsonFormat::one_line());
  };
  // The password and the seed length are right, and the envelope would open under its own stored
  // label. It is refused because the loader asks for KEY_FILE_AAD instead of trusting whatever
  // label the file carries.
  write_file(keys, key_file(encrypt_password(Bytes(32, 9), "pw", to_bytes("NotTheLabel"))));
  EXPECT_EQ(error_of<InvalidInput>([&] { load_or_create_signing_key(keys, "pw"); }),
            "Authenticated data mismatch");

  fs::remove(keys);
  // The label is right this time, so decryption succeeds and the 31-byte seed is refused
  // afterwards, when the private key is built from it.
  write_file(keys, key_file(encrypt_password(Bytes(31, 9), "pw", kLabel)));
  EXPECT_EQ(error_of<InvalidInput>([&] { load_or_create_signing_key(keys, "pw"); }),
            "Ed25519 private key must be exactly 32 bytes");
}

TEST_F(KeyFileFixture, SomethingElseAtThePathFailsAtOnce) {
  fs::create_directory(keys);
  // A directory is neither a key to load nor a free place to create one. The error must name the
  // path, and the directory must still be there afterwards.
  std::string message = error_of<SystemError>([&] { load_or_create_signing_key(keys, "pw"); });
  EXPECT_THAT(message, HasSubstr(keys.string()));
  EXPECT_TRUE(fs::is_directory(keys));
  fs::remove(keys);

  // The link points to a file that does not exist. Creating the key through it would put a key at
  // "nowhere", so the call must fail and the target must stay absent.
  fs::create_symlink(dir / "nowhere", keys);
  EXPECT_THAT(error_of<SystemError>([&] { load_or_create_signing_key(keys, "pw"); }),
              HasSubstr(keys.string()));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  fs::remove(keys);

  // Opening a FIFO for reading would block until a writer came: it must not be opened.
  ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
  // Run on its own thread so that a blocking open shows up as a timeout after 20 seconds instead
  // of stopping the test at this call.
  auto future = std::async(std::launch::async, [&] {
    return error_of<SystemError>([&] { load_or_create_signing_key(keys, "pw"); });
  });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_THAT(future.get(), HasSubstr(keys.string()));
}

TEST_F(KeyFileFixture, FollowsALinkToAKeyFile) {
  fs::path real = dir / "real.json";
  Ed25519KeyPair created = load_or_create_signing_key(real, "pw");
  // In contrast to the dangling link above, a link whose target is a valid key file is followed.
  // The key must be the one already stored, and the link itself must not be replaced by a file.
  fs::create_symlink(real, keys);
  Ed25519KeyPair through_link = load_or_create_signing_key(keys, "pw");
  EXPECT_EQ(public_key_bytes(through_link.public_key), public_key_bytes(created.public_key));
  EXPECT_TRUE(fs::is_symlink(keys));
}

TEST_F(KeyFileFixture, ConcurrentCreatorsAgreeOnOneKey) {
  auto open_key = [&] { return public_key_bytes(load_or_create_signing_key(keys, "pw").public_key); };
  // std::launch::async forces a real thread for each call. The default policy may defer the work
  // until get(), and the two creators would then run one after the other without racing.
  auto first = std::async(std::launch::async, open_key);
  auto second = std::async(std::launch::async, open_key);
  // The loser must find the winner's file complete, never empty or half-written.
  Bytes a = first.get();
  // Both callers must return the same key, so the one that loses the race has to give up the key
  // it generated and load the stored one.
  EXPECT_EQ(a, second.get());
  // One entry in the directory means that the loser's temporary file is gone too. Opening the file
  // once more then shows that the agreed key is the one on disk.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(public_key_bytes(load_or_create_signing_key(keys, "pw").public_key), a);
}

// Tests the key file in both directions, with the script reading a file made here and this code
// reading one made by the script. In each direction the public keys are compared, which shows that
// the same seed was recovered.
TEST_F(KeyFileFixture, OpensAcrossImplementations) {
  Ed25519KeyPair ours = load_or_create_signing_key(keys, "p\xc3\xa4ss");
  auto opened = run_python_script("crypto_check.py", {"open-keyfile", keys.string(), "p\xc3\xa4ss"});
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(trimmed(opened.out), to_hex(public_key_bytes(ours.public_key)));

  // A separate path, because the key made above already occupies `keys`. The script prints the
  // public key of the file it wrote, and loading that file must lead to the same one.
  fs::path theirs = dir / "python-key.json";
  auto written = run_python_script("crypto_check.py", {"write-keyfile", theirs.string(), "pw"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  Ed25519KeyPair loaded = load_or_create_signing_key(theirs, "pw");
  EXPECT_EQ(to_hex(public_key_bytes(loaded.public_key)), trimmed(written.out));
}

}  // namespace
}  // namespace lumitra
