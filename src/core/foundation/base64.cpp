/*
 * Converts bytes to base64 text and back for two alphabets that differ only in their last two
 * characters. One encoder serves both, and the strict and lenient decoders share Quads, which
 * joins 6-bit values into bytes. The decoders differ in how they treat padding and foreign
 * characters; both reject text that ends inside a group of four.
 */
#include "core/foundation/base64.hpp"

#include <array>

#include "core/foundation/errors.hpp"

namespace lumitra {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(ByteView data, const char* alphabet) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    unsigned v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    // Missing low bits are zero. Bytes FB FF give the values 62, 63 and 60, so "-_8=" in the
    // URL-safe alphabet and "+/8=" in the standard one.
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

using Table = std::array<signed char, 256>;

// Unused entries must be -1 because 0 is the value of "A". "=" is also -1, so decoders test for it
// before the lookup.
constexpr Table make_table(const char* alphabet) {
  Table table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}

constexpr Table kStandardTable = make_table(kStandard);
constexpr Table kUrlSafeTable = make_table(kUrlSafe);

// Accumulates 6-bit groups into bytes.
struct Quads {
  Bytes out;
  int position = 0;
  unsigned left = 0;
  // Values 19, 22, 5, 46 ("TWFu") yield 77, 97 and 110; left carries the 6, 4 or 2 bits not yet
  // written.
  void push(unsigned v) {
    switch (position) {
      case 0: left = v; position = 1; break;
      case 1: out.push_back(static_cast<std::uint8_t>((left << 2) | (v >> 4))); left = v & 0x0F; position = 2; break;
      case 2: out.push_back(static_cast<std::uint8_t>((left << 4) | (v >> 2))); left = v & 0x03; position = 3; break;
      default: out.push_back(static_cast<std::uint8_t>((left << 6) | v)); left = 0; position = 0; break;
    }
  }
  // Call only with position nonzero. A lone character holds 6 bits, too few for a byte; after 5
  // characters out has 3 bytes, and 3 / 3 * 4 + 1 reports 5.
  [[noreturn]] void fail_length() const {
    if (position == 1) {
      throw InvalidInput("Invalid base64-encoded string: number of data characters (" +
                         std::to_string(out.size() / 3 * 4 + 1) +
                         ") cannot be 1 more than a multiple of 4");
    }
    throw InvalidInput("Incorrect padding");
  }
};

Bytes decode_strict(std::string_view text, const Table& table) {
  Quads quads;
  int pads = 0;
  bool padding_started = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      padding_started = true;
      if (quads.position == 0) throw InvalidInput("Leading padding not allowed");
      // Two characters need two pads, three need one. With a single character pads is not counted,
      // and the length error follows at the end.
      if (quads.position >= 2 && quads.position + ++pads >= 4) {
        if (i + 1 < text.size()) throw InvalidInput("Excess data after padding");
        return std::move(quads.out);
      }
      continue;
    }
    if (table[c] < 0) throw InvalidInput("Only base64 data is allowed");
    if (padding_started) throw InvalidInput("Discontinuous padding not allowed");
    pads = 0;
    quads.push(static_cast<unsigned>(table[c]));
  }
  if (quads.position != 0) quads.fail_length();
  return std::move(quads.out);
}

}  // namespace

std::string b64e(ByteView data) { return encode(data, kUrlSafe); }
std::string b64e_standard(ByteView data) { return encode(data, kStandard); }

Bytes b64d(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      throw InvalidInput("string argument should contain only ASCII characters");
    }
  }
  // Both alphabets decode; anything else is skipped, as a lenient decoder does.
  Quads quads;
  int pads = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '=') {
      if (quads.position >= 2 && quads.position + ++pads >= 4) return std::move(quads.out);
      continue;
    }
    int v = kStandardTable[c] >= 0 ? kStandardTable[c] : kUrlSafeTable[c];
    if (v < 0) continue;
    // Only consecutive pads count: in "TW=FuTQ=" the early "=" must not help complete the last
    // group.
    pads = 0;
    quads.push(static_cast<unsigned>(v));
  }
  if (quads.position != 0) quads.fail_length();
  return std::move(quads.out);
}

Bytes b64d_strict_urlsafe(std::string_view text) { return decode_strict(text, kUrlSafeTable); }
Bytes b64d_strict_standard(std::string_view text) { return decode_strict(text, kStandardTable); }

}  // namespace lumitra
