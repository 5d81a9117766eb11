/*
 * Splits a URL into its parts by delimiters alone, without decoding or checking them beyond the
 * scheme's characters and the host's brackets. Scheme and authority come off the front, then
 * fragment and query off the end, and what remains is the path. The authority is then split into
 * user info, host and port, while a running offset records where the host starts in the URL.
 */
#include "core/foundation/url.hpp"

#include <algorithm>

namespace lumitra {

bool valid_url_scheme(std::string_view scheme) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !alpha(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

UrlSplit split_url_text(std::string_view url) {
  UrlSplit out;
  std::string_view rest = url;
  std::size_t offset = 0;  // of `rest` in the URL
  const std::size_t colon = rest.find(':');
  // "/a:b" has no valid scheme and stays a path, but "localhost:8080" splits into scheme
  // "localhost" and path "8080".
  if (colon != std::string_view::npos && valid_url_scheme(rest.substr(0, colon))) {
    out.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
    offset = colon + 1;
  }
  std::size_t authority_offset = 0;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    authority_offset = offset + 2;
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    out.authority = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  // The fragment goes first because a '?' after '#' belongs to it.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    out.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    out.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  out.path = rest;
  if (!out.authority) return out;

  std::string_view hostport = *out.authority;
  std::size_t host_offset = authority_offset;
  // The last '@' counts: "u@v@h" has host "h".
  const std::size_t at = hostport.rfind('@');
  if (at != std::string_view::npos) {
    out.userinfo = hostport.substr(0, at);
    hostport.remove_prefix(at + 1);
    host_offset += at + 1;
  }
  if (!hostport.empty() && hostport[0] == '[') {
    const std::size_t close = hostport.find(']');
    const std::string_view after =
        close == std::string_view::npos ? std::string_view() : hostport.substr(close + 1);
    if (close == std::string_view::npos || (!after.empty() && after[0] != ':')) {
      out.bad_brackets = true;
      return out;
    }
    out.bracketed = true;
    // Colons inside the brackets are not port separators: "[::1]:80" gives "::1" and "80".
    out.host = hostport.substr(1, close - 1);
    out.host_offset = host_offset + 1;
    if (!after.empty()) out.port = after.substr(1);
  } else {
    const std::size_t port_colon = hostport.find(':');
    out.host = hostport.substr(0, port_colon);
    out.host_offset = host_offset;
    if (port_colon != std::string_view::npos) out.port = hostport.substr(port_colon + 1);
  }
  return out;
}

}  // namespace lumitra
