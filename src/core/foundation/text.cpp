/*
 * Strips, decodes, repairs and counts UTF-8 text, with decode_utf8 as the single judge of what is
 * well formed. It moves the caller's index past a character on success and leaves it in place on
 * failure, so each loop over a text must step over a bad byte itself or it would never end. The
 * whitespace and repair functions refuse surrogates, while code_points and code_point_count accept
 * them.
 */
#include "core/foundation/text.hpp"

#include <cstdint>
#include <cstring>

namespace lumitra {

namespace {

// The characters Python's str.isspace() counts as white space.
bool is_space(long cp) {
  // The decoder's -1 matches none of these, so malformed bytes and empty text are not white space.
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85 ||
         cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Bytes of the white-space character that starts the text; 0 when there is none.
std::size_t space_prefix(std::string_view text) {
  std::size_t end = 0;
  return is_space(decode_utf8(text, end)) ? end : 0;
}

// Bytes of the white-space character that ends the text; 0 when there is none.
std::size_t space_suffix(std::string_view text) {
  // A character is at most 4 bytes; try each place it could start.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    std::size_t end = text.size() - length;
    // For U+3000 (E3 80 80), lengths 1 and 2 start on continuation bytes and fail, and length 3
    // matches. The end test stops " a" from matching at length 2, where the space ends before the
    // text does.
    if (is_space(decode_utf8(text, end)) && end == text.size()) return length;
  }
  return 0;
}

}  // namespace

std::string strip_whitespace(std::string_view text) {
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are 0x80 or above, so they cannot fall in this range.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

long decode_utf8(std::string_view text, std::size_t& i, Surrogates surrogates) {
  if (i >= text.size()) return -1;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte sets the length, the first bits and the smallest value allowed. C0 and C1 could
  // only start overlong forms, and F5 and above only values past U+10FFFF, so they fail.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (length > text.size() - i) return -1;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // E0 80 AF would give 0x2F, below the three-byte minimum of 0x800; F4 90 80 80 would give
  // 0x110000.
  if (cp < min || cp > 0x10FFFF) return -1;
  if (cp >= 0xD800 && cp <= 0xDFFF && surrogates == Surrogates::Refused) return -1;
  i += length;
  return static_cast<long>(cp);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (decode_utf8(text, i) < 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the next gets its own chance: E2 82 41 gives two U+FFFD and
      // then "A".
      ++i;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

void assign_valid_utf8(std::string& out, std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    // Tests the top bit of eight bytes at once; the mask is the same for each byte, so byte order
    // does not matter. The loop below finishes the tail or finds the exact byte.
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0x80) == 0) ++i;
  if (i == text.size()) {
    out.assign(text);
  } else {
    out = valid_utf8(text);
  }
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const long cp = decode_utf8(text, i, Surrogates::Allowed);
    if (cp < 0) {
      out.push_back(0x110000u + static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.push_back(static_cast<char32_t>(cp));
    }
  }
  return out;
}

// Equals code_points(text).size() without building the vector, so both must treat bad bytes and
// surrogates alike.
std::size_t code_point_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (decode_utf8(text, i, Surrogates::Allowed) < 0) ++i;
    ++n;
  }
  return n;
}

}  // namespace lumitra
