/*
 * Reduces an image to an exact SHA-256 digest and a small luma grid, and later judges other images
 * against them. When a record is made, the grid is quantized, packed two cells to a byte, deflated
 * and base64-encoded; analysis undoes those steps and compares cell by cell. The digest runs on a
 * second thread while the grid is made, and both are kept in IntegrityCandidate so that further
 * records reuse them. The digest decides first; dimensions and changed cells matter only when it
 * differs. A grid that cannot be decoded ends the analysis early with the UNKNOWN form.
 */
#include "core/evidence/integrity.hpp"

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/foundation/base64.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/rounding.hpp"
#include "core/foundation/text.hpp"

namespace lumitra {

using namespace integrity;


namespace {

constexpr std::string_view kLimitMessage = "Integrity reference encoding exceeds limit";
constexpr std::string_view kInvalidMessage = "Invalid or oversized integrity reference";
// 256 / 16 = 16 luma values share a level, so 200 becomes 12 and 255 becomes 15, and each cell
// fits in four bits.
constexpr int kLevelStep = 256 / QUANT_LEVELS;

// An inflate stream, ended on destruction.
class Inflater {
 public:
  // When this throws, the destructor does not run, so inflateEnd is called only for a stream that
  // was set up.
  Inflater() {
    const int rc = inflateInit(&stream_);
    if (rc != Z_OK) throw InvalidInput(zlib_message(rc, "while preparing to decompress data"));
  }
  // A copy would share zlib's internal state through the stream's pointer, and both destructors
  // would try to end it.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&stream_); }
  z_stream* get() { return &stream_; }

  // zlib leaves msg null for many errors, so the detail is appended only when there is one.
  std::string zlib_message(int rc, std::string_view what) const {
    std::string text = "Error " + std::to_string(rc) + " " + std::string(what);
    if (stream_.msg) text += std::string(": ") + stream_.msg;
    return text;
  }

 private:
  // Zeroed before inflateInit reads it: null allocator fields select zlib's default allocators,
  // and there is no input yet.
  z_stream stream_{};
};

// Inflates a zlib stream into at most `limit` bytes, whatever the input. Returns the output,
// whether the end of the stream was reached, and whether any input was left over (either held
// back by the limit or following the end of the stream).
struct InflateResult {
  Bytes out;
  bool end_of_stream = false;
  bool input_left = false;
};

// The output buffer gets its full size at the start and never grows, so memory depends on the
// limit and not on what the input would expand to. Running out of input or room is not an error
// here; the caller learns of it from the two flags. Corrupt data, a wrong checksum or a stream
// that needs a preset dictionary throws.
InflateResult inflate_bounded(ByteView input, std::size_t limit) {
  Inflater inflater;
  z_stream* zs = inflater.get();
  InflateResult result;
  result.out.resize(limit);
  zs->next_in = const_cast<Bytef*>(input.data());  // zlib does not write through next_in
  zs->avail_in = static_cast<uInt>(input.size());
  zs->next_out = result.out.data();
  zs->avail_out = static_cast<uInt>(limit);
  for (;;) {
    const int rc = inflate(zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      result.end_of_stream = true;
      break;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible: input exhausted or output full
    if (rc != Z_OK) throw InvalidInput(inflater.zlib_message(rc, "while decompressing data"));
    // Z_OK with either side used up means another call could add nothing. Leaving here keeps
    // end_of_stream false, which marks a truncated or overlong stream.
    if (zs->avail_out == 0 || zs->avail_in == 0) break;
  }
  // avail_out is the unused room, so this cuts the buffer to the bytes written: a limit of 8192
  // with 192 left gives 8000.
  result.out.resize(limit - zs->avail_out);
  result.input_left = zs->avail_in > 0;
  return result;
}

// int() of a record member: integers as they are, booleans 1/0, finite doubles truncated,
// texts of decimal digits (surrounding white space, a sign and "_" between digits allowed).
JsonInt to_integer(const Json& value, std::string_view key) {
  switch (value.type()) {
    case Json::Type::Int:
      return value.as_int();
    case Json::Type::Bool:
      return JsonInt(static_cast<long long>(value.as_bool()));
    case Json::Type::Double: {
      const double d = value.as_double();
      if (!std::isfinite(d)) {
        throw InvalidInput("Integrity record \"" + std::string(key) + "\" is not a finite number");
      }
      // The largest finite double has 309 digits before the point, so 400 characters hold it with
      // its sign. Going through digits instead of a cast lets 1e20 through, which long long cannot
      // hold.
      char buffer[400];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::trunc(d),
                                     std::chars_format::fixed, 0);
      std::string digits(buffer, ec == std::errc() ? end : buffer);
      // Truncating -0.5 gives negative zero, which is printed as "-0".
      if (digits == "-0") digits = "0";
      return JsonInt::from_digits(digits);
    }
    case Json::Type::String: {
      std::string_view text = value.as_string();
      // The range from tab to carriage return also covers line feed, vertical tab and form feed.
      auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      while (!text.empty() && space(text.front())) text.remove_prefix(1);
      while (!text.empty() && space(text.back())) text.remove_suffix(1);
      // Collects the digits without underscores. A minus sign is kept in front, a plus sign is
      // dropped.
      std::string digits;
      std::size_t i = 0;
      if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        if (text[0] == '-') digits += '-';
        i = 1;
      }
      // An empty text or a lone sign has no digit and is refused here, which also guarantees that
      // the zero stripping below has at least one character to work on.
      bool ok = i < text.size();
      // An underscore must stand between two digits: "1_000" gives 1000, while "_1", "1_" and
      // "1__0" are refused.
      for (bool previous_digit = false; ok && i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
          digits += c;
          previous_digit = true;
        } else if (c == '_' && previous_digit && i + 1 < text.size() && text[i + 1] >= '0' &&
                   text[i + 1] <= '9') {
          previous_digit = false;
        } else {
          ok = false;
        }
      }
      if (!ok) {
        throw InvalidInput("Integrity record \"" + std::string(key) + "\" is not an integer");
      }
      // Leading zeros are allowed in such texts; normalise them away.
      const bool negative = !digits.empty() && digits[0] == '-';
      std::string body = digits.substr(negative ? 1 : 0);
      // Stops before the last character so that a zero survives: "007" becomes "7" and "000"
      // becomes "0". The sign is put back only for a nonzero body, so "-0" becomes "0".
      body.erase(0, std::min(body.find_first_not_of('0'), body.size() - 1));
      return JsonInt::from_digits((negative && body != "0" ? "-" : "") + body);
    }
    default:
      // Null, arrays and objects end here. A member that is present but null is therefore an
      // error, unlike one that is absent, for which the caller uses a default.
      throw TypeError("Integrity record \"" + std::string(key) + "\" must be a number");
  }
}

