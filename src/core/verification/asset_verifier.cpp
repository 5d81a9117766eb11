#include "core/verification/asset_verifier.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <exception>
#include <future>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundation/bytes.hpp"
#include "core/foundation/task_runner.hpp"

#include "core/evidence/fingerprint.hpp"
#include "core/evidence/integrity.hpp"
#include "core/evidence/regions.hpp"
#include "core/evidence/video.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/rounding.hpp"
#include "core/media/image.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/ranking_data.hpp"
#include "core/registry/registration.hpp"
#include "core/registry/registry.hpp"
#include "core/verification/registered_twin.hpp"
#include "core/watermark/watermark_reader.hpp"

namespace lumitra {

namespace fs = std::filesystem;

namespace verification {

bool _reads_watermark(const std::optional<std::string>& hint, std::string_view twin_id,
                      double global) {
  return registered_twin::reads_marker(hint, twin_id, global);
}

ImageJudgement _judge_image(double global, double local, bool watermark_valid) {
  ImageJudgement judgement;
  judgement.corroborated = registered_twin::corroborated(watermark_valid, global, local);
  if (judgement.corroborated) {
    judgement.status = "WATERMARK_IDENTITY_CORROBORATED";
    judgement.tier = 2;
  } else if (global >= VISUAL_SCORE) {
    judgement.status = "VISUAL_SIMILARITY";
    judgement.tier = 1;
  } else if (local >= REGIONAL_SCORE) {
    judgement.status = "POSSIBLE_REGIONAL_MATCH";
    judgement.tier = 1;
  } else if (watermark_valid) {
    judgement.status = "UNTRUSTED_MARKER_VISUAL_MISMATCH";
  } else {
    judgement.status = "INCONCLUSIVE";
  }
  judgement.strength = std::max(global, local);
  return judgement;
}

std::atomic<std::size_t> g_plain_loop_runs{0};

std::size_t _plain_loop_runs() { return g_plain_loop_runs.load(); }
std::atomic<std::size_t> g_ranking_data_rebuilt{0};
std::size_t _ranking_data_rebuilt() { return g_ranking_data_rebuilt.load(); }
// From this many rows the walk's own reading takes about as long as decoding the file.
std::atomic<std::int64_t> g_early_decode_rows{20000};
void _set_early_decode_rows(std::int64_t rows) { g_early_decode_rows = rows; }

bool _outranks(const ImageJudgement& challenger, const ImageJudgement& best) {
  if (challenger.tier != best.tier) return challenger.tier > best.tier;
  return challenger.strength > best.strength;
}

}  // namespace verification

namespace {

namespace vf = verification;

// A Twin that takes part. Only what the exact-bytes test needs is kept; the manifest itself is
// read again when the file is compared with it, and used only if its bytes are the ones that
// were checked (manifest files are never rewritten, so a change means it is not the manifest
// the receipt binds). Thousands of manifests are never held at once.
struct Candidate {
  std::string twin_id;
  fs::path manifest_path;
  Bytes manifest_digest;  // SHA-256 of the manifest file's bytes as checked
  Json twin_sha256;
};

const Json& empty_object() {
  static const Json empty = JsonObject{};
  return empty;
}

// The member, or {} when absent.
const Json& member_or_empty(const Json& manifest, std::string_view name) {
  const Json* value = manifest.find(name);
  return value ? *value : empty_object();
}

// The row's candidate, or nothing when the row does not take part. Only a manifest file that
// exists but cannot be read ends the verification (SystemError).
std::optional<Candidate> candidate_of(const AssetView& view, std::string_view media,
                                      const Registration& client) {
  if (!registered_twin::is_current(view, media)) return std::nullopt;
  Candidate candidate;
  candidate.twin_id = view.twin_id;
  candidate.manifest_path = view.manifest_path;
  std::error_code ec;
  if (candidate.manifest_path.empty() || !fs::is_regular_file(candidate.manifest_path, ec)) {
    return std::nullopt;
  }
  try {
    const ManifestFile file = read_manifest(candidate.manifest_path);
    const std::optional<Json> manifest = registered_twin::taking_part(
        file.text, candidate.twin_id, view.receipt_json, client);
    if (!manifest) return std::nullopt;
    candidate.manifest_digest = file.sha256();
    if (const Json* twin_sha256 = manifest->find("twin_sha256")) candidate.twin_sha256 = *twin_sha256;
    return candidate;
  } catch (const SystemError&) {
    throw;
  } catch (const Error&) {
    // Gone or no longer a regular file since the test above, or a mistyped row: not a candidate.
    return std::nullopt;
  }
}

// The candidate's manifest as it was checked, or nothing when the file no longer holds those
// bytes.
std::optional<Json> checked_manifest(const Candidate& candidate) {
  std::optional<ManifestFile> file;
  try {
    file = read_manifest(candidate.manifest_path);
  } catch (const SystemError&) {
    throw;
  } catch (const Error&) {
    return std::nullopt;  // gone, or no longer a regular file
  }
  if (file->sha256() != candidate.manifest_digest) return std::nullopt;
  return file->parse();
}

Json unavailable_file() {
  return JsonObject{{"status", "UNAVAILABLE"}, {"reason", "File does not exist"}};
}

Json no_candidate() {
  return JsonObject{{"status", "UNVERIFIED"},
                    {"reason", "No registration verified against the pinned server key"}};
}

Json exact_twin(const std::string& twin_id) {
  return JsonObject{{"status", "REGISTERED_TWIN_INTACT"},
                    {"twin_id", twin_id},
                    {"file_hash_matches", true},
                    {"server_receipt_valid", true},
                    {"manifest_signature_valid", true},
                    {"detail", "Exact Twin bytes match the signed, cloud-registered reference"}};
}

Json verify_video(const fs::path& path, const std::vector<Candidate>& candidates) {
  const Json reference = inspect_video(path);
  std::optional<Json> best;
  const Candidate* best_candidate = nullptr;
  for (const Candidate& candidate : candidates) {
    const std::optional<Json> manifest = checked_manifest(candidate);
    if (!manifest) continue;
    const Json* stored = manifest->find("video_reference");
    Json comparison = compare_video(is_given(stored) ? *stored : empty_object(), reference);
    if (!best || comparison.at("score").as_double() > best->at("score").as_double()) {
      best = std::move(comparison);
      best_candidate = &candidate;
    }
  }
  if (!best) return no_candidate();
  best->as_object().set("twin_id", best_candidate->twin_id);
  return std::move(*best);
}

// What comparing the file with one candidate found. The verdict is made from these in candidate
// order once all are in.
struct Comparison {
  bool compared = false;  // false when the manifest file no longer holds the bytes checked
  double global = 0.0;
  Json regional;
  bool watermark_valid = false;
  std::optional<Json> twin_integrity;  // kept only where the integrity analysis will run
};

// The image record of one candidate, with its integrity analysis when one is due.
Json image_record(const std::string& twin_id, const Comparison& c,
                  const vf::ImageJudgement& judgement, const std::optional<std::string>& hint,
                  IntegrityCandidate& integrity_candidate) {
  Json integrity;
  if (c.twin_integrity) {
    try {
      integrity = analyze_integrity(integrity_candidate, *c.twin_integrity);
    } catch (const std::exception&) {
      integrity = JsonObject{{"status", "UNAVAILABLE"}};
    }
  }
  JsonObject record;
  record.set("status", judgement.status);
  record.set("twin_id", twin_id);
  record.set("score", round_places(c.global, 4));
  record.set("regional_score", c.regional.at("score"));
  record.set("regional_match", c.regional.at("region"));
  record.set("candidate_id_hint", hint ? Json(*hint) : Json());
  record.set("watermark_recovered", c.watermark_valid);
  record.set("identity_corroborated", judgement.corroborated);
  record.set("file_hash_matches", false);
  record.set("server_receipt_valid", true);
  record.set("manifest_signature_valid", true);
  record.set("integrity", std::move(integrity));
  record.set("warning", std::string(VERIFICATION_WARNING));
  return Json(std::move(record));
}

// What the file is compared with, made once: its decoding, fingerprint, window records and
// marker.
struct ImageSide {
  std::unique_ptr<RgbImage> image;  // never moves: the readers keep references to it
  RegionalCandidate regional;
  std::unique_ptr<ImageWatermarkReader> watermark;
};

// The comparison of the file with one candidate's manifest, as the verdict makes it.
Comparison compare_image(const ImageSide& file, const std::string& twin_id, const Json& m,
                         ImageWatermarkReader::Scratch& scratch) {
  Comparison c;
  c.compared = true;
  const Json& whole = file.regional.whole;
  c.global = std::max(visual_similarity(member_or_empty(m, "fingerprint"), whole),
                      visual_similarity(member_or_empty(m, "twin_fingerprint"), whole));
  const Json* twin_fingerprint = m.find("twin_fingerprint");
  const Json* reference = is_given(twin_fingerprint) ? twin_fingerprint : m.find("fingerprint");
  c.regional = regional_similarity(member_or_empty(m, "regional_fingerprints"), file.regional,
                                   reference);
  if (registered_twin::reads_marker(file.watermark->twin_id(), twin_id, c.global)) {
    const std::optional<WatermarkData> payload = file.watermark->extract(twin_id, scratch);
    const Json* commitment = m.find("asset_commitment");
    c.watermark_valid =
        registered_twin::marker_is_twins(payload, twin_id, commitment ? *commitment : Json());
  }
  const Json* twin_integrity = m.find("twin_integrity");
  if (c.global >= vf::INTEGRITY_SCORE && is_given(twin_integrity)) c.twin_integrity = *twin_integrity;
  return c;
}

// Threads for the work of one verification: the caller's and up to three more.
unsigned available_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// For work over registered Twins: no other thread for a handful.
unsigned workers_for(std::size_t count) { return count < 32 ? 1 : available_workers(); }

ImageSide image_side(const fs::path& path) {
  ImageSide side;
  side.image = std::make_unique<RgbImage>(decode_image(path, false));
  side.regional = prepare_regional_candidate(to_luma(*side.image), available_workers());
  side.watermark = std::make_unique<ImageWatermarkReader>(*side.image);
  return side;
}

Json verify_image(const fs::path& path, const std::vector<Candidate>& candidates) {
  // Everything that depends only on the file is made once: its decoding, fingerprint, window
  // records, marker and block bits, and (when first needed) its integrity digest and picture.
  const unsigned workers = workers_for(candidates.size());
  const ImageSide file = image_side(path);
  const RgbImage& image = *file.image;
  const std::optional<std::string>& hint = file.watermark->twin_id();
  // Without a marker, the payload is read for every candidate: every block's bit is needed.
  if (!hint && candidates.size() >= 32) file.watermark->read_every_block(workers);

  std::vector<ImageWatermarkReader::Scratch> scratch(workers);
  std::vector<Comparison> comparisons(candidates.size());
  for_each_index_in_order(candidates.size(), workers, [&](std::size_t i, unsigned worker) {
    const std::optional<Json> manifest = checked_manifest(candidates[i]);
    if (!manifest) return;
    comparisons[i] = compare_image(file, candidates[i].twin_id, *manifest, scratch[worker]);
  });

  IntegrityCandidate integrity_candidate(image);
  std::optional<Json> kept;
  vf::ImageJudgement kept_judgement;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Comparison& c = comparisons[i];
    if (!c.compared) continue;
    const double local = c.regional.at("score").as_double();
    const vf::ImageJudgement judgement = vf::_judge_image(c.global, local, c.watermark_valid);
    // A record that is not kept needs no integrity analysis.
    if (kept && !vf::_outranks(judgement, kept_judgement)) continue;

    kept = image_record(candidates[i].twin_id, c, judgement, hint, integrity_candidate);
    kept_judgement = judgement;
  }
  if (!kept) return no_candidate();
  return std::move(*kept);
}


// ---- Every registered Twin, ranked first ----------------------------------------------------
//
// The kept record is the one of the candidate with the best ranking (tier, then strength, then
// row order) among the rows that take part. The ranking data kept beside the rows gives every
// row's scores without reading its manifest; a row's tier can only be above 0 when its scores
// reach a threshold, and then it is taken as 2 until its watermark is read. Walking the rows
// from the best such ranking down, each checked (signatures, receipt) and compared from its own
// manifest as the loop above does, the first candidates found settle the verdict as soon as no
// row left could rank above the best one: its record is the one the loop over every row keeps.
// The data only orders the work; whatever it says, the verdict comes from the manifests read.

// Identity of a manifest file as it is now; its path is the row's.
struct FileStamp {
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0, inode = 0, device = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const struct stat& status) {
  const ManifestFileKey key = manifest_file_key(std::string(), status);
  return FileStamp{key.size, key.mtime_ns, key.ctime_ns, key.inode, key.device};
}

FileStamp stamp_of(const ManifestFileKey& key) {
  return FileStamp{key.size, key.mtime_ns, key.ctime_ns, key.inode, key.device};
}

FileStamp stamp_of(const Registry::FileStampColumns& key) {
  return FileStamp{key.size, key.mtime_ns, key.ctime_ns, key.inode, key.device};
}

// The stored data's file identity in eight bytes: a row keeps this, not the five numbers, to
// find in the second scan the very data the first scan found valid (a row rewritten between
// the two scans would have to collide in all 64 bits to pass for it).
std::uint64_t stamp_digest(const FileStamp& key) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (const std::int64_t v : {key.size, key.mtime_ns, key.ctime_ns, key.inode, key.device}) {
    h ^= static_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
  }
  return h;
}

