#pragma once
// The JSON value model, its parser and its writers.
//
// Signatures and digests are computed over exact byte forms, so the model keeps what those
// forms distinguish: integers of any size (kept as their decimal digits) apart from doubles,
// NaN and the infinities, object members in insertion order, and texts that may hold an
// unpaired surrogate (parsed from an escape such as \ud800). Texts are stored as UTF-8; an
// unpaired surrogate is stored as its three-byte generalised UTF-8 form (ED A0..BF xx), which
// keeps byte order equal to code-point order.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace lumitra {

class Json;
using JsonArray = std::vector<Json>;

// An integer of unbounded size, held as normalised decimal digits: an optional "-", no leading
// zeros, and never "-0".
class JsonInt {
 public:
  JsonInt() = default;
  JsonInt(long long value);           // NOLINT(google-explicit-constructor)
  JsonInt(unsigned long long value);  // NOLINT(google-explicit-constructor)
  // Throws InvalidInput unless `digits` is an optional "-" followed by decimal digits.
  static JsonInt from_digits(std::string_view digits);

  const std::string& digits() const { return digits_; }
  bool negative() const { return !digits_.empty() && digits_[0] == '-'; }
  std::optional<std::int64_t> to_int64() const;
  double to_double() const;  // correctly rounded; huge values become infinities
  friend bool operator==(const JsonInt&, const JsonInt&) = default;

 private:
  std::string digits_ = "0";
};

// An object: members keep insertion order; setting an existing key keeps its position and
// replaces its value (as a parsed duplicate key does).
class JsonObject {
 public:
  using Member = std::pair<std::string, Json>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  JsonObject();
  JsonObject(std::initializer_list<Member> members);
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  // Defined after Json, which a member holds: Clang instantiates them where they stand.
  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // nullptr when absent.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The member's value; MissingFile (missing-field) error when absent.
  const Json& at(std::string_view key) const;
  Json& at(std::string_view key);
  // Inserts null at the end when absent.
  Json& operator[](std::string_view key);
  void set(std::string key, Json value);
  bool erase(std::string_view key);

  // Order-insensitive, as two mappings compare.
  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  void rebuild_index();
  std::vector<Member> members_;
  // Only built for large objects, so a hostile object with many keys stays linear to parse.
  std::unique_ptr<std::unordered_map<std::string, std::size_t>> index_;
};

class Json {
 public:
  enum class Type { Null, Bool, Int, Double, String, Array, Object };

  Json() = default;
  Json(std::nullptr_t) {}                           // NOLINT
  Json(bool value) : value_(value) {}               // NOLINT
  Json(int value) : value_(JsonInt(static_cast<long long>(value))) {}  // NOLINT
  Json(long value) : value_(JsonInt(static_cast<long long>(value))) {}  // NOLINT
  Json(long long value) : value_(JsonInt(value)) {}  // NOLINT
  Json(unsigned value) : value_(JsonInt(static_cast<unsigned long long>(value))) {}  // NOLINT
  Json(unsigned long value) : value_(JsonInt(static_cast<unsigned long long>(value))) {}  // NOLINT
  Json(unsigned long long value) : value_(JsonInt(value)) {}  // NOLINT
  Json(JsonInt value) : value_(std::move(value)) {}  // NOLINT
  Json(double value) : value_(value) {}              // NOLINT
  Json(const char* text) : value_(std::string(text)) {}  // NOLINT
  Json(std::string text) : value_(std::move(text)) {}   // NOLINT
  Json(std::string_view text) : value_(std::string(text)) {}  // NOLINT
  Json(JsonArray items) : value_(std::move(items)) {}    // NOLINT
  Json(JsonObject members) : value_(std::move(members)) {}  // NOLINT

