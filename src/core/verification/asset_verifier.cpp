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
#include <thread>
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

// Identity of a manifest file as it is now; its path is the row's. Kept for every row, so
// without a copy of the path.
struct FileStamp {
  std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0, inode = 0, device = 0;
};

FileStamp stamp_of(const struct stat& status) {
  const ManifestFileKey key = manifest_file_key(std::string(), status);
  return FileStamp{key.size, key.mtime_ns, key.ctime_ns, key.inode, key.device};
}

struct WalkRow {
  std::string twin_id;
  std::string manifest_path;
  std::string created_utc;
  SqliteValue stored_twin_id;
  std::size_t scan_position = 0;
  FileStamp key;               // of the manifest file as it is now
  bool data_valid = false;     // the stored data was made from this very file
  bool gone = false;           // passed over: the manifest could not be used at all
  bool parsed = true;          // false: the manifest is not a JSON object; never a candidate
  bool names_file_digest = false;  // the manifest's "twin_sha256" is the file's digest
  int tier = 2;                // upper bounds of the ranking
  double strength = std::numeric_limits<double>::infinity();
};

// Thrown inside to give up on the ranked walk (the registry changed under it, or the stored
// data disagrees with a manifest): the plain loop then answers.
struct Inconsistent {};

// Whether stored data was made from the manifest file at `path` as it is now.
bool same_file(const ManifestFileKey& stored, const FileStamp& now, const std::string& path) {
  return stored.path == path && stored.size == now.size && stored.mtime_ns == now.mtime_ns &&
         stored.ctime_ns == now.ctime_ns && stored.inode == now.inode && stored.device == now.device;
}

// The full check of one row: its manifest read once, its receipt from the row as it is now.
struct RowCheck {
  std::optional<Json> manifest;
  Bytes digest;  // of the manifest text read
  Comparison comparison;
  std::exception_ptr failure;  // raised where the walk meets the row
  bool inconsistent = false;
};

RowCheck check_row(Registry& registry, const WalkRow& row, const Registration& client) {
  RowCheck result;
  try {
    std::optional<ManifestFile> file;
    try {
      file = read_manifest(row.manifest_path);
    } catch (const SystemError&) {
      throw;
    } catch (const Error&) {
      return result;  // gone, or no longer a regular file
    }
    const std::optional<AssetView> view = registry._current_asset(row.twin_id);
    if (!view || view->manifest_path != row.manifest_path) {
      result.inconsistent = true;
      return result;
    }
    result.manifest = registered_twin::taking_part(file->text, row.twin_id,
                                                   view->receipt_json, client);
    if (result.manifest) result.digest = file->sha256();
  } catch (...) {
    result.failure = std::current_exception();
  }
  return result;
}

