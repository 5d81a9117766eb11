/*
 * Holds JSON values, reads them from text and writes them back, with integers kept as decimal
 * digits so that none loses precision. The parser walks the text by recursive descent and builds
 * values from the inside out; the writer walks such a value and appends to one string under a
 * JsonFormat. Both share skip_plain_ascii, decode_utf8 and the depth limit kMaxJsonDepth. Objects
 * keep their members in insertion order and gain a hash index once they grow. Bad text raises
 * InvalidInput, and asking a value for the wrong type raises TypeError. A separate check measures
 * size and depth without producing the text.
 */
#include "core/foundation/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/foundation/errors.hpp"
#include "core/foundation/text.hpp"

namespace lumitra {

// ---- JsonInt ------------------------------------------------------------------------------

JsonInt::JsonInt(long long value) : digits_(std::to_string(value)) {}
JsonInt::JsonInt(unsigned long long value) : digits_(std::to_string(value)) {}

// Brings digits to one form, so that equal numbers have equal text: "-007" becomes "-7" and "-0"
// becomes "0". An empty text, a lone "-", a "+" or a blank raises InvalidInput.
JsonInt JsonInt::from_digits(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && body[0] == '-') {
    negative = true;
    body.remove_prefix(1);
  }
  if (body.empty() ||
      !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw InvalidInput("Invalid integer digits");
  }
  std::size_t first = body.find_first_not_of('0');
  JsonInt result;
  if (first == std::string_view::npos) {
    result.digits_ = "0";  // also "-0"
  } else {
    result.digits_ = (negative ? "-" : "") + std::string(body.substr(first));
  }
  return result;
}

std::optional<std::int64_t> JsonInt::to_int64() const {
  std::int64_t value = 0;
  // from_chars reports overflow rather than wrapping, so a number outside the 64-bit range gives
  // nothing, not a wrong value.
  auto [ptr, ec] = std::from_chars(digits_.data(), digits_.data() + digits_.size(), value);
  if (ec != std::errc() || ptr != digits_.data() + digits_.size()) return std::nullopt;
  return value;
}

double JsonInt::to_double() const {
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits_.data(), digits_.data() + digits_.size(), value);
  // from_chars leaves value untouched here. Digits without an exponent can only be too large,
  // never too small, so the answer is an infinity with the number's sign.
  if (ec == std::errc::result_out_of_range) {
    return negative() ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
  }
  (void)ptr;
  return value;
}

// ---- JsonObject ---------------------------------------------------------------------------

namespace {
constexpr std::size_t kIndexThreshold = 16;
}

JsonObject::JsonObject() = default;
JsonObject::JsonObject(std::initializer_list<Member> members) {
  for (const auto& m : members) set(m.first, m.second);
}
// The index sits in a unique_ptr, which cannot be copied, so a copy builds its own.
JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) { rebuild_index(); }
JsonObject::JsonObject(JsonObject&& other) noexcept
    : members_(std::move(other.members_)), index_(std::move(other.index_)) {
  other.members_.clear();
}
JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    members_ = other.members_;
    rebuild_index();
  }
  return *this;
}
JsonObject& JsonObject::operator=(JsonObject&& other) noexcept {
  if (this != &other) {
    members_ = std::move(other.members_);
    index_ = std::move(other.index_);
    other.members_.clear();
  }
  return *this;
}
JsonObject::~JsonObject() = default;

// Must run after any change that shifts members, since index_ maps each key to its position in
// members_. Below the threshold index_ stays null, which is what makes find scan.
void JsonObject::rebuild_index() {
  index_.reset();
  if (members_.size() < kIndexThreshold) return;
  index_ = std::make_unique<std::unordered_map<std::string, std::size_t>>();
  index_->reserve(members_.size() * 2);
  for (std::size_t i = 0; i < members_.size(); ++i) index_->emplace(members_[i].first, i);
}

const Json* JsonObject::find(std::string_view key) const {
  return const_cast<JsonObject*>(this)->find(key);
}

