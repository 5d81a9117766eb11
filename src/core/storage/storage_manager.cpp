#include "core/storage/storage_manager.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <utility>

#include "core/foundation/bytes.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/rounding.hpp"
#include "core/foundation/text.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumitra {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnavailableDrive =
    "The previously selected monitoring drive is unavailable";
constexpr std::string_view kPreferenceFile = "storage-monitor-drive.json";
constexpr double kDay = 86400.0;

double system_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The hexadecimal digits of a random version-4 UUID (32 lower-case digits).
std::string uuid4_hex() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw SystemError("Secure random source failed");
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
  return to_hex(ByteView(raw, sizeof raw));
}

// A path tidied the way a path object compares: "." components and repeated or trailing
// separators dropped. ".." stays; nothing is resolved.
fs::path tidy(const fs::path& path) {
  fs::path out;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

fs::path absolute_path(const fs::path& path) {
  if (path.is_absolute()) return tidy(path);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) throw SystemError(ec.value(), "Could not read the working directory: " + ec.message());
  return tidy(cwd / path);
}

// Whether `child` is `parent` or lies below it, comparing whole components of two texts that
// are both absolute and tidy (resolved paths, or paths built from the same folder).
bool path_within(std::string_view child, std::string_view parent) {
  if (child == parent) return true;
  if (parent == "/") return child.size() > 1 && child[0] == '/';
  return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 &&
         child[parent.size()] == '/';
}

bool is_root(const fs::path& path) { return path == path.parent_path(); }

// The fully resolved path: every link and ".." resolved. SystemError when it cannot be.
std::string resolved_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) throw SystemError::from_errno(errno, "resolve", path);
  return std::string(resolved.get());
}

#ifdef _WIN32
// A directory junction: a reparse point of the mount-point kind.
bool is_junction(const fs::path& path) {
  WIN32_FIND_DATAW data;
  HANDLE found = ::FindFirstFileW(path.c_str(), &data);
  if (found == INVALID_HANDLE_VALUE) return false;
  ::FindClose(found);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}
#endif

bool is_missing_error(int error_number) {
  return error_number == ENOENT || error_number == ENOTDIR;
}

// ---- Directory walks -------------------------------------------------------------------

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Opens the directory `name` relative to `at` (AT_FDCWD for a path) without following a link
// in its last component. Null with errno set when it cannot be opened.
Dir open_directory(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int error_number = errno;
    ::close(fd);
    errno = error_number;
  }
  return Dir(dir);
}

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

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

// ---- Cleanup rules ---------------------------------------------------------------------

struct CleanupPolicy {
  const fs::path* folder;
  int days;
  bool logs;  // ".log" only; otherwise CACHE_EXTENSIONS
};

// The lower-cased text from the last dot, when that dot is neither the first nor the last
// character of the name; empty otherwise.
std::string file_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return ascii_lower(name.substr(dot));
}

bool extension_allowed(std::string_view name, bool logs) {
  const std::string extension = file_extension(name);
  if (extension.empty()) return false;
  if (logs) return extension == ".log";
  return std::find(CACHE_EXTENSIONS.begin(), CACHE_EXTENSIONS.end(), extension) !=
         CACHE_EXTENSIONS.end();
}

double modification_time(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// Whether a file's own status and name pass a policy at `now`.
bool file_eligible(const struct stat& st, std::string_view name, const CleanupPolicy& policy,
                   double now) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && extension_allowed(name, policy.logs) &&
         now - modification_time(st) >= policy.days * kDay;
}

struct Listed {
  std::string name;
  unsigned char type;
};

std::vector<Listed> list_entries(DIR* dir) {
  std::vector<Listed> entries;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_dot_entry(entry->d_name)) entries.push_back({entry->d_name, entry->d_type});
  }
  return entries;
}

// Entries a top-down walk would list as files rather than folders: everything but a directory
// or a link to one.
std::int64_t count_non_directories(int fd, const std::vector<Listed>& entries) {
  std::int64_t count = 0;
  for (const Listed& entry : entries) {
    if (entry.type == DT_DIR) continue;
    if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    ++count;
  }
  return count;
}