// One row of the walk, kept for every current row of the file's media type through the whole
// verification (beside the decoded file), hence small: its Twin ID and manifest path live end
// to end in one buffer shared by all rows.
struct WalkRow {
  std::int64_t rowid = 0;        // of the row in the registry's table
  std::size_t text = 0;          // where the Twin ID starts in the buffer
  std::uint32_t twin_size = 0;
  std::uint32_t folder = 0;      // of the manifest file, in the rows' list of folders
  std::uint32_t name_size = 0;   // of its name, which follows the Twin ID in the buffer
  std::uint64_t data_key = 0;    // stamp_digest of the stored data found valid
  double strength = std::numeric_limits<double>::infinity();  // upper bounds of the ranking
  std::int8_t tier = 2;
  bool data_valid : 1 = false;  // the stored data was made from this very file
  bool gone : 1 = false;        // passed over: the manifest could not be used at all
  bool parsed : 1 = true;       // false: the manifest is not a JSON object; never a candidate
  bool names_file_digest : 1 = false;  // the manifest's "twin_sha256" is the file's digest
  bool ranked : 1 = false;      // scored from its stored data
  bool stored : 1 = false;      // the side table holds data for its manifest path
  bool stored_names_digest : 1 = false;  // and that data names the file's digest
};

// The rows and their texts. A manifest path is kept as its folder (each folder once) and its
// name, and the usual name, the Twin ID's own, not at all.
struct WalkRows {
  static constexpr std::uint32_t kNoFolder = 0xffffffffu;  // a path without a slash
  static constexpr std::uint32_t kOwnName = 0xffffffffu;   // "<Twin ID>.manifest.json"
  static constexpr std::string_view kOwnSuffix = ".manifest.json";

