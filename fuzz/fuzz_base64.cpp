// The lenient decoder (keys, signatures, envelopes) and the two strict ones (the pinned server
// key, the integrity reference): they refuse only with InvalidInput, agree with each other, and
// what they decode encodes and decodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/base64.hpp"
#include "core/foundation/errors.hpp"
#include "fuzz_support.hpp"

namespace {

using lumitra::Bytes;

template <typename Decode>
std::optional<Bytes> attempt(Decode decode, std::string_view text) {
  try {
    return decode(text);
  } catch (const lumitra::InvalidInput&) {
    return std::nullopt;
  }
}

std::string swap_alphabet(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
    else if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<Bytes> lenient = attempt(lumitra::b64d, text);
  const std::optional<Bytes> standard = attempt(lumitra::b64d_strict_standard, text);
  const std::optional<Bytes> urlsafe = attempt(lumitra::b64d_strict_urlsafe, text);

  for (const auto* strict : {&standard, &urlsafe}) {
    if (!*strict) continue;
    // Strict text is a whole number of padded quads and nothing else.
    LUMITRA_FUZZ_CHECK(text.size() % 4 == 0);
    std::size_t pads = 0;
    while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    LUMITRA_FUZZ_CHECK(pads <= 2 && (*strict)->size() == text.size() / 4 * 3 - pads);
    // The lenient decoder reads every strict text the same way.
    LUMITRA_FUZZ_CHECK(lenient && *lenient == **strict);
  }
  if (standard) {
    const std::string encoded = lumitra::b64e_standard(*standard);
    LUMITRA_FUZZ_CHECK(encoded.size() == text.size());
    LUMITRA_FUZZ_CHECK(lumitra::b64d_strict_standard(encoded) == *standard);
    // The other alphabet's decoder takes the same text with its two letters swapped.
    LUMITRA_FUZZ_CHECK(attempt(lumitra::b64d_strict_urlsafe, swap_alphabet(text)) == standard);
  }
  if (urlsafe) {
    const std::string encoded = lumitra::b64e(*urlsafe);
    LUMITRA_FUZZ_CHECK(encoded.size() == text.size());
    LUMITRA_FUZZ_CHECK(lumitra::b64d_strict_urlsafe(encoded) == *urlsafe);
  }
  if (lenient) {
    LUMITRA_FUZZ_CHECK(lumitra::b64d(lumitra::b64e(*lenient)) == *lenient);
    LUMITRA_FUZZ_CHECK(lumitra::b64d_strict_standard(lumitra::b64e_standard(*lenient)) == *lenient);
    // Never more bytes than its alphabet characters carry.
    LUMITRA_FUZZ_CHECK(lenient->size() <= text.size() * 3 / 4);
  }
  // The input as bytes encodes and decodes back through every decoder.
  const Bytes raw(data, data + size);
  LUMITRA_FUZZ_CHECK(lumitra::b64d(lumitra::b64e(raw)) == raw);
  LUMITRA_FUZZ_CHECK(lumitra::b64d_strict_urlsafe(lumitra::b64e(raw)) == raw);
  LUMITRA_FUZZ_CHECK(lumitra::b64d_strict_standard(lumitra::b64e_standard(raw)) == raw);
  return 0;
}
