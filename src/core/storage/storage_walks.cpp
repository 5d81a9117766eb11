#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/storage/storage_internal.hpp"
#include "core/storage/storage_manager.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumitra {

namespace fs = std::filesystem;
using namespace storage_internal;

// ---- Directory walks -------------------------------------------------------------------

namespace {

// The category folders of the report, directly inside the data directory.
constexpr std::array<std::string_view, 5> kCategoryFolders = {"twins", "candidates", "tmp",
                                                               "logs", "backups"};
using CategorySums = std::array<std::int64_t, kCategoryFolders.size()>;

// Sum of the regular files below an open directory. Links are neither followed nor counted,
// other kinds of file add 0, folders that cannot be opened are passed over. The entry type of
// the listing spares a status read for everything but regular files. With `categories`, the
// sum of each category folder listed here is also added to its own figure.
std::int64_t sum_tree(DIR* dir, CategorySums* categories = nullptr) {
  std::int64_t total = 0;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (is_dot_entry(name)) continue;
    unsigned char type = entry->d_type;
    if (type == DT_REG || type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        total += st.st_size;
        continue;
      }
      if (!S_ISDIR(st.st_mode)) continue;
      type = DT_DIR;
    }
    if (type != DT_DIR) continue;
    Dir sub = open_directory(fd, name);
    if (!sub) continue;
    const std::int64_t size = sum_tree(sub.get());
    total += size;
    for (std::size_t i = 0; categories && i < kCategoryFolders.size(); ++i) {
      if (kCategoryFolders[i] == name) (*categories)[i] += size;
    }
  }
  return total;
}

struct DataDirectorySums {
  std::int64_t total = 0;
  CategorySums categories{};
};

// One walk of the data directory serving both its total and each category folder: a
// category's subtree is summed once and counted in both. The figures equal those of a walk of
// the data directory followed by one walk per category folder, because a folder inside a
// walkable data directory is reached the same way by either. Nothing when the data directory
// itself cannot be walked (a link, not a directory, cannot be listed): its total is then 0
// while its folders may still be reachable by their paths, so the caller walks them one by one.
std::optional<DataDirectorySums> sum_data_directory(const fs::path& base) {
  struct stat st {};
  if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
#ifdef _WIN32
  if (is_junction(base)) return std::nullopt;
#endif
  Dir dir = open_directory(AT_FDCWD, base.c_str());
  if (!dir) return std::nullopt;
  DataDirectorySums sums;
  sums.total = sum_tree(dir.get(), &sums.categories);
  return sums;
}

}  // namespace

// ---- Usage report ----------------------------------------------------------------------

JsonObject StorageManager::report() const {
  JsonObject record = volume_status();
  std::int64_t app_total = 0;
  CategorySums categories{};
  if (std::optional<DataDirectorySums> sums = sum_data_directory(base_)) {
    app_total = sums->total;
    categories = sums->categories;
  } else {
    app_total = _sum_directory(base_);
    for (std::size_t i = 0; i < kCategoryFolders.size(); ++i) {
      categories[i] = _sum_directory(base_ / kCategoryFolders[i]);
    }
  }
  const std::int64_t twin_media = categories[0];
  const std::int64_t candidates_and_tmp = categories[1] + categories[2];
  const std::int64_t logs = categories[3];
  const std::int64_t backups = categories[4];
  const std::int64_t database = database_and_journals(db_path_);
  record.set("app_total", app_total);
  record.set("database", database);
  record.set("twin_media", twin_media);
  record.set("candidates_and_tmp", candidates_and_tmp);
  record.set("logs", logs);
  record.set("backups", backups);
  record.set("protected_other",
             std::max<std::int64_t>(
                 0, app_total - database - candidates_and_tmp - logs - twin_media - backups));
  return record;
}

std::int64_t StorageManager::database_and_journals(const fs::path& db_path) {
  std::int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    total += _regular_file_size(fs::path(db_path.string() + suffix));
  }
  return total;
}

std::int64_t StorageManager::_sum_directory(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
#ifdef _WIN32
  if (is_junction(folder)) return 0;
#endif
  Dir dir = open_directory(AT_FDCWD, folder.c_str());
  return dir ? sum_tree(dir.get()) : 0;
}

}  // namespace lumitra