  std::vector<WalkRow> rows;
  std::string texts;
  std::vector<std::string> folders;
  // Rows whose Twin ID as stored is not that text (not a text, or not valid UTF-8): the value
  // the side table is keyed by, by row.
  std::vector<std::pair<std::size_t, SqliteValue>> odd_ids;

  std::string_view twin_id(const WalkRow& row) const {
    return std::string_view(texts).substr(row.text, row.twin_size);
  }
  std::string_view twin_id(std::size_t i) const { return twin_id(rows[i]); }
  // The manifest file's folder (nothing for a path without a slash) and name.
  const std::string* folder(std::size_t i) const {
    return rows[i].folder == kNoFolder ? nullptr : &folders[rows[i].folder];
  }
  std::string name(std::size_t i) const {
    const WalkRow& row = rows[i];
    if (row.name_size == kOwnName) return std::string(twin_id(row)) + std::string(kOwnSuffix);
    return std::string(std::string_view(texts).substr(row.text + row.twin_size, row.name_size));
  }
  std::string manifest_path(std::size_t i) const {
    const std::string* parent = folder(i);
    return parent ? *parent + "/" + name(i) : name(i);
  }
  // Whether `path` is the row's manifest path, without making it.
  bool is_manifest_path(std::size_t i, std::string_view path) const {
    const WalkRow& row = rows[i];
    if (const std::string* parent = folder(i)) {
      if (!path.starts_with(*parent) || path.size() == parent->size() ||
          path[parent->size()] != '/') {
        return false;
      }
      path.remove_prefix(parent->size() + 1);
    }
    if (row.name_size != kOwnName) {
      return path == std::string_view(texts).substr(row.text + row.twin_size, row.name_size);
    }
    return path.size() == row.twin_size + kOwnSuffix.size() && path.starts_with(twin_id(row)) &&
           path.ends_with(kOwnSuffix);
  }
  // Adds a row; `folder_of` finds folders already kept.
  void add(WalkRow row, std::string_view twin_id, std::string_view path,
           std::unordered_map<std::string, std::uint32_t>& folder_of) {
    row.text = texts.size();
    row.twin_size = static_cast<std::uint32_t>(twin_id.size());
    texts += twin_id;
    const std::size_t slash = path.rfind('/');
    std::string_view name = path;
    row.folder = kNoFolder;
    if (slash != std::string_view::npos) {
      const std::string parent(path.substr(0, slash));
      auto found = folder_of.find(parent);
      if (found == folder_of.end()) {
        found = folder_of.emplace(parent, static_cast<std::uint32_t>(folders.size())).first;
        folders.push_back(parent);
      }
      row.folder = found->second;
      name = path.substr(slash + 1);
    }
    if (name.size() == twin_id.size() + kOwnSuffix.size() && name.starts_with(twin_id) &&
        name.ends_with(kOwnSuffix)) {
      row.name_size = kOwnName;
    } else {
      row.name_size = static_cast<std::uint32_t>(name.size());
      texts += name;
    }
    rows.push_back(row);
  }
  SqliteValue stored_twin_id(std::size_t i) const {
    const auto odd = std::lower_bound(odd_ids.begin(), odd_ids.end(), i,
                                      [](const auto& entry, std::size_t at) { return entry.first < at; });
    if (odd != odd_ids.end() && odd->first == i) return odd->second;
    return SqliteValue(std::string(twin_id(i)));
  }
};

