/*
 * Searches for public copies of a registered Twin through the cloud client and turns the answer
 * into a result record. Both searches first check the registry entry, its manifest and its cloud
 * receipt, and only then send the discovery request. The image search then fetches each candidate
 * in turn, compares it with a TwinReference built once from the manifest, and lets _judge() decide
 * whether and under what name it is reported. The video search downloads nothing and lists
 * matching pages as leads. A candidate that fails is counted without ending the image search,
 * whereas a failure before the loop ends the whole search.
 */
#include "monitor/discovery.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include "config.hpp"
#include "core/evidence/fingerprint.hpp"
#include "core/evidence/regions.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/cancellation.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/rounding.hpp"
#include "core/foundation/text.hpp"
#include "core/registry/manifest.hpp"
#include "core/verification/registered_twin.hpp"
#include "core/watermark/watermark.hpp"
#include "monitor/safe_fetch.hpp"

namespace lumitra {

namespace {

namespace d = discovery;

constexpr const char* kNotImageTwin = "Select a registered image Twin; video web matching is not ready";
constexpr const char* kNotVideoTwin = "Select a current cloud-registered video Twin";
constexpr const char* kQueryLength = "Search query must contain 3 to 160 characters";
constexpr const char* kBadImageManifest = "Invalid signed Twin manifest";
constexpr const char* kBadVideoManifest = "Invalid signed video Twin manifest";
constexpr const char* kNoReceipt = "Video Twin has no cloud registration receipt";
constexpr const char* kPreviewTooLarge = "Image preview exceeds maximum search upload size";
constexpr const char* kInvalidAnswer = "Invalid discovery response";

// A missing member arrives as a null pointer and simply compares unequal, so callers can pass the
// result of find() directly.
bool is_text(const Json* value, std::string_view text) {
  return value && value->is_string() && value->as_string() == text;
}

// Missing: MissingFile; unreadable or not a regular file: SystemError.
const ManifestReadErrors kManifestErrors{
    [](const std::filesystem::path& path) {
      throw SystemError("Not a regular file: '" + path.string() + "'");
    },
    [](int error_number, const std::filesystem::path& path) {
      throw SystemError::from_errno(error_number, path);
    }};

Json read_manifest(const AssetView& asset) {
  return lumitra::read_manifest(asset.manifest_path, kManifestErrors).parse();
}

// Refreshes the account id, then checks the stored receipt against the manifest; nothing is
// sent to the discovery route unless both succeed.
void check_registration(CloudClient& client, const Json& manifest, const AssetView& asset) {
  client.account();
  registered_twin::check_receipt(client, manifest, asset.receipt_json);
}

// The answer's candidates: absent counts as none; anything but a list is refused.
const JsonArray& candidates_of(const Json& answer) {
  // Static because the function returns a reference, which must outlive the call. In the other
  // case the reference points into `answer`, so the caller has to keep that alive while it loops.
  static const JsonArray none;
  if (!answer.is_object()) throw InvalidInput(kInvalidAnswer);
  const Json* candidates = answer.find("candidates");
  if (!candidates) return none;
  if (!candidates->is_array()) throw InvalidInput(kInvalidAnswer);
  return candidates->as_array();
}

// An absent key and an explicit null come out the same, so result and match records always have
// the key.
Json member_or_null(const Json& object, std::string_view key) {
  const Json* value = object.find(key);
  return value ? *value : Json();
}

// `provider_candidates` counts everything the service listed, not just what was scored or
// reported. With 10 candidates, 3 failures and 2 matches, the other 5 were compared but fell below
// the reporting limits.
Json result_record(const Json& answer, std::size_t provider_candidates, std::size_t failures,
                   JsonArray matches, std::string_view scope) {
  return JsonObject{{"job_id", member_or_null(answer, "job_id")},
                    {"provider_candidates", static_cast<unsigned long long>(provider_candidates)},
                    {"download_or_validation_failures", static_cast<unsigned long long>(failures)},
                    {"matches", std::move(matches)},
                    {"scope", std::string(scope)}};
}

// What the Twin's manifest says about it, prepared once per search: the records every
// candidate is compared with, and the watermark block orders of the Twin's own size (a copy
// re-encoded at that size is read without making them again).
struct TwinReference {
  std::string twin_id;
  Json asset_commitment;  // null when the manifest has none
  Json fingerprint;
  Json twin_fingerprint;
  Json regions;
  // What the candidate's windows are compared with; the second pass is made only when it is a
  // non-empty record.
  Json whole_reference;
  std::optional<PreparedWatermarkRead> watermark;

