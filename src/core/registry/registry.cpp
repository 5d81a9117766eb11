#include "core/registry/registry.hpp"

#include <sqlite3.h>
#include <stdio.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "config.hpp"
#include "core/evidence/fingerprint.hpp"
#include "core/evidence/integrity.hpp"
#include "core/evidence/regions.hpp"
#include "core/evidence/video.hpp"
#include "core/foundation/bytes.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/task_runner.hpp"
#include "core/foundation/text.hpp"
#include "core/foundation/usage_policy.hpp"
#include "core/media/image.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registration.hpp"
#include "core/watermark/watermark.hpp"

namespace lumitra {

namespace fs = std::filesystem;

namespace {

// Image kinds of the asset view, by lower-cased extension (videos: VIDEO_EXTENSIONS).
constexpr std::string_view kImageExtensions[] = {".bmp", ".png",  ".tif", ".jpeg",
                                                 ".tiff", ".webp", ".jpg"};

// The only two table names SQL text is ever built from.
constexpr std::string_view kAssetsTable = "assets";
constexpr std::string_view kAssetsV4Table = "assets_v4";

// What a verification reads of every row: a walk over this index reads a tenth of the pages
// a walk over the table reads. Only an index, so the file stays as older versions read it.
std::string walk_index_sql(std::string_view table) {
  return "CREATE INDEX IF NOT EXISTS " + std::string(table) + "_walk ON " + std::string(table) +
         " (media_type, created_utc, twin_id, manifest_path)";
}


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
  if (columns.empty()) return false;
  if (lacks_required(columns)) return true;
  return std::any_of(columns.begin(), columns.end(), [](const ColumnInfo& c) {
    return !is_required(c.name) && c.not_null && !c.has_default;
  });
}

// Texts from an old or foreign database may hold any bytes; views carry valid UTF-8 only
// (valid_utf8 replaces what is not).
Json value_as_json(const SqliteValue& value) {
  struct Visitor {
    Json operator()(SqliteNull) const { return nullptr; }
    Json operator()(std::int64_t v) const { return Json(static_cast<long long>(v)); }
    Json operator()(double v) const { return Json(v); }
    Json operator()(const std::string& v) const { return Json(valid_utf8(v)); }
    Json operator()(const Bytes& v) const { return Json(to_hex(v)); }
  };
  return std::visit(Visitor{}, value);
}

const SqliteValue* find_column(const SqliteRow& row, std::string_view name) {
  for (const auto& [column, value] : row) {
    if (column == name) return &value;
  }
  return nullptr;
}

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
  struct Visitor {
    std::string operator()(SqliteNull) const { return "n"; }
    std::string operator()(std::int64_t v) const { return "i" + std::to_string(v); }
    std::string operator()(double v) const {
      if (v >= -9.2e18 && v <= 9.2e18 && static_cast<double>(static_cast<std::int64_t>(v)) == v) {
        return "i" + std::to_string(static_cast<std::int64_t>(v));
      }
      char buffer[40];
      std::snprintf(buffer, sizeof buffer, "d%a", v);
      return buffer;
    }
    std::string operator()(const std::string& v) const { return "t" + v; }
    std::string operator()(const Bytes& v) const { return "b" + to_string(v); }
  };
  return std::visit(Visitor{}, value);
}

const std::string& text_member(const Json& manifest, std::string_view name) {
  const Json& value = manifest.at(name);  // missing-field error when absent
  if (!value.is_string()) {
    throw TypeError("Manifest member \"" + std::string(name) + "\" must be a text");
  }
  return value.as_string();
}

// "." and one or more lower-case ASCII letters or digits: an extension that can only name a
// file beside the manifest, never a path.
bool is_twin_extension(std::string_view extension) {
  return extension.size() >= 2 && extension[0] == '.' &&
         std::all_of(extension.begin() + 1, extension.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
         });
}

// The last component of the source's path as text. A name that is not valid UTF-8 (POSIX file
// names are bytes) keeps every valid character and gets U+FFFD for each byte that starts none,
// so it can be signed as canonical JSON.
std::string source_name_of(const fs::path& source) { return valid_utf8(source.filename().string()); }

// The source decoded upright as 8-bit RGB and, when its longer side exceeds
// MAX_IMAGE_DIMENSION, reduced with Lanczos so that side is exactly that; nothing is enlarged.
// The full-size raster is dropped as soon as the reduction exists.
RgbImage normalised_image(const fs::path& source) {
  const ImageSize stored = read_image_size(source);  // the header only
  if (static_cast<std::int64_t>(stored.width) * stored.height > MAX_TWIN_SOURCE_PIXELS) {
    throw InvalidInput("Image pixel limit exceeded");
  }
  // Decoded upright and reduced as the rows arrive.
  return decode_reduced(source, true, [](ImageSize upright) -> std::optional<ImageSize> {
    const int longer = std::max(upright.width, upright.height);
    if (longer <= MAX_IMAGE_DIMENSION) return std::nullopt;
    const double ratio = static_cast<double>(MAX_IMAGE_DIMENSION) / longer;
    // Halves round to even (the default rounding mode); a sliver keeps at least one pixel.
    auto scaled = [&](int side) {
      if (side == longer) return MAX_IMAGE_DIMENSION;
      return std::max(1, static_cast<int>(std::nearbyint(side * ratio)));
    };
    return ImageSize{scaled(upright.width), scaled(upright.height)};
  });
}

