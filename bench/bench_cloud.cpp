// The cloud client against the development service on loopback (in this process, over real
// sockets), with a realistic image manifest (fingerprints, integrity record and regional
// fingerprints of a 1600 x 1200 photo-like Twin).
//
//   register: one registration round trip, beside its floor measured in the same run: an
//     authenticated round trip that does nothing (GET /v1/account) plus the cryptography and
//     JSON work a registration cannot avoid (the service checks the manifest signature and
//     hashes it, signs the receipt; the client writes the manifest, parses and checks the
//     receipt).
//   recover: all of 1,000 registrations (40 pages), beside its floor: 40 empty round trips plus
//     parsing the 40 pages and checking 1,000 receipts.
//
// Usage: bench_cloud [registrations-to-time]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "client/cloud.hpp"
#include "client/http_curl.hpp"
#include "core/evidence/fingerprint.hpp"
#include "core/evidence/integrity.hpp"
#include "core/evidence/regions.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/hashing.hpp"
#include "core/registry/manifest.hpp"
#include "devservice.hpp"
#include "support/images.hpp"

using namespace lumitra;
using lumitra::bench::median_ms;
namespace fs = std::filesystem;

namespace {

std::string twin_id(unsigned n) {
  char text[32];
  std::snprintf(text, sizeof text, "LM-%08X4D2E8F0A1B2C", n);
  return text;
}

Json realistic_manifest(const Ed25519KeyPair& user) {
  RgbImage twin = test::photo_like(1600, 1200, 7);
  Json manifest = unsigned_manifest(twin_id(0), std::string(64, 'a'), fingerprints(twin),
                                    user.public_key, JsonObject{{"AI_USE", "DENY"}, {"FACE_SWAP", "DENY"},
                                                                {"IDENTITY_EDIT", "DENY"}, {"TRAINING", "DENY"}},
                                    create_integrity_record(twin));
  JsonObject& m = manifest.as_object();
  m.set("media_type", "image");
  m.set("source_name", "IMG_2041 family picnic.jpeg");
  m.set("original_file_sha256", std::string(64, 'b'));
  m.set("twin_sha256", std::string(64, 'c'));
  m.set("twin_extension", ".jpg");
  m.set("watermark_embedded", true);
  m.set("watermark_scheme", "Lumitra-DCT-v5-independent-ID");
  m.set("twin_fingerprint", fingerprints(twin));
  m.set("regional_fingerprints", regional_fingerprints(twin));
  return manifest;
}

Json with_twin(Json manifest, unsigned n, const Ed25519PrivateKey& key) {
  manifest.as_object().set("twin_id", twin_id(n));
  return sign_manifest(manifest, key);
}

}  // namespace

int main(int argc, char** argv) {
  int timed = argc > 1 ? std::atoi(argv[1]) : 50;
  const int total = 1000;
  if (timed < 1 || timed > total) timed = 50;

  char pattern[] = "/tmp/lumitra-bench-cloud-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  fs::path dir = pattern;
  std::mutex mail_mutex;
  std::string token_line;
  devservice::Options options;
  options.data_dir = dir / "service";
  options.port = 0;
  options.mailbox = [&](const std::string& line) {
    std::lock_guard lock(mail_mutex);
    token_line = line;
  };
  devservice::Service service(options);
  std::thread server([&] { service.run(); });

  CloudClient client(EndpointPolicy{false, service.url(), service.public_key()}, service.url(), "",
                     service.public_key());
  client.signup("bench@example.com", "bench password");
  std::string token = token_line.substr(token_line.rfind(' ') + 1);
  client.confirm_email(token);
  client.login("bench@example.com", "bench password");
  client.account();

  Ed25519KeyPair user = generate_ed25519_keypair();
  Json base = realistic_manifest(user);
  std::vector<Json> manifests;
  for (int i = 0; i < total; ++i) manifests.push_back(with_twin(base, static_cast<unsigned>(i), user.private_key));
  std::size_t manifest_bytes = write_json(manifests[0], JsonFormat::canonical()).size();

  // --- register ---
  int next = 0;
  double empty_trip = median_ms(51, [&] { client.account(); });
  double register_ms = median_ms(timed, [&] { client.register_manifest(manifests[next++]); });
  const Json& sample = manifests[next];
  Json sample_receipt = client.register_manifest(manifests[next++]);
  auto server_key = generate_ed25519_keypair();
  double unavoidable = median_ms(51, [&] {
    const Json& m = sample;
    std::string body = write_json(Json(JsonObject{{"manifest", m}}), JsonFormat::one_line());
    Json parsed = parse_json(body);  // the service reads the body
    (void)verify_manifest(parsed.at("manifest"));
    std::string digest = canonical_json_hash(parsed.at("manifest"));
    (void)sign(server_key.private_key, canonical_json_bytes(sample_receipt));
    (void)client.verify_receipt(m, sample_receipt);
  });
  double register_floor = empty_trip + unavoidable;

  // --- recover 1,000 ---
  while (next < total) client.register_manifest(manifests[next++]);
  // Where the time goes: one page as the service answers it, without the client's checks.
  CurlSession raw;
  HttpRequest page_request;
  page_request.url = service.url() + "/v1/recovery?offset=500&limit=25";
  page_request.headers = {{"Authorization", "Bearer " + client.token()}};
  double page_fetch = median_ms(11, [&] { (void)raw.send(page_request); });
  std::size_t recovered = 0;
  double recover_ms = median_ms(3, [&] { recovered = client.recover().size(); });
  // The floor's parts: one page's text (25 items), parsed; each item's receipt checked.
  std::string page_text;
  {
    JsonArray items;
    for (int i = 0; i < 25; ++i) {
      items.push_back(JsonObject{{"twin_id", twin_id(i)}, {"manifest", sample}, {"receipt", sample_receipt}});
    }
    page_text = write_json(Json(JsonObject{{"registrations", items}, {"next_offset", 25}}), JsonFormat::canonical());
  }
  double parse_page = median_ms(11, [&] { (void)parse_json(page_text); });
  double check_receipt = median_ms(201, [&] { (void)client.verify_receipt(sample, sample_receipt); });
  double recover_floor = 40 * (empty_trip + parse_page) + total * check_receipt;

  std::printf("cloud client against lumitra-devservice on loopback (HTTP, one process)\n");
  std::printf("manifest: %zu bytes of canonical JSON; recovery page of 25: %zu bytes\n", manifest_bytes,
              page_text.size());
  std::printf("\nregister (median of %d)        %8.2f ms\n", timed, register_ms);
  std::printf("  floor                         %8.2f ms  = empty round trip %.2f + signatures/hashes/JSON %.2f\n",
              register_floor, empty_trip, unavoidable);
  std::printf("  ratio                         %8.2f x floor\n", register_ms / register_floor);
  std::printf("\nrecover %zu registrations       %8.1f ms  (%.3f ms per registration)\n", recovered, recover_ms,
              recover_ms / static_cast<double>(recovered));
  std::printf("  floor                         %8.1f ms  = 40 x (round trip %.2f + page parse %.2f) + 1000 x receipt check %.3f\n",
              recover_floor, empty_trip, parse_page, check_receipt);
  std::printf("  ratio                         %8.2f x floor\n", recover_ms / recover_floor);
  std::printf("  one page fetched without the client's checks: %.2f ms (x 40 = %.1f ms)\n", page_fetch,
              40 * page_fetch);

  client.logout();
  service.stop();
  server.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return recovered == static_cast<std::size_t>(total) ? 0 : 1;
}
