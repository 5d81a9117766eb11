/*
 * Finds a response header whatever its ASCII case; with repeated names the first one in order
 * wins.
 */
#include "client/http.hpp"

#include "core/foundation/text.hpp"

namespace lumitra {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return value;
  }
  return std::nullopt;
}

}  // namespace lumitra
