#pragma once
// Local storage management of the data directory: how full the monitored volume is and how the
// data directory's bytes divide into categories, which volume is monitored (the user's choice is
// kept in the drive preference file), removal of aged cache and log files, and database backup,
// compaction and pruning of old match history.
//
// Nothing here deletes or alters a Twin, a manifest, the signing key, a source file or a
// registered Twin's row. The only files removed are aged regular files inside "candidates",
// "tmp" and "logs", this module's own temporary files and a backup copy that failed. Links
// (and, on Windows, directory junctions) are never followed: every rule that meets one refuses
// or skips it. All calls come from one thread (the window's); the class holds no lock.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "core/foundation/sqlite.hpp"

namespace lumitra {

inline constexpr std::int64_t MIB = 1048576;
// Minimum ages, in days, of removable cache files and log files.
inline constexpr int CACHE_DAYS = 7;
inline constexpr int LOG_DAYS = 30;
// Extensions of removable cache files, compared with the lower-cased extension.
inline constexpr std::array<std::string_view, 17> CACHE_EXTENSIONS = {
    ".avi", ".bmp",  ".cache", ".download", ".gif", ".jpeg", ".jpg",  ".mkv", ".mov",
    ".mp4", ".part", ".png",   ".tif",      ".tiff", ".tmp", ".webm", ".webp"};

// Figures of one volume, in bytes. On POSIX: total = all blocks, used = all blocks minus free
// blocks (blocks reserved for the administrator count as used), free = blocks available to an
// unprivileged user; on Windows used = total - free-to-caller.
struct VolumeUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
};

// The operating system's usage query for the volume holding `path`. SystemError when it fails.
VolumeUsage _volume_usage(const std::filesystem::path& path);

// What a StorageManager asks of the world beyond its files; tests replace them. An empty
// function means the real one.
struct StorageSeams {
  std::function<VolumeUsage(const std::filesystem::path&)> volume_usage;  // SystemError on failure
  std::function<double()> now;  // seconds since the epoch (UTC), as a real number
};

// The dry run of a cleanup.
struct CleanupPreview {
  std::vector<std::filesystem::path> files;  // eligible files, in walk order
  std::int64_t bytes_total = 0;              // their sizes as read during the preview
  std::int64_t skipped = 0;                  // refusals counted during the preview
};

// Human-readable byte count: "0 B" .. "1023 B", then one decimal and KB, MB, GB, TB (powers of
// 1024); negative counts read as 0.
std::string pretty_size(std::int64_t count);

// ---- Drive rules, as plain logic (the Windows ones are tested on every platform) ---------

// "A:\" to "Z:\", in this order: the drive candidates on Windows.
std::vector<std::string> _windows_drive_roots();
// The drive root a Windows path starts with, letter upper-cased ("c:/x" -> "C:\"), or the share
// root of a UNC path ("\\server\share\x" -> "\\server\share\"); empty when the path has none.
std::string _windows_anchor(std::string_view path);
// The candidates kept, in order and once each, for which `usable` is true.
std::vector<std::string> _usable_drives(const std::vector<std::string>& candidates,
                                        const std::function<bool(const std::string&)>& usable);
// The drive measured: the chosen one when available; otherwise, with `windows_anchor` given
// (Windows), the anchor when it is available or nothing is, else the first available drive;
// otherwise (POSIX) the last available drive, or "/" when none is.
std::string _select_drive(const std::optional<std::string>& chosen,
                          const std::vector<std::string>& available,
                          const std::optional<std::string>& windows_anchor);

class StorageManager {
 public:
  // `data_directory`: as the configuration gives it, a leading tilde already expanded; made
  // absolute here (links and ".." are not resolved). `db_path`: made absolute; "lumitra.db" in
  // the data directory when not given. Reads the drive preference file; a missing or bad one is
  // ignored, never an error.
  explicit StorageManager(const std::filesystem::path& data_directory,
                          const std::optional<std::filesystem::path>& db_path = std::nullopt,
                          StorageSeams seams = {});

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  // "candidates" and "tmp" in the data directory, in this order.
  const std::array<std::filesystem::path, 2>& cache_dirs() const { return cache_dirs_; }
  const std::filesystem::path& logs() const { return logs_; }
  const std::filesystem::path& backups() const { return backups_; }
  const std::filesystem::path& twins() const { return twins_; }
  const std::filesystem::path& preference_path() const { return preference_path_; }
  // The drive the user chose; empty when none was chosen or the stored one was not available
  // at construction.
  const std::optional<std::string>& monitor_drive() const { return monitor_drive_; }

  // ---- Usage report and drive monitoring ----

