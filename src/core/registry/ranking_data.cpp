/*
 * Turns the fingerprint records of a manifest into bit words, writes them as a compact byte string
 * and scores them against the records of a file. ranking_data_of runs each record through
 * pack_record and clears rankable when one cannot be packed, and ranking_scores then returns
 * nothing for that data. encode_ranking_data and decode_ranking_data_into must agree field by
 * field, since the bytes carry no field names. Packing, scoring and encoding all find the words of
 * hash k through the same constant tables, so a change to those tables changes the stored bytes as
 * well.
 */
#include "core/registry/ranking_data.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "core/evidence/regions.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/rounding.hpp"

namespace lumitra {

namespace {

constexpr const char* kHashNames[3] = {"phash", "dhash", "ahash"};
// The 240 bits of hash 1 fill three words and 48 bits of a fourth. pack_record leaves the upper 16
// bits of that word zero, so they add nothing to a distance between two packed records.
constexpr std::size_t kHashBits[3] = {64, 240, 256};
constexpr std::size_t kFirstWord[3] = {0, 1, 5};
constexpr std::size_t kWordCount[3] = {1, 4, 4};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

}  // namespace

// Whether a member counts as given: present and not null, false, zero or empty.
bool is_given(const Json* value) {
  if (!value) return false;
  switch (value->type()) {
    case Json::Type::Null: return false;
    case Json::Type::Bool: return value->as_bool();
    case Json::Type::Int: return value->as_int().digits() != "0";
    // Negative zero compares equal to 0.0 and so counts as not given, while a NaN counts as given.
    case Json::Type::Double: return value->as_double() != 0.0;
    case Json::Type::String: return !value->as_string().empty();
    case Json::Type::Array: return !value->as_array().empty();
    case Json::Type::Object: return !value->as_object().empty();
  }
  return false;
}

// Three outcomes must stay apart: an empty optional means the bits cannot express the record,
// Absent takes a hash out of the average, and Zero keeps it in the average with a score of 0. One
// hash that cannot be expressed gives up the whole record.
std::optional<PackedRecord> pack_record(const Json& record) {
  PackedRecord packed;
  if (!record.is_object()) return packed;
  for (int k = 0; k < 3; ++k) {
    const Json* value = record.find(kHashNames[k]);
    // The state stays Absent, its zero value, so similarity_of does not count this hash in its
    // divisor.
    if (!value) continue;
    if (!value->is_string()) {
      packed.state[k] = PackedRecord::Zero;
      continue;
    }
    const std::string& text = value->as_string();
    // An all-ones average hash of another length is featureless to the comparison, which the
    // packed form could not tell from an ordinary mismatched length.
    if (k == 2 && text.size() != kHashBits[k] && !text.empty() &&
        text.find_first_not_of('1') == std::string::npos) {
      return std::nullopt;
    }
    if (text.size() != kHashBits[k]) {
      // An ASCII text of another length never has the candidate's length; a non-ASCII one is
      // measured in characters, which the bits do not follow.
      if (!is_ascii(text)) return std::nullopt;
      packed.state[k] = PackedRecord::Zero;
      continue;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '1') {
        // Character i becomes bit i % 64 of word i / 64 within the hash. Character 70 of "dhash",
        // for example, lands in word 1 + 1 = 2 at bit 6.
        packed.words[kFirstWord[k] + i / 64] |= std::uint64_t{1} << (i % 64);
      } else if (text[i] != '0') {
        return std::nullopt;
      }
    }
    packed.state[k] = PackedRecord::Bits;
  }
  return packed;
}

