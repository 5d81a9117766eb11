#pragma once
// Regional fingerprints: fingerprint records of 15 fixed, overlapping windows of an image,
// and the two-way comparison of a candidate image with a reference's windows. Stateless.

#include <array>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/media/image.hpp"

namespace lumitra {

struct Region {
  std::string_view name;
  double left, top, right, bottom;  // fractions of width and height
};

// The windows, in the fixed order in which they are computed and searched.
inline constexpr std::array<Region, 15> REGIONS{{
    {"upper_left", 0.0, 0.0, 0.6, 0.6},
    {"upper_right", 0.4, 0.0, 1.0, 0.6},
    {"lower_left", 0.0, 0.4, 0.6, 1.0},
    {"lower_right", 0.4, 0.4, 1.0, 1.0},
    {"center", 0.2, 0.2, 0.8, 0.8},
    {"left", 0.0, 0.12, 0.65, 0.88},
    {"right", 0.35, 0.12, 1.0, 0.88},
    {"upper", 0.12, 0.0, 0.88, 0.65},
    {"lower", 0.12, 0.35, 0.88, 1.0},
    {"center75", 0.125, 0.125, 0.875, 0.875},
    {"center85", 0.075, 0.075, 0.925, 0.925},
    {"top_left75", 0.0, 0.0, 0.75, 0.75},
    {"top_right75", 0.25, 0.0, 1.0, 0.75},
    {"bottom_left75", 0.0, 0.25, 0.75, 1.0},
    {"bottom_right75", 0.25, 0.25, 1.0, 1.0},
}};

// Images narrower or lower than this have no regional map.
inline constexpr int MIN_REGION_IMAGE_SIZE = 64;

inline constexpr std::string_view REGIONAL_WARNING =
    "Regional resemblance alone does not prove that a Twin was used or modified";

// The pixel box of a window: each edge is trunc(size * fraction) in double precision; the box
// is at least 1 x 1.
PixelBox region_box(int width, int height, const Region& region);

// Window name -> fingerprint record of the cropped window, in table order; an empty object for
// images narrower or lower than 64 pixels.
Json regional_fingerprints(const RgbImage& image);
// The same from an already converted luma plane (identical results).
Json regional_fingerprints(const GrayImage& luma);

// Compares a candidate with a stored regional map (and, when `reference` points to a
// non-empty object, the reference's whole-image record against the candidate's windows).
// Returns {"score", "region", "basis", "warning"}, or the "no_reference_regions" form. A
// stored map that is not an object counts as empty. Never throws for a valid image.
Json regional_similarity(const Json& stored_regions, const RgbImage& candidate,
                         const Json* reference = nullptr);
Json regional_similarity(const Json& stored_regions, const GrayImage& candidate_luma,
                         const Json* reference = nullptr);

// The candidate's side of the comparison, made once when one image is compared with many
// stored maps: its whole-image record and its 15 window records (none when it is narrower or
// lower than 64 pixels).
struct RegionalCandidate {
  int width = 0;
  int height = 0;
  Json whole;                 // luma_fingerprints of the whole image
  std::vector<Json> windows;  // in REGIONS order
};
// The window records are made on up to `workers` threads (the caller's among them).
RegionalCandidate prepare_regional_candidate(const GrayImage& candidate_luma,
                                             unsigned workers = 1);
// Exactly regional_similarity of the image the candidate was prepared from.
Json regional_similarity(const Json& stored_regions, const RegionalCandidate& candidate,
                         const Json* reference = nullptr);

}  // namespace lumitra
