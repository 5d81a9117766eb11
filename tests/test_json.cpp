/*
 * Holds the JSON reader and writer to fixed texts, to a slow reader and writer kept here, and to
 * Python's json module. The slow pair return either a result or an error text as one string, so
 * random and exhaustive inputs can be compared with the library on success and on failure alike.
 * The Python checks exchange length-prefixed records through a file in both directions, and the
 * order of kForms fixes which record belongs to which form. Further tests pin the depth and size
 * limits for values that come from outside.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <random>

#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/text.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

// Parses and writes again, so a wrong result may come from either the reader or the writer.
std::string canonical(std::string_view text) {
  return write_json(parse_json(text), JsonFormat::canonical());
}

TEST(JsonCanonical, WrittenForms) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The number cases show that the kind of a number survives: 30 stays an integer, 30.0 keeps its
  // point, and 1e2 is a double, written 100.0. Doubles are written out in full up to 1e15 and with
  // an exponent from 1e16, or from 1e-05 downwards. The integer -0 loses its sign while -0.0 keeps
  // it. 1e400 overflows to Infinity and 1e-400 underflows to 0.0, and neither is an error.
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":{"d":1,"c":[{"f":1,"e":2}]}})", R"({"a":{"c":[{"e":2,"f":1}],"d":1}})"},
      {"[30.0, 30, 0.5, 100.0, 1e2]", "[30.0,30,0.5,100.0,100.0]"},
      {"[0.0001, 1e15, 29.97, 1e16, 1e-5, 1.5e-7]",
       "[0.0001,1000000000000000.0,29.97,1e+16,1e-05,1.5e-07]"},
      {"[1.7976931348623157e308, -0.0, -0, 0.10000000000000001]",
       "[1.7976931348623157e+308,-0.0,0,0.1]"},
      {"[NaN, Infinity, -Infinity, 1e400, -1e400, 1e-400]",
       "[NaN,Infinity,-Infinity,Infinity,-Infinity,0.0]"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-98765432109876543210987654321", "-98765432109876543210987654321"},
      {R"(["\u00e9", "\u0001", "/", "\u007f", "\u001b", "\u2028"])",
       "[\"\xC3\xA9\",\"\\u0001\",\"/\",\"\x7F\",\"\\u001b\",\"\xE2\x80\xA8\"]"},
      {R"("\b\f\n\r\t\"\\")", R"("\b\f\n\r\t\"\\")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"[true, false, null, {}, []]", "[true,false,null,{},[]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.input), c.expected) << c.input;
}

TEST(JsonCanonical, MemberOrderIsCodePointOrderAndInsertionIndependent) {
  JsonObject a;
  a.set("\xEF\xBF\xBF", 1);          // U+FFFF
  a.set("\xF0\x90\x80\x80", 2);      // U+10000 sorts after U+FFFF (UTF-16 order would differ)
  a.set("b", 3);
  JsonObject b;
  b.set("b", 3);
  b.set("\xF0\x90\x80\x80", 2);
  b.set("\xEF\xBF\xBF", 1);
  // The two objects hold the same members set in opposite orders. In UTF-8 the keys start with EF
  // and F0, so byte order agrees with code point order; in UTF-16 U+10000 is D800 DC00, which
  // would come before FFFF.
  EXPECT_EQ(canonical_json(Json(a)), canonical_json(Json(b)));
  EXPECT_EQ(canonical_json(Json(a)), "{\"b\":3,\"\xEF\xBF\xBF\":1,\"\xF0\x90\x80\x80\":2}");
}

TEST(JsonCanonical, UnpairedSurrogateCannotBeEncoded) {
  Json value = parse_json(R"({"name": "a\ud800b"})");
  EXPECT_THROW(canonical_json_bytes(value), InvalidInput);
  EXPECT_THROW(write_json(value, JsonFormat::pretty()), InvalidInput);
  // The ASCII forms escape it.
  EXPECT_EQ(write_json(value, JsonFormat::compact_ascii()), R"({"name":"a\ud800b"})");
  EXPECT_TRUE(has_unpaired_surrogate(value.at("name").as_string()));
}

TEST(JsonParse, KeepsIntegersAndDoublesApart) {
  Json v = parse_json("[1, 1.0, -0, -0.0, 1e2, 18446744073709551616]");
  const auto& a = v.as_array();
  EXPECT_TRUE(a[0].is_int());
  EXPECT_TRUE(a[1].is_double());
  EXPECT_TRUE(a[2].is_int());
  EXPECT_EQ(a[2].as_int().digits(), "0");
  EXPECT_TRUE(a[3].is_double());
  EXPECT_TRUE(std::signbit(a[3].as_double()));
  EXPECT_TRUE(a[4].is_double());
  // This is 2 to the power 64. An integer too large for 64 bits keeps its digits: to_int64 reports
  // that it does not fit by an empty result, as_int64 by throwing.
  EXPECT_EQ(a[5].as_int().digits(), "18446744073709551616");
  EXPECT_FALSE(a[5].as_int().to_int64());
  EXPECT_THROW(a[5].as_int64(), TypeError);
  // Equality looks at the kind as well as the amount, in step with the writer, which gives the two
  // different texts.
  EXPECT_FALSE(Json(30) == Json(30.0));
}

TEST(JsonParse, DuplicateKeyKeepsFirstPositionTakesLastValue) {
  Json v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(write_json(v, JsonFormat::one_line()), R"({"a": 3, "b": 2})");
}

TEST(JsonParse, LargeObjectsLookUpByIndex) {
  std::string text = "{";
  // Builds "k0":0 up to "k4999":4999. The repeated k17 added afterwards must replace the value in
  // place, so the size stays 5000 and the member is still found at position 17.
  for (int i = 0; i < 5000; ++i) text += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
  text += ",\"k17\":\"last\"}";
  Json v = parse_json(text);
  EXPECT_EQ(v.as_object().size(), 5000u);
  EXPECT_EQ(v.at("k17").as_string(), "last");
  EXPECT_EQ(v.at("k4999").as_int64(), 4999);
  EXPECT_EQ(v.as_object().begin()[17].first, "k17");
}

TEST(JsonParse, MalformedTextIsInvalidInput) {
  const char* bad[] = {
      "",          "   ",        "{",          "[1,]",         "{\"a\":1,}",   "{'a':1}",
      "[1 2]",     "01",         "1.",         ".5",           "+1",           "1e",
      "tru",       "nan",        "inf",        "\"abc",        "\"\\x\"",      "\"\\u12\"",
      "\"a\tb\"",  "[1]x",       "{\"a\" 1}",  "\xEF\xBB\xBF{}", "\"\xC3\"",    "\"\xED\xA0\x80\"",
      "\"\xC0\xAF\"", "\"\xF5\x80\x80\x80\"", "-", "--1", "[-Infinity1]",
  };
  for (const char* text : bad) {
    EXPECT_THROW(parse_json(text), InvalidInput) << text;
  }
}

TEST(JsonParse, NestingIsBounded) {
  // Exactly kMaxJsonDepth brackets must pass and one more must fail, which pins the limit from
  // both sides.
  std::string deep(kMaxJsonDepth, '[');
  deep += std::string(kMaxJsonDepth, ']');
  EXPECT_NO_THROW(parse_json(deep));
  std::string too_deep(kMaxJsonDepth + 1, '[');
  too_deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_THROW(parse_json(too_deep), InvalidInput);
  // A hostile document far deeper than the stack could take fails cleanly too.
  EXPECT_THROW(parse_json(std::string(1'000'000, '[')), InvalidInput);
}

// ---- Values from outside -------------------------------------------------------------------

std::string refusal(const Json& value, std::size_t max_bytes, int max_depth) {
  // Turns the outcome into text: the message when the value is refused, an empty string when it is
  // accepted. Exceptions other than InvalidInput pass through and fail the test.
  try {
    check_external_json(value, "Manifest", max_bytes, max_depth);
  } catch (const InvalidInput& e) {
    return e.what();
  }
  return "";
}

Json nested_arrays(int depth) {
  // An empty array already counts as one level, which is why the loop starts at 1: a depth of 3
  // gives [[[]]].
  Json value = JsonArray{};
  for (int i = 1; i < depth; ++i) value = JsonArray{value};
  return value;
}

TEST(JsonExternal, SizeIsTheCanonicalLength) {
  const char* texts[] = {
      "null", "true", "false", "0", "-12345678901234567890123", "1e300", "-0.0", "NaN",
      R"("")", R"("quote \" backslash \\ slash / tab \t nul \u0000 esc \u001b del \u007f")",
      R"("\u00e9\u2028\ud83d\ude00")", "[]", "{}", R"([1, [2, [3, {}]], {"k": []}])",
      R"({"b": 1.5, "a": {"x": [true, null, "y"]}, "\u00e9": -2})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Json value = parse_json(text);
    // The limit is inclusive. A value that takes n bytes in canonical form passes with a limit of
    // n and is refused with n - 1, so the check has to count escapes, separators and number texts
    // exactly as the writer produces them. The depth of 64 is far more than these texts need,
    // which leaves size as the only reason to refuse.
    const std::size_t size = write_json(value, JsonFormat::canonical()).size();
    EXPECT_EQ(refusal(value, size, 64), "");
    EXPECT_EQ(refusal(value, size - 1, 64),
              "Manifest is larger than " + std::to_string(size - 1) + " bytes");
  }
}

TEST(JsonExternal, DepthCountsArraysAndObjects) {
  // A plain number has depth 0, so it passes even when no nesting is allowed.
  EXPECT_EQ(refusal(Json(7), 100, 0), "");
  EXPECT_EQ(refusal(nested_arrays(kMaxExternalJsonDepth), kMaxExternalJsonBytes,
                    kMaxExternalJsonDepth),
            "");
  EXPECT_EQ(refusal(nested_arrays(kMaxExternalJsonDepth + 1), kMaxExternalJsonBytes,
                    kMaxExternalJsonDepth),
            "Manifest is nested deeper than 32 levels");
  // The empty object is level 1 and three wrappings make it 4, so a limit of 4 accepts it and a
  // limit of 3 does not. Objects must count just as arrays do.
  Json objects = JsonObject{};
  for (int i = 0; i < 3; ++i) objects = JsonObject{{"k", objects}};
  EXPECT_EQ(refusal(objects, 1000, 4), "");
  EXPECT_EQ(refusal(objects, 1000, 3), "Manifest is nested deeper than 3 levels");

  // Deep nesting is what makes the indented manifest file grow: 1 KB of brackets 200 deep
  // becomes 200 KB written. Such a value is refused before it is written.
  std::string text;
  // Each round adds 200 opening brackets, 200 closing ones and a comma, so the text is 1203 bytes
  // long. The last comma is cut off below, because the reader refuses one before a closing
  // bracket.
  for (int k = 0; k < 3; ++k) text += std::string(200, '[') + std::string(200, ']') + ",";
  const Json deep = parse_json("[" + text.substr(0, text.size() - 1) + "]");
  EXPECT_GT(write_json(deep, JsonFormat::manifest_file()).size(), 100 * text.size());
  EXPECT_EQ(refusal(deep, kMaxExternalJsonBytes, kMaxExternalJsonDepth),
            "Manifest is nested deeper than 32 levels");
}

TEST(JsonWrite, IndentedForms) {
  // One value goes through three indented forms. The report form keeps the member order and
  // escapes non-ASCII text, the manifest form also sorts the members, and the pretty form keeps
  // the order and writes UTF-8. Empty arrays and objects stay on one line in each of them.
  Json v = parse_json(R"({"b": [1, {}], "a": {"x": []}, "\u00e9": "\u00e9\ud83d\ude00"})");
  EXPECT_EQ(write_json(v, JsonFormat::report()),
            "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": {\n    \"x\": []\n  },\n"
            "  \"\\u00e9\": \"\\u00e9\\ud83d\\ude00\"\n}");
  EXPECT_EQ(write_json(v, JsonFormat::manifest_file()),
            "{\n  \"a\": {\n    \"x\": []\n  },\n  \"b\": [\n    1,\n    {}\n  ],\n"
            "  \"\\u00e9\": \"\\u00e9\\ud83d\\ude00\"\n}");
  EXPECT_EQ(write_json(v, JsonFormat::pretty()),
            "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": {\n    \"x\": []\n  },\n"
            "  \"\xC3\xA9\": \"\xC3\xA9\xF0\x9F\x98\x80\"\n}");
}

// ---- Cross-check against Python's json module ----------------------------------------------

const char* const kForms[] = {"canonical", "manifest_file", "compact_ascii", "one_line",
                              "one_line_sorted", "report", "pretty"};

// Maps a name from kForms to its format. The last return also takes any name not listed above it,
// so a new form needs its own line here or it would be tested as pretty.
JsonFormat form_named(std::string_view name) {
  if (name == "canonical") return JsonFormat::canonical();
  if (name == "manifest_file") {
    JsonFormat f = JsonFormat::manifest_file();
    f.newline = "\n";  // Python's text before any platform line-ending translation
    return f;
  }
  if (name == "compact_ascii") return JsonFormat::compact_ascii();
  if (name == "one_line") return JsonFormat::one_line();
  if (name == "one_line_sorted") return JsonFormat::one_line_sorted();
  if (name == "report") return JsonFormat::report();
  return JsonFormat::pretty();
}

std::string write_or_error(const Json& value, std::string_view form) {
  // A refusal becomes "!", which is not JSON and so cannot be mistaken for written text. This
  // makes it possible to compare refusals with Python's records like any other result.
  try {
    return write_json(value, form_named(form));
  } catch (const InvalidInput&) {
    return "!";
  }
}

std::vector<std::string> read_records(const std::string& data) {
  // Each record is a decimal byte count, a newline and then that many bytes, so an item may
  // contain newlines itself: "5\nab\ncd" yields the one item "ab\ncd". The data must be well
  // formed; std::stoul throws where a count is expected but there is no number.
  std::vector<std::string> items;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    std::size_t n = std::stoul(data.substr(pos, nl - pos));
    items.push_back(data.substr(nl + 1, n));
    pos = nl + 1 + n;
  }
  return items;
}

void append_record(std::string& out, const std::string& item) {
  // The counterpart of read_records. The size is in bytes, not characters, so a lone é is written
  // with the count 2.
  out += std::to_string(item.size()) + "\n" + item;
}

// ---- Run copying against the plain character-at-a-time reading and writing ----------------

// A document holding one string, read one character at a time: the answer (or the error
// message) the parser gave before it copied runs.
std::string plain_parse_string_document(std::string_view text) {
  // The position is shared with the lambdas below. The error text is worked out from it, so it
  // must stand at the reported place before fail is called.
  std::size_t pos = 0;
  // Finds line and column by rereading the text up to pos. UTF-8 continuation bytes (10xxxxxx) do
  // not count, so columns are characters: after a quote and a two-byte é, pos is 3 and the column
  // is also 3.
  auto fail = [&](const char* what) -> std::string {
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < pos && k < text.size(); ++k) {
      if (text[k] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    return std::string("error: Invalid JSON: ") + what + ": line " + std::to_string(line) +
           " column " + std::to_string(column);
  };
  // Gives a value from 0 to 0xFFFF, or -1 when fewer than four characters are left or one is not a
  // hex digit.
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = text[k];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return -1;
      value = value * 16 + digit;
    }
    return value;
  };
  if (text.empty() || text[0] != '"') return "not a string document";
  ++pos;
  std::string out;
  while (true) {
    if (pos >= text.size()) return fail("Unterminated string starting at");
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      ++pos;
      break;
    }
    // Only bytes below 0x20 are refused raw; DEL (0x7F) goes on as an ordinary character.
    if (c < 0x20) return fail("Invalid control character");
    if (c != '\\') {
      // decode_utf8 moves pos past the character, so the start is kept in order to copy its
      // original bytes.
      const std::size_t start = pos;
      if (decode_utf8(text, pos) < 0) return fail("Invalid UTF-8");
      out.append(text.substr(start, pos - start));
      continue;
    }
    ++pos;
    if (pos >= text.size()) return fail("Unterminated string starting at");
    const char e = text[pos++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const int high = hex4(pos);
        if (high < 0) return fail("Invalid \\uXXXX escape");
        char32_t cp = static_cast<char32_t>(high);
        pos += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 6 <= text.size() && text[pos] == '\\' &&
            text[pos + 1] == 'u') {
          const int low = hex4(pos + 2);
          if (low < 0) return fail("Invalid \\uXXXX escape");
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            pos += 6;
          }
        }
        append_utf8(out, cp);
        break;
      }
      default:
        // The character after the backslash was already consumed; stepping back makes the error
        // point at it.
        --pos;
        return fail("Invalid \\escape");
    }
  }
  // Only the four JSON whitespace characters may follow the closing quote. Anything else leaves
  // pos short of the end and counts as extra data.
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  if (pos != text.size()) return fail("Extra data");
  return "value: " + out;
}

// A string written one character at a time, as the writer did before it copied runs.
std::string plain_write_string(std::string_view text, bool ensure_ascii) {
  // Gives the quoted text, or an "error: " text in place of whatever had been written so far,
  // matching how the tests record an exception.
  std::string out = "\"";
  auto escape_unit = [&](unsigned unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    out += hex[(unit >> 12) & 0xF];
    out += hex[(unit >> 8) & 0xF];
    out += hex[(unit >> 4) & 0xF];
    out += hex[unit & 0xF];
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          // DEL is escaped only in the ASCII forms, although it is an ASCII character; the UTF-8
          // forms write it raw.
          if (c < 0x20 || (c == 0x7F && ensure_ascii)) {
            escape_unit(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const std::size_t start = i;
    // Surrogates are let through here because the two modes treat them differently: the ASCII form
    // escapes a lone one, while the UTF-8 form reports it with a message of its own. Without the
    // flag both would end as invalid UTF-8.
    const long cp = decode_utf8(text, i, Surrogates::Allowed);
    if (cp < 0) return "error: Text is not valid UTF-8";
    if (ensure_ascii) {
      if (cp >= 0x10000) {
        // The reverse of the joining in the reader: 0x1F600 leaves 0xF600, whose upper bits 0x3D
        // give D83D and whose lower ten bits 0x200 give DE00.
        const long v = cp - 0x10000;
        escape_unit(static_cast<unsigned>(0xD800 + (v >> 10)));
        escape_unit(static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      } else {
        escape_unit(static_cast<unsigned>(cp));
      }
    } else {
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%04lx", cp);
        return std::string("error: 'utf-8' codec can't encode character '\\u") + buffer +
               "': surrogates not allowed";
      }
      out.append(text.substr(start, i - start));
    }
  }
  return out + "\"";
}

// Texts built from pieces that exercise every path: long plain runs (around the 8-byte steps),
// every ASCII byte including controls, quotes and DEL, escapes (valid, broken, surrogate
// halves and pairs), valid UTF-8 of each length, encoded surrogates and invalid sequences.
std::string generated_text(std::mt19937_64& rng) {
  // The pieces that start with a double backslash are escapes spelled out, not the characters they
  // stand for. The reader has to decode them, while the writer sees an ordinary backslash that it
  // must escape.
  static const char* const pieces[] = {
      "\\n", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r", "\\t", "\\u00e9", "\\u0000",
      "\\u007F", "\\ud83d\\ude00", "\\ud800", "\\udc00", "\\ud800\\u0041", "\\uD834\\uDD1E",
      "\\ud800\\udbff", "\\x", "\\u12", "\\u12g4", "\\ud800\\u12", "\\", "\xC3\xA9",
      "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xC0\xAF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xBF", "\xF5\x80\x80\x80",
      "\xFF", "\xEF\xBB\xBF", "\x7F", "\"", "\n", " ",
  };
  std::string text;
  const int parts = static_cast<int>(rng() % 12);
  for (int p = 0; p < parts; ++p) {
    // Values 2 and 3 both reach the default, so about half of the parts are special pieces. With
    // zero parts the text is empty, which is a case worth having too.
    switch (rng() % 4) {
      case 0: {  // a plain run
        const std::size_t length = rng() % 40;
        for (std::size_t k = 0; k < length; ++k) text.push_back(static_cast<char>('a' + rng() % 26));
        break;
      }
      case 1:  // any ASCII byte
        text.push_back(static_cast<char>(rng() % 0x80));
        break;
      default:
        text += pieces[rng() % std::size(pieces)];
    }
  }
  return text;
}

TEST(JsonRuns, ReadingMatchesThePlainReader) {
  // The seed is fixed and the generator takes remainders directly from the engine, whose sequence
  // the standard defines, so a failing document turns up again on the next run.
  std::mt19937_64 rng(2031);
  int failures = 0;
  for (int n = 0; n < 60000; ++n) {
    const std::string body = generated_text(rng);
    // Mostly clean documents; some cut short or followed by something else.
    std::string doc = "\"" + body;
    if (rng() % 8 != 0) doc += '"';
    if (rng() % 16 == 0) doc += " x";
    std::string ours;
    try {
      ours = "value: " + parse_json(doc).as_string();
    } catch (const InvalidInput& e) {
      ours = std::string("error: ") + e.what();
    }
    const std::string plain = plain_parse_string_document(doc);
    // The order matters: failures goes up only on a mismatch, and beyond ten the mismatches are
    // still counted but no longer printed.
    if (ours != plain && ++failures <= 10) {
      ADD_FAILURE() << "document " << ::testing::PrintToString(doc) << "\nours:  "
                    << ::testing::PrintToString(ours) << "\nplain: "
                    << ::testing::PrintToString(plain);
    }
    // The same text as a member name reads the same.
    if (plain.rfind("value: ", 0) == 0 && doc.back() == '"') {
      // A document that reads as a value and ends in a quote is exactly one string literal, so it
      // can stand as a member name. The lookup drops the seven characters of "value: " to get the
      // decoded name.
      const Json object = parse_json("{" + doc + ": 1}");
      EXPECT_NE(object.find(plain.substr(7)), nullptr) << ::testing::PrintToString(doc);
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(JsonRuns, WritingMatchesThePlainWriter) {
  std::mt19937_64 rng(2032);
  int failures = 0;
  for (int n = 0; n < 60000; ++n) {
    std::string text = generated_text(rng);
    // Raw bytes too: the writer receives text that never passed the reader.
    if (rng() % 4 == 0) text += static_cast<char>(rng() % 256);
    for (const bool ascii : {true, false}) {
      // The second field is the ASCII switch and must match the flag given to plain_write_string.
      const JsonFormat format{false, ascii, -1, ",", ":", "\n"};
      std::string ours;
      try {
        ours = write_json(Json(text), format);
      } catch (const InvalidInput& e) {
        ours = std::string("error: ") + e.what();
      }
      const std::string plain = plain_write_string(text, ascii);
      if (ours != plain && ++failures <= 10) {
        ADD_FAILURE() << "text " << ::testing::PrintToString(text) << " ascii " << ascii
                      << "\nours:  " << ::testing::PrintToString(ours)
                      << "\nplain: " << ::testing::PrintToString(plain);
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// Every single byte and every byte pair, between plain runs that straddle the 8-byte steps.
TEST(JsonRuns, EveryBytePairInAndOutOfRuns) {
  int failures = 0;
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      // With nothing in front, the pair opens the string; with seven letters it falls on bytes 7
      // and 8, one on each side of an 8-byte step. The nine letters after it leave room for
      // another full step.
      for (const std::size_t before : {0u, 7u}) {
        const std::string text = std::string(before, 'q') + static_cast<char>(a) +
                                 static_cast<char>(b) + std::string(9, 'z');
        std::string ours_read;
        try {
          ours_read = "value: " + parse_json("\"" + text + "\"").as_string();
        } catch (const InvalidInput& e) {
          ours_read = std::string("error: ") + e.what();
        }
        // Many pairs are errors, for instance a quote that ends the string early. Message and
        // position must then agree as well.
        if (ours_read != plain_parse_string_document("\"" + text + "\"")) ++failures;
        for (const bool ascii : {true, false}) {
          std::string ours;
          try {
            ours = write_json(Json(text), JsonFormat{false, ascii, -1, ",", ":", "\n"});
          } catch (const InvalidInput& e) {
            ours = std::string("error: ") + e.what();
          }
          if (ours != plain_write_string(text, ascii)) ++failures;
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(JsonCrossCheck, PythonValuesWriteIdentically) {
  test::TempDir dir;
  auto path = dir / "python.bin";
  auto gen = test::run_python_script("json_crosscheck.py", {"generate", path.string(), "4000", "2026"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  auto items = read_records(test::read_file(path));
  // A group is one input text followed by its result in each of the seven forms, 8 records in all.
  // The two assertions stop the test before the loop indexes into an incomplete group.
  const std::size_t per = 1 + std::size(kForms);
  ASSERT_EQ(items.size() % per, 0u);
  ASSERT_GT(items.size() / per, 4000u);
  int failures = 0;
  for (std::size_t start = 0; start < items.size(); start += per) {
    Json value;
    try {
      value = parse_json(items[start]);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "cannot parse Python's text: " << e.what() << "\n" << items[start].substr(0, 300);
      // A text that cannot be read has already failed the test; going on shows whether others fail
      // too.
      continue;
    }
    for (std::size_t f = 0; f < std::size(kForms); ++f) {
      std::string ours = write_or_error(value, kForms[f]);
      if (ours != items[start + 1 + f] && ++failures <= 10) {
        ADD_FAILURE() << "form " << kForms[f] << " differs for input\n"
                      << items[start].substr(0, 300) << "\nours:   " << ours.substr(0, 300)
                      << "\npython: " << items[start + 1 + f].substr(0, 300);
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// Random values made here, judged by Python.
class ValueMaker {
 public:
  explicit ValueMaker(std::uint64_t seed) : rng_(seed) {}

  Json value(int depth = 0) {
    // One draw chooses the kind: array below 0.18, object below 0.36, null or boolean below 0.45,
    // integer below 0.6, double below 0.8, otherwise text. From depth 6 the first two are closed
    // and their share falls to null and booleans, which ends the recursion.
    double k = unit();
    if (depth < 6 && k < 0.18) {
      JsonArray a;
      for (int n = pick(0, 5); n > 0; --n) a.push_back(value(depth + 1));
      return Json(std::move(a));
    }
    if (depth < 6 && k < 0.36) {
      JsonObject o;
      // Names are random and may be empty or repeat, so the object can end up with fewer members
      // than the count drawn.
      for (int n = pick(0, 6); n > 0; --n) o.set(text(6), value(depth + 1));
      return Json(std::move(o));
    }
    if (k < 0.45) {
      int w = pick(0, 2);
      return w == 0 ? Json() : Json(w == 1);
    }
    if (k < 0.6) return integer();
    if (k < 0.8) return number();
    return Json(text(12));
  }

 private:
  // The standard leaves the algorithms of the distributions to the library, so a seed repeats the
  // same values only with the same standard library.
  double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  Json integer() {
    if (unit() < 0.5) return Json(static_cast<long long>(rng_()));
    std::string digits = unit() < 0.5 ? "-" : "";
    // The first digit is 1 to 9, since a number may not start with 0. Up to 60 more follow, far
    // beyond 64 bits.
    digits += static_cast<char>('1' + pick(0, 8));
    for (int n = pick(0, 60); n > 0; --n) digits += static_cast<char>('0' + pick(0, 9));
    return Json(JsonInt::from_digits(digits));
  }

  Json number() {
    double k = unit();
    if (k < 0.5) {
      // Any 64 bits serve as a double, which brings in tiny, huge and non-finite values that a
      // range would hardly give. memcpy is the defined way to reinterpret them.
      std::uint64_t bits = rng_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return Json(d);
    }
    if (k < 0.8) return Json(std::uniform_real_distribution<double>(-1e9, 1e9)(rng_));
    // Most of these sit where the written form changes: 1e15 and 9.999999999999999e15 are written
    // out while 1e16 takes an exponent, and likewise 1e-4 and 1e-5.
    const double specials[] = {0.0, -0.0, 1e16, 1e15, 1e-4, 1e-5, 9.999999999999999e15,
                               std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::infinity()};
    return Json(specials[pick(0, std::size(specials) - 1)]);
  }

  std::string text(int max_len) {
    std::vector<char32_t> cps;
    for (int n = pick(0, max_len); n > 0; --n) {
      double k = unit();
      char32_t cp;
      if (k < 0.45) cp = static_cast<char32_t>(pick(0x20, 0x7E));
      else if (k < 0.55) cp = static_cast<char32_t>(pick(0, 0x1F));
      else if (k < 0.65) cp = static_cast<char32_t>(pick(0x7F, 0x7FF));
      else if (k < 0.8) cp = static_cast<char32_t>(pick(0x800, 0xFFFF));
      else cp = static_cast<char32_t>(pick(0x10000, 0x10FFFF));
      // Lone halves are wanted, but a high half directly followed by a low one would be escaped as
      // a pair and read back as a single character. Replacing the low half keeps the value the
      // same after a round trip.
      bool low = cp >= 0xDC00 && cp <= 0xDFFF;
      if (low && !cps.empty() && cps.back() >= 0xD800 && cps.back() <= 0xDBFF) cp = 'z';
      cps.push_back(cp);
    }
    return encode_code_points(cps);
  }

  std::mt19937_64 rng_;
};

TEST(JsonCrossCheck, PythonReadsAndRewritesOurForms) {
  test::TempDir dir;
  ValueMaker maker(42);
  std::string data;
  for (int i = 0; i < 4000; ++i) {
    Json value = maker.value();
    if (i % 100 == 0) {  // deep nesting
      // Wraps the value 150 times, in an object when d is even and in an array when it is odd.
      for (int d = 0; d < 150; ++d) {
        value = d % 2 ? Json(JsonArray{value}) : Json(JsonObject{{"k" + std::to_string(d), value}});
      }
    }
    // The first record is the text Python reads the value from, followed by the forms in the order
    // of kForms. It is written without write_or_error, so a value this form could not hold would
    // fail the test rather than be passed on as "!".
    append_record(data, write_json(value, JsonFormat::one_line()));
    for (const char* form : kForms) append_record(data, write_or_error(value, form));
  }
  auto path = dir / "ours.bin";
  test::write_file(path, data);
  auto check = test::run_python_script("json_crosscheck.py", {"check", path.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  // The count is checked along with the exit code, so a script that stopped early or found no
  // records does not pass.
  EXPECT_NE(check.out.find("checked 4000 values, 0 failures"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace lumitra