Json* JsonObject::find(std::string_view key) {
  if (index_) {
    auto it = index_->find(std::string(key));
    return it == index_->end() ? nullptr : &members_[it->second].second;
  }
  for (auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

const Json& JsonObject::at(std::string_view key) const {
  const Json* value = find(key);
  if (!value) throw MissingFile::field(key);
  return *value;
}

Json& JsonObject::at(std::string_view key) {
  Json* value = find(key);
  if (!value) throw MissingFile::field(key);
  return *value;
}

// Gives the member's value, adding null for a key that is absent. The reference dies when members_
// is next reallocated, so it must not be kept across another insertion.
Json& JsonObject::operator[](std::string_view key) {
  if (Json* value = find(key)) return *value;
  set(std::string(key), Json());
  return members_.back().second;
}

// Replaces the value in place when the key exists, so keys stay unique and the order of first
// insertion is kept. The 16th member triggers the first build of the index; later ones are added
// to it one at a time.
void JsonObject::set(std::string key, Json value) {
  if (Json* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    index_->emplace(members_.back().first, members_.size() - 1);
  } else if (members_.size() >= kIndexThreshold) {
    rebuild_index();
  }
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.first == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  // Members after the erased one have moved down by one, so their stored positions are stale; the
  // rebuild also drops the index when fewer than 16 remain.
  rebuild_index();
  return true;
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  // The order of members does not count. With equal sizes and unique keys, finding each member of
  // a in b is enough: b has no room for an extra one.
  for (const auto& [key, value] : a) {
    const Json* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

// ---- Json ---------------------------------------------------------------------------------

namespace {
const char* type_name(Json::Type type) {
  switch (type) {
    case Json::Type::Null: return "null";
    case Json::Type::Bool: return "boolean";
    case Json::Type::Int: return "integer";
    case Json::Type::Double: return "number";
    case Json::Type::String: return "string";
    case Json::Type::Array: return "array";
    case Json::Type::Object: return "object";
  }
  return "value";
}

[[noreturn]] void wrong_type(Json::Type expected, Json::Type actual) {
  throw TypeError(std::string("Expected a JSON ") + type_name(expected) + ", found " +
                  type_name(actual));
}
}  // namespace

bool Json::as_bool() const {
  if (!is_bool()) wrong_type(Type::Bool, type());
  return std::get<bool>(value_);
}

const JsonInt& Json::as_int() const {
  if (!is_int()) wrong_type(Type::Int, type());
  return std::get<JsonInt>(value_);
}

std::int64_t Json::as_int64() const {
  auto value = as_int().to_int64();
  if (!value) throw TypeError("JSON integer does not fit in 64 bits");
  return *value;
}

double Json::as_double() const {
  // Integers are accepted as numbers too; one too large for a double comes back as an infinity,
  // and large ones may be rounded.
  if (is_int()) return std::get<JsonInt>(value_).to_double();
  if (!is_double()) wrong_type(Type::Double, type());
  return std::get<double>(value_);
}

const std::string& Json::as_string() const {
  if (!is_string()) wrong_type(Type::String, type());
  return std::get<std::string>(value_);
}

const JsonArray& Json::as_array() const {
  if (!is_array()) wrong_type(Type::Array, type());
  return std::get<JsonArray>(value_);
}

JsonArray& Json::as_array() {
  if (!is_array()) wrong_type(Type::Array, type());
  return std::get<JsonArray>(value_);
}

const JsonObject& Json::as_object() const {
  if (!is_object()) wrong_type(Type::Object, type());
  return std::get<JsonObject>(value_);
}

JsonObject& Json::as_object() {
  if (!is_object()) wrong_type(Type::Object, type());
  return std::get<JsonObject>(value_);
}

const Json* Json::find(std::string_view key) const {
  // A value that is not an object just has no members here, whereas at raises TypeError for it.
  if (!is_object()) return nullptr;
  return std::get<JsonObject>(value_).find(key);
}

const Json& Json::at(std::string_view key) const { return as_object().at(key); }

bool operator==(const Json& a, const Json& b) {
  // The types must match first, so the integer 1 and the double 1.0 differ.
  if (a.type() != b.type()) return false;
  if (a.is_double()) {
    double x = std::get<double>(a.value_);
    double y = std::get<double>(b.value_);
    // Unlike the built-in comparison, NaN equals NaN and 0.0 differs from -0.0, so two doubles are
    // equal exactly when they are written alike.
    if (std::isnan(x) && std::isnan(y)) return true;
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a.value_ == b.value_;
}

// ---- Text helpers -------------------------------------------------------------------------

bool has_unpaired_surrogate(std::string_view text) {
  // A surrogate in three-byte form is ED followed by A0 to BF, while ED 80 to ED 9F start ordinary
  // characters such as U+D7FF (ED 9F BF). Stopping two short of the end leaves room for the whole
  // sequence.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xED &&
        static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
      return true;
    }
  }
  return false;
}

std::string encode_code_points(const std::vector<char32_t>& code_points) {
  std::string out;
  for (char32_t cp : code_points) {
    if (cp > 0x10FFFF) throw InvalidInput("Code point out of range");
    append_utf8(out, cp);
  }
  return out;
}

// ---- Parser -------------------------------------------------------------------------------

namespace {

// Eight bytes at a time: whether any is below 0x20, a quote, a backslash or from 0x7F up.
inline bool has_stop_byte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 1 sets the high bit of a zero byte by borrowing; ~v drops bytes that had it
  // already. A borrow can spill into the next byte, but only from a byte that is a real hit, so
  // the yes-or-no answer is exact though the hit's place is not.
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The same test with 0x20: a byte below it, such as 0x0A, wraps to 0xEA and so gets its high
  // bit.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  return ((word & kHigh) | below_space | zero_byte(word ^ (kOnes * '"')) |
          zero_byte(word ^ (kOnes * '\\')) | zero_byte(word ^ (kOnes * 0x7F))) != 0;
}

// The end of the run of printable ASCII (0x20 .. 0x7E) other than '"' and '\\' from `pos`.
// DEL is left to the caller: the ASCII forms escape it.
inline std::size_t skip_plain_ascii(const char* data, std::size_t pos, std::size_t size) {
  // Stops at the word that holds a stop byte, or when fewer than eight bytes are left; the byte
  // loop below then finds the exact place. memcpy reads the word without needing alignment.
  while (pos + 8 <= size) {
    std::uint64_t word;
    std::memcpy(&word, data + pos, 8);
    if (has_stop_byte(word)) break;
    pos += 8;
  }
  while (pos < size) {
    const unsigned char c = static_cast<unsigned char>(data[pos]);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
    ++pos;
  }
  return pos;
}

// Reads one document from text_, with pos_ as the single cursor: each parse function starts on the
// first character of its value and leaves pos_ just after it. text_ is a view, so the text must
// outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Json parse_document() {
    skip_ws();
    Json value = parse_value(0);
    skip_ws();
    if (pos_ != text_.size()) fail("Extra data");
    return value;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    // Line and column are counted from the start only when an error is raised, which keeps parsing
    // free of bookkeeping. Continuation bytes (10xxxxxx) are not counted, so a column is a
    // character rather than a byte.
    std::size_t line = 1, column = 1;
    for (std::size_t k = 0; k < pos_ && k < text_.size(); ++k) {
      if (text_[k] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    throw InvalidInput(std::string("Invalid JSON: ") + what + ": line " + std::to_string(line) +
                       " column " + std::to_string(column));
  }

  void skip_ws() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool consume(std::string_view word) {
    // Moves pos_ only on a match, so a failed try leaves the error position at the start of the
    // word.
    if (text_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // Chooses by the first character. Each container adds one to the depth, so the outermost array
  // or object is at depth 1 and scalars add nothing. NaN, Infinity and -Infinity are extensions to
  // standard JSON, matching what format_json_double writes.
  Json parse_value(int depth) {
    if (pos_ >= text_.size()) fail("Expecting value");
    char c = text_[pos_];
    switch (c) {
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case '"': return Json(parse_string());
      case 'n':
        if (consume("null")) return Json();
        break;
      case 't':
        if (consume("true")) return Json(true);
        break;
      case 'f':
        if (consume("false")) return Json(false);
        break;
      case 'N':
        if (consume("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (consume("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (consume("-Infinity")) return Json(-std::numeric_limits<double>::infinity());
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
        break;
    }
    fail("Expecting value");
  }

  void check_depth(int depth) {
    // Values nest through recursion, so this limit bounds the use of the call stack.
    if (depth > kMaxJsonDepth) fail("Nesting too deep");
  }

  Json parse_object(int depth) {
    check_depth(depth);
    ++pos_;  // '{'
    JsonObject object;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return Json(std::move(object));
    }
    while (true) {
      skip_ws();
      // Also reached after a comma, so a trailing one as in {"a":1,} fails here.
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        fail("Expecting property name enclosed in double quotes");
      }
      std::string key = parse_string();
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != ':') fail("Expecting ':' delimiter");
      ++pos_;
      skip_ws();
      Json value = parse_value(depth);
      // A repeated key replaces the earlier value: {"a":1,"a":2} gives a single member with 2.
      object.set(std::move(key), std::move(value));
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return Json(std::move(object));
      }
      fail("Expecting ',' delimiter");
    }
  }

  Json parse_array(int depth) {
    check_depth(depth);
    ++pos_;  // '['
    JsonArray array;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return Json(std::move(array));
    }
    while (true) {
      skip_ws();
      array.push_back(parse_value(depth));
      skip_ws();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return Json(std::move(array));
      }
      fail("Expecting ',' delimiter");
    }
  }

  int hex4(std::size_t at) {
    // Checked before any digit is read; pos_ is left alone, so the caller steps over the digits
    // itself.
    if (at + 4 > text_.size()) fail("Invalid \\uXXXX escape");
    int value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      char c = text_[k];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else fail("Invalid \\uXXXX escape");
      value = value * 16 + digit;
    }
    return value;
  }

  // Returns the decoded text: plain runs are copied whole and each escape is replaced, in turn,
  // until the closing quote. The caller has made sure that pos_ stands on the opening quote.
  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    const char* const data = text_.data();
    const std::size_t size = text_.size();
    while (true) {
      // Characters that stand for themselves are copied as one run; UTF-8 sequences are only
      // checked, never rebuilt.
      const std::size_t run = pos_;
      while (true) {
        pos_ = skip_plain_ascii(data, pos_, size);
        if (pos_ >= size) break;
        const unsigned char c = static_cast<unsigned char>(data[pos_]);
        // DEL needs no escape in JSON, but skip_plain_ascii stops at it, so it is stepped over
        // here and stays in the run.
        if (c == 0x7F) {
          ++pos_;
          continue;
        }
        if (c < 0x80) break;
        // decode_utf8 moves pos_ past the sequence it checks, so the bytes join the run.
        if (decode_utf8(text_, pos_) < 0) fail("Invalid UTF-8");
      }
      out.append(data + run, pos_ - run);
      if (pos_ >= size) fail("Unterminated string starting at");
      const unsigned char c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("Invalid control character");
      ++pos_;
      if (pos_ >= text_.size()) fail("Unterminated string starting at");
      char e = text_[pos_++];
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
          char32_t cp = static_cast<char32_t>(hex4(pos_));
          pos_ += 4;
          // A high surrogate directly followed by an escaped low one forms one character.
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 6 <= text_.size() && text_[pos_] == '\\' &&
              text_[pos_ + 1] == 'u') {
            char32_t low = static_cast<char32_t>(hex4(pos_ + 2));
            // Without a low half pos_ stays where it is: the lone high surrogate is appended by
            // itself and the next escape is read in its own right.
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            }
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so that the error points at the unknown letter, not after it.
          --pos_;
          fail("Invalid \\escape");
      }
    }
  }

  // Reads the longest valid number and leaves the rest to the caller. A fraction or an exponent
  // makes a Double, even for 1.0 or 1e2; otherwise the digits are kept as a JsonInt of any length.
  Json parse_number() {
    std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ >= text_.size() || !(text_[pos_] >= '0' && text_[pos_] <= '9')) {
      pos_ = start;
      fail("Expecting value");
    }
    // A leading zero ends the integer part: of "012" only the 0 is taken, and the caller fails on
    // "12".
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    std::size_t int_end = pos_;
    bool is_double = false;
    // A point counts only with a digit after it; of "1." the number is 1 and the point is left
    // unread.
    if (pos_ + 1 < text_.size() && text_[pos_] == '.' && text_[pos_ + 1] >= '0' &&
        text_[pos_ + 1] <= '9') {
      ++pos_;
      digits();
      is_double = true;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      std::size_t save = pos_;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) {
        pos_ = save;  // not an exponent; the caller reports what follows
      } else {
        is_double = true;
      }
    }
    std::string_view token = text_.substr(start, pos_ - start);
    if (!is_double) return Json(JsonInt::from_digits(text_.substr(start, int_end - start)));
    return Json(parse_double_token(token));
  }

  static double parse_double_token(std::string_view token) {
    double value = 0;
    auto [ptr, ec] =
        std::from_chars(token.data(), token.data() + token.size(), value,
                        std::chars_format::general);
    if (ec == std::errc()) return value;
    // Out of range: decide between overflow and underflow from the decimal exponent of the
    // first significant digit.
    bool negative = token[0] == '-';
    std::size_t e_pos = token.find_first_of("eE");
    std::string_view mantissa = token.substr(0, e_pos);
    long long exponent = 0;
    if (e_pos != std::string_view::npos) {
      std::string_view exp_text = token.substr(e_pos + 1);
      bool exp_negative = !exp_text.empty() && exp_text[0] == '-';
      if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+')) {
        exp_text.remove_prefix(1);
      }
      for (char c : exp_text) {
        // Capped so that a very long exponent cannot overflow the integer; a billion is far beyond
        // the range of a double.
        exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000LL);
      }
      if (exp_negative) exponent = -exponent;
    }
    long long position = 0;  // decimal exponent of the first significant digit
    bool found = false, seen_point = false;
    long long int_digits = 0, leading_fraction_zeros = 0;
    for (char c : mantissa) {
      if (c == '-') continue;
      if (c == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_point) {
        // Leading zeros do not count, but zeros after the first other digit do: 100 has three
        // integer digits.
        if (found || c != '0') {
          found = true;
          ++int_digits;
        }
      } else if (!found) {
        if (c == '0') {
          ++leading_fraction_zeros;
        } else {
          found = true;
        }
      }
    }
    // The power of ten of the first significant digit: 123.4 has three integer digits and gives 2;
    // 0.001 has two zeros after the point and gives -3.
    position = int_digits > 0 ? int_digits - 1 : -(leading_fraction_zeros + 1);
    // 1e400 gives 400 + 0 and becomes an infinity; 0.001e-400 gives -403 and becomes zero. The
    // sign is kept, so -1e-400 is -0.0.
    double magnitude = (exponent + position > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Json parse_json(std::string_view text) { return Parser(text).parse_document(); }

// ---- Writer -------------------------------------------------------------------------------

std::string format_json_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  // Without a precision to_chars writes the fewest digits that read back as the same double, such
  // as 1.2345e+03 for 1234.5; the code below only moves the point.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e_pos + 1);
  // from_chars takes a minus but no plus, so a plus is skipped.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  std::string out = negative ? "-" : "";
  const int n = static_cast<int>(digits.size());
  // Plain notation from 0.0001 up to just below 1e16, exponent form outside it.
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // All digits are before the point: 100 has the digit 1 and exponent 2, so two zeros and ".0"
      // follow. The ".0" makes parse_json read it back as a Double.
      if (n <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
      }
    } else {
      out += "0.";
      // 0.00123 has exponent -3, so two zeros come before 123.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
  return out;
}