namespace {

// As is_featureless: a uniform thumbnail sets every bit of the average hash.
bool packed_featureless(const PackedRecord& record) {
  if (record.state[2] != PackedRecord::Bits) return false;
  // Comparing whole words works here because 256 bits fill the four words exactly, with no spare
  // bits left at zero.
  for (std::size_t w = kFirstWord[2]; w < kFirstWord[2] + kWordCount[2]; ++w) {
    if (record.words[w] != ~std::uint64_t{0}) return false;
  }
  return true;
}

// Scoring many rows is popcount after popcount: where the processor has the instruction, the
// scoring loop is built a second time to use it (chosen once, when the program loads).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)
#define LUMITRA_WITH_POPCNT __attribute__((target_clones("popcnt", "default")))
#else
#define LUMITRA_WITH_POPCNT
#endif

// Averages 1 - distance / bits over the hashes that the stored record has. With a pHash 16 bits
// apart, a Zero dHash and no aHash, the result is (1 - 16/64 + 0) / 2 = 0.375. The candidate's
// states are not consulted apart from the featureless test, so it must hold all three hashes as
// bits; a missing one would be compared as zero words.
inline double similarity_of(const PackedRecord& stored, const PackedRecord& candidate) {
  if (packed_featureless(stored) || packed_featureless(candidate)) return 0.0;
  // The same sum in the same order as similarity(), so the result is the same double.
  double total = 0.0;
  int taken = 0;
  for (int k = 0; k < 3; ++k) {
    if (stored.state[k] == PackedRecord::Absent) continue;
    // Counted before the Bits test, so that a Zero hash lowers the average instead of dropping out
    // of it.
    ++taken;
    if (stored.state[k] != PackedRecord::Bits) continue;
    std::size_t distance = 0;
    for (std::size_t w = kFirstWord[k]; w < kFirstWord[k] + kWordCount[k]; ++w) {
      distance += static_cast<std::size_t>(std::popcount(stored.words[w] ^ candidate.words[w]));
    }
    total += 1.0 - static_cast<double>(distance) / static_cast<double>(kHashBits[k]);
  }
  return taken == 0 ? 0.0 : total / taken;
}

}  // namespace

double packed_similarity(const PackedRecord& stored, const PackedRecord& candidate) {
  return similarity_of(stored, candidate);
}

ManifestFileKey manifest_file_key(std::string path, const struct stat& status) {
  ManifestFileKey key;
  key.path = std::move(path);
  key.size = static_cast<std::int64_t>(status.st_size);
  // The seconds are widened to 64 bits before the multiplication, so the product does not depend
  // on the width of the platform's time type. 2 s and 5 ns give 2000000005.
  key.mtime_ns = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 +
                 status.st_mtim.tv_nsec;
  key.ctime_ns = static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 +
                 status.st_ctim.tv_nsec;
  key.inode = static_cast<std::int64_t>(status.st_ino);
  key.device = static_cast<std::int64_t>(status.st_dev);
  return key;
}

// Fills in what it can even when a record fails to pack, so the digest and media type remain
// usable while rankable is false. A manifest that is not an object returns the defaults, with
// parsed and rankable both false.
RankingData ranking_data_of(const Json& manifest) {
  RankingData data;
  if (!manifest.is_object()) return data;
  data.parsed = true;
  if (const Json* sha = manifest.find("twin_sha256"); sha && sha->is_string()) {
    data.twin_sha256 = sha->as_string();
  }
  if (const Json* media = manifest.find("media_type"); media && media->is_string()) {
    data.media_type = media->as_string();
  }
  // Stands in for a missing member: it packs as all Absent, which scores 0.0 and does not make the
  // data unrankable.
  static const Json kEmpty = JsonObject{};
  const Json* fingerprint = manifest.find("fingerprint");
  const Json* twin_fingerprint = manifest.find("twin_fingerprint");
  std::optional<PackedRecord> packed_fingerprint = pack_record(fingerprint ? *fingerprint : kEmpty);
  std::optional<PackedRecord> packed_twin =
      pack_record(twin_fingerprint ? *twin_fingerprint : kEmpty);
  bool rankable = packed_fingerprint && packed_twin;
  if (packed_fingerprint) data.fingerprint = *packed_fingerprint;
  if (packed_twin) data.twin_fingerprint = *packed_twin;

  // An empty "twin_fingerprint" falls back to "fingerprint", but a non-empty text there is still
  // chosen and then fails the object test below, leaving Reference::None.
  const Json* reference = is_given(twin_fingerprint) ? twin_fingerprint : fingerprint;
  if (reference && reference->is_object() && !reference->as_object().empty()) {
    data.reference = reference == twin_fingerprint ? RankingData::Reference::TwinFingerprint
                                                   : RankingData::Reference::Fingerprint;
  }
  if (const Json* regions = manifest.find("regional_fingerprints");
      regions && regions->is_object()) {
    for (const auto& [name, stored] : regions->as_object()) {
      // A member that is not an object is passed over without affecting rankable.
      if (!stored.is_object()) continue;
      std::optional<PackedRecord> packed = pack_record(stored);
      if (!packed) {
        rankable = false;
        continue;
      }
      data.windows.push_back(*packed);
    }
    // An object without any usable window leaves this false for rankable data, so ranking_scores
    // skips the regional part. For unrankable data the value does not matter there, as the
    // function returns earlier.
    data.has_regions = !data.windows.empty() || !rankable;
  }
  data.rankable = rankable;
  // Windows packed before or after a failing one would form an incomplete list, so none are kept.
  if (!rankable) data.windows.clear();
  return data;
}

