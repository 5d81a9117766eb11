// Paged listings against the plain one: over many generated registries (equal times, names
// differing in case, LIKE's own characters in names, legacy tables beside the current one,
// values that are not texts), every order, filter and page of the paged listing equals what
// list_assets gives once it is filtered and ordered by the same rule in plain C++.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/registry/registry.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using Order = Registry::ListingOrder;
using test::TempDir;

// Changes only the bytes A to Z, so each byte of a UTF-8 letter stays as it is: "Ü" and "ü" remain
// different, and the filter "ünï" does not find "Ünïcode.jpg".
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct Plain {
  std::string twin_id, source_name, created_utc, media_type;
  bool registered = false;
  bool legacy = false;
  int written = 0;  // place in its table's insertion order (the tests' own column)
};

// Leaves out `written`, which only serves the ordering, and asks for `found`, so a row marked as
// gone never equals an expected one.
bool operator==(const Plain& a, const Registry::ListingRow& b) {
  return a.twin_id == b.twin_id && a.source_name == b.source_name &&
         a.created_utc == b.created_utc && a.media_type == b.media_type &&
         a.registered == b.registered && a.legacy == b.legacy && b.found;
}

std::ostream& operator<<(std::ostream& out, const Plain& p) {
  return out << p.twin_id << " '" << p.source_name << "' " << p.created_utc << " "
             << p.media_type << (p.registered ? " registered" : "") << (p.legacy ? " legacy" : "");
}

// The rows the paged listing must give: list_assets, filtered, then ordered by the rule the
// listing states (newest first with the later-written row first among equal times).
std::vector<Plain> plain_listing(Registry& registry, Order order, const std::string& filter) {
  std::vector<Plain> rows;
  for (const AssetView& view : registry.list_assets()) {
    Plain p;
    p.twin_id = view.twin_id;
    p.source_name = view.source_name;
    p.created_utc = view.created_utc;
    p.media_type = view.media_type;
    p.legacy = view.legacy;
    // A legacy row never counts as registered; a current one does as soon as its receipt is not
    // empty.
    p.registered = !p.legacy && !view.receipt_json.empty();
    // Both tables must carry the `written` column, as `at` throws when the view lacks it.
    p.written = static_cast<int>(view.other_columns.at("written").as_int64());
    const std::string needle = ascii_lower(filter);
    // A plain substring search in the name or the Twin ID, so "%" and "_" stand for themselves
    // here: "%" finds "50%_off.png" and not every row. An empty filter keeps all rows.
    if (!filter.empty() && ascii_lower(p.source_name).find(needle) == std::string::npos &&
        ascii_lower(p.twin_id).find(needle) == std::string::npos) {
      continue;
    }
    rows.push_back(std::move(p));
  }
  // Times are compared as text, which for these ISO strings is also their order in time; the empty
  // time comes last. At equal times the current table goes before the legacy one, then the higher
  // `written` first. `written` does not repeat within a table, so no two rows tie and std::sort
  // has one possible result.
  const auto newest = [](const Plain& a, const Plain& b) {
    if (a.created_utc != b.created_utc) return a.created_utc > b.created_utc;
    if (a.legacy != b.legacy) return !a.legacy;
    return a.written > b.written;
  };
  std::sort(rows.begin(), rows.end(), newest);
  // Reversing turns the tie rules round as well: among equal times, legacy rows now come first and
  // the earlier-written row leads.
  if (order == Order::OldestFirst) std::reverse(rows.begin(), rows.end());
  if (order == Order::NameAscending || order == Order::NameDescending) {
    // The rows are still in newest-first order here, and the stable sort keeps it for rows that
    // share both name and Twin ID, such as one in each table. The reversal for descending names
    // flips those pairs too.
    std::stable_sort(rows.begin(), rows.end(), [](const Plain& a, const Plain& b) {
      const std::string x = ascii_lower(a.source_name);
      const std::string y = ascii_lower(b.source_name);
      if (x != y) return x < y;
      return a.twin_id < b.twin_id;
    });
    if (order == Order::NameDescending) std::reverse(rows.begin(), rows.end());
  }
  return rows;
}

const std::vector<std::string> kNames = {
    "Holiday.jpg", "holiday.JPG", "HOLIDAY.png", "50%_off.png", "a\\b.jpg", "under_score.webp",
    "",            "Ünïcode.jpg", "clip.mp4",    "zebra.jpeg", "apple.JPG",  "Apple.jpg"};