namespace {

// Appends to out_ as it walks the value. It keeps a reference to the format, which must outlive
// it, and run moves out_ away, so a Writer serves one call.
class Writer {
 public:
  explicit Writer(const JsonFormat& format) : format_(format) {}

  std::string run(const Json& value) {
    write(value, 0);
    return std::move(out_);
  }

 private:
  void newline_indent(int level) {
    out_ += format_.newline;
    // Called only for an indent of 0 or more: a negative one would turn into a huge count.
    out_.append(static_cast<std::size_t>(format_.indent) * static_cast<std::size_t>(level), ' ');
  }

  void write(const Json& value, int level) {
    // The root is level 0, so whatever depth the parser accepts passes here too: a value inside
    // kMaxJsonDepth containers has just that level.
    if (level > kMaxJsonDepth) throw InvalidInput("JSON value nested too deeply to write");
    switch (value.type()) {
      case Json::Type::Null: out_ += "null"; break;
      case Json::Type::Bool: out_ += value.as_bool() ? "true" : "false"; break;
      case Json::Type::Int: out_ += value.as_int().digits(); break;
      case Json::Type::Double: out_ += format_json_double(value.as_double()); break;
      case Json::Type::String: write_string(value.as_string()); break;
      case Json::Type::Array: write_array(value.as_array(), level); break;
      case Json::Type::Object: write_object(value.as_object(), level); break;
    }
  }