// The eligibility walk of one folder, top-down, never following a link: the files of each
// directory in listing order, then its subdirectories in listing order.
void walk_for_cleanup(const fs::path& path, DIR* dir, const std::string& scope_resolved,
                      const CleanupPolicy& policy, double now, CleanupPreview& out) {
  const int fd = ::dirfd(dir);
  const std::vector<Listed> entries = list_entries(dir);
  // A directory whose resolved path has left the folder is not cleaned below.
  std::string resolved;
  try {
    resolved = resolved_path(path);
  } catch (const SystemError&) {
    resolved.clear();
  }
  if (resolved.empty() || !path_within(resolved, scope_resolved)) {
    out.skipped += count_non_directories(fd, entries);
    return;
  }
  std::vector<std::string> subdirectories;
  for (const Listed& entry : entries) {
    switch (entry.type) {
      case DT_DIR:
        subdirectories.push_back(entry.name);
        continue;
      case DT_REG:
      case DT_UNKNOWN:
        break;
      default:  // a link (to a folder or not), a pipe, a socket, a device
        ++out.skipped;
        continue;
    }
    struct stat st {};
    if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ++out.skipped;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      subdirectories.push_back(entry.name);
      continue;
    }
    if (!file_eligible(st, entry.name, policy, now)) {
      ++out.skipped;
      continue;
    }
    out.files.push_back(path / entry.name);
    out.bytes_total += st.st_size;
  }
  for (const std::string& name : subdirectories) {
    Dir sub = open_directory(fd, name.c_str());
    if (!sub) {
      // Turned into a link since it was listed: refused like a linked folder. Anything else
      // that cannot be opened is passed over.
      struct stat st {};
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        ++out.skipped;
      }
      continue;
    }
    walk_for_cleanup(path / name, sub.get(), scope_resolved, policy, now, out);
  }
}

// ---- SQLite helpers --------------------------------------------------------------------

bool integrity_ok(SqliteConnection& db) {
  SqliteStatement check = db.prepare("PRAGMA integrity_check");
  if (!check.step() || check.column_count() < 1) return false;
  const SqliteValue first = check.column(0);
  return std::holds_alternative<std::string>(first) && std::get<std::string>(first) == "ok";
}

struct BackupCloser {
  void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};

// Copies every page of `source` into `destination` in one step of the online backup.
void copy_database(SqliteConnection& source, SqliteConnection& destination) {
  sqlite3* to = destination.handle();
  std::unique_ptr<sqlite3_backup, BackupCloser> backup(
      sqlite3_backup_init(to, "main", source.handle(), "main"));
  if (!backup) {
    check_sqlite(to, sqlite3_errcode(to));
    throw SqliteError(SQLITE_ERROR, "The database backup could not be started");
  }
  const int step = sqlite3_backup_step(backup.get(), -1);
  const int finish = sqlite3_backup_finish(backup.release());
  check_sqlite(to, finish);  // the destination carries the failure's message
  if (step != SQLITE_DONE) throw SqliteError(step, sqlite3_errstr(step));
}

// A backup copy being made carries this prefix until it is checked and renamed.
constexpr std::string_view kUnfinishedBackupPrefix = ".unfinished-";

// Removes copies (and their journals) left by an optimisation that was interrupted; they were
// never checked, so they are no backups. Links and other non-files are left alone.
void remove_unfinished_backups(const fs::path& backups) {
  std::error_code ec;
  for (fs::directory_iterator it(backups, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kUnfinishedBackupPrefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      ::unlink(it->path().c_str());
    }
  }
}

std::string utc_text(double seconds, const char* format) {
  const auto whole = static_cast<std::time_t>(std::floor(seconds));
  std::tm parts{};
  char buffer[64];
  if (!::gmtime_r(&whole, &parts) || std::strftime(buffer, sizeof buffer, format, &parts) == 0) {
    throw InvalidInput("The time is out of range");
  }
  return buffer;
}

}  // namespace

// ---- Free functions --------------------------------------------------------------------

