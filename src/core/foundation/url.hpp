#pragma once
// The one reading of a URL's text into its parts, shared by everything that judges URLs (the
// cloud endpoint's check, the public-image guard). Nothing is judged here but where each part
// ends; what a part may hold is the caller's rule.

#include <cstddef>
#include <optional>
#include <string_view>

namespace lumitra {

// Views into the URL that was split.
struct UrlSplit {
  // Before the first ":" when that is a valid scheme name (a letter, then letters, digits,
  // "+", "-", "."), as written; otherwise there is none and the whole text is the rest.
  std::optional<std::string_view> scheme;
  // After "//" up to the first "/", "?" or "#"; nothing when the rest does not start with "//".
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;     // after the first "?" before any "#"
  std::optional<std::string_view> fragment;  // after the first "#"

  // The authority's own parts. User information is everything before its last "@".
  std::optional<std::string_view> userinfo;
  // An IPv6 literal ("[...]") without its brackets; otherwise up to the first ":".
  std::string_view host;
  std::size_t host_offset = 0;  // where the host's text starts in the URL
  bool bracketed = false;
  // A "[" without "]", or something other than ":port" after the "]": where the host ends is
  // unclear, and host and port are left empty.
  bool bad_brackets = false;
  std::optional<std::string_view> port;  // after the ":" that ends the host (possibly empty)
};

UrlSplit split_url_text(std::string_view url);

// A letter, then letters, digits, "+", "-" or "." (ASCII only).
bool valid_url_scheme(std::string_view scheme);

}  // namespace lumitra