  void write_array(const JsonArray& array, int level) {
    if (array.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const Json& item : array) {
      if (!first) out_ += format_.item_separator;
      first = false;
      if (format_.indent >= 0) newline_indent(level + 1);
      write(item, level + 1);
    }
    if (format_.indent >= 0) newline_indent(level);
    out_ += ']';
  }

  void write_object(const JsonObject& object, int level) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    // Sorting pointers leaves the object itself in its insertion order and copies no member.
    std::vector<const JsonObject::Member*> members;
    members.reserve(object.size());
    for (const auto& member : object) members.push_back(&member);
    if (format_.sort_keys) {
      // Byte order of (generalised) UTF-8 is code-point order.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto* member : members) {
      if (!first) out_ += format_.item_separator;
      first = false;
      if (format_.indent >= 0) newline_indent(level + 1);
      write_string(member->first);
      out_ += format_.key_separator;
      write(member->second, level + 1);
    }
    if (format_.indent >= 0) newline_indent(level);
    out_ += '}';
  }

  void escape_unit(unsigned unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += "\\u";
    out_ += hex[(unit >> 12) & 0xF];
    out_ += hex[(unit >> 8) & 0xF];
    out_ += hex[(unit >> 4) & 0xF];
    out_ += hex[unit & 0xF];
  }

