/*
 * Builds, signs, verifies, writes and reads back the JSON manifest that describes a Twin. Creation
 * assembles the unsigned members, signs their canonical JSON and appends the signature;
 * verification rebuilds the same bytes from the finished manifest. The canonical form serves only
 * the signature, while the text stored on disk has its own format, so layout can differ without
 * affecting validity. Reading keeps the file's exact text together with its status, and leaves
 * parsing and hashing until they are asked for.
 */
#include "core/registry/manifest.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/foundation/base64.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/usage_policy.hpp"

namespace lumitra {

namespace {

// The bytes the signature covers: canonical JSON of everything but "signature".
Bytes signed_bytes(const Json& manifest) {
  JsonObject copy = manifest.as_object();
  // Signing and verifying both pass through here, so they cover equal bytes whether or not a
  // signature is present yet. Every other member is covered, and changing one after signing makes
  // verification fail.
  copy.erase("signature");
  return canonical_json_bytes(copy);
}

}  // namespace

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  if (now == static_cast<std::time_t>(-1) || ::gmtime_r(&now, &parts) == nullptr) {
    throw SystemError("Cannot read the system clock");
  }
  char buffer[32];
  // Gives 20 characters for a four-digit year. With that fixed width and the UTC zone, comparing
  // two such texts as strings also orders them by time.
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buffer, length);
}

Json unsigned_manifest(std::string_view twin_id, std::string_view asset_commitment,
                       const Json& fingerprint, ByteView public_key, const Json& policy,
                       const std::optional<Json>& twin_integrity) {
  // A key of another length would make a manifest nobody can ever verify.
  if (public_key.size() != 32) throw InvalidInput("Ed25519 public key must be exactly 32 bytes");
  JsonObject manifest;
  manifest.set("format", Json(MANIFEST_FORMAT));
  manifest.set("version", MANIFEST_VERSION);
  manifest.set("twin_id", Json(twin_id));
  manifest.set("asset_commitment", Json(asset_commitment));
  manifest.set("fingerprint", fingerprint);
  manifest.set("public_key", b64e(public_key));
  manifest.set("policy", policy);
  manifest.set("created_utc", utc_now());
  // Left out altogether when not given, rather than set to null, since even a null member would
  // become part of the signed bytes.
  if (twin_integrity) manifest.set("twin_integrity", *twin_integrity);
  return manifest;
}

Json unsigned_manifest(std::string_view twin_id, std::string_view asset_commitment,
                       const Json& fingerprint, const Ed25519PublicKey& public_key,
                       const Json& policy, const std::optional<Json>& twin_integrity) {
  return unsigned_manifest(twin_id, asset_commitment, fingerprint, public_key_bytes(public_key),
                           policy, twin_integrity);
}

// Works on a copy and leaves the given manifest unchanged. One that is already signed can be
// signed again, because the old signature is not part of the bytes signed.
Json sign_manifest(const Json& manifest, const Ed25519PrivateKey& private_key) {
  Bytes signature = sign(private_key, signed_bytes(manifest));
  JsonObject result = manifest.as_object();
  // Removed first so that a replaced signature is still the last member.
  result.erase("signature");
  result.set("signature", b64e(signature));
  return result;
}

// Answers false for every kind of bad input: a value that is no object, missing or empty members,
// undecodable base64, an unusable key. The key comes from the manifest itself, so true means the
// content matches that key and says nothing about whose key it is.
bool verify_manifest(const Json& manifest) noexcept {
  try {
    if (!manifest.is_object()) return false;
    const Json* signature = manifest.find("signature");
    const Json* public_key = manifest.find("public_key");
    if (signature == nullptr || public_key == nullptr || !signature->is_string() ||
        !public_key->is_string() || signature->as_string().empty() ||
        public_key->as_string().empty()) {
      return false;
    }
    Bytes signature_bytes = b64d(signature->as_string());
    Ed25519PublicKey key = public_from_bytes(b64d(public_key->as_string()));
    return verify(key, signed_bytes(manifest), signature_bytes);
  } catch (...) {
    return false;
  }
}

