/*
 * Writes two hex digits for each byte, high half first, so the byte 0x3f becomes "3f".
 */
#include "core/foundation/bytes.hpp"

namespace lumitra {

std::string to_hex(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace lumitra
