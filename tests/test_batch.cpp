// Protecting many files at once against the development service (in this process): order of
// registration, a broken file among good ones, stopping in the middle, the key opened once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/foundation/errors.hpp"
#include "core/media/image.hpp"
#include "core/registry/batch_protect.hpp"
#include "core/registry/registry.hpp"
#include "support/dev_cloud.hpp"
#include "support/images.hpp"
#include "support/registry_seam.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using State = BatchFileResult::State;

constexpr const char* kPassword = "batch signing pass";

// The service, its folder and the token are shared by the suite, while every test gets its own
// data folder, Registry and signed-in client. Row counts and Twin files therefore start from
// nothing in each test, although all tests use one account.
class BatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_dir_ = new TempDir;
    cloud_ = new test::DevCloud(service_dir_->path() / "service");
    // One sign-up serves the suite. Only the token text is kept, and SetUp builds a client from it
    // for each test.
    token_ = new std::string(cloud_->sign_up("batch@example.com").client->token());
  }
  static void TearDownTestSuite() {
    // The service goes before its folder, because it was started on a path inside that folder.
    delete cloud_;
    delete service_dir_;
    delete token_;
  }
  void SetUp() override {
    cfg_ = config_for_data_dir(tmp_.path() / "data", cloud_->url(), cloud_->key());
    registry_ = std::make_unique<Registry>(cfg_);
    me_ = cloud_->client(*token_);
    // This request goes out while the service is reachable, before a test changes the session, for
    // example by setting it offline.
    me_.client->account();
  }

  // Five small photos; the one at `broken` (if any) holds bytes no decoder reads.
  std::vector<fs::path> sources(int count, int broken = -1) {
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) {
      const fs::path path = tmp_.path() / ("photo" + std::to_string(i) + ".jpg");
      if (i == broken) {
        test::write_file(path, "not an image at all");
      } else {
        test::write_bytes(path, encode_jpeg(test::photo_like(1024, 768, 100 + i), 90));
      }
      paths.push_back(path);
    }
    return paths;
  }

  // A set makes two listings comparable whatever order the directory is walked in. The iterator
  // throws if the folder is absent, so this relies on twins_dir existing even before anything is
  // protected.
  std::set<std::string> twin_files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(cfg_.twins_dir)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  static inline TempDir* service_dir_ = nullptr;
  static inline test::DevCloud* cloud_ = nullptr;
  static inline std::string* token_ = nullptr;
  // Declared first, so destroyed last: the client and the Registry are gone before the folder they
  // worked in is removed.
  TempDir tmp_;
  Config cfg_;
  std::unique_ptr<Registry> registry_;
  test::SignedInClient me_;
};

TEST_F(BatchTest, BrokenFileFailsAloneAndRegistrationsFollowTheGivenOrder) {
  const std::vector<fs::path> paths = sources(5, 2);
  std::mutex mutex;
  std::vector<std::pair<ProtectStep, std::string>> steps;
  // The hook can be reached from more than one thread when image work overlaps, hence the lock.
  // The id is copied to a string because the view need not outlive the call.
  RegistryTestSeam::on_step(*registry_, [&](ProtectStep step, std::string_view twin_id) {
    std::lock_guard lock(mutex);
    steps.emplace_back(step, std::string(twin_id));
  });
  std::vector<std::size_t> started, finished;
  BatchEvents events;
  events.started = [&](std::size_t i) { started.push_back(i); };
  events.finished = [&](std::size_t i, const BatchFileResult&) { finished.push_back(i); };

  const auto results =
      protect_batch_with_password(*registry_, *me_.client, kPassword, paths, events);
  // The hook refers to locals of this test, while the Registry lives on until the fixture is
  // destroyed, so it is taken off here.
  RegistryTestSeam::on_step(*registry_, nullptr);

  ASSERT_EQ(results.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(results[i].source, paths[i]);
    if (i == 2) {
      EXPECT_EQ(results[i].state, State::Failed);
      EXPECT_FALSE(results[i].error.empty());
      EXPECT_TRUE(results[i].twin_id.empty());
    } else {
      ASSERT_EQ(results[i].state, State::Protected) << results[i].error;
      EXPECT_TRUE(is_twin_id_text(results[i].twin_id));
      EXPECT_TRUE(fs::is_regular_file(results[i].twin_path));
      EXPECT_TRUE(registry_->_current_asset(results[i].twin_id)) << i;
    }
  }
  EXPECT_EQ(registry_->count(), 4u);
  // Four, not five: the broken file fails before any registration reaches the service.
  EXPECT_EQ(me_.session->registrations.load(), 4);
  const std::vector<std::size_t> in_order{0, 1, 2, 3, 4};
  EXPECT_EQ(started, in_order);
  // The finished event comes for the failed file too, so index 2 appears in both lists.
  EXPECT_EQ(finished, in_order);

  // Registered in the order given, whatever order the image work ended in.
  std::vector<std::string> registered;
  for (const auto& [step, id] : steps) {
    if (step == ProtectStep::Register) registered.push_back(id);
  }
  // Index 2 is left out because the broken file has no Twin id.
  const std::vector<std::string> expected{results[0].twin_id, results[1].twin_id,
                                          results[3].twin_id, results[4].twin_id};
  EXPECT_EQ(registered, expected);
  // Neither the account nor the key is asked for per file.
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                          [](const auto& s) { return s.first == ProtectStep::Keys; }),
            0);
  // The interleaving is only promised when two files may overlap; with any other value this check
  // is skipped.
  if (batch_overlap() == 2) {
    // The second file's image work began before the first was registered.
    auto position = [&](ProtectStep step, const std::string& id) {
      // A step that never happened gives steps.size(), so a missing Media step makes the
      // comparison below fail instead of passing unnoticed.
      return std::find(steps.begin(), steps.end(), std::pair{step, id}) - steps.begin();
    };
    EXPECT_LT(position(ProtectStep::Media, results[1].twin_id),
              position(ProtectStep::Register, results[0].twin_id));
  }
  // Two files per Twin, nothing of the broken one.
  EXPECT_EQ(twin_files().size(), 8u);
}

