#pragma once
// Small text helpers shared by several modules.

#include <string>
#include <string_view>

namespace lumitra {

// Removes leading and trailing white space: ASCII white space, the separators U+001C..U+001F,
// and the Unicode white-space characters (U+0085, U+00A0, U+2000..U+200A, U+2028, ...).
std::string strip_whitespace(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace lumitra