// The digest comparison does not depend on the grid, so exact_match can be true here although the
// status is UNKNOWN.
Json unknown_form(bool exact_match, const std::string& candidate_digest, const std::string& error) {
  JsonObject out;
  out.set("status", "UNKNOWN");
  out.set("exact_match", exact_match);
  out.set("candidate_exact_rgb_sha256", candidate_digest);
  out.set("error", "Unable to decode integrity reference: " + error);
  return out;
}

}  // namespace

namespace detail {

std::vector<std::uint8_t> _grayscale_quantized(const RgbImage& image) {
  const GrayImage coarse = resize_lanczos(to_luma(image), REFERENCE_SIZE, REFERENCE_SIZE);
  std::vector<std::uint8_t> values(coarse.pixels.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<std::uint8_t>(coarse.pixels[i] / kLevelStep);
  }
  return values;
}

// The even-indexed cell takes the high half of each byte: {3, 10, 5} becomes 0x3A 0x50. With an
// odd count the last low half stays zero, so the count must be known to unpack. _unpack_nibbles
// relies on this order.
Bytes _pack_nibbles(const std::vector<std::uint8_t>& values) {
  Bytes out((values.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The mask keeps a value above 15 from spilling into its neighbour's half.
    const auto v = static_cast<std::uint8_t>(values[i] & 0x0F);
    out[i / 2] |= i % 2 == 0 ? static_cast<std::uint8_t>(v << 4) : v;
  }
  return out;
}

std::vector<std::uint8_t> _unpack_nibbles(ByteView packed, std::size_t count) {
  // Two cells per byte is all the data can supply; a larger count would read past the end.
  if (count > packed.size() * 2) throw InvalidInput(std::string(kInvalidMessage));
  std::vector<std::uint8_t> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = packed[i / 2];
    values[i] = i % 2 == 0 ? byte >> 4 : byte & 0x0F;
  }
  return values;
}

std::string _encode_reference(const std::vector<std::uint8_t>& values) {
  const Bytes packed = _pack_nibbles(values);
  // compress2 takes the capacity in size and replaces it with the length written. Even
  // incompressible cells fit the reading limit: 8192 packed bytes grow to about 8200, or some
  // 11,000 base64 characters, against the 16384 accepted.
  uLongf size = compressBound(static_cast<uLong>(packed.size()));
  Bytes compressed(size);
  const int rc = compress2(compressed.data(), &size, packed.data(),
                           static_cast<uLong>(packed.size()), 9);
  if (rc != Z_OK) throw OperationError("Unable to compress integrity reference");
  compressed.resize(size);
  return b64e_standard(compressed);
}

std::vector<std::uint8_t> _decode_reference(const Json& encoded) {
  // Checked before any decoding, so the work on a stored text is bounded. A value that is not a
  // string gets the same message as one that is too long.
  if (!encoded.is_string() || code_point_count(encoded.as_string()) > MAX_REFERENCE_CHARS) {
    throw InvalidInput(std::string(kLimitMessage));
  }
  const Bytes compressed = b64d_strict_standard(encoded.as_string());
  // Inflated into exactly the expected size: a longer stream cannot reach its end there (or
  // leaves input over), so it is refused like a shorter one.
  const InflateResult inflated = inflate_bounded(compressed, PACKED_BYTES);
  // Each condition catches a different case: too few cells, a stream cut off before its checksum,
  // and bytes held back or following the end. Past this point the grid has exactly REFERENCE_CELLS
  // entries, which analyze_integrity indexes without checking.
  if (inflated.out.size() != PACKED_BYTES || !inflated.end_of_stream || inflated.input_left) {
    throw InvalidInput(std::string(kInvalidMessage));
  }
  return _unpack_nibbles(inflated.out, REFERENCE_CELLS);
}

// Blocks do not overlap, and x, y, width and height are in grid cells, not image pixels. A block
// has 64 cells and needs a ratio of 0.08, so 5 changed cells (0.078) are not enough and 6 (0.094)
// are.
JsonArray _block_change_map(const std::vector<std::uint8_t>& difference) {
  JsonArray blocks;
  constexpr int cells = BLOCK_SIZE * BLOCK_SIZE;
  for (int y = 0; y < REFERENCE_SIZE; y += BLOCK_SIZE) {
    for (int x = 0; x < REFERENCE_SIZE; x += BLOCK_SIZE) {
      int changed = 0;
      for (int dy = 0; dy < BLOCK_SIZE; ++dy) {
        for (int dx = 0; dx < BLOCK_SIZE; ++dx) {
          // The comparison adds 0 or 1. A difference of one level is ignored, since luma moving
          // from 15 to 16 already changes the level.
          changed += difference[static_cast<std::size_t>(y + dy) * REFERENCE_SIZE + x + dx] >=
                     DIFF_THRESHOLD;
        }
      }
      const double ratio = static_cast<double>(changed) / cells;
      if (ratio >= BLOCK_CHANGE_THRESHOLD) {
        JsonObject entry;
        entry.set("x", x);
        entry.set("y", y);
        entry.set("width", BLOCK_SIZE);
        entry.set("height", BLOCK_SIZE);
        entry.set("changed_ratio", round_places(ratio, 4));
        blocks.emplace_back(std::move(entry));
      }
    }
  }
  return blocks;
}

}  // namespace detail