// The first time is listed twice, so two draws in six give it and ties are common.
const std::vector<std::string> kTimes = {"2025-01-01T10:00:00Z", "2025-01-01T10:00:00Z",
                                         "2025-03-05T08:30:00Z", "2024-12-31T23:59:59Z",
                                         "2026-07-01T00:00:00Z", ""};
// "lm-0" and "LM-" can match only through the Twin ID, "zzz" matches nothing, and "%", "_" and the
// backslash must be taken literally.
const std::vector<std::string> kFilters = {"",     "holiday", "HOLIDAY", "%",    "_",  "\\",
                                           "lm-0", "JPG",     "zzz",     "ünï", "50%", "LM-"};

// "LM-" and 20 upper-case hex digits padded with zeros: 10 gives "LM-0000000000000000000A". That
// is 23 characters, which fit the buffer with their terminator.
std::string twin_id(int n) {
  char id[32];
  std::snprintf(id, sizeof id, "LM-%020X", n);
  return id;
}

void fill_randomly(Registry& registry, std::mt19937& random) {
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[random() % from.size()];
  };
  // From 0 to 39 rows, so an empty current table can occur too.
  const int current_rows = static_cast<int>(random() % 40);
  SqliteConnection& db = registry.db();
  // Every column reaches the views: this one tells the plain listing the order of writing.
  db.exec("ALTER TABLE " + std::string(registry.current_table()) + " ADD COLUMN written INTEGER");
  // Prepared after the column is added, because SQLite looks up column names when it prepares a
  // statement.
  SqliteStatement insert =
      db.prepare("INSERT INTO " + std::string(registry.current_table()) +
                 " (twin_id, source_name, commitment, fingerprint_json, manifest_path, "
                 "twin_path, created_utc, media_type, receipt_json, written) VALUES (?, ?, 'c', "
                 "'{}', 'm.json', ?, ?, ?, ?, ?)");
  for (int i = 0; i < current_rows; ++i) {
    const std::string name = pick(kNames);
    // Only 60 numbers for up to 39 rows, so repeated IDs are likely; the occasional "x" makes IDs
    // of a different length.
    insert.bind(1, twin_id(static_cast<int>(random() % 60)) + (random() % 7 == 0 ? "x" : ""));
    insert.bind(2, name);
    insert.bind(3, "/twins/" + name);
    if (random() % 15 == 0) {
      insert.bind(4, std::int64_t{20250101});  // stored as text by the column's affinity
    } else if (random() % 20 == 0) {
      // Text affinity turns numbers into text but leaves blobs alone, so this row keeps a time
      // that is not text.
      insert.bind_blob(4, ByteView(reinterpret_cast<const std::uint8_t*>("\x01"), 1));
    } else {
      insert.bind(4, pick(kTimes));
    }
    insert.bind(5, random() % 5 == 0 ? "other" : (random() % 2 ? "image" : "video"));
    insert.bind(6, random() % 4 == 0 ? "" : "{\"r\": 1}");
    // A refused row leaves a gap in these numbers, which does no harm: only their order matters.
    insert.bind(7, i);
    try {
      insert.run();
    } catch (const Error&) {
      // A repeated Twin ID: the primary key refuses it, as it would any writer's.
    }
    // Needed after a refused insert as well, since SQLite takes no new bindings on a statement
    // that was stepped and not reset.
    insert.reset();
  }
}

