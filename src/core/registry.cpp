/*
 * Keeps the list of registered assets in a SQLite database and writes a manifest file for each
 * inserted one. The constructor settles which table is current: `assets`, or `assets_v4` when an
 * existing `assets` could not take a current row. Inserts go to the current table alone, while
 * listings also merge in rows of a legacy `assets`. Rows leave as views, built so that the
 * required members are text whatever the database held. Calls that use the connection hold
 * `lifetime_` shared, and closing takes it exclusively, so a close waits for them.
 */
#include "core/registry.hpp"

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/manifest.hpp"
#include "core/text.hpp"
#include "core/video.hpp"

namespace lumitra {

namespace fs = std::filesystem;

namespace {

// Image kinds of the asset view, by lower-cased extension (videos: VIDEO_EXTENSIONS).
constexpr std::string_view kImageExtensions[] = {".bmp", ".png",  ".tif", ".jpeg",
                                                 ".tiff", ".webp", ".jpg"};

// The only two table names SQL text is ever built from.
constexpr std::string_view kAssetsTable = "assets";
constexpr std::string_view kAssetsV4Table = "assets_v4";

// The name is pasted in because SQL parameters cannot stand for a table. IF NOT EXISTS leaves a
// table that is already there untouched, whatever its columns, so the constructor checks the
// columns again after running this. The primary key on twin_id is what makes a repeated insert
// replace its row.
std::string create_assets_sql(std::string_view table) {
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) +
         " (twin_id TEXT PRIMARY KEY, source_name TEXT NOT NULL, commitment TEXT NOT NULL, "
         "fingerprint_json TEXT NOT NULL, manifest_path TEXT NOT NULL, twin_path TEXT NOT NULL, "
         "created_utc TEXT NOT NULL, media_type TEXT NOT NULL, receipt_json TEXT NOT NULL)";
}

constexpr std::string_view kCreateMatchesSql =
    "CREATE TABLE IF NOT EXISTS matches (id INTEGER PRIMARY KEY AUTOINCREMENT, twin_id TEXT, "
    "platform TEXT, domain TEXT, page_url TEXT, image_url TEXT, public_author TEXT, "
    "similarity REAL, status TEXT, detected_utc TEXT)";
constexpr std::string_view kCreateDeviceStateSql =
    "CREATE TABLE IF NOT EXISTS device_state (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

struct ColumnInfo {
  std::string name;
  bool not_null = false;
  bool has_default = false;
};

// The table's columns; empty when there is no such table.
std::vector<ColumnInfo> table_columns(SqliteConnection& db, std::string_view table) {
  SqliteStatement statement =
      db.prepare("SELECT name, \"notnull\", dflt_value FROM pragma_table_info(?)");
  statement.bind(1, table);
  std::vector<ColumnInfo> columns;
  while (statement.step()) {
    // dflt_value is SQL NULL when the column has no DEFAULT clause.
    columns.push_back({statement.column_text(0), statement.column_int64(1) != 0,
                       !statement.column_is_null(2)});
  }
  return columns;
}

bool has_column(const std::vector<ColumnInfo>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [&](const ColumnInfo& c) { return c.name == name; });
}

bool is_required(std::string_view name) {
  return std::find(std::begin(REGISTRY_REQUIRED_COLUMNS), std::end(REGISTRY_REQUIRED_COLUMNS),
                   name) != std::end(REGISTRY_REQUIRED_COLUMNS);
}

bool lacks_required(const std::vector<ColumnInfo>& columns) {
  return std::any_of(std::begin(REGISTRY_REQUIRED_COLUMNS), std::end(REGISTRY_REQUIRED_COLUMNS),
                     [&](std::string_view name) { return !has_column(columns, name); });
}