RankingData ranking_data_of_text(std::string_view manifest_text) {
  try {
    return ranking_data_of(parse_json(manifest_text));
  } catch (const Error&) {
    return RankingData{};  // not JSON: the Twin never takes part
  }
}

// ---- Encoding -------------------------------------------------------------------------------

namespace {

// Must change whenever the layout or the meaning of the bytes changes: the decoder rejects any
// other first byte instead of misreading old data.
constexpr std::uint8_t kVersion = 1;

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
// Low byte first on every host, which lets Reader::u64 copy the eight bytes directly on
// little-endian machines. 0x0102 is written as 02 01 followed by six zero bytes.
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(Bytes& out, std::string_view text) {
  put_u64(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}
// The three states come first because they tell the reader which words follow. A record therefore
// takes from 3 bytes, with no bits, to 3 + 9 * 8 = 75 bytes.
void put_record(Bytes& out, const PackedRecord& record) {
  for (int k = 0; k < 3; ++k) put_u8(out, record.state[k]);
  for (int k = 0; k < 3; ++k) {
    if (record.state[k] != PackedRecord::Bits) continue;
    for (std::size_t w = kFirstWord[k]; w < kFirstWord[k] + kWordCount[k]; ++w) {
      put_u64(out, record.words[w]);
    }
  }
}

// A cursor whose failure is sticky: fail() moves it to the end, so later fixed-size reads fail too
// and return 0. Callers can thus read several fields in a row and test ok once, before relying on
// the values.
struct Reader {
  ByteView bytes;
  std::size_t at = 0;
  bool ok = true;
  std::uint8_t u8() {
    if (at + 1 > bytes.size()) return fail();
    return bytes[at++];
  }
  std::uint64_t u64() {
    if (at + 8 > bytes.size()) return fail();
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, bytes.data() + at, 8);
    } else {
      for (int i = 0; i < 8; ++i) v |= std::uint64_t{bytes[at + i]} << (8 * i);
    }
    at += 8;
    return v;
  }
  std::string_view text() {
    const std::uint64_t size = u64();
    // The size is compared with the bytes that remain, since adding a huge stored size to the
    // position could wrap around. The returned view points into the input and lives no longer than
    // it does.
    if (!ok || size > bytes.size() - at) return fail(), std::string_view();
    std::string_view out(reinterpret_cast<const char*>(bytes.data() + at), size);
    at += size;
    return out;
  }
  PackedRecord record() {
    PackedRecord r;
    for (int k = 0; k < 3; ++k) {
      r.state[k] = u8();
      // Values above Bits have no meaning; failing here also keeps the loop below from reading
      // words.
      if (r.state[k] > PackedRecord::Bits) fail();
    }
    for (int k = 0; k < 3 && ok; ++k) {
      if (r.state[k] != PackedRecord::Bits) continue;
      for (std::size_t w = kFirstWord[k]; w < kFirstWord[k] + kWordCount[k]; ++w) r.words[w] = u64();
    }
    return r;
  }
  std::uint8_t fail() {
    ok = false;
    at = bytes.size();
    return 0;
  }
};

}  // namespace

Bytes encode_ranking_data(const RankingData& data) {
  Bytes out;
  out.reserve(64 + 76 * (2 + data.windows.size()));
  put_u8(out, kVersion);
  // Bit 4 tells a missing digest from an empty one, as both are written as an empty text. Parsed,
  // rankable data with a digest and no regions gives 1 + 2 + 4 = 7.
  put_u8(out, static_cast<std::uint8_t>((data.parsed ? 1 : 0) | (data.rankable ? 2 : 0) |
                                        (data.twin_sha256 ? 4 : 0) | (data.has_regions ? 8 : 0)));
  put_text(out, data.twin_sha256.value_or(""));
  put_text(out, data.media_type);
  put_u8(out, static_cast<std::uint8_t>(data.reference));
  put_record(out, data.fingerprint);
  put_record(out, data.twin_fingerprint);
  put_u64(out, data.windows.size());
  for (const PackedRecord& window : data.windows) put_record(out, window);
  return out;
}

