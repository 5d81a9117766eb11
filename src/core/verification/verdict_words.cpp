/*
 * Turns a verdict record into the headline, explanation, details and glossary a person reads, and
 * says whether evidence can be exported. describe_verdict settles the statuses shared by pictures
 * and videos first, then a record with frame counts as a video, and leaves the rest to
 * describe_image. Fields are read through small helpers that treat a missing or mistyped member as
 * absent, so an incomplete record still gets words. The verdict itself is taken as given: the
 * match limits of 0.85 and 0.9 appear here only inside sentences, so a changed limit has to be
 * changed in the text too.
 */
#include "core/verification/verdict_words.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "core/foundation/base64.hpp"
#include "core/foundation/hashing.hpp"

namespace lumitra::verdict_words {
namespace {

constexpr int kBlocks = 256;  // 16 x 16 blocks of the coarse integrity grid

// A missing member, one of another type and an empty string all come back as "", so callers need
// only test empty().
std::string text_of(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// A number that as_double cannot deliver counts as absent, the same as a missing one; callers
// choose the fallback with value_or.
std::optional<double> number_of(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  try {
    return value->as_double();
  } catch (...) {
    return std::nullopt;
  }
}

// Only a JSON true counts; a 1 or the string "true" reads as false.
bool flag_of(const Json& record, std::string_view key) {
  const Json* value = record.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// The list of blocks wins over the stored count, which is used only when there is no list. With
// neither, the result is 0, which reads as nothing changed.
int block_count(const Json& integrity) {
  const Json* blocks = integrity.find("changed_blocks");
  if (blocks != nullptr && blocks->is_array()) return static_cast<int>(blocks->as_array().size());
  const std::optional<double> count = number_of(integrity, "changed_block_count");
  return count ? static_cast<int>(*count) : 0;
}

// The windows of the regional comparison, described by the share of the picture they cover.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kRegions{{
    {"upper_left", "the upper-left 60 % of the width and height"},
    {"upper_right", "the upper-right 60 % of the width and height"},
    {"lower_left", "the lower-left 60 % of the width and height"},
    {"lower_right", "the lower-right 60 % of the width and height"},
    {"center", "the middle 60 % of the width and height"},
    {"left", "the left 65 % of the width, without the top and bottom eighths"},
    {"right", "the right 65 % of the width, without the top and bottom eighths"},
    {"upper", "the upper 65 % of the height, without the left and right eighths"},
    {"lower", "the lower 65 % of the height, without the left and right eighths"},
    {"center75", "the middle 75 % of the width and height"},
    {"center85", "the middle 85 % of the width and height"},
    {"top_left75", "the top-left 75 % of the width and height"},
    {"top_right75", "the top-right 75 % of the width and height"},
    {"bottom_left75", "the bottom-left 75 % of the width and height"},
    {"bottom_right75", "the bottom-right 75 % of the width and height"},
}};

// Keeps one glossary entry per word, in the order first added, so the first meaning given to a
// word stays. A word that explain_term does not know, such as a new status, is left out rather
// than shown without a meaning.
void add_term(VerdictWords& words, const std::string& word, bool in_integrity = false) {
  if (word.empty()) return;
  for (const Term& t : words.terms) {
    if (t.word == word) return;
  }
  std::string meaning = explain_term(word, in_integrity);
  if (!meaning.empty()) words.terms.push_back({word, std::move(meaning)});
}

// The 256 is spelled out in both texts and does not follow kBlocks; change them together.
std::string blocks_words(int blocks) {
  return blocks == 1 ? "1 of the 256 blocks of the coarse grid"
                     : std::to_string(blocks) + " of the 256 blocks of the coarse grid";
}

std::string regions_words(int regions) {
  return regions == 1 ? "1 region" : std::to_string(regions) + " regions";
}

constexpr const char* kNoExportNoMatch =
    "No evidence to export: no registered Twin matches this file.";

// Reads every field it needs up front, fills the glossary, then lets the status pick one block
// that sets the words and returns. The glossary is therefore the same whichever block is taken,
// including the fallback at the end.
void describe_image(const Json& record, const std::optional<Comparison>& comparison,
                    VerdictWords& words) {
  const std::string status = text_of(record, "status");
  const std::string twin_id = text_of(record, "twin_id");
  const double score = number_of(record, "score").value_or(0.0);
  const double regional = number_of(record, "regional_score").value_or(0.0);
  const std::string region = text_of(record, "regional_match");
  const Json* integrity = record.find("integrity");
  const bool analysed = integrity != nullptr && integrity->is_object();
  const std::string integrity_status = analysed ? text_of(*integrity, "status") : std::string();
  const bool mostly = analysed && mostly_changed(*integrity);
  const int blocks = analysed ? block_count(*integrity) : 0;
  const bool exact_pixels = analysed && integrity_status == "INTACT";
  // True only when the full-resolution comparison ran and found separate regions. It also
  // guarantees that comparison holds a value, which the wording below relies on when it reads the
  // region count.
  const bool outlined = comparison && comparison->compared && !comparison->differs_throughout &&
                        comparison->regions > 0;
  // A TAMPERED status with most of the picture changed is not a local edit: 3 changed blocks count
  // here, 129 of 256 do not.
  const bool tampered = integrity_status == "TAMPERED" && !mostly;

  add_term(words, status);
  // The integrity status has its own meanings: UNAVAILABLE here is a check that failed to run,
  // while as the verdict's status it is a missing file.
  if (analysed) add_term(words, integrity_status, true);
  words.terms.push_back({"score", explain_term("score")});
  add_term(words, "regional_score");
  add_term(words, region);

  // Closes the explanation of each accepted match, so the reader learns whether it rests on the
  // watermark or on looks alone.
  const bool watermark = flag_of(record, "watermark_recovered");
  const std::string corroboration =
      watermark ? "Its invisible watermark names this Twin and was made for its pixels."
                : "Its invisible watermark could not be read, so the match rests on how the "
                  "picture looks.";

  // Both statuses are accepted matches and share their wording. The order of the tests below
  // matters: identical pixels settle it first, then a change across most of the picture, and only
  // then are local edits described.
  if (status == "WATERMARK_IDENTITY_CORROBORATED" || status == "VISUAL_SIMILARITY") {
    words.about_a_twin = true;
    words.evidence_export = true;
    if (exact_pixels) {
      words.kind = Kind::TwinUnchanged;
      words.tone = Tone::Good;
      words.headline = "Your registered Twin, unchanged";
      words.explanation = "The pixels are exactly those of your Twin, saved in another file (for "
                          "example another format, or with other metadata). " +
                          corroboration;
    } else if (mostly) {
      // This has to be tested before the outlined regions, or a picture that differs nearly
      // everywhere could be presented as a local edit.
      words.kind = Kind::ChangedThroughout;
      words.tone = Tone::Caution;
      words.headline = "Your photo, changed throughout";
      words.explanation = "It looks like your Twin, but most of the picture differs from it (" +
                          blocks_words(blocks) +
                          " changed), for example in colour or brightness. That is not a local "
                          "edit, so no area is marked. " +
                          corroboration;
    } else if (tampered || outlined) {
      // Either finding is enough: the coarse grid or the full-resolution regions. With 3 blocks
      // and 1 region the text reads "3 of the 256 blocks of the coarse grid changed (tinted red);
      // 1 region differs at full resolution (outlined yellow)".
      words.kind = Kind::EditedHere;
      words.tone = Tone::Alert;
      words.show_changes = true;
      words.headline = "Your photo, edited here";
      std::string where;
      if (tampered) where = blocks_words(blocks) + " changed (tinted red)";
      if (outlined) {
        // The separator is needed only when the coarse grid has already put its part in.
        if (!where.empty()) where += "; ";
        where += regions_words(comparison->regions) +
                 (comparison->regions == 1 ? " differs" : " differ") +
                 " at full resolution (outlined yellow)";
      }
      words.explanation = "This is your photo, but some areas differ from your Twin by more than "
                          "saving it again explains: " +
                          where + ". " + corroboration;
    } else {
      words.kind = Kind::Reencoded;
      words.tone = Tone::Related;
      words.show_changes = true;  // nothing to mark, but a stray change would still be shown
      words.headline = "Your photo, re-encoded or resized";
      words.explanation = "This looks like your Twin saved again (re-compressed, resized or "
                          "converted); no local edit was found. " +
                          corroboration;
    }
    // Without a usable pixel check neither the unchanged nor the tampered test can hold, so the
    // kind chosen above may rest on less; this detail tells the reader so.
    if (integrity_status == "UNAVAILABLE" || integrity_status == "UNKNOWN") {
      words.details.push_back("The pixel-by-pixel check against the Twin could not be made.");
    } else if (!analysed) {
      words.details.push_back("No pixel-by-pixel check ran: the whole picture's similarity (" +
                              score_words(score) + ") is below the 0.7 it needs.");
    }
    return;
  }

  // The region's raw name goes into the sentence, as in "0.93 of 1, best in upper_left", and the
  // glossary entry added above explains it. Without a name that part is dropped.
  if (status == "POSSIBLE_REGIONAL_MATCH") {
    words.kind = Kind::PartOf;
    words.tone = Tone::Caution;
    words.about_a_twin = true;
    words.evidence_export = true;
    // Marking areas makes sense only while most of the picture agrees with the Twin.
    words.show_changes = !mostly;
    words.headline = "Part of your photo";
    words.explanation =
        "A part of this picture looks like a part of your Twin (" + score_words(regional) +
        (region.empty() ? std::string() : ", best in " + region) +
        "): a crop of your photo, or your photo inside a larger picture. The picture as a whole "
        "does not look like your Twin (" +
        score_words(score) + ").";
    if (!watermark) words.details.push_back("No watermark of this Twin was read.");
    if (mostly) {
      words.details.push_back("Most of the picture differs from the Twin: a different picture, "
                              "not an edit of it.");
    }
    return;
  }

  // Evidence can be exported, since the watermark did name this Twin, but about_a_twin is not set:
  // the picture is not accepted as a match.
  if (status == "UNTRUSTED_MARKER_VISUAL_MISMATCH") {
    words.kind = Kind::MarkerMismatch;
    words.tone = Tone::Caution;
    words.evidence_export = true;
    words.headline = "Carries your watermark, but does not look like your Twin";
    words.explanation = "The invisible watermark of your Twin " + twin_id +
                        " was read from this file, but the picture does not look like that Twin "
                        "(" + score_words(score) +
                        "). The mark may have been carried onto another picture, or the picture "
                        "changed beyond recognition. It is not shown as a match.";
    if (analysed) {
      words.details.push_back(mostly ? "Most of the picture differs from the Twin: a different "
                                       "picture, not an edit of it."
                                     : "Areas that differ from the Twin are not marked: the "
                                       "picture is not accepted as the Twin.");
    }
    return;
  }

  // The Twin named here is only the nearest of those that do not match, so it goes into the
  // details and export is refused.
  if (status == "INCONCLUSIVE") {
    words.kind = Kind::NotYours;
    words.tone = Tone::Neutral;
    words.export_refusal = kNoExportNoMatch;
    words.headline = "Not one of yours";
    words.explanation = "No registered Twin matches this picture.";
    if (!twin_id.empty()) {
      words.details.push_back(
          "Closest of your Twins: " + twin_id + " (whole picture " + score_words(score) +
          ", best part " + score_words(regional) +
          "; a match needs 0.85 for the whole picture or 0.9 for a part).");
    }
    if (analysed) {
      words.details.push_back(mostly || integrity_status == "TAMPERED"
                                  ? "Compared with that Twin, most of the picture is different: "
                                    "a different picture, not an edit of it."
                                  : "Compared with that Twin at the coarse level, it is a "
                                    "different picture.");
    }
    return;
  }

  // A status not handled above is shown as it stands, so status "X" gives the headline "Verdict:
  // X", and export is refused.
  words.kind = Kind::Unknown;
  words.headline = status.empty() ? "Verdict" : "Verdict: " + status;
  words.explanation = "See the verdict record below.";
  words.export_refusal = "No evidence to export for this verdict.";
}

}  // namespace

// Either measure is enough, and both need strictly more than half: 128 blocks give 256, which is
// not above 256, while 129 give 258 and count. The ratio is consulted only when the blocks do not
// decide, and a ratio of exactly 0.5 does not count.
bool mostly_changed(const Json& integrity) {
  if (!integrity.is_object()) return false;
  if (block_count(integrity) * 2 > kBlocks) return true;
  const std::optional<double> ratio = number_of(integrity, "strong_change_ratio");
  return ratio && *ratio > 0.5;
}

// Rounds to two decimals, so 0.927 becomes "0.93 of 1". An absent score was already replaced by 0
// and shows as "0.00 of 1".
std::string score_words(double score) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f of 1", score);
  return text;
}

