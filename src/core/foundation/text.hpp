#pragma once
// Small text helpers shared by several modules.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lumitra {

// Removes leading and trailing white space: ASCII white space, the separators U+001C..U+001F,
// and the Unicode white-space characters (U+0085, U+00A0, U+2000..U+200A, U+2028, ...).
std::string strip_whitespace(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// ---- UTF-8: the one decoder ----------------------------------------------------------------
// Texts are "generalised" UTF-8: the JSON model keeps an unpaired surrogate (parsed from an
// escape such as \ud800) in its three-byte form ED A0..BF xx, so each caller says whether such
// a form counts as a character.
enum class Surrogates { Refused, Allowed };

// Decodes the character starting at text[i] and moves i past it. Returns -1, leaving i as it
// is, when no well-formed sequence starts there: a continuation or invalid lead byte, a
// sequence cut short or interrupted, an overlong form, a value above U+10FFFF, or a surrogate
// (unless allowed).
long decode_utf8(std::string_view text, std::size_t& i,
                 Surrogates surrogates = Surrogates::Refused);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF; a surrogate gets its generalised
// three-byte form).
void append_utf8(std::string& out, char32_t code_point);

// The text with every byte that starts no well-formed sequence (surrogates included) replaced
// by U+FFFD, so that it can be shown and written as JSON.
std::string valid_utf8(std::string_view text);
// out = valid_utf8(text), reusing out's storage; plain ASCII is copied as it is.
void assign_valid_utf8(std::string& out, std::string_view text);

// The characters of a text, surrogates included; a byte that starts no well-formed sequence
// stands for itself as 0x110000 + byte, which equals no character.
std::vector<char32_t> code_points(std::string_view text);

// The number of characters, counted as code_points does.
std::size_t code_point_count(std::string_view text);

}  // namespace lumitra
