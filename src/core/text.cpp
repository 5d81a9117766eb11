/*
 * Trims white space from both ends of UTF-8 text and lowers ASCII letters, working on bytes
 * without decoding code points. Trimming repeatedly asks a helper for the byte length of the
 * white-space character at that end; zero stops it.
 */
#include "core/text.hpp"

#include <array>

namespace lumitra {

namespace {

bool is_ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
}

// UTF-8 encodings of the non-ASCII white-space characters.
constexpr std::array<std::string_view, 17> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> kMoreSpaces = {"\xE2\x81\x9F", "\xE3\x80\x80"};

std::size_t space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(static_cast<unsigned char>(text[0]))) return 1;
  // substr clamps its length, so text shorter than s compares unequal.
  for (auto s : kUnicodeSpaces) if (text.substr(0, s.size()) == s) return s.size();
  for (auto s : kMoreSpaces) if (text.substr(0, s.size()) == s) return s.size();
  return 0;
}

std::size_t space_suffix(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_space(static_cast<unsigned char>(text.back()))) return 1;
  auto ends_with = [&](std::string_view s) {
    // The size test must come first: the unsigned subtraction would otherwise wrap and substr
    // would throw.
    return text.size() >= s.size() && text.substr(text.size() - s.size()) == s;
  };
  // Each entry opens with a UTF-8 lead byte, so in valid text a match is never another character's
  // tail.
  for (auto s : kUnicodeSpaces) if (ends_with(s)) return s.size();
  for (auto s : kMoreSpaces) if (ends_with(s)) return s.size();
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
    // Bytes of multi-byte characters fall outside this range, so UTF-8 stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace lumitra
