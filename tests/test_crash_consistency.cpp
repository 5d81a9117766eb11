// Crash consistency: Twin creation, pending sync, the registry insert, the drive preference and
// database optimisation each run in a child process (this executable again, running
// CrashChild.Run) that is killed with SIGKILL at points spread over the work. After every kill
// the data directory must be one the application carries on from: the signing key absent or
// whole, every Twin registered, pending or an orphan Twin file, no half manifest under its
// final name, a sound database, the old or the new drive preference, and only sound backups.
// The development service runs in this (the parent) process; children reach it on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/media/image.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"
#include "core/storage/storage_manager.hpp"
#include "support/dev_cloud.hpp"
#include "support/images.hpp"
#include "support/support.hpp"
#include "support/twins.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::TempDir;

constexpr const char* kPassword = "signing-key pass";
constexpr int kReadyFd = 100;  // where the child finds the write end of the ready pipe

// What the parent hands to a child, as environment variables.
struct ChildTask {
  std::string op;  // protect, sync, insert, drive, optimize
  fs::path data_dir;
  int iterations = 1;
  std::string api_url;
  std::string server_key;
  std::string token;
  fs::path source;
  std::vector<std::string> drives;
};

std::optional<std::string> env_of(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_child() { return env_of("LUMITRA_CRASH_OP").has_value(); }

// ---- The service, in the parent only --------------------------------------------------------

class CloudEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (is_child()) return;
    dir_ = std::make_unique<TempDir>();
    cloud_ = std::make_unique<test::DevCloud>(dir_->path() / "service");
    token_ = cloud_->sign_up("crash@example.com").client->token();
  }
  void TearDown() override {
    cloud_.reset();
    dir_.reset();
  }
  test::DevCloud& cloud() { return *cloud_; }
  const std::string& token() const { return token_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<test::DevCloud> cloud_;
  std::string token_;
};

CloudEnvironment* const g_env = static_cast<CloudEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new CloudEnvironment));

// ---- The child ------------------------------------------------------------------------------

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Passes every request on, but refuses registrations while `blocked` is set, as an unreachable
// service would: Twin creation then stops after its manifest file, leaving a pending Twin.
class RegistrationGate : public HttpSession {
 public:
  HttpResponse send(const HttpRequest& request) override {
    if (blocked && request.method == "POST" && request.url.ends_with("/v1/registrations")) {
      throw HttpTransportError(HttpTransportError::Kind::Connect, "Connection refused (offline)");
    }
    return inner_.send(request);
  }
  bool blocked = false;

 private:
  CurlSession inner_;
};

// Tells the parent that the work starts now (everything before is set-up it need not kill).
void signal_ready() {
  const char byte = 'r';
  if (::write(kReadyFd, &byte, 1) != 1) std::abort();
}

