// The JSON parser and the bounds on JSON from outside: the check must agree with the length of
// the canonical form it measures without writing, and with the depth of the value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"

namespace {

int depth_of(const lumitra::Json& value) {
  int deepest = 0;
  if (value.is_array()) {
    for (const auto& item : value.as_array()) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.as_object()) deepest = std::max(deepest, depth_of(member));
    return deepest + 1;
  }
  return 0;
}

bool refused(const lumitra::Json& value, std::size_t max_bytes, int max_depth) {
  try {
    lumitra::check_external_json(value, "value", max_bytes, max_depth);
    return false;
  } catch (const lumitra::InvalidInput&) {
    return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the bounds; the rest is the document.
  const std::size_t max_bytes = data[0] * 16u;
  const int max_depth = data[1] % 40;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  lumitra::Json value;
  try {
    value = lumitra::parse_json(text);
  } catch (const lumitra::InvalidInput&) {
    return 0;
  }
  const int depth = depth_of(value);
  std::string canonical;
  try {
    canonical = lumitra::write_json(value, lumitra::JsonFormat::canonical());
  } catch (const lumitra::InvalidInput&) {
    return 0;  // an unpaired surrogate: no canonical form to compare with
  }
  const bool expected = depth > max_depth || canonical.size() > max_bytes;
  if (refused(value, max_bytes, max_depth) != expected) __builtin_trap();
  // Within bounds, the indented manifest file stays within the growth the bounds allow: each
  // item gets at most a line break and two spaces per level, and escaping for ASCII turns one
  // byte into at most six (a control character or DEL as a backslash-u escape).
  if (!expected && depth <= max_depth) {
    const std::string file = lumitra::write_json(value, lumitra::JsonFormat::manifest_file());
    if (file.size() > canonical.size() * (2 * static_cast<std::size_t>(max_depth) + 9) + 1) {
      __builtin_trap();
    }
  }
  return 0;
}
