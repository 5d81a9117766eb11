// The differential behind ignoring featureless content: every verdict judgement of pictures
// with content stays as it was, and only judgements on featureless content change.
//
// 60 photo-like Twins of varied sizes (ten with a flat sky or wall over a large part), the
// JPEG pictures Debian packages installed on this machine, and for each Twin seven copies
// (quality 75 and 90, half size, a 60 % crop, 10 % off the borders, a 256-pixel paste, brighter)
// are judged against all Twins as the verifier judges (whole picture and windows, best by tier
// then strength, no watermark) twice: with plain record similarity, as before, and with
// visual_similarity, which gives featureless records no similarity. So are 20 unrelated
// pictures and 6 featureless ones (white, grey, black, faint noise). Prints the judgements that
// differ. Not a test: it takes a minute or two. Usage: bench_featureless

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/evidence/fingerprint.hpp"
#include "core/evidence/regions.hpp"
#include "core/foundation/errors.hpp"
#include "core/media/image.hpp"
#include "core/verification/asset_verifier.hpp"
#include "support/images.hpp"

using namespace lumitra;
namespace fs = std::filesystem;
namespace vf = lumitra::verification;

namespace {

// The two records come from the same picture: whole covers all of it, and regions is an object
// from window name to that window's record, which regional walks entry by entry.
struct Twin {
  std::string name;
  Json whole;
  Json regions;
};

// The defaulted equality compares every field, doubles exactly, so a score or region that moves
// counts as a change even when status and Twin stay. The defaults survive only an empty Twin list,
// which main never passes: it always has its 60 generated pictures.
struct Judgement {
  std::string status = "UNVERIFIED";
  int twin = -1;
  double global = 0.0;
  double local = 0.0;
  std::string region;
  bool operator==(const Judgement&) const = default;
};

using Compare = double (*)(const Json&, const Json&);

// The regional comparison, written out plainly with the record comparison given.
std::pair<double, std::string> regional(const Twin& twin, const RegionalCandidate& c, Compare cmp) {
  std::optional<double> best;
  std::string name;
  for (const auto& [window, stored] : twin.regions.as_object()) {
    // On equal scores the greater name wins, so the result does not depend on the order in which
    // the object yields its windows.
    const double s = cmp(stored, c.whole);
    if (!best || s > *best || (s == *best && window > name)) best = s, name = window;
  }
  // A Twin without stored windows scores 0 here, and the reverse direction is not tried either.
  if (!best) return {0.0, ""};
  // Candidate windows pair with REGIONS by index. Only a strictly higher score replaces the best,
  // so a tie keeps the stored window found above.
  for (std::size_t i = 0; i < c.windows.size(); ++i) {
    const double s = cmp(twin.whole, c.windows[i]);
    if (s > *best) best = s, name = std::string(REGIONS[i].name);
  }
  // Rounded to four decimals before judging: 0.87654 becomes 0.8765.
  return {std::round(*best * 10000) / 10000, name};
}

Judgement judge(const std::vector<Twin>& twins, const RgbImage& picture, Compare cmp) {
  // Prepared once per call and reused for every Twin, since it depends on the picture alone.
  const RegionalCandidate c = prepare_regional_candidate(to_luma(picture), 2);
  Judgement kept;
  vf::ImageJudgement kept_judgement;
  for (std::size_t i = 0; i < twins.size(); ++i) {
    const double global = cmp(twins[i].whole, c.whole);
    const auto [local, region] = regional(twins[i], c, cmp);
    const vf::ImageJudgement j = vf::_judge_image(global, local, false);
    // The first Twin is kept unconditionally; a later one replaces it only when _outranks says so.
    // kept and kept_judgement must change together, or the next comparison would use the wrong
    // rival.
    if (kept.twin >= 0 && !vf::_outranks(j, kept_judgement)) continue;
    kept = Judgement{j.status, static_cast<int>(i), global, local, region};
    kept_judgement = j;
  }
  return kept;
}

// Paints one colour from 10 % to 70 % of the height and up to 90 % of the width; the left edge
// starts at 5 to 13 % depending on the seed. For an 805 x 595 picture with seed 5, that is columns
// 40 to 723 and rows 59 to 415, about half the picture.
RgbImage flat_area(RgbImage picture, std::uint64_t seed) {
  const int w = picture.width, h = picture.height;
  const int x0 = static_cast<int>(w * (0.05 + 0.02 * (seed % 5))), y0 = h / 10;
  for (int y = y0; y < h * 7 / 10; ++y) {
    for (int x = x0; x < w * 9 / 10; ++x) {
      std::uint8_t* p = picture.row(y) + 3 * x;
      p[0] = 200, p[1] = 220, p[2] = 240;
    }
  }
  return picture;
}

}  // namespace

