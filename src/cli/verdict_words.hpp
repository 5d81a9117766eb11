#pragma once
// The plain words the command line prints above a verdict record: what the verdict means for
// the user (a match, an edited copy, a different picture, no match at all), with the closest
// Twin of a verdict that matches nothing given only as a detail.

#include <string>

#include "core/foundation/json.hpp"

namespace lumitra::cli {

// Lines of text, each ending in a newline. `comparison` is the full-resolution comparison
// record (evidence::comparison_record) or null when none was made.
std::string verdict_words(const Json& record, const Json& comparison);

// Whether the verdict and the comparison show the file as the Twin without edits: the exact
// bytes, or a copy that matches (watermark and look, or look) which the integrity analysis
// does not call TAMPERED and in which the full-resolution comparison finds no changed region.
bool is_unedited(const Json& record, const Json& comparison);

}  // namespace lumitra::cli
