#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <random>

#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

std::string canonical(std::string_view text) {
  return write_json(parse_json(text), JsonFormat::canonical());
}

TEST(JsonCanonical, WrittenForms) {
  struct Case {
    const char* input;
    const char* expected;
  };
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
  EXPECT_EQ(a[5].as_int().digits(), "18446744073709551616");
  EXPECT_FALSE(a[5].as_int().to_int64());
  EXPECT_THROW(a[5].as_int64(), TypeError);
  EXPECT_FALSE(Json(30) == Json(30.0));
}

TEST(JsonParse, DuplicateKeyKeepsFirstPositionTakesLastValue) {
  Json v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(write_json(v, JsonFormat::one_line()), R"({"a": 3, "b": 2})");
}

TEST(JsonParse, LargeObjectsLookUpByIndex) {
  std::string text = "{";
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
  try {
    check_external_json(value, "Manifest", max_bytes, max_depth);
  } catch (const InvalidInput& e) {
    return e.what();
  }
  return "";
}

Json nested_arrays(int depth) {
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
    const std::size_t size = write_json(value, JsonFormat::canonical()).size();
    EXPECT_EQ(refusal(value, size, 64), "");
    EXPECT_EQ(refusal(value, size - 1, 64),
              "Manifest is larger than " + std::to_string(size - 1) + " bytes");
  }
}

TEST(JsonExternal, DepthCountsArraysAndObjects) {
  EXPECT_EQ(refusal(Json(7), 100, 0), "");
  EXPECT_EQ(refusal(nested_arrays(kMaxExternalJsonDepth), kMaxExternalJsonBytes,
                    kMaxExternalJsonDepth),
            "");
  EXPECT_EQ(refusal(nested_arrays(kMaxExternalJsonDepth + 1), kMaxExternalJsonBytes,
                    kMaxExternalJsonDepth),
            "Manifest is nested deeper than 32 levels");
  Json objects = JsonObject{};
  for (int i = 0; i < 3; ++i) objects = JsonObject{{"k", objects}};
  EXPECT_EQ(refusal(objects, 1000, 4), "");
  EXPECT_EQ(refusal(objects, 1000, 3), "Manifest is nested deeper than 3 levels");

  // Deep nesting is what makes the indented manifest file grow: 1 KB of brackets 200 deep
  // becomes 200 KB written. Such a value is refused before it is written.
  std::string text;
  for (int k = 0; k < 3; ++k) text += std::string(200, '[') + std::string(200, ']') + ",";
  const Json deep = parse_json("[" + text.substr(0, text.size() - 1) + "]");
  EXPECT_GT(write_json(deep, JsonFormat::manifest_file()).size(), 100 * text.size());
  EXPECT_EQ(refusal(deep, kMaxExternalJsonBytes, kMaxExternalJsonDepth),
            "Manifest is nested deeper than 32 levels");
}

TEST(JsonWrite, IndentedForms) {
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
  try {
    return write_json(value, form_named(form));
  } catch (const InvalidInput&) {
    return "!";
  }
}

std::vector<std::string> read_records(const std::string& data) {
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
  out += std::to_string(item.size()) + "\n" + item;
}

TEST(JsonCrossCheck, PythonValuesWriteIdentically) {
  test::TempDir dir;
  auto path = dir / "python.bin";
  auto gen = test::run_python_script("json_crosscheck.py", {"generate", path.string(), "4000", "2026"});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;
  auto items = read_records(test::read_file(path));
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
    double k = unit();
    if (depth < 6 && k < 0.18) {
      JsonArray a;
      for (int n = pick(0, 5); n > 0; --n) a.push_back(value(depth + 1));
      return Json(std::move(a));
    }
    if (depth < 6 && k < 0.36) {
      JsonObject o;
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
  double unit() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  Json integer() {
    if (unit() < 0.5) return Json(static_cast<long long>(rng_()));
    std::string digits = unit() < 0.5 ? "-" : "";
    digits += static_cast<char>('1' + pick(0, 8));
    for (int n = pick(0, 60); n > 0; --n) digits += static_cast<char>('0' + pick(0, 9));
    return Json(JsonInt::from_digits(digits));
  }

  Json number() {
    double k = unit();
    if (k < 0.5) {
      std::uint64_t bits = rng_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return Json(d);
    }
    if (k < 0.8) return Json(std::uniform_real_distribution<double>(-1e9, 1e9)(rng_));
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
      for (int d = 0; d < 150; ++d) {
        value = d % 2 ? Json(JsonArray{value}) : Json(JsonObject{{"k" + std::to_string(d), value}});
      }
    }
    append_record(data, write_json(value, JsonFormat::one_line()));
    for (const char* form : kForms) append_record(data, write_or_error(value, form));
  }
  auto path = dir / "ours.bin";
  test::write_file(path, data);
  auto check = test::run_python_script("json_crosscheck.py", {"check", path.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("checked 4000 values, 0 failures"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace lumitra
