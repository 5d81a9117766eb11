// StorageManager::report over a data directory of 100,000 files in 1,000 folders (warm cache),
// beside its floor measured in the same run: one plain "du -s" style walk of the same tree
// (nftw, physical, one status read per entry). Goal: report <= 1.5 x the walk.
//
// Then safe_cleanup of 10,000 eligible files: the time per file and, when Debian's strace is
// installed, the system calls per file. Those are counted by running the cleanup in a child
// process under "strace -f -c", once over the 10,000 files and once over the same folders
// empty; the difference divided by 10,000 is what each file costs.
//
// The trees are made under the temporary directory and removed at the end.
// Usage: bench_storage [repetitions]

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/foundation/json.hpp"
#include "core/storage/storage_manager.hpp"

namespace fs = std::filesystem;
using lumitra::StorageManager;

namespace {

constexpr int kCleanupFiles = 10000;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file of `size` bytes without writing them (its status says the size).
void make_sized_file(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, size) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
}

// 1,000 folders of 100 files spread over the data directory's folders the way a well-used
// installation holds them, plus the database and key files.
std::int64_t make_report_tree(const fs::path& base) {
  const std::vector<std::pair<std::string, int>> spread = {
      {"twins", 400}, {"candidates", 200}, {"tmp", 100}, {"logs", 100}, {"backups", 100},
      {"vault", 100}};
  std::int64_t total = 0;
  int n = 0;
  for (const auto& [category, folders] : spread) {
    for (int d = 0; d < folders; ++d) {
      const fs::path folder = base / category / ("d" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f, ++n) {
        const off_t size = (n * 37) % 5000;
        make_sized_file(folder / ("f" + std::to_string(f) + ".jpg"), size);
        total += size;
      }
    }
  }
  make_sized_file(base / "lumitra.db", 1 << 20);
  make_sized_file(base / "signing-key.enc.json", 400);
  return total + (1 << 20) + 400;
}

void make_cleanup_tree(const fs::path& base, int files) {
  for (int b = 0; b < 10; ++b) fs::create_directories(base / "candidates" / ("batch-" + std::to_string(b)));
  fs::create_directories(base / "tmp");
  fs::create_directories(base / "logs");
  for (int i = 0; i < files; ++i) {
    make_sized_file(base / "candidates" / ("batch-" + std::to_string(i % 10)) /
                        ("file-" + std::to_string(i) + ".jpg"),
                    1000);
  }
}

std::int64_t walk_total = 0;
int add_size(const char*, const struct stat* st, int type, FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode)) walk_total += st->st_size;
  return 0;
}

// The floor: one physical walk reading every entry's status.
std::int64_t du_walk(const fs::path& base) {
  walk_total = 0;
  ::nftw(base.c_str(), add_size, 64, FTW_PHYS);
  return walk_total;
}

int run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Calls per system call from an "strace -c" summary.
std::map<std::string, long> strace_counts(const fs::path& summary) {
  std::map<std::string, long> counts;
  std::ifstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> tokens;
    for (std::string t; fields >> t;) tokens.push_back(t);
    if (tokens.size() < 5 || tokens[0].find_first_not_of("0123456789.") != std::string::npos) {
      continue;
    }
    counts[tokens.back()] = std::stol(tokens[3]);
  }
  return counts;
}

