#pragma once
// The evidence bundle: one ZIP file that lets someone without this application check what a
// verification relied on. It holds the verified file's name and digest, the verdict record as
// shown, the Twin's manifest file and server receipt, the pinned server public key, the tamper
// map as PNG, a README in plain words and a small Python script that checks both signatures
// with the `cryptography` package. It never holds the signing key or an account token: only the
// members of EvidenceBundle go in. The window and the command line make it the same way:
// collect_evidence_bundle, then make_evidence_bundle or write_evidence_bundle.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/evidence/evidence_diff.hpp"
#include "core/foundation/bytes.hpp"
#include "core/foundation/json.hpp"
#include "core/media/image.hpp"

namespace lumitra {
class Registry;
}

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
  std::string comparison_text;    // the full-resolution comparison as JSON; empty: none
  Bytes difference_png;           // |file - Twin|, brightened; empty without a Twin picture
};

// The names of the bundle's members, in the order they are written.
inline constexpr const char* BUNDLE_README = "README.txt";
inline constexpr const char* BUNDLE_FILE = "verified_file.json";
inline constexpr const char* BUNDLE_VERDICT = "verdict.json";
inline constexpr const char* BUNDLE_MANIFEST = "manifest.json";
inline constexpr const char* BUNDLE_RECEIPT = "receipt.json";
inline constexpr const char* BUNDLE_SERVER_KEY = "server_public_key.txt";
inline constexpr const char* BUNDLE_TAMPER_MAP = "tamper_map.png";
inline constexpr const char* BUNDLE_COMPARISON = "full_resolution_comparison.json";
inline constexpr const char* BUNDLE_DIFFERENCE = "difference.png";
inline constexpr const char* BUNDLE_CHECKER = "check_signatures.py";

// The member names `bundle` gives, in order.
std::vector<std::string> bundle_member_names(const EvidenceBundle& bundle);

// Why a verdict gives no evidence bundle, or "" when it does. A verdict that names no Twin, or
// names one only as the closest of those that do not match (INCONCLUSIVE), is not evidence
// about that Twin: a bundle holding its signed records would read as proof of a match.
std::string export_refusal(const Json& record);

// What the full-resolution comparison of a verified file with the Twin its verdict names found.
struct FullResolutionComparison {
  bool twin_file_on_disk = false;  // the verdict names an image Twin whose file is on disk
  bool compared = false;           // both pictures decoded and of one size
  std::string reason;              // why not compared ("" when compared)
  int file_width = 0, file_height = 0;
  int twin_width = 0, twin_height = 0;
  DifferenceOutline outline;
};

// The comparison and, when `pictures`, the pictures shown and bundled beside a verdict.
struct VerdictEvidence {
  std::string twin_id;
  std::string media_type;  // the registry's, "" when the Twin is not in it
  std::filesystem::path twin_path;
  FullResolutionComparison comparison;
  RgbImage tamper_map;  // the file, changed blocks tinted, regions outlined, fitted for display
  RgbImage twin_picture;  // fitted for display
  RgbImage difference;    // |file - Twin| brightened, fitted for display
};

// Decodes `file` and the Twin file `record` names (when both are images on disk) and compares
// them at full resolution. Missing or undecodable pictures leave a reason, never an error;
// errors of the registry propagate.
VerdictEvidence gather_verdict_evidence(const std::filesystem::path& file, const Json& record,
                                        Registry& registry, bool pictures);

// The comparison as a JSON object: "twin_file_on_disk", "compared", "reason" (null when
// compared), "file_width", "file_height", "twin_width", "twin_height", "integrity_status",
// "changed_blocks" (of the integrity analysis), "different_picture", "differs_throughout",
// "noise_level", "threshold", "tiles", "differing_tiles" and "regions" ([{"x", "y", "width",
// "height"}] in Twin pixels).
Json comparison_record(const FullResolutionComparison& comparison, const Json& record);

// Everything a bundle for `record` (the verdict for `file`, shown as `verdict_text`) holds: the
// Twin's manifest and receipt from the registry, the pinned server key, the full-resolution
// comparison and the pictures. InvalidInput with export_refusal's words for a verdict that
// gives no bundle; MissingFile when the Twin or its manifest is gone.
EvidenceBundle collect_evidence_bundle(const std::filesystem::path& file, const Json& record,
                                       const std::string& verdict_text, Registry& registry);

// The checks check_signatures.py makes, made by this program: each record must be a JSON object
// without duplicate members at any depth, keys and signatures strict URL-safe base64 with
// padding, the manifest signed by its own key, and the receipt signed by `server_key_text`
// and naming this manifest's digest and Twin ID. Never throws.
struct SignatureCheck {
  bool manifest_valid = false;
  bool receipt_valid = false;
};
SignatureCheck check_bundle_signatures(std::string_view manifest_text,
                                       std::string_view receipt_text,
                                       std::string_view server_key_text);

// Whether a JSON text names one member twice in any object (texts that do not parse: false).
bool has_duplicate_members(std::string_view json_text);

// The README text for `bundle` (also what the window may show).
std::string bundle_readme(const EvidenceBundle& bundle);

// The ZIP archive's bytes (deflated members, fixed timestamps). InvalidInput when the verdict
// text is not a verdict record that gives a bundle (export_refusal); OperationError when the
// archive cannot be made.
Bytes make_evidence_bundle(const EvidenceBundle& bundle);

// Writes the archive to `path`: complete under a temporary name beside it, then moved over
// `path` (whose replacement the user confirmed when choosing it). SystemError on failure; a
// half-written bundle never stays behind.
void write_evidence_bundle(const EvidenceBundle& bundle, const std::filesystem::path& path);

}  // namespace lumitra::evidence
