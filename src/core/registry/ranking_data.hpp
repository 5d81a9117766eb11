#pragma once
// What ranking one registered Twin against a file needs, in a compact form kept beside the
// registry row: the manifest's two whole-image records, its window records, which record the
// file's windows are compared with, the Twin file's digest and the media type, made from the
// manifest file's text and tied to that file (path, size, times, inode), so that a file that
// changed is noticed and read again.
//
// The records are kept as bits, and the scores made from them are exactly the ones the
// comparison functions give for the same records (for every record protect writes, and for any
// record whose hashes are "0"/"1" texts of the usual lengths, absent, or not texts). Anything
// else is marked as not rankable here and is then always compared the ordinary way. These
// scores only order the work: the verdict is always made from the manifest itself.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/bytes.hpp"
#include "core/foundation/json.hpp"

namespace lumitra {

struct RegionalCandidate;

// The three hashes of a fingerprint record as bits: pHash (64) in word 0, dHash (240) in
// words 1-4, aHash (256) in words 5-8. Per hash a state: absent, present but scoring 0 (not a
// text, or an ASCII text of another length), or bits.
struct PackedRecord {
  enum State : std::uint8_t { Absent = 0, Zero = 1, Bits = 2 };
  std::array<std::uint8_t, 3> state{};
  std::array<std::uint64_t, 9> words{};
};

// Whether a manifest member counts as given: present and not null, false, zero or empty.
bool is_given(const Json* value);

// The record packed, or nothing when its hashes hold anything the bits cannot say exactly. A
// value that is not an object packs as all absent (it scores 0.0 as such).
std::optional<PackedRecord> pack_record(const Json& record);
// Exactly visual_similarity(stored, candidate) of the records packed, `candidate` being one
// fingerprints() made (all three hashes as bits).
double packed_similarity(const PackedRecord& stored, const PackedRecord& candidate);

// Identity of the manifest file the data was made from.
struct ManifestFileKey {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t inode = 0;
  std::int64_t device = 0;
  friend bool operator==(const ManifestFileKey&, const ManifestFileKey&) = default;
};
ManifestFileKey manifest_file_key(std::string path, const struct stat& status);

struct RankingData {
  bool parsed = false;    // the text is one JSON object (otherwise the Twin never takes part)
  bool rankable = false;  // every record below packed exactly
  std::optional<std::string> twin_sha256;  // the member when it is a text
  std::string media_type;                  // the member when it is a text
  PackedRecord fingerprint;                // "fingerprint", {} when absent
  PackedRecord twin_fingerprint;           // "twin_fingerprint", {} when absent
  // Which record the file's windows are compared with: none (absent, empty or not an object),
  // "twin_fingerprint" (when given) or "fingerprint".
  enum class Reference : std::uint8_t { None, TwinFingerprint, Fingerprint } reference =
      Reference::None;
  bool has_regions = false;              // "regional_fingerprints" is a non-empty object
  std::vector<PackedRecord> windows;     // its members that are objects, in order
};

// The data of a manifest file's text (never throws for any text).
RankingData ranking_data_of_text(std::string_view manifest_text);
// The data of an already parsed manifest.
RankingData ranking_data_of(const Json& manifest);

Bytes encode_ranking_data(const RankingData& data);
// Nothing when the bytes are not a complete encoding of this version.
std::optional<RankingData> decode_ranking_data(ByteView bytes);
// The same into `data`, reusing its storage (for decoding many in a row); false where the
// above gives nothing, `data` then holding no meaning.
bool decode_ranking_data_into(ByteView bytes, RankingData& data);

// The file's side of ranking: its whole-image record and window records, packed.
struct FileRecords {
  PackedRecord whole;
  std::vector<PackedRecord> windows;  // none when the file is too small for windows
};
FileRecords file_records(const RegionalCandidate& candidate);

// The whole-image score and the regional score (rounded as the regional comparison rounds it)
// of one Twin against the file; nothing when the data is not rankable.
struct RankingScores {
  double global = 0.0;
  double local = 0.0;
};
std::optional<RankingScores> ranking_scores(const RankingData& data, const FileRecords& file);

}  // namespace lumitra
