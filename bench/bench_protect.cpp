// Twin creation and verification, each figure beside its floor measured in the same run.
//
// 1. protect of a 24-megapixel photo-like JPEG against the development service (in this
//    process). Key derivation and the network (account refresh, registration) are printed
//    apart and not counted. Floor: decode the source + one Lanczos reduction to 4096 + one JPEG
//    encode at quality 95 + decode that JPEG. Goal: <= 1.15 x floor. The
//    preparation alone (decode + reduction to 4096) is also printed both ways: decoded whole
//    and then reduced, and reduced beside the decoding as protect does it.
// 2. Peak resident memory of protect of a 40-megapixel source in a fresh process. Floor: its
//    decoded raster, 3 bytes a pixel. Goal: <= 2.5 x.
// 3. verify_asset of a re-encoded 4096 x 3072 Twin, and of an unmarked photo of that size,
//    against 100, 1,000 and 10,000 registered image Twins. Floor: decode + fingerprint + marker
//    read of the file. Goals: per registered Twin <= 1 ms (re-encoded Twin) and <= 3 ms
//    (unmarked photo), growing linearly. The registrations are written straight into the
//    registry: manifests signed with a test key, receipts signed with a test server key that the
//    verifying client pins, so every check of verify_asset runs on every row.
//
// Usage: bench_protect [repetitions [protect|memory|verify|verify-scale [largest]]]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "client/cloud.hpp"
#include "config.hpp"
#include "core/evidence/fingerprint.hpp"
#include "core/evidence/regions.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/media/image.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"
#include "core/verification/asset_verifier.hpp"
#include "core/watermark/permutation.hpp"
#include "core/watermark/watermark.hpp"
#include "core/watermark/watermark_reader.hpp"
#include "support/dev_cloud.hpp"
#include "support/images.hpp"
#include "support/support.hpp"

namespace lumitra {
// Times the steps of protect through its test seam.
struct RegistryTestSeam {
  // Replaces the hook that the registry calls as protect reaches its steps; nullptr takes it away.
  // Whatever the hook captures by reference must live until it is replaced.
  static void on_step(Registry& registry, std::function<void(ProtectStep, std::string_view)> hook) {
    registry.step_hook_ = std::move(hook);
  }
};
}  // namespace lumitra

using namespace lumitra;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using bench::median_ms;

namespace {

// Shared by the parent and its child processes: the parent makes the key file under this password,
// and the child that runs protect must open it with the same one.
constexpr const char* kPassword = "bench signing pass";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// On Linux ru_maxrss is in KiB and is the high-water mark of the whole process life. It does not
// fall when memory is freed, so a figure for one piece of work needs a process of its own.
long peak_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Memory resident at this moment, in KiB, unlike the peak above. The number follows the 6
// characters of "VmRSS:", and atol skips the blanks before it. Gives -1 when no such line is
// found.
long current_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Takes a copy, so the caller's order of runs is kept. The list must not be empty. For an even
// count this is the upper of the two middle values: with 4 runs, index 2, the third smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---- 1. protect of a 24-megapixel photo ---------------------------------------------------

struct ProtectTiming {
  // All times are in milliseconds. The network and key times are also part of the total, and have
  // to be subtracted to get the figure that is compared with the floor.
  double total = 0, network = 0, keys = 0;
  std::map<ProtectStep, double> steps;  // from the step's start to the next one's
};

// Runs protect once with a hook that notes when each step starts. A step lasts until the next
// mark, and the last one until protect returns. Marks at 0, 5 and 300 ms with the end at 310 ms
// give steps of 5, 295 and 10 ms.
ProtectTiming timed_protect(Registry& registry, const fs::path& source, CloudClient& client) {
  std::vector<std::pair<ProtectStep, Clock::time_point>> marks;
  RegistryTestSeam::on_step(registry, [&](ProtectStep step, std::string_view) {
    marks.emplace_back(step, Clock::now());
  });
  const auto start = Clock::now();
  registry.protect(source, kPassword, &client);
  const auto end = Clock::now();
  // The hook holds a reference to the local list of marks, so it has to be removed before this
  // function returns; a later protect would otherwise write to a list that is gone.
  RegistryTestSeam::on_step(registry, nullptr);
  ProtectTiming timing;
  timing.total = std::chrono::duration<double, std::milli>(end - start).count();
  // Expects each step to be announced once per protect, since a step's time is assigned and not
  // added up.
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const auto next = i + 1 < marks.size() ? marks[i + 1].second : end;
    timing.steps[marks[i].first] = std::chrono::duration<double, std::milli>(next - marks[i].second).count();
  }
  // The index operator enters a step that was not announced with a time of 0, so these sums work
  // without checking which steps occurred.
  timing.network = timing.steps[ProtectStep::Account] + timing.steps[ProtectStep::Register];
  timing.keys = timing.steps[ProtectStep::Keys];
  return timing;
}

