// Verdict records in plain words: one row per kind of record the verifier makes, and the
// explanations of every word a record can carry.

#include "core/verification/verdict_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/verification/asset_verifier.hpp"
#include "support/support.hpp"

namespace lumitra::verdict_words {
namespace {

// Lists `n` changed 8-pixel blocks row by row, 16 to a row. Index 17 gives x = (17 % 16) * 8 = 8
// and y = (17 / 16) * 8 = 8, the second block of the second row. The grid holds 256 blocks, so a
// larger `n` would run past its bottom edge.
JsonArray blocks(int n) {
  JsonArray out;
  for (int i = 0; i < n; ++i) {
    out.push_back(JsonObject{{"x", (i % 16) * 8}, {"y", (i / 16) * 8}, {"width", 8},
                             {"height", 8}, {"changed_ratio", 0.5}});
  }
  return out;
}

// `changed` drives the ratio, the count and the block list together, so the three agree within a
// record. For 3 blocks the ratio is 3 / 256.0 = 0.0117; the divisor is a double because integer
// division would give 0 for counts below 256.
Json integrity(const std::string& status, int changed, bool same_size = true) {
  return JsonObject{{"status", status},
                    {"exact_match", status == "INTACT"},
                    {"candidate_exact_rgb_sha256", std::string(64, 'a')},
                    {"reference_exact_rgb_sha256", std::string(64, 'b')},
                    {"mean_difference", 0.1},
                    {"strong_change_ratio", changed / 256.0},
                    {"changed_block_count", changed},
                    {"changed_blocks", blocks(changed)},
                    {"dimensions_match", same_size},
                    {"source_dimensions", JsonArray{1024, 768}},
                    {"candidate_dimensions", JsonArray{1024, 768}}};
}

// An image verdict as the verifier writes it.
Json image(const std::string& status, double score, double regional, bool watermark,
           Json analysis = nullptr) {
  // Two fields follow from the arguments. A regional score above 0 names center85, otherwise the
  // region is null. The identity is corroborated only when the watermark was read and one of the
  // scores reaches its bound: 0.4 and 0.5 miss both 0.85 and 0.9, so the marker mismatch row gets
  // false. An omitted `analysis` leaves `integrity` null.
  return JsonObject{{"status", status},
                    {"twin_id", "LM-0123456789ABCDEF4123"},
                    {"score", score},
                    {"regional_score", regional},
                    {"regional_match", regional > 0 ? Json("center85") : Json(nullptr)},
                    {"candidate_id_hint", nullptr},
                    {"watermark_recovered", watermark},
                    {"identity_corroborated", watermark && (score >= 0.85 || regional >= 0.9)},
                    {"file_hash_matches", false},
                    {"server_receipt_valid", true},
                    {"manifest_signature_valid", true},
                    {"integrity", std::move(analysis)},
                    {"warning", std::string(VERIFICATION_WARNING)}};
}

// Video records carry frame counts instead of an integrity analysis. Their INCONCLUSIVE status is
// spelled like the one for images, so describe_verdict has to use the other fields to reach its
// separate video wording.
Json video(const std::string& status, int matched, int ordered) {
  return JsonObject{{"status", status},
                    {"score", 0.9},
                    {"matched_frames", matched},
                    {"temporally_ordered_matches", ordered},
                    {"reference_frames", 12},
                    {"candidate_frames", 12},
                    {"warning", "Sparse visual frame correspondence is not proof"},
                    {"twin_id", "LM-0123456789ABCDEF4123"}};
}

struct Case {
  const char* name;
  Json record;
  // An empty optional hands over no comparison at all, while `Comparison{}` hands over one with
  // default values; the rows use both.
  std::optional<Comparison> comparison;
  Kind kind;
  Tone tone;
  const char* headline;
  bool about_a_twin;
  bool show_changes;
  // Also decides the check on `export_refusal`: a refusal text must be present exactly when this
  // is false.
  bool export_allowed;
  const char* says;  // a phrase the explanation or a detail must hold ("" for none)
};

TEST(VerdictWords, EachKindOfRecordInPlainWords) {
  const Comparison clean{true, false, 0};
  const Comparison pasted{true, false, 2};
  const Comparison another{true, true, 0};
  // Rows with similar inputs show what decides the outcome. DERIVATIVE with no changed blocks
  // reads as re-encoded under `clean`, yet as edited once the comparison reports 1 region.
  // TAMPERED with 250 blocks is an altered photo at score 0.88, while 245 blocks at 0.73 is a
  // different picture.
  const std::vector<Case> cases = {
      {"missing file", JsonObject{{"status", "UNAVAILABLE"}, {"reason", "File does not exist"}},
       std::nullopt, Kind::FileMissing, Tone::Neutral, "File not found", false, false, false,
       "no file at the chosen path"},
      {"no candidate",
       JsonObject{{"status", "UNVERIFIED"},
                  {"reason", "No registration verified against the pinned server key"}},
       std::nullopt, Kind::NoCandidate, Tone::Neutral, "No registered Twin to compare with", false,
       false, false, "None of your Twins could take part"},
      {"exact bytes",
       JsonObject{{"status", "REGISTERED_TWIN_INTACT"}, {"twin_id", "LM-0123456789ABCDEF4123"},
                  {"file_hash_matches", true}},
       std::nullopt, Kind::TwinUnchanged, Tone::Good, "Your registered Twin, unchanged", true,
       false, true, "byte for byte"},
      {"exact pixels in a PNG",
       image("WATERMARK_IDENTITY_CORROBORATED", 1.0, 1.0, true, integrity("INTACT", 0)), clean,
       Kind::TwinUnchanged, Tone::Good, "Your registered Twin, unchanged", true, false, true,
       "exactly those of your Twin"},
      {"re-encoded, watermark read",
       image("WATERMARK_IDENTITY_CORROBORATED", 0.97, 0.98, true, integrity("DERIVATIVE", 0)),
       clean, Kind::Reencoded, Tone::Related, "Your photo, re-encoded or resized", true, true,
       true, "watermark names this Twin"},
      {"downscaled, no watermark, no analysis",
       image("VISUAL_SIMILARITY", 0.9, 0.95, false, integrity("DERIVATIVE", 0, false)),
       Comparison{}, Kind::Reencoded, Tone::Related, "Your photo, re-encoded or resized", true,
       true, true, "rests on how the picture looks"},
      {"paste the coarse grid names",
       image("WATERMARK_IDENTITY_CORROBORATED", 0.95, 0.97, true, integrity("TAMPERED", 3)),
       pasted, Kind::EditedHere, Tone::Alert, "Your photo, edited here", true, true, true,
       "3 of the 256 blocks of the coarse grid changed (tinted red); 2 regions differ"},
      {"paste only the full resolution finds",
       image("WATERMARK_IDENTITY_CORROBORATED", 0.99, 0.99, true, integrity("DERIVATIVE", 0)),
       Comparison{true, false, 1}, Kind::EditedHere, Tone::Alert, "Your photo, edited here", true,
       true, true, "1 region differs at full resolution"},
      {"brightened everywhere",
       image("VISUAL_SIMILARITY", 0.88, 0.9, false, integrity("TAMPERED", 250)), another,
       Kind::ChangedThroughout, Tone::Caution, "Your photo, changed throughout", true, false, true,
       "not a local edit"},
      {"a crop",
       image("POSSIBLE_REGIONAL_MATCH", 0.55, 0.93, false, nullptr), std::nullopt, Kind::PartOf,
       Tone::Caution, "Part of your photo", true, true, true, "0.93 of 1, best in center85"},
      {"a watermark on another picture",
       image("UNTRUSTED_MARKER_VISUAL_MISMATCH", 0.4, 0.5, true, nullptr), std::nullopt,
       Kind::MarkerMismatch, Tone::Caution,
       "Carries your watermark, but does not look like your Twin", false, false, true,
       "does not look like that Twin"},
      {"another photo of the same size",
       image("INCONCLUSIVE", 0.73, 0.61, false, integrity("TAMPERED", 245)), another,
       Kind::NotYours, Tone::Neutral, "Not one of yours", false, false, false,
       "a different picture, not an edit"},
      {"another photo, no analysis", image("INCONCLUSIVE", 0.31, 0.4, false, nullptr),
       std::nullopt, Kind::NotYours, Tone::Neutral, "Not one of yours", false, false, false,
       "Closest of your Twins: LM-0123456789ABCDEF4123 (whole picture 0.31 of 1"},
      {"a video copy", video("VISUAL SIMILARITY", 10, 9), std::nullopt, Kind::VideoMatch,
       Tone::Related, "Looks like your video", true, false, true,
       "10 of 12 sampled frames match, 9 of them in order"},
      {"another video", video("INCONCLUSIVE", 1, 1), std::nullopt, Kind::NotYours, Tone::Neutral,
       "Not one of your videos", false, false, false, "Closest of your video Twins"},
      {"a video without frames",
       JsonObject{{"status", "INCONCLUSIVE"}, {"score", 0.0}, {"matched_frames", 0},
                  {"temporally_ordered_matches", 0}},
       std::nullopt, Kind::NotYours, Tone::Neutral, "Not one of your videos", false, false, false,
       "No registered video Twin matches"},
      {"a word this version does not know", JsonObject{{"status", "SOMETHING_NEW"}}, std::nullopt,
       Kind::Unknown, Tone::Neutral, "Verdict: SOMETHING_NEW", false, false, false, "record below"},
      {"not a record", Json(JsonArray{}), std::nullopt, Kind::Unknown, Tone::Neutral, "Verdict",
       false, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VerdictWords words = describe_verdict(c.record, c.comparison);
    EXPECT_EQ(words.kind, c.kind);
    EXPECT_EQ(words.tone, c.tone);
    EXPECT_EQ(words.headline, c.headline);
    EXPECT_EQ(words.about_a_twin, c.about_a_twin);
    EXPECT_EQ(words.show_changes, c.show_changes);
    EXPECT_EQ(words.evidence_export, c.export_allowed);
    EXPECT_EQ(words.export_refusal.empty(), c.export_allowed) << words.export_refusal;
    // A row does not say whether its phrase belongs to the explanation or to a detail, so both are
    // searched as one text. The newline between parts keeps a phrase from matching across a
    // boundary.
    std::string all = words.explanation;
    for (const std::string& d : words.details) all += "\n" + d;
    // An empty phrase is found at position 0, so the row that is not a record passes here.
    EXPECT_NE(all.find(c.says), std::string::npos) << all;
    // Whatever is not the user's match is never told as an edit or a finding against them.
    if (c.kind == Kind::NotYours || c.kind == Kind::MarkerMismatch) {
      // The row with 245 changed blocks tests this hardest: its record says TAMPERED, but the
      // picture is a different one.
      EXPECT_EQ(all.find("edited"), std::string::npos) << all;
      EXPECT_EQ(all.find("tinted"), std::string::npos) << all;
    }
  }
}

// Every word a record can carry is explained where it appears, and only those of the record.
TEST(VerdictWords, TechnicalWordsAreExplained) {
  // VISUAL_SIMILARITY and VISUAL SIMILARITY are separate words, the first from image records and
  // the second from video records, and both need an entry.
  for (const char* word :
       {"REGISTERED_TWIN_INTACT", "WATERMARK_IDENTITY_CORROBORATED", "VISUAL_SIMILARITY",
        "POSSIBLE_REGIONAL_MATCH", "UNTRUSTED_MARKER_VISUAL_MISMATCH", "INCONCLUSIVE",
        "UNVERIFIED", "UNAVAILABLE", "VISUAL SIMILARITY", "score", "regional_score",
        "upper_left", "upper_right", "lower_left", "lower_right", "center", "left", "right",
        "upper", "lower", "center75", "center85", "top_left75", "top_right75", "bottom_left75",
        "bottom_right75"}) {
    EXPECT_FALSE(explain_term(word).empty()) << word;
  }
  // Passing true asks for the meaning of a word as an integrity status. UNAVAILABLE belongs to
  // both vocabularies with different explanations, so the flag decides which one is returned.
  for (const char* word : {"INTACT", "TAMPERED", "DERIVATIVE", "UNKNOWN", "UNAVAILABLE"}) {
    EXPECT_FALSE(explain_term(word, true).empty()) << word;
  }
  EXPECT_NE(explain_term("UNAVAILABLE", true), explain_term("UNAVAILABLE"));
  // An unknown word yields an empty string, which is how the loops above detect a missing
  // explanation.
  EXPECT_EQ(explain_term("NOT_A_WORD"), "");
  EXPECT_NE(explain_term("center85").find("middle 85 %"), std::string::npos);

  const VerdictWords words = describe_verdict(
      image("WATERMARK_IDENTITY_CORROBORATED", 0.95, 0.97, true, integrity("TAMPERED", 3)));
  std::vector<std::string> listed;
  for (const Term& t : words.terms) listed.push_back(t.word);
  // The order counts: verdict status, integrity status, the two scores, then the matched region.
  // The next check reads index 1 as the integrity status.
  EXPECT_EQ(listed, (std::vector<std::string>{"WATERMARK_IDENTITY_CORROBORATED", "TAMPERED",
                                              "score", "regional_score", "center85"}));
  EXPECT_NE(words.terms[1].meaning.find("128 \u00D7 128"), std::string::npos);
}

// "Most of the picture changed": more than half the blocks, or of the cells.
TEST(VerdictWords, MostlyChangedAtHalfThePicture) {
  // 128 of 256 blocks is exactly 0.5 and does not count as most of the picture; 129 gives 0.5039
  // and does.
  EXPECT_FALSE(mostly_changed(integrity("TAMPERED", 128)));
  EXPECT_TRUE(mostly_changed(integrity("TAMPERED", 129)));
  // 10 blocks are only 0.039 of the grid, so the ratio raised to 0.51 must bring the result to
  // true by itself.
  Json cells = integrity("TAMPERED", 10);
  cells.as_object()["strong_change_ratio"] = 0.51;
  EXPECT_TRUE(mostly_changed(cells));
  // With no analysis, or one without measurements, the answer is false rather than an error.
  EXPECT_FALSE(mostly_changed(Json(nullptr)));
  EXPECT_FALSE(mostly_changed(JsonObject{{"status", "UNAVAILABLE"}}));
  EXPECT_EQ(score_words(0.7349), "0.73 of 1");
}

// The signer and the date as the card shows them, cross-checked with python3's hashlib.
TEST(VerdictWords, SignerKeyAndDate) {
  const std::string key = b64e(public_key_bytes(generate_ed25519_keypair().public_key));
  const std::string shown = key_fingerprint(key);
  // The expected text is the first 32 hex digits of the SHA-256 in upper case, as eight groups of
  // four. The key is decoded first, so the hash covers its raw bytes and not their base64 form.
  const auto py = test::run_python_code(
      "import base64, hashlib, sys\n"
      "h = hashlib.sha256(base64.urlsafe_b64decode(sys.argv[1])).hexdigest()[:32].upper()\n"
      "print(' '.join(h[i:i + 4] for i in range(0, 32, 4)), end='')\n",
      {key});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(shown, py.out);
  EXPECT_EQ(key_fingerprint("not a key"), "");
  // This is valid base64 but decodes to 31 bytes, one short of an Ed25519 public key, so the
  // length has to be checked as well.
  EXPECT_EQ(key_fingerprint(b64e(Bytes(31, 1))), "");

  // The day loses its leading zero while the hour keeps it.
  EXPECT_EQ(date_words("2026-12-05T09:07:00Z"), "5 Dec 2026, 09:07 UTC");
  // Month 13 has no name, so the text comes back unchanged, as does a text that is no date.
  EXPECT_EQ(date_words("2026-13-05T09:07:00Z"), "2026-13-05T09:07:00Z");
  EXPECT_EQ(date_words("yesterday"), "yesterday");
}

}  // namespace
}  // namespace lumitra::verdict_words
