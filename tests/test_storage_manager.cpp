/*
 * Exercises StorageManager against real temporary directories, with volume figures and the clock
 * either real or supplied by FakeWorld. The tests run from pure helpers (sizes, drive rules)
 * through volume status, the stored drive choice and the report, to cleanup and database
 * maintenance. File ages and backup names hang on one fixed moment, NOW, and the fakes are read at
 * call time, so a test can change the disk or the time after building a manager. Deletion is
 * tested both whole and as a preview followed by removal, with the tree altered in between.
 * Maintenance tests share a seeded registry database and check that a backup exists before
 * anything is compacted or deleted. Cases that need a second drive use /dev/shm and are skipped
 * where it is not a mount of its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/registry/registry.hpp"
#include "core/storage/storage_manager.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_python_code;
using test::TempDir;
using test::write_file;

// Ages are subtracted from this fixed moment, so results do not depend on the day the tests run.
// The backup name 20250101T120000Z and the 90-day cut-off 2024-10-03T12:00:00Z are derived from
// it, so changing it means changing those expectations too.
constexpr double NOW = 1735732800.0;  // 2025-01-01T12:00:00Z
// Seconds in a day, the unit of the ages handed to make_file and of the moments handed to the
// cleanup calls.
constexpr std::int64_t DAY = 86400;

// ---- Fixtures ------------------------------------------------------------------------------

void set_mtime(const fs::path& path, double seconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // whole second here, so boundary ages such as exactly seven days compare without a fraction.
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW stamps a link itself instead of the file it points at. A failing ASSERT
  // leaves just this helper, not the test that called it, although the test is still marked as
  // failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A file of `size` bytes last modified `age` seconds before NOW.
fs::path make_file(const fs::path& path, std::size_t size, double age) {
  fs::create_directories(path.parent_path());
  write_file(path, std::string(size, 'x'));
  // The time is set last because writing the content would move the modification time back to the
  // present.
  set_mtime(path, NOW - age);
  return path;
}

// Reads the mode with lstat, so a link reports itself and not its target. The mask keeps the
// permission, set-id and sticky bits; a failed lookup gives -1, which no real mode can equal, so a
// comparison with 0600 fails plainly.
int mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Device numbers tell whether two paths lie on the same mounted file system. A path that cannot be
// queried gives 0, which ShmDir reads as "not there".
dev_t device_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// stat follows links, so a temporary directory reached through a link is judged by where it really
// lies.
bool on_root_file_system(const fs::path& path) { return device_of(path) == device_of("/"); }

// Every file (not directory) below `root`, as paths relative to it, links included.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  // The iterator does not descend into linked directories by default, so a link that leads back up
  // the tree cannot make this loop run on.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    // is_directory() follows links, so a link to a directory would pass for a directory; the
    // second test keeps such a link among the files.
    if (!it->is_directory() || it->is_symlink()) {
      files.insert(fs::relative(it->path(), root).string());
    }
  }
  return files;
}

// The counterpart of files_below: real directories only, leaving out links to directories.
// Comparing the set before and after a cleanup shows that no folder was removed.
std::set<std::string> directories_below(const fs::path& root) {
  std::set<std::string> dirs;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory() && !it->is_symlink()) dirs.insert(fs::relative(it->path(), root).string());
  }
  return dirs;
}

// Returns the keys in the record's own iteration order, so comparing the result with a list checks
// the order of the members as well as their names.
std::vector<std::string> keys_of(const JsonObject& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record) keys.push_back(key);
  return keys;
}

// Writes a file, creating its folders.
void put(const fs::path& path, const std::string& content) {
  // Unlike make_file, this leaves the modification time at the present, so it suits the size
  // tests, where age plays no part.
  fs::create_directories(path.parent_path());
  write_file(path, content);
}

std::int64_t int_of(const JsonObject& record, std::string_view key) {
  return record.at(key).as_int64();
}

// Volume figures and a clock under the test's control. Paths listed in `failing` cannot be
// queried; every query is recorded.
struct FakeWorld {
  // Total, used and free, in that order: 1000 MiB with 400 used and 600 free. That is 40 % full
  // and leaves ample room for the backup rule, so tests that do not care about space are not
  // disturbed by it.
  VolumeUsage usage{1000 * static_cast<std::uint64_t>(MIB), 400 * static_cast<std::uint64_t>(MIB),
                    600 * static_cast<std::uint64_t>(MIB)};
  // Matched as exact strings: listing "/dev/shm" makes that mount point fail but not a directory
  // below it.
  std::set<std::string> failing;
  // Grows with each query in call order, so the last element is the most recent path that was
  // measured.
  std::vector<std::string> asked;
  // Tests may replace this after a manager is built, because the seam calls it through the object
  // on every reading.
  std::function<double()> clock = [] { return NOW; };

  // Both functions capture `this`, so the FakeWorld must outlive every manager made from it and
  // must stay at the same address. In return, later changes to usage, failing or clock are seen at
  // once by managers that already exist.
  StorageSeams seams() {
    return {[this](const fs::path& path) {
              // Recorded before the failure check, so a query that throws is listed as well.
              asked.push_back(path.string());
              if (failing.count(path.string())) {
                throw SystemError("Could not read the disk usage of " + path.string());
              }
              return usage;
            },
            [this] { return clock(); }};
  }
};

// A temporary directory on /dev/shm, when that is a file system mounted apart from "/".
class ShmDir {
 public:
  ShmDir() {
    // Three cases leave the object empty: /dev/shm cannot be queried, it is part of the root file
    // system, or it is a plain directory inside the mount at /dev. In each of them there would be
    // no second drive to tell apart.
    if (device_of("/dev/shm") == 0 || device_of("/dev/shm") == device_of("/") ||
        device_of("/dev/shm") == device_of("/dev")) {
      return;
    }
    std::string pattern = "/dev/shm/lumitra-test-XXXXXX";
    // mkdtemp replaces the six X characters in the buffer itself, which is why the pattern is a
    // modifiable string; path_ is set only after it succeeds, so ok() reflects the real outcome.
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ShmDir() {
    // The error_code form of remove_all reports failure without throwing, as an exception leaving
    // a destructor would end the whole test program.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Copying is ruled out because two owners of one path would each delete the directory.
  ShmDir(const ShmDir&) = delete;
  ShmDir& operator=(const ShmDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it is written in;
// inside a helper it would leave the helper and the test would carry on.
#define REQUIRE_SEPARATE_MOUNT(shm)                                                          \
  if (!(shm).ok()) GTEST_SKIP() << "/dev/shm is not a separately mounted file system here, " \
                                   "so there is no second drive to measure"

// Runs `work` in a child process whose files may not grow beyond `limit` bytes (writes past it
// fail with EFBIG). `work` returns an exit code and a message; the child never returns.
std::pair<int, std::string> run_with_file_size_limit(
    rlim_t limit, const std::function<std::pair<int, std::string>()>& work) {
  // The pipe carries the message and the exit status carries the code. A fork is needed because
  // the lowered hard limit could not be raised again by an ordinary process and would hamper the
  // tests that follow.
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored just above because its default action kills the process; ignored, an
    // oversized write returns EFBIG for the code under test to handle. The limit concerns regular
    // files, so the message still gets through the pipe even when `limit` is 0.
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    std::pair<int, std::string> result{99, "no result"};
    // Nothing may escape from here: an exception would unwind into the child's copy of the test
    // runner, which would then go on running tests a second time. For the same reason the child
    // ends with _exit, which skips exit handlers and inherited output buffers.
    try {
      result = work();
    } catch (...) {
      // 98 and 99 lie apart from the small codes the callers return, so a failure of the harness
      // can be told from a failed expectation.
      result = {98, "unexpected exception"};
    }
    (void)!::write(fds[1], result.second.data(), result.second.size());
    ::_exit(result.first);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, otherwise read would never report the end of the
  // data. Reading comes before waitpid so that a child with a message larger than the pipe's
  // buffer cannot block while the parent waits for it.
  std::string message;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) message.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that was killed by a signal has no exit status and is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, message};
}

// ---- Human-readable sizes ------------------------------------------------------------------

TEST(PrettySize, Table) {
  // 2 to the power 40, the largest unit in the table.
  const std::int64_t tib = std::int64_t{1} << 40;
  // The unit is picked before rounding: 1048575 is below one MB, so it stays in KB and 1023.999 is
  // shown as "1024.0 KB". TB is the last unit, so 1024 TB is not carried further. Zero and
  // negative counts both read "0 B", and plain bytes have no decimal.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"},
      {-5, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5 * MIB + MIB / 4, "5.2 MB"},  // 5.25 is written with ties to even
      {std::int64_t{1} << 30, "1.0 GB"},
      {tib, "1.0 TB"},
      {tib * 1024, "1024.0 TB"},
      {tib * 4096, "4096.0 TB"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(pretty_size(count), text) << count;
}

// ---- Drive rules (Windows rules are plain logic, tested here) --------------------------------

TEST(DriveRules, WindowsDriveRootsAreAToZ) {
  const std::vector<std::string> roots = _windows_drive_roots();
  // Asserted first because the lines below index into the vector.
  ASSERT_EQ(roots.size(), 26u);
  EXPECT_EQ(roots.front(), "A:\\");
  EXPECT_EQ(roots[2], "C:\\");
  EXPECT_EQ(roots.back(), "Z:\\");
}

TEST(DriveRules, WindowsAnchors) {
  // Each pair is a path and its expected anchor. Both slash styles are accepted and written back
  // as backslashes. "C:" without a following separator means the current directory of that drive,
  // so it stays "C:" and is not made into the root "C:\". For a network path the server and the
  // share together form the anchor.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\me\\.lumitra", "C:\\"},
      {"d:\\data", "D:\\"},  // the letter's case does not make another drive
      {"E:/data/x", "E:\\"},
      {"C:", "C:"},
      {"C:relative", "C:"},
      {"\\\\server\\share\\lumitra", "\\\\server\\share\\"},
      {"//server/share/lumitra", "\\\\server\\share\\"},
      {"\\\\server\\share", "\\\\server\\share\\"},
      {"\\rooted", "\\"},
      {"relative\\path", ""},
      {"", ""},
  };
  for (const auto& [path, anchor] : cases) EXPECT_EQ(_windows_anchor(path), anchor) << path;
}

TEST(DriveRules, Selection) {
  using Drives = std::vector<std::string>;
  // Stands for two things in the calls below: as first argument, that no drive has been chosen; as
  // last argument, that there is no Windows anchor, which selects the POSIX rules.
  const std::optional<std::string> none;
  // POSIX: the chosen drive when available, else the last available one, else "/".
  EXPECT_EQ(_select_drive(none, Drives{"/"}, none), "/");
  // With no choice the last entry wins, because the mount holding the data directory is listed
  // after "/".
  EXPECT_EQ(_select_drive(none, Drives{"/", "/mnt/data"}, none), "/mnt/data");
  EXPECT_EQ(_select_drive(std::string("/"), Drives{"/", "/mnt/data"}, none), "/");
  // A choice that is not in the list is passed over as if none had been made.
  EXPECT_EQ(_select_drive(std::string("/gone"), Drives{"/", "/mnt/data"}, none), "/mnt/data");
  EXPECT_EQ(_select_drive(none, Drives{}, none), "/");
  // Windows: the anchor when available or when nothing is; else the first available drive.
  const std::optional<std::string> on_d = std::string("D:\\");
  // A network share is not a lettered drive, so it will not be found among the available ones.
  const std::optional<std::string> share = std::string("\\\\server\\share\\");
  EXPECT_EQ(_select_drive(none, Drives{"C:\\", "D:\\"}, on_d), "D:\\");
  EXPECT_EQ(_select_drive(std::string("C:\\"), Drives{"C:\\", "D:\\"}, on_d), "C:\\");
  // "Q:\" is not available, so the choice falls back to the anchor "D:\", which is.
  EXPECT_EQ(_select_drive(std::string("Q:\\"), Drives{"C:\\", "D:\\"}, on_d), "D:\\");
  // Here the anchor is not in the list either, so the first drive listed is taken, unlike the
  // POSIX rule, which takes the last.
  EXPECT_EQ(_select_drive(none, Drives{"C:\\", "E:\\"}, share), "C:\\");
  // With nothing available the anchor itself is returned, although the list does not contain it.
  EXPECT_EQ(_select_drive(none, Drives{}, share), "\\\\server\\share\\");
  // Chains the two helpers: the anchor works out as "\\nas\home\", which is not available, so
  // "C:\" is selected.
  EXPECT_EQ(_select_drive(none, Drives{"C:\\"}, _windows_anchor("\\\\nas\\home\\me")), "C:\\");
}

TEST(DriveRules, UsableDrivesKeepOrderOnceEach) {
  // "A:\" is refused by the predicate and the second "C:\" is a repeat of one already kept, so
  // five candidates come down to three in their original order.
  const std::vector<std::string> kept = _usable_drives(
      {"A:\\", "C:\\", "D:\\", "C:\\", "Z:\\"}, [](const std::string& d) { return d != "A:\\"; });
  EXPECT_EQ(kept, (std::vector<std::string>{"C:\\", "D:\\", "Z:\\"}));
  EXPECT_EQ(_usable_drives({"/", "/"}, [](const std::string&) { return true; }),
            std::vector<std::string>{"/"});
}

// ---- Fields ----------------------------------------------------------------------------------

TEST(StorageFields, PathsAreMadeAbsoluteWithoutResolving) {
  TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // The path holds a link, a folder "x" that does not exist, a ".." and, from the final empty
  // part, a trailing separator. Just the separator may disappear: collapsing "x/.." by text would
  // name another place if "x" were a link.
  const StorageManager manager(tmp.path() / "link" / "x" / ".." / "data" / "");
  const fs::path base = tmp.path() / "link" / "x" / ".." / "data";
  // The base decides the other locations, so the checks that follow compare each of them with a
  // name directly below it.
  EXPECT_EQ(manager.base(), base);
  EXPECT_EQ(manager.db_path(), base / "lumitra.db");
  EXPECT_EQ(manager.cache_dirs()[0], base / "candidates");
  EXPECT_EQ(manager.cache_dirs()[1], base / "tmp");
  EXPECT_EQ(manager.logs(), base / "logs");
  EXPECT_EQ(manager.backups(), base / "backups");
  EXPECT_EQ(manager.twins(), base / "twins");
  EXPECT_EQ(manager.preference_path(), base / "storage-monitor-drive.json");
  // No preference file exists, so no drive counts as chosen.
  EXPECT_FALSE(manager.monitor_drive());
  EXPECT_FALSE(fs::exists(base)) << "constructing creates nothing";

  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back as soon as the two
  // managers exist. Checking them afterwards also shows that relative paths were fixed at
  // construction and do not follow a later change of directory.
  fs::current_path(tmp.path());
  const StorageManager relative("data", fs::path("db") / "x.db");
  // The tilde is the configuration's to expand: handed one, the manager sees a folder name.
  const StorageManager tilde("~/lumitra-data");
  fs::current_path(cwd);
  EXPECT_EQ(relative.base(), tmp.path() / "data");
  EXPECT_EQ(relative.db_path(), tmp.path() / "db" / "x.db");
  EXPECT_EQ(tilde.base(), tmp.path() / "~" / "lumitra-data");

  // An environment of two variables, so the real HOME of the machine cannot influence the result.
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/home/ann/";
    if (name == "LUMITRA_DATA_DIR") return "~/lumitra-data";
    return std::nullopt;
  };
  // The configuration expands "~" with HOME first, and the manager then receives a path that is
  // already absolute.
  EXPECT_EQ(StorageManager(load_config(env).base_dir).base(), fs::path("/home/ann/lumitra-data"));
}

// ---- Volume status ---------------------------------------------------------------------------

TEST(VolumeStatus, PercentageAndSeverity) {
  TempDir tmp;
  struct Case {
    std::uint64_t total, used;
    double percent;
    const char* severity;
  };
  // disk_percent is rounded to one decimal while severity is judged on the unrounded ratio, so
  // 90.0 can be "normal". In the 2^62 row, dividing by 100 first avoids overflow and leaves `used`
  // 3.8 bytes below 95 %, too little for a double to show. A total of 0 must give 0.0 without a
  // division.
  const std::vector<Case> cases = {
      {10000, 8996, 90.0, "normal"},   // 89.96 % is shown as 90.0 but is not yet 90
      {1000, 900, 90.0, "warning"},    // exactly 90
      {10000, 9499, 95.0, "warning"},  // 94.99 % is shown as 95.0 but is not yet 95
      {100, 95, 95.0, "critical"},     // exactly 95
      {100, 100, 100.0, "critical"},
      {0, 0, 0.0, "normal"},
      {3, 1, 33.3, "normal"},
      // Just below 95 % of a huge volume: the thresholds are judged on the exact ratio.
      {std::uint64_t{1} << 62, (std::uint64_t{1} << 62) / 100 * 95, 95.0, "warning"},
  };
  for (const Case& c : cases) {
    // A fresh world for each row; the manager reads its figures through the seams, so no volume of
    // this size has to exist.
    FakeWorld world;
    world.usage = {c.total, c.used, c.total - c.used};
    const StorageManager manager(tmp.path() / "data", std::nullopt, world.seams());
    const JsonObject status = manager.volume_status();
    EXPECT_EQ(status.at("disk_percent").as_double(), c.percent) << c.used << "/" << c.total;
    // A whole percentage must remain a floating-point number in the record, so that it is not
    // written as an integer in some cases and as a decimal in others.
    EXPECT_TRUE(status.at("disk_percent").is_double());
    EXPECT_EQ(status.at("severity").as_string(), c.severity) << c.used << "/" << c.total;
    // Compared as decimal digits, which avoids converting an unsigned 64-bit figure to a signed
    // type.
    EXPECT_EQ(status.at("disk_total").as_int().digits(), std::to_string(c.total));
    EXPECT_EQ(status.at("disk_used").as_int().digits(), std::to_string(c.used));
    EXPECT_EQ(status.at("disk_free").as_int().digits(), std::to_string(c.total - c.used));
  }
}

TEST(VolumeStatus, RecordOnTheRealVolume) {
  TempDir tmp;
  // The test expects "/" to be the single drive, which holds just when the temporary directory
  // lies on the root file system.
  if (!on_root_file_system(tmp.path())) GTEST_SKIP() << "the temporary directory is not on /";
  // Built without seams, so the figures come from the operating system.
  const StorageManager manager(tmp.path() / "data");
  EXPECT_EQ(manager.available_monitor_drives(), std::vector<std::string>{"/"});
  EXPECT_EQ(manager.selected_monitor_drive(), "/");
  const JsonObject status = manager.volume_status();
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"monitor_drive", "lumitra_data_dir",
                                                       "disk_total", "disk_used", "disk_free",
                                                       "disk_percent", "severity"}));
  EXPECT_EQ(status.at("monitor_drive").as_string(), "/");
  EXPECT_EQ(status.at("lumitra_data_dir").as_string(), (tmp.path() / "data").string());
  // Python's disk usage follows the same definitions (reserved blocks count as used).
  const auto python = run_python_code(
      "import shutil, sys; u = shutil.disk_usage('/'); print(u.total)");
  // Must stop the test here, because without the script's output the next comparison would mean
  // nothing.
  ASSERT_EQ(python.exit_code, 0) << python.err;
  EXPECT_EQ(status.at("disk_total").as_int().digits() + "\n", python.out);
  // Used and free space can change between two readings, so they are merely bounded by the total
  // and not compared with Python's figures.
  EXPECT_LE(status.at("disk_used").as_int64(), status.at("disk_total").as_int64());
  EXPECT_LE(status.at("disk_free").as_int64(), status.at("disk_total").as_int64());
}

TEST(VolumeStatus, QueryFailureIsASystemErrorInPlainWords) {
  try {
    // Calls the real query directly. The expected text joins a fixed phrase, the path and the
    // system's own wording for a missing file.
    _volume_usage("/no/such/lumitra/path");
    FAIL() << "no error";
  } catch (const SystemError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not read the disk usage of /no/such/lumitra/path: No such file or directory");
  }
}

TEST(Drives, SeparateMountIsAvailableAndSelected) {
  ShmDir shm;
  REQUIRE_SEPARATE_MOUNT(shm);
  fs::create_directories(shm.path() / "data");
  const StorageManager manager(shm.path() / "data");
  // "/" comes first and the mount holding the data directory second; with no stored choice the
  // last entry is selected. The mount point is listed, not the data directory below it.
  EXPECT_EQ(manager.available_monitor_drives(), (std::vector<std::string>{"/", "/dev/shm"}));
  EXPECT_EQ(manager.selected_monitor_drive(), "/dev/shm");
  const JsonObject status = manager.volume_status();
  EXPECT_EQ(status.at("monitor_drive").as_string(), "/dev/shm");
  struct statvfs figures {};
  ASSERT_EQ(::statvfs("/dev/shm", &figures), 0);
  // f_blocks counts units of f_frsize, not of f_bsize, so this product is the size in bytes.
  EXPECT_EQ(status.at("disk_total").as_int64(),
            static_cast<std::int64_t>(figures.f_blocks * figures.f_frsize));
}

TEST(Drives, MissingDataDirectoryIsMeasuredOnItsNearestExistingAncestor) {
  ShmDir shm;
  REQUIRE_SEPARATE_MOUNT(shm);
  // None of the three folders exists. The nearest existing ancestor is the directory made by
  // ShmDir, so the volume is still /dev/shm.
  const fs::path base = shm.path() / "not" / "yet" / "data";
  const StorageManager manager(base);
  EXPECT_EQ(manager.selected_monitor_drive(), "/dev/shm");
  EXPECT_EQ(manager.volume_status().at("monitor_drive").as_string(), "/dev/shm");
  // Asking for the status must not create the data directory as a side effect.
  EXPECT_FALSE(fs::exists(shm.path() / "not"));
}

TEST(Drives, ACandidateWhoseUsageCannotBeReadIsDropped) {
  ShmDir shm;
  REQUIRE_SEPARATE_MOUNT(shm);
  FakeWorld world;
  // The drive is probed by its mount point, so that exact string has to fail. It then drops out of
  // the list and "/" is all that remains to select.
  world.failing = {"/dev/shm"};
  const StorageManager manager(shm.path(), std::nullopt, world.seams());
  EXPECT_EQ(manager.available_monitor_drives(), std::vector<std::string>{"/"});
  EXPECT_EQ(manager.selected_monitor_drive(), "/");
}

// ---- Drive preference ------------------------------------------------------------------------

std::vector<std::string> temporary_names(const fs::path& base) {
  std::vector<std::string> names;
  // directory_iterator throws on a missing directory, and a base not yet created simply has no
  // temporary files.
  if (!fs::exists(base)) return names;
  for (const auto& entry : fs::directory_iterator(base)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 is a starts-with test. The leading dot separates temporary files from
    // the finished storage-monitor-drive.json, which is not matched.
    if (name.rfind(".storage-monitor-", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST(DrivePreference, ChoiceIsWrittenAtomicallyOwnerOnlyAndReadBack) {
  ShmDir shm;
  REQUIRE_SEPARATE_MOUNT(shm);
  const fs::path base = shm.path() / "new" / "data";  // created when choosing
  // With umask 0 nothing is masked off, so the 0600 checked below must come from the mode the code
  // itself asks for.
  const mode_t old_umask = ::umask(0);  // the file's mode must not depend on the umask
  StorageManager manager(base);
  // "/" is not the default here, since the data directory lies on /dev/shm; a choice that was
  // ignored would therefore show in the checks below.
  manager.set_monitor_drive("/");
  ::umask(old_umask);
  EXPECT_EQ(manager.monitor_drive(), std::optional<std::string>("/"));
  EXPECT_EQ(manager.selected_monitor_drive(), "/");
  EXPECT_EQ(read_file(base / "storage-monitor-drive.json"), "{\"drive\": \"/\"}");
  EXPECT_EQ(mode_of(base / "storage-monitor-drive.json"), 0600);
  EXPECT_TRUE(temporary_names(base).empty());

  // Read back at the next start: "/" instead of the default mount point.
  const StorageManager again(base);
  // A new manager on the same base shares no memory with the first, so this value can come from
  // the file alone.
  EXPECT_EQ(again.monitor_drive(), std::optional<std::string>("/"));
  EXPECT_EQ(again.volume_status().at("monitor_drive").as_string(), "/");

  // A second choice replaces the file.
  manager.set_monitor_drive("/dev/shm");
  EXPECT_EQ(read_file(base / "storage-monitor-drive.json"), "{\"drive\": \"/dev/shm\"}");
  EXPECT_EQ(StorageManager(base).selected_monitor_drive(), "/dev/shm");
}

TEST(DrivePreference, RefusedChoicesWriteNothing) {
  TempDir tmp;
  const fs::path base = tmp / "data";
  fs::create_directories(base);
  StorageManager manager(base);
  try {
    // A path that is not in the available list is refused as bad input, before any question of
    // where to store it.
    manager.set_monitor_drive("/not/a/drive");
    FAIL() << "no error";
  } catch (const InvalidInput& e) {
    EXPECT_EQ(std::string(e.what()), "Choose an available drive from the list");
  }

  // A linked preference path: neither the link nor its target is written.
  write_file(tmp / "elsewhere.json", "keep");
  fs::create_symlink(tmp / "elsewhere.json", base / "storage-monitor-drive.json");
  try {
    manager.set_monitor_drive("/");
    FAIL() << "no error";
  } catch (const OperationError& e) {
    // The link is caught before writing. Writing through it would change elsewhere.json, and
    // renaming over it would silently discard the link.
    EXPECT_EQ(std::string(e.what()), "Unsafe storage preference location");
  }
  EXPECT_TRUE(fs::is_symlink(base / "storage-monitor-drive.json"));
  EXPECT_EQ(read_file(tmp / "elsewhere.json"), "keep");
  EXPECT_TRUE(temporary_names(base).empty());
  // A refused choice must not linger in memory either, or the manager would use a drive that the
  // file does not name.
  EXPECT_FALSE(manager.monitor_drive());

  // A linked data directory.
  fs::create_directory_symlink(base, tmp / "linked-data");
  StorageManager linked(tmp / "linked-data");
  EXPECT_THROW(linked.set_monitor_drive("/"), OperationError);
  EXPECT_FALSE(linked.monitor_drive());
}

TEST(DrivePreference, FailedWriteKeepsTheEarlierChoiceAndLeavesNoTemporaryFile) {
  ShmDir shm;
  REQUIRE_SEPARATE_MOUNT(shm);
  const fs::path base = shm.path() / "data";
  fs::create_directories(base);
  StorageManager manager(base);
  // Establishes the earlier choice that both failures below have to leave standing, on disk and in
  // memory.
  manager.set_monitor_drive("/");
  const std::string earlier = read_file(base / "storage-monitor-drive.json");

  // Writing fails: no byte may be written to any file.
  const auto [code, message] = run_with_file_size_limit(0, [&]() -> std::pair<int, std::string> {
    // This runs in a forked copy, so what the manager remembers after the failure has to be
    // checked here; the parent's manager is not touched by it. Exit code 0 means the old choice is
    // kept, 1 that no error came, 2 that the choice in memory changed.
    try {
      manager.set_monitor_drive("/dev/shm");
      return {1, "no error"};
    } catch (const SystemError& e) {
      return {manager.monitor_drive() == std::optional<std::string>("/") ? 0 : 2, e.what()};
    }
  });
  EXPECT_EQ(code, 0) << message;
  // The name of the temporary file has a varying ending, so only the start of the message is
  // compared.
  EXPECT_EQ(message.rfind("Could not write " + (base / ".storage-monitor-").string(), 0), 0u)
      << message;
  EXPECT_NE(message.find("File too large"), std::string::npos) << message;
  // The old file is intact because the new content goes to a temporary file first and replaces it
  // by a rename, a step that was not reached here.
  EXPECT_EQ(read_file(base / "storage-monitor-drive.json"), earlier);
  EXPECT_TRUE(temporary_names(base).empty());

  // Renaming fails: a directory stands at the preference path.
  fs::remove(base / "storage-monitor-drive.json");
  // A file cannot be renamed over a directory, so this time the write succeeds and the last step
  // fails. The temporary file exists by then and has to be cleaned up.
  fs::create_directories(base / "storage-monitor-drive.json" / "inside");
  try {
    manager.set_monitor_drive("/dev/shm");
    FAIL() << "no error";
  } catch (const SystemError& e) {
    // The system's reason after the colon is left open; the fixed part must name the final path,
    // not the temporary one.
    EXPECT_EQ(std::string(e.what()).rfind("Could not replace " +
                                              (base / "storage-monitor-drive.json").string() + ": ",
                                          0),
              0u)
        << e.what();
  }
  EXPECT_EQ(manager.monitor_drive(), std::optional<std::string>("/"));
  EXPECT_TRUE(temporary_names(base).empty());
}

TEST(DrivePreference, BadFilesAreIgnoredAtStartUp) {
  TempDir tmp;
  const fs::path base = tmp / "data";
  fs::create_directories(base);
  const fs::path preference = base / "storage-monitor-drive.json";
  // Holds a good choice. When it is later reached through a link, the refusal must therefore come
  // from the link and not from the content.
  write_file(tmp / "valid.json", "{\"drive\": \"/\"}");
  // Each entry breaks one requirement: well-formed JSON, an object, a member "drive", a text
  // value, an available drive, valid UTF-8. All of them lead to "no choice" without an exception,
  // so a damaged file cannot stop the start.
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"invalid JSON", "{\"drive\": "},
      {"a list", "[\"/\"]"},
      {"no member", "{\"disk\": \"/\"}"},
      {"not a text", "{\"drive\": 1}"},
      {"an absent drive", "{\"drive\": \"/no/such/mount\"}"},
      {"invalid UTF-8", "{\"drive\": \"/\xff\"}"},
      {"empty", ""},
  };
  for (const auto& [what, content] : contents) {
    write_file(preference, content);
    const StorageManager manager(base);
    EXPECT_FALSE(manager.monitor_drive()) << what;
    // Reading must not repair or delete what it could not use.
    EXPECT_EQ(read_file(preference), content) << what << ": the file is not changed";
  }
  fs::remove(preference);
  fs::create_symlink(tmp / "valid.json", preference);
  EXPECT_FALSE(StorageManager(base).monitor_drive()) << "a linked preference file";
  fs::remove(preference);
  fs::create_directory(preference);
  EXPECT_FALSE(StorageManager(base).monitor_drive()) << "a directory";
  fs::remove(preference);
  EXPECT_FALSE(StorageManager(base).monitor_drive()) << "no file";
  // Surrounding white space and unknown members are tolerated, so the reader does not insist on
  // the exact text the writer produces.
  write_file(preference, "  {\"drive\": \"/\", \"other\": [1]}\n");
  EXPECT_EQ(StorageManager(base).monitor_drive(), std::optional<std::string>("/"));
}

TEST(DrivePreference, ChosenDriveThatDisappearsIsReportedNotReplaced) {
  ShmDir shm;
  REQUIRE_SEPARATE_MOUNT(shm);
  const fs::path base = shm.path() / "data";
  FakeWorld world;
  StorageManager manager(base, std::nullopt, world.seams());
  manager.set_monitor_drive("/");
  world.failing = {"/"};  // the chosen volume has gone
  // std::function gives the two lambdas a common type, so the same expectations can run over both
  // entry points.
  for (const auto& call : {std::function<void()>([&] { manager.volume_status(); }),
                           std::function<void()>([&] { manager.report(); })}) {
    try {
      call();
      FAIL() << "no error";
    } catch (const MissingFile& e) {
      // Status and report raise an error here: quietly measuring another drive would show figures
      // the user did not ask for.
      EXPECT_EQ(std::string(e.what()), "The previously selected monitoring drive is unavailable");
    }
  }
  // The plain selection does fall back, to the one drive still available. It is the status and the
  // report that insist on the stored choice.
  EXPECT_EQ(manager.selected_monitor_drive(), "/dev/shm");
  manager.set_monitor_drive("/dev/shm");
  EXPECT_EQ(manager.volume_status().at("monitor_drive").as_string(), "/dev/shm");

  // After a restart a stored drive that is absent is ignored; the file keeps naming it.
  world.failing = {};
  // Stores "/" again while it is available; the next line takes it away before the restarted
  // manager reads the file.
  manager.set_monitor_drive("/");
  world.failing = {"/"};
  const StorageManager restarted(base, std::nullopt, world.seams());
  EXPECT_FALSE(restarted.monitor_drive());
  EXPECT_EQ(restarted.volume_status().at("monitor_drive").as_string(), "/dev/shm");
  // The file survives the start, so the choice can take effect again once the drive is back.
  EXPECT_EQ(read_file(base / "storage-monitor-drive.json"), "{\"drive\": \"/\"}");
}

// ---- Sizes and sums --------------------------------------------------------------------------

TEST(StorageSums, LinkTestAndRegularFileSize) {
  TempDir tmp;
  put(tmp / "file", std::string(1234, 'a'));
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "file", tmp / "file-link");
  fs::create_directory_symlink(tmp / "dir", tmp / "dir-link");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  // A named pipe is neither a link nor a regular file. Its size must come from metadata, since
  // opening it for reading would block.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // Columns are name, whether it is a link, and size. A link counts 0 even when its target has
  // 1234 bytes, and a dangling link is still a link. "file/below" runs through a regular file, so
  // the lookup fails and gives 0, like any missing path.
  const std::vector<std::tuple<std::string, bool, std::int64_t>> cases = {
      {"file", false, 1234},    {"dir", false, 0},      {"file-link", true, 0},
      {"dir-link", true, 0},    {"dangling", true, 0},  {"missing", false, 0},
      {"file/below", false, 0}, {"fifo", false, 0},
  };
  for (const auto& [name, linklike, size] : cases) {
    EXPECT_EQ(StorageManager::_is_linklike(tmp / name), linklike) << name;
    EXPECT_EQ(StorageManager::_regular_file_size(tmp / name), size) << name;
  }
}

TEST(StorageSums, DirectorySumNeverFollowsLinks) {
  TempDir tmp;
  const fs::path folder = tmp / "twins";
  put(tmp / "big-elsewhere", std::string(100000, 'b'));
  fs::create_directories(tmp / "outside-folder");
  put(tmp / "outside-folder" / "inside", std::string(5000, 'c'));
  put(folder / "a.jpg", std::string(100, 'a'));
  fs::create_directories(folder / "sub" / "deeper");
  put(folder / "sub" / "deeper" / "b.jpg", std::string(20, 'b'));
  fs::create_hard_link(folder / "a.jpg", folder / "sub" / "a-again.jpg");  // counted in full twice
  fs::create_symlink(tmp / "big-elsewhere", folder / "big-link.jpg");
  fs::create_directory_symlink(tmp / "outside-folder", folder / "linked-folder");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  // a.jpg, b.jpg and the second name of a.jpg give 220. The 100000 bytes behind the file link, the
  // 5000 behind the folder link and the pipe add nothing.
  EXPECT_EQ(StorageManager::_sum_directory(folder), 100 + 20 + 100);
  fs::create_directory_symlink(folder, tmp / "twins-link");
  // A link given as the starting folder counts 0, and so do a plain file and a missing path; none
  // of them raises an error.
  EXPECT_EQ(StorageManager::_sum_directory(tmp / "twins-link"), 0);
  EXPECT_EQ(StorageManager::_sum_directory(folder / "a.jpg"), 0);
  EXPECT_EQ(StorageManager::_sum_directory(tmp / "missing"), 0);
}

// The report's figures by the rules written out in Python, walking each folder on its own.
JsonObject python_report_figures(const fs::path& base, const fs::path& db) {
  // A second calculation in another language, so a mistake in the C++ walk is not repeated in the
  // expected values. The remainder is what is left of app_total after the other categories, held
  // at 0 when the subtraction goes negative.
  const auto result = run_python_code(R"(
import json, os, stat, sys
def linklike(p): return os.path.islink(p)
def regsize(p):
    try: st = os.lstat(p)
    except OSError: return 0
    return st.st_size if stat.S_ISREG(st.st_mode) else 0
def sumdir(folder):
    if linklike(folder) or not os.path.isdir(folder): return 0
    total = 0
    for root, dirs, files in os.walk(folder, followlinks=False):
        dirs[:] = [d for d in dirs if not linklike(os.path.join(root, d))]
        total += sum(regsize(os.path.join(root, f)) for f in files)
    return total
base, db = sys.argv[1], sys.argv[2]
out = {"app_total": sumdir(base),
       "database": sum(regsize(db + s) for s in ("", "-wal", "-shm", "-journal")),
       "twin_media": sumdir(os.path.join(base, "twins")),
       "candidates_and_tmp": sumdir(os.path.join(base, "candidates")) + sumdir(os.path.join(base, "tmp")),
       "logs": sumdir(os.path.join(base, "logs")),
       "backups": sumdir(os.path.join(base, "backups"))}
out["protected_other"] = max(0, out["app_total"] - out["database"] - out["candidates_and_tmp"]
                             - out["logs"] - out["twin_media"] - out["backups"])
print(json.dumps(out))
)",
                                      {base.string(), db.string()});
  // ASSERT cannot be used in a function that returns a value, so a failing script is recorded here
  // and its error text shown.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return parse_json(result.out).as_object();
}

void expect_report_matches_python(const StorageManager& manager) {
  const JsonObject report = manager.report();
  const JsonObject expected = python_report_figures(manager.base(), manager.db_path());
  // Loops over the script's seven figures. The volume members of the report are not among them and
  // are checked by the tests themselves.
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(report.at(key).as_int64(), value.as_int64()) << key;
  }
}

TEST(StorageReport, CategoriesOfAFullDataDirectory) {
  TempDir tmp;
  const fs::path base = tmp / "data";
  FakeWorld world;
  put(base / "lumitra.db", std::string(4096, 'd'));
  put(base / "lumitra.db-wal", std::string(1000, 'w'));
  put(base / "lumitra.db-shm", std::string(300, 's'));
  put(base / "signing-key.enc.json", std::string(50, 'k'));
  put(base / "storage-monitor-drive.json", "{\"drive\": \"/\"}");  // 14 bytes
  put(base / "twins" / "LM-1.jpg", std::string(7000, 't'));
  put(base / "twins" / "LM-1.manifest.json", std::string(700, 'm'));
  put(tmp / "huge-elsewhere", std::string(200000, 'h'));
  // Points at 200000 bytes outside the data directory; if links were followed, both twin_media and
  // app_total would show it.
  fs::create_symlink(tmp / "huge-elsewhere", base / "twins" / "linked.jpg");
  put(base / "candidates" / "c.jpg", std::string(11, 'c'));
  put(base / "tmp" / "nested" / "t.tmp", std::string(13, 't'));
  put(base / "logs" / "app.log", std::string(17, 'l'));
  put(base / "backups" / "b.sqlite3", std::string(19, 'b'));
  put(base / "vault" / "v.bin", std::string(23, 'v'));
  fs::create_directory_symlink(tmp.path(), base / "vault" / "loop");  // not entered
  const StorageManager manager(base, std::nullopt, world.seams());
  const JsonObject report = manager.report();
  EXPECT_EQ(keys_of(report),
            (std::vector<std::string>{"monitor_drive", "lumitra_data_dir", "disk_total",
                                      "disk_used", "disk_free", "disk_percent", "severity",
                                      "app_total", "database", "twin_media", "candidates_and_tmp",
                                      "logs", "backups", "protected_other"}));
  // Taken from FakeWorld, which shows that the report carries the volume figures along with the
  // sums.
  EXPECT_EQ(int_of(report, "disk_free"), 600 * MIB);
  EXPECT_EQ(int_of(report, "database"), 4096 + 1000 + 300);
  // 7000 for the image and 700 for its manifest; the linked image adds nothing.
  EXPECT_EQ(int_of(report, "twin_media"), 7700);
  // 11 from candidates plus 13 from the nested file in tmp, so the sum includes subfolders.
  EXPECT_EQ(int_of(report, "candidates_and_tmp"), 24);
  EXPECT_EQ(int_of(report, "logs"), 17);
  EXPECT_EQ(int_of(report, "backups"), 19);
  // What no category claims: 50 for the key file, 14 for the preference and 23 for the vault.
  EXPECT_EQ(int_of(report, "protected_other"), 50 + 14 + 23);
  // The parts add up to 13243, so every regular file is counted once in the total and once in a
  // category.
  EXPECT_EQ(int_of(report, "app_total"), 5396 + 7700 + 24 + 17 + 19 + 87);
  expect_report_matches_python(manager);

  // Linked category folders count nothing, neither in their category nor in the total.
  fs::rename(base / "twins", tmp / "twins-real");
  fs::create_directory_symlink(tmp / "twins-real", base / "twins");
  EXPECT_EQ(int_of(manager.report(), "twin_media"), 0);
  expect_report_matches_python(manager);
}

TEST(StorageReport, DatabaseOutsideTheDataDirectoryNeverMakesOtherNegative) {
  TempDir tmp;
  FakeWorld world;
  put(tmp / "db" / "registry.db", std::string(50000, 'd'));
  put(tmp / "data" / "signing-key.enc.json", std::string(10, 'k'));
  // The database is given its own path outside the base, so its 50000 bytes are reported but are
  // not part of app_total. Subtracting them from 10 would give -49990, which is held at 0.
  const StorageManager manager(tmp / "data", tmp / "db" / "registry.db", world.seams());
  const JsonObject report = manager.report();
  EXPECT_EQ(int_of(report, "database"), 50000);
  EXPECT_EQ(int_of(report, "app_total"), 10);
  EXPECT_EQ(int_of(report, "protected_other"), 0);
  expect_report_matches_python(manager);
}

TEST(StorageReport, UnusualDataDirectoriesGiveThePerFolderFigures) {
  TempDir tmp;
  FakeWorld world;
  // A linked data directory: its own total is 0, its folders are still measured by path.
  put(tmp / "real" / "twins" / "t.jpg", std::string(31, 't'));
  put(tmp / "real" / "logs" / "a.log", std::string(7, 'l'));
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  // The link is the base itself. "linked/twins" is a real folder merely reached through it, so the
  // category sums work while the sum of the base is 0.
  const StorageManager linked(tmp / "linked", std::nullopt, world.seams());
  const JsonObject report = linked.report();
  EXPECT_EQ(int_of(report, "app_total"), 0);
  EXPECT_EQ(int_of(report, "twin_media"), 31);
  EXPECT_EQ(int_of(report, "logs"), 7);
  expect_report_matches_python(linked);
  // A missing one, and a file in its place.
  for (const fs::path& base : {tmp / "missing", tmp / "real" / "twins" / "t.jpg"}) {
    const StorageManager manager(base, std::nullopt, world.seams());
    const JsonObject figures = manager.report();
    for (const char* key : {"app_total", "database", "twin_media", "protected_other"}) {
      EXPECT_EQ(int_of(figures, key), 0) << base << " " << key;
    }
  }
}

// ---- Safe cleanup ----------------------------------------------------------------------------

class Cleanup : public ::testing::Test {
 protected:
  // All three cleanup folders exist at the start because an absent one adds 1 to `skipped`;
  // creating them lets the tests count just their own files.
  void SetUp() override {
    fs::create_directories(base / "candidates");
    fs::create_directories(base / "tmp");
    fs::create_directories(base / "logs");
  }
  // Returns a new manager on every call, so no test depends on something remembered from an
  // earlier call.
  StorageManager manager() { return StorageManager(base, std::nullopt, world.seams()); }

  // Must stay declared before `base`: members are initialised in order of declaration, and `base`
  // is built from tmp's path.
  TempDir tmp;
  fs::path base = tmp.path() / "data";
  FakeWorld world;
};

// Sets compare without regard to order, for tests in which the order of the walk is not the point.
std::set<fs::path> as_set(const std::vector<fs::path>& files) {
  return std::set<fs::path>(files.begin(), files.end());
}

TEST_F(Cleanup, DataDirectoryAsTheApplicationLeavesIt) {
  fs::remove(base / "tmp");
  fs::remove(base / "logs");
  const CleanupPreview preview = manager().preview_cleanup(NOW);
  EXPECT_TRUE(preview.files.empty());
  EXPECT_EQ(preview.bytes_total, 0);
  // One for each of the two missing folders. Absence is counted and is not an error.
  EXPECT_EQ(preview.skipped, 2);
  const JsonObject result = manager().safe_cleanup(NOW);
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"removed", "bytes_freed", "skipped"}));
  EXPECT_EQ(int_of(result, "removed"), 0);
  EXPECT_EQ(int_of(result, "skipped"), 2);
}

TEST_F(Cleanup, EligibilityByFolderExtensionAndAge) {
  struct Case {
    std::string path;
    double age;
    bool eligible;
  };
  // Candidates and tmp share a limit of seven days, logs have thirty. A file exactly at the limit
  // is eligible and one second less is not.
  const double week = 7 * DAY;
  const double month = 30 * DAY;
  // Extensions are compared without case, and only the last one counts, so "archive.tar.gz" is
  // judged as ".gz". ".tmp" and ".log" are names that start with a dot and have no extension. The
  // policy belongs to the folder: a log in candidates and a .tmp in logs are both refused at 90
  // days.
  const std::vector<Case> cases = {
      {"candidates/PHOTO.JPG", week + 1, true},
      {"candidates/exact.png", week, true},
      {"candidates/young.png", week - 1, false},
      {"candidates/notes.txt", 90 * DAY, false},
      {"candidates/.tmp", 90 * DAY, false},
      {"candidates/trailing.", 90 * DAY, false},
      {"candidates/old.log", 90 * DAY, false},
      {"candidates/clip.WebM", 90 * DAY, true},
      {"candidates/archive.tar.gz", 90 * DAY, false},
      {"candidates/sub/deeper/frame.tiff", 10 * DAY, true},
      {"tmp/partial.download", week, true},
      {"tmp/chunk.PART", 8 * DAY, true},
      {"tmp/a.cache", 6 * DAY, false},
      {"logs/app.log", month, true},
      {"logs/young.log", month - 1, false},
      {"logs/old.tmp", 90 * DAY, false},
      {"logs/.log", 90 * DAY, false},
      {"logs/archive/2024.LOG", 400 * DAY, true},
  };
  std::set<fs::path> eligible;
  std::int64_t eligible_bytes = 0;
  std::int64_t refused = 0;
  // Sizes run from 11 to 28, so every file differs and a byte total made up of the wrong files is
  // likely to show.
  std::size_t size = 10;
  for (const Case& c : cases) {
    make_file(base / c.path, ++size, c.age);
    if (c.eligible) {
      eligible.insert(base / c.path);
      eligible_bytes += static_cast<std::int64_t>(size);
    } else {
      ++refused;
    }
  }
  const CleanupPreview preview = manager().preview_cleanup(NOW);
  EXPECT_EQ(as_set(preview.files), eligible);
  EXPECT_EQ(preview.bytes_total, eligible_bytes);
  EXPECT_EQ(preview.skipped, refused);

  const JsonObject result = manager().safe_cleanup(NOW);
  // The result of the real run must agree with the preview taken at the same moment.
  EXPECT_EQ(int_of(result, "removed"), static_cast<std::int64_t>(eligible.size()));
  EXPECT_EQ(int_of(result, "bytes_freed"), eligible_bytes);
  EXPECT_EQ(int_of(result, "skipped"), refused);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(base / c.path), !c.eligible) << c.path;
  EXPECT_TRUE(fs::is_directory(base / "candidates" / "sub" / "deeper")) << "folders stay";
}

TEST_F(Cleanup, WalkOrderIsFolderByFolderFilesBeforeSubfolders) {
  // Files are created from the last folder to the first, so the expected order cannot be an echo
  // of the order of creation. Each folder holds a single file because the order within a directory
  // is up to the file system.
  make_file(base / "logs" / "z.log", 1, 60 * DAY);
  make_file(base / "tmp" / "t.tmp", 1, 60 * DAY);
  make_file(base / "candidates" / "sub" / "s.jpg", 1, 60 * DAY);
  make_file(base / "candidates" / "top.jpg", 1, 60 * DAY);
  const CleanupPreview preview = manager().preview_cleanup(NOW);
  EXPECT_EQ(preview.files,
            (std::vector<fs::path>{base / "candidates" / "top.jpg",
                                   base / "candidates" / "sub" / "s.jpg", base / "tmp" / "t.tmp",
                                   base / "logs" / "z.log"}));
}

TEST_F(Cleanup, LinksHardLinksAndSpecialFilesAreRefusedAndTheirTargetsUntouched) {
  const fs::path outside = tmp / "outside";
  make_file(outside / "old.png", 500, 90 * DAY);
  make_file(outside / "folder" / "old.jpg", 600, 90 * DAY);
  make_file(base / "candidates" / "hard.jpg", 10, 90 * DAY);
  // The file now has two names. Removing one would free no space, so it is refused although its
  // age and extension qualify.
  fs::create_hard_link(base / "candidates" / "hard.jpg", outside / "hard-again.jpg");
  fs::create_symlink(outside / "old.png", base / "candidates" / "link.png");
  fs::create_symlink(outside / "gone.png", base / "candidates" / "dangling.png");
  ASSERT_EQ(::mkfifo((base / "candidates" / "pipe.tmp").c_str(), 0600), 0);
  // The pipe gets a matching extension and a sufficient age, which leaves its type as the reason
  // to refuse it.
  set_mtime(base / "candidates" / "pipe.tmp", NOW - 90 * DAY);
  fs::create_directory_symlink(outside / "folder", base / "tmp" / "linked");  // counts 1
  make_file(base / "candidates" / "plain.jpg", 20, 90 * DAY);

  const CleanupPreview preview = manager().preview_cleanup(NOW);
  EXPECT_EQ(preview.files, std::vector<fs::path>{base / "candidates" / "plain.jpg"});
  // hard.jpg, link.png, dangling.png, pipe.tmp and the linked folder, which counts once and is not
  // entered.
  EXPECT_EQ(preview.skipped, 5);
  const JsonObject result = manager().safe_cleanup(NOW);
  EXPECT_EQ(int_of(result, "removed"), 1);
  EXPECT_EQ(int_of(result, "bytes_freed"), 20);
  EXPECT_EQ(int_of(result, "skipped"), 5);
  EXPECT_TRUE(fs::exists(base / "candidates" / "hard.jpg"));
  EXPECT_TRUE(fs::is_symlink(base / "candidates" / "link.png"));
  EXPECT_EQ(fs::file_size(outside / "old.png"), 500u);
  EXPECT_EQ(fs::file_size(outside / "folder" / "old.jpg"), 600u);
  // The second name still has its 10 bytes, and the targets of both links keep their sizes.
  EXPECT_EQ(fs::file_size(outside / "hard-again.jpg"), 10u);
}

TEST_F(Cleanup, LinkedOrMisplacedScopeFolderCountsOnceAndIsNotEntered) {
  const fs::path outside = tmp / "outside";
  make_file(outside / "cands" / "a.jpg", 5, 90 * DAY);
  make_file(outside / "cands" / "b.jpg", 5, 90 * DAY);
  make_file(outside / "tmps" / "c.tmp", 5, 90 * DAY);
  fs::remove(base / "candidates");
  fs::remove(base / "tmp");
  fs::remove(base / "logs");
  fs::create_directory_symlink(outside / "cands", base / "candidates");
  fs::create_directory_symlink(outside / "tmps", base / "tmp");
  write_file(base / "logs", "a file where the folder should be");
  set_mtime(base / "logs", NOW - 90 * DAY);
  const JsonObject result = manager().safe_cleanup(NOW);
  EXPECT_EQ(int_of(result, "removed"), 0);
  // One for each folder: two links and one regular file standing in the place of "logs". The files
  // behind the links are not counted one by one.
  EXPECT_EQ(int_of(result, "skipped"), 3);
  EXPECT_EQ(files_below(outside).size(), 3u);
  EXPECT_TRUE(fs::exists(base / "logs"));
}

TEST_F(Cleanup, FilesChangedAfterThePreviewAreRefusedAtDeletion) {
  const fs::path outside = tmp / "outside";
  make_file(outside / "target.jpg", 77, 90 * DAY);
  const fs::path touched = make_file(base / "candidates" / "touched.jpg", 1, 90 * DAY);
  const fs::path replaced = make_file(base / "candidates" / "replaced.jpg", 2, 90 * DAY);
  const fs::path hard = make_file(base / "tmp" / "hard.tmp", 3, 90 * DAY);
  const fs::path vanished = make_file(base / "tmp" / "vanished.tmp", 4, 90 * DAY);
  const fs::path in_sub = make_file(base / "candidates" / "sub" / "moved.jpg", 5, 90 * DAY);
  const fs::path renamed_log = make_file(base / "logs" / "renamed.log", 6, 90 * DAY);
  const fs::path control = make_file(base / "logs" / "control.log", 7, 90 * DAY);

  // One manager serves both steps, so the preview goes back to the object that made it.
  const StorageManager storage = manager();
  const CleanupPreview preview = storage.preview_cleanup(NOW);
  // All seven must be listed first; otherwise a file that survives might never have been a
  // candidate.
  ASSERT_EQ(preview.files.size(), 7u);
  ASSERT_EQ(preview.skipped, 0);

  // Now younger than the limit, so age has to be checked again and not taken from the preview.
  set_mtime(touched, NOW);
  fs::remove(replaced);
  fs::create_symlink(outside / "target.jpg", replaced);
  fs::create_hard_link(hard, outside / "hard-again.tmp");
  // A file that has gone already is counted as skipped and does not stop the rest.
  fs::remove(vanished);
  // A folder moved out and a link left in its place: the file now lives outside.
  fs::rename(base / "candidates" / "sub", outside / "sub");
  // The previewed path still leads to an old regular file, now through the link, so checking the
  // last part of the path alone would not notice the change.
  fs::create_directory_symlink(outside / "sub", base / "candidates" / "sub");
  // A file renamed to a name outside the policy, another put at the old name: a fresh regular
  // old file passes every check again and goes.
  fs::rename(renamed_log, base / "logs" / "renamed.txt");
  make_file(renamed_log, 8, 90 * DAY);

  // Calls the deletion step directly with the outdated preview; safe_cleanup takes no preview and
  // so could not be given this one.
  const JsonObject result = storage._remove_previewed(preview, NOW);
  EXPECT_EQ(int_of(result, "removed"), 2);
  // The file put in place of renamed.log has 8 bytes where the preview saw 6, so the freed bytes
  // are measured at deletion; control.log adds 7.
  EXPECT_EQ(int_of(result, "bytes_freed"), 8 + 7);
  EXPECT_EQ(int_of(result, "skipped"), 5);
  EXPECT_TRUE(fs::exists(touched));
  EXPECT_TRUE(fs::is_symlink(replaced));
  EXPECT_EQ(fs::file_size(outside / "target.jpg"), 77u);
  EXPECT_TRUE(fs::exists(hard));
  EXPECT_TRUE(fs::exists(outside / "sub" / "moved.jpg"));
  EXPECT_TRUE(fs::exists(base / "logs" / "renamed.txt"));
  EXPECT_FALSE(fs::exists(renamed_log));
  EXPECT_FALSE(fs::exists(control));
}

TEST_F(Cleanup, ScopeFolderSwappedForALinkAfterThePreview) {
  make_file(base / "candidates" / "a.jpg", 1, 90 * DAY);
  make_file(base / "candidates" / "b.jpg", 1, 90 * DAY);
  const StorageManager storage = manager();
  const CleanupPreview preview = storage.preview_cleanup(NOW);
  ASSERT_EQ(preview.files.size(), 2u);
  fs::rename(base / "candidates", tmp / "moved-candidates");
  // Both previewed paths remain readable through the link, but the folder is no longer part of the
  // data directory.
  fs::create_directory_symlink(tmp / "moved-candidates", base / "candidates");
  const JsonObject result = storage._remove_previewed(preview, NOW);
  EXPECT_EQ(int_of(result, "removed"), 0);
  EXPECT_EQ(int_of(result, "skipped"), 2);
  EXPECT_EQ(files_below(tmp / "moved-candidates").size(), 2u);
}

TEST_F(Cleanup, AFileThatAgedSinceTheCallersPreviewIsRemoved) {
  make_file(base / "candidates" / "six-days.jpg", 1, 6 * DAY);
  EXPECT_TRUE(manager().preview_cleanup(NOW).files.empty());
  // Six days old at NOW, the file is eight days old at this moment and over the limit.
  // safe_cleanup judges eligibility for its own moment and not by what an earlier preview showed.
  const JsonObject result = manager().safe_cleanup(NOW + 2 * DAY);
  EXPECT_EQ(int_of(result, "removed"), 1);
  // The clock is the default moment.
  make_file(base / "candidates" / "old.jpg", 1, 8 * DAY);
  // Without an argument the moment comes from the manager's clock, which is NOW here and makes the
  // file eight days old.
  EXPECT_EQ(int_of(manager().safe_cleanup(), "removed"), 1);
}

TEST_F(Cleanup, DataDirectoryBelowALinkedAncestor) {
  // Linked grandparent: listed by the preview, refused at deletion.
  fs::create_directories(tmp / "real" / "x");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  // The link is two levels above "data", with the real folder "x" in between.
  const fs::path linked_base = tmp / "link" / "x" / "data";
  make_file(linked_base / "candidates" / "a.jpg", 1, 90 * DAY);
  make_file(linked_base / "logs" / "b.log", 1, 90 * DAY);
  const StorageManager below_link(linked_base, std::nullopt, world.seams());
  // Listing works through the linked ancestor; the stricter check of the path belongs to the
  // deletion.
  EXPECT_EQ(below_link.preview_cleanup(NOW).files.size(), 2u);
  const JsonObject refused = below_link.safe_cleanup(NOW);
  EXPECT_EQ(int_of(refused, "removed"), 0);
  EXPECT_EQ(int_of(refused, "skipped"), 3);  // the two files and the missing "tmp"
  EXPECT_EQ(files_below(tmp / "real").size(), 2u);

  // A linked parent (a linked home directory, say) is allowed.
  fs::create_directory_symlink(tmp / "real" / "x", tmp / "parent-link");
  // Here the link is the direct parent of "data". The same two files that were refused above are
  // now removed.
  const StorageManager parent_link(tmp / "parent-link" / "data", std::nullopt, world.seams());
  EXPECT_EQ(int_of(parent_link.safe_cleanup(NOW), "removed"), 2);
}

TEST_F(Cleanup, NothingOutsideTheThreeFoldersIsEverRemoved) {
  // Starts from the program's own list, so an extension added to the policy is covered here
  // without a change to the test.
  std::vector<std::string> extensions(CACHE_EXTENSIONS.begin(), CACHE_EXTENSIONS.end());
  for (const char* more : {".log", ".LOG", ".JPG", ".json", ".db", ".db-wal", ".sqlite3", ".txt",
                           ".partial", ".incomplete", ".enc", ""}) {
    extensions.push_back(more);
  }
  // Mixes the three folders with lookalikes: the same names deeper down ("vault/logs",
  // "other/tmp") and names that merely begin alike ("candidatesX", "tmp.old").
  const std::vector<std::string> folders = {
      "",          "twins",        "twins/sub",    "candidates", "candidates/a/b",
      "tmp",       "tmp/deep/er",  "logs",         "logs/old",   "backups",
      "vault",     "vault/logs",   "other/tmp",    "other/candidates",
      "candidatesX", "tmp.old"};
  std::set<std::string> expected_left;
  std::int64_t expected_removed = 0;
  for (const std::string& folder : folders) {
    for (const std::string& extension : extensions) {
      const std::string relative = (folder.empty() ? "" : folder + "/") + "file" + extension;
      // 400 days is beyond both age limits, so folder and extension alone decide.
      make_file(base / relative, 3, 400 * DAY);
      // The prefix test would also accept "candidatesX", hence the exclusion. "other/candidates"
      // does not begin with the prefix and drops out by itself.
      const bool cache = folder.rfind("candidates", 0) == 0 && folder != "candidatesX";
      const bool in_tmp = folder == "tmp" || folder.rfind("tmp/", 0) == 0;
      const bool in_logs = folder == "logs" || folder.rfind("logs/", 0) == 0;
      std::string lower = extension;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      const bool cache_extension =
          std::find(CACHE_EXTENSIONS.begin(), CACHE_EXTENSIONS.end(), lower) !=
          CACHE_EXTENSIONS.end();
      // The cleanup rule written out a second time; whatever it does not cover must still be there
      // at the end.
      if (((cache || in_tmp) && cache_extension) || (in_logs && lower == ".log")) {
        ++expected_removed;
      } else {
        expected_left.insert(relative);
      }
    }
  }
  // Taken after the files are made, so it holds every folder, including those the cleanup will
  // leave empty.
  const std::set<std::string> directories = directories_below(base);
  const JsonObject result = manager().safe_cleanup(NOW);
  EXPECT_EQ(int_of(result, "removed"), expected_removed);
  EXPECT_EQ(files_below(base), expected_left);
  EXPECT_EQ(directories_below(base), directories);
}

// ---- Backup, compaction and history ----------------------------------------------------------

std::string dump_database(const fs::path& path) {
  // Writes the database out as SQL text, so equal results mean equal schema and rows even when the
  // page layout differs, as it does after VACUUM. The file is opened read-only, so the comparison
  // cannot alter it.
  const auto result = run_python_code(
      "import sqlite3, sys\n"
      "c = sqlite3.connect('file:' + sys.argv[1] + '?mode=ro', uri=True)\n"
      "print('\\n'.join(c.iterdump()))\n",
      {path.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

std::vector<fs::path> backup_files(const fs::path& folder) {
  std::vector<fs::path> files;
  // A folder that was not created yields an empty list, so tests can ask for backups before one
  // has been made.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

std::int64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A missing file counts as 0, which suits a write-ahead log that may be empty or gone.
  return ec ? 0 : static_cast<std::int64_t>(size);
}

class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opens the registry at the configured path; its tables must exist before the inserts below.
    registry.emplace(cfg);
    SqliteConnection& db = registry->db();
    // Of the five matches, two lie before the 90-day cut-off, one exactly on it, one after it and
    // one has no date. The counts 2, 3 and 5 in the tests below come from these rows, so adding a
    // row here changes them.
    db.exec(
        "INSERT INTO assets VALUES ('LM-1', 'a.png', 'c', '{}', 'm', 't', '2024-01-01T00:00:00Z',"
        " 'image', '{}');"
        "INSERT INTO device_state VALUES ('k', 'v');"
        "INSERT INTO matches (twin_id, platform, detected_utc) VALUES"
        " ('LM-1', 'old', '2024-01-01T00:00:00Z'),"
        " ('LM-1', 'older', '2023-05-05T05:05:05Z'),"
        " ('LM-1', 'undated', NULL),"
        " ('LM-1', 'recent', '2024-12-31T12:00:00Z'),"
        " ('LM-1', 'at-cutoff', '2024-10-03T12:00:00Z');"
        "CREATE TABLE scratch (data BLOB);");
    // Free pages in the main file for VACUUM to give back.
    for (int i = 0; i < 40; ++i) db.exec("INSERT INTO scratch VALUES (zeroblob(16384))");
    // Moves the blobs from the log into the main file so that it really grows. The DELETE then
    // leaves free pages, and the second checkpoint writes that state to the main file and empties
    // the log.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    db.exec("DELETE FROM scratch");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  StorageManager manager() {
    return StorageManager(cfg.base_dir, cfg.db_path, world.seams());
  }
  fs::path backups() const { return cfg.base_dir / "backups"; }

  // E is the exact kind of error expected. An exception that is not an E passes through and fails
  // the test, so a refusal for another reason is not mistaken for the right one.
  template <typename E>
  void expect_refused(const std::function<void()>& work, const std::string& message) {
    try {
      work();
      ADD_FAILURE() << "no error; expected: " << message;
    } catch (const E& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }

  // Order matters in both directions: cfg is built from tmp, and because members are destroyed in
  // reverse, the registry closes its database before the directory is removed.
  TempDir tmp;
  Config cfg = config_for_data_dir(tmp.path() / "data", "http://127.0.0.1:9", "");
  // Optional because it is opened in SetUp, once the configuration is complete.
  std::optional<Registry> registry;
  FakeWorld world;
};

TEST_F(Maintenance, OptimizeMakesAVerifiedOwnerOnlyBackupThenCompacts) {
  SqliteConnection& db = registry->db();
  // Counts the journals as well as the main file, the same measure that the result reports as
  // before_bytes.
  const std::int64_t before = StorageManager::database_and_journals(cfg.db_path);
  const std::string live_before = dump_database(cfg.db_path);
  const mode_t old_umask = ::umask(0);
  const JsonObject result = manager().optimize_sqlite(db);
  ::umask(old_umask);

  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"backup_path", "before_bytes",
                                                       "after_bytes", "bytes_reclaimed"}));
  const std::vector<fs::path> files = backup_files(backups());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(result.at("backup_path").as_string(), files[0].string());
  const std::string name = files[0].filename().string();
  // The time part is NOW as given by the fake clock; the eight characters after it vary from one
  // backup to the next, so only their form is checked.
  const std::string prefix = "lumitra-local-20250101T120000Z-";
  ASSERT_EQ(name.size(), prefix.size() + 8 + std::string(".sqlite3").size()) << name;
  EXPECT_EQ(name.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(std::all_of(name.begin() + prefix.size(), name.begin() + prefix.size() + 8,
                          [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }))
      << name;
  EXPECT_EQ(name.substr(prefix.size() + 8), ".sqlite3");
  // With umask 0 in force, these modes show that folder and file were closed to others by the code
  // itself.
  EXPECT_EQ(mode_of(backups()), 0700);
  EXPECT_EQ(mode_of(files[0]), 0600);

  EXPECT_EQ(int_of(result, "before_bytes"), before);
  EXPECT_EQ(int_of(result, "after_bytes"), StorageManager::database_and_journals(cfg.db_path));
  // SetUp freed about 40 * 16384 = 655360 bytes. Asking for at least half of that leaves room for
  // page overhead.
  EXPECT_LT(int_of(result, "after_bytes"), before - 40 * 16384 / 2);
  EXPECT_EQ(int_of(result, "bytes_reclaimed"), before - int_of(result, "after_bytes"));
  EXPECT_EQ(size_of(fs::path(cfg.db_path.string() + "-wal")), 0) << "checkpointed";
  // Free space was judged on the database's own folder.
  EXPECT_EQ(world.asked.back(), cfg.base_dir.string());

  // Every table of the live database, row for row, read back by Python's sqlite3.
  EXPECT_EQ(dump_database(files[0]), live_before);
  // Compaction rearranges pages but must leave every row as it was.
  EXPECT_EQ(dump_database(cfg.db_path), live_before);
  SqliteConnection copy(files[0]);
  EXPECT_EQ(std::get<std::string>(copy.query_value("PRAGMA integrity_check")), "ok");
}

TEST_F(Maintenance, FreeSpaceRule) {
  // The values fit three times the size plus 32 MiB, with a minimum of 64 MiB: 100 MiB needs 332
  // and 5 MiB would need just 47, so 64 applies. The crossing lies at a third of 32 MiB: 11184810
  // bytes still stays under the minimum, and 11184811 gives one byte over.
  EXPECT_EQ(StorageManager::_backup_space_needed(0), 64 * MIB);
  EXPECT_EQ(StorageManager::_backup_space_needed(5 * MIB), 64 * MIB);
  EXPECT_EQ(StorageManager::_backup_space_needed(32 * MIB / 3), 64 * MIB);
  EXPECT_EQ(StorageManager::_backup_space_needed(32 * MIB / 3 + 1), 64 * MIB + 1);
  EXPECT_EQ(StorageManager::_backup_space_needed(100 * MIB), 332 * MIB);

  const std::int64_t needed = StorageManager::_backup_space_needed(size_of(cfg.db_path));
  // One byte short must be refused, and the exact amount further down must be accepted, so the
  // comparison includes the limit.
  world.usage.free = static_cast<std::uint64_t>(needed - 1);
  expect_refused<OperationError>(
      [&] { manager().optimize_sqlite(registry->db()); },
      "Insufficient free disk space for a safe SQLite backup and VACUUM. Run Safe Cleanup or "
      "free disk space first.");
  // Space is checked before the folder is created, so a refusal leaves no trace.
  EXPECT_FALSE(fs::exists(backups()));
  world.usage.free = static_cast<std::uint64_t>(needed);
  manager().optimize_sqlite(registry->db());
  EXPECT_EQ(backup_files(backups()).size(), 1u);
}

TEST_F(Maintenance, RefusalsBeforeAnythingIsWritten) {
  SqliteConnection& db = registry->db();
  // Absent, linked and directory paths share one message.
  const std::string unsafe = "Local Lumitra registry is missing or unsafe to optimize";
  expect_refused<OperationError>(
      [&] {
        StorageManager(cfg.base_dir, tmp / "absent.db", world.seams()).optimize_sqlite(db);
      },
      unsafe);
  fs::create_symlink(cfg.db_path, tmp / "linked.db");
  expect_refused<OperationError>(
      [&] {
        StorageManager(cfg.base_dir, tmp / "linked.db", world.seams()).optimize_sqlite(db);
      },
      unsafe);
  fs::create_directory(tmp / "dir.db");
  expect_refused<OperationError>(
      [&] { StorageManager(cfg.base_dir, tmp / "dir.db", world.seams()).optimize_sqlite(db); },
      unsafe);

  // The transaction stays open on the same connection that is passed in. VACUUM cannot run inside
  // a transaction, and a copy would leave the user's unfinished change in doubt.
  db.exec("BEGIN; INSERT INTO device_state VALUES ('pending', 'x');");
  expect_refused<OperationError>([&] { manager().optimize_sqlite(db); },
                                 "Cannot optimize while the registry has a pending transaction");
  db.exec("ROLLBACK");
  EXPECT_FALSE(fs::exists(backups()));

  // A linked backup folder (pointing at an existing folder, or at nothing).
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", backups());
  expect_refused<OperationError>([&] { manager().optimize_sqlite(db); },
                                 "The local backup folder cannot be a symbolic link");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  fs::remove(backups());
  fs::create_symlink(tmp / "nowhere", backups());
  // Nothing exists at the end of this link, so it fails with a system error instead of the message
  // above, and the missing target must not be created through it.
  EXPECT_THROW(manager().optimize_sqlite(db), SystemError);
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

TEST_F(Maintenance, CorruptPageStopsTheOptimisationBeforeAnyBackup) {
  // A database of the test's own with an index, copied, and one index page changed in the copy.
  const fs::path original = tmp / "plain" / "lumitra.db";
  fs::create_directories(original.parent_path());
  std::int64_t root_page = 0;
  {
    // The inner scope closes the connection before the file's bytes are read, so they are
    // complete.
    SqliteConnection db(original);
    db.exec("CREATE TABLE t (k TEXT); CREATE INDEX t_k ON t (k);");
    for (int i = 0; i < 50; ++i) {
      char key[16];
      // Padded to a fixed width, so every key has eight characters and "key-0025" occurs as one
      // unbroken run of bytes.
      std::snprintf(key, sizeof key, "key-%04d", i);
      db.prepare("INSERT INTO t VALUES (?)").bind(1, key).run();
    }
    // Fifty short keys fit on one page, so the root page of the index also holds the keys
    // themselves.
    root_page = std::get<std::int64_t>(
        db.query_value("SELECT rootpage FROM sqlite_master WHERE name = 't_k'"));
  }
  const fs::path copy_dir = tmp / "copy";
  fs::create_directories(copy_dir);
  const fs::path copy = copy_dir / "lumitra.db";
  std::string bytes = read_file(original);
  // SQLite numbers pages from 1, so page n starts at (n - 1) * 4096 for the page size used here.
  const std::size_t page_start = static_cast<std::size_t>(root_page - 1) * 4096;
  const std::size_t at = bytes.find("key-0025", page_start);
  // Makes sure the match lies inside the index page; the table holds the same text, and changing
  // that copy would test something else.
  ASSERT_LT(at, page_start + 4096);
  // The new text has the same length, so the page remains well formed. The index now disagrees
  // with the table and is out of order, since "Z" sorts after the digits, and the integrity check
  // has to find this.
  bytes.replace(at, 8, "key-002Z");
  write_file(copy, bytes);

  SqliteConnection db(copy);
  expect_refused<OperationError>(
      [&] { StorageManager(copy_dir, copy, world.seams()).optimize_sqlite(db); },
      "Database integrity check failed. Optimization stopped; preserve the existing database.");
  EXPECT_FALSE(fs::exists(copy_dir / "backups"));
  EXPECT_EQ(read_file(copy), bytes) << "the damaged database is preserved as it is";
  // The undamaged original passes.
  SqliteConnection good(original);
  StorageManager(original.parent_path(), original, world.seams()).optimize_sqlite(good);
  EXPECT_EQ(backup_files(original.parent_path() / "backups").size(), 1u);
}

TEST_F(Maintenance, FailedCopyIsRemovedAndTheLiveDatabaseUnchanged) {
  SqliteConnection& db = registry->db();
  // A blob of 200000 bytes makes the database larger than the 65536 the child may write, so the
  // copy is certain to fail.
  db.exec("INSERT INTO scratch VALUES (zeroblob(200000)); PRAGMA wal_checkpoint(TRUNCATE);");
  const std::string live_before = dump_database(cfg.db_path);
  fs::create_directories(backups());
  const StorageManager storage = manager();
  // The copy cannot grow past 64 KiB, so SQLite's backup fails part-way. The child process
  // opens a connection of its own rather than use one made before the fork.
  const auto [code, message] =
      run_with_file_size_limit(65536, [&]() -> std::pair<int, std::string> {
        try {
          SqliteConnection live(cfg.db_path);
          storage.optimize_sqlite(live);
          return {1, "no error"};
        } catch (const DatabaseError& e) {
          // The folder is examined in the child right after the failure: 0 means the partial copy
          // is gone, 3 that it was left behind. Code 2 marks an error of another type and 1 no
          // error.
          return {backup_files(backups()).empty() ? 0 : 3, e.what()};
        } catch (const std::exception& e) {
          return {2, e.what()};
        }
      });
  EXPECT_EQ(code, 0) << message;
  EXPECT_TRUE(backup_files(backups()).empty());
  EXPECT_EQ(dump_database(cfg.db_path), live_before);
}

TEST_F(Maintenance, VacuumFailureKeepsTheVerifiedBackup) {
  SqliteConnection& db = registry->db();
  SqliteStatement reading = db.prepare("SELECT * FROM matches");
  // The statement stays in progress because it has not been read to its end. It does not hinder
  // the backup, so the failure falls between the backup and the end of compaction.
  ASSERT_TRUE(reading.step());  // a statement in progress makes VACUUM fail
  EXPECT_THROW(manager().optimize_sqlite(db), DatabaseError);
  const std::vector<fs::path> files = backup_files(backups());
  ASSERT_EQ(files.size(), 1u);
  SqliteConnection copy(files[0]);
  EXPECT_EQ(std::get<std::string>(copy.query_value("PRAGMA integrity_check")), "ok");
  // All five seeded rows are in the copy, so the backup is complete even though the compaction
  // after it failed.
  EXPECT_EQ(std::get<std::int64_t>(copy.query_value("SELECT COUNT(*) FROM matches")), 5);
}

TEST_F(Maintenance, ArchiveDeletesOnlyOldDatedRowsAfterABackup) {
  SqliteConnection& db = registry->db();
  const StorageManager storage = manager();
  // Cut-off 90 days before 2025-01-01T12:00:00Z: 2024-10-03T12:00:00Z (a row at it stays).
  EXPECT_EQ(storage.preview_old_match_history(db), 2);
  // 400 days back is late November 2023, so only the row of May 2023 is older.
  EXPECT_EQ(storage.preview_old_match_history(db, 400), 1);
  // With 0 days the cut-off is NOW and all four dated rows lie before it. The undated row is still
  // left out, because a NULL date does not compare as earlier.
  EXPECT_EQ(storage.preview_old_match_history(db, 0), 4);

  const JsonObject result = storage.archive_old_match_history(db);
  EXPECT_EQ(keys_of(result),
            (std::vector<std::string>{"archived", "backup_path", "bytes_reclaimed"}));
  EXPECT_EQ(int_of(result, "archived"), 2);
  const std::vector<fs::path> files = backup_files(backups());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(result.at("backup_path").as_string(), files[0].string());
  EXPECT_GE(int_of(result, "bytes_reclaimed"), 0);

  SqliteStatement left = db.prepare("SELECT platform FROM matches ORDER BY id");
  std::vector<std::string> platforms;
  while (left.step()) platforms.push_back(left.column_text(0));
  // The two old rows are gone. The undated row stays because its age is unknown, and the one at
  // the cut-off because the comparison is strict.
  EXPECT_EQ(platforms, (std::vector<std::string>{"undated", "recent", "at-cutoff"}));
  EXPECT_EQ(std::get<std::int64_t>(db.query_value("SELECT COUNT(*) FROM assets")), 1);
  EXPECT_EQ(std::get<std::int64_t>(db.query_value("SELECT COUNT(*) FROM device_state")), 1);
  SqliteConnection copy(files[0]);
  // Still all five rows, which shows that the copy was made before the deletion.
  EXPECT_EQ(std::get<std::int64_t>(copy.query_value("SELECT COUNT(*) FROM matches")), 5);
  EXPECT_EQ(storage.preview_old_match_history(db), 0);
}

TEST_F(Maintenance, NothingToArchiveMakesNoBackup) {
  SqliteConnection& db = registry->db();
  const StorageManager storage = manager();
  // Compares the whole record as text, which fixes the order of the members and the null backup
  // path in one step.
  auto expect_nothing = [&](const std::string& what) {
    const JsonObject result = storage.archive_old_match_history(db);
    EXPECT_EQ(write_json(result, JsonFormat::pretty()),
              "{\n  \"archived\": 0,\n  \"backup_path\": null,\n  \"bytes_reclaimed\": 0\n}")
        << what;
    EXPECT_FALSE(fs::exists(backups())) << what;
  };
  // Ten years back is earlier than any seeded row.
  EXPECT_EQ(storage.preview_old_match_history(db, 3650), 0);
  JsonObject none = storage.archive_old_match_history(db, 3650);
  EXPECT_TRUE(none.at("backup_path").is_null());
  EXPECT_FALSE(fs::exists(backups()));

  db.exec("DELETE FROM matches WHERE detected_utc < '2024-10-03T12:00:00Z'");
  expect_nothing("no row older than the cut-off");
  // A table without the date column gives no way to judge age, so it counts as nothing to archive
  // and not as an error; the same holds below for a missing table.
  db.exec("DROP TABLE matches; CREATE TABLE matches (id INTEGER PRIMARY KEY, twin_id TEXT);"
          "INSERT INTO matches (twin_id) VALUES ('LM-1');");
  EXPECT_EQ(storage.preview_old_match_history(db), 0);
  expect_nothing("no detected_utc column");
  db.exec("DROP TABLE matches");
  expect_nothing("no matches table");
}

TEST_F(Maintenance, RowsThatPassTheCutoffWhileTheBackupRunsAreDeletedToo) {
  SqliteConnection& db = registry->db();
  // The first reading of the clock (the count) is NOW, later ones two days on: the row at the
  // first cut-off is not counted but is deleted.
  int readings = 0;
  // The later readings move the cut-off to 2024-10-05T12:00:00Z, so the row of 3 October falls
  // before it.
  world.clock = [&readings] { return readings++ == 0 ? NOW : NOW + 2 * DAY; };
  const JsonObject result = manager().archive_old_match_history(db);
  // Counts the rows actually deleted, not the two found beforehand.
  EXPECT_EQ(int_of(result, "archived"), 3);
  EXPECT_EQ(std::get<std::int64_t>(db.query_value("SELECT COUNT(*) FROM matches")), 2);
  SqliteConnection copy(result.at("backup_path").as_string());
  EXPECT_EQ(std::get<std::int64_t>(copy.query_value("SELECT COUNT(*) FROM matches")), 5);
}

TEST_F(Maintenance, FailedDeletionRollsBackAndKeepsTheBackup) {
  SqliteConnection& db = registry->db();
  // The trigger makes the DELETE fail after the backup is done, without any damage to the
  // database.
  db.exec(
      "CREATE TRIGGER keep_history BEFORE DELETE ON matches "
      "BEGIN SELECT RAISE(ABORT, 'history is kept'); END;");
  try {
    manager().archive_old_match_history(db);
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "history is kept");
  }
  // The connection must be usable again, with no transaction left open by the failure.
  EXPECT_FALSE(db.in_transaction());
  // The deletion is all or nothing, so both old rows are still there.
  EXPECT_EQ(std::get<std::int64_t>(db.query_value("SELECT COUNT(*) FROM matches")), 5);
  EXPECT_EQ(backup_files(backups()).size(), 1u);
}

// Pages waiting in the write-ahead log move into the main file at the checkpoint: measured on
// the main file alone the database would seem to grow (4 KB "before", 28 KB "after").
TEST_F(Maintenance, SizesCountTheWriteAheadLogBeforeAndAfter) {
  SqliteConnection& db = registry->db();
  db.exec("DROP TABLE scratch");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // Starts from a main file without free pages, so the growth measured below comes from the new
  // rows alone.
  db.exec("VACUUM");
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  db.exec("CREATE TABLE bulk (data BLOB)");
  // Twenty blobs make 327680 bytes. They go to the log and stay there, since no checkpoint is
  // asked for.
  for (int i = 0; i < 20; ++i) db.exec("INSERT INTO bulk VALUES (randomblob(16384))");
  const std::int64_t main_file = size_of(cfg.db_path);
  const std::int64_t with_log = StorageManager::database_and_journals(cfg.db_path);
  // Checks the premise of the test: if the rows had already reached the main file, the comparisons
  // below would prove nothing.
  ASSERT_GT(with_log, main_file + 20 * 16384) << "the new rows wait in the log";
  const JsonObject result = manager().optimize_sqlite(db);
  EXPECT_EQ(int_of(result, "before_bytes"), with_log);
  EXPECT_EQ(int_of(result, "after_bytes"), StorageManager::database_and_journals(cfg.db_path));
  EXPECT_LE(int_of(result, "after_bytes"), int_of(result, "before_bytes"));
  EXPECT_GT(int_of(result, "after_bytes"), main_file) << "the rows are in the main file now";
  EXPECT_EQ(int_of(result, "bytes_reclaimed"),
            int_of(result, "before_bytes") - int_of(result, "after_bytes"));
}

}  // namespace
}  // namespace lumitra