// There is no default case, so a compiler that checks switches over enums can point out a step
// added later without a label here.
const char* step_name(ProtectStep step) {
  switch (step) {
    case ProtectStep::Account: return "account refresh (network)";
    case ProtectStep::Keys: return "signing key: scrypt (not counted)";
    case ProtectStep::Media: return "open, header, decode, reduce, commitment, fingerprint";
    case ProtectStep::Embed: return "watermark payload and embedding";
    case ProtectStep::SaveTwin: return "JPEG encode q95, write, sync";
    case ProtectStep::TwinEvidence: return "decode Twin, integrity, regions, fingerprint, digest";
    case ProtectStep::VideoCopy: return "video copy";
    case ProtectStep::VideoCommitment: return "video digest";
    case ProtectStep::Manifest: return "source digest, manifest, signature";
    case ProtectStep::ManifestFile: return "manifest file write and sync";
    case ProtectStep::Register: return "registration and receipt checks (network)";
    case ProtectStep::Insert: return "registry row";
  }
  return "?";
}

void bench_protect_24mp(test::DevCloud& cloud, int repetitions, const fs::path& work) {
  std::printf("== protect, 24-megapixel photo-like JPEG (6000 x 4000, quality 90)\n");
  const fs::path source = work / "photo24.jpg";
  // The photo is generated from a fixed seed, and 6000 x 4000 gives the 24 million pixels of the
  // heading.
  test::write_bytes(source, encode_jpeg(test::photo_like(6000, 4000, 2024), 90));
  test::SignedInClient alice = cloud.sign_up("bench24@example.com");

  // The floor, each piece once per repetition.
  std::vector<double> floor_times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    // This follows the path that protect cannot avoid: read the source, bring it to size, encode
    // the Twin, and decode the saved form again.
    RgbImage decoded = decode_image(source, true);
    // The longer side goes to 4096 and the other follows the shape: 4000 x 4096 / 6000 = 2730.67,
    // rounded to 2731. The same size is used in the comparison of preparations, so the work is
    // equal.
    const RgbImage reduced = resize_lanczos(decoded, 4096, 2731);
    // Gives up the full raster, 6000 x 4000 x 3 = 72,000,000 bytes, before encoding, so that the
    // floor does not carry it through the remaining steps.
    decoded = RgbImage();
    const Bytes jpeg = encode_jpeg(reduced, 95, JpegChroma::LibraryDefault);
    const RgbImage again = decode_image(jpeg);
    floor_times.push_back(ms_since(start));
  }

  // The preparation alone: decoding whole and then reducing, against reducing beside the
  // decoding as protect does; alternated, so that both meet the same load.
  std::vector<double> whole_then_reduce, beside;
  for (int i = 0; i < repetitions; ++i) {
    auto start = Clock::now();
    {
      const RgbImage decoded = decode_image(source, true);
      const RgbImage reduced = resize_lanczos(decoded, 4096, 2731);
    }
    // The clock is read after the inner scope has closed, so releasing the two rasters is part of
    // this time.
    whole_then_reduce.push_back(ms_since(start));
    start = Clock::now();
    // The callback is handed an image size and answers with the size to reduce to. It ignores its
    // argument here, because the source and its target are fixed.
    const RgbImage reduced = decode_reduced(source, true, [](ImageSize) {
      return std::optional<ImageSize>(ImageSize{4096, 2731});
    });
    beside.push_back(ms_since(start));
  }

  const Config cfg = config_for_data_dir(work / "protect24", cloud.url(), cloud.key());
  Registry registry(cfg);
  registry._keys(kPassword);  // the key file exists, as after a first protection
  std::vector<ProtectTiming> runs;
  for (int i = 0; i < repetitions; ++i) runs.push_back(timed_protect(registry, source, *alice.client));
  std::vector<double> counted, network, keys;
  for (const ProtectTiming& t : runs) {
    // Subtracted run by run before taking the median, so that a slow network or key step is
    // removed from the very run it slowed. A run of 900 ms with 40 ms network and 160 ms keys
    // counts as 700 ms.
    counted.push_back(t.total - t.network - t.keys);
    network.push_back(t.network);
    keys.push_back(t.keys);
  }
  const double floor = median(floor_times);
  const double figure = median(counted);
  std::printf("  protect (without key derivation and network)  %8.1f ms\n", figure);
  std::printf("  floor: decode + reduce + encode q95 + decode   %8.1f ms\n", floor);
  std::printf("  ratio %.2f (goal <= 1.15)\n", figure / floor);
  std::printf("  not counted: key derivation %.1f ms, network %.1f ms\n", median(keys), median(network));
  std::printf("  preparation: decode whole, then reduce %8.1f ms; reduce beside the decoding %8.1f ms\n",
              median(whole_then_reduce), median(beside));
  std::printf("  where the time goes (median of each step):\n");
  // The first run supplies the list of steps, and at throws if a later run lacks one; all runs
  // protect the same source, so they should pass the same steps. Each median may come from a
  // different run, so the lines need not add up to the figure above.
  for (const auto& [step, ms] : runs.front().steps) {
    std::vector<double> of_step;
    for (const ProtectTiming& t : runs) of_step.push_back(t.steps.at(step));
    std::printf("    %-58s %8.1f ms\n", step_name(step), median(of_step));
  }
}