TEST(CrashChild, Run) {
  const std::optional<std::string> op = env_of("LUMITRA_CRASH_OP");
  if (!op) GTEST_SKIP() << "runs only as the child of a crash test";
  const fs::path data_dir = *env_of("LUMITRA_CRASH_DIR");
  const int iterations = std::stoi(*env_of("LUMITRA_CRASH_ITERATIONS"));
  const std::string api = env_of("LUMITRA_CRASH_API").value_or("");
  const std::string key = env_of("LUMITRA_CRASH_KEY").value_or("");
  const Config cfg = config_for_data_dir(data_dir, api, key);

  if (*op == "drive") {
    StorageManager manager(data_dir);
    const std::vector<std::string> drives = split_lines(*env_of("LUMITRA_CRASH_DRIVES"));
    signal_ready();
    for (int i = 0; i < iterations; ++i) manager.set_monitor_drive(drives[i % drives.size()]);
    return;
  }

  Registry registry(cfg);
  auto session = std::make_shared<RegistrationGate>();
  CloudClient client(EndpointPolicy{false, api, key}, api, *env_of("LUMITRA_CRASH_TOKEN"), key,
                     session);
  if (*op == "protect") {
    const fs::path source = *env_of("LUMITRA_CRASH_SOURCE");
    signal_ready();
    for (int i = 0; i < iterations; ++i) registry.protect(source, kPassword, &client);
  } else if (*op == "sync") {
    // Each round leaves one Twin pending (the service unreachable), then registers it.
    const fs::path source = *env_of("LUMITRA_CRASH_SOURCE");
    signal_ready();
    for (int i = 0; i < iterations; ++i) {
      session->blocked = true;
      EXPECT_THROW(registry.protect(source, kPassword, &client), CloudError);
      session->blocked = false;
      registry.sync_pending(client);
    }
  } else if (*op == "insert") {
    const Ed25519KeyPair keys = load_or_create_signing_key(cfg.keys_path, kPassword);
    signal_ready();
    for (int i = 0; i < iterations; ++i) {
      test::make_video_twin(client, registry, std::string(40'000 + i, static_cast<char>('a' + i % 26)),
                            keys);
    }
  } else if (*op == "optimize") {
    StorageManager manager(data_dir, cfg.db_path);
    signal_ready();
    for (int i = 0; i < iterations; ++i) manager.optimize_sqlite(registry.db());
  } else {
    FAIL() << "unknown operation " << *op;
  }
}

// ---- Running and killing a child ---------------------------------------------------------------

struct Outcome {
  bool killed = false;       // the signal ended it (rather than its own finish)
  double work_seconds = 0;   // from its start signal to its end
};

// Runs the child for `task`; kills it `delay` after it signals the start of its work, or lets
// it finish when no delay is given. A child that fails on its own fails the test.
Outcome run_child(const ChildTask& task, std::optional<std::chrono::microseconds> delay,
                  const fs::path& log) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t eq = text.find('=');
    if (eq != std::string::npos) vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  vars["LUMITRA_CRASH_OP"] = task.op;
  vars["LUMITRA_CRASH_DIR"] = task.data_dir.string();
  vars["LUMITRA_CRASH_ITERATIONS"] = std::to_string(task.iterations);
  vars["LUMITRA_CRASH_API"] = task.api_url;
  vars["LUMITRA_CRASH_KEY"] = task.server_key;
  vars["LUMITRA_CRASH_TOKEN"] = task.token;
  vars["LUMITRA_CRASH_SOURCE"] = task.source.string();
  std::string drives;
  for (const std::string& drive : task.drives) drives += drive + "\n";
  vars["LUMITRA_CRASH_DRIVES"] = drives;
  vars["LUMITRA_TEST_TWIN_SEED"] = std::to_string(std::random_device{}());
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=CrashChild.Run";
  std::vector<char*> argv = {exe.data(), filter.data(), nullptr};

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot open the child's log");
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has threads.
    ::dup2(pipe_fds[1], kReadyFd);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("fork failed");
  }

  Outcome outcome;
  pollfd ready{pipe_fds[0], POLLIN, 0};
  char byte = 0;
  const bool started = ::poll(&ready, 1, 120'000) == 1 && ::read(pipe_fds[0], &byte, 1) == 1;
  ::close(pipe_fds[0]);
  const auto start = Clock::now();
  int status = 0;
  if (started && delay) {
    // Waits for the delay or the child's end, whichever comes first.
    const auto deadline = start + *delay;
    while (Clock::now() < deadline) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        outcome.work_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
          ADD_FAILURE() << task.op << " child failed:\n" << test::read_file(log);
        }
        return outcome;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(),
                                                            std::chrono::microseconds(200)));
    }
    ::kill(pid, SIGKILL);
  } else if (!started) {
    ::kill(pid, SIGKILL);
  }
  ::waitpid(pid, &status, 0);
  outcome.work_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!started || !(outcome.killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))) {
    ADD_FAILURE() << task.op << " child failed:\n" << test::read_file(log);
  }
  return outcome;
}

// ---- What must hold after a kill -------------------------------------------------------------

struct Census {
  int registered = 0;
  int pending = 0;
  int orphans = 0;
};

bool database_sound(SqliteConnection& db) {
  const SqliteValue result = db.query_value("PRAGMA integrity_check");
  return std::holds_alternative<std::string>(result) && std::get<std::string>(result) == "ok";
}

