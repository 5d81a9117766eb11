// JSON reading and writing of real manifests (the manifest protect writes for a photo: the
// fingerprints, the integrity record, the regional fingerprints), each beside its floor
// measured in the same run:
//   parse of the manifest file text  against a plain scan of the same bytes (every byte read
//                                    and compared once, as the parser must at least do);
//   canonical and file forms written against the same plain scan of the bytes they produce
//                                    (the writer must look at every byte of every text); a
//                                    memcpy of those bytes is printed beside it for scale.
// Also a text-heavy document (long member values with some escapes and non-ASCII), where
// copying runs of plain characters matters most.
//
// Usage: bench_json [repetitions]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/evidence/fingerprint.hpp"
#include "core/evidence/integrity.hpp"
#include "core/evidence/regions.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/media/image.hpp"
#include "core/registry/manifest.hpp"
#include "support/images.hpp"

using namespace lumitra;
using lumitra::bench::median_ms;

namespace {

volatile std::size_t sink;

// Reads every byte once and counts the ones a JSON reader must stop at.
void scan_floor(const std::string& text) {
  std::size_t stops = 0;
  for (const char c : text) stops += (c == '"') | (c == '\\') | (c == ',');
  sink = stops;
}

void copy_floor(const std::string& text, std::string& into) {
  into.resize(text.size());
  std::memcpy(into.data(), text.data(), text.size());
  sink = static_cast<unsigned char>(into[into.size() / 2]);
}

Json photo_manifest() {
  init_image_library();
  const RgbImage image = test::photo_like(1024, 768, 7);
  const Ed25519KeyPair key = generate_ed25519_keypair();
  JsonObject manifest = unsigned_manifest("LM-3F2A9C4E1B7D4A8C9E0F", std::string(64, 'c'),
                                          fingerprints(image), key.public_key,
                                          default_usage_policy(), create_integrity_record(image))
                            .as_object();
  manifest.set("media_type", "image");
  manifest.set("source_name", "Sommerfest am Fluss \xE2\x80\x93 Bl\xC3\xBCte.jpg");
  manifest.set("original_file_sha256", std::string(64, 'e'));
  manifest.set("twin_sha256", std::string(64, 'f'));
  manifest.set("twin_extension", ".jpg");
  manifest.set("watermark_embedded", true);
  manifest.set("watermark_scheme", "Lumitra-DCT-v5-independent-ID");
  manifest.set("twin_fingerprint", fingerprints(image));
  manifest.set("regional_fingerprints", regional_fingerprints(image));
  return sign_manifest(Json(std::move(manifest)), key.private_key);
}

Json text_document() {
  std::mt19937_64 random(11);
  JsonObject notes;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int k = 0; k < 400; ++k) {
      const auto r = random() % 100;
      if (r == 0) text += "\n";
      else if (r == 1) text += "\"";
      else if (r == 2) text += "\xC3\xA9";
      else text += static_cast<char>('a' + random() % 26);
    }
    notes.set("note_" + std::to_string(i), text);
  }
  return Json(std::move(notes));
}

void row(const char* what, double ms, double floor, std::size_t bytes) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("  %-34s %9.4f ms %8.1f MiB/s   floor %9.4f ms %8.1f MiB/s   x %5.2f\n", what, ms,
              mib / (ms / 1000.0), floor, mib / (floor / 1000.0), ms / floor);
}

void bench_document(const char* name, const Json& document, int repetitions, int inner) {
  const std::string file_text = write_json(document, JsonFormat::manifest_file());
  const std::string canonical = write_json(document, JsonFormat::canonical());
  std::printf("%s: file form %zu bytes, canonical form %zu bytes (times per document, median "
              "of %d runs of %d)\n",
              name, file_text.size(), canonical.size(), repetitions, inner);
  std::string copy;
  auto per = [inner](double ms) { return ms / inner; };

  const double parse_file = per(median_ms(repetitions, [&] {
    for (int i = 0; i < inner; ++i) sink = parse_json(file_text).as_object().size();
  }));
  const double scan_file = per(median_ms(repetitions, [&] {
    for (int i = 0; i < inner; ++i) scan_floor(file_text);
  }));
  row("parse file form / plain scan", parse_file, scan_file, file_text.size());

  const double parse_canonical = per(median_ms(repetitions, [&] {
    for (int i = 0; i < inner; ++i) sink = parse_json(canonical).as_object().size();
  }));
  const double scan_canonical = per(median_ms(repetitions, [&] {
    for (int i = 0; i < inner; ++i) scan_floor(canonical);
  }));
  row("parse canonical form / plain scan", parse_canonical, scan_canonical, canonical.size());

  const double write_canonical = per(median_ms(repetitions, [&] {
    for (int i = 0; i < inner; ++i) sink = write_json(document, JsonFormat::canonical()).size();
  }));
  const double copy_canonical = per(median_ms(repetitions, [&] {
    for (int i = 0; i < inner; ++i) copy_floor(canonical, copy);
  }));
  row("write canonical form / plain scan", write_canonical, scan_canonical, canonical.size());

  const double write_file = per(median_ms(repetitions, [&] {
    for (int i = 0; i < inner; ++i) sink = write_json(document, JsonFormat::manifest_file()).size();
  }));
  const double copy_file = per(median_ms(repetitions, [&] {
    for (int i = 0; i < inner; ++i) copy_floor(file_text, copy);
  }));
  row("write file form / plain scan", write_file, scan_file, file_text.size());
  std::printf("  (memcpy of the bytes: file form %.4f ms, canonical form %.4f ms)\n", copy_file,
              copy_canonical);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  bench_document("photo manifest", photo_manifest(), repetitions, 200);
  std::printf("\n");
  bench_document("text-heavy document", text_document(), repetitions, 50);
  return 0;
}