  // The drives that exist now and whose usage can be read. POSIX: "/" and the mount point
  // holding the data directory (or its nearest existing ancestor); Windows: drive letters.
  std::vector<std::string> available_monitor_drives() const;
  // The drive measured now (computed afresh on every call).
  std::string selected_monitor_drive() const;
  // Stores the choice in memory and in the drive preference file (written under a temporary
  // name, synced, renamed over the old one). InvalidInput "Choose an available drive from the
  // list"; OperationError "Unsafe storage preference location" when the data directory or the
  // preference path is a link; SystemError when writing fails (the earlier choice is kept).
  void set_monitor_drive(const std::string& drive);
  // "monitor_drive", "lumitra_data_dir", "disk_total", "disk_used", "disk_free", "disk_percent",
  // "severity". Walks no directory. MissingFile "The previously selected monitoring drive is
  // unavailable" when the chosen drive has gone; SystemError when the query fails.
  JsonObject volume_status() const;
  // volume_status() followed by "app_total", "database", "twin_media", "candidates_and_tmp",
  // "logs", "backups", "protected_other" (bytes). Errors as volume_status().
  JsonObject report() const;

  // Symbolic link, or directory junction on Windows; a path that does not exist is not.
  // SystemError when the path's status cannot be read for another reason.
  static bool _is_linklike(const std::filesystem::path& path);
  // The size of a regular file (its own status, links not followed); 0 for anything else or
  // when the status cannot be read.
  static std::int64_t _regular_file_size(const std::filesystem::path& path);
  // The database file with its "-wal", "-shm" and "-journal" companions (absent ones count 0).
  static std::int64_t database_and_journals(const std::filesystem::path& db_path);
  // Sum of the regular files below a folder, never following links; 0 for a link or a
  // non-directory; folders that cannot be listed are passed over.
  static std::int64_t _sum_directory(const std::filesystem::path& folder);

  // ---- Safe cleanup ----

  // Whether a cache or log folder may be cleaned: the data directory and the folder are not
  // links, the folder is an existing directory directly inside the data directory, and its
  // resolved path is not a link. SystemError when a status cannot be read.
  bool _safe_scope(const std::filesystem::path& folder) const;
  // The eligible files of "candidates", "tmp" and "logs" at `now`, and the refusal count.
  CleanupPreview _entries(double now) const;
  // The dry run at `now` (default: the clock).
  CleanupPreview preview_cleanup(std::optional<double> now = std::nullopt) const;
  // Takes its own preview at `now` (default: the clock) and removes its files one at a time,
  // each after every check is repeated. Result: "removed", "bytes_freed", "skipped".
  JsonObject safe_cleanup(std::optional<double> now = std::nullopt) const;
  // The deletion phase of safe_cleanup for a given preview: re-checks and removes each file;
  // "skipped" starts at the preview's count.
  JsonObject _remove_previewed(const CleanupPreview& preview, double now) const;

  // ---- Database backup, optimisation and history archive ----
  // These run on the registry's live connection and hold its mutex throughout; the caller
  // makes sure no other work uses the registry meanwhile.

  // Integrity-checked backup into "backups", then VACUUM and checkpoint. Result: "backup_path",
  // "before_bytes", "after_bytes", "bytes_reclaimed". OperationError with the fixed messages
  // for a missing or linked database, an open transaction, too little free space, a failed
  // integrity check, a linked backup folder or a backup that fails its check; SystemError
  // when the folder or file cannot be made; DatabaseError from SQLite.
  JsonObject optimize_sqlite(SqliteConnection& db) const;
  // Rows of "matches" with a "detected_utc" older than `days` days (0 without such a column).
  std::int64_t preview_old_match_history(SqliteConnection& db, int days = 90) const;
  // Backup and compaction, then deletes those rows. Result: "archived", "backup_path" (null
  // when nothing was to be done), "bytes_reclaimed".
  JsonObject archive_old_match_history(SqliteConnection& db, int days = 90) const;

  // Free bytes needed before a backup and VACUUM of a database of `db_size` bytes: the larger
  // of 64 MiB and 3 x size + 32 MiB.
  static std::int64_t _backup_space_needed(std::int64_t db_size);

 private:
  double now() const;
  // The scope test; the folder's resolved path when it passes.
  std::optional<std::string> safe_scope_resolved(const std::filesystem::path& folder) const;
  VolumeUsage usage_of(const std::filesystem::path& path) const;
  std::string history_cutoff(int days) const;
  // True when removing `file` now is still within its folder's policy; removes it then.
  bool remove_if_still_eligible(const std::filesystem::path& file, double now,
                                std::int64_t& bytes_freed) const;

  std::filesystem::path base_;
  std::filesystem::path db_path_;
  std::array<std::filesystem::path, 2> cache_dirs_;
  std::filesystem::path logs_;
  std::filesystem::path backups_;
  std::filesystem::path twins_;
  std::filesystem::path preference_path_;
  std::optional<std::string> monitor_drive_;
  StorageSeams seams_;
};

}  // namespace lumitra