// An existing "assets" table is legacy when a current row could not be written into it.
bool is_legacy_assets(const std::vector<ColumnInfo>& columns) {
  // A database without the table is not legacy: it gets a new `assets` rather than `assets_v4`.
  if (columns.empty()) return false;
  if (lacks_required(columns)) return true;
  // The insert names the required columns only, so a further column must be able to fill itself.
  // An extra `owner TEXT` is accepted and stays NULL; an extra `owner TEXT NOT NULL` without a
  // default would make each insert fail, so it marks the table as legacy.
  return std::any_of(columns.begin(), columns.end(), [](const ColumnInfo& c) {
    return !is_required(c.name) && c.not_null && !c.has_default;
  });
}

// Texts from an old or foreign database may hold any bytes; views carry valid UTF-8 only
// (valid_utf8 replaces what is not).
Json value_as_json(const SqliteValue& value) {
  // One overload per alternative of the variant. JSON has no byte type, so a blob becomes its hex
  // text.
  struct Visitor {
    Json operator()(SqliteNull) const { return nullptr; }
    Json operator()(std::int64_t v) const { return Json(static_cast<long long>(v)); }
    Json operator()(double v) const { return Json(v); }
    Json operator()(const std::string& v) const { return Json(valid_utf8(v)); }
    Json operator()(const Bytes& v) const { return Json(to_hex(v)); }
  };
  return std::visit(Visitor{}, value);
}

// The result points into `row` and is valid only as long as that row; null means the column is
// absent, which differs from a column holding SQL NULL.
const SqliteValue* find_column(const SqliteRow& row, std::string_view name) {
  for (const auto& [column, value] : row) {
    if (column == name) return &value;
  }
  return nullptr;
}

// A number, a blob or NULL yields the fallback just as a missing column does; nothing is converted
// to text.
std::string text_or(const SqliteRow& row, std::string_view name, std::string_view fallback) {
  const SqliteValue* value = find_column(row, name);
  if (value) {
    if (const auto* text = std::get_if<std::string>(value)) return valid_utf8(*text);
  }
  return std::string(fallback);
}

// Splits at both separators, so paths written on Windows are read the same everywhere.
std::string media_from_path(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  const std::string_view name =
      separator == std::string_view::npos ? path : path.substr(separator + 1);
  // Only the last dot counts: `C:\pics\a.b.PNG` gives the name `a.b.PNG` and the extension `.png`.
  // A name whose only dot comes first, such as `.png`, has no extension and is unknown.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "unknown";
  const std::string extension = ascii_lower(name.substr(dot));
  for (std::string_view e : VIDEO_EXTENSIONS) {
    if (extension == e) return "video";
  }
  for (std::string_view e : kImageExtensions) {
    if (extension == e) return "image";
  }
  return "unknown";
}

// Equality of stored twin_id values as the database holds them (type included; integers and
// reals compare by value), expressed as a set key.
std::string stored_key(const SqliteValue& value) {
  // The leading letter keeps the types apart: text "5" becomes `t5`, while integer 5 and real 5.0
  // both become `i5`. All NULLs share the key `n`.
  struct Visitor {
    std::string operator()(SqliteNull) const { return "n"; }
    std::string operator()(std::int64_t v) const { return "i" + std::to_string(v); }
    std::string operator()(double v) const {
      // The range test must come before the cast, since converting a double outside the 64-bit
      // range is undefined; 9.2e18 lies just inside 2^63. NaN fails the comparisons and goes on to
      // the text form below.
      if (v >= -9.2e18 && v <= 9.2e18 && static_cast<double>(static_cast<std::int64_t>(v)) == v) {
        return "i" + std::to_string(static_cast<std::int64_t>(v));
      }
      char buffer[40];
      // Hexadecimal floating point is exact, so two different reals never share a key, as they
      // could with rounded decimals.
      std::snprintf(buffer, sizeof buffer, "d%a", v);
      return buffer;
    }
    std::string operator()(const std::string& v) const { return "t" + v; }
    std::string operator()(const Bytes& v) const { return "b" + to_string(v); }
  };
  return std::visit(Visitor{}, value);
}

// Returns a reference into `manifest`, which must outlive its use.
const std::string& text_member(const Json& manifest, std::string_view name) {
  const Json& value = manifest.at(name);  // missing-field error when absent
  if (!value.is_string()) {
    throw TypeError("Manifest member \"" + std::string(name) + "\" must be a text");
  }
  return value.as_string();
}

