#pragma once
// Web discovery: the cloud service only supplies leads (candidate image URLs and web pages) for
// a registered Twin. For an image Twin every candidate image is fetched through the public
// image fetch and scored on the desktop against the Twin's signed manifest; for a video Twin
// the video page leads are reported unverified, nothing is downloaded. The Twin's manifest and
// receipt are checked again before the service is asked. Neither search keeps state or writes
// anything to disk.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/cloud.hpp"
#include "core/foundation/bytes.hpp"
#include "core/foundation/json.hpp"
#include "core/media/image.hpp"
#include "core/registry/registry.hpp"

namespace lumitra {

namespace discovery {

// Whole-image score from which the watermark is read even when the marker names another Twin.
inline constexpr double WATERMARK_READ_SIMILARITY = 0.6;
// Whole-image score from which a candidate is reported.
inline constexpr double REPORT_SIMILARITY = 0.7;
// Whole-image score that corroborates a valid watermark; below it a regional match is one.
inline constexpr double CORROBORATING_SIMILARITY = 0.85;
// Regional score that reports a candidate, corroborates a watermark, makes a regional match.
inline constexpr double REGIONAL_MATCH_SCORE = 0.9;
// Whole-image score of a strong visual similarity.
inline constexpr double STRONG_SIMILARITY = 0.93;

inline constexpr int PREVIEW_SIDE = 480;
inline constexpr std::array<int, 4> PREVIEW_QUALITIES = {72, 52, 36, 22};
inline constexpr std::size_t MAX_PREVIEW_BYTES = 80000;

inline constexpr std::size_t MIN_QUERY_CHARS = 3;
inline constexpr std::size_t MAX_QUERY_CHARS = 160;

inline constexpr std::string_view WATERMARK_CORROBORATED = "WATERMARK IDENTITY CORROBORATED";
inline constexpr std::string_view REGIONAL_MATCH = "POSSIBLE REGIONAL MATCH";
inline constexpr std::string_view STRONG_VISUAL = "STRONG VISUAL SIMILARITY";
inline constexpr std::string_view POSSIBLE_VISUAL = "POSSIBLE VISUAL SIMILARITY";
inline constexpr std::string_view VIDEO_LEAD = "UNVERIFIED VIDEO-ORIENTED WEB LEAD";

inline constexpr std::string_view IMAGE_SCOPE =
    "Accessible candidate images only; no full-web coverage or AI/deepfake determination";
inline constexpr std::string_view VIDEO_SCOPE =
    "Unverified video-oriented public web leads only. No video content was downloaded or "
    "fingerprint-matched. A web lead is not evidence of piracy.";
inline constexpr std::string_view MATCH_NOTE =
    "Signed reference checked; a visual match alone does not prove source, consent, or "
    "infringement";

}  // namespace discovery

// Searches the public web for copies of a registered image Twin. Returns the discovery result
// record {"job_id", "provider_candidates", "download_or_validation_failures", "matches",
// "scope"}. A candidate that cannot be fetched, decoded or scored counts as a failure and the
// search goes on; every other error ends the search: InvalidInput for a Twin that is not a
// current image Twin, a manifest that does not verify, an oversized preview or a discovery
// answer that is not an object with a list of candidates; the file errors of reading the
// manifest; the cloud errors of the account refresh, the receipt check and the request.
// `preview` sends a reduced preview of the Twin; set it only after the user agreed.
// `on_match`, when given, sees each reported match record with the picture it was judged on,
// in the order of "matches" (to show the copy beside the Twin; the record is unchanged by it).
using FoundCopy = std::function<void(const Json& match, const RgbImage& picture)>;
Json search_registered_image(CloudClient& client, Registry& registry, std::string_view twin_id,
                             std::string_view query, bool preview = false,
                             const FoundCopy& on_match = {});

// Reports the service's video page leads for a registered video Twin, unverified; downloads
// nothing. Errors as the image search, plus InvalidInput for a query that is not 3 to 160
// characters once trimmed and a Twin without a stored receipt.
Json search_registered_video(CloudClient& client, Registry& registry, std::string_view twin_id,
                             std::string_view query);

namespace detail {

// Whether the watermark of a candidate is read, given the Twin ID its marker names (if any).
bool _reads_watermark(const std::optional<std::string>& hint, std::string_view twin_id,
                      double global);

struct Judgement {
  bool reported = false;
  bool corroborated = false;
  std::string_view classification;  // empty when not reported
};
// `global` the whole-image score, `regional` the regional score, `marker_valid` whether a
// payload binding the Twin was read.
Judgement _judge(double global, double regional, bool marker_valid);

struct Preview {
  Bytes jpeg;
  int quality = 0;
};
// The Twin fitted within 480 x 480 as JPEG at the first quality of the ladder that gives at
// most `max_bytes`. InvalidInput "Image preview exceeds maximum search upload size" otherwise.
Preview _preview_jpeg(const RgbImage& twin, std::size_t max_bytes = discovery::MAX_PREVIEW_BYTES);

}  // namespace detail

}  // namespace lumitra