  TwinReference(std::string id, const Json& manifest) : twin_id(std::move(id)) {
    asset_commitment = member_or_null(manifest, "asset_commitment");
    // Only an absent key becomes an empty object. A key that is present keeps its value, even
    // null.
    auto object_or_empty = [&](std::string_view key) {
      const Json* value = manifest.find(key);
      return value ? *value : Json(JsonObject{});
    };
    fingerprint = object_or_empty("fingerprint");
    twin_fingerprint = object_or_empty("twin_fingerprint");
    regions = object_or_empty("regional_fingerprints");
    const Json* twin = manifest.find("twin_fingerprint");
    // Absent, null and {} all count as not given, and the manifest's "fingerprint" then takes its
    // place. If that is missing too, the reference is null.
    bool given = twin && !twin->is_null() && !(twin->is_object() && twin->as_object().empty());
    whole_reference = given ? *twin : member_or_null(manifest, "fingerprint");
    // The saved Twin's size, as its signed fingerprint records it.
    const Json* width = twin_fingerprint.find("width");
    const Json* height = twin_fingerprint.find("height");
    if (width && height && width->is_int() && height->is_int()) {
      auto w = width->as_int().to_int64();
      auto h = height->as_int().to_int64();
      // The range is checked before the casts to int below. A missing, non-integer or out-of-range
      // size leaves `watermark` empty, and score_candidate() then uses the readers that need no
      // prepared state.
      bool twin_sized = w && h && *w > 0 && *h > 0 && *w <= MAX_IMAGE_DIMENSION &&
                        *h <= MAX_IMAGE_DIMENSION;
      if (twin_sized) {
        watermark = prepare_watermark_read(twin_id, static_cast<int>(*w), static_cast<int>(*h));
      }
    }
  }
};

// Fetches and scores one candidate; its match record, or null when it is not reported.
// Every failure is raised.
Json score_candidate(const TwinReference& twin, const Json& entry, RgbImage& image) {
  const Json& url = entry.at("image_url");
  // Stored in the caller's variable, so that the picture is still at hand for the observer after
  // scoring.
  image = fetch_public_image(url.as_string());

  GrayImage luma = to_luma(image);
  Json whole = luma_fingerprints(luma);
  // The Twin has two recorded fingerprints, and a copy may resemble either one, so the better
  // score counts.
  double global = std::max(visual_similarity(twin.fingerprint, whole),
                           visual_similarity(twin.twin_fingerprint, whole));
  Json regional = regional_similarity(twin.regions, luma, &twin.whole_reference);
  double r = regional.at("score").as_double();

  std::optional<std::string> hint =
      twin.watermark ? extract_twin_id(image, *twin.watermark) : extract_twin_id(image);
  std::optional<WatermarkData> payload;
  // The full payload is read only when reads_marker() accepts the hint and the similarity.
  // Otherwise `payload` stays empty and goes into the marker check that way.
  if (registered_twin::reads_marker(hint, twin.twin_id, global)) {
    payload = twin.watermark ? extract_watermark(image, *twin.watermark)
                             : extract_watermark(image, twin.twin_id);
  }
  // A manifest without an asset commitment has no marker of its own.
  bool marker_valid = !twin.asset_commitment.is_null() &&
                      registered_twin::marker_is_twins(payload, twin.twin_id, twin.asset_commitment);

  // Judged on the unrounded similarity. Rounding to four places happens only in the record, so a
  // displayed value can appear to sit on a limit that the real one missed.
  detail::Judgement judgement = detail::_judge(global, r, marker_valid);
  if (!judgement.reported) return Json();
  return JsonObject{{"image_url", url},
                    {"page_url", member_or_null(entry, "page_url")},
                    {"similarity", round_places(global, 4)},
                    {"regional_similarity", regional.at("score")},
                    {"regional_match", member_or_null(regional, "region")},
                    {"candidate_id_hint", hint ? Json(*hint) : Json()},
                    {"watermark_recovered", marker_valid},
                    {"identity_corroborated", judgement.corroborated},
                    {"classification", std::string(judgement.classification)},
                    {"note", std::string(d::MATCH_NOTE)}};
}

}  // namespace

namespace detail {

// Applies the same rule as score_candidate(), so the decision to read a payload can be exercised
// without an image.
bool _reads_watermark(const std::optional<std::string>& hint, std::string_view twin_id,
                      double global) {
  return registered_twin::reads_marker(hint, twin_id, global);
}

// Any one of three grounds is enough to report: corroboration, the whole-image score or the
// regional score. When none holds, the function returns early with no classification set, so
// callers must test `reported` first.
Judgement _judge(double global, double regional, bool marker_valid) {
  Judgement out;
  out.corroborated = registered_twin::corroborated(marker_valid, global, regional);
  out.reported = out.corroborated || global >= d::REPORT_SIMILARITY ||
                 regional >= d::REGIONAL_MATCH_SCORE;
  if (!out.reported) return out;
  // The order of these branches matters. Corroboration outranks every visual name. A regional
  // match is named so only while the whole-image score stays below CORROBORATING_SIMILARITY; from
  // there on, the whole-image score picks between strong and possible.
  if (out.corroborated) {
    out.classification = d::WATERMARK_CORROBORATED;
  } else if (regional >= d::REGIONAL_MATCH_SCORE && global < d::CORROBORATING_SIMILARITY) {
    out.classification = d::REGIONAL_MATCH;
  } else if (global >= d::STRONG_SIMILARITY) {
    out.classification = d::STRONG_VISUAL;
  } else {
    out.classification = d::POSSIBLE_VISUAL;
  }
  return out;
}

// The picture is scaled once and only the JPEG quality varies. Qualities are tried in their listed
// order and the first result that fits wins, a size of exactly `max_bytes` included. If none fits,
// the search is refused rather than sent without its preview.
Preview _preview_jpeg(const RgbImage& twin, std::size_t max_bytes) {
  const RgbImage small = fit_within(twin, d::PREVIEW_SIDE, d::PREVIEW_SIDE);
  for (int quality : d::PREVIEW_QUALITIES) {
    Bytes jpeg = encode_jpeg(small, quality);
    if (jpeg.size() <= max_bytes) return {std::move(jpeg), quality};
  }
  throw InvalidInput(kPreviewTooLarge);
}

}  // namespace detail

Json search_registered_image(CloudClient& client, Registry& registry, std::string_view twin_id,
                             std::string_view query, bool preview, const FoundCopy& on_match) {
  std::optional<AssetView> asset = registry.get_asset(twin_id);
  if (!asset || !registered_twin::is_current(*asset, "image")) {
    throw InvalidInput(kNotImageTwin);
  }
  Json manifest = read_manifest(*asset);
  if (!registered_twin::is_own_signed_manifest(manifest, twin_id)) {
    throw InvalidInput(kBadImageManifest);
  }
  // Comes before the preview is made, so a Twin whose registration fails the check is neither
  // decoded nor uploaded.
  check_registration(client, manifest, *asset);

  std::optional<std::string> preview_text;
  if (preview) {
    RgbImage twin = decode_image(std::filesystem::path(asset->twin_path));
    preview_text = b64e_standard(detail::_preview_jpeg(twin).jpeg);
  }
  Json answer = client.discover(std::string(twin_id), std::string(query), preview_text, preview);
  const JsonArray& candidates = candidates_of(answer);

  // Built once, after the answer has been accepted, because preparing the watermark read for each
  // candidate would repeat the same work.
  const TwinReference twin(std::string(twin_id), manifest);
  std::size_t failures = 0;
  // Number of matches already passed to the observer. If the first candidate matches, the second
  // is not reported and the third matches, the sizes after each are 1, 1 and 2, so the observer
  // runs for the first and third only.
  std::size_t shown = 0;
  JsonArray matches;
  for (const Json& entry : candidates) {
    // A search whose window is closing ends here rather than fetching the rest.
    if (cancel_requested()) throw OperationError("The web search was cancelled");
    // Fresh for each candidate, so a picture from an earlier round can never accompany a later
    // match.
    RgbImage picture;
    try {
      Json match = score_candidate(twin, entry, picture);
      if (!match.is_null()) matches.push_back(std::move(match));
    } catch (const std::exception&) {
      ++failures;  // every failure of one candidate is counted alike; the search goes on
      continue;
    }
    // Outside the candidate's try: the observer's own failure is never counted as the candidate's.
    if (on_match && !matches.empty() && matches.size() > shown) {
      // An exception thrown by the observer leaves the function and ends the search.
      on_match(matches.back(), picture);
      shown = matches.size();
    }
  }
  return result_record(answer, candidates.size(), failures, std::move(matches), d::IMAGE_SCOPE);
}

Json search_registered_video(CloudClient& client, Registry& registry, std::string_view twin_id,
                             std::string_view query) {
  std::optional<AssetView> asset = registry.get_asset(twin_id);
  if (!asset || !registered_twin::is_current(*asset, "video")) {
    throw InvalidInput(kNotVideoTwin);
  }
  std::string trimmed = strip_whitespace(query);
  // Counted in code points after trimming, so "é" is one character although UTF-8 stores it in two
  // bytes, and surrounding spaces do not help a short query reach the minimum.
  std::size_t length = code_point_count(trimmed);
  if (length < d::MIN_QUERY_CHARS || length > d::MAX_QUERY_CHARS) throw InvalidInput(kQueryLength);
  Json manifest = read_manifest(*asset);
  if (!registered_twin::is_own_signed_manifest(manifest, twin_id) ||
      !is_text(manifest.find("media_type"), "video")) {
    throw InvalidInput(kBadVideoManifest);
  }
  // Tested ahead of check_registration(), so a Twin that was never registered gets its own message
  // before any request is made.
  if (asset->receipt_json.empty()) throw InvalidInput(kNoReceipt);
  check_registration(client, manifest, *asset);

  Json answer = client.discover(std::string(twin_id), trimmed);
  const JsonArray& candidates = candidates_of(answer);
  JsonArray leads;
  for (const Json& entry : candidates) {
    const Json* page = entry.find("page_url");
    if (entry.is_object() && is_text(entry.find("media_type"), "video") && page &&
        page->is_string()) {
      // Only the page address is taken from the service's entry; the other two values are fixed
      // here. Entries of another media type or without a page address are left out, yet still
      // count in `provider_candidates`.
      leads.push_back(JsonObject{{"media_type", "video"},
                                 {"page_url", *page},
                                 {"classification", std::string(d::VIDEO_LEAD)}});
    }
  }
  // Failures are zero because no candidate is downloaded or validated here.
  return result_record(answer, candidates.size(), 0, std::move(leads), d::VIDEO_SCOPE);
}

}  // namespace lumitra