void check_file_name_component(const std::string& twin_id) {
  // The length 3 is spelled out because a view made from the bare literal would end at the NUL and
  // leave it out of the set. A separator would let the ID point outside the twins directory, and a
  // NUL would cut the path short. An ID of `..` is harmless here: with the suffix it becomes the
  // ordinary name `...manifest.json`.
  if (twin_id.empty() || twin_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw InvalidInput("Twin ID cannot name a manifest file: " + valid_utf8(twin_id));
  }
}

}  // namespace

// ---- Opening and closing ------------------------------------------------------------------

Registry::Registry(const Config& cfg) : config_(cfg) {
  ensure_directories(config_);
  for (const fs::path& dir : {config_.db_path.parent_path(), config_.twins_dir}) {
    // A database path that is a bare file name has an empty parent, which there is nothing to
    // create for.
    if (dir.empty()) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && !fs::is_directory(dir)) {
      throw SystemError::from_errno(ec.value(), "create the directory", dir);
    }
  }

  SqliteConnection db(config_.db_path);  // closed on every failure below
  // Wait up to 30 seconds for another connection's lock instead of failing at once.
  db.busy_timeout(30000);
  db.exec("PRAGMA busy_timeout=30000");

  // Decide on the tables by reading only, so that a schema the registry refuses leaves the
  // file exactly as it was (switching to WAL would already rewrite its header).
  legacy_ = is_legacy_assets(table_columns(db, kAssetsTable));
  current_ = legacy_ ? Table::AssetsV4 : Table::Assets;
  const std::vector<ColumnInfo> existing = table_columns(db, current_table());
  // This can only refuse an existing `assets_v4`: an `assets` table lacking required columns was
  // already classed as legacy, which moved the choice to the other table.
  if (!existing.empty() && lacks_required(existing)) {
    throw InvalidInput(std::string(REGISTRY_SCHEMA_ERROR));
  }

  // SQLite cannot switch to WAL inside a transaction, so this comes before the one below.
  db.exec("PRAGMA journal_mode=WAL");
  {
    // Immediate mode takes the write lock at the start, so the schema read here cannot change
    // before the commit. The block ends the transaction before `db` is moved from.
    SqliteTransaction transaction(db, SqliteTransaction::Mode::Immediate);
    // Read again under the write lock: another process may have changed the schema.
    legacy_ = is_legacy_assets(table_columns(db, kAssetsTable));
    current_ = legacy_ ? Table::AssetsV4 : Table::Assets;
    db.exec(create_assets_sql(current_table()));
    if (lacks_required(table_columns(db, current_table()))) {
      throw InvalidInput(std::string(REGISTRY_SCHEMA_ERROR));
    }
    db.exec(kCreateMatchesSql);
    db.exec(kCreateDeviceStateSql);
    transaction.commit();
  }
  db_ = std::move(db);
}

Registry::~Registry() { close(); }

void Registry::close() {
  // Waits for the calls that hold `lifetime_` shared, so no statement is running when the
  // connection goes. The destructor comes through here again after an explicit close.
  std::unique_lock life(lifetime_);
  db_.close();
}

std::string_view Registry::current_table() const {
  return current_ == Table::AssetsV4 ? kAssetsV4Table : kAssetsTable;
}

Ed25519KeyPair Registry::_keys(std::string_view password) {
  return load_or_create_signing_key(config_.keys_path, password);
}

// ---- Views --------------------------------------------------------------------------------