// Hashes the decoded key rather than its base64 text and shows the first half of the digest in
// upper case: 32 hex digits in 8 groups of four, 39 characters with the spaces. A key that does
// not decode, or does not decode to 32 bytes, gives an empty string.
std::string key_fingerprint(std::string_view public_key) {
  Bytes raw;
  try {
    raw = b64d_strict_urlsafe(public_key);
  } catch (...) {
    return {};
  }
  if (raw.size() != 32) return {};
  std::string hex = sha256_bytes(ByteView(raw));
  std::string out;
  // This 32 counts hex digits, not key bytes; the rest of the digest is not shown.
  for (std::size_t i = 0; i < 32; i += 4) {
    if (!out.empty()) out += ' ';
    for (std::size_t j = i; j < i + 4; ++j) {
      const char c = hex[j];
      out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return out;
}

// Rewrites a UTC timestamp for reading: month "03" becomes "Mar", day "05" becomes "5", and the
// seconds are dropped. Text in any other form is returned unchanged, so the reader still sees what
// the record holds.
std::string date_words(std::string_view utc) {
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Gives -1 at the first character that is not a digit. It indexes without a bounds check, so it
  // may be called only after the length test below.
  const auto digits = [&](std::size_t at, std::size_t n) {
    int value = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (utc[i] < '0' || utc[i] > '9') return -1;
      value = value * 10 + (utc[i] - '0');
    }
    return value;
  };
  // The length is tested first, because the character tests after it index up to position 19.
  if (utc.size() != 20 || utc[4] != '-' || utc[7] != '-' || utc[10] != 'T' || utc[13] != ':' ||
      utc[16] != ':' || utc[19] != 'Z') {
    return std::string(utc);
  }
  const int year = digits(0, 4);
  const int month = digits(5, 2);
  const int day = digits(8, 2);
  // The -1 for bad digits falls below the lower limit of each field, so one range test covers both
  // cases. The month must be within 1 to 12 before it can index kMonths.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || digits(11, 2) < 0 ||
      digits(14, 2) < 0) {
    return std::string(utc);
  }
  return std::to_string(day) + " " + kMonths[static_cast<std::size_t>(month - 1)] + " " +
         std::to_string(year) + ", " + std::string(utc.substr(11, 5)) + " UTC";
}

