/*
 * Turns SQLite's C calls into objects that free what they hold and throw on failure. A connection
 * owns the handle; a statement prepared on it goes through bind, step and the column readers, and
 * reset starts that cycle again. A statement keeps the raw handle, not the connection object, so
 * moving the connection does not disturb it. Preparing, binding and stepping hold the connection's
 * mutex until the error text has been read, because SQLite keeps that text per connection. A
 * transaction holds the same recursive mutex for its whole life.
 */
#include "core/foundation/sqlite.hpp"

#include <sqlite3.h>

#include <limits>

namespace lumitra {

namespace {

SqliteError error_from(sqlite3* db, int rc) {
  // Another thread cannot replace the message in between: the caller holds the db mutex.
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // An extended code carries its primary code in the low byte: 2067 & 0xff is 19,
  // SQLITE_CONSTRAINT.
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;  // the message belongs to a later call
  return SqliteError(code, message ? message : sqlite3_errstr(rc));
}

SqliteError closed_error() {
  return SqliteError(SQLITE_MISUSE, "Cannot operate on a closed database.");
}

// SQLite takes lengths as int. A larger size would turn negative in the cast, which for text means
// "read up to the terminator", and a string_view need not have one.
int checked_length(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SqliteError(SQLITE_TOOBIG, "string or blob too big");
  }
  return static_cast<int>(size);
}

}  // namespace

// Row and done are normal results of a step. Call this with the connection's mutex held, since the
// message is read from the connection.
void check_sqlite(sqlite3* db, int rc) {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  throw error_from(db, rc);
}

// ---- SqliteStatement ----------------------------------------------------------------------

SqliteStatement::SqliteStatement(SqliteConnection& connection, std::string_view sql)
    : db_(connection.handle()) {
  SqliteConnection::Lock guard(db_);
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), checked_length(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    SqliteError error = error_from(db_, rc);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw error;
  }
  // Empty text or a lone comment prepares without an error but yields no statement.
  if (!stmt_) throw SqliteError(SQLITE_MISUSE, "SQL text holds no statement");
  // A second statement in the text would silently be ignored; refuse it instead.
  for (; tail && *tail; ++tail) {
    // "SELECT 1; " passes, while "SELECT 1; SELECT 2" is refused at the second S. A trailing
    // comment is refused too.
    if (*tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r' && *tail != ';') {
      // The destructor does not run when a constructor throws, so the statement is finalized here.
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw SqliteError(SQLITE_MISUSE, "You can only execute one statement at a time.");
    }
  }
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  // Without this check a self-move would finalize the statement and then keep the dead pointer.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::bind(int index, const SqliteValue& value) {
  // One overload for each alternative of SqliteValue. They forward to the typed binders, where the
  // locking and length checks are.
  struct Binder {
    SqliteStatement& self;
    int index;
    void operator()(SqliteNull) { self.bind_null(index); }
    void operator()(std::int64_t v) { self.bind(index, v); }
    void operator()(double v) { self.bind(index, v); }
    void operator()(const std::string& v) { self.bind(index, std::string_view(v)); }
    void operator()(const Bytes& v) { self.bind_blob(index, v); }
  };
  std::visit(Binder{*this, index}, value);
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the text may go away before the
// step. Binding after a step needs a reset first, or SQLite reports misuse.
SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  SqliteConnection::Lock guard(db_);
  check_sqlite(db_, sqlite3_bind_text(stmt_, index, text.data(), checked_length(text.size()),
                                      SQLITE_TRANSIENT));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  SqliteConnection::Lock guard(db_);
  check_sqlite(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, double value) {
  SqliteConnection::Lock guard(db_);
  check_sqlite(db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  SqliteConnection::Lock guard(db_);
  check_sqlite(db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

SqliteStatement& SqliteStatement::bind_blob(int index, ByteView blob) {
  SqliteConnection::Lock guard(db_);
  // An empty span may have a null data pointer, which SQLite would store as NULL.
  static const std::uint8_t empty = 0;
  const void* data = blob.empty() ? &empty : blob.data();
  check_sqlite(db_, sqlite3_bind_blob(stmt_, index, data, checked_length(blob.size()),
                                      SQLITE_TRANSIENT));
  return *this;
}

bool SqliteStatement::step() {
  SqliteConnection::Lock guard(db_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is copied before the reset, which can change the connection's message. The reset
  // lets the statement be used again and keeps its bindings.
  SqliteError error = error_from(db_, rc);
  sqlite3_reset(stmt_);
  throw error;
}

void SqliteStatement::run() {
  while (step()) {
  }
}

// Clearing matters because sqlite3_reset alone keeps the old values; afterwards each parameter is
// NULL until bound again.
void SqliteStatement::reset() {
  sqlite3_reset(stmt_);  // its result repeats the last step's, already reported there
  sqlite3_clear_bindings(stmt_);
}

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

std::string SqliteStatement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  if (!name) throw SqliteError(SQLITE_NOMEM, "out of memory");
  return name;
}

// The type belongs to the value, not the column, so it can differ from row to row. It is asked
// before reading, as a converting read may change it.
SqliteValue SqliteStatement::column(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return std::int64_t{sqlite3_column_int64(stmt_, index)};
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, index);
    case SQLITE_TEXT:
      return column_text(index);
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
      int size = sqlite3_column_bytes(stmt_, index);
      // SQLite gives a null pointer for a zero-length blob; it comes back as empty Bytes, distinct
      // from SqliteNull.
      if (!data || size <= 0) return Bytes{};
      return Bytes(data, data + size);
    }
    default:
      return SqliteNull{};
  }
}