// The rows by Twin ID (open addressing; a Twin ID may stand in several rows of a table an
// older version wrote).
class RowsById {
 public:
  explicit RowsById(const WalkRows& walk) : walk_(walk) {
    std::size_t capacity = 16;
    while (capacity < 2 * walk.rows.size()) capacity *= 2;
    slots_.assign(capacity, kEmpty);
    std::size_t odd = 0;
    for (std::size_t i = 0; i < walk.rows.size(); ++i) {
      if (odd < walk.odd_ids.size() && walk.odd_ids[odd].first == i) {
        ++odd;
        continue;  // found by no text
      }
      std::size_t slot = start(walk.twin_id(i));
      while (slots_[slot] != kEmpty) slot = (slot + 1) & (slots_.size() - 1);
      slots_[slot] = static_cast<std::uint32_t>(i);
    }
  }
  // Calls `each(row)` for every row whose Twin ID as stored is `twin_id`.
  template <typename Each>
  void each_with(std::string_view twin_id, Each&& each) const {
    for (std::size_t slot = start(twin_id); slots_[slot] != kEmpty;
         slot = (slot + 1) & (slots_.size() - 1)) {
      if (walk_.twin_id(slots_[slot]) == twin_id) each(static_cast<std::size_t>(slots_[slot]));
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::size_t start(std::string_view twin_id) const {
    return std::hash<std::string_view>{}(twin_id) & (slots_.size() - 1);
  }
  const WalkRows& walk_;
  std::vector<std::uint32_t> slots_;
};

// Thrown inside to give up on the ranked walk (the registry changed under it, or the stored
// data disagrees with a manifest): the plain loop then answers.
struct Inconsistent {};

// The full check of one row: its manifest read once, its receipt from the row as it is now.
struct RowCheck {
  std::optional<Json> manifest;
  Bytes digest;  // of the manifest text read
  Comparison comparison;
  std::exception_ptr failure;  // raised where the walk meets the row
  bool inconsistent = false;
};

RowCheck check_row(Registry& registry, const WalkRows& walk, std::size_t i,
                   const Registration& client) {
  RowCheck result;
  try {
    const std::string_view twin_id = walk.twin_id(i);
    const std::string manifest_path = walk.manifest_path(i);
    std::optional<ManifestFile> file;
    try {
      file = read_manifest(fs::path(manifest_path));
    } catch (const SystemError&) {
      throw;
    } catch (const Error&) {
      return result;  // gone, or no longer a regular file
    }
    const std::optional<AssetView> view = registry._current_asset_at(walk.rows[i].rowid);
    if (!view || view->twin_id != twin_id || view->manifest_path != manifest_path) {
      result.inconsistent = true;
      return result;
    }
    result.manifest = registered_twin::taking_part(file->text, twin_id, view->receipt_json, client);
    if (result.manifest) result.digest = file->sha256();
  } catch (...) {
    result.failure = std::current_exception();
  }
  return result;
}

// Reads the rows' manifests again where the stored data is missing or stale, stores the new
// data, and notes what the exact-bytes test needs. A failure to read is raised in row order,
// where the loop over every row meets it.
void refresh_ranking_data(Registry& registry, WalkRows& walk, const std::vector<std::size_t>& stale,
                          unsigned workers, const std::string& file_hash) {
  constexpr std::size_t kChunk = 1024;
  std::vector<std::exception_ptr> failures(stale.size());
  for (std::size_t start = 0; start < stale.size(); start += kChunk) {
    const std::size_t count = std::min(kChunk, stale.size() - start);
    std::vector<std::optional<Registry::RankingUpdate>> updates(count);
    for_each_index(count, workers, [&](std::size_t k, unsigned) {
      const std::size_t i = stale[start + k];
      WalkRow& row = walk.rows[i];
      try {
        const std::string manifest_path = walk.manifest_path(i);
        const ManifestFile file = read_manifest(manifest_path);
        const RankingData data = ranking_data_of_text(file.text);
        ManifestFileKey key = manifest_file_key(manifest_path, file.status);
        row.parsed = data.parsed;
        row.names_file_digest = data.twin_sha256 == file_hash;
        row.data_key = stamp_digest(stamp_of(key));
        updates[k] = Registry::RankingUpdate{walk.stored_twin_id(i), std::move(key),
                                             data.twin_sha256, encode_ranking_data(data)};
      } catch (const SystemError&) {
        failures[start + k] = std::current_exception();
      } catch (const Error&) {
        row.gone = true;  // gone, or not a regular file: passed over
      } catch (...) {
        failures[start + k] = std::current_exception();
      }
    });
    std::vector<Registry::RankingUpdate> batch;
    for (std::optional<Registry::RankingUpdate>& update : updates) {
      if (update) batch.push_back(std::move(*update));
    }
    // Found valid by the second scan when stored; otherwise its manifest is read there.
    for (std::size_t k = 0; k < count; ++k) {
      if (updates[k]) walk.rows[stale[start + k]].data_valid = true;
    }
    registry._store_ranking(batch);
  }
  // The rows are in verdict order; the first failure in that order is the loop's.
  std::vector<std::size_t> order(stale.size());
  for (std::size_t k = 0; k < stale.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return stale[a] < stale[b]; });
  for (std::size_t k : order) {
    if (failures[k]) std::rethrow_exception(failures[k]);
  }
}

// Pass 1: the current rows of `media`, in verdict order (newest first, as list_assets orders
// them; equal times in the table's order).
WalkRows current_rows(Registry& registry, const std::string& media, std::int64_t last_rowid) {
  WalkRows walk;
  // Creation times, kept only for the sort.
  std::string times;
  std::vector<std::pair<std::size_t, std::size_t>> time_of;  // where in `times`, how long
  // Room for every row at once, so that nothing is copied as the rows come; room never
  // written to takes no memory.
  const std::size_t expected =
      static_cast<std::size_t>(std::clamp<std::int64_t>(last_rowid, 0, 1 << 20));
  walk.rows.reserve(expected);
  walk.texts.reserve(expected * 32);
  std::unordered_map<std::string, std::uint32_t> folder_of;
  times.reserve(expected * 32);
  time_of.reserve(expected);
  registry._scan_current_rows(media, [&](Registry::WalkedRow& r) {
    if (r.manifest_path.empty()) return;
    if (r.odd_stored_twin_id) {
      walk.odd_ids.emplace_back(walk.rows.size(), std::move(*r.odd_stored_twin_id));
    }
    WalkRow row;
    row.rowid = r.rowid;
    walk.add(row, r.twin_id, r.manifest_path, folder_of);
    time_of.emplace_back(times.size(), r.created_utc.size());
    times += r.created_utc;
  });
  std::vector<std::uint32_t> order(walk.rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  // Newest first; equal times in rowid order, the table's own.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::string_view time_a = std::string_view(times).substr(time_of[a].first, time_of[a].second);
    const std::string_view time_b = std::string_view(times).substr(time_of[b].first, time_of[b].second);
    if (time_a != time_b) return time_a > time_b;
    return walk.rows[a].rowid < walk.rows[b].rowid;
  });
  std::string().swap(times);
  std::vector<std::pair<std::size_t, std::size_t>>().swap(time_of);
  if (!walk.odd_ids.empty()) {
    std::vector<std::uint32_t> new_index(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) new_index[order[k]] = static_cast<std::uint32_t>(k);
    for (auto& entry : walk.odd_ids) entry.first = new_index[entry.first];
    std::sort(walk.odd_ids.begin(), walk.odd_ids.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // The rows put in that order where they lie (row k takes row order[k]), cycle by cycle: the
  // file may be decoding beside this, so no second copy of the rows is made.
  std::vector<std::uint8_t> placed(order.size(), 0);
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (placed[start]) continue;
    const WalkRow first = walk.rows[start];
    std::size_t at = start;
    while (order[at] != start) {
      walk.rows[at] = walk.rows[order[at]];
      placed[at] = 1;
      at = order[at];
    }
    walk.rows[at] = first;
    placed[at] = 1;
  }
  return walk;
}

// What the side table holds for each row: the file the data was made from (whether there is
// any, and whether it names the file's digest, the row itself notes).
using StoredKey = FileStamp;

// Read from the side table's small index alone.
std::vector<StoredKey> stored_keys(Registry& registry, WalkRows& walk,
                                   const std::string& file_hash) {
  std::vector<StoredKey> stored(walk.rows.size());
  const RowsById by_id(walk);
  registry._scan_stored_ranking(false, [&](Registry::StoredRanking& r) {
    if (!r.twin_id) return;
    by_id.each_with(*r.twin_id, [&](std::size_t i) {
      if (!walk.is_manifest_path(i, r.manifest_path)) return;
      stored[i] = stamp_of(r.stamp);
      walk.rows[i].stored = true;
      walk.rows[i].stored_names_digest = r.twin_sha256 == file_hash;
    });
  });
  return stored;
}

// Whether the permission bits let this process open the file for reading. Stored data is
// made only from a file that was read, and changing a file's permissions changes its status
// time, which makes that data stale; what is left is a file another user's process (sudo,
// say) made and left unreadable to this one, which these bits tell without opening it.
class ReadPermission {
 public:
  ReadPermission() : uid_(::geteuid()), gid_(::getegid()) {
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
      groups_.resize(static_cast<std::size_t>(count));
      groups_.resize(static_cast<std::size_t>(std::max(0, ::getgroups(count, groups_.data()))));
    }
  }
  bool allows(const struct stat& status) const {
    if (uid_ == 0) return true;
    if (status.st_uid == uid_) return status.st_mode & S_IRUSR;
    if (status.st_gid == gid_ ||
        std::find(groups_.begin(), groups_.end(), status.st_gid) != groups_.end()) {
      return status.st_mode & S_IRGRP;
    }
    return status.st_mode & S_IROTH;
  }