// The Twins of the data directory, each classified; anything else is a failure.
Census check_twins(const Config& cfg, const std::string& where) {
  Census census;
  if (fs::exists(cfg.keys_path)) {
    // Complete and readable with the password.
    EXPECT_NO_THROW(load_or_create_signing_key(cfg.keys_path, kPassword)) << where;
  }
  std::optional<Registry> registry;
  try {
    registry.emplace(cfg);
  } catch (const Error& e) {
    ADD_FAILURE() << where << ": the registry does not open: " << e.what();
    return census;
  }
  EXPECT_TRUE(database_sound(registry->db())) << where;

  std::set<std::string> rows;
  for (const AssetView& row : registry->list_assets()) {
    const std::string twin_id = row.twin_id;
    rows.insert(twin_id);
    // A row exists only once its manifest file is complete.
    const fs::path manifest_path = row.manifest_path;
    EXPECT_TRUE(fs::is_regular_file(manifest_path)) << where << ": " << twin_id;
    EXPECT_TRUE(fs::is_regular_file(row.twin_path)) << where << ": " << twin_id;
  }

  std::set<std::string> described;  // Twin file names with a manifest
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cfg.twins_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".manifest.json")) continue;
    const std::string twin_id = name.substr(0, name.size() - std::string(".manifest.json").size());
    Json manifest;
    try {
      manifest = read_manifest_file(entry.path());
    } catch (const Error& e) {
      ADD_FAILURE() << where << ": half-written manifest " << name << ": " << e.what();
      continue;
    }
    EXPECT_TRUE(verify_manifest(manifest)) << where << ": " << name;
    const fs::path twin_path = cfg.twins_dir / (twin_id + manifest.at("twin_extension").as_string());
    described.insert(twin_path.filename().string());
    if (rows.count(twin_id)) {
      ++census.registered;
      continue;
    }
    // Pending: its Twin file is complete, as the manifest describes it.
    ++census.pending;
    if (!fs::is_regular_file(twin_path)) {
      ADD_FAILURE() << where << ": manifest without Twin " << name;
      continue;
    }
    EXPECT_EQ(sha256_file(twin_path), manifest.at("twin_sha256").as_string())
        << where << ": " << name;
  }
  for (const std::string& twin_id : rows) {
    EXPECT_TRUE(fs::is_regular_file(cfg.twins_dir / (twin_id + ".manifest.json")))
        << where << ": row without manifest " << twin_id;
  }
  for (const auto& entry : fs::directory_iterator(cfg.twins_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".manifest.json") || name.find(".partial") != std::string::npos) continue;
    if (!described.count(name)) ++census.orphans;
  }
  return census;
}

// The drive preference is absent, or one of the two choices written whole.
void check_preference(const fs::path& data_dir, const std::vector<std::string>& drives,
                      const std::string& where) {
  const fs::path file = data_dir / "storage-monitor-drive.json";
  if (!fs::exists(file)) return;
  const std::string text = test::read_file(file);
  bool known = false;
  for (const std::string& drive : drives) {
    known = known || text == write_json(JsonObject{{"drive", drive}},
                                        JsonFormat{false, true, -1, ",", ": ", "\n"});
  }
  EXPECT_TRUE(known) << where << ": preference file holds " << text;
  EXPECT_TRUE(StorageManager(data_dir).monitor_drive().has_value()) << where;
}

// Every backup under its final name is a whole copy that passes the check.
void check_backups(const fs::path& backups, std::int64_t filler_rows, const std::string& where) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(backups, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("lumitra-local-") || !name.ends_with(".sqlite3")) continue;
    try {
      SqliteConnection copy(entry.path(), SQLITE_OPEN_READONLY);
      EXPECT_TRUE(database_sound(copy)) << where << ": " << name;
      EXPECT_EQ(std::get<std::int64_t>(copy.query_value("SELECT count(*) FROM filler")),
                filler_rows)
          << where << ": " << name;
    } catch (const Error& e) {
      ADD_FAILURE() << where << ": backup " << name << " unusable: " << e.what();
    }
  }
}

// ---- The scenarios --------------------------------------------------------------------------

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A kill is no power loss: what the children leave is the same on a memory file system,
    // where the many syncs cost nothing.
    std::string pattern = "/dev/shm/lumitra-crash-XXXXXX";
    if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(pattern.data()) != nullptr) {
      work_ = pattern;
    } else {
      work_ = tmp_.path();
    }
    source_ = tmp_.path() / "photo.jpg";
    test::write_bytes(source_, encode_jpeg(test::photo_like(720, 720, 7), 90));
  }

  ChildTask task(const std::string& op, const fs::path& data_dir) const {
    ChildTask made;
    made.op = op;
    made.data_dir = data_dir;
    made.api_url = g_env->cloud().url();
    made.server_key = g_env->cloud().key();
    made.token = g_env->token();
    made.source = source_;
    return made;
  }

  // Runs `runs` children, killed at points spread evenly over the work of an unkilled run
  // (and a little past it), calling `check` after each. Returns how many were killed.
  int crash_runs(ChildTask base, int runs, const std::function<void(int, fs::path&)>& before,
                 const std::function<void(const ChildTask&, const std::string&)>& check) {
    fs::path dir = base.data_dir;
    before(-1, dir);
    base.data_dir = dir;
    const Outcome whole = run_child(base, std::nullopt, tmp_.path() / "child.log");
    check(base, base.op + " unkilled");
    int killed = 0;
    std::mt19937 jitter(12345);
    for (int run = 0; run < runs; ++run) {
      before(run, dir);
      base.data_dir = dir;
      const double fraction = (run + std::uniform_real_distribution<double>(0.0, 1.0)(jitter)) / runs;
      const auto delay = std::chrono::microseconds(
          static_cast<std::int64_t>(whole.work_seconds * 1.05 * fraction * 1e6));
      const Outcome outcome = run_child(base, delay, tmp_.path() / "child.log");
      killed += outcome.killed ? 1 : 0;
      check(base, base.op + " run " + std::to_string(run) + " killed after " +
                      std::to_string(delay.count()) + " us");
      if (HasFailure()) break;
    }
    return killed;
  }

  // Every pending Twin left by the kills registers afterwards: nothing was lost.
  void sync_leftovers(const Config& cfg) {
    const Census before = check_twins(cfg, "before the final sync");
    Registry registry(cfg);
    test::SignedInClient me = g_env->cloud().client(g_env->token());
    EXPECT_EQ(registry.sync_pending(*me.client), before.pending);
    const Census after = check_twins(cfg, "after the final sync");
    EXPECT_EQ(after.pending, 0);
    EXPECT_EQ(after.registered, before.registered + before.pending);
  }

  Config config_of(const fs::path& dir) const {
    return config_for_data_dir(dir, g_env->cloud().url(), g_env->cloud().key());
  }

  void TearDown() override {
    std::error_code ec;
    if (work_ != tmp_.path()) fs::remove_all(work_, ec);
  }

  TempDir tmp_;
  fs::path work_;
  fs::path source_;
};