// ---- 2. Peak memory of protect of a 40-megapixel source, in a fresh process --------------------

int protect_once(int argc, char** argv) {
  // bench_protect --protect-once SOURCE DATA_DIR URL KEY TOKEN
  if (argc != 7) return 2;
  // The arguments come from bench_memory_40mp, which has already written the source, signed up the
  // account and made the key file, so that none of that work raises this process's peak.
  const fs::path source = argv[2];
  const Config cfg = config_for_data_dir(argv[3], argv[4], argv[5]);
  CloudClient client(EndpointPolicy{false, argv[4], argv[5]}, std::string(argv[4]), argv[6],
                     std::string(argv[5]));
  Registry registry(cfg);
  init_image_library();
  // Taken once the libraries, the client and the registry are up, so that subtracting it from the
  // peak leaves roughly what protect itself added.
  const long baseline = current_kib();
  registry.protect(source, kPassword, &client);
  // The parent reads exactly these two numbers from the start of the output, so nothing else may
  // be printed to standard output before them.
  std::printf("%ld %ld\n", baseline, peak_kib());
  return 0;
}

// Encoding the 40-megapixel source takes a lot of memory in this process, and its peak would hide
// that of protect. Protect therefore runs in a child, and this function prepares its input and
// evaluates the two numbers it prints.
void bench_memory_40mp(test::DevCloud& cloud, const fs::path& work, const char* self) {
  std::printf("== peak resident memory of protect, 40-megapixel source (8000 x 5000), fresh process\n");
  const fs::path source = work / "photo40.jpg";
  test::write_bytes(source, encode_jpeg(test::photo_like(8000, 5000, 4040), 90));
  test::SignedInClient alice = cloud.sign_up("bench40@example.com");
  const fs::path data = work / "protect40";
  // The temporary registry makes the key file and is gone at the end of this statement, so the
  // child is then alone in the data directory.
  Registry(config_for_data_dir(data, cloud.url(), cloud.key()))._keys(kPassword);
  const test::ProcessResult child = test::run_process(
      {self, "--protect-once", source.string(), data.string(), cloud.url(), cloud.key(),
       alice.client->token()});
  long baseline = 0;
  long peak = 0;
  // Both numbers must have been read; a child that fails or prints something else gets its output
  // shown, and no ratio is computed.
  if (child.exit_code != 0 || std::sscanf(child.out.c_str(), "%ld %ld", &baseline, &peak) != 2) {
    std::printf("  child failed (%d): %s%s\n", child.exit_code, child.out.c_str(), child.err.c_str());
    return;
  }
  // 8000 x 5000 x 3 bytes are 117,187.5 KiB or 114.4 MiB, so the goal of 2.5 allows a peak of
  // about 286 MiB. KiB is used because both measured figures are in that unit.
  const double raster_kib = 8000.0 * 5000.0 * 3.0 / 1024.0;
  std::printf("  peak resident memory                %8.1f MiB\n", peak / 1024.0);
  std::printf("    of which before protect began     %8.1f MiB (libraries, client, registry)\n",
              baseline / 1024.0);
  std::printf("  floor: decoded raster, 3 B a pixel  %8.1f MiB\n", raster_kib / 1024.0);
  std::printf("  ratio %.2f (goal <= 2.50); without the baseline %.2f\n", peak / raster_kib,
              (peak - baseline) / raster_kib);
}

// ---- 3. verify_asset against many registered Twins --------------------------------------------

// Answers the account refresh and nothing else: verification sends nothing more.
class AccountOnly : public HttpSession {
 public:
  // Answers from memory without opening a connection, so verification times hold no network time.
  // The account number is the one signed_receipt writes. Any other request gets a 404 with a JSON
  // body.
  HttpResponse send(const HttpRequest& request) override {
    HttpResponse response;
    if (request.method == "GET" && request.url.ends_with("/v1/account")) {
      response.status = 200;
      response.body = R"({"account_id": 1, "registrations": 0})";
    } else {
      response.status = 404;
      response.body = R"({"detail": "not part of the benchmark"})";
    }
    return response;
  }
};

// Gives a text of the characters 0 and 1, one per bit, not packed bytes. Each character uses the
// lowest bit of one draw.
std::string random_bits(std::mt19937_64& random, int n) {
  std::string bits(static_cast<std::size_t>(n), '0');
  for (char& c : bits) c = (random() & 1) ? '1' : '0';
  return bits;
}

// A fingerprint record without a picture behind it. Random hashes differ from those of a real
// photo in about half their bits, some 32 of 64, so the rows behave like unrelated photos.
Json random_record(std::mt19937_64& random, int width, int height) {
  return JsonObject{{"phash", random_bits(random, 64)},
                    {"dhash", random_bits(random, 240)},
                    {"ahash", random_bits(random, 256)},
                    {"width", width},
                    {"height", height}};
}

