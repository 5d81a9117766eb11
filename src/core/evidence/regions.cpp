/*
 * Fingerprints fixed windows of an image and finds the best regional match between a reference and
 * a candidate. The search runs both ways: each stored window against the whole candidate, then, if
 * a reference record is given, that record against each candidate window. The regional_similarity
 * overloads all end in score_regions, which asks for candidate windows through a callback, so they
 * can be computed on demand or read from a RegionalCandidate prepared beforehand.
 */
#include "core/evidence/regions.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/evidence/fingerprint.hpp"
#include "core/foundation/rounding.hpp"
#include "core/foundation/task_runner.hpp"

namespace lumitra {

namespace {

// One short side is enough: 63 x 1000 is too small, 64 x 64 is not.
bool too_small(int width, int height) {
  return width < MIN_REGION_IMAGE_SIZE || height < MIN_REGION_IMAGE_SIZE;
}

// Also the answer for a candidate that is too small. Unlike the normal form it has no "warning"
// key.
Json no_reference_regions() {
  JsonObject out;
  out.set("score", 0.0);
  out.set("region", nullptr);
  out.set("basis", "no_reference_regions");
  return out;
}

}  // namespace

PixelBox region_box(int width, int height, const Region& region) {
  // The products are taken in double and truncated, so 180 * 0.35 (just below 63) gives 62.
  const int left = static_cast<int>(width * region.left);
  const int top = static_cast<int>(height * region.top);
  // Right and bottom are exclusive. On a width of 1, edges 0.0 and 0.6 would both truncate to 0;
  // the maximum makes the box 0 to 1 instead of empty.
  const int right = std::max(left + 1, static_cast<int>(width * region.right));
  const int bottom = std::max(top + 1, static_cast<int>(height * region.bottom));
  return {left, top, right, bottom};
}

Json regional_fingerprints(const GrayImage& luma) {
  JsonObject out;
  // The empty object is what the comparison later reads as having no reference regions.
  if (too_small(luma.width, luma.height)) return out;
  for (const Region& region : REGIONS) {
    // Luma is per pixel, so a box of the luma plane equals the luma of the cropped window.
    out.set(std::string(region.name),
            luma_fingerprints(luma, region_box(luma.width, luma.height, region)));
  }
  return out;
}

Json regional_fingerprints(const RgbImage& image) {
  // Tested before the conversion, so a small image costs no luma pass.
  if (too_small(image.width, image.height)) return JsonObject{};
  return regional_fingerprints(to_luma(image));
}

namespace {

bool is_reference(const Json* reference) {
  // A null pointer, a value that is not an object and an empty object all mean that the second
  // search is left out.
  return reference && reference->is_object() && !reference->as_object().empty();
}

// The comparison itself. `window` gives the candidate's record of window i of REGIONS; it is
// asked only when a reference record is given.
template <typename WindowRecord>
Json score_regions(const Json& stored_regions, int width, int height, const Json& candidate,
                   const Json* reference, WindowRecord&& window) {
  // The overload for a prepared candidate relies on this test, as it makes none itself; the others
  // also test earlier to save work.
  if (!stored_regions.is_object() || stored_regions.as_object().empty() ||
      too_small(width, height)) {
    return no_reference_regions();
  }
  std::optional<double> best_score;
  std::string best_name;
  for (const auto& [name, stored] : stored_regions.as_object()) {
    if (!stored.is_object()) continue;
    const double score = visual_similarity(stored, candidate);
    // Ties go to the name that sorts last (byte order of UTF-8 is code-point order).
    if (!best_score || score > *best_score || (score == *best_score && name > best_name)) {
      // With "left" and "upper" both at 0.9, "upper" is kept whatever order the map is walked in.
      best_score = score;
      best_name = name;
    }
  }
  // Reached when the map has entries but none of them is an object.
  if (!best_score) return no_reference_regions();

  if (is_reference(reference)) {
    // A part of the candidate may be the whole reference: only a strictly better window wins.
    for (std::size_t i = 0; i < REGIONS.size(); ++i) {
      const double score = visual_similarity(*reference, window(i));
      if (score > *best_score) {
        best_score = score;
        best_name = std::string(REGIONS[i].name);
      }
    }
  }

  JsonObject out;
  // Rounded only for output; the comparisons above use full precision.
  out.set("score", round_places(*best_score, 4));
  out.set("region", best_name);
  out.set("basis", "regional_visual_similarity_only");
  out.set("warning", std::string(REGIONAL_WARNING));
  return out;
}

}  // namespace

Json regional_similarity(const Json& stored_regions, const GrayImage& candidate_luma,
                         const Json* reference) {
  if (!stored_regions.is_object() || stored_regions.as_object().empty() ||
      too_small(candidate_luma.width, candidate_luma.height)) {
    // Leaves before the whole-image fingerprint below is computed.
    return no_reference_regions();
  }
  return score_regions(stored_regions, candidate_luma.width, candidate_luma.height,
                       luma_fingerprints(candidate_luma), reference, [&](std::size_t i) {
                         return luma_fingerprints(candidate_luma,
                                                  region_box(candidate_luma.width,
                                                             candidate_luma.height, REGIONS[i]));
                       });
}

RegionalCandidate prepare_regional_candidate(const GrayImage& candidate_luma, unsigned workers) {
  RegionalCandidate prepared;
  prepared.width = candidate_luma.width;
  prepared.height = candidate_luma.height;
  const bool windows = !too_small(candidate_luma.width, candidate_luma.height);
  // Sized before the workers start, so each one writes to its own slot and the vector never
  // reallocates under them.
  if (windows) prepared.windows.resize(REGIONS.size());
  // Index 0 is the whole image, 1 .. 15 the windows: sixteen independent records.
  std::vector<std::exception_ptr> failures(REGIONS.size() + 1);
  // A small image runs index 0 only and keeps an empty window list.
  for_each_index(windows ? REGIONS.size() + 1 : 1, workers, [&](std::size_t i, unsigned) {
    try {
      if (i == 0) {
        prepared.whole = luma_fingerprints(candidate_luma);
      } else {
        prepared.windows[i - 1] = luma_fingerprints(
            candidate_luma,
            region_box(candidate_luma.width, candidate_luma.height, REGIONS[i - 1]));
      }
    } catch (...) {
      // Failures are kept by index and the lowest one is rethrown after the loop, so the error
      // reported does not depend on which thread finished first.
      failures[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return prepared;
}

Json regional_similarity(const Json& stored_regions, const RegionalCandidate& candidate,
                         const Json* reference) {
  return score_regions(stored_regions, candidate.width, candidate.height, candidate.whole,
                       reference, [&](std::size_t i) -> const Json& {
                         // Windows are missing only for a small image, which score_regions turns
                         // away by the stored width and height before asking. The explicit return
                         // type hands out a reference; without it each record would be copied.
                         return candidate.windows.at(i);
                       });
}

Json regional_similarity(const Json& stored_regions, const RgbImage& candidate,
                         const Json* reference) {
  if (!stored_regions.is_object() || stored_regions.as_object().empty() ||
      too_small(candidate.width, candidate.height)) {
    return no_reference_regions();
  }
  return regional_similarity(stored_regions, to_luma(candidate), reference);
}

}  // namespace lumitra