bool SqliteStatement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// SQLite converts other types: the text "12" reads as 12 and NULL as 0, so use column_is_null to
// tell NULL from zero.
std::int64_t SqliteStatement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}

double SqliteStatement::column_double(int index) const {
  return sqlite3_column_double(stmt_, index);
}

// The text is fetched before its size because the fetch may convert the value, and the size must
// be that of the converted form. Building from the size keeps embedded zero bytes.
std::string SqliteStatement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (!text || size <= 0) return {};
  return std::string(text, static_cast<std::size_t>(size));
}

// Blobs are read as blobs to avoid a conversion; a number goes through the text branch, so 42
// gives the bytes of "42". A later converting read of the same column can also end the view.
ByteView SqliteStatement::column_bytes(int index) const {
  const void* bytes = sqlite3_column_type(stmt_, index) == SQLITE_BLOB
                          ? sqlite3_column_blob(stmt_, index)
                          : static_cast<const void*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (!bytes || size <= 0) return {};
  return ByteView(static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size));
}

std::optional<std::string_view> SqliteStatement::column_text_view(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  // Empty text is a present but empty view, so callers can tell it from NULL.
  if (!text || size <= 0) return std::string_view();
  return std::string_view(text, static_cast<std::size_t>(size));
}

SqliteRow SqliteStatement::row() const {
  SqliteRow result;
  const int n = column_count();
  result.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) result.emplace_back(column_name(i), column(i));
  return result;
}

// ---- SqliteConnection ---------------------------------------------------------------------

SqliteConnection::SqliteConnection(const std::filesystem::path& path)
    : SqliteConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {}

SqliteConnection::SqliteConnection(const std::filesystem::path& path, int flags) {
  // Serialized mode whatever the caller passes: the connection may be shared by threads.
  flags = (flags & ~SQLITE_OPEN_NOMUTEX) | SQLITE_OPEN_FULLMUTEX;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that holds the message and must be closed. It is
    // null only when SQLite could not allocate it.
    SqliteError error = db ? SqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                           : SqliteError(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    throw error;
  }
  sqlite3_extended_result_codes(db, 1);
  db_ = db;
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  // Without this check a self-move would close the connection.
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::close() noexcept {
  // close_v2 defers the release while statements are alive instead of failing.
  if (db_) sqlite3_close_v2(std::exchange(db_, nullptr));
}

sqlite3* SqliteConnection::handle() const {
  if (!db_) throw closed_error();
  return db_;
}

void SqliteConnection::exec(std::string_view sql) {
  sqlite3* db = handle();
  Lock guard(*this);
  std::string text(sql);  // sqlite3_exec needs a terminated string
  char* message = nullptr;
  // Execution stops at the first failing statement; earlier ones keep their effect unless a
  // transaction encloses them.
  int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message belongs to the caller, so it is copied and then freed with SQLite's own
    // function.
    std::string what = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw SqliteError(sqlite3_extended_errcode(db), what);
  }
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
  return SqliteStatement(*this, sql);
}

// The value is copied out before the statement is finalized on return; later rows are not read.
SqliteValue SqliteConnection::query_value(std::string_view sql) {
  SqliteStatement statement = prepare(sql);
  if (!statement.step() || statement.column_count() == 0) return SqliteNull{};
  return statement.column(0);
}

// A lock held by another connection is retried for about this long before SQLITE_BUSY; zero or
// less turns the waiting off.
void SqliteConnection::busy_timeout(int milliseconds) {
  sqlite3* db = handle();
  Lock guard(*this);
  check_sqlite(db, sqlite3_busy_timeout(db, milliseconds));
}

bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(handle()) == 0; }

// When threads share the connection, hold lock() from the write to this call, or another write may
// come in between.
std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(handle()); }

// Reads db_ directly rather than through handle(), so a closed connection gives an empty lock
// instead of an exception.
SqliteConnection::Lock::Lock(const SqliteConnection& connection) : Lock(connection.db_) {}

SqliteConnection::Lock::Lock(sqlite3* db) : mutex_(db ? sqlite3_db_mutex(db) : nullptr) {
  sqlite3_mutex_enter(mutex_);  // a null mutex (not serialized, or closed) is a no-op
}

SqliteConnection::Lock::~Lock() { sqlite3_mutex_leave(mutex_); }

// ---- SqliteTransaction --------------------------------------------------------------------

SqliteTransaction::SqliteTransaction(SqliteConnection& connection, Mode mode)
    : connection_(connection), lock_(connection) {
  // The mutex is already held here, and exec can enter it again because it is recursive. Immediate
  // takes the write lock now; a deferred transaction takes locks when first needed. If this
  // throws, lock_ is still released.
  connection_.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  open_ = true;
}

// Runs before lock_ is destroyed, so the rollback is still under the mutex.
SqliteTransaction::~SqliteTransaction() { rollback(); }

void SqliteTransaction::commit() {
  if (!open_) throw SqliteError(SQLITE_MISUSE, "cannot commit - no transaction is active");
  connection_.exec("COMMIT");
  // Cleared only after success: a COMMIT that fails, for example as busy, can be retried or is
  // rolled back by the destructor.
  open_ = false;
}

void SqliteTransaction::rollback() noexcept {
  if (!open_) return;
  open_ = false;
  try {
    // SQLite ends the transaction by itself after some errors, such as a full disk, and a ROLLBACK
    // would then fail.
    if (connection_.is_open() && connection_.in_transaction()) connection_.exec("ROLLBACK");
  } catch (...) {
    // A failed rollback leaves SQLite to roll back when the connection closes.
  }
}

}  // namespace lumitra
