// Lists of Twins read a page at a time: the order and the filter are worked out by the
// database over a small index, so that a list of 100,000 Twins knows its length and its order
// without reading (or building a view of) every row, and a page of rows costs a few lookups.

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/foundation/errors.hpp"
#include "core/registry/registry.hpp"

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

// What a row is ordered by: its part, rowid, time, name and Twin ID as the views read them.
struct Entry {
  std::int64_t rowid;
  bool legacy;
  std::string created;
  std::string name;
  std::string twin_id;
};

// SQLite's NOCASE collation: ASCII letters folded, every other byte compared as it is.
int compare_nocase(const std::string& a, const std::string& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t k = 0; k < n; ++k) {
    unsigned char x = static_cast<unsigned char>(a[k]);
    unsigned char y = static_cast<unsigned char>(b[k]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Newest first: time descending, current rows before legacy ones, the later-written first.
bool newer(const Entry& a, const Entry& b) {
  if (const int c = a.created.compare(b.created); c != 0) return c > 0;
  if (a.legacy != b.legacy) return !a.legacy;
  return a.rowid > b.rowid;
}

// Sorted here rather than by the database: its sorter takes several times as long for the
// same 100,000 keys.
void sort_entries(std::vector<Entry>& entries, Registry::ListingOrder order) {
  using Order = Registry::ListingOrder;
  switch (order) {
    case Order::NewestFirst:
      std::sort(entries.begin(), entries.end(), newer);
      return;
    case Order::OldestFirst:
      std::sort(entries.begin(), entries.end(),
                [](const Entry& a, const Entry& b) { return newer(b, a); });
      return;
    case Order::NameAscending:
    case Order::NameDescending: {
      const auto by_name = [](const Entry& a, const Entry& b) {
        if (const int c = compare_nocase(a.name, b.name); c != 0) return c < 0;
        if (const int c = a.twin_id.compare(b.twin_id); c != 0) return c < 0;
        return newer(a, b);
      };
      if (order == Order::NameAscending) {
        std::sort(entries.begin(), entries.end(), by_name);
      } else {
        std::sort(entries.begin(), entries.end(),
                  [&](const Entry& a, const Entry& b) { return by_name(b, a); });
      }
      return;
    }
  }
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
  const bool by_name =
      order == ListingOrder::NameAscending || order == ListingOrder::NameDescending;
  SqliteStatement statement = db_.prepare(sql);
  if (filtered) statement.bind(1, like_pattern(filter));
  std::vector<Entry> entries;
  while (statement.step()) {
    Entry entry{statement.column_int64(0), statement.column_int64(1) != 0,
                statement.column_text(2), {}, {}};
    if (by_name) {
      entry.name = statement.column_text(3);
      entry.twin_id = statement.column_text(4);
    }
    entries.push_back(std::move(entry));
  }
  sort_entries(entries, order);
  std::vector<ListingKey> keys;
  keys.reserve(entries.size());
  for (const Entry& entry : entries) keys.push_back({entry.rowid, entry.legacy});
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
      row.twin_id = view.twin_id;
      row.source_name = view.source_name;
      row.twin_path = view.twin_path;
      row.manifest_path = view.manifest_path;
      row.created_utc = view.created_utc;
      row.media_type = view.media_type;
      row.registered = !row.legacy && !view.receipt_json.empty();
      row.found = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace lumitra