void check_file_name_component(const std::string& twin_id) {
  if (twin_id.empty() || twin_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw InvalidInput("Twin ID cannot name a manifest file: " + valid_utf8(twin_id));
  }
}

}  // namespace

// ---- Opening and closing ------------------------------------------------------------------

Registry::Registry(const Config& cfg) : config_(cfg) {
  ensure_directories(config_);
  for (const fs::path& dir : {config_.db_path.parent_path(), config_.twins_dir}) {
    if (dir.empty()) continue;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec && !fs::is_directory(dir)) {
      throw SystemError::from_errno(ec.value(), "create the directory", dir);
    }
  }

  SqliteConnection db(config_.db_path);  // closed on every failure below
  db.busy_timeout(30000);
  db.exec("PRAGMA busy_timeout=30000");

  // Decide on the tables by reading only, so that a schema the registry refuses leaves the
  // file exactly as it was (switching to WAL would already rewrite its header).
  legacy_ = is_legacy_assets(table_columns(db, kAssetsTable));
  current_ = legacy_ ? Table::AssetsV4 : Table::Assets;
  const std::vector<ColumnInfo> existing = table_columns(db, current_table());
  if (!existing.empty() && lacks_required(existing)) {
    throw InvalidInput(std::string(REGISTRY_SCHEMA_ERROR));
  }

  db.exec("PRAGMA journal_mode=WAL");
  {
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
    create_ranking_table(db);
    db.exec(walk_index_sql(current_table()));
    transaction.commit();
  }
  db_ = std::move(db);
}

Registry::~Registry() { close(); }

void Registry::close() {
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

namespace {

// The member a view adds to the row's columns.
constexpr std::string_view kCompatibilityState = "compatibility_state";

std::string* named_member(AssetView& view, std::string_view name) {
  if (name == "twin_id") return &view.twin_id;
  if (name == "source_name") return &view.source_name;
  if (name == "commitment") return &view.commitment;
  if (name == "fingerprint_json") return &view.fingerprint_json;
  if (name == "manifest_path") return &view.manifest_path;
  if (name == "twin_path") return &view.twin_path;
  if (name == "created_utc") return &view.created_utc;
  if (name == "media_type") return &view.media_type;
  if (name == "receipt_json") return &view.receipt_json;
  return nullptr;
}

const std::string* named_member(const AssetView& view, std::string_view name) {
  return named_member(const_cast<AssetView&>(view), name);
}

// The usual member order: the nine columns as the registry creates them, then the added one.
bool usual_order(const std::vector<std::string>& order) {
  if (order.size() != std::size(REGISTRY_REQUIRED_COLUMNS) + 1) return false;
  for (std::size_t i = 0; i < std::size(REGISTRY_REQUIRED_COLUMNS); ++i) {
    if (order[i] != REGISTRY_REQUIRED_COLUMNS[i]) return false;
  }
  return order.back() == kCompatibilityState;
}

// A row of a table the registry created: the nine columns, in their order, and no others.
bool row_as_created(const SqliteRow& row) {
  if (row.size() != std::size(REGISTRY_REQUIRED_COLUMNS)) return false;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row[i].first != REGISTRY_REQUIRED_COLUMNS[i]) return false;
  }
  return true;
}

}  // namespace

JsonObject AssetView::to_json() const {
  JsonObject record;
  auto add = [&](std::string_view name) {
    if (name == kCompatibilityState) {
      record.set(std::string(name), std::string(compatibility_state()));
    } else if (const std::string* text = named_member(*this, name)) {
      record.set(std::string(name), *text);
    } else if (const Json* value = other_columns.find(name)) {
      record.set(std::string(name), *value);
    }
  };
  if (member_order.empty()) {
    for (std::string_view name : REGISTRY_REQUIRED_COLUMNS) add(name);
    add(kCompatibilityState);
  } else {
    for (const std::string& name : member_order) add(name);
  }
  return record;
}