TEST_F(BatchTest, StopInTheMiddleFinishesWhatBeganAndStartsNothingMore) {
  const std::vector<fs::path> paths = sources(5);
  std::stop_source stop;
  std::vector<std::size_t> started;
  BatchEvents events;
  events.started = [&](std::size_t i) { started.push_back(i); };
  events.finished = [&](std::size_t i, const BatchFileResult&) {
    // The stop comes from inside the callback for the second file, when files 0 and 1 are already
    // done. That gives the lower bound of 2 checked below.
    if (i == 1) stop.request_stop();
  };
  const auto results = protect_batch_with_password(*registry_, *me_.client, kPassword, paths,
                                                   events, stop.get_token());
  ASSERT_EQ(results.size(), 5u);
  // What began was finished and registered; nothing after it began.
  std::size_t protected_count = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The expected state is derived from the started events, since how many files had begun when
    // the stop came depends on timing.
    const bool began = std::find(started.begin(), started.end(), i) != started.end();
    EXPECT_EQ(results[i].state, began ? State::Protected : State::NotStarted) << i;
    if (results[i].state == State::Protected) ++protected_count;
  }
  EXPECT_GE(protected_count, 2u);
  // At most the files whose image work was already running when the stop came.
  EXPECT_LE(protected_count, 2u + batch_overlap());
  // With an overlap of 2 the bound above is 4 of 5 files, so the last one can't have begun.
  EXPECT_EQ(results[4].state, State::NotStarted);
  EXPECT_EQ(registry_->count(), protected_count);
  // Nothing half-made: every Twin file has its manifest and its row.
  EXPECT_EQ(twin_files().size(), 2 * protected_count);
}

TEST_F(BatchTest, BatchWideFailuresTouchNoFile) {
  const std::vector<fs::path> paths = sources(2);
  // Without an existing key file there would be nothing for the wrong password to disagree with.
  // The listing is taken afterwards, so creating the key can't affect the comparison.
  registry_->_keys(kPassword);  // the key file exists
  const auto before = twin_files();
  struct Case {
    const char* name;
    std::string password;
    bool signed_in;
  };
  const Case cases[] = {{"wrong password", "not the password", true},
                        {"empty password", "", true},
                        {"signed out", kPassword, false}};
  for (const Case& c : cases) {
    // A new client per case gives each its own session to count registrations on.
    test::SignedInClient client = c.signed_in ? cloud_->client(*token_) : cloud_->client();
    // These failures concern the whole batch, so the call throws instead of returning a Failed
    // result per file.
    EXPECT_THROW(protect_batch_with_password(*registry_, *client.client, c.password, paths, {}),
                 std::exception)
        << c.name;
    EXPECT_EQ(twin_files(), before) << c.name;
    EXPECT_EQ(client.session->registrations.load(), 0) << c.name;
  }
}

