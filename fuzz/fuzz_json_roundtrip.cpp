// The JSON parser and every writer: whatever parses must write in each of the system's forms
// (or be refused for the one documented reason), read back to the same value, and write again
// to the same bytes. Canonical JSON of a value must not depend on the form it was stored in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"
#include "fuzz_support.hpp"

namespace {

using lumitra::Json;
using lumitra::JsonFormat;

bool holds_unpaired_surrogate(const Json& value) {
  switch (value.type()) {
    case Json::Type::String:
      return lumitra::has_unpaired_surrogate(value.as_string());
    case Json::Type::Array:
      for (const Json& item : value.as_array()) {
        if (holds_unpaired_surrogate(item)) return true;
      }
      return false;
    case Json::Type::Object:
      for (const auto& [key, member] : value.as_object()) {
        if (lumitra::has_unpaired_surrogate(key) || holds_unpaired_surrogate(member)) return true;
      }
      return false;
    default:
      return false;
  }
}

struct NamedFormat {
  const char* name;
  JsonFormat format;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = lumitra::parse_json(text);
  } catch (const lumitra::InvalidInput&) {
    return 0;
  }
  const bool surrogate = holds_unpaired_surrogate(value);
  const std::array<NamedFormat, 7> formats = {{
      {"canonical", JsonFormat::canonical()},
      {"manifest_file", JsonFormat::manifest_file()},
      {"compact_ascii", JsonFormat::compact_ascii()},
      {"one_line", JsonFormat::one_line()},
      {"one_line_sorted", JsonFormat::one_line_sorted()},
      {"report", JsonFormat::report()},
      {"pretty", JsonFormat::pretty()},
  }};
  std::string canonical;
  for (const NamedFormat& form : formats) {
    std::string written;
    try {
      written = lumitra::write_json(value, form.format);
    } catch (const lumitra::InvalidInput&) {
      // Only a lone surrogate has no UTF-8 form; the ASCII forms escape it.
      LUMITRA_FUZZ_CHECK(surrogate && !form.format.ensure_ascii);
      continue;
    }
    LUMITRA_FUZZ_CHECK(!(surrogate && !form.format.ensure_ascii));
    if (form.format.ensure_ascii) {
      for (char c : written) LUMITRA_FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80);
    }
    if (form.format.indent < 0) LUMITRA_FUZZ_CHECK(written.find('\n') == std::string::npos);
    Json again;
    try {
      again = lumitra::parse_json(written);
    } catch (const lumitra::InvalidInput&) {
      lumitra::fuzz::fail(form.name);  // a writer wrote what the parser refuses
    }
    LUMITRA_FUZZ_CHECK(again == value);
    LUMITRA_FUZZ_CHECK(lumitra::write_json(again, form.format) == written);
    // Every stored form gives back the same canonical bytes, which signatures rely on.
    std::string from_again;
    try {
      from_again = lumitra::write_json(again, JsonFormat::canonical());
    } catch (const lumitra::InvalidInput&) {
      LUMITRA_FUZZ_CHECK(surrogate);
      continue;
    }
    if (canonical.empty()) canonical = from_again;
    LUMITRA_FUZZ_CHECK(from_again == canonical);
  }
  return 0;
}