 private:
  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
};

// Each manifest file's status, on several threads: the rows' files are independent and the
// time is the system's, one call per file. Rows whose manifest file is missing or not a
// regular file are dropped; a file that exists but cannot be read is kept without a status:
// it is read again below, where its error is met in order. Marks the rows whose stored data
// was made from their file as it is now.
void check_files(WalkRows& walk, std::vector<StoredKey>& stored) {
  std::vector<WalkRow>& rows = walk.rows;
  std::vector<std::uint8_t> exists(rows.size(), 1);
  const unsigned workers = workers_for(rows.size());
  const ReadPermission permission;
  // Manifests share a few folders: each worker keeps the last folder open and finds the file
  // by its name there, which spares the system walking the whole path for every row.
  struct Folder {
    std::uint32_t index = WalkRows::kNoFolder;
    FileDescriptor fd;
  };
  std::vector<Folder> folders(workers);
  for_each_index(rows.size(), workers, [&](std::size_t i, unsigned worker) {
    WalkRow& row = rows[i];
    const std::string* parent = walk.folder(i);
    std::string name = walk.name(i);
    int at = AT_FDCWD;
    if (parent && !parent->empty() && !name.empty()) {
      Folder& folder = folders[worker];
      if (folder.index != row.folder) {
        folder.index = row.folder;
        folder.fd = FileDescriptor(::open(parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      at = folder.fd.get();
    }
    if (at < 0 || (parent && at == AT_FDCWD)) {
      at = AT_FDCWD;
      name = walk.manifest_path(i);
    }
    struct stat status;
    if (::fstatat(at, name.c_str(), &status, 0) != 0) {
      std::error_code ec;
      if (!fs::is_regular_file(fs::path(walk.manifest_path(i)), ec)) exists[i] = 0;
      return;
    }
    if (!S_ISREG(status.st_mode)) {
      exists[i] = 0;
      return;
    }
    if (!permission.allows(status)) return;
    const FileStamp now = stamp_of(status);
    if (row.stored && stored[i] == now) {
      row.data_valid = true;
      row.names_file_digest = row.stored_names_digest;
      row.data_key = stamp_digest(now);
    }
  });
  std::vector<StoredKey>().swap(stored);
  // The odd Twin IDs follow their rows.
  std::size_t kept = 0;
  std::size_t odd_kept = 0;
  std::size_t odd = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool is_odd = odd < walk.odd_ids.size() && walk.odd_ids[odd].first == i;
    if (exists[i]) {
      if (is_odd) walk.odd_ids[odd_kept++] = {kept, std::move(walk.odd_ids[odd].second)};
      rows[kept++] = rows[i];
    }
    if (is_odd) ++odd;
  }
  rows.resize(kept);
  rows.shrink_to_fit();
  walk.odd_ids.resize(odd_kept);
}


Json verify_ranked(const fs::path& path, Registry& registry,
                                  const Registration& client, const std::string& file_hash,
                                  const std::string& media) {
  const unsigned workers = available_workers();
  const std::int64_t last_rowid = registry._last_current_rowid();
  // In a large registry the file is decoded on another thread while the rows are read, which
  // keeps one core busy; a decoding the exact bytes make unneeded is waited for and set aside.
  std::future<std::unique_ptr<ImageSide>> early_side;
  if (media == "image" && last_rowid >= verification::g_early_decode_rows.load()) {
    early_side = in_background([&path] { return std::make_unique<ImageSide>(image_side(path)); });
  }
  WalkRows walk_rows = current_rows(registry, media, last_rowid);
  std::vector<WalkRow>& rows = walk_rows.rows;
  std::vector<StoredKey> stored = stored_keys(registry, walk_rows, file_hash);
  check_files(walk_rows, stored);
  std::vector<std::size_t> stale;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].data_valid) stale.push_back(i);
  }
  verification::g_ranking_data_rebuilt.fetch_add(stale.size());
  refresh_ranking_data(registry, walk_rows, stale, workers, file_hash);
  std::vector<std::size_t>().swap(stale);

  // The exact Twin bytes, in row order: only rows whose manifest names this digest can match.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].gone || !rows[i].names_file_digest) continue;
    RowCheck check = check_row(registry, walk_rows, i, client);
    if (check.failure) std::rethrow_exception(check.failure);
    if (check.inconsistent) throw Inconsistent{};
    if (!check.manifest) continue;
    const Json* twin_sha256 = check.manifest->find("twin_sha256");
    if (!twin_sha256 || !(*twin_sha256 == Json(file_hash))) throw Inconsistent{};
    return exact_twin(std::string(walk_rows.twin_id(i)));
  }

  if (media == "video") {
    // Few Twins are videos: every one is checked and compared, as the loop does.
    std::vector<RowCheck> checks(rows.size());
    for_each_index(rows.size(), workers_for(rows.size()), [&](std::size_t i, unsigned) {
      if (!rows[i].gone && rows[i].parsed) checks[i] = check_row(registry, walk_rows, i, client);
    });
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (checks[i].failure) std::rethrow_exception(checks[i].failure);
      if (checks[i].inconsistent) throw Inconsistent{};
      if (!checks[i].manifest) continue;
      Candidate candidate;
      candidate.twin_id = walk_rows.twin_id(i);
      candidate.manifest_path = walk_rows.manifest_path(i);
      candidate.manifest_digest = std::move(checks[i].digest);
      candidates.push_back(std::move(candidate));
    }
    if (candidates.empty()) return no_candidate();
    return verify_video(path, candidates);
  }

  std::unique_ptr<ImageSide> file;
  std::exception_ptr decode_failure;
  try {
    file = early_side.valid() ? early_side.get() : std::make_unique<ImageSide>(image_side(path));
  } catch (...) {
    decode_failure = std::current_exception();
  }
  if (decode_failure) {
    // The loop decodes only when some row takes part; otherwise there is no candidate.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].gone || !rows[i].parsed) continue;
      RowCheck check = check_row(registry, walk_rows, i, client);
      if (check.failure) std::rethrow_exception(check.failure);
      if (check.inconsistent) throw Inconsistent{};
      if (check.manifest) std::rethrow_exception(decode_failure);
    }
    return no_candidate();
  }

  // Pass 2: every row's ranking from its stored data, or from its manifest where none is kept.
  const FileRecords records = file_records(file->regional);
  auto rank = [&](WalkRow& row, const RankingData& data) {
    row.parsed = data.parsed;
    const std::optional<RankingScores> scores = ranking_scores(data, records);
    if (!scores) return;  // compared first, the ordinary way
    const bool may_count = scores->global >= vf::VISUAL_SCORE || scores->local >= vf::REGIONAL_SCORE;
    row.tier = may_count ? 2 : 0;
    row.strength = std::max(scores->global, scores->local);
  };
  // Each row's stored data is decoded and scored as the scan meets it, the table read in parts
  // side by side: a few microseconds a row, next to the reading; nothing but the scores is
  // kept. A data row belongs to one Twin ID, so no two parts touch the same row.
  {
    const RowsById by_id(walk_rows);
    std::vector<std::uint8_t> queued(rows.size(), 0);
    const unsigned parts = static_cast<unsigned>(std::clamp<std::size_t>(
        rows.size() / static_cast<std::size_t>(std::max<std::int64_t>(1, Registry::_min_rows_per_part())),
        1, workers));
    std::vector<RankingData> data(parts);
    registry._scan_stored_data(parts, [&](unsigned part, Registry::StoredRanking& r) {
      if (!r.twin_id) return;
      by_id.each_with(*r.twin_id, [&](std::size_t i) {
        WalkRow& row = rows[i];
        if (row.gone || !row.data_valid || queued[i]) return;
        if (!walk_rows.is_manifest_path(i, r.manifest_path) ||
            stamp_digest(stamp_of(r.stamp)) != row.data_key) {
          return;
        }
        queued[i] = 1;
        if (decode_ranking_data_into(r.data, data[part])) {
          rank(row, data[part]);
          row.ranked = true;
        }
      });
    });
  }
  std::vector<std::size_t> unranked;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].gone && !rows[i].ranked) unranked.push_back(i);
  }
  verification::g_ranking_data_rebuilt.fetch_add(unranked.size());
  for_each_index(unranked.size(), workers, [&](std::size_t k, unsigned) {
    WalkRow& row = rows[unranked[k]];
    try {
      rank(row, ranking_data_of_text(read_manifest(walk_rows.manifest_path(unranked[k])).text));
    } catch (...) {
      // Ranked at the top: its check meets the failure in order.
    }
  });

  // The walk, from the best possible ranking down.
  std::vector<std::uint32_t> walk;
  walk.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].gone && rows[i].parsed) walk.push_back(static_cast<std::uint32_t>(i));
  }
  auto ahead = [&](std::uint32_t a, std::uint32_t b) {
    if (rows[a].tier != rows[b].tier) return rows[a].tier > rows[b].tier;
    if (rows[a].strength != rows[b].strength) return rows[a].strength > rows[b].strength;
    return a < b;
  };
  std::sort(walk.begin(), walk.end(), ahead);

  const std::optional<std::string>& hint = file->watermark->twin_id();
  std::optional<std::size_t> kept;
  Comparison kept_comparison;
  vf::ImageJudgement kept_judgement;
  std::vector<ImageWatermarkReader::Scratch> scratch(workers);
  std::size_t next = 0;
  std::size_t batch = 1;
  // Whether a row with these upper bounds could still rank above the kept one.
  auto could_beat = [&](std::uint32_t i) {
    if (!kept) return true;
    if (rows[i].tier != kept_judgement.tier) return rows[i].tier > kept_judgement.tier;
    if (rows[i].strength != kept_judgement.strength) return rows[i].strength > kept_judgement.strength;
    return i < *kept;
  };
  while (next < walk.size() && could_beat(walk[next])) {
    const std::size_t count = std::min(batch, walk.size() - next);
    std::vector<RowCheck> checks(count);
    for_each_index(count, std::min<unsigned>(workers, static_cast<unsigned>(count)),
                   [&](std::size_t k, unsigned worker) {
                     RowCheck& check = checks[k];
                     check = check_row(registry, walk_rows, walk[next + k], client);
                     if (!check.manifest) return;
                     try {
                       check.comparison = compare_image(*file, std::string(walk_rows.twin_id(walk[next + k])),
                                                        *check.manifest, scratch[worker]);
                     } catch (...) {
                       check.failure = std::current_exception();
                     }
                   });
    bool found = false;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t i = walk[next + k];
      if (!could_beat(i)) {
        next = walk.size();
        break;
      }
      RowCheck& check = checks[k];
      if (check.failure) std::rethrow_exception(check.failure);
      if (check.inconsistent) throw Inconsistent{};
      if (!check.manifest) continue;
      found = true;
      const Comparison& c = check.comparison;
      const double local = c.regional.at("score").as_double();
      const vf::ImageJudgement judgement = vf::_judge_image(c.global, local, c.watermark_valid);
      // The stored data must not promise less than the manifest gives.
      if (judgement.tier > rows[i].tier ||
          (judgement.tier == rows[i].tier && judgement.strength > rows[i].strength)) {
        throw Inconsistent{};
      }
      if (!kept || vf::_outranks(judgement, kept_judgement) ||
          (!vf::_outranks(kept_judgement, judgement) && i < *kept)) {
        kept = i;
        kept_judgement = judgement;
        kept_comparison = std::move(check.comparison);
      }
    }
    if (next < walk.size()) next += count;
    // Rows that do not take part (another account's, say) are checked more at a time.
    batch = found ? 1 : std::min<std::size_t>(batch * 2, 256);
  }
  if (!kept) return no_candidate();
  IntegrityCandidate integrity_candidate(*file->image);
  return image_record(std::string(walk_rows.twin_id(*kept)), kept_comparison, kept_judgement, hint,
                      integrity_candidate);
}

}  // namespace