TEST_F(BatchTest, OfflineFilesStayPendingAndTheBatchGoesOn) {
  const std::vector<fs::path> paths = sources(3);
  const Ed25519KeyPair keys = registry_->_keys(kPassword);
  // The key is opened beforehand and only the session goes offline, so each file fails at reaching
  // the service.
  me_.session->offline = true;
  const auto results = protect_batch(*registry_, *me_.client, keys, paths, {});
  for (const auto& result : results) {
    EXPECT_EQ(result.state, State::Failed);
    EXPECT_NE(result.error.find("reach"), std::string::npos) << result.error;
  }
  me_.session->offline = false;
  // Getting 3 back shows that every file was kept for later, including those that came after the
  // first failure.
  EXPECT_EQ(registry_->sync_pending(*me_.client), 3);
}

TEST_F(BatchTest, ProtectWithAnOpenedKeyChecksAsProtectDoes) {
  const fs::path source = sources(1).front();
  const Ed25519KeyPair keys = registry_->_keys(kPassword);
  struct Case {
    const char* name;
    fs::path source;
    bool client;
    std::string error;
  };
  // The error text must match exactly. For a missing source and for a folder it is just the path.
  const Case cases[] = {
      {"no client", source, false, "Connect to Lumitra cloud to register a Twin"},
      {"missing source", tmp_.path() / "gone.jpg", true, (tmp_.path() / "gone.jpg").string()},
      {"a folder", tmp_.path(), true, tmp_.path().string()},
  };
  for (const Case& c : cases) {
    try {
      registry_->protect(c.source, keys, c.client ? me_.client.get() : nullptr);
      // Reached only if protect accepted the bad input. An exception of another type than Error
      // isn't caught and fails the test as well.
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  // The refused calls left no Twin file behind, so the checks come before anything is written
  // there.
  EXPECT_TRUE(twin_files().empty());

  const ProtectResult made = registry_->protect(source, keys, me_.client.get());
  const auto row = registry_->_current_asset(made.twin_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->twin_path, made.twin_path.string());
  EXPECT_EQ(row->source_name, "photo0.jpg");
  EXPECT_TRUE(fs::is_regular_file(made.manifest_path));
  // The refused calls above used this same session, so a count of 1 also shows that none of them
  // registered anything.
  EXPECT_EQ(me_.session->registrations.load(), 1);
}

// As in the window: the batch on a worker thread while the main thread reads the registry and
// refreshes the account through the same client.
TEST_F(BatchTest, ConcurrentReadsAndRequestsWhileABatchRuns) {
  const std::vector<fs::path> paths = sources(3);
  std::atomic<bool> done{false};
  std::vector<BatchFileResult> results;
  std::jthread worker([&] {
    results = protect_batch_with_password(*registry_, *me_.client, kPassword, paths, {});
    // Set after the results are stored, so the loop below ends only once the batch has returned.
    done = true;
  });
  int reads = 0;
  while (!done) {
    // The list may hold anything from 0 to 3 rows here, depending on how far the worker has got.
    EXPECT_LE(registry_->list_assets().size(), 3u);
    me_.client->account();
    ++reads;
  }
  // The results belong to the worker until it has ended, so they are read only after the join.
  worker.join();
  // Guards against a run where the loop never turned and nothing was read beside the batch.
  EXPECT_GT(reads, 0);
  for (const BatchFileResult& result : results) {
    EXPECT_EQ(result.state, State::Protected) << result.error;
  }
  EXPECT_EQ(registry_->count(), 3u);
}

TEST(BatchSources, FoldersGiveTheirMediaFilesInNameOrder) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "shoot";
  fs::create_directories(folder / "nested");
  // Every file holds just "x", so the choice rests on names and file kind, not on content. The
  // upper-case extension counts as media; the text file, the hidden file and the one in the nested
  // folder don't.
  for (const char* name : {"b.JPG", "a.png", "c.mp4", "notes.txt", ".hidden.jpg", "d.webp",
                           "nested/e.jpg"}) {
    test::write_file(folder / name, "x");
  }
  // The link has a media name and a valid target, yet it is left out of the result.
  fs::create_symlink(folder / "a.png", folder / "link.jpg");
  const fs::path single = tmp.path() / "single.tif";
  test::write_file(single, "x");

  const auto got = batch_sources({single, folder});
  // The order of the arguments is kept, so the single file comes first although its name sorts
  // after the others; sorting applies within the folder.
  const std::vector<fs::path> expected{single, folder / "a.png", folder / "b.JPG",
                                       folder / "c.mp4", folder / "d.webp"};
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace lumitra
