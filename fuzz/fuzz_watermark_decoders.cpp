// The watermark payload decoder and the identity-marker decoder, against an independent
// statement of their rules: a payload is accepted exactly when it has the magic, version 4 or
// 5, a length within 4096 and within the bytes, the SHA-256 of its body, and a body that is one
// JSON object; a marker exactly when it has 22 bytes, the magic and its checksum. What the
// builders make decodes to what went in.
//
// Input: one byte of choices, then the bytes. Choices: bit 0 writes the body's true digest into
// the payload (the fuzzer cannot), bit 1 writes the marker's true checksum, bits 2-4 add that
// many trailing bits (an incomplete byte, dropped by the reader), bit 5 uses the bytes instead
// as three lines (Twin ID, commitment, private binding) for the payload builder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/bytes.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/watermark/watermark.hpp"
#include "fuzz_support.hpp"

namespace {

namespace wm = lumitra::watermark;
using lumitra::Bytes;
using lumitra::ByteView;
using lumitra::Json;
using lumitra::JsonObject;

bool starts_with(const Bytes& bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

Bytes digest_of(ByteView bytes) {
  return lumitra::sha256_raw(bytes);
}

std::uint32_t read_u32(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// The rules of the payload format, written out once more.
std::optional<JsonObject> expected_payload(const Bytes& bytes) {
  if (bytes.size() < wm::HEADER_BYTES) return std::nullopt;
  if (!starts_with(bytes, wm::MAGIC)) return std::nullopt;
  if (bytes[4] != wm::VERSION && bytes[4] != wm::LEGACY_VERSION) return std::nullopt;
  const std::uint32_t length = read_u32(bytes, 5);
  if (length > wm::MAX_PAYLOAD_BYTES || wm::HEADER_BYTES + length > bytes.size()) {
    return std::nullopt;
  }
  const ByteView body(bytes.data() + wm::HEADER_BYTES, length);
  const Bytes digest = digest_of(body);
  if (!std::equal(digest.begin(), digest.end(), bytes.begin() + 9)) return std::nullopt;
  try {
    Json value = lumitra::parse_json(lumitra::to_string(body));
    if (!value.is_object()) return std::nullopt;
    return value.as_object();
  } catch (const lumitra::InvalidInput&) {
    return std::nullopt;
  }
}

wm::Bits with_trailing_bits(const Bytes& bytes, int extra) {
  wm::Bits bits = wm::_bytes_to_bits(bytes);
  LUMITRA_FUZZ_CHECK(bits.size() == bytes.size() * 8);
  for (int i = 0; i < extra; ++i) bits.push_back(static_cast<std::uint8_t>(i & 1));
  return bits;
}

// A text as JSON gives it back: surrogate halves held one by one come back joined when they
// form a pair (as Python's json module does), everything else unchanged.
Json as_read_back(const std::string& text) {
  return lumitra::parse_json(lumitra::write_json(Json(text), lumitra::JsonFormat::compact_ascii()));
}

void check_builder(lumitra::fuzz::Input& input) {
  const std::string twin_id(input.until('\n'));
  const std::string commitment(input.until('\n'));
  const std::string binding(input.rest());
  Bytes payload;
  try {
    payload = lumitra::build_watermark_payload(twin_id, commitment, lumitra::default_usage_policy(),
                                               binding);
  } catch (const lumitra::InvalidInput&) {
    return;  // a text that is not UTF-8
  }
  const std::optional<JsonObject> body = wm::_decode_payload_from_bits(wm::_bytes_to_bits(payload));
  // A body past the reader's bound (texts far longer than any Twin's) is refused, not misread.
  if (payload.size() - wm::HEADER_BYTES > wm::MAX_PAYLOAD_BYTES) {
    LUMITRA_FUZZ_CHECK(!body.has_value());
    return;
  }
  LUMITRA_FUZZ_CHECK(body.has_value());
  LUMITRA_FUZZ_CHECK(body->size() == 4);
  LUMITRA_FUZZ_CHECK(body->at("twin_id") == as_read_back(twin_id));
  LUMITRA_FUZZ_CHECK(body->at("asset_commitment") == as_read_back(commitment));
  LUMITRA_FUZZ_CHECK(body->at("private_binding") == as_read_back(binding));
  LUMITRA_FUZZ_CHECK(body->at("policy") == lumitra::default_usage_policy());
  // The body is pure ASCII, whatever the texts held.
  for (std::size_t i = wm::HEADER_BYTES; i < payload.size(); ++i) {
    LUMITRA_FUZZ_CHECK(payload[i] < 0x80);
  }
  // A marker exists exactly for IDs of the registered form, and reads back to the ID.
  try {
    const Bytes marker = wm::_identity_bytes(twin_id);
    LUMITRA_FUZZ_CHECK(marker.size() == wm::ID_BYTES);
    LUMITRA_FUZZ_CHECK(wm::_decode_identity_bytes(marker) == twin_id);
  } catch (const lumitra::InvalidInput&) {
    const bool registered_form =
        twin_id.size() == 23 && twin_id.rfind("LM-", 0) == 0 &&
        std::all_of(twin_id.begin() + 3, twin_id.end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
    LUMITRA_FUZZ_CHECK(!registered_form);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumitra::fuzz::Input input(data, size);
  const std::uint8_t choices = input.byte();
  if (choices & 0x20) {
    check_builder(input);
    return 0;
  }
  const std::string_view rest = input.rest();
  Bytes bytes(rest.begin(), rest.end());
  const int extra = (choices >> 2) & 7;

  // Payload.
  Bytes payload = bytes;
  if ((choices & 1) && payload.size() >= wm::HEADER_BYTES) {
    const std::size_t length =
        std::min<std::size_t>(read_u32(payload, 5), payload.size() - wm::HEADER_BYTES);
    const Bytes digest = digest_of(ByteView(payload.data() + wm::HEADER_BYTES, length));
    std::copy(digest.begin(), digest.end(), payload.begin() + 9);
  }
  const std::optional<JsonObject> decoded =
      wm::_decode_payload_from_bits(with_trailing_bits(payload, extra));
  const std::optional<JsonObject> expected = expected_payload(payload);
  LUMITRA_FUZZ_CHECK(decoded.has_value() == expected.has_value());
  if (decoded) LUMITRA_FUZZ_CHECK(Json(*decoded) == Json(*expected));

  // Identity marker.
  Bytes marker = bytes;
  if ((choices & 2) && marker.size() >= 14) {
    const Bytes digest = digest_of(ByteView(marker.data(), 14));
    marker.resize(14);
    marker.insert(marker.end(), digest.begin(), digest.begin() + 8);
  }
  const wm::Bits marker_bits = with_trailing_bits(marker, extra);
  LUMITRA_FUZZ_CHECK(wm::_bits_to_bytes(marker_bits) == marker);
  const std::optional<std::string> id = wm::_decode_identity_bytes(marker);
  const Bytes checksum = marker.size() >= 14 ? digest_of(ByteView(marker.data(), 14)) : Bytes{};
  const bool valid = marker.size() == wm::ID_BYTES &&
                     starts_with(marker, wm::ID_MAGIC) &&
                     std::equal(checksum.begin(), checksum.begin() + 8, marker.begin() + 14);
  LUMITRA_FUZZ_CHECK(id.has_value() == valid);
  if (id) LUMITRA_FUZZ_CHECK(wm::_identity_bytes(*id) == marker);
  return 0;
}