VolumeUsage _volume_usage(const fs::path& path) {
#ifdef _WIN32
  ULARGE_INTEGER free_to_caller, total, total_free;
  if (!::GetDiskFreeSpaceExW(path.c_str(), &free_to_caller, &total, &total_free)) {
    const DWORD code = ::GetLastError();
    throw SystemError(static_cast<int>(code), "Could not read the disk usage of " +
                                                  path.string() + ": " +
                                                  std::system_category().message(code));
  }
  return {total.QuadPart, total.QuadPart - free_to_caller.QuadPart, free_to_caller.QuadPart};
#else
  struct statvfs figures {};
  if (::statvfs(path.c_str(), &figures) != 0) {
    throw SystemError::from_errno(errno, "read the disk usage of", path);
  }
  const std::uint64_t fragment = figures.f_frsize;
  return {static_cast<std::uint64_t>(figures.f_blocks) * fragment,
          static_cast<std::uint64_t>(figures.f_blocks - figures.f_bfree) * fragment,
          static_cast<std::uint64_t>(figures.f_bavail) * fragment};
#endif
}

std::string pretty_size(std::int64_t count) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(std::max<std::int64_t>(count, 0));
  for (std::size_t i = 0; i < kUnits.size(); ++i) {
    if (value < 1024 || i + 1 == kUnits.size()) {
      char buffer[64];
      if (i == 0) {
        std::snprintf(buffer, sizeof buffer, "%.0f B", value);
      } else {
        std::snprintf(buffer, sizeof buffer, "%.1f %s", value, kUnits[i]);
      }
      return buffer;
    }
    value /= 1024;
  }
  return {};  // not reached
}

std::vector<std::string> _windows_drive_roots() {
  std::vector<std::string> roots;
  for (char letter = 'A'; letter <= 'Z'; ++letter) roots.push_back(std::string{letter, ':', '\\'});
  return roots;
}

std::string _windows_anchor(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (path.size() >= 2 && letter(path[0]) && path[1] == ':') {
    // Drive letters name the same drive in either case; the list of drives is upper case.
    std::string anchor{static_cast<char>(path[0] & ~0x20), ':'};
    if (path.size() >= 3 && separator(path[2])) anchor += '\\';
    return anchor;
  }
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    // \\server\share\...: the share's root is the anchor.
    std::size_t server_end = 2;
    while (server_end < path.size() && !separator(path[server_end])) ++server_end;
    std::size_t share_end = server_end + 1;
    while (share_end < path.size() && !separator(path[share_end])) ++share_end;
    if (server_end == 2 || server_end >= path.size() || share_end == server_end + 1) return "\\";
    return "\\\\" + std::string(path.substr(2, server_end - 2)) + "\\" +
           std::string(path.substr(server_end + 1, share_end - server_end - 1)) + "\\";
  }
  if (!path.empty() && separator(path[0])) return "\\";
  return {};
}

std::vector<std::string> _usable_drives(const std::vector<std::string>& candidates,
                                        const std::function<bool(const std::string&)>& usable) {
  std::vector<std::string> kept;
  for (const std::string& drive : candidates) {
    if (std::find(kept.begin(), kept.end(), drive) != kept.end()) continue;
    if (usable(drive)) kept.push_back(drive);
  }
  return kept;
}

std::string _select_drive(const std::optional<std::string>& chosen,
                          const std::vector<std::string>& available,
                          const std::optional<std::string>& windows_anchor) {
  auto listed = [&](const std::string& drive) {
    return std::find(available.begin(), available.end(), drive) != available.end();
  };
  if (chosen && listed(*chosen)) return *chosen;
  if (windows_anchor) {
    if (available.empty() || listed(*windows_anchor)) return *windows_anchor;
    return available.front();
  }
  return available.empty() ? std::string("/") : available.back();
}

// ---- StorageManager: fields and drive preference ---------------------------------------