  void write_string(std::string_view text) {
    out_ += '"';
    const char* const data = text.data();
    const std::size_t size = text.size();
    const bool ascii = format_.ensure_ascii;
    std::size_t i = 0;
    while (i < size) {
      // Characters written as they are go out as one run: printable ASCII other than '"' and
      // '\\', and, when UTF-8 is kept, DEL and every valid non-surrogate sequence.
      const std::size_t run = i;
      while (true) {
        i = skip_plain_ascii(data, i, size);
        if (i >= size || ascii) break;
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == 0x7F) {
          ++i;
          continue;
        }
        if (c < 0x80) break;
        // Surrogates are decoded rather than refused here, so they get their own message instead
        // of the general one for bad UTF-8.
        const long cp = decode_utf8(text, i, Surrogates::Allowed);
        if (cp < 0) throw InvalidInput("Text is not valid UTF-8");
        if (cp >= 0xD800 && cp <= 0xDFFF) surrogate_not_allowed(cp);
      }
      out_.append(data + run, i - run);
      if (i >= size) break;
      const unsigned char c = static_cast<unsigned char>(data[i]);
      if (c < 0x80) {
        ++i;
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          default: escape_unit(c);  // other control characters, and DEL in ASCII forms
        }
        continue;
      }
      // Only the ASCII forms reach here with a non-ASCII byte.
      const long cp = decode_utf8(text, i, Surrogates::Allowed);
      if (cp < 0) throw InvalidInput("Text is not valid UTF-8");
      // Characters above U+FFFF need two escapes: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D
      // and 0xDE00, which parse_string joins again. A lone surrogate takes the other branch and is
      // written as one escape.
      if (cp >= 0x10000) {
        const long v = cp - 0x10000;
        escape_unit(static_cast<unsigned>(0xD800 + (v >> 10)));
        escape_unit(static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      } else {
        escape_unit(static_cast<unsigned>(cp));
      }
    }
    out_ += '"';
  }

  [[noreturn]] static void surrogate_not_allowed(long cp) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%04lx", cp);
    throw InvalidInput(std::string("'utf-8' codec can't encode character '\\u") + buffer +
                       "': surrogates not allowed");
  }

  const JsonFormat& format_;
  std::string out_;
};

}  // namespace

