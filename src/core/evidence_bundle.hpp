#pragma once
// The evidence bundle: one ZIP file that lets someone without this application check what a
// verification relied on. It holds the verified file's name and digest, the verdict record as
// shown, the Twin's manifest file and server receipt, the pinned server public key, the tamper
// map as PNG, a README in plain words and a small Python script that checks both signatures
// with the `cryptography` package. It never holds the signing key or an account token: only the
// members of EvidenceBundle go in.

#include <filesystem>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace lumitra::evidence {

struct EvidenceBundle {
  std::string file_name;          // the verified file's name (no directory)
  std::string file_sha256;        // its file digest
  std::string twin_id;            // the Twin the verdict names
  std::string verdict_text;       // the verdict record exactly as the page shows it
  std::string manifest_text;      // the manifest file's bytes, unchanged
  std::string receipt_text;       // the registration receipt as the registry holds it
  std::string server_public_key;  // the pinned server key, URL-safe base64
  Bytes tamper_map_png;           // empty when there is no picture (a video, a missing Twin)
};

// The names of the bundle's members, in the order they are written.
inline constexpr const char* BUNDLE_README = "README.txt";
inline constexpr const char* BUNDLE_FILE = "verified_file.json";
inline constexpr const char* BUNDLE_VERDICT = "verdict.json";
inline constexpr const char* BUNDLE_MANIFEST = "manifest.json";
inline constexpr const char* BUNDLE_RECEIPT = "receipt.json";
inline constexpr const char* BUNDLE_SERVER_KEY = "server_public_key.txt";
inline constexpr const char* BUNDLE_TAMPER_MAP = "tamper_map.png";
inline constexpr const char* BUNDLE_CHECKER = "check_signatures.py";

// The README text for `bundle` (also what the window may show).
std::string bundle_readme(const EvidenceBundle& bundle);

// The ZIP archive's bytes (deflated members, fixed timestamps). OperationError when the archive
// cannot be made.
Bytes make_evidence_bundle(const EvidenceBundle& bundle);

// Writes the archive to `path`: complete under a temporary name beside it, then moved over
// `path` (whose replacement the user confirmed when choosing it). SystemError on failure; a
// half-written bundle never stays behind.
void write_evidence_bundle(const EvidenceBundle& bundle, const std::filesystem::path& path);

}  // namespace lumitra::evidence