namespace {

// The drive preference named in the file, when the file is a regular file (not a link) holding
// a JSON object whose "drive" is a text. Any fault: nothing, silently.
std::optional<std::string> read_drive_preference(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  try {
    const Json document = parse_json(text);  // invalid UTF-8 is refused here too
    const Json* drive = document.find("drive");
    if (drive == nullptr || !drive->is_string()) return std::nullopt;
    return drive->as_string();
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::vector<std::string> drive_candidates(const fs::path& base) {
#ifdef _WIN32
  (void)base;
  return _windows_drive_roots();
#else
  // The nearest existing ancestor, then the mount point holding it.
  auto exists = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
  auto mount_point = [](const fs::path& path) {
    struct stat own {}, parent {};
    if (::lstat(path.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) return false;
    if (::lstat((path / "..").c_str(), &parent) != 0) return false;
    return own.st_dev != parent.st_dev || own.st_ino == parent.st_ino;
  };
  fs::path path = base;
  while (!exists(path) && !is_root(path)) path = path.parent_path();
  while (!is_root(path) && !mount_point(path)) path = path.parent_path();
  return {"/", path.string()};
#endif
}

}  // namespace

StorageManager::StorageManager(const fs::path& data_directory,
                               const std::optional<fs::path>& db_path, StorageSeams seams)
    : seams_(std::move(seams)) {
  base_ = absolute_path(data_directory);
  db_path_ = db_path ? absolute_path(*db_path) : base_ / "lumitra.db";
  cache_dirs_ = {base_ / "candidates", base_ / "tmp"};
  logs_ = base_ / "logs";
  backups_ = base_ / "backups";
  twins_ = base_ / "twins";
  preference_path_ = base_ / kPreferenceFile;
  if (std::optional<std::string> stored = read_drive_preference(preference_path_)) {
    const std::vector<std::string> available = available_monitor_drives();
    if (std::find(available.begin(), available.end(), *stored) != available.end()) {
      monitor_drive_ = std::move(stored);
    }
  }
}

double StorageManager::now() const { return seams_.now ? seams_.now() : system_now(); }

VolumeUsage StorageManager::usage_of(const fs::path& path) const {
  return seams_.volume_usage ? seams_.volume_usage(path) : _volume_usage(path);
}

std::vector<std::string> StorageManager::available_monitor_drives() const {
  return _usable_drives(drive_candidates(base_), [this](const std::string& drive) {
    struct stat st {};
    if (::stat(drive.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    try {
      usage_of(drive);
      return true;
    } catch (const Error&) {
      return false;
    } catch (const std::system_error&) {
      return false;
    }
  });
}

namespace {
std::optional<std::string> platform_anchor([[maybe_unused]] const fs::path& base) {
#ifdef _WIN32
  return _windows_anchor(base.string());
#else
  return std::nullopt;
#endif
}
}  // namespace

std::string StorageManager::selected_monitor_drive() const {
  return _select_drive(monitor_drive_, available_monitor_drives(), platform_anchor(base_));
}

void StorageManager::set_monitor_drive(const std::string& drive) {
  const std::vector<std::string> available = available_monitor_drives();
  if (std::find(available.begin(), available.end(), drive) == available.end()) {
    throw InvalidInput("Choose an available drive from the list");
  }
  if (_is_linklike(base_) || _is_linklike(preference_path_)) {
    throw OperationError("Unsafe storage preference location");
  }
  std::error_code ec;
  fs::create_directories(base_, ec);
  if (ec) throw SystemError::from_errno(ec.value(), "create", base_);
  const fs::path temporary = base_ / (".storage-monitor-" + uuid4_hex() + ".tmp");
  const std::string content =
      write_json(JsonObject{{"drive", drive}}, JsonFormat{false, true, -1, ",", ": ", "\n"});
  replace_file_atomically(preference_path_, content, 0600, temporary);
  monitor_drive_ = drive;
}

JsonObject StorageManager::volume_status() const {
  const std::vector<std::string> available = available_monitor_drives();
  const std::string drive = _select_drive(monitor_drive_, available, platform_anchor(base_));
  if (monitor_drive_ &&
      std::find(available.begin(), available.end(), *monitor_drive_) == available.end()) {
    throw MissingFile(std::string(kUnavailableDrive));
  }
  const VolumeUsage usage = usage_of(drive);
  double percent = 0.0;
  std::string severity = "normal";
  if (usage.total > 0) {
    percent = 100.0 * static_cast<double>(usage.used) / static_cast<double>(usage.total);
    // The thresholds are judged on the exact ratio, so 95 % is critical however it is reached.
    __extension__ typedef unsigned __int128 Wide;
    const Wide hundred_used = static_cast<Wide>(usage.used) * 100;
    if (hundred_used >= static_cast<Wide>(usage.total) * 95) {
      severity = "critical";
    } else if (hundred_used >= static_cast<Wide>(usage.total) * 90) {
      severity = "warning";
    }
  }
  JsonObject record;
  record.set("monitor_drive", drive);
  record.set("lumitra_data_dir", base_.string());
  record.set("disk_total", static_cast<unsigned long long>(usage.total));
  record.set("disk_used", static_cast<unsigned long long>(usage.used));
  record.set("disk_free", static_cast<unsigned long long>(usage.free));
  record.set("disk_percent", round_places(percent, 1));
  record.set("severity", severity);
  return record;
}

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

bool StorageManager::_is_linklike(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (is_missing_error(errno)) return false;
    throw SystemError::from_errno(errno, "read the status of", path);
  }
  if (S_ISLNK(st.st_mode)) return true;
#ifdef _WIN32
  if (is_junction(path)) return true;
#endif
  return false;
}

std::int64_t StorageManager::_regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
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

// ---- Safe cleanup ----------------------------------------------------------------------

bool StorageManager::_safe_scope(const fs::path& folder) const {
  return safe_scope_resolved(folder).has_value();
}

std::optional<std::string> StorageManager::safe_scope_resolved(const fs::path& folder) const {
  if (_is_linklike(base_) || _is_linklike(folder)) return std::nullopt;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (is_missing_error(errno) || errno == ELOOP) return std::nullopt;
    throw SystemError::from_errno(errno, "read the status of", folder);
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  if (folder.parent_path() != base_) return std::nullopt;
  std::string resolved = resolved_path(folder);
  if (_is_linklike(resolved)) return std::nullopt;
  return resolved;
}

CleanupPreview StorageManager::_entries(double now) const {
  const std::array<CleanupPolicy, 3> policies = {CleanupPolicy{&cache_dirs_[0], CACHE_DAYS, false},
                                                 CleanupPolicy{&cache_dirs_[1], CACHE_DAYS, false},
                                                 CleanupPolicy{&logs_, LOG_DAYS, true}};
  CleanupPreview preview;
  for (const CleanupPolicy& policy : policies) {
    const fs::path& folder = *policy.folder;
    const std::optional<std::string> scope_resolved = safe_scope_resolved(folder);
    if (!scope_resolved) {
      ++preview.skipped;
      continue;
    }
    Dir dir = open_directory(AT_FDCWD, folder.c_str());
    if (!dir) continue;  // a folder that cannot be listed is passed over
    walk_for_cleanup(folder, dir.get(), *scope_resolved, policy, now, preview);
  }
  return preview;
}

CleanupPreview StorageManager::preview_cleanup(std::optional<double> now) const {
  return _entries(now ? *now : this->now());
}

JsonObject StorageManager::safe_cleanup(std::optional<double> now) const {
  const double moment = now ? *now : this->now();
  return _remove_previewed(_entries(moment), moment);
}

JsonObject StorageManager::_remove_previewed(const CleanupPreview& preview, double now) const {
  std::int64_t removed = 0;
  std::int64_t bytes_freed = 0;
  std::int64_t skipped = preview.skipped;
  for (const fs::path& file : preview.files) {
    try {
      if (remove_if_still_eligible(file, now, bytes_freed)) {
        ++removed;
      } else {
        ++skipped;
      }
    } catch (const Error&) {
      ++skipped;
    } catch (const std::system_error&) {
      ++skipped;
    }
  }
  JsonObject result;
  result.set("removed", removed);
  result.set("bytes_freed", bytes_freed);
  result.set("skipped", skipped);
  return result;
}

bool StorageManager::remove_if_still_eligible(const fs::path& file, double now,
                                              std::int64_t& bytes_freed) const {
  // a. The folder the file belongs to, by its path as written.
  const std::array<CleanupPolicy, 3> policies = {CleanupPolicy{&cache_dirs_[0], CACHE_DAYS, false},
                                                 CleanupPolicy{&cache_dirs_[1], CACHE_DAYS, false},
                                                 CleanupPolicy{&logs_, LOG_DAYS, true}};
  const CleanupPolicy* policy = nullptr;
  for (const CleanupPolicy& candidate : policies) {
    if (file != *candidate.folder && path_within(file.string(), candidate.folder->string())) {
      policy = &candidate;
      break;
    }
  }
  if (policy == nullptr) return false;
  const fs::path& scope = *policy->folder;
  // b. The folder is still one that may be cleaned.
  const std::optional<std::string> scope_resolved = safe_scope_resolved(scope);
  if (!scope_resolved) return false;
  // c. No link anywhere on the way to the file, except the data directory's own parent (the
  // data directory itself was just tested with the folder).
  const fs::path base_parent = base_.parent_path();
  for (fs::path path = file;; path = path.parent_path()) {
    if (path != base_ && path != base_parent && _is_linklike(path)) return false;
    if (is_root(path)) break;
  }
  // d. The file really lies inside the folder (as resolved by the scope test just made).
  if (!path_within(resolved_path(file), *scope_resolved)) return false;
  // e-g act on the directory holding the file, reached from the data directory without
  // following any link, so that a folder swapped for a link after the checks above cannot
  // redirect the removal elsewhere.
  const fs::path relative = file.parent_path().lexically_relative(base_);
  FileDescriptor dir(::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) throw SystemError::from_errno(errno, "open", base_);
  fs::path reached = base_;
  for (const fs::path& part : relative) {
    if (part.empty() || part == "." || part == "..") return false;
    reached /= part;
    FileDescriptor next(
        ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) throw SystemError::from_errno(errno, "open", reached);
    dir = std::move(next);
  }
  const std::string name = file.filename().string();
  // e. A fresh status: a regular file with no second link.
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw SystemError::from_errno(errno, "read the status of", file);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  // f. Still within the folder's policy at the same moment.
  if (!file_eligible(st, name, *policy, now)) return false;
  // g. One unlink of that single file.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) throw SystemError::from_errno(errno, "remove", file);
  bytes_freed += st.st_size;
  return true;
}

// ---- Database backup, optimisation and history archive ---------------------------------

std::int64_t StorageManager::_backup_space_needed(std::int64_t db_size) {
  return std::max<std::int64_t>(64 * MIB, 3 * db_size + 32 * MIB);
}

JsonObject StorageManager::optimize_sqlite(SqliteConnection& db) const {
  const SqliteConnection::Lock hold(db);
  struct stat st {};
  if (::lstat(db_path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw OperationError("Local Lumitra registry is missing or unsafe to optimize");
  }
  if (db.in_transaction()) {
    throw OperationError("Cannot optimize while the registry has a pending transaction");
  }
  // Before and after are both the database with its journals: a checkpoint moves pages from
  // the write-ahead log into the main file, so the main file alone can seem to grow.
  const std::int64_t before = database_and_journals(db_path_);
  const VolumeUsage usage = usage_of(db_path_.parent_path());
  if (usage.free < static_cast<std::uint64_t>(_backup_space_needed(before))) {
    throw OperationError(
        "Insufficient free disk space for a safe SQLite backup and VACUUM. Run Safe Cleanup or "
        "free disk space first.");
  }
  if (!integrity_ok(db)) {
    throw OperationError(
        "Database integrity check failed. Optimization stopped; preserve the existing database.");
  }

  struct stat folder {};
  if (::stat(backups_.c_str(), &folder) != 0) {
    if (!is_missing_error(errno) && errno != ELOOP) {
      throw SystemError::from_errno(errno, "read the status of", backups_);
    }
    std::error_code ec;
    fs::create_directories(backups_.parent_path(), ec);
    if (ec) throw SystemError::from_errno(ec.value(), "create", backups_.parent_path());
    if (::mkdir(backups_.c_str(), 0700) != 0) throw SystemError::from_errno(errno, "create", backups_);
    if (::chmod(backups_.c_str(), 0700) != 0) {
      throw SystemError::from_errno(errno, "set the permissions of", backups_);
    }
  }
  if (_is_linklike(backups_)) {
    throw OperationError("The local backup folder cannot be a symbolic link");
  }

  remove_unfinished_backups(backups_);
  const std::string name = "lumitra-local-" + utc_text(now(), "%Y%m%dT%H%M%SZ") + "-" +
                           uuid4_hex().substr(0, 8) + ".sqlite3";
  const fs::path backup = backups_ / name;
  // The copy is made and checked under a temporary name and takes the backup's name only
  // once checked, so a crash meanwhile never leaves a partial copy that looks like a backup.
  const fs::path unfinished = backups_ / (std::string(kUnfinishedBackupPrefix) + name);
  create_exclusive(unfinished, 0600).close();
  try {
    // NOFOLLOW: a link put in the new file's place is refused rather than written through.
    SqliteConnection copy(unfinished, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
    copy_database(db, copy);
    if (!integrity_ok(copy)) {
      throw OperationError("Database backup integrity check failed; optimization cancelled");
    }
    copy.close();
    const FileDescriptor written(::open(unfinished.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (written.get() < 0) throw SystemError::from_errno(errno, "open", unfinished);
    sync_file(written.get(), unfinished);
    if (::rename(unfinished.c_str(), backup.c_str()) != 0) {
      throw SystemError::from_errno(errno, "rename", unfinished);
    }
  } catch (...) {
    ::unlink(unfinished.c_str());  // already gone is fine
    throw;
  }
  sync_directory(backups_);  // the verified backup's name survives a crash during VACUUM

  db.exec("VACUUM");
  try {
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const SqliteError&) {
    // A busy log is checkpointed another time; the compaction itself is done.
  }
  const std::int64_t after = database_and_journals(db_path_);
  JsonObject result;
  result.set("backup_path", backup.string());
  result.set("before_bytes", before);
  result.set("after_bytes", after);
  result.set("bytes_reclaimed", std::max<std::int64_t>(0, before - after));
  return result;
}

std::string StorageManager::history_cutoff(int days) const {
  return utc_text(now() - static_cast<double>(days) * kDay, "%Y-%m-%dT%H:%M:%SZ");
}

std::int64_t StorageManager::preview_old_match_history(SqliteConnection& db, int days) const {
  const SqliteConnection::Lock hold(db);
  bool has_id = false;
  bool has_detected = false;
  SqliteStatement columns = db.prepare("PRAGMA table_info(matches)");
  while (columns.step()) {
    const std::string name = columns.column_text(1);
    has_id = has_id || name == "id";
    has_detected = has_detected || name == "detected_utc";
  }
  if (!has_id || !has_detected) return 0;
  SqliteStatement count = db.prepare(
      "SELECT COUNT(*) FROM matches WHERE detected_utc IS NOT NULL AND detected_utc < ?");
  count.bind(1, history_cutoff(days));
  return count.step() ? count.column_int64(0) : 0;
}

JsonObject StorageManager::archive_old_match_history(SqliteConnection& db, int days) const {
  const SqliteConnection::Lock hold(db);
  JsonObject result;
  if (preview_old_match_history(db, days) == 0) {
    result.set("archived", 0);
    result.set("backup_path", nullptr);
    result.set("bytes_reclaimed", 0);
    return result;
  }
  const JsonObject maintenance = optimize_sqlite(db);
  const std::int64_t before = maintenance.at("before_bytes").as_int64();
  std::int64_t archived = 0;
  {
    SqliteTransaction transaction(db);
    SqliteStatement remove =
        db.prepare("DELETE FROM matches WHERE detected_utc IS NOT NULL AND detected_utc < ?");
    remove.bind(1, history_cutoff(days));
    remove.run();
    archived = db.changes();
    transaction.commit();
  }
  try {
    db.exec("VACUUM");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const SqliteError&) {
    // The deletion stands; space is reclaimed by a later compaction.
  }
  result.set("archived", archived);
  result.set("backup_path", maintenance.at("backup_path"));
  result.set("bytes_reclaimed",
             std::max<std::int64_t>(0, before - database_and_journals(db_path_)));
  return result;
}

}  // namespace lumitra