// Holds two separate vocabularies, one for the integrity analysis and one for statuses, scores and
// region names, chosen by in_integrity. Matching is exact, and an unknown word gives "", which
// add_term takes as a sign to leave it out.
std::string explain_term(std::string_view word, bool in_integrity) {
  if (in_integrity) {
    if (word == "INTACT") return "the pixels are exactly those of the Twin.";
    if (word == "TAMPERED") {
      return "the file has the Twin's size and some areas of a coarse 128 \u00D7 128 grid of its "
             "brightness changed; which blocks is listed under \"changed_blocks\".";
    }
    if (word == "DERIVATIVE") {
      return "related to the Twin: another size, or changed too little to count as an edit "
             "(saving again leaves such changes).";
    }
    if (word == "UNKNOWN") return "the Twin's stored pixel reference could not be read.";
    if (word == "UNAVAILABLE") return "the pixel-by-pixel check failed to run.";
    return {};
  }
  if (word == "REGISTERED_TWIN_INTACT") {
    return "the file is byte for byte a Twin you registered, and its signed manifest and the "
           "service's receipt check out.";
  }
  if (word == "WATERMARK_IDENTITY_CORROBORATED") {
    return "the invisible watermark names this Twin, and the picture also looks like it (whole "
           "picture 0.85 or more, or one region of it 0.9 or more).";
  }
  if (word == "VISUAL_SIMILARITY") {
    return "the whole picture looks like the Twin (0.85 or more), but no watermark of it was "
           "read.";
  }
  // The spelling with a space is the video status; the one with an underscore above belongs to
  // pictures. They are different words and must not be merged.
  if (word == "VISUAL SIMILARITY") {
    return "most sampled frames look like the video Twin's frames, in the same order.";
  }
  if (word == "POSSIBLE_REGIONAL_MATCH") {
    return "a part of the picture looks like a part of the Twin (0.9 or more); the whole does "
           "not.";
  }
  if (word == "UNTRUSTED_MARKER_VISUAL_MISMATCH") {
    return "the watermark of this Twin was read, but the picture does not look like the Twin, so "
           "the mark alone is not trusted.";
  }
  if (word == "INCONCLUSIVE") {
    return "no registered Twin is similar enough; the Twin named is only the closest one.";
  }
  if (word == "UNVERIFIED") {
    return "no registered Twin could take part: none of this media type, or none whose signed "
           "records check out.";
  }
  if (word == "UNAVAILABLE") return "there was no file at the chosen path.";
  if (word == "score") {
    return "how alike the whole pictures look, from 0 to 1; 0.85 or more counts as alike.";
  }
  if (word == "regional_score") {
    return "how alike the best-matching part looks, from 0 to 1; 0.9 or more counts.";
  }
  // Region names are tried last. For "center" this gives "the window of the picture that matched
  // best: the middle 60 % of the width and height."
  for (const auto& [name, meaning] : kRegions) {
    if (word == name) return "the window of the picture that matched best: " + std::string(meaning) + ".";
  }
  return {};
}