int main() {
  init_image_library();
  std::vector<RgbImage> originals;
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    // The cycles of 9 widths and 7 heights share no factor, so sizes would repeat only after 63
    // pictures and all 60 differ.
    const int w = 320 + 97 * (i % 9), h = 240 + 71 * (i % 7);
    RgbImage p = i % 6 == 5 ? flat_area(test::photo_like(w, h, 600 + i), i)
                            : test::photo_like(w, h, 600 + i);
    originals.push_back(std::move(p));
    names.push_back("photo " + std::to_string(i) + (i % 6 == 5 ? " (flat area)" : ""));
  }
  std::error_code ec;
  // The error_code overloads report a failure through ec instead of throwing, so a missing or
  // unreadable directory tree ends the scan and the run goes on with the pictures found so far.
  for (auto it = fs::recursive_directory_iterator("/usr/share", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string ext = it->path().extension().string();
    if (ext != ".jpg" && ext != ".jpeg" && ext != ".JPG") continue;
    try {
      // A file that cannot be decoded throws and is skipped; names grows only after originals,
      // keeping their indexes aligned.
      RgbImage p = decode_image(it->path());
      if (p.width < 64 || p.height < 64) continue;
      originals.push_back(std::move(p));
      names.push_back(it->path().string());
    } catch (const std::exception&) {
    }
  }
  std::vector<Twin> twins;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    twins.push_back({names[i], fingerprints(originals[i]), regional_fingerprints(originals[i])});
  }
  std::printf("%zu Twins (%zu from installed packages)\n", twins.size(), twins.size() - 60);

  struct Candidate {
    std::string what;
    RgbImage picture;
    bool featureless;
  };
  int judged = 0, changed_content = 0, changed_content_status = 0, changed_featureless = 0, featureless_matches_before = 0,
      featureless_matches_now = 0;
  const auto run = [&](const Candidate& c) {
    const Judgement before = judge(twins, c.picture, &similarity);
    const Judgement now = judge(twins, c.picture, &visual_similarity);
    ++judged;
    // Any status but INCONCLUSIVE counts as a match.
    const bool match_before = before.status != "INCONCLUSIVE";
    const bool match_now = now.status != "INCONCLUSIVE";
    // Counted before the early return below, so a featureless picture judged the same both times
    // still enters both totals.
    if (c.featureless) featureless_matches_before += match_before, featureless_matches_now += match_now;
    if (before == now) return;
    (c.featureless ? changed_featureless : changed_content) += 1;
    // Separates a different outcome from a mere shift in scores or region.
    if (!c.featureless && (before.status != now.status || before.twin != now.twin)) {
      ++changed_content_status;
    }
    std::printf("  %-40s %s %.4f/%.4f %s (%s) -> %s %.4f/%.4f %s (%s)\n", c.what.c_str(),
                before.status.c_str(), before.global, before.local, before.region.c_str(),
                before.twin >= 0 ? twins[before.twin].name.c_str() : "-", now.status.c_str(),
                now.global, now.local, now.region.c_str(),
                now.twin >= 0 ? twins[now.twin].name.c_str() : "-");
  };
  for (std::size_t i = 0; i < originals.size(); ++i) {
    const RgbImage& o = originals[i];
    const std::string n = names[i];
    RgbImage pasted = o;
    // Half of each dimension at most, placed a quarter of the way in, so the paste always fits: a
    // 320 x 240 picture gets a 120-pixel square at (80, 60).
    const int side = std::min({256, o.width / 2, o.height / 2});
    const RgbImage other = test::photo_like(side, side, 9000 + i);
    for (int r = 0; r < side; ++r) {
      std::copy_n(other.row(r), 3 * side, pasted.row(o.height / 4 + r) + 3 * (o.width / 4));
    }
    RgbImage brighter = o;
    // The sum is an int and is capped before narrowing; otherwise 250 + 12 would wrap to 6.
    for (std::uint8_t& v : brighter.pixels) v = static_cast<std::uint8_t>(std::min(255, v + 12));
    // The crop copy depends on the order of REGIONS, as its box is taken by index.
    const PixelBox centre = region_box(o.width, o.height, REGIONS[4]);
    const Candidate copies[] = {
        {n + " q75", decode_image(encode_jpeg(o, 75)), false},
        {n + " q90", decode_image(encode_jpeg(o, 90)), false},
        {n + " half size", resize_lanczos(o, std::max(1, o.width / 2), std::max(1, o.height / 2)), false},
        {n + " 60 % crop", crop(o, centre.left, centre.top, centre.right, centre.bottom), false},
        {n + " borders off", crop(o, o.width / 10, o.height / 10, o.width * 9 / 10, o.height * 9 / 10), false},
        {n + " paste", decode_image(encode_jpeg(pasted, 90)), false},
        {n + " brighter", decode_image(encode_jpeg(brighter, 85)), false},
    };
    for (const Candidate& c : copies) run(c);
  }
  for (int i = 0; i < 20; ++i) {
    // These seeds lie outside the 600 to 659 used for the generated Twins.
    run({"unrelated " + std::to_string(i), decode_image(encode_jpeg(test::photo_like(800, 600, 7000 + i), 85)), false});
  }
  RgbImage faint = test::uniform_image(1280, 1024, 200, 200, 200);
  const Bytes noise = test::random_bytes(faint.pixels.size(), 3);
  for (std::size_t k = 0; k < faint.pixels.size(); ++k) {
    // Noise modulo 5, less 2, gives -2 to 2, so samples stay within 198 to 202 and cannot wrap.
    faint.pixels[k] = static_cast<std::uint8_t>(faint.pixels[k] + noise[k] % 5 - 2);
  }
  // The summary prints "of 6" as fixed text, so it must change with the length of this list.
  const Candidate blank[] = {
      {"white 1280x1024", decode_image(encode_jpeg(test::uniform_image(1280, 1024, 255, 255, 255), 90)), true},
      {"grey 800x600", test::uniform_image(800, 600, 128, 128, 128), true},
      {"black 640x480", test::uniform_image(640, 480, 0, 0, 0), true},
      {"sky colour 1024x768", test::uniform_image(1024, 768, 200, 220, 240), true},
      {"faint noise on grey", faint, true},
      {"faint noise on grey, q75", decode_image(encode_jpeg(faint, 75)), true},
  };
  for (const Candidate& c : blank) run(c);

  // Seven copies per Twin plus 26 others: 446 pictures when no installed picture is found.
  std::printf("\njudged %d pictures against %zu Twins\n", judged, twins.size());
  std::printf("judgements changed on pictures with content: %d (status or Twin: %d; the others\n"
              "  only lose the score of a featureless window of their Twin)\n",
              changed_content, changed_content_status);
  std::printf("judgements changed on featureless pictures:  %d\n", changed_featureless);
  std::printf("featureless pictures judged a match: before %d of 6, now %d of 6\n",
              featureless_matches_before, featureless_matches_now);
  return 0;
}
