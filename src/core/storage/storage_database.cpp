#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>

#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/handle.hpp"
#include "core/storage/storage_internal.hpp"
#include "core/storage/storage_manager.hpp"

namespace lumitra {

namespace fs = std::filesystem;
using namespace storage_internal;

// ---- SQLite helpers --------------------------------------------------------------------

namespace {

bool integrity_ok(SqliteConnection& db) {
  SqliteStatement check = db.prepare("PRAGMA integrity_check");
  if (!check.step() || check.column_count() < 1) return false;
  const SqliteValue first = check.column(0);
  return std::holds_alternative<std::string>(first) && std::get<std::string>(first) == "ok";
}

// Copies every page of `source` into `destination` in one step of the online backup.
void copy_database(SqliteConnection& source, SqliteConnection& destination) {
  sqlite3* to = destination.handle();
  Handle<sqlite3_backup, sqlite3_backup_finish> backup(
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
