// The one UTF-8 decoder and the text helpers built on it: one table of byte sequences, with
// what each reading makes of them.

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/foundation/text.hpp"

namespace lumitra {
namespace {

// One past the largest code point, U+10FFFF, so a marker cannot collide with a real character: a
// stray byte 0x80 is expected as 0x110080, which also tells which byte it was.
constexpr char32_t kBad = 0x110000;  // code_points' marker base for a byte that starts nothing
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Strict and lenient decoding, replacement, splitting into code points, counting and encoding are
// held against the same row, so a change in one of them shows up as a disagreement with the
// others.
TEST(Utf8, OneTableOfSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    long strict;     // decode_utf8 at 0, surrogates refused; -1: ill-formed
    long lenient;    // the same with surrogates allowed
    // Set for the surrogate rows too, where strict decoding fails: the lenient result is encoded
    // again and compared with this many bytes.
    std::size_t length;  // bytes consumed when well-formed
    std::string valid;   // valid_utf8
    std::vector<char32_t> points;  // code_points
  };
  // Bad input costs one replacement per byte, not per sequence: the surrogate ED A0 80 becomes
  // three of them.
  const std::string r = kReplacement;
  // Some literals are split, as in "\x80" "A", because a hex escape would otherwise take the
  // following A as one more digit.
  const Case cases[] = {
      {"ASCII", "A", 'A', 'A', 1, "A", {'A'}},
      {"two bytes", "\xC3\xA9", 0xE9, 0xE9, 2, "\xC3\xA9", {0xE9}},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 0x20AC, 3, "\xE2\x82\xAC", {0x20AC}},
      {"four bytes", "\xF0\x9F\x93\xB7", 0x1F4F7, 0x1F4F7, 4, "\xF0\x9F\x93\xB7", {0x1F4F7}},
      {"largest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 0x10FFFF, 4, "\xF4\x8F\xBF\xBF",
       {0x10FFFF}},
      {"high surrogate", "\xED\xA0\x80", -1, 0xD800, 3, r + r + r, {0xD800}},
      {"low surrogate", "\xED\xBF\xBF", -1, 0xDFFF, 3, r + r + r, {0xDFFF}},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF, 0xD7FF, 3, "\xED\x9F\xBF", {0xD7FF}},
      {"overlong NUL", std::string("\xC0\x80", 2), -1, -1, 0, r + r, {kBad + 0xC0, kBad + 0x80}},
      {"overlong slash in three", "\xE0\x80\xAF", -1, -1, 0, r + r + r,
       {kBad + 0xE0, kBad + 0x80, kBad + 0xAF}},
      {"overlong in four", "\xF0\x8F\xBF\xBF", -1, -1, 0, r + r + r + r,
       {kBad + 0xF0, kBad + 0x8F, kBad + 0xBF, kBad + 0xBF}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", -1, -1, 0, r + r + r + r,
       {kBad + 0xF4, kBad + 0x90, kBad + 0x80, kBad + 0x80}},
      {"lead byte F5", "\xF5\x80\x80\x80", -1, -1, 0, r + r + r + r,
       {kBad + 0xF5, kBad + 0x80, kBad + 0x80, kBad + 0x80}},
      {"stray continuation", "\x80" "A", -1, -1, 0, r + "A", {kBad + 0x80, 'A'}},
      {"truncated two", "\xC3", -1, -1, 0, r, {kBad + 0xC3}},
      {"truncated four", "\xF0\x9F\x93", -1, -1, 0, r + r + r,
       {kBad + 0xF0, kBad + 0x9F, kBad + 0x93}},
      {"interrupted by ASCII", "\xE2\x82" "A", -1, -1, 0, r + r + "A",
       {kBad + 0xE2, kBad + 0x82, 'A'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t i = 0;
    EXPECT_EQ(decode_utf8(c.bytes, i), c.strict);
    // The decoder moves the index itself; on ill-formed input it must leave it at 0, so that the
    // caller decides how to go on.
    EXPECT_EQ(i, c.strict < 0 ? 0 : c.length) << "moved past exactly one character";
    // The strict call may have moved the index, and the lenient one has to start at the same byte.
    i = 0;
    EXPECT_EQ(decode_utf8(c.bytes, i, Surrogates::Allowed), c.lenient);
    EXPECT_EQ(valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(code_points(c.bytes), c.points);
    EXPECT_EQ(code_point_count(c.bytes), c.points.size());
    if (c.lenient >= 0) {
      std::string encoded;
      append_utf8(encoded, static_cast<char32_t>(c.lenient));
      EXPECT_EQ(encoded, c.bytes.substr(0, c.length)) << "encoding gives the bytes back";
    }
  }
  std::size_t end = 0;
  // An empty text has no byte to read at index 0 and must give the ill-formed answer.
  EXPECT_EQ(decode_utf8("", end), -1);
}

// The copying form gives what valid_utf8 gives, into a string that held anything before:
// plain ASCII runs of every length around the 8-byte steps, with a non-ASCII byte anywhere.
TEST(Utf8, AssignValidUtf8EqualsValidUtf8) {
  // With a fixed seed, the n printed on failure leads back to the same text.
  std::mt19937 random(11);
  // Valid sequences of one to four bytes beside bad ones. No piece starts with a continuation
  // byte, so the lone C3 stays truncated whatever follows it.
  const std::string pieces[] = {"a", "é", "€", "\xF0\x9F\x98\x80", "\xFF", "\xC3", "\xED\xA0\x80", "z"};
  // Declared outside the loop, so each call overwrites the previous result; a longer old text must
  // leave no tail behind.
  std::string out = "something longer than the texts that come, and then some more";
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    const bool ascii_only = random() % 3 == 0;
    for (int k = 0; k < length; ++k) {
      // A mixed text takes a piece about once in six steps and ASCII otherwise, which leaves plain
      // runs of varying length between them. The modulo 128 lets zero bytes in as well.
      text += ascii_only || random() % 6 ? std::string(1, static_cast<char>(random() % 128))
                                         : pieces[random() % std::size(pieces)];
    }
    assign_valid_utf8(out, text);
    ASSERT_EQ(out, valid_utf8(text)) << n;
  }
}

TEST(Text, StripWhitespaceTakesPythonsWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // U+200B comes right after U+200A, the last of the spaces from en quad to hair space, so its row
  // guards the upper end of that range. The cut space checks that whole characters are matched,
  // not single bytes.
  const Case cases[] = {
      {"ASCII", " \t\r\n\v\f x y \n", "x y"},
      {"file and record separators", "\x1C\x1D\x1E\x1Fx\x1F", "x"},
      {"no-break space and NEL", "\xC2\xA0\xC2\x85x\xC2\xA0", "x"},
      {"ogham space mark", "\xE1\x9A\x80x", "x"},
      {"en quad to hair space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\x85", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow, medium and ideographic spaces", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"inner white space kept", "\xC2\xA0" "a\xE3\x80\x80" "b ", "a\xE3\x80\x80" "b"},
      {"a cut space is not a space", "\xE2\x80x\x80", "\xE2\x80x\x80"},
      {"white space only", " \xE3\x80\x80 ", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_whitespace(c.in), c.out);
  }
}

}  // namespace
}  // namespace lumitra
