#pragma once
// The signed Twin manifest: building the base members, signing with the user's Ed25519 key
// over canonical JSON, verifying, and the text forms it is shown and stored in.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/bytes.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/json.hpp"

namespace lumitra {

inline constexpr std::string_view MANIFEST_FORMAT = "Lumitra";
inline constexpr int MANIFEST_VERSION = 4;

// The current UTC time in whole seconds, "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now();

// The base manifest, members in this order: "format", "version", "twin_id",
// "asset_commitment", "fingerprint", "public_key" (b64e of the 32 raw bytes), "policy",
// "created_utc" (utc_now()), and "twin_integrity" only when given.
// A public key that is not 32 bytes: InvalidInput "Ed25519 public key must be exactly 32 bytes".
Json unsigned_manifest(std::string_view twin_id, std::string_view asset_commitment,
                       const Json& fingerprint, ByteView public_key, const Json& policy,
                       const std::optional<Json>& twin_integrity = std::nullopt);
Json unsigned_manifest(std::string_view twin_id, std::string_view asset_commitment,
                       const Json& fingerprint, const Ed25519PublicKey& public_key,
                       const Json& policy, const std::optional<Json>& twin_integrity = std::nullopt);

// A copy of `manifest` with "signature" (b64e of the Ed25519 signature over the canonical JSON
// of every other member) set last; an existing signature is replaced. The argument is left
// unchanged. Not an object: TypeError; a text with an unpaired surrogate: InvalidInput.
Json sign_manifest(const Json& manifest, const Ed25519PrivateKey& private_key);

// True only when "signature" verifies over the canonical JSON of the other members with the
// key named in "public_key". Never throws: anything malformed is false.
bool verify_manifest(const Json& manifest) noexcept;

// unsigned_manifest + sign_manifest. Without a public key it is taken from the private key;
// without a policy the default usage policy (every use denied) is written.
Json create_signed_manifest(std::string_view twin_id, std::string_view asset_commitment,
                            const Json& fingerprint, const Ed25519PrivateKey& private_key,
                            const std::optional<Ed25519PublicKey>& public_key = std::nullopt,
                            const std::optional<Json>& policy = std::nullopt,
                            const std::optional<Json>& twin_integrity = std::nullopt);

// The key named by "public_key". Missing member: missing-field error; not a text: TypeError;
// bad base64 or not 32 bytes: InvalidInput.
Ed25519PublicKey manifest_public_key(const Json& manifest);

// Indented by 2, members in their order, non-ASCII kept: the form shown on the pages.
std::string manifest_json(const Json& manifest);

// The manifest file's text: keys sorted at every depth, indented by 2, pure ASCII (\uXXXX from
// U+007F up), no trailing newline, the platform's line ending.
std::string manifest_file_text(const Json& manifest);

// Writes the manifest file at `path` with the system's default permissions: written and
// synced as "<name>.partial" (created exclusively), then moved onto `path` without replacing,
// so the file is never seen half-written. Something already at `path`: SystemError (EEXIST;
// it is not touched). A "<name>.partial" already there is left by an interrupted write:
// SystemError naming it, left in place. Any other failure: SystemError, nothing left behind.
void write_manifest_file(const std::filesystem::path& path, const Json& manifest);

// A manifest file read once: its text, the status of the file it was read from (taken before
// the read, so a change during it shows as a different file), and the SHA-256 of that text,
// made the first time it is asked for.
struct ManifestFile {
  std::string text;
  struct stat status {};

  const Bytes& sha256() const;
  // The text parsed (any JSON value; callers judge it). Not valid UTF-8 or not one JSON value:
  // InvalidInput.
  Json parse() const;

 private:
  mutable std::optional<Bytes> sha256_;
};

// How a caller reports the two failures the reader finds itself: a path that is not a regular
// file, and a read that fails. Each throws.
struct ManifestReadErrors {
  void (*not_regular)(const std::filesystem::path& path);
  void (*read_failed)(int error_number, const std::filesystem::path& path);
};
// InvalidInput "Manifest file is not a regular file: <path>"; SystemError "Could not read ...".
const ManifestReadErrors& registry_manifest_errors();

// The one reader of manifest files: one open, one status, one read. Missing: MissingFile; other
// open failures: SystemError; a pipe is refused, never waited on.
ManifestFile read_manifest(const std::filesystem::path& path,
                           const ManifestReadErrors& errors = registry_manifest_errors());

// read_manifest(path).text and .parse(), with the registry's errors.
std::string read_manifest_file_text(const std::filesystem::path& path);
Json read_manifest_file(const std::filesystem::path& path);

}  // namespace lumitra
