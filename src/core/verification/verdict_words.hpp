#pragma once
// A verdict record in plain words for the person who asked: what the file is to them (their
// Twin unchanged, their photo re-encoded, edited, cropped, or not one of theirs), how sure the
// program is, and what each technical word of the record means. Pure functions over the record
// and, when it ran, the full-resolution comparison; the record itself is never changed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"

namespace lumitra::verdict_words {

enum class Kind {
  FileMissing,        // UNAVAILABLE: nothing at the path
  NoCandidate,        // UNVERIFIED: no registered Twin took part
  TwinUnchanged,      // exact bytes, or the Twin's exact pixels in another file
  Reencoded,          // the user's photo saved again, resized or converted; no local edit found
  EditedHere,         // the user's photo with areas that differ beyond re-encoding
  ChangedThroughout,  // looks like the user's photo, but changed everywhere (colours, a filter)
  PartOf,             // a part matches: a crop, or the Twin inside a larger picture
  MarkerMismatch,     // carries a Twin's watermark but does not look like it
  NotYours,           // no registered Twin matches
  VideoMatch,         // sampled frames match a video Twin, in order
  Unknown,            // a record this module does not know
};

// The colour family a verdict is shown in.
enum class Tone { Good, Related, Alert, Caution, Neutral };

// What the full-resolution comparison of the file with the Twin file found, when it ran.
struct Comparison {
  bool compared = false;            // false: the sizes differ, nothing was compared
  bool differs_throughout = false;  // too much differs for an outline: another picture
  int regions = 0;                  // regions that differ beyond re-encoding
};

struct Term {
  std::string word;     // as the record writes it
  std::string meaning;  // in plain words
};

struct VerdictWords {
  Kind kind = Kind::Unknown;
  Tone tone = Tone::Neutral;
  std::string headline;               // "Your registered Twin, unchanged"
  std::string explanation;            // a sentence or two under it
  std::vector<std::string> details;   // secondary facts (the closest Twin, what was compared)
  std::vector<Term> terms;            // the technical words of this record, explained
  bool about_a_twin = false;          // the named Twin is the user's match (not merely closest)
  bool show_changes = false;          // changed areas may be tinted and outlined
  bool evidence_export = false;       // an evidence bundle may be made
  std::string export_refusal;         // why not, when it may not
};

// More than half of the coarse analysis's blocks changed (or more than half its cells changed
// strongly): a different picture, or one changed throughout, not a local edit.
bool mostly_changed(const Json& integrity);

// The plain words of `record`; `comparison` is the full-resolution comparison with the Twin
// file when one ran. Never throws for a record of unexpected shape (it becomes Kind::Unknown or
// loses the details it cannot read).
VerdictWords describe_verdict(const Json& record,
                              const std::optional<Comparison>& comparison = std::nullopt);

// The meaning of one technical word of a verdict record ("WATERMARK_IDENTITY_CORROBORATED",
// "TAMPERED", "center85", "score", …); empty for a word it does not know. `in_integrity` picks
// the integrity analysis's sense of a word both use ("UNAVAILABLE").
std::string explain_term(std::string_view word, bool in_integrity = false);

// A score as a person reads it: "0.73 of 1".
std::string score_words(double score);

// The signer of a manifest as a person can compare it: the first 128 bits of the SHA-256 of
// the raw public key ("public_key", URL-safe base64) as 8 groups of 4 upper-case hex digits.
// Empty when the key text is not a 32-byte key.
std::string key_fingerprint(std::string_view public_key);

// A manifest's "created_utc" ("2026-12-15T15:32:10Z") as "15 Dec 2026, 15:32 UTC"; anything
// else is returned unchanged.
std::string date_words(std::string_view utc);

}  // namespace lumitra::verdict_words