namespace {

// The exact digest, made on another thread while the caller makes the coarse reference: both
// read the whole image, and the digest takes longer. Run here when no thread can be started.
std::future<std::string> start_digest(const RgbImage& image) {
  // The task holds the image by reference, so the image must outlive the future. A future from
  // std::async waits in its destructor, so a caller that leaves by an exception does not abandon a
  // running task. The deferred form runs inside get(), on the thread that calls it.
  try {
    return std::async(std::launch::async, [&image] { return asset_commitment(image); });
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, [&image] { return asset_commitment(image); });
  }
}

}  // namespace

Json create_integrity_record(const RgbImage& image) {
  // Started before the grid is made, so that the two overlap.
  std::future<std::string> digest = start_digest(image);
  std::string reference = detail::_encode_reference(detail::_grayscale_quantized(image));
  JsonObject out;
  out.set("version", INTEGRITY_VERSION);
  out.set("reference_size", REFERENCE_SIZE);
  out.set("quant_levels", QUANT_LEVELS);
  out.set("source_width", image.width);
  out.set("source_height", image.height);
  // Waits for the digest and rethrows whatever the task threw.
  out.set("exact_rgb_sha256", digest.get());
  out.set("reference", std::move(reference));
  return out;
}

void IntegrityCandidate::start_digest() {
  // Both tests are needed: get() leaves pending_ invalid, so without digest_ a finished digest
  // would be started again. The qualified name reaches the free function, which this member hides.
  if (!digest_ && !pending_.valid()) pending_ = lumitra::start_digest(image_);
}

const std::string& IntegrityCandidate::exact_rgb_sha256() {
  start_digest();
  if (!digest_) digest_ = pending_.get();
  return *digest_;
}

// The result stays in place once made, so the returned reference is valid as long as this object
// lives.
const std::vector<std::uint8_t>& IntegrityCandidate::coarse_reference() {
  if (!coarse_) coarse_ = detail::_grayscale_quantized(image_);
  return *coarse_;
}