Json create_signed_manifest(std::string_view twin_id, std::string_view asset_commitment,
                            const Json& fingerprint, const Ed25519PrivateKey& private_key,
                            const std::optional<Ed25519PublicKey>& public_key,
                            const std::optional<Json>& policy,
                            const std::optional<Json>& twin_integrity) {
  // A public key passed in is used as given and must belong to private_key; otherwise the result
  // would not verify. Without one, it is derived from the private key.
  Ed25519PublicKey key = public_key ? *public_key : public_key_of(private_key);
  Json manifest = unsigned_manifest(twin_id, asset_commitment, fingerprint, key,
                                    policy ? *policy : Json(default_usage_policy()), twin_integrity);
  return sign_manifest(manifest, private_key);
}

// Unlike verify_manifest, this lets decoding errors reach the caller, and it does not check the
// signature.
Ed25519PublicKey manifest_public_key(const Json& manifest) {
  return public_from_bytes(b64d(manifest.at("public_key").as_string()));
}

std::string manifest_json(const Json& manifest) {
  return write_json(manifest, JsonFormat::pretty());
}

std::string manifest_file_text(const Json& manifest) {
  return write_json(manifest, JsonFormat::manifest_file());
}

void write_manifest_file(const std::filesystem::path& path, const Json& manifest) {
  // Serialised before the file exists, so a manifest that cannot be written leaves nothing.
  std::string text = manifest_file_text(manifest);
  std::filesystem::path partial = path;
  // Appended to the full name, so t1.json is prepared as t1.json.partial in the same directory.
  partial += ".partial";
  // A false result is reported as "file exists": this function creates manifests and does not
  // replace them.
  if (!publish_new_file(path, text, FileMode::system_default(), partial)) {
    throw SystemError::from_errno(EEXIST, "create", path);
  }
}

// Computed on the first call and kept. The text must not change afterwards, or the digest returned
// would belong to the earlier content.
const Bytes& ManifestFile::sha256() const {
  if (!sha256_) sha256_ = sha256_raw(text);
  return *sha256_;
}

Json ManifestFile::parse() const { return parse_json(text); }

// Both handlers throw, as read_manifest expects: it has no way to go on after calling one.
const ManifestReadErrors& registry_manifest_errors() {
  static const ManifestReadErrors errors{
      [](const std::filesystem::path& path) {
        throw InvalidInput("Manifest file is not a regular file: " + path.string());
      },
      [](int error_number, const std::filesystem::path& path) {
        throw SystemError::from_errno(error_number, "read", path);
      }};
  return errors;
}

ManifestFile read_manifest(const std::filesystem::path& path, const ManifestReadErrors& errors) {
  OpenedFile file = open_for_reading(path);
  ManifestFile manifest;
  manifest.status = file.status;
  // Judged from the status delivered with the opened file instead of a second look at the path,
  // which could by then name something else.
  if (!S_ISREG(file.status.st_mode)) {
    errors.not_regular(path);
    throw InvalidInput("Manifest file is not a regular file: " + path.string());  // not reached
  }
  make_blocking(file.fd, path);
  // Manifests are small: the size read is the first guess, the loop still reads to the end.
  if (file.status.st_size > 0) manifest.text.reserve(static_cast<std::size_t>(file.status.st_size));
  std::uint8_t buffer[1 << 16];
  for (;;) {
    // One call may return less than the buffer holds, so only 0 means the end. A file of 150,000
    // bytes read in full buffers arrives as 65,536, 65,536 and 18,928 bytes, then 0.
    const ssize_t got = read_retrying(file.fd.get(), buffer);
    if (got < 0) {
      // Copied at once, because anything the handler calls may overwrite errno.
      const int error_number = errno;
      errors.read_failed(error_number, path);
      throw SystemError::from_errno(error_number, "read", path);  // not reached
    }
    if (got == 0) break;
    manifest.text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(got));
  }
  return manifest;
}

std::string read_manifest_file_text(const std::filesystem::path& path) {
  return std::move(read_manifest(path).text);
}

Json read_manifest_file(const std::filesystem::path& path) { return read_manifest(path).parse(); }

}  // namespace lumitra
