#pragma once
// Small RAII types over the SQLite C API: a connection, a prepared statement, a transaction.
// Values reach SQL only as bound parameters. Every SQLite failure becomes an SqliteError (a
// DatabaseError carrying SQLite's own message and result code).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundation/bytes.hpp"
#include "core/foundation/errors.hpp"

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_stmt sqlite3_stmt;
typedef struct sqlite3_mutex sqlite3_mutex;

namespace lumitra {

class SqliteError : public DatabaseError {
 public:
  SqliteError(int code, const std::string& message) : DatabaseError(message), code_(code) {}
  // The extended result code; code() & 0xff is the primary one (SQLITE_BUSY, ...).
  int code() const noexcept { return code_; }
  int primary_code() const noexcept { return code_ & 0xff; }

 private:
  int code_;
};

// One column value as SQLite stored it.
struct SqliteNull {
  friend bool operator==(SqliteNull, SqliteNull) = default;
};
using SqliteValue = std::variant<SqliteNull, std::int64_t, double, std::string, Bytes>;

// A row: the columns in the order the statement returns them, by name.
using SqliteRow = std::vector<std::pair<std::string, SqliteValue>>;

class SqliteConnection;

// A prepared statement. Move-only; finalized on destruction. Used by one thread at a time.
class SqliteStatement {
 public:
  SqliteStatement(SqliteConnection& connection, std::string_view sql);
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1.
  SqliteStatement& bind(int index, const SqliteValue& value);
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  SqliteStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqliteStatement& bind(int index, std::int64_t value);
  SqliteStatement& bind(int index, int value) { return bind(index, std::int64_t{value}); }
  SqliteStatement& bind(int index, double value);
  SqliteStatement& bind_null(int index);
  SqliteStatement& bind_blob(int index, ByteView blob);

  // Advances; true when a row is available. SqliteError on failure.
  bool step();
  // Runs to completion, discarding rows.
  void run();
  void reset();

  int column_count() const;
  std::string column_name(int index) const;
  // Columns are numbered from 0.
  SqliteValue column(int index) const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;  // the stored bytes; empty for null
  // The stored bytes of a text or blob without a copy, valid until the next step or reset;
  // empty for null.
  ByteView column_bytes(int index) const;
  // The bytes of a text value without a copy (valid as above); nothing for another type.
  std::optional<std::string_view> column_text_view(int index) const;
  SqliteRow row() const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One database connection. Move-only; closed on destruction (close() may come earlier).
// Opened in serialized threading mode, so any thread may use it.
class SqliteConnection {
 public:
  SqliteConnection() = default;
  // Opens (creating when missing) with SQLITE_OPEN_FULLMUTEX. SqliteError when it cannot.
  explicit SqliteConnection(const std::filesystem::path& path);
  SqliteConnection(const std::filesystem::path& path, int flags);
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  bool is_open() const { return db_ != nullptr; }
  // Idempotent. Statements still alive keep the connection's memory until they are finalized.
  void close() noexcept;

  // Runs one or more statements without parameters (pragmas, DDL, VACUUM, BEGIN/COMMIT).
  void exec(std::string_view sql);
  SqliteStatement prepare(std::string_view sql);
  // First column of the first row, or null when there is no row.
  SqliteValue query_value(std::string_view sql);

  void busy_timeout(int milliseconds);
  // True while a transaction is open.
  bool in_transaction() const;
  // Rows changed by the last INSERT/UPDATE/DELETE.
  std::int64_t changes() const;

  // Holds the connection's own (recursive) mutex, so a sequence of calls runs without another
  // thread's calls in between. A no-op on a connection that is not serialized.
  class Lock {
   public:
    explicit Lock(const SqliteConnection& connection);
    // The same for a raw handle (a statement keeps its connection's); null is a no-op.
    explicit Lock(sqlite3* db);
    Lock(Lock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock();

   private:
    sqlite3_mutex* mutex_;
  };
  Lock lock() const { return Lock(*this); }

  // The raw handle for APIs not wrapped here (online backup). SqliteError when closed.
  sqlite3* handle() const;

 private:
  sqlite3* db_ = nullptr;
};

// Throws SqliteError with the connection's current message when rc is not a success code.
void check_sqlite(sqlite3* db, int rc);

// A transaction on one connection: begun on construction, rolled back on destruction unless
// committed. Holds the connection's mutex throughout, so other threads' calls wait for it.
class SqliteTransaction {
 public:
  enum class Mode { Deferred, Immediate };
  explicit SqliteTransaction(SqliteConnection& connection, Mode mode = Mode::Deferred);
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  void commit();
  void rollback() noexcept;

 private:
  SqliteConnection& connection_;
  SqliteConnection::Lock lock_;
  bool open_ = false;
};

}  // namespace lumitra