// Issues a receipt as the test server would. The hash binds it to one exact manifest, so a
// manifest changed afterwards needs a new receipt.
Json signed_receipt(const Json& manifest, const Ed25519PrivateKey& server) {
  JsonObject receipt{{"format", "LumitraRegistrationReceipt"},
                     {"version", 1},
                     {"twin_id", manifest.at("twin_id")},
                     {"manifest_sha256", canonical_json_hash(manifest)},
                     {"account_id", 1}};
  // The signature covers the canonical bytes of the receipt while it has no signature member, so
  // it must be computed before the member is set. A checker has to leave that member out to arrive
  // at the same bytes.
  receipt.set("signature", b64e(sign(server, canonical_json_bytes(Json(receipt)))));
  return receipt;
}

// Adds `count` registered image Twins of unrelated photos, each with a full-size manifest.
void add_registrations(Registry& registry, const Config& cfg, int count, std::mt19937_64& random,
                       const Json& integrity_record, const Ed25519KeyPair& user,
                       const Ed25519PrivateKey& server) {
  SqliteConnection& db = registry.db();
  // One transaction for the batch takes the write lock at the start and commits once instead of
  // once a row. Other connections see the rows together after the commit, whereas the manifest
  // files appear one by one during the loop.
  SqliteTransaction transaction(db, SqliteTransaction::Mode::Immediate);
  // Prepared once and bound anew for each row. The nine placeholders follow the order of the
  // column list, and so must the numbers in the bind calls below.
  SqliteStatement insert = db.prepare(
      "INSERT INTO " + std::string(registry.current_table()) +
      " (twin_id, source_name, commitment, fingerprint_json, manifest_path, twin_path, "
      "created_utc, media_type, receipt_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (int i = 0; i < count; ++i) {
    // The digests below are made by hashing this id, so each row has its own values although no
    // photo or Twin file is written for it.
    const std::string twin_id = new_twin_id();
    JsonObject regions;
    for (const Region& region : REGIONS) regions.set(std::string(region.name), random_record(random, 2457, 1843));
    const std::string commitment = sha256_bytes(twin_id);
    char created[32];
    // Days stop at 28 so that the date exists in every month. The text has 20 characters and fits
    // the buffer with its end mark.
    std::snprintf(created, sizeof created, "2029-%02d-%02dT%02d:%02d:%02dZ",
                  static_cast<int>(random() % 12 + 1), static_cast<int>(random() % 28 + 1),
                  static_cast<int>(random() % 24), static_cast<int>(random() % 60),
                  static_cast<int>(random() % 60));
    // The integrity record of the real Twin is put into each manifest unchanged. That gives the
    // manifests a realistic length without computing a record for each row.
    Json manifest = unsigned_manifest(twin_id, commitment, random_record(random, 4096, 3072),
                                      user.public_key, default_usage_policy(), integrity_record);
    // This is a reference into the manifest, so the calls below change the manifest itself. All of
    // them must come before it is signed, because the signature has to cover these members.
    JsonObject& m = manifest.as_object();
    m.set("created_utc", std::string(created));
    m.set("media_type", "image");
    m.set("source_name", "IMG_" + std::to_string(i) + ".jpg");
    m.set("original_file_sha256", sha256_bytes(commitment));
    m.set("twin_sha256", sha256_bytes(twin_id + "twin"));
    m.set("twin_extension", ".jpg");
    m.set("watermark_embedded", true);
    m.set("watermark_scheme", std::string(WATERMARK_SCHEME));
    m.set("twin_fingerprint", random_record(random, 4096, 3072));
    m.set("regional_fingerprints", Json(std::move(regions)));
    const Json signed_manifest = sign_manifest(manifest, user.private_key);
    const fs::path manifest_path = cfg.twins_dir / (twin_id + ".manifest.json");
    // The stream is a temporary that is closed at the end of the statement, so the whole file is
    // written out before anything reads it.
    std::ofstream(manifest_path, std::ios::binary) << manifest_file_text(signed_manifest);
    // SQLite refuses new bindings on a statement that has run until it is reset; on the first pass
    // the reset changes nothing.
    insert.reset();
    // The fingerprint column and the receipt are both taken from the signed manifest, the same one
    // that went into the file, so that row, file and receipt agree when they are checked.
    insert.bind(1, twin_id)
        .bind(2, m.at("source_name").as_string())
        .bind(3, commitment)
        .bind(4, write_json(signed_manifest.at("fingerprint"), JsonFormat::one_line()))
        .bind(5, manifest_path.string())
        .bind(6, (cfg.twins_dir / (twin_id + ".jpg")).string())
        .bind(7, std::string(created))
        .bind(8, "image")
        .bind(9, write_json(signed_receipt(signed_manifest, server), JsonFormat::one_line_sorted()));
    insert.run();
  }
  transaction.commit();
}