AssetView Registry::_asset_view(const SqliteRow& row, bool legacy) {
  AssetView view;
  view.legacy = legacy;
  // Members in the order a record of the row shows them: its columns as they come (a name
  // seen twice keeps its first place and its last value), then the required ones it lacks,
  // then the added state.
  if (!row_as_created(row)) {
    std::vector<std::string> order;
    order.reserve(row.size() + 2);
    auto place = [&](std::string name) {
      if (std::find(order.begin(), order.end(), name) == order.end()) {
        order.push_back(std::move(name));
      }
    };
    for (const auto& [name, value] : row) {
      std::string member = valid_utf8(name);
      if (!named_member(view, member) && member != kCompatibilityState) {
        view.other_columns.set(member, value_as_json(value));
      }
      place(std::move(member));
    }
    for (std::string_view name : REGISTRY_REQUIRED_COLUMNS) {
      if (name != "media_type") place(std::string(name));
    }
    place("media_type");
    place(std::string(kCompatibilityState));
    if (!usual_order(order)) view.member_order = std::move(order);
  }

  for (std::string_view name : REGISTRY_REQUIRED_COLUMNS) {
    if (name == "media_type") continue;
    const bool json_column = name == "fingerprint_json" || name == "receipt_json";
    *named_member(view, name) = text_or(row, name, json_column ? "{}" : "");
  }
  std::string media = text_or(row, "media_type", "");
  if (media != "image" && media != "video") {
    media = media_from_path(view.twin_path.empty() ? view.source_name : view.twin_path);
  }
  view.media_type = std::move(media);
  return view;
}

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
      twin_ids->push_back(stored ? *stored : SqliteValue{SqliteNull{}});
    }
    views.push_back(_asset_view(row, legacy));
  }
  return views;
}

std::optional<AssetView> Registry::_current_asset(std::string_view twin_id) {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  std::vector<AssetView> views = views_of(current_, false, twin_id, true, nullptr);
  if (views.empty()) return std::nullopt;
  return std::move(views.front());
}

std::optional<AssetView> Registry::_current_asset_at(std::int64_t rowid) {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  SqliteStatement statement =
      db_.prepare("SELECT * FROM " + std::string(current_table()) + " WHERE rowid = ?");
  statement.bind(1, rowid);
  if (!statement.step()) return std::nullopt;
  return _asset_view(statement.row(), false);
}