Json verify_asset(const fs::path& path, Registry& registry, Registration* client,
                  std::optional<std::string> twin_id) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return unavailable_file();
  if (client == nullptr) throw CloudError("Sign in to Lumitra cloud to verify a file");
  // Every receipt must be bound to the account this refresh stores in the client.
  client->account();
  const std::string file_hash = sha256_file(path);
  const std::string media = is_video_path(path) ? "video" : "image";

  if (!twin_id) {
    try {
      return verify_ranked(path, registry, *client, file_hash, media);
    } catch (const Inconsistent&) {
      // The registry or a manifest changed under the walk: every row the plain way.
      verification::g_plain_loop_runs.fetch_add(1);
    }
  }
  std::vector<AssetView> rows;
  if (twin_id) {
    if (std::optional<AssetView> view = registry.get_asset(*twin_id)) rows.push_back(std::move(*view));
  } else {
    rows = registry.list_assets();
  }
  // Two signature checks per row, on several threads; candidates keep the order of the rows.
  std::vector<std::optional<Candidate>> checked(rows.size());
  for_each_index_in_order(rows.size(), workers_for(rows.size()), [&](std::size_t i, unsigned) {
    checked[i] = candidate_of(rows[i], media, *client);
  });
  rows.clear();
  std::vector<Candidate> candidates;
  for (std::optional<Candidate>& candidate : checked) {
    if (candidate) candidates.push_back(std::move(*candidate));
  }
  checked.clear();
  if (candidates.empty()) return no_candidate();

  // The exact Twin bytes need no decoding at all.
  for (const Candidate& candidate : candidates) {
    if (candidate.twin_sha256 == Json(file_hash)) return exact_twin(candidate.twin_id);
  }
  return media == "video" ? verify_video(path, candidates) : verify_image(path, candidates);
}

}  // namespace lumitra