// Reads the rows' manifests again where the stored data is missing or stale, stores the new
// data, and notes what the exact-bytes test needs. A failure to read is raised in row order,
// where the loop over every row meets it.
void refresh_ranking_data(Registry& registry, std::vector<WalkRow>& rows,
                          const std::vector<std::size_t>& stale, unsigned workers,
                          const std::string& file_hash) {
  constexpr std::size_t kChunk = 1024;
  std::vector<std::exception_ptr> failures(stale.size());
  for (std::size_t start = 0; start < stale.size(); start += kChunk) {
    const std::size_t count = std::min(kChunk, stale.size() - start);
    std::vector<std::optional<Registry::RankingUpdate>> updates(count);
    for_each_index(count, workers, [&](std::size_t k, unsigned) {
      WalkRow& row = rows[stale[start + k]];
      try {
        const ManifestFile file = read_manifest(row.manifest_path);
        const RankingData data = ranking_data_of_text(file.text);
        row.key = stamp_of(file.status);
        row.parsed = data.parsed;
        row.names_file_digest = data.twin_sha256 == file_hash;
        updates[k] = Registry::RankingUpdate{row.stored_twin_id,
                                             manifest_file_key(row.manifest_path, file.status),
                                             data.twin_sha256, encode_ranking_data(data)};
        row.stored_twin_id = SqliteNull{};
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

Json verify_ranked(const fs::path& path, Registry& registry,
                                  const Registration& client, const std::string& file_hash,
                                  const std::string& media) {
  const unsigned workers = available_workers();
  // Pass 1: the rows of the file's media type whose manifest file exists, in verdict order.
  std::vector<WalkRow> rows;
  std::vector<std::size_t> stale;
  std::size_t scanned = 0;
  // What the stored data was made from, kept only until each file's status is taken.
  struct Stored {
    bool present = false;  // data is stored, made from the file at this row's path
    bool names_file_digest = false;
    FileStamp key;
  };
  std::vector<Stored> stored;
  registry._scan_ranking_rows(false, [&](Registry::RankingRow& r) {
    const std::size_t position = scanned++;
    if (r.media_type != media || r.manifest_path.empty()) return;
    WalkRow row;
    row.scan_position = position;
    Stored s;
    if (r.key && r.key->path == r.manifest_path) {
      s = Stored{true, r.twin_sha256 == file_hash,
                 FileStamp{r.key->size, r.key->mtime_ns, r.key->ctime_ns, r.key->inode,
                           r.key->device}};
    }
    row.stored_twin_id = std::move(r.stored_twin_id);  // to store the data if made again
    row.twin_id = std::move(r.twin_id);
    row.manifest_path = std::move(r.manifest_path);
    row.created_utc = std::move(r.created_utc);
    rows.push_back(std::move(row));
    stored.push_back(s);
  });
  // Each manifest file's status, on several threads: the rows' files are independent and the
  // time is the system's, one open per file. A file that exists but cannot be opened is kept:
  // it is read again below, where its error is met in order.
  std::vector<std::uint8_t> exists(rows.size(), 1);
  for_each_index(rows.size(), workers_for(rows.size()), [&](std::size_t i, unsigned) {
    WalkRow& row = rows[i];
    const int fd = ::open(row.manifest_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      std::error_code ec;
      if (!fs::is_regular_file(row.manifest_path, ec)) exists[i] = 0;
      return;
    }
    struct stat status;
    const bool stated = ::fstat(fd, &status) == 0;
    ::close(fd);
    if (stated && !S_ISREG(status.st_mode)) {
      exists[i] = 0;
      return;
    }
    if (!stated) return;
    row.key = stamp_of(status);
    const Stored& s = stored[i];
    row.data_valid = s.present && s.key.size == row.key.size &&
                     s.key.mtime_ns == row.key.mtime_ns && s.key.ctime_ns == row.key.ctime_ns &&
                     s.key.inode == row.key.inode && s.key.device == row.key.device;
    if (row.data_valid) {
      row.names_file_digest = s.names_file_digest;
      row.stored_twin_id = SqliteNull{};
    }
  });
  {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!exists[i]) continue;
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
    rows.resize(kept);
    // Held through the whole verification, beside the decoded file: no room to spare.
    rows.shrink_to_fit();
    std::vector<Stored>().swap(stored);
  }
  // Newest first, as list_assets orders them; equal times keep the table's order.
  std::stable_sort(rows.begin(), rows.end(), [](const WalkRow& a, const WalkRow& b) {
    return a.created_utc > b.created_utc;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].created_utc = std::string();
    if (!rows[i].data_valid) stale.push_back(i);
  }
  verification::g_ranking_data_rebuilt.fetch_add(stale.size());
  refresh_ranking_data(registry, rows, stale, workers, file_hash);

  // The exact Twin bytes, in row order: only rows whose manifest names this digest can match.
  for (const WalkRow& row : rows) {
    if (row.gone || !row.names_file_digest) continue;
    RowCheck check = check_row(registry, row, client);
    if (check.failure) std::rethrow_exception(check.failure);
    if (check.inconsistent) throw Inconsistent{};
    if (!check.manifest) continue;
    const Json* twin_sha256 = check.manifest->find("twin_sha256");
    if (!twin_sha256 || !(*twin_sha256 == Json(file_hash))) throw Inconsistent{};
    return exact_twin(row.twin_id);
  }

  if (media == "video") {
    // Few Twins are videos: every one is checked and compared, as the loop does.
    std::vector<RowCheck> checks(rows.size());
    for_each_index(rows.size(), workers_for(rows.size()), [&](std::size_t i, unsigned) {
      if (!rows[i].gone && rows[i].parsed) checks[i] = check_row(registry, rows[i], client);
    });
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (checks[i].failure) std::rethrow_exception(checks[i].failure);
      if (checks[i].inconsistent) throw Inconsistent{};
      if (!checks[i].manifest) continue;
      Candidate candidate;
      candidate.twin_id = rows[i].twin_id;
      candidate.manifest_path = rows[i].manifest_path;
      candidate.manifest_digest = std::move(checks[i].digest);
      candidates.push_back(std::move(candidate));
    }
    if (candidates.empty()) return no_candidate();
    return verify_video(path, candidates);
  }

  std::unique_ptr<ImageSide> file;
  std::exception_ptr decode_failure;
  try {
    file = std::make_unique<ImageSide>(image_side(path));
  } catch (...) {
    decode_failure = std::current_exception();
  }
  if (decode_failure) {
    // The loop decodes only when some row takes part; otherwise there is no candidate.
    for (const WalkRow& row : rows) {
      if (row.gone || !row.parsed) continue;
      RowCheck check = check_row(registry, row, client);
      if (check.failure) std::rethrow_exception(check.failure);
      if (check.inconsistent) throw Inconsistent{};
      if (check.manifest) std::rethrow_exception(decode_failure);
    }
    return no_candidate();
  }

  // Pass 2: every row's ranking from its stored data, or from its manifest where none is kept.
  const FileRecords records = file_records(file->regional);
  std::vector<std::size_t> at_position(scanned, SIZE_MAX);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].scan_position < scanned) at_position[rows[i].scan_position] = i;
  }
  auto rank = [&](WalkRow& row, const RankingData& data) {
    row.parsed = data.parsed;
    const std::optional<RankingScores> scores = ranking_scores(data, records);
    if (!scores) return;  // compared first, the ordinary way
    const bool may_count = scores->global >= vf::VISUAL_SCORE || scores->local >= vf::REGIONAL_SCORE;
    row.tier = may_count ? 2 : 0;
    row.strength = std::max(scores->global, scores->local);
  };
  std::vector<std::size_t> unranked;
  std::size_t position = 0;
  // The stored data is decoded and scored a chunk at a time on several threads while the scan
  // goes on reading; a chunk's data is all that is held.
  struct Pending {
    std::size_t row;
    Bytes data;
    bool ranked = false;
  };
  std::vector<Pending> pending;
  constexpr std::size_t kRankChunk = 2048;
  auto rank_pending = [&] {
    for_each_index(pending.size(), workers_for(pending.size()), [&](std::size_t k, unsigned) {
      Pending& item = pending[k];
      try {
        if (const std::optional<RankingData> data = decode_ranking_data(item.data)) {
          rank(rows[item.row], *data);
          item.ranked = true;
        }
      } catch (...) {
        // Ranked from its manifest below.
      }
    });
    for (const Pending& item : pending) {
      if (!item.ranked) unranked.push_back(item.row);
    }
    pending.clear();
  };
  registry._scan_ranking_rows(true, [&](Registry::RankingRow& r) {
    const std::size_t p = position++;
    if (p >= scanned) throw Inconsistent{};
    const std::size_t i = at_position[p];
    if (i == SIZE_MAX) return;
    WalkRow& row = rows[i];
    if (row.twin_id != r.twin_id) throw Inconsistent{};
    if (row.gone) return;
    if (r.key && same_file(*r.key, row.key, row.manifest_path)) {
      pending.push_back(Pending{i, std::move(r.data)});
      if (pending.size() == kRankChunk) rank_pending();
    } else {
      unranked.push_back(i);
    }
  });
  rank_pending();
  if (position != scanned) throw Inconsistent{};
  verification::g_ranking_data_rebuilt.fetch_add(unranked.size());
  for_each_index(unranked.size(), workers, [&](std::size_t k, unsigned) {
    WalkRow& row = rows[unranked[k]];
    try {
      rank(row, ranking_data_of_text(read_manifest(row.manifest_path).text));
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
                     check = check_row(registry, rows[walk[next + k]], client);
                     if (!check.manifest) return;
                     try {
                       check.comparison = compare_image(*file, rows[walk[next + k]].twin_id,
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
  return image_record(rows[*kept].twin_id, kept_comparison, kept_judgement, hint,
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