AssetView Registry::_asset_view(const SqliteRow& row, bool legacy) {
  AssetView view;
  // The order matters: this copies each column as stored, extra ones included, and the next loop
  // then sets the required ones to text. Later `as_string()` calls on them rely on that. A legacy
  // twin_id stored as an integer therefore shows as an empty text.
  for (const auto& [name, value] : row) view.set(valid_utf8(name), value_as_json(value));
  for (std::string_view name : REGISTRY_REQUIRED_COLUMNS) {
    if (name == "media_type") continue;
    const bool json_column = name == "fingerprint_json" || name == "receipt_json";
    view.set(std::string(name), text_or(row, name, json_column ? "{}" : ""));
  }
  std::string media = text_or(row, "media_type", "");
  // A missing or unfamiliar media type is judged by file name, the twin's path first. With an
  // empty twin_path and the source_name `cat.bmp`, the view says image.
  if (media != "image" && media != "video") {
    const std::string& twin_path = view.at("twin_path").as_string();
    media = media_from_path(twin_path.empty() ? view.at("source_name").as_string() : twin_path);
  }
  view.set("media_type", std::move(media));
  view.set("compatibility_state", legacy ? "legacy" : "current");
  return view;
}

// The caller holds `lifetime_` and the connection's lock. `legacy` only labels the views; `table`
// decides what is read. `twin_ids`, when given, receives the ids as stored, one per view and in
// the same order, because the views' text form loses their type.
std::vector<AssetView> Registry::views_of(Table table, bool legacy, std::string_view twin_id,
                                          bool filtered, std::vector<SqliteValue>* twin_ids) {
  const std::string_view name = table == Table::AssetsV4 ? kAssetsV4Table : kAssetsTable;
  std::string sql = "SELECT * FROM " + std::string(name);
  if (filtered) sql += " WHERE twin_id = ? LIMIT 1";
  SqliteStatement statement = db_.prepare(sql);
  if (filtered) statement.bind(1, twin_id);
  std::vector<AssetView> views;
  while (statement.step()) {
    SqliteRow row = statement.row();
    if (twin_ids) {
      const SqliteValue* stored = find_column(row, "twin_id");
      // A NULL stands in for a missing column so that both vectors keep matching indexes.
      twin_ids->push_back(stored ? *stored : SqliteValue{SqliteNull{}});
    }
    views.push_back(_asset_view(row, legacy));
  }
  return views;
}

std::optional<AssetView> Registry::_current_asset(std::string_view twin_id) {
  std::shared_lock life(lifetime_);
  // Taken after `lifetime_`, the order the other readers follow too; keep it so that they cannot
  // block each other.
  auto guard = db_.lock();
  std::vector<AssetView> views = views_of(current_, false, twin_id, true, nullptr);
  if (views.empty()) return std::nullopt;
  return std::move(views.front());
}

std::optional<AssetView> Registry::get_asset(std::string_view twin_id) {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  std::vector<AssetView> current = views_of(current_, false, twin_id, true, nullptr);
  if (!current.empty()) return std::move(current.front());
  if (!legacy_) return std::nullopt;
  // Searching the merged list keeps legacy rows hidden by a current one hidden here too, and the
  // first match is the newest. The locked variant is needed because this thread already holds both
  // locks.
  for (AssetView& view : list_assets_locked()) {
    if (view.at("compatibility_state").as_string() == "legacy" &&
        view.at("twin_id").as_string() == twin_id) {
      return std::move(view);
    }
  }
  return std::nullopt;
}

std::vector<AssetView> Registry::list_assets_locked() {
  std::vector<SqliteValue> current_ids;
  std::vector<AssetView> views = views_of(current_, false, {}, false, &current_ids);
  if (legacy_) {
    std::set<std::string> seen;
    for (const SqliteValue& id : current_ids) seen.insert(stored_key(id));
    std::vector<SqliteValue> legacy_ids;
    std::vector<AssetView> legacy = views_of(Table::Assets, true, {}, false, &legacy_ids);
    for (std::size_t i = 0; i < legacy.size(); ++i) {
      // A current row hides the legacy row with the same stored id: `t7` in `seen` drops a legacy
      // text "7" but not a legacy integer 7. Legacy keys are not added to `seen`, so legacy rows
      // sharing an id all stay.
      if (!seen.count(stored_key(legacy_ids[i]))) views.push_back(std::move(legacy[i]));
    }
  }
  // Newest first by code point (byte order of UTF-8); the empty timestamp sorts last anyway,
  // being the smallest text.
  std::stable_sort(views.begin(), views.end(), [](const AssetView& a, const AssetView& b) {
    // Strictly greater, as a sort's ordering requires; rows with equal timestamps keep their
    // order, current before legacy.
    return a.at("created_utc").as_string() > b.at("created_utc").as_string();
  });
  return views;
}