void count_system_calls(const fs::path& self, const fs::path& work, double now) {
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0) {
    std::printf("system calls: strace is not installed; not counted\n");
    return;
  }
  const fs::path full = work / "syscalls-full";
  const fs::path empty = work / "syscalls-empty";
  make_cleanup_tree(full / "data", kCleanupFiles);
  make_cleanup_tree(empty / "data", 0);
  char moment[64];
  std::snprintf(moment, sizeof moment, "%.3f", now);
  for (const fs::path& dir : {full, empty}) {
    if (run_child({strace, "-f", "-c", "-o", (dir / "strace.txt").string(), self.string(),
                   "--cleanup-only", (dir / "data").string(), moment}) != 0) {
      std::printf("system calls: the traced run failed\n");
      return;
    }
  }
  const auto with_files = strace_counts(full / "strace.txt");
  const auto without = strace_counts(empty / "strace.txt");
  const long total = with_files.count("total") ? with_files.at("total") : 0;
  const long base = without.count("total") ? without.at("total") : 0;
  std::printf("system calls per file: %.2f  (strace -f -c: %ld with %d files, %ld with none)\n",
              static_cast<double>(total - base) / kCleanupFiles, total, kCleanupFiles, base);
  for (const auto& [name, calls] : with_files) {
    if (name == "total") continue;
    const long extra = calls - (without.count(name) ? without.at(name) : 0);
    if (extra >= kCleanupFiles / 10) {
      std::printf("  %-12s %6.2f per file\n", name.c_str(), static_cast<double>(extra) / kCleanupFiles);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--cleanup-only") {
    const StorageManager manager{fs::path(argv[2])};
    const lumitra::JsonObject result = manager.safe_cleanup(std::strtod(argv[3], nullptr));
    return result.at("removed").as_int64() >= 0 ? 0 : 1;
  }
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string pattern = (fs::temp_directory_path() / "lumitra-bench-storage-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path work = pattern;

  // ---- report ----
  const fs::path base = work / "report" / "data";
  std::printf("making 100,000 files in 1,000 folders under %s ...\n", base.c_str());
  std::fflush(stdout);
  const std::int64_t expected = make_report_tree(base);
  const StorageManager manager(base);
  du_walk(base);  // warm the caches
  manager.report();
  std::int64_t floor_total = 0;
  lumitra::JsonObject report;
  const double floor_ms = lumitra::bench::median_ms(repetitions, [&] { floor_total = du_walk(base); });
  const double report_ms = lumitra::bench::median_ms(repetitions, [&] { report = manager.report(); });
  std::printf("du -s style walk (floor): %8.1f ms   total %lld bytes\n", floor_ms,
              static_cast<long long>(floor_total));
  std::printf("report:                   %8.1f ms   app_total %lld bytes   %.2f x floor (goal <= 1.5)\n",
              report_ms, static_cast<long long>(report.at("app_total").as_int64()),
              report_ms / floor_ms);
  if (report.at("app_total").as_int64() != expected || floor_total != expected) {
    std::printf("MISMATCH: expected %lld bytes\n", static_cast<long long>(expected));
    return 1;
  }

  // ---- safe cleanup ----
  // Its floor: removing the same number of files of the same tree with one unlink each.
  const fs::path unlink_base = work / "unlink" / "data";
  make_cleanup_tree(unlink_base, kCleanupFiles);
  std::vector<fs::path> doomed;
  for (const auto& entry : fs::recursive_directory_iterator(unlink_base)) {
    if (entry.is_regular_file()) doomed.push_back(entry.path());
  }
  const double unlink_ms = lumitra::bench::median_ms(1, [&] {
    for (const fs::path& file : doomed) ::unlink(file.c_str());
  });
  const fs::path cleanup_base = work / "cleanup" / "data";
  make_cleanup_tree(cleanup_base, kCleanupFiles);
  const double later = wall_now() + 30 * 86400.0;  // every file is old by then
  const StorageManager cleaner(cleanup_base);
  cleaner.preview_cleanup(later);  // warm
  const double preview_ms =
      lumitra::bench::median_ms(repetitions, [&] { cleaner.preview_cleanup(later); });
  lumitra::JsonObject cleaned;
  const double cleanup_ms = lumitra::bench::median_ms(1, [&] { cleaned = cleaner.safe_cleanup(later); });
  std::printf("preview_cleanup of %d eligible files: %8.1f ms  (%.2f us per file)\n", kCleanupFiles,
              preview_ms, preview_ms * 1000 / kCleanupFiles);
  std::printf("safe_cleanup of %d eligible files:    %8.1f ms  (%.2f us per file, removed %lld)\n",
              kCleanupFiles, cleanup_ms, cleanup_ms * 1000 / kCleanupFiles,
              static_cast<long long>(cleaned.at("removed").as_int64()));
  std::printf("plain unlink of %d files (floor):      %8.1f ms  (%.2f us per file)\n",
              kCleanupFiles, unlink_ms, unlink_ms * 1000 / kCleanupFiles);
  count_system_calls(fs::canonical("/proc/self/exe"), work, later);

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