// Each early return leaves the fields it does not set at their defaults. The statuses tested first
// apply to pictures and videos alike, so they must come before the test for frame counts.
VerdictWords describe_verdict(const Json& record, const std::optional<Comparison>& comparison) {
  VerdictWords words;
  // Nothing can be looked up in a record that is not an object, so it gets neutral words, no
  // glossary and no export.
  if (!record.is_object()) {
    words.headline = "Verdict";
    words.explanation = "See the verdict record below.";
    words.export_refusal = "No evidence to export for this verdict.";
    return words;
  }
  const std::string status = text_of(record, "status");
  if (status == "UNAVAILABLE") {
    words.kind = Kind::FileMissing;
    words.headline = "File not found";
    words.explanation = "There is no file at the chosen path any more, so nothing was checked.";
    words.export_refusal = "No evidence to export: the file was not there.";
    add_term(words, status);
    return words;
  }
  if (status == "UNVERIFIED") {
    words.kind = Kind::NoCandidate;
    words.headline = "No registered Twin to compare with";
    words.explanation = "None of your Twins could take part: there are none of this file's media "
                        "type, or their signed records did not check out against the service's "
                        "key and your account.";
    words.export_refusal = "No evidence to export: no registered Twin took part.";
    add_term(words, status);
    return words;
  }
  // Equal bytes need no further comparison, so scores, integrity and the full-resolution
  // comparison are not consulted.
  if (status == "REGISTERED_TWIN_INTACT") {
    words.kind = Kind::TwinUnchanged;
    words.tone = Tone::Good;
    words.about_a_twin = true;
    words.evidence_export = true;
    words.headline = "Your registered Twin, unchanged";
    words.explanation = "This file is byte for byte the Twin you protected and registered; its "
                        "signed manifest and the service's receipt check out.";
    add_term(words, status);
    return words;
  }
  // The presence of the member marks a video, whatever its value; missing or mistyped counts then
  // read as 0. The full-resolution comparison plays no part here.
  if (record.find("matched_frames") != nullptr) {  // a video comparison
    const double score = number_of(record, "score").value_or(0.0);
    const auto matched = static_cast<int>(number_of(record, "matched_frames").value_or(0));
    const auto ordered =
        static_cast<int>(number_of(record, "temporally_ordered_matches").value_or(0));
    const auto frames = static_cast<int>(number_of(record, "reference_frames").value_or(0));
    add_term(words, status);
    // Added directly with its own meaning, since the one explain_term gives for "score" speaks of
    // whole pictures, not of an average over frames.
    words.terms.push_back({"score", "how alike the sampled frames look on average, from 0 to 1; "
                                    "0.85 or more counts as alike."});
    // Shared by both outcomes, for example "9 of 12 sampled frames match, 8 of them in order".
    const std::string counts = std::to_string(matched) + " of " + std::to_string(frames) +
                               " sampled frames match, " + std::to_string(ordered) +
                               " of them in order";
    if (status == "VISUAL SIMILARITY") {
      words.kind = Kind::VideoMatch;
      words.tone = Tone::Related;
      words.about_a_twin = true;
      words.evidence_export = true;
      words.headline = "Looks like your video";
      words.explanation = "Frames sampled from this video look like those of your video Twin (" +
                          counts + "). Sampled frames show resemblance, not every frame.";
    } else {
      // Any other status on a video record is treated as no match, and export is refused.
      words.kind = Kind::NotYours;
      words.export_refusal = kNoExportNoMatch;
      words.headline = "Not one of your videos";
      words.explanation = "No registered video Twin matches this video.";
      const std::string twin_id = text_of(record, "twin_id");
      if (!twin_id.empty()) {
        words.details.push_back("Closest of your video Twins: " + twin_id + " (" + counts +
                                "; frames " + score_words(score) + ").");
      }
    }
    return words;
  }
  describe_image(record, comparison, words);
  return words;
}

}  // namespace lumitra::verdict_words
