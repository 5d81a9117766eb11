#pragma once
// Verification of one file on the user's disk against the registered Twins. Only Twins whose
// signed manifest verifies and whose receipt verifies against the pinned server key and the
// signed-in account take part. The verdict describes resemblance; it never says who made or
// used the file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/json.hpp"

namespace lumitra {

class Registration;
class Registry;

inline constexpr std::string_view VERIFICATION_WARNING =
    "An ID marker or visual resemblance alone is not proof of provenance, authorship, "
    "infringement or AI morphing.";

// The verdict record for `path`, judged against every registered Twin, or only the one named by
// `twin_id`. A path that is not an existing regular file gives {"status": "UNAVAILABLE", ...}
// without needing a client. Errors: CloudError without a client; those of the account refresh;
// SystemError when the file or a manifest file cannot be read; InvalidInput from inspect_video
// or the image library for a file it cannot decode. Runs on the caller's thread; everything but
// one account refresh happens locally.
Json verify_asset(const std::filesystem::path& path, Registry& registry, Registration* client,
                  std::optional<std::string> twin_id = std::nullopt);

// The decisions of an image verdict, exposed for tests. Every threshold is reached at equality.
namespace verification {

inline constexpr double WATERMARK_READ_SCORE = 0.6;  // read even when the marker names another
inline constexpr double INTEGRITY_SCORE = 0.7;       // run the integrity analysis
inline constexpr double VISUAL_SCORE = 0.85;         // visual similarity; corroborates a watermark
inline constexpr double REGIONAL_SCORE = 0.9;        // regional match; corroborates a watermark

struct ImageJudgement {
  std::string status;
  bool corroborated = false;
  int tier = 0;           // 2 corroborated, 1 visual or regional, 0 otherwise
  double strength = 0.0;  // the larger of the whole-image and regional scores
};

// Whether the payload is read for the Twin `twin_id` given the marker's Twin ID (or none).
bool _reads_watermark(const std::optional<std::string>& hint, std::string_view twin_id,
                      double global);
ImageJudgement _judge_image(double global, double local, bool watermark_valid);
// Whether `challenger` replaces `best`: a higher tier, or the same tier and a higher strength.
bool _outranks(const ImageJudgement& challenger, const ImageJudgement& best);

// How many verifications in this process gave up the ranked walk for the plain loop over every
// row (the registry or a manifest changed under it); for tests and benchmarks.
std::size_t _plain_loop_runs();
// How many rows' ranking data verifications in this process had to make again.
std::size_t _ranking_data_rebuilt();
// From how many rows (by the table's last rowid) the file is decoded beside the walk's reading
// (tests lower it to 0).
void _set_early_decode_rows(std::int64_t rows);

}  // namespace verification

}  // namespace lumitra
