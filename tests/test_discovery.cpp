/*
 * Exercises the discovery search, from the scoring of one candidate up to whole searches against a
 * service run in the same process. The first tests call helpers in `detail` with fixed scores and
 * generated images, then run searches that must be refused, over a transport that fails the test
 * when used. The end-to-end tests are built only with LUMITRA_TEST_DEVSERVICE and share a fixture
 * whose start() must run first, because registry, client and Twins all depend on the service it
 * creates. RecordingSession sits between client and service, so a test can read the discovery
 * requests sent and replace the answer before the search parses it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "client/cloud.hpp"
#include "client/http_curl.hpp"
#include "core/evidence/regions.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/registry/registry.hpp"
#include "monitor/discovery.hpp"
#include "support/fetch_seam.hpp"
#include "support/images.hpp"
#include "support/support.hpp"
#include "support/twins.hpp"

#ifdef LUMITRA_TEST_DEVSERVICE
#include "devservice.hpp"
#endif

namespace lumitra {

// Failure messages show JSON values as their text.
void PrintTo(const Json& value, std::ostream* out) { *out << write_json(value, JsonFormat::canonical()); }

namespace {

namespace fs = std::filesystem;
namespace d = discovery;

// Returns the message of the Error that `call` throws, or an empty string when nothing is thrown,
// so comparing with an expected message also fails for a call that wrongly succeeds. Exceptions
// not derived from Error pass through and fail the test.
template <typename F>
std::string error_of(F&& call) {
  try {
    call();
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

// ---- The judgement of one candidate ----------------------------------------------------------

TEST(DiscoveryJudgement, ClassificationTableAtItsThresholds) {
  // One row of the table: the two scores and the marker flag go in, the last two fields are the
  // expected verdict.
  struct Case {
    double global;
    double regional;
    bool marker_valid;
    std::string_view classification;  // empty: not reported
    bool corroborated;
  };
  // Rows come in pairs on and just under a limit. Without a marker, a global score of 0.93 is
  // strong and 0.70 possible, while a region of 0.90 counts only below a global 0.85: with region
  // 0.92, 0.8499 gives a regional match but 0.85 a possible visual one. A valid marker
  // corroborates from global 0.85 or from region 0.90, so {0.30, 0.90} passes and {0.30, 0.8999}
  // is not reported at all.
  const Case cases[] = {
      {0.95, 0.5, false, d::STRONG_VISUAL, false},
      {0.93, 0.5, false, d::STRONG_VISUAL, false},
      {0.9299, 0.5, false, d::POSSIBLE_VISUAL, false},
      {0.90, 0.5, false, d::POSSIBLE_VISUAL, false},
      {0.70, 0.5, false, d::POSSIBLE_VISUAL, false},
      {0.6999, 0.5, false, "", false},
      {0.65, 0.5, false, "", false},
      {0.50, 0.92, false, d::REGIONAL_MATCH, false},
      {0.50, 0.90, false, d::REGIONAL_MATCH, false},
      {0.50, 0.8999, false, "", false},
      {0.8499, 0.92, false, d::REGIONAL_MATCH, false},
      {0.85, 0.92, false, d::POSSIBLE_VISUAL, false},
      {0.88, 0.92, false, d::POSSIBLE_VISUAL, false},
      {0.95, 0.92, false, d::STRONG_VISUAL, false},
      // with a payload that binds the Twin
      {0.86, 0.5, true, d::WATERMARK_CORROBORATED, true},
      {0.85, 0.5, true, d::WATERMARK_CORROBORATED, true},
      {0.8499, 0.5, true, d::POSSIBLE_VISUAL, false},
      {0.75, 0.5, true, d::POSSIBLE_VISUAL, false},
      {0.65, 0.5, true, "", false},
      {0.30, 0.90, true, d::WATERMARK_CORROBORATED, true},
      {0.30, 0.8999, true, "", false},
  };
  for (const auto& c : cases) {
    detail::Judgement j = detail::_judge(c.global, c.regional, c.marker_valid);
    // The rows share the same checks, so the trace is what tells which row failed.
    SCOPED_TRACE(testing::Message() << c.global << " " << c.regional << " " << c.marker_valid);
    EXPECT_EQ(j.reported, !c.classification.empty());
    // Runs for unreported rows too: there the classification itself must be empty.
    EXPECT_EQ(j.classification, c.classification);
    EXPECT_EQ(j.corroborated, c.corroborated);
  }
}

// With no marker hint, or with the Twin's own, the watermark is read even at a score of 0.1. A
// hint naming another Twin blocks the read below 0.6, and 0.6 itself is already enough to read.
TEST(DiscoveryJudgement, WatermarkIsReadUnlessAnotherTwinsMarkerMeetsALowScore) {
  const std::string twin = "LM-3F2A9C4E1B7D4A8C9E0F";
  const std::string other = "LM-0123456789ABCDEF0123";
  EXPECT_TRUE(detail::_reads_watermark(std::nullopt, twin, 0.1));
  EXPECT_TRUE(detail::_reads_watermark(twin, twin, 0.1));
  EXPECT_FALSE(detail::_reads_watermark(other, twin, 0.5999));
  EXPECT_TRUE(detail::_reads_watermark(other, twin, 0.6));
}

// ---- The preview -----------------------------------------------------------------------------

TEST(DiscoveryPreview, FitsWithin480AndWalksTheQualityLadder) {
  // Reads the size from the encoded bytes, so the checks cover what would really be uploaded.
  auto size_of = [](const Bytes& jpeg) {
    ImageSize s = read_image_size(jpeg);
    return std::to_string(s.width) + "x" + std::to_string(s.height);
  };
  // The longer side sets the scale: 4096 becomes 480, and 2048 * 480 / 4096 gives 240.
  EXPECT_EQ(size_of(detail::_preview_jpeg(test::uniform_image(4096, 2048, 90, 120, 30)).jpeg),
            "480x240");
  // An image already inside the limit is not enlarged, and its size in bytes lets the first
  // quality, 72, stand.
  const auto kept = detail::_preview_jpeg(test::photo_like(400, 300, 3));
  EXPECT_EQ(size_of(kept.jpeg), "400x300");
  EXPECT_EQ(kept.quality, 72);
  // Here the height is the longer side, so the width becomes 300 * 480 / 1000 = 144.
  EXPECT_EQ(size_of(detail::_preview_jpeg(test::uniform_image(300, 1000, 1, 2, 3)).jpeg),
            "144x480");

  // Black-and-white noise: each quality of the ladder is needed at some limit.
  RgbImage noise = test::noise_image(480, 480, 5);
  // Forcing each channel to 0 or 255 gives the strongest contrast, which JPEG compresses badly, so
  // the files stay large.
  for (auto& v : noise.pixels) v = v < 128 ? 0 : 255;
  std::vector<std::size_t> sizes;
  for (int q : d::PREVIEW_QUALITIES) sizes.push_back(encode_jpeg(noise, q).size());
  // The loop below depends on sizes that do not grow along the ladder: with sizes[i] as the limit,
  // the earlier qualities must be too big for quality i to be chosen.
  ASSERT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend()));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The limit is exactly the size of this encoding, which shows that a preview as large as the
    // limit is still accepted.
    auto preview = detail::_preview_jpeg(noise, sizes[i]);
    EXPECT_EQ(preview.quality, d::PREVIEW_QUALITIES[i]);
    EXPECT_EQ(preview.jpeg.size(), sizes[i]);
  }
  // One byte less than the smallest encoding leaves no quality that fits, and the preview is
  // refused rather than sent too large.
  EXPECT_EQ(error_of([&] { detail::_preview_jpeg(noise, sizes.back() - 1); }),
            "Image preview exceeds maximum search upload size");
  EXPECT_GT(sizes[2], d::MAX_PREVIEW_BYTES);  // so at the real limit only quality 22 fits
  EXPECT_EQ(detail::_preview_jpeg(noise).quality, 22);
}

// ---- Refusals before anything is sent ----------------------------------------------------------

// A transport that must never be used.
class NoNetwork : public HttpSession {
 public:
  // ADD_FAILURE marks the test as failed but lets it go on, so the throw is needed to leave
  // without a response. The failure stays recorded even if the caller catches the exception.
  HttpResponse send(const HttpRequest& request) override {
    ADD_FAILURE() << "unexpected request to " << request.url;
    throw HttpTransportError(HttpTransportError::Kind::Connect, "no network in this test");
  }
};

const std::string kServiceKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Address and key are the same ones the refusal test gives to its client.
Config config_in(const fs::path& dir) {
  return config_for_data_dir(dir / "data", "http://127.0.0.1:1", kServiceKey);
}

// The messages reveal the order of the checks: the kind of Twin first, then for a video the query,
// then the manifest. Each case is therefore built to pass the earlier checks and stop at the one
// it is about.
TEST(DiscoverySearch, RefusesTwinsOfTheWrongKindBeforeSending) {
  test::TempDir dir;
  Config cfg = config_in(dir.path());
  // Must come before the database is opened: SQLite creates a missing file but not the directory
  // it lies in.
  ensure_directories(cfg);
  {
    // An older table the registry keeps as legacy.
    SqliteConnection db(cfg.db_path);
    // Written before Registry opens the file, with one image and one video, so each kind of search
    // meets a legacy Twin of the very kind it asks for and must still refuse it. The enclosing
    // block closes this connection first.
    db.exec("CREATE TABLE assets (twin_id TEXT, source_name TEXT, media_type TEXT, "
            "created_utc TEXT);"
            "INSERT INTO assets VALUES ('LM-AAAAAAAAAAAA4AAA8AAA', 'a.jpg', 'image', "
            "'2024-01-01T00:00:00Z');"
            "INSERT INTO assets VALUES ('LM-BBBBBBBBBBBB4BBB8BBB', 'b.mp4', 'video', "
            "'2024-01-01T00:00:00Z');");
  }
  Registry registry(cfg);
  // Without the legacy table the two old ids would merely be unknown, and the loops below would
  // prove less than they seem to.
  ASSERT_TRUE(registry.has_legacy_table());
  CloudClient client(EndpointPolicy{false, "http://127.0.0.1:1", kServiceKey}, std::nullopt,
                     std::string(40, 't'), std::nullopt, std::make_shared<NoNetwork>());

  // Current rows: an image and a video, with manifests that are not signed.
  auto add = [&](const std::string& id, const std::string& media) {
    // The manifest carries no signature, so a search that accepts the kind of Twin gets no further
    // than the manifest check.
    Json manifest = JsonObject{{"twin_id", id}, {"asset_commitment", std::string(64, 'a')},
                               {"created_utc", "2025-01-01T00:00:00Z"}, {"media_type", media}};
    registry._local_insert(manifest, JsonObject{{"format", "LumitraRegistrationReceipt"}},
                           cfg.twins_dir / (id + (media == "image" ? ".jpg" : ".mp4")));
  };
  const std::string image = "LM-CCCCCCCCCCCC4CCC8CCC";
  const std::string video = "LM-DDDDDDDDDDDD4DDD8DDD";
  add(image, "image");
  add(video, "video");

  const std::string not_image = "Select a registered image Twin; video web matching is not ready";
  const std::string not_video = "Select a current cloud-registered video Twin";
  // Three ways to be the wrong Twin: an unknown id, a legacy image and a current Twin of the other
  // kind. All must give the same message.
  for (const std::string& id : {std::string("LM-0000000000004000800F"),
                                std::string("LM-AAAAAAAAAAAA4AAA8AAA"), video}) {
    // A preview is asked for as well, and the refusal must still be about the kind of Twin.
    EXPECT_EQ(error_of([&] { search_registered_image(client, registry, id, "query", true); }),
              not_image)
        << id;
  }
  // The mirror of the loop above: unknown id, legacy video, current image.
  for (const std::string& id : {std::string("LM-0000000000004000800F"),
                                std::string("LM-BBBBBBBBBBBB4BBB8BBB"), image}) {
    EXPECT_EQ(error_of([&] { search_registered_video(client, registry, id, "query"); }), not_video)
        << id;
  }
  EXPECT_EQ(error_of([&] { search_registered_image(client, registry, image, "query"); }),
            "Invalid signed Twin manifest");

  // The video query is judged before the manifest, trimmed and counted in characters.
  const std::string too_short = "Search query must contain 3 to 160 characters";
  std::string e_acute_160;
  // 160 characters of two bytes each make 320 bytes. A limit counted in bytes would refuse this
  // query, so its acceptance below shows that characters are counted.
  for (int i = 0; i < 160; ++i) e_acute_160 += "\xC3\xA9";
  // The error tells how far a query got: the manifest message means its length was accepted. " ab
  // " trims to 2 characters and is too short, " abc " to 3 and passes. The padded 160 passes only
  // because trimming comes before counting, and the second row ends in a no-break space, which
  // must be trimmed too.
  for (const auto& [query, error] : std::vector<std::pair<std::string, std::string>>{
           {" ab ", too_short},
           {"\t\n  \xC2\xA0", too_short},
           {std::string(161, 'q'), too_short},
           {"  " + std::string(160, 'q') + "\n", "Invalid signed video Twin manifest"},
           {e_acute_160, "Invalid signed video Twin manifest"},
           {" abc ", "Invalid signed video Twin manifest"}}) {
    EXPECT_EQ(error_of([&] { search_registered_video(client, registry, video, query); }), error)
        << query;
  }

  // Manifest files that are gone or are not JSON.
  fs::remove(cfg.twins_dir / (image + ".manifest.json"));
  // A manifest that is gone and one that cannot be parsed are told apart by exception type.
  EXPECT_THROW(search_registered_image(client, registry, image, "query"), MissingFile);
  // The text stops after the colon, so it cannot be parsed as JSON.
  test::write_file(cfg.twins_dir / (image + ".manifest.json"), "{\"twin_id\": ");
  EXPECT_THROW(search_registered_image(client, registry, image, "query"), InvalidInput);
  // Discovery's own words for a manifest that is not a regular file (never waited on).
  const fs::path manifest_path = cfg.twins_dir / (image + ".manifest.json");
  fs::remove(manifest_path);
  fs::create_directory(manifest_path);
  const std::string not_regular = "Not a regular file: '" + manifest_path.string() + "'";
  // Two calls are needed here: EXPECT_THROW checks the type, error_of only the message.
  EXPECT_THROW(search_registered_image(client, registry, image, "query"), SystemError);
  EXPECT_EQ(error_of([&] { search_registered_image(client, registry, image, "query"); }), not_regular);
  fs::remove(manifest_path);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // search that simply opened the path would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(manifest_path.c_str(), 0600), 0);
  EXPECT_THROW(search_registered_image(client, registry, image, "query"), SystemError);
  EXPECT_EQ(error_of([&] { search_registered_image(client, registry, image, "query"); }), not_regular);
}

#ifdef LUMITRA_TEST_DEVSERVICE

// ---- End to end against the development service ----------------------------------------------

// The development service in this process, on an ephemeral loopback port.
class InProcessService {
 public:
  // Sets everything up before the thread starts: the leads file is written first because the
  // options name it, and run() is called on the thread only once the service exists.
  InProcessService(const fs::path& dir, const Json& leads) {
    test::write_file(dir / "leads.json", write_json(leads, JsonFormat::pretty()));
    devservice::Options options;
    options.data_dir = dir / "service";
    // Port 0 lets the system pick a free port, so callers must take the address from url().
    options.port = 0;
    options.leads_file = dir / "leads.json";
    // Keeps each mail line in memory in place of sending it. The callback holds `this`, so the
    // object must outlive the running service.
    options.mailbox = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      mail_.push_back(line);
    };
    service_ = std::make_unique<devservice::Service>(options);
    thread_ = std::thread([this] { service_->run(); });
  }
  // stop() has to come before join(), or the join would wait on a run() that goes on. Joining here
  // also ends use of the mailbox before the mutex and the list are destroyed, and a std::thread
  // still joinable at its destruction would end the program.
  ~InProcessService() {
    service_->stop();
    thread_.join();
  }
  std::string url() const { return service_->url(); }
  std::string key() const { return service_->public_key(); }
  // Searches from the oldest line, so the first token mailed to the address is returned, or an
  // empty string if there is none yet. It does not wait. The prefix holds the whole address and
  // the colon, so a longer address that merely begins alike does not match.
  std::string token_for(const std::string& email) {
    const std::string prefix = "Verification token for " + email + ": ";
    std::lock_guard lock(mutex_);
    for (const auto& line : mail_) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return "";
  }

 private:
  std::unique_ptr<devservice::Service> service_;
  std::thread thread_;
  // Guards mail_, which the service's callback fills while the test reads it.
  std::mutex mutex_;
  std::vector<std::string> mail_;
};

// The client's transport: libcurl, with the discovery exchanges recorded and, when a test asks,
// the discovery answer replaced.
class RecordingSession : public HttpSession {
 public:
  // Forwards each request first, so one that fails in transport is not recorded. Sign-up, login
  // and registration requests pass through untouched.
  HttpResponse send(const HttpRequest& request) override {
    HttpResponse response = inner_.send(request);
    // "/v1/discovery/search" is 20 characters long. The size is tested first because size() - 20
    // would wrap around on a shorter URL.
    if (request.url.size() >= 20 &&
        request.url.compare(request.url.size() - 20, 20, "/v1/discovery/search") == 0) {
      std::lock_guard lock(mutex_);
      discovery_bodies.push_back(request.body.value_or(""));
      // Only the body is replaced; the other fields of the response stay as received. The lock is
      // held during the call, so a rewrite function must not call bodies(), which would deadlock.
      if (rewrite) response.body = rewrite(response.body);
    }
    return response;
  }
  // Returns a copy made under the lock, so a test can keep it while more requests are recorded.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return discovery_bodies;
  }
  // When empty, answers pass unchanged. Once set it applies to each later discovery answer, until
  // a test assigns another.
  std::function<std::string(const std::string&)> rewrite;

 private:
  CurlSession inner_;
  std::mutex mutex_;
  std::vector<std::string> discovery_bodies;
};

Json lead(const std::string& image_url, const std::string& page_url,
          const std::string& media_type = "image") {
  return JsonObject{{"image_url", image_url}, {"page_url", page_url}, {"media_type", media_type}};
}

class DiscoveryEndToEnd : public ::testing::Test {
 protected:
  // Starts the service with `leads`, opens a registry and signs a new account in.
  void start(const Json& leads) {
    // The service comes first because its port and key are known only once it exists, and the
    // config and client need both.
    service_ = std::make_unique<InProcessService>(dir_.path(), leads);
    cfg_ = config_for_data_dir(dir_.path() / "data", service_->url(), service_->key());
    registry_ = std::make_unique<Registry>(cfg_);
    session_ = std::make_shared<RecordingSession>();
    client_ = sign_in("owner@example.com", session_);
  }

  // The account steps must run in this order: signup causes the mail from which token_for takes
  // the token, and login follows the confirmation. The session is shared so that the test keeps
  // its own handle for reading what was sent.
  std::unique_ptr<CloudClient> sign_in(const std::string& email,
                                       std::shared_ptr<HttpSession> session) {
    auto client = std::make_unique<CloudClient>(
        EndpointPolicy{false, service_->url(), service_->key()}, service_->url(), "",
        service_->key(), std::move(session));
    client->signup(email, "correct horse battery");
    client->confirm_email(service_->token_for(email));
    client->login(email, "correct horse battery");
    return client;
  }

  // Every file under the data directory with its size, to show a search writes nothing.
  std::set<std::string> data_files() const {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(cfg_.base_dir)) {
      std::string name = entry.path().string();
      if (name.find("-wal") != std::string::npos || name.find("-shm") != std::string::npos) {
        continue;  // the database's journal may be touched by reads
      }
      // A file that is added, removed or changed in length alters the set; directories are listed
      // by name alone.
      files.insert(name + (entry.is_regular_file() ? " " + std::to_string(entry.file_size()) : ""));
    }
    return files;
  }

  // Members are destroyed in reverse order: client, session and registry go before the service
  // stops, and the directory they all use goes last.
  test::TempDir dir_;
  std::unique_ptr<InProcessService> service_;
  Config cfg_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<RecordingSession> session_;
  std::unique_ptr<CloudClient> client_;
  // Handed to the Twin makers; gtest builds a new fixture for each test, so each test gets its own
  // pair.
  Ed25519KeyPair key_ = generate_ed25519_keypair();
};

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Keeps the object's own order, so comparing with a list checks the order of the fields as well as
// their names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.as_object()) keys.push_back(key);
  return keys;
}

// Eight leads, each with its own outcome: two become matches, one is fetched but too unlike to
// report, and five fail. The numbers checked below follow from that split.
TEST_F(DiscoveryEndToEnd, ImageSearchFetchesAndScoresEveryCandidate) {
  const std::string host = "http://images.example.com";
  start(JsonArray{lead(host + "/reencoded.jpg", "https://pages.example.com/copy"),
                  lead(host + "/crop.jpg", "https://pages.example.com/crop"),
                  lead(host + "/unrelated.jpg", "https://pages.example.com/other"),
                  lead(host + "/moved.jpg", "https://pages.example.com/moved"),
                  lead(host + "/page.jpg", "https://pages.example.com/page"),
                  lead(host + "/huge.png", "https://pages.example.com/huge"),
                  lead("http://intranet.example.com/a.jpg", "https://pages.example.com/in"),
                  lead(host + "/slow.jpg", "https://pages.example.com/slow")});
  const test::MadeTwin twin =
      test::make_image_twin(*client_, *registry_, test::photo_like(1024, 768, 41), key_);

  test::ImageServer images;
  // Only the encoding differs from the Twin, so both the picture and its watermark should survive.
  images.serve("/reencoded.jpg", text_of(encode_jpeg(twin.twin, 90)), "image/jpeg");
  const PixelBox left = region_box(1024, 768, REGIONS[5]);  // 65 % of the width
  // Guards the fixed index: if REGIONS were reordered, this would fail here and not later as a
  // puzzling mismatch of "left".
  ASSERT_EQ(REGIONS[5].name, "left");
  images.serve("/crop.jpg",
               text_of(encode_jpeg(crop(twin.twin, left.left, left.top, left.right, left.bottom), 90)),
               "image/jpeg");
  images.serve("/unrelated.jpg", text_of(encode_jpeg(test::photo_like(1024, 768, 97), 90)),
               "image/jpeg");
  // The redirect points at an image that does match. Following it would add a third match, so
  // counting it as a failure shows that it was not followed.
  images.on("/moved.jpg", [&](const test::ServedRequest&, test::LoopbackConnection& c) {
    c.write(test::http_answer(302, "", "", {{"Location", host + "/reencoded.jpg"}}));
  });
  images.serve("/page.jpg", "<!doctype html><p>a page</p>", "text/html");
  // No Content-Length is sent, so the size cannot be refused from the headers and the reader has
  // to stop by itself.
  images.on("/huge.png", [](const test::ServedRequest&, test::LoopbackConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n");
    std::string chunk(1 << 16, '\x89');
    // Offers up to 1000 * 65536 bytes, about 65 MB, and ends early once a write no longer
    // succeeds.
    for (int i = 0; i < 1000 && c.write(chunk); ++i) {
    }
    c.close_after();
  });
  images.on("/slow.jpg", [](const test::ServedRequest&, test::LoopbackConnection& c) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 100000\r\n\r\n");
    // One byte every 200 ms, for up to 20 seconds. Each pause is far below the 2000 ms read
    // timeout, so it is the 3000 ms deadline that ends the fetch, after about 15 bytes.
    for (int i = 0; i < 100 && c.sleep_ms(200) && c.write("\xFF"); ++i) {
    }
    c.close_after();
  });
  std::vector<std::string> connected;
  test::LoopbackFetchOptions options;
  // Names are answered from this table: the first with a public address, the second with one from
  // a private range, which must be refused before connecting.
  options.names = {{"images.example.com", {"93.184.216.34"}},
                   {"intranet.example.com", {"192.168.1.20"}}};
  options.port = images.port();
  options.read_timeout_ms = 2000;  // the slow server never pauses that long...
  options.deadline_ms = 3000;      // ...but cannot keep a fetch longer than this
  options.on_connect = [&](const std::string& address, int) { connected.push_back(address); };
  // Declared after `images` and `connected`, so it ends before the server and the list that
  // on_connect writes to are destroyed.
  test::LoopbackFetchScope scope(options);

  // Taken after the Twin was made, so any difference afterwards comes from the search.
  const std::set<std::string> before = data_files();
  Json result = search_registered_image(*client_, *registry_, twin.twin_id, "  my photo ");
  EXPECT_EQ(data_files(), before);

  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"job_id", "provider_candidates",
                                                       "download_or_validation_failures",
                                                       "matches", "scope"}));
  EXPECT_EQ(result.at("job_id").as_string().rfind("job-", 0), 0u);
  EXPECT_EQ(result.at("provider_candidates"), Json(8));
  // moved, page, huge, intranet and slow; the unrelated image is neither match nor failure.
  EXPECT_EQ(result.at("download_or_validation_failures"), Json(5));
  EXPECT_EQ(result.at("scope"), Json(std::string(d::IMAGE_SCOPE)));
  const JsonArray& matches = result.at("matches").as_array();
  // ASSERT rather than EXPECT, since the lines below index both matches.
  ASSERT_EQ(matches.size(), 2u) << write_json(result, JsonFormat::pretty());

  const Json& copy = matches[0];
  EXPECT_EQ(keys_of(copy),
            (std::vector<std::string>{"image_url", "page_url", "similarity", "regional_similarity",
                                      "regional_match", "candidate_id_hint", "watermark_recovered",
                                      "identity_corroborated", "classification", "note"}));
  EXPECT_EQ(copy.at("image_url"), Json(host + "/reencoded.jpg"));
  EXPECT_EQ(copy.at("page_url"), Json("https://pages.example.com/copy"));
  EXPECT_EQ(copy.at("classification"), Json(std::string(d::WATERMARK_CORROBORATED)));
  EXPECT_EQ(copy.at("candidate_id_hint"), Json(twin.twin_id));
  EXPECT_EQ(copy.at("watermark_recovered"), Json(true));
  EXPECT_EQ(copy.at("identity_corroborated"), Json(true));
  // 0.85 is the global score from which a valid marker corroborates.
  EXPECT_GE(copy.at("similarity").as_double(), 0.85);
  EXPECT_EQ(copy.at("note"), Json(std::string(d::MATCH_NOTE)));

  const Json& cropped = matches[1];
  EXPECT_EQ(cropped.at("image_url"), Json(host + "/crop.jpg"));
  EXPECT_EQ(cropped.at("classification"), Json(std::string(d::REGIONAL_MATCH)));
  EXPECT_GE(cropped.at("regional_similarity").as_double(), 0.9);
  // The upper bound matters: from 0.85 on, the same candidate would be classed by its global score
  // and no longer as a regional match.
  EXPECT_LT(cropped.at("similarity").as_double(), 0.85);
  EXPECT_EQ(cropped.at("regional_match"), Json("left"));
  // The crop comes from a marked Twin, but nothing was recovered from it, so the hint is null and
  // the match rests on likeness alone.
  EXPECT_EQ(cropped.at("candidate_id_hint"), Json());
  EXPECT_EQ(cropped.at("watermark_recovered"), Json(false));
  EXPECT_EQ(cropped.at("identity_corroborated"), Json(false));

  // The query went as given, without a preview; the private address was never connected to,
  // the redirect target never asked.
  auto bodies = session_->bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(parse_json(bodies[0]),
            Json(JsonObject{{"twin_id", twin.twin_id}, {"query", "  my photo "}}));
  EXPECT_EQ(std::count(connected.begin(), connected.end(), "192.168.1.20"), 0);
  // Eight leads less the private one make seven; following the redirect would have made eight.
  EXPECT_EQ(connected.size(), 7u);
  EXPECT_EQ(images.server().requests().size(), 7u);
}

// Malformed entries in an otherwise valid answer must not stop the search or hide the good
// candidate beside them.
TEST_F(DiscoveryEndToEnd, HostileAnswersCountEveryEntry) {
  start(JsonArray{lead("http://images.example.com/a.jpg", "https://pages.example.com/a")});
  const test::MadeTwin twin =
      test::make_image_twin(*client_, *registry_, test::photo_like(1024, 768, 43), key_);
  test::ImageServer images;
  images.serve("/a.jpg", text_of(encode_jpeg(twin.twin, 90)), "image/jpeg");
  test::LoopbackFetchOptions options;
  options.names = {{"images.example.com", {"93.184.216.34"}}};
  options.port = images.port();
  test::LoopbackFetchScope scope(options);

  // Entries the service should never send: each is one failure, and still a candidate.
  session_->rewrite = [](const std::string& body) {
    Json answer = parse_json(body);
    JsonArray candidates = answer.at("candidates").as_array();
    candidates.push_back(JsonObject{{"page_url", "https://pages.example.com/no-image"}});
    candidates.push_back(JsonObject{{"image_url", 42}});
    // A bare string holding a good image address. It must count as a failure and not be fetched as
    // if it were an entry, which would give a second match.
    candidates.push_back("http://images.example.com/a.jpg");
    candidates.push_back(Json());
    answer.as_object().set("candidates", std::move(candidates));
    // A missing job_id must come out as null in the result and not as an error.
    answer.as_object().erase("job_id");
    return write_json(answer, JsonFormat::canonical());
  };
  Json result = search_registered_image(*client_, *registry_, twin.twin_id, "query");
  EXPECT_EQ(result.at("job_id"), Json());
  // One real lead and four added entries: five candidates, four failures, one match.
  EXPECT_EQ(result.at("provider_candidates"), Json(5));
  EXPECT_EQ(result.at("download_or_validation_failures"), Json(4));
  ASSERT_EQ(result.at("matches").as_array().size(), 1u);
  EXPECT_EQ(result.at("matches").as_array()[0].at("page_url"),
            Json("https://pages.example.com/a"));

  // An answer whose candidates are not a list is refused; one without them has none.
  for (const auto& [candidates, error] : std::vector<std::pair<Json, std::string>>{
           {JsonObject{{"a", 1}}, "Invalid discovery response"},
           {Json("http://images.example.com/a.jpg"), "Invalid discovery response"},
           {Json(), "Invalid discovery response"}}) {
    // The init-capture copies the value, because the function stays in the session after the loop
    // and its list are gone.
    session_->rewrite = [c = candidates](const std::string& body) {
      Json answer = parse_json(body);
      answer.as_object().set("candidates", c);
      return write_json(answer, JsonFormat::canonical());
    };
    EXPECT_EQ(error_of([&] { search_registered_image(*client_, *registry_, twin.twin_id, "q"); }),
              error);
  }
  // Here the key is absent, which means no candidates, whereas the explicit null above is refused.
  // The job id is a number, and it is passed on as it came.
  session_->rewrite = [](const std::string&) { return std::string(R"({"job_id": 7})"); };
  Json empty = search_registered_image(*client_, *registry_, twin.twin_id, "query");
  EXPECT_EQ(empty.at("job_id"), Json(7));
  EXPECT_EQ(empty.at("provider_candidates"), Json(0));
  EXPECT_EQ(empty.at("matches"), Json(JsonArray{}));
}

TEST_F(DiscoveryEndToEnd, PreviewIsSentOnlyWhenAskedFor) {
  // With no leads there is nothing to fetch, so this test needs no image server; only the request
  // bodies matter.
  start(JsonArray{});
  const test::MadeTwin twin =
      test::make_image_twin(*client_, *registry_, test::photo_like(1024, 512, 45), key_);
  Json plain = search_registered_image(*client_, *registry_, twin.twin_id, "query");
  Json with_preview = search_registered_image(*client_, *registry_, twin.twin_id, "query", true);
  EXPECT_EQ(with_preview.at("provider_candidates"), Json(0));

  auto bodies = session_->bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Without a preview the consent field is left out altogether, not sent as false.
  EXPECT_EQ(keys_of(parse_json(bodies[0])), (std::vector<std::string>{"twin_id", "query"}));
  Json sent = parse_json(bodies[1]);
  EXPECT_EQ(keys_of(sent), (std::vector<std::string>{"twin_id", "query", "preview_jpeg_base64",
                                                     "media_share_consent"}));
  EXPECT_EQ(sent.at("media_share_consent"), Json(true));
  Bytes jpeg = b64d_strict_standard(sent.at("preview_jpeg_base64").as_string());
  EXPECT_LE(jpeg.size(), d::MAX_PREVIEW_BYTES);
  RgbImage preview = decode_image(jpeg);
  // 1024x512 scaled to a longer side of 480 keeps its 2:1 shape: 480x240.
  EXPECT_EQ(preview.width, 480);
  EXPECT_EQ(preview.height, 240);
}

TEST_F(DiscoveryEndToEnd, ManifestAndReceiptAreCheckedBeforeAsking) {
  start(JsonArray{});
  const test::MadeTwin twin =
      test::make_image_twin(*client_, *registry_, test::photo_like(1024, 768, 47), key_);

  // Another account's client: the stored receipt names the owner's account.
  auto other_session = std::make_shared<RecordingSession>();
  auto other = sign_in("other@example.com", other_session);
  // Written out instead of using error_of so that the type, CloudError, is checked along with the
  // message.
  try {
    search_registered_image(*other, *registry_, twin.twin_id, "query");
    ADD_FAILURE() << "another account's receipt was accepted";
  } catch (const CloudError& e) {
    EXPECT_STREQ(e.what(), "Registration receipt is not authentic or does not match the Twin");
  }
  EXPECT_TRUE(other_session->bodies().empty());

  // A manifest changed on disk, or one of another Twin, no longer passes.
  const std::string original = test::read_file(twin.manifest_path);
  std::string changed = original;
  // Twelve is the length of "source.png" with its quotes. The new name is as long and the JSON
  // still parses, so only the signature check can notice the change. If the name were not found,
  // replace() would throw and the test would fail.
  changed.replace(changed.find("\"source.png\""), 12, "\"sourcX.png\"");
  test::write_file(twin.manifest_path, changed);
  EXPECT_EQ(error_of([&] { search_registered_image(*client_, *registry_, twin.twin_id, "q"); }),
            "Invalid signed Twin manifest");
  const test::MadeTwin second =
      test::make_image_twin(*client_, *registry_, test::photo_like(1024, 768, 49), key_);
  // This manifest is intact and made with the same key, but it belongs to the second Twin, so it
  // must be refused for not being the one asked for.
  test::write_file(twin.manifest_path, test::read_file(second.manifest_path));
  EXPECT_EQ(error_of([&] { search_registered_image(*client_, *registry_, twin.twin_id, "q"); }),
            "Invalid signed Twin manifest");
  EXPECT_TRUE(session_->bodies().empty());

  // With the original text back the same search succeeds, which ties the refusals above to the
  // edits. The single recorded body is that search.
  test::write_file(twin.manifest_path, original);
  EXPECT_EQ(search_registered_image(*client_, *registry_, twin.twin_id, "q")
                .at("provider_candidates"),
            Json(0));
  EXPECT_EQ(session_->bodies().size(), 1u);
}

TEST_F(DiscoveryEndToEnd, VideoSearchReportsVideoLeadsOnly) {
  // All four leads are counted, but only the two whose type is exactly "video" are reported:
  // "VIDEO" in capitals is passed over just like the image.
  start(JsonArray{lead("https://cdn.example.com/1.jpg", "https://video.example.com/watch/1", "video"),
                  lead("https://cdn.example.com/2.jpg", "https://pages.example.com/2", "image"),
                  lead("https://cdn.example.com/3.jpg", "https://video.example.com/watch/3", "VIDEO"),
                  lead("https://cdn.example.com/4.jpg", "https://video.example.com/watch/4", "video")});
  const test::MadeTwin video = test::make_video_twin(*client_, *registry_, "not a real video", key_);
  test::ImageServer images;  // nothing may be fetched
  test::LoopbackFetchOptions options;
  options.port = images.port();
  test::LoopbackFetchScope scope(options);

  EXPECT_EQ(error_of([&] { search_registered_video(*client_, *registry_, video.twin_id, " ab "); }),
            "Search query must contain 3 to 160 characters");
  EXPECT_TRUE(session_->bodies().empty());

  Json result = search_registered_video(*client_, *registry_, video.twin_id, "  holiday clip \n");
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"job_id", "provider_candidates",
                                                       "download_or_validation_failures",
                                                       "matches", "scope"}));
  EXPECT_EQ(result.at("provider_candidates"), Json(4));
  EXPECT_EQ(result.at("download_or_validation_failures"), Json(0));
  EXPECT_EQ(result.at("scope"), Json(std::string(d::VIDEO_SCOPE)));
  // The whole record is compared, so this also checks that the lead's image_url is not carried
  // into the result.
  auto lead_record = [](const std::string& page) {
    return Json(JsonObject{{"media_type", "video"},
                           {"page_url", page},
                           {"classification", std::string(d::VIDEO_LEAD)}});
  };
  EXPECT_EQ(result.at("matches"), Json(JsonArray{lead_record("https://video.example.com/watch/1"),
                                                 lead_record("https://video.example.com/watch/4")}));
  // A video query is sent trimmed, while the image search sends its query as given. This is the
  // first recorded body because the refused " ab " was not sent.
  EXPECT_EQ(parse_json(session_->bodies().at(0)),
            Json(JsonObject{{"twin_id", video.twin_id}, {"query", "holiday clip"}}));
  // Video leads are reported from the answer alone, without fetching anything.
  EXPECT_EQ(images.server().connections(), 0);

  // Entries that are not objects or lack a text page are passed over, and still counted.
  session_->rewrite = [](const std::string& body) {
    Json answer = parse_json(body);
    JsonArray candidates = answer.at("candidates").as_array();
    // Four entries that cannot be reported: no page, a page that is a number, a bare string and a
    // list. The count rises from 4 to 8 while the matches stay at 2.
    candidates.push_back(JsonObject{{"media_type", "video"}});
    candidates.push_back(JsonObject{{"media_type", "video"}, {"page_url", 5}});
    candidates.push_back("https://video.example.com/watch/9");
    candidates.push_back(JsonArray{});
    answer.as_object().set("candidates", std::move(candidates));
    return write_json(answer, JsonFormat::canonical());
  };
  Json filtered = search_registered_video(*client_, *registry_, video.twin_id, "holiday");
  EXPECT_EQ(filtered.at("provider_candidates"), Json(8));
  EXPECT_EQ(filtered.at("matches").as_array().size(), 2u);

  session_->rewrite = [](const std::string&) {
    // An object is refused even though it looks like a single candidate; the field must be a list.
    return std::string(R"({"job_id": "j", "candidates": {"page_url": "x"}})");
  };
  EXPECT_EQ(error_of([&] { search_registered_video(*client_, *registry_, video.twin_id, "holiday"); }),
            "Invalid discovery response");
  session_->rewrite = [](const std::string&) { return std::string(R"({"job_id": "j"})"); };
  Json none = search_registered_video(*client_, *registry_, video.twin_id, "holiday");
  EXPECT_EQ(none.at("job_id"), Json("j"));
  EXPECT_EQ(none.at("provider_candidates"), Json(0));

  // A video Twin whose stored receipt is gone cannot be searched.
  registry_->db().exec("UPDATE assets SET receipt_json = '' WHERE twin_id = '" + video.twin_id + "'");
  // Query and answer are the same as in the successful search just before, so the missing receipt
  // is the only cause left for the refusal.
  EXPECT_EQ(error_of([&] { search_registered_video(*client_, *registry_, video.twin_id, "holiday"); }),
            "Video Twin has no cloud registration receipt");
}

#endif  // LUMITRA_TEST_DEVSERVICE

}  // namespace
}  // namespace lumitra
