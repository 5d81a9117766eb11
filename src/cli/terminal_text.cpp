/*
 * Decodes the text one UTF-8 character at a time and copies it to the output, replacing the
 * characters a terminal could act on with printable escapes.
 */
#include "cli/terminal_text.hpp"

#include <cstdint>
#include <cstdio>

#include "core/foundation/text.hpp"

namespace lumitra::cli {
namespace {

bool is_bidi_control(std::uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string terminal_text(std::string_view raw) {
  // The decoding below reads continuation bytes without a bounds check, so it relies on this
  // repair having run first.
  const std::string text = valid_utf8(raw);
  std::string out;
  out.reserve(text.size());
  char escape[12];
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x20 || lead == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02X", lead);
      out += escape;
      ++i;
      continue;
    }
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t c = lead;
    if (length == 2) c = ((lead & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
    if (length == 3) {
      c = ((lead & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
    }
    if ((c >= 0x80 && c <= 0x9F) || is_bidi_control(c)) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

}  // namespace lumitra::cli