std::vector<AssetView> Registry::list_assets() {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  return list_assets_locked();
}

std::size_t Registry::count() { return list_assets().size(); }

std::vector<AssetView> Registry::list_searchable_twins() {
  std::vector<AssetView> result;
  for (AssetView& view : list_assets()) {
    const std::string& media = view.at("media_type").as_string();
    // Rows of unknown media are left out. Only an empty receipt text is rejected: a stored `{}`
    // passes.
    if (view.at("compatibility_state").as_string() == "current" &&
        (media == "image" || media == "video") && !view.at("receipt_json").as_string().empty()) {
      result.push_back(std::move(view));
    }
  }
  return result;
}

std::vector<AssetView> Registry::list_searchable_images() {
  std::vector<AssetView> result;
  for (AssetView& view : list_assets()) {
    if (view.at("compatibility_state").as_string() == "current" &&
        view.at("media_type").as_string() == "image") {
      result.push_back(std::move(view));
    }
  }
  return result;
}

// ---- Inserting ----------------------------------------------------------------------------

fs::path Registry::_local_insert(const Json& manifest, const Json& receipt,
                                 const fs::path& twin_path) {
  std::shared_lock life(lifetime_);
  db_.handle();  // a closed registry writes nothing, not even the manifest file

  const std::string twin_id = text_member(manifest, "twin_id");
  check_file_name_component(twin_id);
  if (!receipt.is_object()) throw InvalidInput("Registration receipt must be a JSON object");
  std::string receipt_json = write_json(receipt, JsonFormat::one_line_sorted());

  // The file is written before the row, so a failed write leaves no row naming a manifest that was
  // never made. If a later step throws, the file stays, and a retry with the same ID finds it.
  const fs::path manifest_path = config_.twins_dir / (twin_id + ".manifest.json");
  std::error_code ec;
  if (!fs::is_regular_file(manifest_path, ec)) {
    try {
      write_manifest_file(manifest_path, manifest);
    } catch (const SystemError&) {
      // A manifest file that appeared meanwhile is kept as it is; anything else in its place
      // (a directory, a stale ".partial") means no manifest file could be written.
      if (!fs::is_regular_file(manifest_path, ec)) throw;
    }
  }

  const std::string& commitment = text_member(manifest, "asset_commitment");
  const std::string& created_utc = text_member(manifest, "created_utc");
  const std::string& media_type = text_member(manifest, "media_type");
  // An absent source_name becomes an empty text, as the column refuses NULL; one that is present
  // but not text still throws.
  const std::string source_name =
      manifest.find("source_name") ? text_member(manifest, "source_name") : std::string();
  const Json* fingerprint = manifest.find("fingerprint");
  std::string fingerprint_json =
      fingerprint ? write_json(*fingerprint, JsonFormat::one_line()) : std::string("{}");

  // Replacing deletes the old row with this twin_id and inserts anew, so any extra columns return
  // to their defaults.
  const std::string sql =
      "INSERT OR REPLACE INTO " + std::string(current_table()) +
      " (twin_id, source_name, commitment, fingerprint_json, manifest_path, twin_path, "
      "created_utc, media_type, receipt_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  SqliteTransaction transaction(db_, SqliteTransaction::Mode::Immediate);
  {
    // The inner block destroys the statement before the commit.
    SqliteStatement insert = db_.prepare(sql);
    insert.bind(1, twin_id)
        .bind(2, source_name)
        .bind(3, commitment)
        .bind(4, fingerprint_json)
        .bind(5, manifest_path.string())
        .bind(6, twin_path.string())
        .bind(7, created_utc)
        .bind(8, media_type)
        .bind(9, receipt_json);
    insert.run();
  }
  transaction.commit();
  return manifest_path;
}

}  // namespace lumitra
