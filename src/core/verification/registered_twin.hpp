#pragma once
// Which registered Twins are taken into account, and when a marker read from a picture is the
// Twin's own: a current Twin of the picture's media type, whose signed manifest is its own and
// whose receipt verifies against the pinned server key and the signed-in account; a marker that
// names the Twin, carries its manifest's asset commitment and is corroborated by resemblance.
// Verification and web discovery both pass through here; each reports a refusal in its own words.

#include <optional>
#include <string_view>

#include "core/foundation/json.hpp"
#include "core/registry/registry.hpp"
#include "core/watermark/watermark.hpp"

namespace lumitra {

class Registration;

namespace registered_twin {

// Every threshold is reached at equality.
inline constexpr double MARKER_READ_SCORE = 0.6;       // read even when the marker names another
inline constexpr double CORROBORATING_VISUAL = 0.85;   // whole-picture similarity
inline constexpr double CORROBORATING_REGIONAL = 0.9;  // regional match score

// Whether the row is a current (not legacy) Twin of `media` ("image" or "video").
bool is_current(const AssetView& row, std::string_view media);

// Whether the manifest names `twin_id` and its signature verifies. Never throws.
bool is_own_signed_manifest(const Json& manifest, std::string_view twin_id) noexcept;

// The row's receipt checked against the manifest by the client (bound to the account it last
// refreshed). Receipt text that is not JSON: InvalidInput; otherwise verify_receipt's errors.
void check_receipt(const Registration& client, const Json& manifest, std::string_view receipt_json);

// The manifest text parsed when the Twin takes part: its manifest is its own and the receipt
// verifies. Nothing when any of it fails; only a SystemError passes.
std::optional<Json> taking_part(std::string_view manifest_text, std::string_view twin_id,
                                std::string_view receipt_json, const Registration& client);

// Whether the payload is read for `twin_id`, given the Twin ID the marker names (or none) and
// the whole-picture similarity.
bool reads_marker(const std::optional<std::string>& hint, std::string_view twin_id, double global);

// Whether the payload read is the Twin's: it names `twin_id` and carries `commitment` (the
// manifest's "asset_commitment", null when it has none).
bool marker_is_twins(const std::optional<WatermarkData>& payload, std::string_view twin_id,
                     const Json& commitment);

// Whether a valid marker is corroborated by the whole-picture or the regional score.
bool corroborated(bool marker_valid, double global, double regional);

}  // namespace registered_twin

}  // namespace lumitra