  Type type() const { return static_cast<Type>(value_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_int() const { return type() == Type::Int; }
  bool is_double() const { return type() == Type::Double; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // Typed access; a value of another type raises TypeError.
  bool as_bool() const;
  const JsonInt& as_int() const;
  std::int64_t as_int64() const;  // TypeError also when the integer does not fit
  double as_double() const;       // integers are converted
  const std::string& as_string() const;
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();

  // Member lookup that never throws: nullptr unless this is an object holding `key`.
  const Json* find(std::string_view key) const;
  // Object member access; TypeError when not an object, missing-field error when absent.
  const Json& at(std::string_view key) const;

  // Strict structural equality: an integer never equals a double, objects compare as
  // mappings. NaN equals NaN here (bitwise-identical documents compare equal).
  friend bool operator==(const Json& a, const Json& b);

 private:
  std::variant<std::nullptr_t, bool, JsonInt, double, std::string, JsonArray, JsonObject> value_;
};

inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline JsonObject::iterator JsonObject::begin() { return members_.begin(); }
inline JsonObject::iterator JsonObject::end() { return members_.end(); }
inline JsonObject::const_iterator JsonObject::begin() const { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const { return members_.end(); }

// ---- Parsing ------------------------------------------------------------------------------

// Parses one JSON document (surrounding white space allowed, nothing else after it).
// Accepts NaN, Infinity and -Infinity; integers keep all their digits; doubles are rounded
// correctly; a duplicate key keeps its first position and takes the last value. Malformed
// text, invalid UTF-8 or nesting deeper than kMaxJsonDepth raises InvalidInput.
Json parse_json(std::string_view text);
inline constexpr int kMaxJsonDepth = 512;

// ---- Writing ------------------------------------------------------------------------------

// The knobs from which every byte form of the system is made. Use the named forms below.
struct JsonFormat {
  bool sort_keys = false;    // members ordered by code point at every depth
  bool ensure_ascii = true;  // every character from U+007F up written as \uXXXX
  int indent = -1;           // < 0: one line; otherwise spaces per level
  std::string_view item_separator = ", ";
  std::string_view key_separator = ": ";
  std::string_view newline = "\n";  // line break used when indenting

  // The form signatures and digests are computed over: sorted, "," and ":", UTF-8 kept.
  static JsonFormat canonical() { return {true, false, -1, ",", ":", "\n"}; }
  // Manifest files: sorted, indented by 2, pure ASCII; line breaks are the platform's.
  static JsonFormat manifest_file();
  // Watermark payload body and fingerprint digest input: sorted, "," and ":", pure ASCII.
  static JsonFormat compact_ascii() { return {true, true, -1, ",", ":", "\n"}; }
  // Registry fingerprint column and the signing-key file: member order kept, ", " and ": ".
  static JsonFormat one_line() { return {false, true, -1, ", ", ": ", "\n"}; }
  // Registry receipt column: as one_line, members sorted.
  static JsonFormat one_line_sorted() { return {true, true, -1, ", ", ": ", "\n"}; }
  // Diagnostics report: indented by 2, member order kept, pure ASCII.
  static JsonFormat report() { return {false, true, 2, ",", ": ", "\n"}; }
  // Result records shown on the pages: indented by 2, member order kept, non-ASCII kept.
  static JsonFormat pretty() { return {false, false, 2, ",", ": ", "\n"}; }
};

// Writes `value` in `format`. A text holding an unpaired surrogate cannot be written without
// ensure_ascii: InvalidInput. Nesting deeper than kMaxJsonDepth: InvalidInput.
std::string write_json(const Json& value, const JsonFormat& format);

// ---- Values from outside ------------------------------------------------------------------

// Bounds for JSON values that come from outside (manifests and receipts in the cloud service's
// answers) before anything is stored or written from them. A real manifest is about 16 KB in its
// compact form (an image's, with its integrity reference and 17 fingerprint records; a video's is
// smaller) and nests at most 5 levels (manifest, video reference, frame list, frame entry,
// fingerprint); receipts are smaller still. The manifest file indents every level by two spaces,
// so it grows with depth times the number of items: these figures leave a wide margin over real
// manifests while keeping such a file to some tens of megabytes at worst.
inline constexpr std::size_t kMaxExternalJsonBytes = 1 << 20;  // of the canonical (compact) form
inline constexpr int kMaxExternalJsonDepth = 32;  // arrays and objects; a top-level object is 1

// Refuses with InvalidInput ("<what> is larger than ... bytes" / "<what> is nested deeper than
// ... levels") a value nested deeper than `max_depth` or whose canonical JSON would be longer
// than `max_bytes`. Stops as soon as a bound is passed, so a huge value costs little to refuse.
void check_external_json(const Json& value, std::string_view what,
                         std::size_t max_bytes = kMaxExternalJsonBytes,
                         int max_depth = kMaxExternalJsonDepth);

// Python-compatible text of a double: shortest round-trip digits, fixed notation for decimal
// exponents -4 <= e < 16 (always a digit after the point), otherwise d.ddde+XX; NaN, Infinity,
// -Infinity as bare words.
std::string format_json_double(double value);

// True when `text` (generalised UTF-8) holds an unpaired surrogate.
bool has_unpaired_surrogate(std::string_view text);

// Builds a JSON text value from code points (surrogates allowed), for tests and decoders.
std::string encode_code_points(const std::vector<char32_t>& code_points);

}  // namespace lumitra