// Protects one real photo, then fills the registry around it in growing steps and times the same
// two files against each size. Afterwards it times the parts of a verification one by one, using
// the registry at its largest size.
void bench_verify(test::DevCloud& cloud, int repetitions, const fs::path& work) {
  std::printf("== verify_asset, 4096 x 3072 files against many registered image Twins\n");
  // One real Twin, made by protect.
  const Config cfg = config_for_data_dir(work / "verify", cloud.url(), cloud.key());
  Registry registry(cfg);
  const fs::path source = work / "photo12.jpg";
  test::write_bytes(source, encode_jpeg(test::photo_like(4096, 3072, 1212), 92));
  test::SignedInClient alice = cloud.sign_up("bench-verify@example.com");
  const ProtectResult twin = registry.protect(source, kPassword, alice.client.get());

  const fs::path reencoded = work / "reencoded.jpg";
  // The new encoding changes the bytes, so the file's digest is no longer the one recorded for the
  // Twin, and verification cannot rest on an exact match.
  test::write_bytes(reencoded, encode_jpeg(decode_image(twin.twin_path), 90));
  const fs::path unmarked = work / "unmarked.jpg";
  // A different seed gives a photo that was not protected, so no registered Twin belongs to it.
  test::write_bytes(unmarked, encode_jpeg(test::photo_like(4096, 3072, 3434), 90));

  // The verifying client pins a test server key; the real Twin's receipt is issued again
  // under it, and so are those of the constructed registrations.
  const Ed25519KeyPair server = generate_ed25519_keypair();
  const Ed25519KeyPair user = generate_ed25519_keypair();
  const std::string server_key = b64e(public_key_bytes(server.public_key));
  // The session passed last answers in place of a server, and the key is the one that signs the
  // receipts of this part.
  CloudClient client(EndpointPolicy{false, "http://127.0.0.1:9", server_key}, std::string("http://127.0.0.1:9"),
                     std::string(40, 't'), server_key, std::make_shared<AccountOnly>());
  const Json twin_manifest = read_manifest_file(twin.manifest_path);
  // The development service signed the first receipt with its own key, which this client does not
  // pin. Without a new receipt the real Twin would fail the receipt check.
  registry._local_insert(twin_manifest, signed_receipt(twin_manifest, server.private_key), twin.twin_path);
  const Json integrity_record = twin_manifest.at("twin_integrity");

  // The floors: what depends on the file alone.
  struct File {
    const char* name;
    fs::path path;
    double floor = 0;
    // Keyed by the number of Twins; the map keeps its keys in ascending order, so the results
    // print from the smallest registry to the largest.
    std::map<int, double> times;
  };
  File files[] = {{"re-encoded Twin (q90)", reencoded, 0, {}}, {"unmarked photo", unmarked, 0, {}}};
  for (File& file : files) {
    // The record and the marker are computed for their time alone and then dropped. None of this
    // work depends on the registry, so it is the same for each registry size.
    file.floor = median_ms(repetitions, [&] {
      const RgbImage image = decode_image(file.path);
      const Json record = fingerprints(image);
      const auto marker = extract_twin_id(image);
    });
  }

  std::mt19937_64 random(77);
  // Counts the constructed rows; the real Twin comes on top of them.
  int registered = 0;
  for (int total : {100, 1000, 10000}) {
    // Adds just what is missing to reach the next size, 100, then 900, then 9,000, so that earlier
    // rows are kept and not built again.
    add_registrations(registry, cfg, total - registered, random, integrity_record, user,
                      server.private_key);
    registered = total;
    for (File& file : files) {
      Json verdict;
      // Runs against the largest registry are slow, so half as many are made, but at least one:
      // the default of 3 becomes 1.
      const int runs = total >= 10000 ? std::max(1, repetitions / 2) : repetitions;
      // The verdict is captured by reference, so the result of the last timed run is left for the
      // printout below. That printout shows that the timing covers the intended outcome.
      file.times[total] = median_ms(runs, [&] { verdict = verify_asset(file.path, registry, &client); });
      if (total == 100) {
        std::printf("  %-22s verdict %s, Twin %s\n", file.name, verdict.at("status").as_string().c_str(),
                    verdict.at("twin_id") == Json(twin.twin_id) ? "the real one" : "another");
      }
    }
  }
  for (File& file : files) {
    std::printf("  %s: floor (decode + fingerprint + marker read) %.1f ms\n", file.name, file.floor);
    for (const auto& [total, ms] : file.times) {
      // Subtracts the work on the file itself and spreads the rest over the Twins: 900 ms with a
      // floor of 400 ms at 1,000 Twins is 0.5 ms each. Once-only work outside the floor is spread
      // too, and weighs more at small sizes.
      std::printf("    %6d Twins  %9.1f ms  per Twin above the floor %6.3f ms\n", total, ms,
                  (ms - file.floor) / total);
    }
    // Using the difference of two sizes cancels any work that does not grow with the registry:
    // 1,200 ms and 5,700 ms give 4,500 / 9,000 = 0.5 ms. The goal is chosen by the first letter of
    // the file's label, so a new label must keep that in mind.
    std::printf("    growth 1,000 -> 10,000: %.3f ms per added Twin (goal <= %s)\n",
                (file.times[10000] - file.times[1000]) / 9000.0,
                file.name[0] == 'r' ? "1 ms" : "3 ms");
  }

  // Where the time goes: the work done once per verification, then a registered Twin's share
  // taken apart (each piece alone on one thread; verify_asset spreads the per-Twin work over up
  // to four threads).
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::printf("  where the time goes, once per verification (unmarked photo, %u threads):\n", threads);
  RgbImage image;
  GrayImage luma;
  const double t_digest = median_ms(repetitions, [&] { (void)sha256_file(unmarked); });
  // The timed calls also leave their results behind: the image feeds the luma, the luma feeds the
  // records, and all later pieces use them. Their order therefore matters.
  const double t_decode = median_ms(repetitions, [&] { image = decode_image(unmarked); });
  const double t_luma = median_ms(repetitions, [&] { luma = to_luma(image); });
  RegionalCandidate regional;
  const double t_records =
      median_ms(repetitions, [&] { regional = prepare_regional_candidate(luma, threads); });
  const double t_marker = median_ms(repetitions, [&] { ImageWatermarkReader reader(image); });
  // Reading the blocks needs a reader, and building one is the marker read timed just above. That
  // time is subtracted: 130 ms in all less 90 ms for the reader leaves 40 ms for the blocks.
  const double t_blocks = median_ms(repetitions, [&] {
    ImageWatermarkReader reader(image);
    reader.read_every_block(threads);
  }) - t_marker;
  std::printf("    file digest                                     %7.1f ms\n", t_digest);
  std::printf("    decode                                          %7.1f ms\n", t_decode);
  std::printf("    luma                                            %7.1f ms\n", t_luma);
  std::printf("    whole-image record and the 15 window records    %7.1f ms\n", t_records);
  std::printf("    marker read                                     %7.1f ms\n", t_marker);
  std::printf("    every block's bit (only without a marker)       %7.1f ms\n", t_blocks);

  const std::vector<AssetView> rows = registry.list_assets();
  // The real Twin is among the rows, so this is not zero when the times are divided by it.
  const double n = static_cast<double>(rows.size());
  const double listing = median_ms(repetitions, [&] { (void)registry.list_assets(); }) / n;
  double reading = 0;
  double checking = 0;
  double comparing = 0;
  // Goes through the rows one after another and adds up three times: reading, checking and
  // comparing. They are divided by the number of rows when printed. One read of each manifest is
  // timed here.
  for (const AssetView& row : rows) {
    auto start = Clock::now();
    const Json m = read_manifest_file(row.manifest_path);
    reading += ms_since(start);
    start = Clock::now();
    (void)verify_manifest(m);
    (void)client.verify_receipt(m, parse_json(row.receipt_json));
    checking += ms_since(start);
    start = Clock::now();
    (void)similarity(m.at("fingerprint"), regional.whole);
    (void)similarity(m.at("twin_fingerprint"), regional.whole);
    (void)regional_similarity(m.at("regional_fingerprints"), regional, &m.at("twin_fingerprint"));
    comparing += ms_since(start);
  }
  ImageWatermarkReader reader(image);
  // The blocks are read before the clock starts, so that the loop below times the payload reads
  // for each id and not this work, which is done once per image.
  reader.read_every_block(threads);
  const auto marks_start = Clock::now();
  for (const AssetView& row : rows) (void)reader.extract(row.twin_id);
  const double marks = ms_since(marks_start) / n;
  // One entry per block position: (4096 - 9) / 8 = 510 and (3072 - 9) / 8 = 382 in whole numbers,
  // which makes 194,820 entries to permute.
  std::vector<std::uint32_t> order(static_cast<std::size_t>((4096 - 9) / 8) * ((3072 - 9) / 8));
  const double one_order = median_ms(20, [&] { seeded_permutation(12345, order); });
  std::printf("  where the time goes, per registered Twin (%zu of them, one thread):\n", rows.size());
  std::printf("    listing the rows                                %7.3f ms\n", listing);
  std::printf("    reading and parsing the manifest (done twice)   %7.3f ms\n", reading / n);
  std::printf("    manifest signature and receipt checks           %7.3f ms\n", checking / n);
  std::printf("    whole-image and regional comparisons            %7.3f ms\n", comparing / n);
  std::printf("    payload reads, unmarked (version 5 and legacy)  %7.3f ms (one block order %.3f ms)\n",
              marks, one_order);
}

