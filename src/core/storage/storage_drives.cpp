/*
 * Measures how full a volume is and decides which drive is measured. Candidate drives are filtered
 * down to the usable ones, and _select_drive picks from that list with the help of the remembered
 * choice in monitor_drive_. The constructor takes that choice from a JSON file in the data
 * directory; set_monitor_drive writes the file first and the member second. The list is rebuilt
 * for each query, so a vanished drive shows at the next call: volume_status then throws, while
 * selected_monitor_drive falls back to another drive.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/rounding.hpp"
#include "core/storage/storage_internal.hpp"
#include "core/storage/storage_manager.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lumitra {

namespace fs = std::filesystem;
using namespace storage_internal;

namespace {

constexpr std::string_view kUnavailableDrive =
    "The previously selected monitoring drive is unavailable";
constexpr std::string_view kPreferenceFile = "storage-monitor-drive.json";

}  // namespace

// ---- Volume usage and drive rules ------------------------------------------------------

VolumeUsage _volume_usage(const fs::path& path) {
#ifdef _WIN32
  ULARGE_INTEGER free_to_caller, total, total_free;
  if (!::GetDiskFreeSpaceExW(path.c_str(), &free_to_caller, &total, &total_free)) {
    // Read before the message is built, because later system calls may overwrite the thread's last
    // error.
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
  // statvfs counts blocks in units of f_frsize, not f_bsize. Widening to 64 bits before
  // multiplying keeps large volumes from overflowing where the block counts are narrower.
  const std::uint64_t fragment = figures.f_frsize;
  // Used comes from f_bfree and free from f_bavail, so the two need not add up to the total. With
  // 100 blocks, 20 free and 15 available, used is 80 and free is 15; the other 5 appear in neither
  // figure.
  return {static_cast<std::uint64_t>(figures.f_blocks) * fragment,
          static_cast<std::uint64_t>(figures.f_blocks - figures.f_bfree) * fragment,
          static_cast<std::uint64_t>(figures.f_bavail) * fragment};
#endif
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
    // "c:x" is relative to the current folder of that drive and yields "C:" without a backslash,
    // which matches no entry of _windows_drive_roots.
    if (path.size() >= 3 && separator(path[2])) anchor += '\\';
    return anchor;
  }
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    // \\server\share\...: the share's root is the anchor.
    std::size_t server_end = 2;
    while (server_end < path.size() && !separator(path[server_end])) ++server_end;
    std::size_t share_end = server_end + 1;
    while (share_end < path.size() && !separator(path[share_end])) ++share_end;
    // Without both a server and a share name there is no share root, so the path counts as merely
    // rooted. This test also guards the substr calls below, since share_end lies past the end of
    // the text when no separator follows the server.
    if (server_end == 2 || server_end >= path.size() || share_end == server_end + 1) return "\\";
    // For "\\srv\data\x" server_end is 5 and share_end is 10, which cuts out "srv" and "data" and
    // gives "\\srv\data\".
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
    // Checked before `usable`, so a drive already kept is not queried twice. One that failed is
    // not remembered and is asked again if it recurs.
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
  // A chosen drive that is not listed is passed over without an error; a caller that must report
  // the loss has to compare the two itself, as volume_status does.
  if (chosen && listed(*chosen)) return *chosen;
  if (windows_anchor) {
    if (available.empty() || listed(*windows_anchor)) return *windows_anchor;
    return available.front();
  }
  // The last entry matters: drive_candidates puts "/" first and the data directory's mount point
  // second, so {"/", "/data"} selects "/data".
  return available.empty() ? std::string("/") : available.back();
}

// ---- StorageManager: fields and drive preference ---------------------------------------

namespace {

// The drive preference named in the file, when the file is a regular file (not a link) holding
// a JSON object whose "drive" is a text. Any fault: nothing, silently.
std::optional<std::string> read_drive_preference(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // O_NOFOLLOW refuses a link put in place since the lstat, and O_NONBLOCK keeps the open from
  // hanging if the path has become a FIFO.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The status is read again from the descriptor, because only this one surely describes the file
  // that is about to be read.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    const Json document = parse_json(*read_to_end(fd.get(), path));  // invalid UTF-8 is refused here too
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
    // A directory is a mount point when its parent is on another device, or when it is its own
    // parent, as "/" is. A link is ruled out first, since ".." after it would lead to the parent
    // of its target.
    struct stat own {}, parent {};
    if (::lstat(path.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) return false;
    if (::lstat((path / "..").c_str(), &parent) != 0) return false;
    return own.st_dev != parent.st_dev || own.st_ino == parent.st_ino;
  };
  fs::path path = base;
  while (!exists(path) && !is_root(path)) path = path.parent_path();
  while (!is_root(path) && !mount_point(path)) path = path.parent_path();
  // Both entries are "/" when the data directory is on the root volume; _usable_drives then keeps
  // just one.
  return {"/", path.string()};
#endif
}

}  // namespace

StorageManager::StorageManager(const fs::path& data_directory,
                               const std::optional<fs::path>& db_path, StorageSeams seams)
    : seams_(std::move(seams)) {
  // base_ comes first: the other paths are built from it, and available_monitor_drives below needs
  // both it and seams_.
  base_ = absolute_path(data_directory);
  db_path_ = db_path ? absolute_path(*db_path) : base_ / "lumitra.db";
  cache_dirs_ = {base_ / "candidates", base_ / "tmp"};
  logs_ = base_ / "logs";
  backups_ = base_ / "backups";
  twins_ = base_ / "twins";
  preference_path_ = base_ / kPreferenceFile;
  if (std::optional<std::string> stored = read_drive_preference(preference_path_)) {
    const std::vector<std::string> available = available_monitor_drives();
    // A stored drive that is not available now leaves monitor_drive_ empty, so the default
    // selection applies. The file is not changed, and a later start can pick the drive up again.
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
      // Only success counts here; the figures are dropped. A drive that exists but cannot be
      // measured is left out of the list.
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
  // An empty anchor is what sends _select_drive down its POSIX branch.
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
  // Tested before anything is created or written, so a refused location is left untouched.
  if (_is_linklike(base_) || _is_linklike(preference_path_)) {
    throw OperationError("Unsafe storage preference location");
  }
  std::error_code ec;
  fs::create_directories(base_, ec);
  if (ec) throw SystemError::from_errno(ec.value(), "create", base_);
  // Placed beside the target because a rename is atomic only within one file system; the random
  // part keeps two writers from sharing a temporary file.
  const fs::path temporary = base_ / (".storage-monitor-" + uuid4_hex() + ".tmp");
  const std::string content =
      write_json(JsonObject{{"drive", drive}}, JsonFormat{false, true, -1, ",", ": ", "\n"});
  replace_file_atomically(preference_path_, content, 0600, temporary);
  // Assigned last, so an exception from any step above leaves the earlier choice in memory.
  monitor_drive_ = drive;
}

JsonObject StorageManager::volume_status() const {
  const std::vector<std::string> available = available_monitor_drives();
  const std::string drive = _select_drive(monitor_drive_, available, platform_anchor(base_));
  // Reached only when a drive disappears after it was accepted, as the constructor and
  // set_monitor_drive store none but listed drives. Without this test the figures of the fallback
  // drive would be reported instead.
  if (monitor_drive_ &&
      std::find(available.begin(), available.end(), *monitor_drive_) == available.end()) {
    throw MissingFile(std::string(kUnavailableDrive));
  }
  const VolumeUsage usage = usage_of(drive);
  double percent = 0.0;
  std::string severity = "normal";
  // A volume that reports no blocks keeps 0 percent and "normal" instead of dividing by zero.
  if (usage.total > 0) {
    percent = 100.0 * static_cast<double>(usage.used) / static_cast<double>(usage.total);
    // The thresholds are judged on the exact ratio, so 95 % is critical however it is reached.
    __extension__ typedef unsigned __int128 Wide;
    // In 64 bits the product would wrap once more than about 184 PB were used.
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
  // Rounded for display only, so it can seem to disagree with the severity: 9496 used of 10000
  // shows as 95.0 but is a "warning", since 949600 is below 950000.
  record.set("disk_percent", round_places(percent, 1));
  record.set("severity", severity);
  return record;
}

}  // namespace lumitra