TEST_F(CrashTest, ProtectKilledAnywhereLeavesKeyTwinsAndRegistryConsistent) {
  int fresh = 0;
  std::vector<fs::path> dirs;
  // A fresh data directory every third run, so that key creation is also interrupted.
  const int killed = crash_runs(
      task("protect", {}), 50,
      [&](int run, fs::path& dir) {
        if (run < 0 || run % 3 == 0) {
          dir = work_ / ("protect-" + std::to_string(fresh++));
          dirs.push_back(dir);
        }
      },
      [&](const ChildTask& t, const std::string& where) { check_twins(config_of(t.data_dir), where); });
  EXPECT_GT(killed, 0);
  for (const fs::path& dir : dirs) sync_leftovers(config_of(dir));
}

TEST_F(CrashTest, PendingSyncKilledAnywhereLosesNoTwin) {
  const int killed = crash_runs(
      task("sync", work_ / "sync"), 40, [](int, fs::path&) {},
      [&](const ChildTask& t, const std::string& where) { check_twins(config_of(t.data_dir), where); });
  EXPECT_GT(killed, 0);
  sync_leftovers(config_of(work_ / "sync"));
}

TEST_F(CrashTest, RegistryInsertKilledAnywhereLeavesRowsAndManifestsAgreeing) {
  ChildTask insert = task("insert", work_ / "insert");
  insert.iterations = 2;
  const int killed = crash_runs(
      insert, 40, [](int, fs::path&) {},
      [&](const ChildTask& t, const std::string& where) { check_twins(config_of(t.data_dir), where); });
  EXPECT_GT(killed, 0);
  sync_leftovers(config_of(work_ / "insert"));
}

TEST_F(CrashTest, DrivePreferenceKilledAnywhereIsOldOrNew) {
  const fs::path dir = work_ / "drive";
  fs::create_directories(dir);
  ChildTask drive = task("drive", dir);
  drive.drives = StorageManager(dir).available_monitor_drives();
  ASSERT_FALSE(drive.drives.empty());
  // Two choices even when one drive holds everything: the same name written again.
  if (drive.drives.size() == 1) drive.drives.push_back(drive.drives.front());
  drive.iterations = 10;
  const int killed = crash_runs(
      drive, 40, [](int, fs::path&) {},
      [&](const ChildTask& t, const std::string& where) { check_preference(t.data_dir, t.drives, where); });
  EXPECT_GT(killed, 0);
}

TEST_F(CrashTest, OptimizeKilledAnywhereKeepsDatabaseAndOnlySoundBackups) {
  const fs::path dir = work_ / "optimize";
  const Config cfg = config_of(dir);
  constexpr std::int64_t kFillerRows = 3000;
  {
    // A database of a few megabytes, so that a kill can land inside the copy and the VACUUM.
    Registry registry(cfg);
    registry.db().exec("CREATE TABLE filler(id INTEGER PRIMARY KEY, data BLOB)");
    registry.db().exec("BEGIN");
    auto insert = registry.db().prepare("INSERT INTO filler(data) VALUES (randomblob(1000))");
    for (std::int64_t i = 0; i < kFillerRows; ++i) {
      insert.run();
      insert.reset();
    }
    registry.db().exec("COMMIT");
  }
  const int killed = crash_runs(
      task("optimize", dir), 40, [](int, fs::path&) {},
      [&](const ChildTask& t, const std::string& where) {
        check_twins(config_of(t.data_dir), where);
        check_backups(t.data_dir / "backups", kFillerRows, where);
      });
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace lumitra