// ---- 4. verify_asset at 1,000 / 10,000 / 100,000 Twins, each run in a fresh process ---------

// The client the benchmark's children verify with: it pins the test server key and answers
// only the account refresh.
CloudClient account_only_client(const std::string& server_key) {
  return CloudClient(EndpointPolicy{false, "http://127.0.0.1:9", server_key},
                     std::string("http://127.0.0.1:9"), std::string(40, 't'), server_key,
                     std::make_shared<AccountOnly>());
}

// Serves both child modes, and both answer with three fields: milliseconds, peak KiB and one word.
// The parent's reader depends on that form.
int verify_once(int argc, char** argv) {
  // bench_protect --verify-once DATA_DIR FILE SERVER_KEY | --floor-once FILE
  init_image_library();
  // Started after the image library is up, so its start is not counted. Opening the registry and
  // building the client do fall within the time of a verification.
  const auto start = Clock::now();
  if (std::string(argv[1]) == "--floor-once") {
    if (argc != 3) return 2;
    const RgbImage image = decode_image(argv[2]);
    const Json record = fingerprints(image);
    const auto marker = extract_twin_id(image);
    // The dash fills the third field, since the parent rejects an output with fewer than three.
    std::printf("%.1f %ld -\n", ms_since(start), peak_kib());
    return 0;
  }
  if (argc != 5) return 2;
  const Config cfg = config_for_data_dir(argv[2], "http://127.0.0.1:9", argv[4]);
  CloudClient client = account_only_client(argv[4]);
  Registry registry(cfg);
  const Json verdict = verify_asset(argv[3], registry, &client);
  // Read before the count below, so that this extra query is not part of the time.
  const double ms = ms_since(start);
  const SqliteValue kept = registry.db().query_value("SELECT count(*) FROM asset_ranking");
  // The status and its notes are joined without blanks, because the parent reads them as one word
  // of at most 63 characters. The notes tell how many rows have ranking data and how many this
  // process had to make.
  std::printf("%.1f %ld %s%s(data:%lld,rebuilt:%zu)\n", ms, peak_kib(),
              verdict.at("status").as_string().c_str(),
              verification::_plain_loop_runs() ? "(plain-loop)" : "",
              static_cast<long long>(std::get<std::int64_t>(kept)),
              verification::_ranking_data_rebuilt());
  return 0;
}

