/*
 * Turns a verdict record and an optional comparison record into sentences, and separately decides
 * whether the file counts as unedited. Both public functions read the JSON through small lookups
 * that answer a missing or mistyped field with a neutral value, so an incomplete record still
 * gives a result. verdict_words writes the verdict first and adds findings about edits for
 * matching statuses alone. is_unedited works from the same fields without calling it, so a new
 * status or field has to be considered in both.
 */
#include "cli/verdict_words.hpp"

#include <cstdio>
#include <string_view>

namespace lumitra::cli {
namespace {

std::string text(const Json& object, std::string_view name) {
  if (!object.is_object()) return {};
  const Json* value = object.find(name);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

const Json* member(const Json& object, std::string_view name) {
  return object.is_object() ? object.find(name) : nullptr;
}

bool flag(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// Gives 0 for a missing or non-integer value, and for an integer that yields no 64-bit value.
long long whole(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_int()) return 0;
  return value->as_int().to_int64().value_or(0);
}

// A missing score prints as "-", which keeps it apart from a real "0.00". An integer 1 prints as
// "1.00"; snprintf cuts text too long for the buffer.
std::string score(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (value == nullptr || !(value->is_double() || value->is_int())) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f",
                value->is_double() ? value->as_double()
                                   : static_cast<double>(value->as_int().to_int64().value_or(0)));
  return buffer;
}

// Decides whether verdict_words goes on to talk about edits; a status left out here gets its
// verdict sentence alone.
bool is_match(const std::string& status) {
  return status == "REGISTERED_TWIN_INTACT" || status == "WATERMARK_IDENTITY_CORROBORATED" ||
         status == "VISUAL_SIMILARITY" || status == "VISUAL SIMILARITY" ||
         status == "POSSIBLE_REGIONAL_MATCH";
}

// A region with width 40, height 20, x 5 and y 9 becomes "  40x20 pixels at x 5, y 9".
std::string regions_words(const Json& comparison) {
  const Json* regions = member(comparison, "regions");
  if (regions == nullptr || !regions->is_array()) return {};
  std::string out;
  for (const Json& r : regions->as_array()) {
    out += "  " + std::to_string(whole(r, "width")) + "x" + std::to_string(whole(r, "height")) +
           " pixels at x " + std::to_string(whole(r, "x")) + ", y " +
           std::to_string(whole(r, "y")) + "\n";
  }
  return out;
}

}  // namespace

std::string verdict_words(const Json& record, const Json& comparison) {
  const std::string status = text(record, "status");
  const std::string twin = text(record, "twin_id");
  const Json* integrity_value = member(record, "integrity");
  // The record merely gives the reference something to bind to when there is no integrity value.
  // The status below then stays empty, so the record's own "status" is not taken for an integrity
  // result and no block count is read from it.
  const Json& integrity = integrity_value != nullptr ? *integrity_value : record;
  const std::string integrity_status =
      integrity_value != nullptr && integrity_value->is_object() ? text(integrity, "status") : "";
  const bool different = flag(comparison, "different_picture");
  std::string out;

  if (status == "REGISTERED_TWIN_INTACT") {
    out += "The file is exactly your registered Twin " + twin + ".\n";
  } else if (status == "WATERMARK_IDENTITY_CORROBORATED") {
    out += "The file matches your Twin " + twin +
           ": it carries that Twin's watermark and looks like it.\n";
  } else if (status == "VISUAL_SIMILARITY" || status == "VISUAL SIMILARITY") {
    out += "The file looks like your Twin " + twin + " (score " + score(record, "score") +
           "); no watermark of it was read.\n";
  } else if (status == "POSSIBLE_REGIONAL_MATCH") {
    out += "Part of the file resembles part of your Twin " + twin + " (window " +
           text(record, "regional_match") + ", score " + score(record, "regional_score") +
           "). Regional resemblance alone does not show that the Twin was used.\n";
  } else if (status == "UNTRUSTED_MARKER_VISUAL_MISMATCH") {
    out += "The file carries the watermark of your Twin " + twin +
           ", but it does not look like that Twin (score " + score(record, "score") +
           "). A watermark alone does not show that the file is a copy of it.\n";
  } else if (status == "INCONCLUSIVE") {
    out += "No registered Twin matches this file.\n";
    // The nearest Twin is named after the plain "no match" line, so that it can't be read as a
    // match.
    if (!twin.empty()) {
      out += "  Closest Twin, not a match: " + twin + " (score " + score(record, "score") +
             ", regional " + score(record, "regional_score") + ").\n";
    }
  } else if (status == "UNVERIFIED" || status == "UNAVAILABLE") {
    out += "Not verified: " + text(record, "reason") + ".\n";
  } else {
    // A status not handled above is printed as it stands, with the Twin added if the record names
    // one.
    out += "Verdict: " + status + (twin.empty() ? "" : " for Twin " + twin) + ".\n";
  }
  if (!is_match(status)) return out;

  // What the integrity analysis and the full-resolution comparison say about edits.
  if (different) {
    // Returns before the integrity and region findings, whose wording about an edited copy would
    // contradict this sentence.
    out += "Most of the picture differs from the Twin: this is a different picture, not an "
           "edited copy.\n";
    return out;
  }
  // Any other integrity status, the empty one included, adds no line.
  if (integrity_status == "TAMPERED") {
    out += "The integrity analysis found " + std::to_string(whole(integrity, "changed_block_count")) +
           " changed blocks: the file looks like an edited copy of the Twin.\n";
  } else if (integrity_status == "DERIVATIVE") {
    out += "The integrity analysis found a changed copy of another size or with small "
           "changes (" +
           std::to_string(whole(integrity, "changed_block_count")) + " changed blocks).\n";
  } else if (integrity_status == "INTACT") {
    out += "The integrity analysis found the Twin's pixels unchanged.\n";
  }
  if (comparison.is_object()) {
    if (!flag(comparison, "compared")) {
      // Without a finished comparison, the reason is given just when the Twin file is on disk;
      // otherwise nothing is said about it.
      if (flag(comparison, "twin_file_on_disk")) {
        out += "No full-resolution comparison: " + text(comparison, "reason") + ".\n";
      }
    } else {
      const Json* regions = member(comparison, "regions");
      // A missing or non-array "regions" counts as zero and gives the "no changed region"
      // sentence.
      const std::size_t n = regions != nullptr && regions->is_array() ? regions->as_array().size() : 0;
      if (n == 0) {
        out += "The full-resolution comparison with the Twin file finds no changed region.\n";
      } else {
        out += "The full-resolution comparison with the Twin file finds " + std::to_string(n) +
               (n == 1 ? " changed region" : " changed regions") + ":\n" + regions_words(comparison);
      }
    }
  }
  return out;
}

bool is_unedited(const Json& record, const Json& comparison) {
  const std::string status = text(record, "status");
  // Settled by the status alone; integrity and comparison are not consulted.
  if (status == "REGISTERED_TWIN_INTACT") return true;
  // Narrower than is_match: a regional match covers just part of the file, so it doesn't pass.
  if (status != "WATERMARK_IDENTITY_CORROBORATED" && status != "VISUAL_SIMILARITY") return false;
  const Json* integrity = member(record, "integrity");
  // TAMPERED alone rules the file out at this step; DERIVATIVE or a missing integrity object goes
  // on to the comparison.
  if (integrity != nullptr && integrity->is_object() && text(*integrity, "status") == "TAMPERED") {
    return false;
  }
  if (flag(comparison, "different_picture") || flag(comparison, "differs_throughout")) return false;
  const Json* regions = member(comparison, "regions");
  // With a null comparison the lookup finds no regions, so a matching file that was never compared
  // still returns true unless an earlier check refused it.
  return regions == nullptr || !regions->is_array() || regions->as_array().empty();
}

}  // namespace lumitra::cli