std::optional<AssetView> Registry::get_asset(std::string_view twin_id) {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  std::vector<AssetView> current = views_of(current_, false, twin_id, true, nullptr);
  if (!current.empty()) return std::move(current.front());
  if (!legacy_) return std::nullopt;
  for (AssetView& view : list_assets_locked()) {
    if (view.legacy && view.twin_id == twin_id) {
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
      if (!seen.count(stored_key(legacy_ids[i]))) views.push_back(std::move(legacy[i]));
    }
  }
  // Newest first by code point (byte order of UTF-8); the empty timestamp sorts last anyway,
  // being the smallest text.
  std::stable_sort(views.begin(), views.end(), [](const AssetView& a, const AssetView& b) {
    return a.created_utc > b.created_utc;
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
    const std::string& media = view.media_type;
    if (!view.legacy && (media == "image" || media == "video") && !view.receipt_json.empty()) {
      result.push_back(std::move(view));
    }
  }
  return result;
}

std::vector<AssetView> Registry::list_searchable_images() {
  std::vector<AssetView> result;
  for (AssetView& view : list_assets()) {
    if (!view.legacy && view.media_type == "image") {
      result.push_back(std::move(view));
    }
  }
  return result;
}

// ---- Ranking data beside the rows -----------------------------------------------------------

namespace {

// One row per current row that has data; written only as a cache, never read for a verdict.
constexpr std::string_view kCreateRankingSql =
    "CREATE TABLE IF NOT EXISTS asset_ranking (twin_id PRIMARY KEY, manifest_path TEXT NOT NULL, "
    "manifest_size INTEGER NOT NULL, manifest_mtime_ns INTEGER NOT NULL, "
    "manifest_ctime_ns INTEGER NOT NULL, manifest_inode INTEGER NOT NULL, "
    "manifest_device INTEGER NOT NULL, twin_sha256 TEXT, data BLOB NOT NULL)";

}  // namespace

// What the first pass of a verification reads of every row, without the data beside it: the
// scan then reads these few pages instead of every data page. Only an index of the side table.
constexpr std::string_view kCreateRankingKeysSql =
    "CREATE INDEX IF NOT EXISTS asset_ranking_keys ON asset_ranking (twin_id, manifest_path, "
    "manifest_size, manifest_mtime_ns, manifest_ctime_ns, manifest_inode, manifest_device, "
    "twin_sha256)";

void Registry::create_ranking_table(SqliteConnection& db) {
  db.exec(kCreateRankingSql);
  db.exec(kCreateRankingKeysSql);
}

std::int64_t Registry::_last_current_rowid() {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  const SqliteValue last =
      db_.query_value("SELECT max(rowid) FROM " + std::string(current_table()));
  const auto* value = std::get_if<std::int64_t>(&last);
  return value ? *value : 0;
}

void Registry::_scan_current_rows(std::string_view media,
                                  const std::function<void(WalkedRow&)>& each) {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  const std::string table(current_table());
  // The rows whose kind is stored as `media` itself come from the index alone; the rest (kind
  // missing, or another word) are few, and their kind is inferred from their file names. An
  // older version may have recreated the table without the index: then the table is read.
  std::optional<SqliteStatement> stored_kind;
  std::optional<SqliteStatement> other_kind;
  try {
    stored_kind.emplace(db_.prepare("SELECT rowid, twin_id, manifest_path, created_utc FROM " +
                                    table + " INDEXED BY " + table +
                                    "_walk WHERE media_type = ?"));
    other_kind.emplace(db_.prepare(
        "SELECT rowid, twin_id, manifest_path, created_utc, media_type, twin_path, source_name "
        "FROM " + table + " INDEXED BY " + table +
        "_walk WHERE media_type IS NOT 'image' AND media_type IS NOT 'video'"));
    stored_kind->bind(1, media);
  } catch (const SqliteError&) {
    stored_kind.reset();
    other_kind.emplace(db_.prepare(
        "SELECT rowid, twin_id, manifest_path, created_utc, media_type, twin_path, source_name "
        "FROM " + table));
  }
  WalkedRow row;
  std::string kind;
  std::string twin_path;
  // As the asset view reads a text member: non-text values become "", invalid UTF-8 U+FFFD.
  auto read = [&](SqliteStatement& statement, bool with_kind) {
    auto text = [&](int column, std::string& out) {
      if (const std::optional<std::string_view> value = statement.column_text_view(column)) {
        assign_valid_utf8(out, *value);
      } else {
        out.clear();
      }
    };
    while (statement.step()) {
      if (with_kind) {
        text(4, kind);
        if (kind != "image" && kind != "video") {
          text(5, twin_path);
          if (twin_path.empty()) text(6, twin_path);
          kind = media_from_path(twin_path);
        }
        if (kind != media) continue;
      }
      row.rowid = statement.column_int64(0);
      text(1, row.twin_id);
      const std::optional<std::string_view> stored_id = statement.column_text_view(1);
      if (stored_id && *stored_id == row.twin_id) {
        row.odd_stored_twin_id.reset();
      } else {
        row.odd_stored_twin_id = statement.column(1);
      }
      text(2, row.manifest_path);
      text(3, row.created_utc);
      each(row);
    }
  };
  if (stored_kind) read(*stored_kind, false);
  read(*other_kind, true);
}

namespace {

constexpr std::string_view kStoredRankingColumns =
    "twin_id, manifest_path, manifest_size, manifest_mtime_ns, manifest_ctime_ns, "
    "manifest_inode, manifest_device, twin_sha256";

void each_stored_ranking(SqliteStatement& statement, bool with_data,
                         const std::function<void(Registry::StoredRanking&)>& each) {
  Registry::StoredRanking row;
  while (statement.step()) {
    const std::optional<std::string_view> path = statement.column_text_view(1);
    if (!path) continue;
    row.twin_id = statement.column_text_view(0);
    row.manifest_path = *path;
    row.stamp.size = statement.column_int64(2);
    row.stamp.mtime_ns = statement.column_int64(3);
    row.stamp.ctime_ns = statement.column_int64(4);
    row.stamp.inode = statement.column_int64(5);
    row.stamp.device = statement.column_int64(6);
    row.twin_sha256 = statement.column_text_view(7);
    row.data = with_data ? statement.column_bytes(8) : ByteView();
    each(row);
  }
}

}  // namespace

void Registry::_scan_stored_ranking(bool with_data,
                                    const std::function<void(StoredRanking&)>& each) {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  const std::string columns(kStoredRankingColumns);
  std::optional<SqliteStatement> statement;
  try {
    // Without the data, the keys come from their own index (the planner does not choose it by
    // itself); an older version may have recreated the table without it, or dropped the table.
    if (!with_data) {
      try {
        statement.emplace(
            db_.prepare("SELECT " + columns + " FROM asset_ranking INDEXED BY asset_ranking_keys"));
      } catch (const SqliteError&) {
      }
    }
    if (!statement) {
      statement.emplace(db_.prepare("SELECT " + columns + (with_data ? ", data" : "") +
                                    " FROM asset_ranking"));
    }
  } catch (const SqliteError&) {
    return;  // no side table: nothing is stored
  }
  each_stored_ranking(*statement, with_data, each);
}

namespace {

std::atomic<std::int64_t> g_min_rows_per_part{2048};

// How far `high` lies above `low` (high >= low), counted without overflow.
std::uint64_t rowid_distance(std::int64_t low, std::int64_t high) {
  return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
}

}  // namespace

void Registry::_set_min_rows_per_part(std::int64_t rows) { g_min_rows_per_part = rows; }

std::int64_t Registry::_min_rows_per_part() { return g_min_rows_per_part; }

void Registry::_scan_stored_data(unsigned parts,
                                 const std::function<void(unsigned, StoredRanking&)>& each) {
  std::shared_lock life(lifetime_);
  // The table's rowids cut into ranges, each read on a connection of its own: the reading
  // and what `each` does with it run on as many cores as there are parts.
  std::vector<SqliteConnection> readers;
  std::int64_t low = 0;
  std::int64_t high = -1;
  try {
    if (parts > 1 && !config_.db_path.empty()) {
      {
        auto guard = db_.lock();
        SqliteStatement range = db_.prepare("SELECT min(rowid), max(rowid) FROM asset_ranking");
        if (range.step() && !range.column_is_null(0)) {
          low = range.column_int64(0);
          high = range.column_int64(1);
        }
      }
      // No more parts than rowids.
      parts = high < low ? 1
                         : static_cast<unsigned>(std::min<std::uint64_t>(
                               rowid_distance(low, high), parts - 1) + 1);
      if (parts > 1) {
        for (unsigned part = 0; part < parts; ++part) {
          SqliteConnection reader(config_.db_path, SQLITE_OPEN_READONLY);
          reader.busy_timeout(30000);
          readers.push_back(std::move(reader));
        }
      }
    }
  } catch (const SqliteError&) {
    readers.clear();  // no side table, or no second connection: one part on this one
  }
  if (readers.empty()) {
    _scan_stored_ranking(true, [&](StoredRanking& row) { each(0, row); });
    return;
  }
  // Where each part starts: the range cut evenly (rowids may lie anywhere in 64 bits).
  const std::uint64_t step = rowid_distance(low, high) / readers.size();
  auto start = [&](std::size_t part) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + step * part);
  };
  std::vector<std::exception_ptr> failures(readers.size());
  for_each_index(readers.size(), static_cast<unsigned>(readers.size()),
                 [&](std::size_t part, unsigned) {
    try {
      const std::int64_t first = start(part);
      const std::int64_t last = part + 1 == readers.size() ? high : start(part + 1) - 1;
      SqliteStatement statement = readers[part].prepare(
          "SELECT " + std::string(kStoredRankingColumns) +
          ", data FROM asset_ranking WHERE rowid BETWEEN ? AND ?");
      // The first part also takes rows added below the range, the last those above it.
      statement.bind(1, part == 0 ? std::numeric_limits<std::int64_t>::min() : first)
          .bind(2, part + 1 == readers.size() ? std::numeric_limits<std::int64_t>::max() : last);
      each_stored_ranking(statement, true,
                          [&](StoredRanking& row) { each(static_cast<unsigned>(part), row); });
    } catch (...) {
      failures[part] = std::current_exception();
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void Registry::_store_ranking(const std::vector<RankingUpdate>& updates) {
  std::shared_lock life(lifetime_);
  store_ranking_locked(updates);
}

void Registry::store_ranking_locked(const std::vector<RankingUpdate>& updates) {
  if (updates.empty()) return;
  try {
    auto guard = db_.lock();
    SqliteTransaction transaction(db_, SqliteTransaction::Mode::Immediate);
    create_ranking_table(db_);  // a registry file an older version recreated the tables of
    insert_ranking(updates);
    transaction.commit();
  } catch (const Error&) {
    // A busy, read-only or full database: the data is made again next time.
  }
}

void Registry::insert_ranking(const std::vector<RankingUpdate>& updates) {
  SqliteStatement insert = db_.prepare(
      "INSERT OR REPLACE INTO asset_ranking (twin_id, manifest_path, manifest_size, "
      "manifest_mtime_ns, manifest_ctime_ns, manifest_inode, manifest_device, twin_sha256, "
      "data) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const RankingUpdate& update : updates) {
    insert.reset();
    insert.bind(1, update.stored_twin_id)
        .bind(2, update.key.path)
        .bind(3, update.key.size)
        .bind(4, update.key.mtime_ns)
        .bind(5, update.key.ctime_ns)
        .bind(6, update.key.inode)
        .bind(7, update.key.device);
    if (update.twin_sha256) {
      insert.bind(8, *update.twin_sha256);
    } else {
      insert.bind_null(8);
    }
    insert.bind_blob(9, update.data);
    insert.run();
  }
}

std::optional<Registry::RankingUpdate> Registry::ranking_update_of(const std::string& twin_id,
                                                                  const fs::path& manifest_path) {
  try {
    // Not a regular file: InvalidInput, passed over below. The key is the status taken before
    // the read, so a change during it makes the data stale, not wrong.
    const ManifestFile file = read_manifest(manifest_path);
    const RankingData data = ranking_data_of_text(file.text);
    return RankingUpdate{SqliteValue(twin_id), manifest_file_key(manifest_path.string(), file.status),
                         data.twin_sha256, encode_ranking_data(data)};
  } catch (const Error&) {
    return std::nullopt;  // made when the Twin is first verified instead
  }
}

// ---- Inserting ----------------------------------------------------------------------------

fs::path Registry::_local_insert(const Json& manifest, const Json& receipt,
                                 const fs::path& twin_path) {
  std::shared_lock life(lifetime_);
  db_.handle();  // a closed registry writes nothing, not even the manifest file
  // Both may come from the cloud service (registration, recovery): bounded before anything is
  // written from them, since the indented manifest file grows with their depth.
  check_external_json(manifest, "Manifest");
  check_external_json(receipt, "Registration receipt");

  const std::string twin_id = text_member(manifest, "twin_id");
  check_file_name_component(twin_id);
  if (!receipt.is_object()) throw InvalidInput("Registration receipt must be a JSON object");
  std::string receipt_json = write_json(receipt, JsonFormat::one_line_sorted());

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
  const std::string source_name =
      manifest.find("source_name") ? text_member(manifest, "source_name") : std::string();
  const Json* fingerprint = manifest.find("fingerprint");
  std::string fingerprint_json =
      fingerprint ? write_json(*fingerprint, JsonFormat::one_line()) : std::string("{}");

  const std::string sql =
      "INSERT OR REPLACE INTO " + std::string(current_table()) +
      " (twin_id, source_name, commitment, fingerprint_json, manifest_path, twin_path, "
      "created_utc, media_type, receipt_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
  // The ranking data goes in with the row; without it the row is still written.
  const std::optional<RankingUpdate> ranking = ranking_update_of(twin_id, manifest_path);
  SqliteTransaction transaction(db_, SqliteTransaction::Mode::Immediate);
  {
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
  if (ranking) {
    try {
      insert_ranking({*ranking});
    } catch (const Error&) {
      // Only a cache; a failure that ended the transaction fails the commit below.
    }
  }
  transaction.commit();
  return manifest_path;
}

// ---- Twin creation ------------------------------------------------------------------------

std::string new_twin_id() {
  std::uint8_t uuid[16];
  std::size_t filled = 0;
  while (filled < sizeof uuid) {
    const ssize_t got = ::getrandom(uuid + filled, sizeof uuid - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw SystemError(errno, std::string("Secure random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id = "LM-";
  for (int i = 0; i < 10; ++i) {  // the first 20 hex digits
    id.push_back(kHex[uuid[i] >> 4]);
    id.push_back(kHex[uuid[i] & 15]);
  }
  return id;
}

bool is_twin_id_text(std::string_view text) {
  return text.size() == 23 && text.substr(0, 3) == "LM-" &&
         std::all_of(text.begin() + 3, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

fs::path Registry::twin_file_path(std::string_view twin_id, std::string_view extension) const {
  return config_.twins_dir / (std::string(twin_id) + std::string(extension));
}

TwinMedia Registry::_create_media(const fs::path& source, std::string_view twin_id,
                                  const JsonObject& policy) {
  TwinMedia media;
  TwinEvidence& evidence = media.evidence;
  if (is_video_path(source)) {
    media.media_type = "video";
    evidence.video_reference = inspect_video(source);
    evidence.fingerprint = JsonObject{};
    media.twin_path = twin_file_path(twin_id, ascii_lower(source.extension().string()));
    reached(ProtectStep::VideoCopy, twin_id);
    evidence.twin_sha256 = clone_video(source, media.twin_path);
    reached(ProtectStep::VideoCommitment, twin_id);
    evidence.commitment = sha256_file(source);  // read again: nothing is cached
    return media;
  }

  media.media_type = "image";
  media.twin_path = twin_file_path(twin_id, ".jpg");
  {
    const RgbImage normalised = normalised_image(source);
    // The source's fingerprint is needed only for the manifest: it is made beside the chain
    // of commitment, payload, embedding and saving. Declared after what it reads, so that any
    // failure waits for it before that goes.
    std::future<Json> fingerprint =
        in_background([&normalised] { return fingerprints(normalised); });
    evidence.commitment = asset_commitment(normalised);
    const Bytes payload = build_watermark_payload(twin_id, evidence.commitment, Json(policy));
    reached(ProtectStep::Embed, twin_id);
    const RgbImage marked = embed_watermark(normalised, payload, twin_id);
    reached(ProtectStep::SaveTwin, twin_id);
    // Quality 95 keeps full-resolution chroma with the library's default sampling.
    write_jpeg(marked, media.twin_path, JPEG_QUALITY, JpegChroma::LibraryDefault);
    evidence.fingerprint = fingerprint.get();
  }
  // The evidence describes the JPEG as saved, decoded again. The integrity record and the file
  // digest are made beside the regional map and the fingerprint.
  reached(ProtectStep::TwinEvidence, twin_id);
  const RgbImage twin = decode_image(media.twin_path);
  std::future<std::pair<Json, std::string>> integrity_and_digest = in_background([&] {
    return std::pair{create_integrity_record(twin), sha256_file(media.twin_path)};
  });
  const GrayImage luma = to_luma(twin);
  evidence.regional_fingerprints = regional_fingerprints(luma);
  evidence.twin_fingerprint = luma_fingerprints(luma);
  evidence.watermark_scheme = std::string(WATERMARK_SCHEME);
  auto [integrity, digest] = integrity_and_digest.get();
  evidence.twin_integrity = std::move(integrity);
  evidence.twin_sha256 = std::move(digest);
  return media;
}

namespace {

// The checks protect makes before anything else, after the client and before the password.
void require_client(const Registration* client) {
  if (client == nullptr) throw InvalidInput("Connect to Lumitra cloud to register a Twin");
}

void require_source_file(const fs::path& source) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) throw MissingFile(valid_utf8(source.string()));
}

}  // namespace

ProtectResult Registry::protect(const fs::path& source, std::string_view password,
                                Registration* client, std::optional<JsonObject> policy) {
  require_client(client);
  require_source_file(source);
  if (password.empty()) throw InvalidInput("Signing-key password required");
  const JsonObject usage_policy = policy ? std::move(*policy) : default_usage_policy();

  // Receipts are bound to the account id this refresh stores in the client.
  reached(ProtectStep::Account);
  client->account();
  reached(ProtectStep::Keys);
  const Ed25519KeyPair keys = _keys(password);
  return _register_prepared(_prepare_twin(source, keys, usage_policy), *client);
}

ProtectResult Registry::protect(const fs::path& source, const Ed25519KeyPair& keys,
                                Registration* client, std::optional<JsonObject> policy) {
  require_client(client);
  require_source_file(source);
  const JsonObject usage_policy = policy ? std::move(*policy) : default_usage_policy();
  reached(ProtectStep::Account);
  client->account();
  return _register_prepared(_prepare_twin(source, keys, usage_policy), *client);
}

Registry::PreparedTwin Registry::_prepare_twin(const fs::path& source, const Ed25519KeyPair& keys,
                                               const JsonObject& usage_policy) {
  const std::string twin_id = new_twin_id();
  reached(ProtectStep::Media, twin_id);
  TwinMedia media = _create_media(source, twin_id, usage_policy);
  TwinEvidence& evidence = media.evidence;

  reached(ProtectStep::Manifest, twin_id);
  Json manifest = unsigned_manifest(twin_id, evidence.commitment, evidence.fingerprint,
                                    keys.public_key, Json(usage_policy), evidence.twin_integrity);
  JsonObject& members = manifest.as_object();
  members.set("media_type", media.media_type);
  members.set("source_name", source_name_of(source));
  members.set("original_file_sha256", sha256_file(source));
  members.set("twin_sha256", evidence.twin_sha256);
  members.set("twin_extension", ascii_lower(media.twin_path.extension().string()));
  if (media.media_type == "video") {
    members.set("video_reference", std::move(*evidence.video_reference));
    members.set("watermark_embedded", false);
  } else {
    members.set("watermark_embedded", true);
    members.set("watermark_scheme", *evidence.watermark_scheme);
    members.set("twin_fingerprint", std::move(*evidence.twin_fingerprint));
    members.set("regional_fingerprints", std::move(*evidence.regional_fingerprints));
  }
  Json signed_manifest = sign_manifest(manifest, keys.private_key);

  // Written complete or not at all (a temporary name, then linked without replacing), so a
  // failed write never leaves a manifest file that every later sync would trip over.
  const fs::path manifest_path = config_.twins_dir / (twin_id + ".manifest.json");
  reached(ProtectStep::ManifestFile, twin_id);
  write_manifest_file(manifest_path, signed_manifest);
  return {twin_id, media.twin_path, manifest_path, std::move(signed_manifest),
          std::move(evidence.fingerprint)};
}

ProtectResult Registry::_register_prepared(PreparedTwin prepared, Registration& client) {
  // From here a failure leaves a pending Twin, which sync_pending registers later.
  reached(ProtectStep::Register, prepared.twin_id);
  const Json receipt = client.register_manifest(prepared.manifest);
  client.verify_receipt(prepared.manifest, receipt);
  reached(ProtectStep::Insert, prepared.twin_id);
  _local_insert(prepared.manifest, receipt, prepared.twin_path);
  return {std::move(prepared.twin_id), std::move(prepared.twin_path),
          std::move(prepared.manifest_path), std::move(prepared.fingerprint)};
}

// ---- Pending sync and cloud restore ---------------------------------------------------------

void Registry::ensure_refused_table() {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  // A side table: older versions that do not know it read the file as before.
  db_.exec(
      "CREATE TABLE IF NOT EXISTS refused_registrations (twin_id TEXT PRIMARY KEY, "
      "reason TEXT NOT NULL, refused_utc TEXT NOT NULL)");
}

std::optional<std::string> Registry::refused_reason(std::string_view twin_id) {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  SqliteStatement select =
      db_.prepare("SELECT reason FROM refused_registrations WHERE twin_id = ?");
  select.bind(1, twin_id);
  if (!select.step()) return std::nullopt;
  return select.column_text(0);
}

void Registry::mark_refused(std::string_view twin_id, std::string_view reason) {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  SqliteStatement insert = db_.prepare(
      "INSERT OR REPLACE INTO refused_registrations (twin_id, reason, refused_utc) "
      "VALUES (?, ?, ?)");
  insert.bind(1, twin_id).bind(2, reason).bind(3, utc_now());
  insert.run();
}

int Registry::sync_pending(Registration& client) { return sync_pending_report(client).registered; }

PendingSyncReport Registry::sync_pending_report(Registration& client) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(config_.twins_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("LM-") && name.ends_with(".manifest.json")) names.push_back(std::move(name));
  }
  if (ec) throw SystemError::from_errno(ec.value(), "list", config_.twins_dir);
  std::sort(names.begin(), names.end());
  if (!names.empty()) ensure_refused_table();

  PendingSyncReport report;
  for (const std::string& name : names) {
    std::optional<PendingSyncReport::Unregistered> pending;
    try {
      // The file name only selects; the Twin ID inside decides the row and the Twin file.
      const Json manifest = read_manifest_file(config_.twins_dir / name);
      if (!verify_manifest(manifest)) continue;
      const Json* twin_id = manifest.find("twin_id");
      if (!twin_id || !twin_id->is_string() || !is_twin_id_text(twin_id->as_string())) continue;
      if (_current_asset(twin_id->as_string())) continue;
      const Json* extension = manifest.find("twin_extension");
      if (!extension || !extension->is_string() || !is_twin_extension(extension->as_string())) {
        continue;
      }
      const fs::path twin_path = twin_file_path(twin_id->as_string(), extension->as_string());
      if (!fs::is_regular_file(twin_path, ec)) continue;
      // A Twin file changed since its manifest was signed is never registered.
      if (sha256_file(twin_path) != manifest.at("twin_sha256").as_string()) continue;

      // A pending Twin from here on: whatever happens, the report names it.
      const Json* source = manifest.find("source_name");
      pending = PendingSyncReport::Unregistered{
          twin_id->as_string(), source && source->is_string() ? source->as_string() : "", ""};
      // Refused for good before: sending the same manifest again only repeats the refusal.
      if (auto reason = refused_reason(pending->twin_id)) {
        pending->reason = std::move(*reason);
        report.refused.push_back(std::move(*pending));
        continue;
      }
      Json receipt;
      try {
        receipt = client.register_manifest(manifest);
      } catch (const CloudHTTPError& refusal) {
        if (refusal.status_code() != 409) throw;
        pending->reason = refusal.what();
        mark_refused(pending->twin_id, pending->reason);
        report.refused.push_back(std::move(*pending));
        continue;
      }
      client.verify_receipt(manifest, receipt);
      _local_insert(manifest, receipt, twin_path);
      ++report.registered;
    } catch (const Error& error) {
      // Unreadable, malformed, unreachable, refused or not insertable: it stays pending and
      // the remaining ones are still tried. Files that are not pending Twins are not reported.
      if (pending) {
        pending->reason = error.what();
        report.failed.push_back(std::move(*pending));
      }
    }
  }
  return report;
}

int Registry::restore_from_cloud(Registration& client) {
  return restore_from_cloud_report(client).restored;
}

RestoreReport Registry::restore_from_cloud_report(Registration& client) {
  const std::vector<Json> items = client.recover();  // every receipt already checked once
  RestoreReport report;
  for (const Json& item : items) {
    const Json& manifest = item.at("manifest");
    const Json& receipt = item.at("receipt");
    const Json* value = manifest.find("twin_id");
    const std::string twin_id = value && value->is_string() ? value->as_string() : std::string();
    const Json* extension = manifest.find("twin_extension");
    bool checked = is_twin_id_text(twin_id) && verify_manifest(manifest);
    if (checked) {
      try {
        client.verify_receipt(manifest, receipt);
      } catch (const CloudError&) {
        checked = false;
      }
    }
    if (checked && _current_asset(twin_id)) continue;  // already here: neither restored nor skipped
    if (!checked || !extension || !extension->is_string() ||
        !is_twin_extension(extension->as_string())) {
      // One record that cannot be checked does not keep the later ones out.
      ++report.skipped;
      continue;
    }
    // The Twin file is neither required nor recreated; the manifest file is written if missing.
    _local_insert(manifest, receipt, twin_file_path(twin_id, extension->as_string()));
    ++report.restored;
  }
  return report;
}

}  // namespace lumitra