// The fixed seed makes every run build the same registries, so the round named in a failure can be
// repeated.
TEST(RegistryListing, EqualsThePlainListingForEveryOrderFilterAndPage) {
  std::mt19937 random(20261215);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir tmp;
    const Config cfg = config_for_data_dir(tmp.path() / "data", "http://127.0.0.1:9", "");
    const bool legacy = round % 3 == 1;
    if (legacy) {
      // An older table the current schema cannot use: read beside the current one.
      fs::create_directories(cfg.db_path.parent_path());
      SqliteConnection db(cfg.db_path);
      // `written` is part of this table from the start because fill_randomly adds it to the
      // current table only. There is no primary key, so Twin IDs may repeat or be null.
      db.exec("CREATE TABLE assets (twin_id TEXT, source_name TEXT, created_utc TEXT, "
              "extra TEXT NOT NULL, written INTEGER)");
      SqliteStatement insert = db.prepare("INSERT INTO assets VALUES (?, ?, ?, 'x', ?)");
      const int legacy_rows = static_cast<int>(random() % 12);
      for (int i = 0; i < legacy_rows; ++i) {
        if (random() % 6 == 0) {
          insert.bind_null(1);
        } else {
          insert.bind(1, twin_id(static_cast<int>(random() % 60)));
        }
        insert.bind(2, kNames[random() % kNames.size()]);
        insert.bind(3, kTimes[random() % kTimes.size()]);
        insert.bind(4, i);
        insert.run();
        insert.reset();
      }
    }
    // Opened after the block above has closed its own connection, so the older table is already in
    // the file when the registry first sees it.
    Registry registry(cfg);
    ASSERT_EQ(registry.has_legacy_table(), legacy);
    fill_randomly(registry, random);

    for (Order order : {Order::NewestFirst, Order::OldestFirst, Order::NameAscending,
                        Order::NameDescending}) {
      for (const std::string& filter : kFilters) {
        SCOPED_TRACE("order " + std::to_string(static_cast<int>(order)) + " filter '" + filter +
                     "'");
        const std::vector<Plain> expected = plain_listing(registry, order, filter);
        const std::vector<Registry::ListingKey> keys = registry.listing_keys(order, filter);
        // Checked before any row is compared, as the loops below index `expected` by the position
        // of a key.
        ASSERT_EQ(keys.size(), expected.size());
        const std::vector<Registry::ListingRow> all = registry.listing_rows(keys, 0, keys.size());
        ASSERT_EQ(all.size(), expected.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
          ASSERT_TRUE(expected[i] == all[i]) << "row " << i << ": expected " << expected[i]
                                             << ", listed " << all[i].twin_id << " '"
                                             << all[i].source_name << "' " << all[i].created_utc;
        }
        // Pages: any window gives the same rows as the whole, clipped at the end.
        const std::size_t first = keys.empty() ? 0 : random() % (keys.size() + 2);
        // From 0 to 8 rows, so empty pages are asked for too, and the start may lie at the end of
        // the keys or one beyond it.
        const std::size_t count = random() % 9;
        const auto page = registry.listing_rows(keys, first, count);
        // The start is tested first because the subtraction is unsigned and would wrap. With 10
        // keys, start 7 and count 8 give 3 rows; start 11 gives none.
        const std::size_t expected_count =
            first >= keys.size() ? 0 : std::min(count, keys.size() - first);
        ASSERT_EQ(page.size(), expected_count);
        for (std::size_t i = 0; i < page.size(); ++i) {
          EXPECT_TRUE(expected[first + i] == page[i]);
        }
      }
    }
  }
}

TEST(RegistryListing, RowsGoneSinceTheKeysWereReadAreMarkedNotFound) {
  TempDir tmp;
  Registry registry(config_for_data_dir(tmp.path() / "data", "http://127.0.0.1:9", ""));
  // LM-2 has the later time, so its key comes first, and the empty receipt is its alone.
  registry.db().exec(
      "INSERT INTO assets VALUES ('LM-1', 'a.jpg', 'c', '{}', 'm', 't', '2025-01-01T00:00:00Z', "
      "'image', '{}'), ('LM-2', 'b.jpg', 'c', '{}', 'm', 't', '2025-01-02T00:00:00Z', 'image', "
      "'')");
  const auto keys = registry.listing_keys(Order::NewestFirst);
  ASSERT_EQ(keys.size(), 2u);
  // Deleted between reading the keys and reading the rows, as another writer could do while
  // someone pages through a listing.
  registry.db().exec("DELETE FROM assets WHERE twin_id = 'LM-2'");
  const auto rows = registry.listing_rows(keys, 0, 2);
  // The lost row keeps its place, so row i still belongs to key i.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].found);
  EXPECT_TRUE(rows[1].found);
  EXPECT_EQ(rows[1].twin_id, "LM-1");
  EXPECT_TRUE(rows[1].registered);
}

TEST(RegistryListing, ClosedRegistryFailsWithADatabaseError) {
  TempDir tmp;
  Registry registry(config_for_data_dir(tmp.path() / "data", "http://127.0.0.1:9", ""));
  // After closing, asking for keys must throw rather than return an empty list, which would look
  // like an empty registry.
  registry.close();
  EXPECT_THROW(registry.listing_keys(Order::NewestFirst), DatabaseError);
}

}  // namespace
}  // namespace lumitra
