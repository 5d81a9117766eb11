// Lists of Twins read a page at a time: the order and the filter are worked out by the
// database over a small index, so that a list of 100,000 Twins knows its length and its order
// without reading (or building a view of) every row, and a page of rows costs a few lookups.

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/errors.hpp"
#include "core/registry.hpp"

namespace lumitra {

namespace {

constexpr std::string_view kLegacyTable = "assets";

std::vector<std::string> column_names(SqliteConnection& db, std::string_view table) {
  SqliteStatement statement = db.prepare("SELECT name FROM pragma_table_info(?)");
  statement.bind(1, table);
  std::vector<std::string> names;
  while (statement.step()) names.push_back(statement.column_text(0));
  return names;
}

bool has(const std::vector<std::string>& columns, std::string_view name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

// A column as the asset view reads it: its text, or "" for any other value or when the table
// has no such column.
std::string text_of(const std::vector<std::string>& columns, std::string_view name) {
  if (!has(columns, name)) return "''";
  const std::string column(name);
  return "CASE WHEN typeof(" + column + ") = 'text' THEN " + column + " ELSE '' END";
}

// `filter` as a LIKE pattern that matches it anywhere, its own % _ and \ taken literally.
std::string like_pattern(std::string_view filter) {
  std::string pattern = "%";
  for (char c : filter) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

// One table's part of a listing: rowid, part, time, name and Twin ID of each row.
std::string part_sql(std::string_view table, const std::vector<std::string>& columns, int part,
                     const std::string& extra_where, bool filtered) {
  std::string sql = "SELECT rowid AS r, " + std::to_string(part) + " AS l, " +
                    text_of(columns, "created_utc") + " AS c, " +
                    text_of(columns, "source_name") + " AS n, " + text_of(columns, "twin_id") +
                    " AS i FROM " + std::string(table);
  std::string where = extra_where;
  if (filtered) {
    if (!where.empty()) where += " AND ";
    where += "(n LIKE ?1 ESCAPE '\\' OR i LIKE ?1 ESCAPE '\\')";
  }
  if (!where.empty()) sql += " WHERE " + where;
  return sql;
}

const char* order_sql(Registry::ListingOrder order) {
  switch (order) {
    case Registry::ListingOrder::NewestFirst:
      return "c DESC, l ASC, r DESC";
    case Registry::ListingOrder::OldestFirst:
      return "c ASC, l DESC, r ASC";
    case Registry::ListingOrder::NameAscending:
      return "n COLLATE NOCASE ASC, i ASC, c DESC, l ASC, r DESC";
    case Registry::ListingOrder::NameDescending:
      return "n COLLATE NOCASE DESC, i DESC, c ASC, l DESC, r ASC";
  }
  return "c DESC, l ASC, r DESC";
}

// The index a listing reads instead of the table: it holds every column the order and the
// filter look at, so neither touches the rows (each several kilobytes of evidence). Made once;
// a database that cannot take it (read-only, busy for too long) is simply listed without it.
void ensure_listing_index(SqliteConnection& db, std::string_view table) {
  const std::string name = std::string(table) + "_listing";
  SqliteStatement exists =
      db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
  exists.bind(1, name);
  if (exists.step()) return;
  try {
    db.exec("CREATE INDEX IF NOT EXISTS " + name + " ON " + std::string(table) +
            " (created_utc, source_name, twin_id)");
  } catch (const DatabaseError&) {
    // Only slower without it.
  }
}

}  // namespace

std::vector<Registry::ListingKey> Registry::listing_keys(ListingOrder order,
                                                         std::string_view filter) {
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();
  const std::string_view current = current_table();
  ensure_listing_index(db_, current);
  const bool filtered = !filter.empty();
  std::string sql = part_sql(current, column_names(db_, current), 0, "", filtered);
  if (legacy_) {
    // Legacy rows whose Twin ID no current row has, as list_assets adds them.
    const std::vector<std::string> columns = column_names(db_, kLegacyTable);
    std::string unseen;
    if (has(columns, "twin_id")) {
      unseen = "(twin_id IS NULL OR twin_id NOT IN (SELECT twin_id FROM " +
               std::string(current) + " WHERE twin_id IS NOT NULL))";
    }
    sql += " UNION ALL " + part_sql(kLegacyTable, columns, 1, unseen, filtered);
  }
  sql += " ORDER BY ";
  sql += order_sql(order);
  SqliteStatement statement = db_.prepare(sql);
  if (filtered) statement.bind(1, like_pattern(filter));
  std::vector<ListingKey> keys;
  while (statement.step()) {
    keys.push_back({statement.column_int64(0), statement.column_int64(1) != 0});
  }
  return keys;
}

std::vector<Registry::ListingRow> Registry::listing_rows(const std::vector<ListingKey>& keys,
                                                         std::size_t first, std::size_t count) {
  std::vector<ListingRow> rows;
  if (first >= keys.size()) return rows;
  const std::size_t end = first + std::min(count, keys.size() - first);
  std::shared_lock life(lifetime_);
  auto guard = db_.lock();

  // Each table's rows of the page, by rowid, in as few statements as the binding limit allows.
  std::unordered_map<std::int64_t, AssetView> found[2];
  constexpr std::size_t kPerStatement = 500;
  for (int part = 0; part < 2; ++part) {
    std::vector<std::int64_t> wanted;
    for (std::size_t k = first; k < end; ++k) {
      if (keys[k].legacy == (part == 1)) wanted.push_back(keys[k].rowid);
    }
    for (std::size_t at = 0; at < wanted.size(); at += kPerStatement) {
      const std::size_t n = std::min(kPerStatement, wanted.size() - at);
      std::string sql =
          part == 0 ? "SELECT rowid AS _listing_rowid, twin_id, source_name, manifest_path, "
                      "twin_path, created_utc, media_type, receipt_json FROM " +
                          std::string(current_table())
                    : "SELECT rowid AS _listing_rowid, * FROM " + std::string(kLegacyTable);
      sql += " WHERE rowid IN (";
      for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
      sql += ")";
      SqliteStatement statement = db_.prepare(sql);
      for (std::size_t i = 0; i < n; ++i) {
        statement.bind(static_cast<int>(i + 1), wanted[at + i]);
      }
      while (statement.step()) {
        const std::int64_t rowid = statement.column_int64(0);
        found[part].emplace(rowid, _asset_view(statement.row(), part == 1));
      }
    }
  }

  rows.reserve(end - first);
  for (std::size_t k = first; k < end; ++k) {
    ListingRow row;
    row.legacy = keys[k].legacy;
    auto& table = found[keys[k].legacy ? 1 : 0];
    if (auto it = table.find(keys[k].rowid); it != table.end()) {
      const AssetView& view = it->second;
      const auto text = [&](std::string_view name) { return view.at(name).as_string(); };
      row.twin_id = text("twin_id");
      row.source_name = text("source_name");
      row.twin_path = text("twin_path");
      row.manifest_path = text("manifest_path");
      row.created_utc = text("created_utc");
      row.media_type = text("media_type");
      row.registered = !row.legacy && !text("receipt_json").empty();
      row.found = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace lumitra
