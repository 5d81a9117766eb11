/*
 * Decides whether a registry row may stand as a Twin in a comparison, and whether a marker read
 * from a picture counts for it. taking_part runs the manifest and receipt checks and hands back
 * the parsed manifest, which holds the asset commitment that marker_is_twins compares against. No
 * state is kept between calls.
 */
#include "core/verification/registered_twin.hpp"

#include "core/foundation/errors.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registration.hpp"

namespace lumitra::registered_twin {

namespace {

bool is_text(const Json* value, std::string_view text) {
  return value && value->is_string() && value->as_string() == text;
}

}  // namespace

bool is_current(const AssetView& row, std::string_view media) {
  return !row.legacy && row.media_type == media;
}

bool is_own_signed_manifest(const Json& manifest, std::string_view twin_id) noexcept {
  // The Twin ID first: a manifest of another Twin costs no signature check.
  return is_text(manifest.find("twin_id"), twin_id) && verify_manifest(manifest);
}

void check_receipt(const Registration& client, const Json& manifest, std::string_view receipt_json) {
  client.verify_receipt(manifest, parse_json(receipt_json));
}

std::optional<Json> taking_part(std::string_view manifest_text, std::string_view twin_id,
                                std::string_view receipt_json, const Registration& client) {
  // A failed check ends as nullopt, whether it returns false or throws. SystemError needs its own
  // handler ahead of the Error one, because handlers are tried in order.
  try {
    Json manifest = parse_json(manifest_text);
    if (!is_own_signed_manifest(manifest, twin_id)) return std::nullopt;
    check_receipt(client, manifest, receipt_json);
    return manifest;
  } catch (const SystemError&) {
    throw;
  } catch (const Error&) {
    // Malformed JSON, a missing or mistyped member, a receipt that fails: not taking part.
    return std::nullopt;
  }
}

bool reads_marker(const std::optional<std::string>& hint, std::string_view twin_id, double global) {
  return !hint || *hint == twin_id || global >= MARKER_READ_SCORE;
}

bool marker_is_twins(const std::optional<WatermarkData>& payload, std::string_view twin_id,
                     const Json& commitment) {
  return payload && payload->twin_id == twin_id && payload->asset_commitment == commitment;
}

bool corroborated(bool marker_valid, double global, double regional) {
  return marker_valid && (global >= CORROBORATING_VISUAL || regional >= CORROBORATING_REGIONAL);
}

}  // namespace lumitra::registered_twin