// Overwrites the fields as it reads, so a false result can leave a mix of old and new values in
// them.
bool decode_ranking_data_into(ByteView bytes, RankingData& data) {
  Reader in{bytes};
  if (in.u8() != kVersion) return false;
  const std::uint8_t flags = in.u8();
  data.parsed = flags & 1;
  data.rankable = flags & 2;
  data.has_regions = flags & 8;
  const std::string_view sha = in.text();
  if (flags & 4) {
    if (data.twin_sha256) {
      // Assigning into the existing string can reuse its buffer when many rows are decoded in a
      // row.
      data.twin_sha256->assign(sha);
    } else {
      data.twin_sha256.emplace(sha);
    }
  } else {
    data.twin_sha256.reset();
  }
  data.media_type.assign(in.text());
  const std::uint8_t reference = in.u8();
  // Checked before the cast, so that the enum holds one of its three named values.
  if (reference > 2) return false;
  data.reference = static_cast<RankingData::Reference>(reference);
  data.fingerprint = in.record();
  data.twin_fingerprint = in.record();
  const std::uint64_t count = in.u64();
  // Each record takes at least 3 bytes, so a valid count cannot exceed the input size. The test
  // comes before reserve, which a corrupt count could otherwise ask for an enormous allocation.
  if (!in.ok || count > bytes.size()) return false;
  data.windows.clear();
  data.windows.reserve(count);
  for (std::uint64_t i = 0; i < count && in.ok; ++i) data.windows.push_back(in.record());
  // Leftover bytes also make the decoding fail.
  return in.ok && in.at == bytes.size();
}

std::optional<RankingData> decode_ranking_data(ByteView bytes) {
  RankingData data;
  if (!decode_ranking_data_into(bytes, data)) return std::nullopt;
  return data;
}

// ---- Scores ---------------------------------------------------------------------------------

FileRecords file_records(const RegionalCandidate& candidate) {
  // Unlike a stored record, one from the file has no unrankable state to fall back on, so failure
  // to pack is thrown.
  auto packed = [](const Json& record) {
    std::optional<PackedRecord> p = pack_record(record);
    if (!p) throw InvalidInput("A fingerprint record of the file cannot be packed");
    return *p;
  };
  FileRecords records;
  records.whole = packed(candidate.whole);
  for (const Json& window : candidate.windows) records.windows.push_back(packed(window));
  return records;
}

// The global score is the better of the two whole-image matches; an absent record scores 0.0 and
// so cannot win over a real match. The local score is the best of the stored windows against the
// whole file and of the file's windows against the reference record. It stays 0.0 when the
// regional part is skipped.
LUMITRA_WITH_POPCNT
std::optional<RankingScores> ranking_scores(const RankingData& data, const FileRecords& file) {
  if (!data.rankable) return std::nullopt;
  RankingScores scores;
  scores.global = std::max(similarity_of(data.fingerprint, file.whole),
                           similarity_of(data.twin_fingerprint, file.whole));
  // As the regional comparison: nothing without stored windows or without the file's windows.
  if (!data.has_regions || file.windows.empty()) return scores;
  double best = 0.0;
  bool first = true;
  for (const PackedRecord& window : data.windows) {
    const double score = similarity_of(window, file.whole);
    if (first || score > best) best = score;
    first = false;
  }
  if (data.reference != RankingData::Reference::None) {
    const PackedRecord& reference = data.reference == RankingData::Reference::TwinFingerprint
                                        ? data.twin_fingerprint
                                        : data.fingerprint;
    for (const PackedRecord& window : file.windows) {
      best = std::max(best, similarity_of(reference, window));
    }
  }
  // Rounding comes after the maximum is taken, so candidates compete at full precision; 0.87654
  // becomes 0.8765. The global score is left unrounded.
  scores.local = round_places(best, 4);
  return scores;
}

}  // namespace lumitra