// Builds one registry in growing steps and starts a new process for each measurement, so that
// nothing cached in memory by an earlier run helps and each peak belongs to a single verification.
void bench_verify_scale(test::DevCloud& cloud, const fs::path& work, const char* self,
                        int largest) {
  std::printf("== verify_asset, 4096 x 3072 files, 1,000 / 10,000 / 100,000 registered Twins, "
              "each run in a fresh process\n");
  const fs::path data = work / "verify_scale";
  const Config cfg = config_for_data_dir(data, cloud.url(), cloud.key());
  Registry registry(cfg);
  const fs::path source = work / "scale_photo.jpg";
  test::write_bytes(source, encode_jpeg(test::photo_like(4096, 3072, 5151), 92));
  test::SignedInClient alice = cloud.sign_up("bench-scale@example.com");
  const ProtectResult twin = registry.protect(source, kPassword, alice.client.get());
  const fs::path reencoded = work / "scale_reencoded.jpg";
  test::write_bytes(reencoded, encode_jpeg(decode_image(twin.twin_path), 90));
  const fs::path unmarked = work / "scale_unmarked.jpg";
  test::write_bytes(unmarked, encode_jpeg(test::photo_like(4096, 3072, 6161), 90));

  const Ed25519KeyPair server = generate_ed25519_keypair();
  const Ed25519KeyPair user = generate_ed25519_keypair();
  const std::string server_key = b64e(public_key_bytes(server.public_key));
  const Json twin_manifest = read_manifest_file(twin.manifest_path);
  registry._local_insert(twin_manifest, signed_receipt(twin_manifest, server.private_key),
                         twin.twin_path);
  const Json integrity_record = twin_manifest.at("twin_integrity");

  // Runs this program again with the given arguments and takes its three fields apart. On failure
  // it prints what the child wrote and returns false; the numbers must then not be used, and the
  // status is left as it was.
  auto child = [&](std::vector<std::string> args, double& ms, long& kib, std::string& status) {
    args.insert(args.begin(), self);
    const test::ProcessResult result = test::run_process(args);
    // The format reads at most 63 characters, which leaves room for the end mark.
    char word[64] = {0};
    if (result.exit_code != 0 || std::sscanf(result.out.c_str(), "%lf %ld %63s", &ms, &kib, word) != 3) {
      std::printf("  child failed (%d): %s%s\n", result.exit_code, result.out.c_str(), result.err.c_str());
      return false;
    }
    status = word;
    return true;
  };
  struct File {
    const char* name;
    fs::path path;
    double floor = 0;
  };
  File files[] = {{"re-encoded Twin (marked)", reencoded}, {"unmarked photo", unmarked}};
  for (File& file : files) {
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
      double ms = 0;
      long kib = 0;
      std::string status;
      // Failed runs are left out of the median, which is then taken over the runs that worked.
      if (child({"--floor-once", file.path.string()}, ms, kib, status)) runs.push_back(ms);
    }
    std::sort(runs.begin(), runs.end());
    file.floor = runs.empty() ? 0 : runs[runs.size() / 2];
    std::printf("  %-26s floor (decode + fingerprint + marker read, fresh process) %8.1f ms\n",
                file.name, file.floor);
  }

  std::mt19937_64 random(99);
  // Here the real Twin is counted, so the first step adds 999 rows and the sizes below are the
  // full number of registered Twins.
  int registered = 1;
  for (int total : {1000, 10000, 100000}) {
    // The sizes ascend, so the first one above the limit ends the loop; a limit below 1,000
    // measures nothing.
    if (total > largest) break;
    const auto build_start = Clock::now();
    for (int done = registered; done < total;) {
      // Each call is one transaction, so steps of at most 5,000 rows keep a transaction from
      // growing with the registry. Going from 1,000 to 10,000 takes one step of 5,000 and one of
      // 4,000.
      const int step = std::min(5000, total - done);
      add_registrations(registry, cfg, step, random, integrity_record, user, server.private_key);
      done += step;
    }
    registered = total;
    std::printf("  %d Twins (registry built in %.1f s)\n", total, ms_since(build_start) / 1000.0);
    // The server key is made anew in each run, and a later child run needs it for the receipts to
    // check, so the command is printed complete with the key.
    if (std::getenv("LUMITRA_BENCH_DIR")) {
      std::printf("    one child run: bench_protect --verify-once %s %s %s\n", data.c_str(),
                  unmarked.c_str(), server_key.c_str());
    }
    // The first verification after rows were added without their ranking data makes it (the
    // lazy migration of a registry from before it).
    {
      double ms = 0;
      long kib = 0;
      std::string status;
      // Kept apart from the timed runs below, which would otherwise include this one-time work in
      // their first measurement.
      if (child({"--verify-once", data.string(), unmarked.string(), server_key}, ms, kib, status)) {
        std::printf("    first verification, making the ranking data of the new rows  %8.1f ms  "
                    "peak %.1f MiB\n", ms, kib / 1024.0);
      }
    }
    for (File& file : files) {
      std::vector<double> times;
      long peak = 0;
      std::string status;
      for (int i = 0; i < 3; ++i) {
        double ms = 0;
        long kib = 0;
        if (child({"--verify-once", data.string(), file.path.string(), server_key}, ms, kib, status)) {
          times.push_back(ms);
          // Time is reported as a median, but memory as the highest peak of the runs, because the
          // goal is an upper limit.
          peak = std::max(peak, kib);
        }
      }
      // Without one successful run there is no middle element to read, so the line for this file
      // is left out.
      if (times.empty()) continue;
      std::sort(times.begin(), times.end());
      const double median = times[times.size() / 2];
      // The goal applies to the time above the floor: a median of 1,150 ms over a floor of 400 ms
      // counts as 750 ms.
      std::printf("    %-26s %-34s %8.1f ms  floor %8.1f ms  above %7.1f ms (goal <= 1000)  "
                  "peak %6.1f MiB (goal <= 150)\n",
                  file.name, status.c_str(), median, file.floor, median - file.floor,
                  peak / 1024.0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The child modes are handled before anything else. A child that went on would take the option
  // for a number of repetitions and start the whole benchmark again, with a service of its own.
  if (argc > 1 && std::string(argv[1]) == "--protect-once") return protect_once(argc, argv);
  if (argc > 1 && (std::string(argv[1]) == "--verify-once" || std::string(argv[1]) == "--floor-once")) {
    return verify_once(argc, argv);
  }
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // A second argument runs one part alone: "protect", "memory" or "verify".
  const std::string only = argc > 2 ? argv[2] : "";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  // LUMITRA_BENCH_DIR keeps everything made (registries, files) in that directory, for
  // profiling a child run afterwards; otherwise a temporary directory is removed at the end.
  std::optional<test::TempDir> temporary;
  fs::path kept_dir;
  if (const char* dir = std::getenv("LUMITRA_BENCH_DIR")) {
    kept_dir = dir;
    fs::create_directories(kept_dir);
  } else {
    // The directory object was declared before the service, so it is destroyed after it: the
    // service is shut down before its files are removed.
    kept_dir = temporary.emplace().path();
  }
  // Gives both cases the same way to build paths. It holds a reference to kept_dir, which must
  // therefore be set beforehand and outlive it.
  struct {
    const fs::path& dir;
    const fs::path& path() const { return dir; }
    fs::path operator/(const std::string& name) const { return dir / name; }
  } work{kept_dir};
  test::DevCloud cloud(work / "service");
  // Without a second argument the three parts run one after another; verify-scale has to be named.
  if (only.empty() || only == "protect") bench_protect_24mp(cloud, repetitions, work.path());
  // This path leads to the running program whatever name or directory it was started from, so the
  // child is the same binary.
  if (only.empty() || only == "memory") bench_memory_40mp(cloud, work.path(), "/proc/self/exe");
  if (only.empty() || only == "verify") bench_verify(cloud, repetitions, work.path());
  // "verify-scale" alone, with an optional largest registry size (default 100,000).
  if (only == "verify-scale") {
    bench_verify_scale(cloud, work.path(), "/proc/self/exe", argc > 3 ? std::atoi(argv[3]) : 100000);
  }
  return 0;
}