// Line ends follow the platform, so the same value gives different bytes on Windows and elsewhere.
JsonFormat JsonFormat::manifest_file() {
#ifdef _WIN32
  return {true, true, 2, ",", ": ", "\r\n"};
#else
  return {true, true, 2, ",", ": ", "\n"};
#endif
}

std::string write_json(const Json& value, const JsonFormat& format) {
  return Writer(format).run(value);
}

namespace {

// Measures the canonical form without writing it: the same bytes, counted.
class ExternalJsonCheck {
 public:
  ExternalJsonCheck(std::string_view what, std::size_t max_bytes, int max_depth)
      : what_(what), max_bytes_(max_bytes), max_depth_(max_depth) {}

  void run(const Json& value) { visit(value, 0); }

 private:
  void add(std::size_t bytes) {
    size_ += bytes;
    // Checked after each addition, so an oversized value stops the walk early.
    if (size_ > max_bytes_) {
      throw InvalidInput(std::string(what_) + " is larger than " + std::to_string(max_bytes_) +
                         " bytes");
    }
  }

  void add_text(std::string_view text) {
    std::size_t bytes = 2;  // the quotes
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
        bytes += 2;
      } else if (u < 0x20) {
        bytes += 6;  // \u00XX
      } else {
        // DEL and bytes from 0x80 up count as themselves, since the canonical form keeps UTF-8.
        bytes += 1;
      }
    }
    add(bytes);
  }

  void visit(const Json& value, int depth) {
    switch (value.type()) {
      case Json::Type::Null: add(4); break;
      case Json::Type::Bool: add(value.as_bool() ? 4 : 5); break;
      case Json::Type::Int: add(value.as_int().digits().size()); break;
      case Json::Type::Double: add(format_json_double(value.as_double()).size()); break;
      case Json::Type::String: add_text(value.as_string()); break;
      case Json::Type::Array: {
        enter(depth + 1);
        const JsonArray& items = value.as_array();
        // n items need two brackets and n - 1 commas, so n + 1 bytes; the empty array needs 2.
        add(items.empty() ? 2 : 1 + items.size());  // brackets and commas
        for (const Json& item : items) visit(item, depth + 1);
        break;
      }
      case Json::Type::Object: {
        enter(depth + 1);
        const JsonObject& members = value.as_object();
        // Two braces, n colons and n - 1 commas make 2n + 1. In all, {"a":[1,2]} comes to 3 + 3 +
        // 3 + 2 = 11 bytes.
        add(members.empty() ? 2 : 1 + 2 * members.size());  // braces, colons and commas
        for (const auto& [key, member] : members) {
          add_text(key);
          visit(member, depth + 1);
        }
        break;
      }
    }
  }

  // The outermost container is depth 1 and scalars add none, so a limit of 0 allows scalars only.
  // Called before a container's members are visited, which also bounds the recursion of visit.
  void enter(int depth) const {
    if (depth > max_depth_) {
      throw InvalidInput(std::string(what_) + " is nested deeper than " +
                         std::to_string(max_depth_) + " levels");
    }
  }

  std::string_view what_;
  std::size_t max_bytes_;
  int max_depth_;
  std::size_t size_ = 0;
};

}  // namespace

void check_external_json(const Json& value, std::string_view what, std::size_t max_bytes,
                         int max_depth) {
  ExternalJsonCheck(what, max_bytes, max_depth).run(value);
}

}  // namespace lumitra
