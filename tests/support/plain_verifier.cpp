// The step-by-step verifier (see plain_verifier.hpp): one loop over the rows, each row's
// manifest read and checked, then every candidate compared, in the order the rows come.

#include "support/plain_verifier.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "client/cloud.hpp"
#include "core/evidence/fingerprint.hpp"
#include "core/evidence/integrity.hpp"
#include "core/evidence/regions.hpp"
#include "core/evidence/video.hpp"
#include "core/foundation/bytes.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/rounding.hpp"
#include "core/foundation/task_runner.hpp"
#include "core/media/image.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"
#include "core/verification/asset_verifier.hpp"
#include "core/watermark/watermark_reader.hpp"

namespace lumitra::test {

namespace fs = std::filesystem;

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

// Whether a member counts as given: present and not null, false, zero or empty.
bool member_given(const Json* value) {
  if (!value) return false;
  switch (value->type()) {
    case Json::Type::Null: return false;
    case Json::Type::Bool: return value->as_bool();
    case Json::Type::Int: return value->as_int().digits() != "0";
    case Json::Type::Double: return value->as_double() != 0.0;
    case Json::Type::String: return !value->as_string().empty();
    case Json::Type::Array: return !value->as_array().empty();
    case Json::Type::Object: return !value->as_object().empty();
  }
  return false;
}

// The row's candidate, or nothing when the row does not take part. Only a manifest file that
// exists but cannot be read ends the verification (SystemError).
std::optional<Candidate> candidate_of(const AssetView& view, std::string_view media,
                                      const CloudClient& client) {
  if (view.legacy) return std::nullopt;
  if (view.media_type != media) return std::nullopt;
  Candidate candidate;
  candidate.twin_id = view.twin_id;
  candidate.manifest_path = view.manifest_path;
  std::error_code ec;
  if (candidate.manifest_path.empty() || !fs::is_regular_file(candidate.manifest_path, ec)) {
    return std::nullopt;
  }
  try {
    const std::string text = read_manifest_file_text(candidate.manifest_path);
    const Json manifest = parse_json(text);
    if (!verify_manifest(manifest)) return std::nullopt;
    const Json* manifest_id = manifest.find("twin_id");
    if (!manifest_id || !(*manifest_id == Json(candidate.twin_id))) return std::nullopt;
    const Json receipt = parse_json(view.receipt_json);
    client.verify_receipt(manifest, receipt);
    candidate.manifest_digest = sha256_raw(text);
    if (const Json* twin_sha256 = manifest.find("twin_sha256")) candidate.twin_sha256 = *twin_sha256;
    return candidate;
  } catch (const SystemError&) {
    throw;
  } catch (const Error&) {
    // Malformed JSON, a missing or mistyped member, a receipt that fails: not a candidate.
    return std::nullopt;
  }
}

// The candidate's manifest as it was checked, or nothing when the file no longer holds those
// bytes.
std::optional<Json> checked_manifest(const Candidate& candidate) {
  std::string text;
  try {
    text = read_manifest_file_text(candidate.manifest_path);
  } catch (const SystemError&) {
    throw;
  } catch (const Error&) {
    return std::nullopt;  // gone, or no longer a regular file
  }
  if (sha256_raw(text) != candidate.manifest_digest) return std::nullopt;
  return parse_json(text);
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
    Json comparison = compare_video(member_given(stored) ? *stored : empty_object(), reference);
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

// One thread: the plain order of the loop.
unsigned available_workers() { return 1; }
unsigned workers_for(std::size_t) { return 1; }

// The work for every index on several threads, with every failure kept by its index; the first
// in index order is raised again, as a loop in that order would have raised it.
template <typename Task>
void for_each_in_order(std::size_t count, unsigned workers, Task task) {
  std::vector<std::exception_ptr> failures(count);
  for_each_index(count, workers, [&](std::size_t i, unsigned worker) {
    try {
      task(i, worker);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

Json verify_image(const fs::path& path, const std::vector<Candidate>& candidates) {
  // Everything that depends only on the file is made once: its decoding, fingerprint, window
  // records, marker and block bits, and (when first needed) its integrity digest and picture.
  const unsigned workers = workers_for(candidates.size());
  const RgbImage image = decode_image(path, false);
  const RegionalCandidate regional_candidate =
      prepare_regional_candidate(to_luma(image), available_workers());
  const Json& whole = regional_candidate.whole;
  const ImageWatermarkReader watermark(image);
  const std::optional<std::string>& hint = watermark.twin_id();
  // Without a marker, the payload is read for every candidate: every block's bit is needed.
  if (!hint && candidates.size() >= 32) watermark.read_every_block(workers);

  std::vector<ImageWatermarkReader::Scratch> scratch(workers);
  std::vector<Comparison> comparisons(candidates.size());
  for_each_in_order(candidates.size(), workers, [&](std::size_t i, unsigned worker) {
    const std::optional<Json> manifest = checked_manifest(candidates[i]);
    if (!manifest) return;
    const std::string& twin_id = candidates[i].twin_id;
    const Json& m = *manifest;
    Comparison& c = comparisons[i];
    c.compared = true;
    c.global = std::max(visual_similarity(member_or_empty(m, "fingerprint"), whole),
                        visual_similarity(member_or_empty(m, "twin_fingerprint"), whole));
    const Json* twin_fingerprint = m.find("twin_fingerprint");
    const Json* reference = member_given(twin_fingerprint) ? twin_fingerprint : m.find("fingerprint");
    c.regional = regional_similarity(member_or_empty(m, "regional_fingerprints"),
                                     regional_candidate, reference);
    if (vf::_reads_watermark(hint, twin_id, c.global)) {
      const std::optional<WatermarkData> payload = watermark.extract(twin_id, scratch[worker]);
      const Json* commitment = m.find("asset_commitment");
      c.watermark_valid = payload && payload->twin_id == twin_id &&
                          payload->asset_commitment == (commitment ? *commitment : Json());
    }
    const Json* twin_integrity = m.find("twin_integrity");
    if (c.global >= vf::INTEGRITY_SCORE && member_given(twin_integrity)) c.twin_integrity = *twin_integrity;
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
    record.set("twin_id", candidates[i].twin_id);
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
    kept = Json(std::move(record));
    kept_judgement = judgement;
  }
  if (!kept) return no_candidate();
  return std::move(*kept);
}

}  // namespace

Json plain_verify_asset(const fs::path& path, Registry& registry, CloudClient* client,
                  std::optional<std::string> twin_id) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return unavailable_file();
  if (client == nullptr) throw CloudError("Sign in to Lumitra cloud to verify a file");
  // Every receipt must be bound to the account this refresh stores in the client.
  client->account();
  const std::string file_hash = sha256_file(path);
  const std::string media = is_video_path(path) ? "video" : "image";

  std::vector<AssetView> rows;
  if (twin_id) {
    if (std::optional<AssetView> view = registry.get_asset(*twin_id)) rows.push_back(std::move(*view));
  } else {
    rows = registry.list_assets();
  }
  // Two signature checks per row, on several threads; candidates keep the order of the rows.
  std::vector<std::optional<Candidate>> checked(rows.size());
  for_each_in_order(rows.size(), workers_for(rows.size()), [&](std::size_t i, unsigned) {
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

}  // namespace lumitra::test
