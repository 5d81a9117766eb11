#pragma once
// Byte strings and the few conversions every module needs.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumitra {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_string(ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Lower-case hexadecimal.
std::string to_hex(ByteView bytes);

}  // namespace lumitra