Json analyze_integrity(const RgbImage& candidate, const Json& record) {
  IntegrityCandidate prepared(candidate);
  return analyze_integrity(prepared, record);
}

Json analyze_integrity(IntegrityCandidate& prepared, const Json& record) {
  if (!record.is_object()) throw TypeError("Integrity record must be an object");
  const RgbImage& candidate = prepared.image();
  // Started before the reference is decoded, since every path from here needs the digest, the
  // UNKNOWN one included.
  prepared.start_digest();
  const Json* stored_digest = record.find("exact_rgb_sha256");
  // An absent digest becomes null, which matches no candidate and is reported as null in the
  // result.
  const Json reference_digest = stored_digest ? *stored_digest : Json(nullptr);
  auto matches = [&](const std::string& candidate_digest) {
    return reference_digest.is_string() && reference_digest.as_string() == candidate_digest;
  };

  std::vector<std::uint8_t> reference;
  try {
    const Json* encoded = record.find("reference");
    if (!encoded) throw MissingFile::field("reference");
    reference = detail::_decode_reference(*encoded);
  } catch (const Error& e) {
    // Decoding failures become a result instead of an exception. This path skips the candidate's
    // grid, which would have nothing to be compared with.
    const std::string& candidate_digest = prepared.exact_rgb_sha256();
    return unknown_form(matches(candidate_digest), candidate_digest, e.what());
  }

  const std::vector<std::uint8_t>& coarse = prepared.coarse_reference();
  const std::string& candidate_digest = prepared.exact_rgb_sha256();
  const bool exact_match = matches(candidate_digest);
  std::vector<std::uint8_t> difference(REFERENCE_CELLS);
  std::size_t total = 0;
  std::size_t strong = 0;
  for (std::size_t i = 0; i < REFERENCE_CELLS; ++i) {
    const int d = std::abs(static_cast<int>(reference[i]) - static_cast<int>(coarse[i]));
    difference[i] = static_cast<std::uint8_t>(d);
    total += static_cast<std::size_t>(d);
    strong += d >= DIFF_THRESHOLD;
  }
  const double mean_difference = static_cast<double>(total) / REFERENCE_CELLS;
  const double strong_ratio = static_cast<double>(strong) / REFERENCE_CELLS;
  JsonArray blocks = detail::_block_change_map(difference);

  const Json* width_value = record.find("source_width");
  const Json* height_value = record.find("source_height");
  // An absent dimension takes the candidate's own value and so counts as matching. This stands
  // outside the try block above, so an unreadable dimension throws instead of giving UNKNOWN.
  const JsonInt source_width =
      width_value ? to_integer(*width_value, "source_width") : JsonInt(static_cast<long long>(candidate.width));
  const JsonInt source_height =
      height_value ? to_integer(*height_value, "source_height") : JsonInt(static_cast<long long>(candidate.height));
  const bool same_dimensions =
      source_width == JsonInt(static_cast<long long>(candidate.width)) &&
      source_height == JsonInt(static_cast<long long>(candidate.height));
  // Scattered and clustered changes are caught separately. Over 16384 cells the ratio 0.0005 needs
  // 9 strong cells anywhere (8 give 0.00049), while 6 inside one block are enough.
  const bool meaningful_change = strong_ratio >= STRONG_CHANGE_RATIO_THRESHOLD || !blocks.empty();

  // An equal digest wins over everything else, even stored dimensions that disagree. A candidate
  // of another size is DERIVATIVE however much it differs, and so is one of the same size whose
  // changes stay under both thresholds.
  const char* status = exact_match                           ? "INTACT"
                       : same_dimensions && meaningful_change ? "TAMPERED"
                                                             : "DERIVATIVE";
  JsonObject out;
  out.set("status", status);
  out.set("exact_match", exact_match);
  out.set("candidate_exact_rgb_sha256", candidate_digest);
  out.set("reference_exact_rgb_sha256", reference_digest);
  out.set("mean_difference", round_places(mean_difference, 6));
  out.set("strong_change_ratio", round_places(strong_ratio, 6));
  // The count must be read before the next line moves the array away.
  out.set("changed_block_count", static_cast<long long>(blocks.size()));
  out.set("changed_blocks", std::move(blocks));
  out.set("dimensions_match", same_dimensions);
  out.set("source_dimensions", JsonArray{source_width, source_height});
  out.set("candidate_dimensions", JsonArray{candidate.width, candidate.height});
  return out;
}

bool verify_integrity(const RgbImage& candidate, const Json& record) {
  // UNKNOWN counts as not verified even when the digests agree, and exceptions about a malformed
  // record pass through to the caller.
  const Json analysis = analyze_integrity(candidate, record);
  return analysis.at("status").as_string() == "INTACT";
}

}  // namespace lumitra
