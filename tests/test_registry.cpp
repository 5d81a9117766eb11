/*
 * Checks the SQLite-backed asset registry against real files: a typical test makes a temporary
 * data directory, may prepare the database with raw SQL, opens a Registry on it and then looks at
 * tables, returned views and files on disk. A legacy table is created before the Registry opens,
 * because opening settles which table receives new rows. Rows enter through _local_insert, fed by
 * make_manifest and make_receipt, and come back as AssetView records through get_asset,
 * list_assets and the searchable lists. The later tests cover closing, the key file, reading the
 * side table in parts, and use from two threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "core/foundation/bytes.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/foundation/text.hpp"
#include "core/media/image.hpp"
#include "core/registry/registry.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The "data" directory is not created here. raw_sql and some tests make it themselves, the
// Registry makes it otherwise, and one test puts a plain file in its place.
Config data_config(const TempDir& tmp) {
  return config_for_data_dir(tmp.path() / "data", "http://127.0.0.1:9", "");
}

// Runs raw SQL on the database file with a connection of the test's own.
void raw_sql(const fs::path& db_path, const std::string& sql) {
  // SQLite creates a missing database file but not the directory around it, and tests call this
  // before any Registry has made the data directory.
  fs::create_directories(db_path.parent_path());
  // The connection is local, so it is closed before the caller opens a Registry or reads the file.
  // In WAL mode the last close also folds the log back into the main file.
  SqliteConnection db(db_path);
  db.exec(sql);
}

// Returns the permission bits, or -1 when stat fails. No real mode equals -1, so a missing path
// fails a comparison with 0700 instead of passing by chance.
int mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // The mask drops the file type: a directory's 040700 becomes 0700, while setuid, setgid and
  // sticky bits stay visible.
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> column_names(SqliteConnection& db, const std::string& table) {
  SqliteStatement statement = db.prepare("SELECT name FROM pragma_table_info(?)");
  statement.bind(1, table);
  std::vector<std::string> names;
  while (statement.step()) names.push_back(statement.column_text(0));
  return names;
}

// A table name cannot be a bound parameter, so it is joined into the SQL; callers pass fixed
// names. COUNT(*) yields an integer even for an empty table, so the std::get holds.
std::int64_t rows_in(SqliteConnection& db, const std::string& table) {
  return std::get<std::int64_t>(db.query_value("SELECT COUNT(*) FROM " + table));
}

// The schema text and every row of a table, to show that nothing changed.
std::string dump_table(const fs::path& db_path, const std::string& table) {
  SqliteConnection db(db_path);
  // sqlite_master keeps the text of the CREATE statement, so an altered definition shows up in the
  // result even when the rows are the same.
  std::string out = std::get<std::string>(db.query_value(
      "SELECT sql FROM sqlite_master WHERE name = '" + table + "'"));
  SqliteStatement rows = db.prepare("SELECT * FROM " + table);
  while (rows.step()) {
    out += "\n";
    // The separator after each value keeps the rows ("a", "b") and ("ab", "") apart, which plain
    // joining would not.
    for (int i = 0; i < rows.column_count(); ++i) out += rows.column_text(i) + "|";
  }
  return out;
}

// The registry takes created_utc as plain text, so tests pass short forms such as "2025", or an
// empty string, where only storage or order matters.
Json make_manifest(const std::string& twin_id, const std::string& created_utc,
                   const std::string& media_type = "image") {
  JsonObject fingerprint{{"phash", "ff00"}, {"dhash", "00ff"}, {"width", 64}};
  return JsonObject{{"format", "Lumitra"},
                    {"version", 4},
                    {"twin_id", twin_id},
                    {"asset_commitment", std::string(64, 'a')},
                    {"fingerprint", fingerprint},
                    {"created_utc", created_utc},
                    {"media_type", media_type},
                    {"source_name", "holiday.png"},
                    {"signature", "sig"}};
}

// The serial tells two receipts for the same Twin apart. The members are deliberately not in
// alphabetical order here, so the stored form shows whether they were sorted.
Json make_receipt(const std::string& twin_id, int serial = 1) {
  return JsonObject{{"twin_id", twin_id}, {"serial", serial}, {"account_id", "acct"}};
}

// Keeps the order of the views, so comparing the result checks the sorting as well as which Twins
// are present.
std::vector<std::string> ids_of(const std::vector<AssetView>& views) {
  std::vector<std::string> ids;
  for (const auto& v : views) ids.push_back(v.twin_id);
  return ids;
}

// ---- Opening ------------------------------------------------------------------------------

TEST(RegistryOpen, FreshDataDirectoryGetsPrivateDirectoriesAndCurrentTables) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  // Made in advance so that opening meets directories that already exist with other modes.
  // candidate_dir is left for the Registry to create.
  fs::create_directories(cfg.twins_dir);
  ::chmod(cfg.base_dir.c_str(), 0755);  // wider permissions are tightened at every opening
  ::chmod(cfg.twins_dir.c_str(), 0777);

  Registry registry(cfg);
  for (const fs::path& dir : {cfg.base_dir, cfg.twins_dir, cfg.candidate_dir}) {
    EXPECT_EQ(mode_of(dir), 0700) << dir;
  }
  EXPECT_FALSE(registry.has_legacy_table());
  EXPECT_EQ(registry.current_table(), "assets");
  SqliteConnection& db = registry.db();
  // The comparison includes the column order. Other tests insert rows with a bare VALUES list and
  // depend on that order.
  EXPECT_EQ(column_names(db, "assets"),
            std::vector<std::string>(std::begin(REGISTRY_REQUIRED_COLUMNS),
                                     std::end(REGISTRY_REQUIRED_COLUMNS)));
  EXPECT_EQ(column_names(db, "matches"),
            (std::vector<std::string>{"id", "twin_id", "platform", "domain", "page_url",
                                      "image_url", "public_author", "similarity", "status",
                                      "detected_utc"}));
  EXPECT_EQ(column_names(db, "device_state"), (std::vector<std::string>{"key", "value"}));
  // WAL mode is recorded in the database file, but the busy timeout belongs to one connection, so
  // both are read through the registry's own. The timeout is in milliseconds: 30000 is half a
  // minute.
  EXPECT_EQ(std::get<std::string>(db.query_value("PRAGMA journal_mode")), "wal");
  EXPECT_EQ(std::get<std::int64_t>(db.query_value("PRAGMA busy_timeout")), 30000);
  EXPECT_FALSE(db.in_transaction());
  // Holds only while nothing in the process has set another limit, which is why the test that
  // changes the limit puts the old value back.
  EXPECT_EQ(max_image_pixels(), DEFAULT_MAX_IMAGE_PIXELS);

  registry._local_insert(make_manifest("LM-1", "2025-01-01T00:00:00Z"),
                         make_receipt("LM-1"), cfg.twins_dir / "LM-1.jpg");
  std::vector<AssetView> views = registry.list_assets();
  ASSERT_EQ(views.size(), 1u);
  std::vector<std::string> keys;
  // Collected in iteration order, so the check below covers the sequence: the table's columns
  // first, the computed state last.
  for (const auto& [key, value] : views[0].to_json()) keys.push_back(key);
  std::vector<std::string> expected_keys(std::begin(REGISTRY_REQUIRED_COLUMNS),
                                         std::end(REGISTRY_REQUIRED_COLUMNS));
  expected_keys.push_back("compatibility_state");
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(views[0].compatibility_state(), "current");
  // The manifest path is built from the Twin ID: "LM-1" gives LM-1.manifest.json in twins_dir. The
  // Twin path is stored as it was passed in.
  EXPECT_EQ(views[0].manifest_path, (cfg.twins_dir / "LM-1.manifest.json").string());
  EXPECT_EQ(views[0].twin_path, (cfg.twins_dir / "LM-1.jpg").string());
  EXPECT_EQ(registry.count(), 1u);
}

TEST(RegistryOpen, ReopeningKeepsRows) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  {
    // The inner scope closes the first Registry before the second one opens the same file, so the
    // row must come from disk.
    Registry registry(cfg);
    registry._local_insert(make_manifest("LM-1", "2025-01-01T00:00:00Z"), make_receipt("LM-1"),
                           cfg.twins_dir / "LM-1.jpg");
  }
  // Opening leaves a pixel guard the process has set alone.
  const std::int64_t saved = max_image_pixels();
  // A value that opening would not pick by itself, so finding it again afterwards shows that the
  // constructor did not set the limit.
  set_max_image_pixels(1234);
  Registry again(cfg);
  EXPECT_EQ(max_image_pixels(), 1234);
  // Restored before the ASSERT below, which leaves the test at once on failure. The limit is
  // shared by the whole process and would carry over into later tests.
  set_max_image_pixels(saved);
  ASSERT_TRUE(again._current_asset("LM-1"));
  EXPECT_EQ(again._current_asset("LM-1")->created_utc, "2025-01-01T00:00:00Z");
}

// An "assets" table counts as current when it has the nine required names in their exact spelling
// and no extra column that a new row could not fill. An extra NOT NULL column without a default
// therefore makes it legacy, while one with a default, or a nullable one, does not.
TEST(RegistryOpen, LegacyDetectionFromAssetsColumns) {
  // Holds eight columns. receipt_json is the ninth, which the cases leave out, add, or add in
  // capitals.
  const std::string nine =
      "twin_id TEXT PRIMARY KEY, source_name TEXT NOT NULL, commitment TEXT NOT NULL, "
      "fingerprint_json TEXT NOT NULL, manifest_path TEXT NOT NULL, twin_path TEXT NOT NULL, "
      "created_utc TEXT NOT NULL, media_type TEXT NOT NULL";
  struct Case {
    const char* name;
    std::string columns;
    bool legacy;
  };
  const Case cases[] = {
      {"missing receipt_json", nine, true},
      {"extra NOT NULL without default", nine + ", receipt_json TEXT NOT NULL, owner TEXT NOT NULL",
       true},
      {"extra NOT NULL with default",
       nine + ", receipt_json TEXT NOT NULL, owner TEXT NOT NULL DEFAULT 'me'", false},
      {"extra nullable column", nine + ", receipt_json TEXT, note TEXT", false},
      {"required column differs in case", nine + ", RECEIPT_JSON TEXT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Config cfg = data_config(tmp);
    raw_sql(cfg.db_path, "CREATE TABLE assets (" + c.columns + ");");
    // Taken before the Registry opens, so that any change made by opening would show as well as
    // one made by the insert.
    const std::string before = dump_table(cfg.db_path, "assets");

    Registry registry(cfg);
    EXPECT_EQ(registry.has_legacy_table(), c.legacy);
    // A legacy table is kept for reading only; new rows then go to a separate assets_v4 beside it.
    EXPECT_EQ(registry.current_table(), c.legacy ? "assets_v4" : "assets");
    registry._local_insert(make_manifest("LM-1", "2025-01-01T00:00:00Z"), make_receipt("LM-1"),
                           cfg.twins_dir / "LM-1.jpg");
    ASSERT_TRUE(registry._current_asset("LM-1"));
    if (c.legacy) {
      // The new row must have gone to assets_v4 and not into the legacy table, which the case
      // created empty.
      EXPECT_EQ(rows_in(registry.db(), "assets"), 0);
      EXPECT_EQ(dump_table(cfg.db_path, "assets"), before);  // never altered
    }
    // The insert gives no owner, so SQLite fills in the default 'me'. The view then carries the
    // column under other_columns, since it is not one of the registry's own.
    if (std::string(c.name) == "extra NOT NULL with default") {
      // passed through the view
      EXPECT_EQ(registry.get_asset("LM-1")->other_columns.at("owner").as_string(), "me");
    }
  }
}

// Neither table can take a new row here: "assets" is legacy and the existing assets_v4 has only
// two of the nine columns. Opening must refuse rather than repair or replace anything, because the
// old rows may be the only copy.
TEST(RegistryOpen, LegacyAssetsBesideIncompatibleV4IsRefusedAndFileUntouched) {
  // Both journal modes matter because the mode is recorded in the file header. For the DELETE file
  // the byte comparison also shows that the refusal leaves no switch to WAL behind.
  for (const char* journal : {"DELETE", "WAL"}) {
    SCOPED_TRACE(journal);
    TempDir tmp;
    Config cfg = data_config(tmp);
    raw_sql(cfg.db_path, std::string("PRAGMA journal_mode=") + journal +
                             ";"
                             "CREATE TABLE assets (twin_id TEXT, source_name TEXT);"
                             "INSERT INTO assets VALUES ('LM-OLD', 'old.png');"
                             "CREATE TABLE assets_v4 (twin_id TEXT PRIMARY KEY, commitment TEXT);");
    // raw_sql has closed its connection by now, so the main file holds all the data and can be
    // compared byte for byte.
    const std::string before = read_file(cfg.db_path);

    try {
      // When a constructor throws, the destructor of the object does not run. The connection has
      // to be released by the members already built or by the constructor itself, and the checks
      // after the catch look for that.
      Registry registry(cfg);
      ADD_FAILURE() << "opened";
    } catch (const InvalidInput& e) {
      EXPECT_STREQ(e.what(),
                   "The V4 registry cache has an incompatible schema. Preserve the database and "
                   "contact support; do not delete it.");
    }
    EXPECT_EQ(read_file(cfg.db_path), before);
    // The connection is gone: nothing keeps a journal or shared-memory file open.
    EXPECT_FALSE(fs::exists(cfg.db_path.string() + "-wal"));
    EXPECT_FALSE(fs::exists(cfg.db_path.string() + "-shm"));
    SqliteConnection other(cfg.db_path);
    // Starting this transaction would fail if the refused Registry still held a write lock. The
    // ROLLBACK ends it without a change.
    other.exec("BEGIN EXCLUSIVE; ROLLBACK;");
  }
}

// The content has to be non-empty, because SQLite takes an empty file as a new database. 8192
// bytes of 'x' are long enough for a header but do not begin with SQLite's signature, so reading
// them fails.
TEST(RegistryOpen, FileThatIsNotADatabaseIsLeftAlone) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  fs::create_directories(cfg.base_dir);
  const std::string content(8192, 'x');
  write_file(cfg.db_path, content);
  try {
    Registry registry(cfg);
    ADD_FAILURE() << "opened";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(cfg.db_path), content);
  EXPECT_FALSE(fs::exists(cfg.db_path.string() + "-wal"));
}

// The plain file occupies the path of the data directory, so no directory can be made there. The
// error arises before there is a database and is therefore a SystemError, not a DatabaseError.
TEST(RegistryOpen, DataDirectoryBlockedByAFileIsASystemError) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  write_file(cfg.base_dir, "not a directory");
  EXPECT_THROW(Registry registry(cfg), SystemError);
}

// ---- Views and listing --------------------------------------------------------------------

// A legacy table (no receipt_json) whose rows the test writes with raw SQL.
constexpr const char* kLegacyTable =
    "CREATE TABLE assets (twin_id, source_name, commitment, fingerprint_json, manifest_path, "
    "twin_path, created_utc, media_type, extra_note);";

// Expects nine values in the column order of kLegacyTable; a parameter left unbound would be
// stored as NULL. The columns have no declared type, so SQLite stores each value with the kind it
// was bound with, and an integer path stays an integer.
void add_legacy_row(const fs::path& db_path, const std::vector<SqliteValue>& values) {
  SqliteConnection db(db_path);
  SqliteStatement insert = db.prepare("INSERT INTO assets VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // SQLite numbers its parameters from 1, the vector from 0.
  for (std::size_t i = 0; i < values.size(); ++i) insert.bind(static_cast<int>(i + 1), values[i]);
  insert.run();
}

// A stored media_type is kept only if it is exactly the text "image" or "video". Otherwise the
// extension of the last path component decides, in any letter case, taken from twin_path or, when
// that is empty or not text, from source_name. Thus "archive.tar.gz" is judged by ".gz" alone and
// is unknown, and "photo.jpeg" wins over the name "movie.avi".
TEST(RegistryView, MediaTypeInferredFromPathOrName) {
  // The inputs are SqliteValue and not strings, so that a case can hold NULL, an integer or a
  // blob.
  struct Case {
    SqliteValue media_type;
    SqliteValue twin_path;
    SqliteValue source_name;
    const char* expected;
  };
  const SqliteValue null = SqliteNull{};
  const std::vector<Case> cases = {
      {null, std::string("C:\\Users\\me\\twins\\LM-1.MOV"), null, "video"},
      {null, std::string(""), std::string(""), "unknown"},
      {null, null, null, "unknown"},
      {std::string("audio"), std::string("/data/twins/a.JPG"), null, "image"},
      {null, std::string(""), std::string("clip.WebM"), "video"},
      {null, std::int64_t{7}, std::string("scan.tiff"), "image"},  // non-text path counts as ""
      {std::string("image"), std::string("x.mp4"), null, "image"},  // a valid value is kept
      {std::string("VIDEO"), std::string("x.png"), null, "image"},  // only exact words are kept
      {Bytes{'v', 'i', 'd', 'e', 'o'}, std::string("x.bmp"), null, "image"},
      {null, std::string("twins/.mov"), null, "unknown"},  // a leading dot is no extension
      {null, std::string("dir.mp4/file"), null, "unknown"},
      {null, std::string("a\\b.c/d.Mkv"), null, "video"},
      {null, std::string("archive.tar.gz"), null, "unknown"},
      {null, std::string("photo.jpeg"), std::string("movie.avi"), "image"},
  };
  TempDir tmp;
  Config cfg = data_config(tmp);
  raw_sql(cfg.db_path, kLegacyTable);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The position in the table becomes the Twin ID, which is how the loop after opening finds the
    // row for each case again.
    add_legacy_row(cfg.db_path, {std::string("LM-") + std::to_string(i), cases[i].source_name,
                                 std::string("c"), std::string("{}"), std::string("m"),
                                 cases[i].twin_path, std::string("2024"), cases[i].media_type,
                                 null});
  }
  Registry registry(cfg);
  ASSERT_TRUE(registry.has_legacy_table());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto view = registry.get_asset("LM-" + std::to_string(i));
    ASSERT_TRUE(view) << i;
    EXPECT_EQ(view->media_type, cases[i].expected) << "case " << i;
    EXPECT_EQ(view->compatibility_state(), "legacy");
  }
}

// _asset_view needs no open Registry, so the row is built by hand with its columns out of the
// usual order and four registry columns missing.
TEST(RegistryView, NormalisesNonTextValuesAndPassesLegacyColumnsThrough) {
  const SqliteRow row = {
      {"twin_id", Bytes{0x01, 0x02}},
      {"extra_note", std::int64_t{42}},
      {"source_name", std::string("bad \xFF byte")},
      {"commitment", 1.5},
      {"fingerprint_json", SqliteNull{}},
      {"created_utc", std::int64_t{2024}},
      {"blob_column", Bytes{0xAB, 0xCD}},
  };
  AssetView view = Registry::_asset_view(row, true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.to_json()) keys.push_back(key);
  // Row columns in row order, then the registry members the row lacked, then the state.
  EXPECT_EQ(keys, (std::vector<std::string>{"twin_id", "extra_note", "source_name", "commitment",
                                            "fingerprint_json", "created_utc", "blob_column",
                                            "manifest_path", "twin_path", "receipt_json",
                                            "media_type", "compatibility_state"}));
  // A registry column whose value is not text falls back to its default instead of being
  // converted: the blob ID becomes "", and the integer 2024 becomes "" rather than "2024". For the
  // two JSON columns the default is "{}", so readers can still parse them.
  EXPECT_EQ(view.twin_id, "");
  EXPECT_EQ(view.other_columns.at("extra_note"), Json(42));
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(view.source_name, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(view.commitment, "");
  EXPECT_EQ(view.fingerprint_json, "{}");
  EXPECT_EQ(view.receipt_json, "{}");
  EXPECT_EQ(view.created_utc, "");
  // Blobs in other columns are shown as lower-case hex, since JSON has no type for raw bytes: AB
  // CD gives "abcd".
  EXPECT_EQ(view.other_columns.at("blob_column").as_string(), "abcd");
  EXPECT_EQ(view.media_type, "unknown");
  EXPECT_EQ(view.compatibility_state(), "legacy");
  // Every view can be shown as JSON.
  EXPECT_NO_THROW(write_json(Json(view.to_json()), JsonFormat::pretty()));
}

// The record a view used to be: built member by member from the row, as a map.
JsonObject record_the_plain_way(const SqliteRow& row, bool legacy) {
  // Used for every column first, whether the registry knows it or not. Text is repaired to valid
  // UTF-8, a blob becomes hex, and NULL is what remains for the last return.
  auto as_json = [](const SqliteValue& value) -> Json {
    if (const auto* i = std::get_if<std::int64_t>(&value)) return Json(static_cast<long long>(*i));
    if (const auto* d = std::get_if<double>(&value)) return Json(*d);
    if (const auto* t = std::get_if<std::string>(&value)) return Json(valid_utf8(*t));
    if (const auto* b = std::get_if<Bytes>(&value)) return Json(to_hex(*b));
    return Json(nullptr);
  };
  // Stops at the first column with the given name, even if its value is not text. In a row with a
  // repeated column, a later text value therefore does not replace an unusable first one.
  auto text_or = [&](std::string_view name, const char* fallback) {
    for (const auto& [column, value] : row) {
      if (column != name) continue;
      const auto* text = std::get_if<std::string>(&value);
      return text ? valid_utf8(*text) : std::string(fallback);
    }
    return std::string(fallback);
  };
  JsonObject view;
  // Lays the columns down in row order. The set calls further on change the value of a member
  // already present without moving it, and append only the names the row lacked.
  for (const auto& [name, value] : row) view.set(valid_utf8(name), as_json(value));
  for (std::string_view name : REGISTRY_REQUIRED_COLUMNS) {
    // The media type may depend on twin_path and source_name, so it waits until the loop has
    // settled both as text.
    if (name == "media_type") continue;
    const bool json_column = name == "fingerprint_json" || name == "receipt_json";
    view.set(std::string(name), text_or(name, json_column ? "{}" : ""));
  }
  std::string media = text_or("media_type", "");
  if (media != "image" && media != "video") {
    // Both members were set as text by the loop above, so as_string works even if the row had no
    // such column or held a number there.
    std::string path = view.at("twin_path").as_string();
    if (path.empty()) path = view.at("source_name").as_string();
    // Both kinds of separator count on every platform. For "C:\d\pic.Png" the name is "pic.Png"
    // and the extension ".png", so the result is "image". For ".jpg" the dot stands at position 0,
    // which means no extension, and the result is "unknown".
    const std::size_t cut = path.find_last_of("/\\");
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    const std::size_t dot = name.rfind('.');
    const std::string extension =
        dot == std::string::npos || dot == 0 ? "" : ascii_lower(name.substr(dot));
    media = "unknown";
    for (const char* e : {".avi", ".mkv", ".mov", ".mp4", ".webm"}) {
      if (extension == e) media = "video";
    }
    for (const char* e : {".bmp", ".png", ".tif", ".jpeg", ".tiff", ".webp", ".jpg"}) {
      if (extension == e) media = "image";
    }
  }
  view.set("media_type", std::move(media));
  // Set last so that a column of the row that happens to be called compatibility_state cannot
  // override the computed value.
  view.set("compatibility_state", legacy ? "legacy" : "current");
  return view;
}

// Rows of any shape (columns missing, extra, repeated, reordered; values of every kind) give
// the same record, member for member and byte for byte, as the map views used to be.
TEST(RegistryView, RecordMatchesThePlainMapOverGeneratedRows) {
  // The nine registry columns, the name of the computed state, and foreign names, one of which is
  // not valid UTF-8.
  const std::vector<std::string> names = {
      "twin_id",      "source_name", "commitment", "fingerprint_json", "manifest_path",
      "twin_path",    "created_utc", "media_type", "receipt_json",     "compatibility_state",
      "owner",        "note",        "_listing_rowid", "bad \xFF name"};
  // Every kind of SQLite value occurs, and the texts include both valid media words, names with
  // and without a known extension, and an ill-formed byte sequence.
  const std::vector<SqliteValue> values = {
      SqliteNull{}, std::int64_t{7}, 2.5, Bytes{0x00, 0xFE}, std::string(), std::string("image"),
      std::string("video"), std::string("clip.MOV"), std::string("C:\\d\\pic.Png"),
      std::string("notes.txt"), std::string(".jpg"), std::string("x \xC0\xAF y"),
      std::string("{\"a\": 1}")};
  // The fixed seed makes a failing round come up again in the next run with the same standard
  // library.
  std::mt19937 random(20261215);
  auto pick = [&](std::size_t n) {
    // The distribution includes both ends, hence n - 1. n must be at least 1, since 0 would wrap
    // around to the largest value.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  std::size_t usual = 0;
  for (int round = 0; round < 3000; ++round) {
    SqliteRow row;
    std::vector<std::string> order = names;
    std::shuffle(order.begin(), order.end(), random);
    // Rounds 0, 4, 8 up to 2996 give 750 rows with exactly the registry's columns in table order.
    // The bound of 700 after the loop relies on this number.
    const bool shaped_as_created = round % 4 == 0;
    if (shaped_as_created) {
      order.assign(std::begin(REGISTRY_REQUIRED_COLUMNS), std::end(REGISTRY_REQUIRED_COLUMNS));
    } else {
      // Cutting the shuffled list to a random length leaves anything from no column to all
      // fourteen.
      order.resize(pick(order.size() + 1));
      // About one non-empty row in five gets a name it already has, to check which of the two
      // values is used.
      if (!order.empty() && pick(5) == 0) order.push_back(order[pick(order.size())]);
    }
    for (const std::string& name : order) row.emplace_back(name, values[pick(values.size())]);
    const bool legacy = pick(2) == 1;
    SCOPED_TRACE(testing::Message() << "round " << round);

    const AssetView view = Registry::_asset_view(row, legacy);
    // Adds one for a view that stores no member order of its own.
    usual += view.member_order.empty();
    const JsonObject plain = record_the_plain_way(row, legacy);
    // Comparing the written text and not the objects makes the order of the members and the exact
    // bytes count.
    EXPECT_EQ(write_json(Json(view.to_json()), JsonFormat::one_line()),
              write_json(Json(plain), JsonFormat::one_line()));
    EXPECT_EQ(view.twin_id, plain.at("twin_id").as_string());
    EXPECT_EQ(view.media_type, plain.at("media_type").as_string());
    EXPECT_EQ(view.receipt_json, plain.at("receipt_json").as_string());
    EXPECT_EQ(view.compatibility_state(), plain.at("compatibility_state").as_string());
  }
  EXPECT_GE(usual, 700u);  // the rows shaped as the registry creates them keep no order list
}

// Bytes a foreign writer stored in a text column: each view must still be writable as JSON,
// so that the page listing them cannot fail.
TEST(RegistryView, IllFormedTextInARealRowIsReplacedNotPassedOn) {
  struct Case {
    const char* name;
    // Written as hex digits because the bytes go into the SQL as a blob literal.
    const char* hex;  // the stored source_name
    std::string shown;
  };
  const std::string r = "\xEF\xBF\xBD";
  // Every byte of an ill-formed sequence gets a replacement character of its own: the surrogate ED
  // A0 80 gives three, and the unfinished E2 82 gives two, not one for the whole. Well-formed text
  // passes through unchanged.
  const Case cases[] = {
      {"encoded high surrogate", "61EDA08062", "a" + r + r + r + "b"},
      {"encoded low surrogate", "EDBFBF", r + r + r},
      {"overlong", "C0AF", r + r},
      {"cut short", "61E282", "a" + r + r},
      {"well-formed", "C3A9F09F93B7", "\xC3\xA9\xF0\x9F\x93\xB7"},
  };
  TempDir tmp;
  Config cfg = data_config(tmp);
  Registry registry(cfg);
  for (const Case& c : cases) {
    // The Registry has already created the table, and this writes to it over a second connection.
    // Casting a blob to TEXT keeps its bytes without checking them, so ill-formed UTF-8 can be
    // stored.
    raw_sql(cfg.db_path, std::string("INSERT INTO assets VALUES ('") + c.name + "', CAST(X'" +
                             c.hex + "' AS TEXT), 'c', '{}', 'm', 't.jpg', '2025', 'image', '{}')");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = registry.get_asset(c.name);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->source_name, c.shown);
  }
  // Goes through the listing as well as get_asset, since a single unwritable view would spoil the
  // output for all of them.
  for (const AssetView& view : registry.list_assets()) {
    EXPECT_NO_THROW(write_json(Json(view.to_json()), JsonFormat::pretty()));
    EXPECT_NO_THROW(write_json(Json(view.to_json()), JsonFormat::one_line()));
  }
}

// Sorts by the text of created_utc in descending order. Equal times keep insertion order, with
// current rows ahead of legacy ones, and rows with an empty or NULL time come last.
TEST(RegistryList, NewestFirstByCodePointStableWithEmptyLast) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  raw_sql(cfg.db_path, kLegacyTable);
  const SqliteValue null = SqliteNull{};
  auto legacy = [&](const std::string& id, SqliteValue created) {
    add_legacy_row(cfg.db_path, {id, std::string("n.png"), std::string("c"), std::string("{}"),
                                 std::string("m"), std::string("t.png"), created,
                                 std::string("image"), null});
  };
  legacy("L-shadowed", std::string("2030-01-01T00:00:00Z"));  // hidden by a current row
  legacy("L-null", null);
  legacy("L-tie", std::string("2025-01-01T00:00:00Z"));
  legacy("L-old", std::string("2019-01-01T00:00:00Z"));

  // Opened only after the legacy rows are in place, so the inserts below go to assets_v4 and the
  // two tables have to be merged when listing.
  Registry registry(cfg);
  auto insert = [&](const std::string& id, const std::string& created) {
    registry._local_insert(make_manifest(id, created), make_receipt(id),
                           cfg.twins_dir / (id + ".jpg"));
  };
  insert("C-tie-1", "2025-01-01T00:00:00Z");
  insert("C-empty", "");
  insert("C-bmp", "2025-01-01T00:00:00\xEF\xBF\xBF");       // U+FFFF
  insert("C-astral", "2025-01-01T00:00:00\xF0\x90\x80\x80");  // U+10000, after U+FFFF
  insert("C-tie-2", "2025-01-01T00:00:00Z");
  insert("L-shadowed", "2001-01-01T00:00:00Z");
  insert("C-new", "2026-06-01T00:00:00Z");

  // C-astral and C-bmp share their first 19 characters with the ties, and both go on with a
  // character above "Z", so they rank higher. Comparing UTF-16 units would swap the two, as
  // U+10000 begins with a surrogate below U+FFFF. L-shadowed is placed by the 2001 date of its
  // current row, not by the legacy 2030.
  EXPECT_EQ(ids_of(registry.list_assets()),
            (std::vector<std::string>{"C-new", "C-astral", "C-bmp", "C-tie-1", "C-tie-2", "L-tie",
                                      "L-old", "L-shadowed", "C-empty", "L-null"}));
  // Seven current and four legacy rows, with L-shadowed present in both tables and counted once: 7
  // + 4 - 1 = 10.
  EXPECT_EQ(registry.count(), 10u);
  EXPECT_EQ(registry.get_asset("L-shadowed")->compatibility_state(), "current");
  EXPECT_EQ(registry.get_asset("L-tie")->compatibility_state(), "legacy");
  // _current_asset does not look at the legacy table, whereas get_asset falls back to it when no
  // current row has the ID.
  EXPECT_FALSE(registry._current_asset("L-tie"));
  EXPECT_FALSE(registry.get_asset("nobody"));
}

// The two lists differ in what they ask for. Searchable Twins need a current row, a receipt and a
// media type of image or video. Searchable images need a current row that is an image, with or
// without a receipt. The legacy image is in neither, and C-odd drops out because neither "sound"
// nor ".wav" is a known type.
TEST(RegistryList, SearchableSubsets) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  raw_sql(cfg.db_path, kLegacyTable);
  add_legacy_row(cfg.db_path, {std::string("L-img"), std::string("a.png"), std::string("c"),
                               std::string("{}"), std::string("m"), std::string("a.png"),
                               std::string("2025"), std::string("image"), SqliteNull{}});
  Registry registry(cfg);
  registry._local_insert(make_manifest("C-img", "2025-03", "image"), make_receipt("C-img"),
                         cfg.twins_dir / "C-img.jpg");
  registry._local_insert(make_manifest("C-vid", "2025-02", "video"), make_receipt("C-vid"),
                         cfg.twins_dir / "C-vid.mp4");
  registry._local_insert(make_manifest("C-odd", "2025-01", "sound"), make_receipt("C-odd"),
                         cfg.twins_dir / "C-odd.wav");
  // A current row whose receipt column is empty (written by something else) is not searchable.
  {
    // Goes to assets_v4 because the legacy "assets" made above sends current rows there. The block
    // ends the life of the statement before the lists are read on the same connection.
    SqliteStatement add = registry.db().prepare(
        "INSERT INTO assets_v4 VALUES ('C-norcpt', 's', 'c', '{}', 'm', 't.jpg', '2024', 'image', "
        "'')");
    add.run();
  }
  EXPECT_EQ(ids_of(registry.list_searchable_twins()),
            (std::vector<std::string>{"C-img", "C-vid"}));
  EXPECT_EQ(ids_of(registry.list_searchable_images()),
            (std::vector<std::string>{"C-img", "C-norcpt"}));
}

// ---- Inserting ----------------------------------------------------------------------------

TEST(RegistryInsert, SameTwinTwiceLeavesOneRowWithTheSecondReceipt) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  Registry registry(cfg);
  const Json manifest = make_manifest("LM-1", "2025-01-01T00:00:00Z");
  registry._local_insert(manifest, make_receipt("LM-1", 1), cfg.twins_dir / "LM-1.jpg");
  // The manifest file from the first call exists by now and is left as it is; only the row is
  // replaced.
  registry._local_insert(manifest, make_receipt("LM-1", 2), cfg.twins_dir / "LM-1.jpg");
  EXPECT_EQ(rows_in(registry.db(), "assets"), 1);
  // The receipt is stored with its members sorted by name, unlike the order in make_receipt.
  // Serial 2 shows that the later receipt won.
  EXPECT_EQ(registry.get_asset("LM-1")->receipt_json,
            R"({"account_id": "acct", "serial": 2, "twin_id": "LM-1"})");
}

TEST(RegistryInsert, ManifestFileWrittenWhenMissingAndUntouchedWhenPresent) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  Registry registry(cfg);
  const Json manifest = make_manifest("LM-NEW", "2025-01-01T00:00:00Z");
  const fs::path path = registry._local_insert(manifest, make_receipt("LM-NEW"),
                                               cfg.twins_dir / "LM-NEW.jpg");
  EXPECT_EQ(path, cfg.twins_dir / "LM-NEW.manifest.json");
  // The file holds the manifest_file form exactly, so its bytes can be predicted from the manifest
  // alone.
  EXPECT_EQ(read_file(path), write_json(manifest, JsonFormat::manifest_file()));
  // The content is first written under the ".partial" name, which must be gone once the insert has
  // succeeded.
  EXPECT_FALSE(fs::exists(path.string() + ".partial"));
  EXPECT_EQ(parse_json(read_file(path)), manifest);

  const fs::path existing = cfg.twins_dir / "LM-OLD.manifest.json";
  // Not even JSON, to show that a file already there is neither rewritten nor a reason to refuse.
  // The row is still filled from the manifest passed in.
  write_file(existing, "kept as it is");
  registry._local_insert(make_manifest("LM-OLD", "2025"), make_receipt("LM-OLD"),
                         cfg.twins_dir / "LM-OLD.jpg");
  EXPECT_EQ(read_file(existing), "kept as it is");
  EXPECT_TRUE(registry._current_asset("LM-OLD"));
}

// A leftover ".partial" file is neither overwritten nor removed by an insert, so the call fails
// until someone deletes it. The file step comes before the row, which is why the table stays empty
// too.
TEST(RegistryInsert, StalePartialFileBlocksTheTwinUntilRemoved) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  Registry registry(cfg);
  const fs::path partial = cfg.twins_dir / "LM-1.manifest.json.partial";
  write_file(partial, "interrupted");
  const Json manifest = make_manifest("LM-1", "2025");
  EXPECT_THROW(registry._local_insert(manifest, make_receipt("LM-1"), cfg.twins_dir / "LM-1.jpg"),
               SystemError);
  EXPECT_EQ(read_file(partial), "interrupted");
  EXPECT_FALSE(fs::exists(cfg.twins_dir / "LM-1.manifest.json"));
  EXPECT_EQ(rows_in(registry.db(), "assets"), 0);

  fs::remove(partial);
  registry._local_insert(manifest, make_receipt("LM-1"), cfg.twins_dir / "LM-1.jpg");
  EXPECT_TRUE(fs::exists(cfg.twins_dir / "LM-1.manifest.json"));
  EXPECT_FALSE(fs::exists(partial));
}

// The manifest file is written before the column values are read from the manifest, so the
// failures fall into two groups. A bad receipt, a bad Twin ID or an oversized input is found first
// and leaves no file. A missing or wrongly typed column value is found afterwards, when the file
// already exists.
TEST(RegistryInsert, BadInputLeavesTheDatabaseUnchanged) {
  auto without = [](const char* member) {
    Json m = make_manifest("LM-X", "2025");
    m.as_object().erase(member);
    return m;
  };
  auto with = [](const char* member, Json value) {
    Json m = make_manifest("LM-X", "2025");
    m.as_object().set(member, std::move(value));
    return m;
  };
  Json deep = JsonObject{};
  // Each round wraps the value in an array of one element and so adds one level.
  for (int i = 0; i < 600; ++i) deep = JsonArray{deep};
  // Within what the parser accepts, beyond what a manifest or receipt from outside may be.
  Json nested = JsonArray{};
  // The starting array is already one level, so the result is exactly kMaxExternalJsonDepth deep.
  // The receipt object around it then takes the whole one level over the limit.
  for (int i = 1; i < kMaxExternalJsonDepth; ++i) nested = JsonArray{nested};
  // The text alone has as many bytes as the limit allows, so its quotes and the other members push
  // the document over it.
  const Json large_text(std::string(kMaxExternalJsonBytes, 'x'));
  const auto receipt_with = [](const char* member, Json value) {
    Json r = make_receipt("LM-X");
    r.as_object().set(member, std::move(value));
    return r;
  };
  enum class Kind { Invalid, Missing, Type, System };
  struct Case {
    const char* name;
    Json manifest;
    Json receipt;
    Kind kind;
    // True where the failure comes only after the manifest file has been written; that file then
    // stays.
    bool manifest_file_written;
  };
  const Case cases[] = {
      {"receipt is an array", make_manifest("LM-X", "2025"), JsonArray{1, 2}, Kind::Invalid, false},
      {"receipt is a text", make_manifest("LM-X", "2025"), "receipt", Kind::Invalid, false},
      {"no twin_id", without("twin_id"), make_receipt("LM-X"), Kind::Missing, false},
      {"twin_id climbs out", with("twin_id", "../escape"), make_receipt("LM-X"), Kind::Invalid,
       false},
      {"twin_id not a text", with("twin_id", 12), make_receipt("LM-X"), Kind::Type, false},
      {"manifest not an object", JsonArray{}, make_receipt("LM-X"), Kind::Type, false},
      {"manifest too deep to write", with("fingerprint", deep), make_receipt("LM-X"),
       Kind::Invalid, false},
      {"manifest nested too deep", with("fingerprint", JsonArray{nested}), make_receipt("LM-X"),
       Kind::Invalid, false},
      {"manifest too large", with("source_name", large_text), make_receipt("LM-X"),
       Kind::Invalid, false},
      {"receipt nested too deep", make_manifest("LM-X", "2025"), receipt_with("extra", nested),
       Kind::Invalid, false},
      {"receipt too large", make_manifest("LM-X", "2025"), receipt_with("extra", large_text),
       Kind::Invalid, false},
      {"no asset_commitment", without("asset_commitment"), make_receipt("LM-X"), Kind::Missing,
       true},
      {"no created_utc", without("created_utc"), make_receipt("LM-X"), Kind::Missing, true},
      {"no media_type", without("media_type"), make_receipt("LM-X"), Kind::Missing, true},
      {"created_utc not a text", with("created_utc", 2025), make_receipt("LM-X"), Kind::Type,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory and database of its own. Otherwise a manifest file left by one
    // case would falsify the file check of the next, as all of them use the same Twin ID.
    TempDir tmp;
    Config cfg = data_config(tmp);
    Registry registry(cfg);
    auto call = [&] { registry._local_insert(c.manifest, c.receipt, cfg.twins_dir / "LM-X.jpg"); };
    switch (c.kind) {
      case Kind::Invalid: EXPECT_THROW(call(), InvalidInput); break;
      // An absent JSON member is reported with the same MissingFile type.
      case Kind::Missing: EXPECT_THROW(call(), MissingFile); break;
      case Kind::Type: EXPECT_THROW(call(), TypeError); break;
      case Kind::System: EXPECT_THROW(call(), SystemError); break;
    }
    EXPECT_EQ(rows_in(registry.db(), "assets"), 0);
    // A transaction left open after an error would keep the write lock and hold up the next
    // writer.
    EXPECT_FALSE(registry.db().in_transaction());
    EXPECT_EQ(fs::exists(cfg.twins_dir / "LM-X.manifest.json"), c.manifest_file_written);
    EXPECT_FALSE(fs::exists(cfg.twins_dir / "LM-X.manifest.json.partial"));
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.manifest.json"));
  }
}

TEST(RegistryInsert, ManifestFileThatCannotBeWrittenIsASystemError) {
  for (const bool directory_in_the_way : {true, false}) {
    SCOPED_TRACE(directory_in_the_way ? "directory at the manifest path" : "read-only twins");
    if (!directory_in_the_way && ::geteuid() == 0) continue;  // permissions do not bind root
    TempDir tmp;
    Config cfg = data_config(tmp);
    Registry registry(cfg);
    // Both obstacles are set up after the Registry is open, because opening sets twins_dir back to
    // 0700 and would undo the read-only mode.
    if (directory_in_the_way) {
      fs::create_directory(cfg.twins_dir / "LM-1.manifest.json");
    } else {
      ::chmod(cfg.twins_dir.c_str(), 0500);
    }
    // The mode goes back to 0700 right after this call; without write permission the entries of
    // the directory could not be deleted when the test cleans up.
    EXPECT_THROW(registry._local_insert(make_manifest("LM-1", "2025"), make_receipt("LM-1"),
                                        cfg.twins_dir / "LM-1.jpg"),
                 SystemError);
    ::chmod(cfg.twins_dir.c_str(), 0700);
    EXPECT_EQ(rows_in(registry.db(), "assets"), 0);
    EXPECT_FALSE(fs::exists(cfg.twins_dir / "LM-1.manifest.json.partial"));
  }
}

TEST(RegistryInsert, FailedInsertRollsBackAndKeepsTheManifestFile) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  // A legacy "assets" and an older "assets_v4" that has the nine columns but also a column a
  // new row cannot fill.
  raw_sql(cfg.db_path,
          "CREATE TABLE assets (twin_id TEXT);"
          "CREATE TABLE assets_v4 (twin_id TEXT PRIMARY KEY, source_name TEXT NOT NULL, "
          "commitment TEXT NOT NULL, fingerprint_json TEXT NOT NULL, manifest_path TEXT NOT NULL, "
          "twin_path TEXT NOT NULL, created_utc TEXT NOT NULL, media_type TEXT NOT NULL, "
          "receipt_json TEXT NOT NULL, device TEXT NOT NULL);");
  Registry registry(cfg);
  // This assets_v4 is accepted despite the extra NOT NULL column, which in "assets" would have
  // meant a legacy table. The conflict therefore appears only when a row is inserted.
  ASSERT_EQ(registry.current_table(), "assets_v4");
  try {
    registry._local_insert(make_manifest("LM-1", "2025"), make_receipt("LM-1"),
                           cfg.twins_dir / "LM-1.jpg");
    ADD_FAILURE() << "inserted";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("NOT NULL constraint failed: assets_v4.device"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(registry.db().in_transaction());
  EXPECT_EQ(rows_in(registry.db(), "assets_v4"), 0);
  // The file was written before the transaction failed, and rolling back affects the database
  // alone. A later attempt finds the file and keeps it.
  EXPECT_TRUE(fs::exists(cfg.twins_dir / "LM-1.manifest.json"));
}

TEST(RegistryInsert, WaitsForAnotherWriterInsteadOfFailing) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  Registry registry(cfg);
  SqliteConnection other(cfg.db_path);
  // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
  // write and leave nothing to collide with.
  other.exec("BEGIN IMMEDIATE");
  std::thread release([&] {
    // Long enough for the insert to run into the lock, and far below the registry's busy timeout
    // of 30000 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  // An EXPECT and not an ASSERT, so that the join below is reached on failure too. Destroying a
  // thread that is still joinable ends the whole process.
  EXPECT_NO_THROW(registry._local_insert(make_manifest("LM-1", "2025"), make_receipt("LM-1"),
                                         cfg.twins_dir / "LM-1.jpg"));
  release.join();
  EXPECT_TRUE(registry._current_asset("LM-1"));
}

// The stored JSON forms, byte for byte, against Python's json module reading the same records
// and the same database file.
TEST(RegistryInsert, StoredJsonFormsMatchPython) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  const std::string manifest_text = R"({
    "twin_id": "LM-0123456789ABCDEF0123",
    "format": "Lumitra", "version": 4,
    "asset_commitment": "00ff", "created_utc": "2025-02-03T04:05:06Z", "media_type": "image",
    "source_name": "Fr\u00fchling \ud83c\udf38 \"quoted\" back\\slash\ttab.PNG",
    "fingerprint": {"zeta": [29.97, 30.0, 1e-07, 1e16, -0.0, 0.30000000000000004],
                    "\u00c4pfel": {"b": true, "a": null, "\u2028": "\u007f\u0001/"},
                    "alpha": 123456789012345678901234567890, "empty": {}, "none": [],
                    "nested": [{"y": 1, "x": [2, {"d": 4, "c": 3}]}]},
    "policy": {"TRAINING": "DENY", "AI_USE": "DENY"},
    "signature": "c2ln"
  })";
  const std::string receipt_text = R"({
    "twin_id": "LM-0123456789ABCDEF0123", "server_signature": "abc",
    "issued": {"when": "2025-02-03T04:05:06Z", "by": "s\u00e9rver \ud83d\ude00"},
    "manifest_sha256": "ab", "list": [{"z": 1, "a": 2.5}], "account_id": -7
  })";
  const Json manifest = parse_json(manifest_text);
  const Json receipt = parse_json(receipt_text);
  // Python gets the same text as the C++ parser, so a difference in the results can only come from
  // parsing or writing.
  write_file(tmp / "manifest.json", manifest_text);
  write_file(tmp / "receipt.json", receipt_text);

  fs::path manifest_path;
  {
    // Limited to this block so that the Registry is closed before the Python process opens the
    // database file.
    Registry registry(cfg);
    manifest_path = registry._local_insert(manifest, receipt, cfg.twins_dir / "LM-0123.jpg");
  }
  // Each entry printed is a pair: what Python produces, then what the registry stored. The
  // fingerprint keeps the order of the manifest, while the receipt and the manifest file have
  // sorted members. Reading the file as ASCII fails if any other character was left unescaped.
  const std::string code = R"(
import json, sqlite3, sys
db, manifest_path, receipt_path, manifest_file = sys.argv[1:]
manifest = json.load(open(manifest_path, encoding="utf-8"))
receipt = json.load(open(receipt_path, encoding="utf-8"))
con = sqlite3.connect(db)
row = con.execute("SELECT fingerprint_json, receipt_json, source_name FROM assets WHERE twin_id = ?",
                  (manifest["twin_id"],)).fetchone()
print(json.dumps({
    "fingerprint_json": [json.dumps(manifest["fingerprint"]), row[0]],
    "receipt_json": [json.dumps(receipt, sort_keys=True), row[1]],
    "source_name": [manifest["source_name"], row[2]],
    "manifest_file": [json.dumps(manifest, sort_keys=True, indent=2),
                      open(manifest_file, encoding="ascii").read()],
}))
)";
  test::ProcessResult result =
      test::run_python_code(code, {cfg.db_path.string(), (tmp / "manifest.json").string(),
                                   (tmp / "receipt.json").string(), manifest_path.string()});
  // Stops here if the script failed, because its output would not be parseable; the error text is
  // shown instead.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const Json compared = parse_json(result.out);
  for (const auto& [name, pair] : compared.as_object()) {
    EXPECT_EQ(pair.as_array()[1].as_string(), pair.as_array()[0].as_string()) << name;
  }
}

// ---- Closing and the signing key ----------------------------------------------------------

TEST(RegistryClose, IdempotentAndLaterUseIsADatabaseError) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  Registry registry(cfg);
  registry.close();
  // A second close must do nothing, as code that closes explicitly may be followed by another
  // close during cleanup.
  registry.close();
  EXPECT_FALSE(registry.db().is_open());
  EXPECT_THROW(registry.list_assets(), DatabaseError);
  EXPECT_THROW(registry.get_asset("LM-1"), DatabaseError);
  EXPECT_THROW(registry.db().exec("SELECT 1"), DatabaseError);
  EXPECT_THROW(registry._local_insert(make_manifest("LM-1", "2025"), make_receipt("LM-1"),
                                      cfg.twins_dir / "LM-1.jpg"),
               DatabaseError);
  // The closed connection is noticed before the manifest file is written. A failed insert does
  // leave that file behind in other cases, but not in this one.
  EXPECT_FALSE(fs::exists(cfg.twins_dir / "LM-1.manifest.json"));
}

TEST(RegistryKeys, CreatesTheKeyFileOnceInTheDataDirectory) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  Registry registry(cfg);
  Ed25519KeyPair first = registry._keys("correct horse");
  ASSERT_TRUE(fs::is_regular_file(cfg.keys_path));
  Ed25519KeyPair second = registry._keys("correct horse");
  // A second call that made a new pair instead of reading the file would give a different public
  // key.
  EXPECT_EQ(public_key_bytes(first.public_key), public_key_bytes(second.public_key));
}

// ---- Use from two threads -----------------------------------------------------------------

// The side table read in parts on connections of their own gives every row once, wherever
// its rowid lies (at both ends of the 64-bit range, with gaps), for any number of parts.
TEST(RegistryRanking, ReadingInPartsGivesEveryRowOnce) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  Registry registry(cfg);
  std::map<std::string, std::string> stored;  // Twin ID -> data
  // Writes the side table directly in order to choose the rowids. The constants 1 to 5 fill the
  // stamp fields, and the callback checks the first and last of them to catch a shifted column.
  SqliteStatement insert = registry.db().prepare(
      "INSERT INTO asset_ranking (rowid, twin_id, manifest_path, manifest_size, "
      "manifest_mtime_ns, manifest_ctime_ns, manifest_inode, manifest_device, twin_sha256, data) "
      "VALUES (?, ?, ?, 1, 2, 3, 4, 5, NULL, ?)");
  std::mt19937_64 random(5);
  std::vector<std::int64_t> rowids = {std::numeric_limits<std::int64_t>::min(), -7, 0, 1, 2, 3,
                                      1000, std::numeric_limits<std::int64_t>::max()};
  // The shift gives 0 to 2^63 - 1, which fits the signed type. Subtracting 2^61 then yields some
  // negative rowids and cannot overflow.
  for (int i = 0; i < 300; ++i) rowids.push_back(static_cast<std::int64_t>(random() >> 1) - (1LL << 61));
  std::sort(rowids.begin(), rowids.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first. Rowids are
  // unique in a table, and a repeated one would make the insert fail.
  rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
  for (std::size_t i = 0; i < rowids.size(); ++i) {
    const std::string id = "LM-" + std::to_string(i);
    const std::string data = "data of " + id;
    // SQLite accepts new bindings only on a statement that has been reset since its last step.
    insert.reset();
    insert.bind(1, rowids[i]).bind(2, id).bind(3, "/m/" + id).bind_blob(4, as_bytes(data));
    insert.run();
    stored[id] = data;
  }
  for (const unsigned parts : {1u, 2u, 3u}) {
    SCOPED_TRACE(std::to_string(parts) + " parts");
    // The parts may call back at the same time from different threads, so everything the callback
    // collects is changed under this lock.
    std::mutex mutex;
    std::map<std::string, std::string> seen;
    std::set<unsigned> used;
    int repeated = 0;
    registry._scan_stored_data(parts, [&](unsigned part, Registry::StoredRanking& row) {
      std::lock_guard lock(mutex);
      used.insert(part);
      // A failed ASSERT in a lambda leaves only the lambda, so the row is skipped and the
      // comparison of the maps fails later as well.
      ASSERT_TRUE(row.twin_id.has_value());
      EXPECT_EQ(row.manifest_path, "/m/" + std::string(*row.twin_id));
      EXPECT_EQ(row.stamp.size, 1);
      EXPECT_EQ(row.stamp.device, 5);
      EXPECT_FALSE(row.twin_sha256.has_value());
      // ID and data are copied into strings of the test's own, as the map outlives the callback.
      // emplace refuses a key already present, which is how a row delivered twice is counted.
      if (!seen.emplace(std::string(*row.twin_id), to_string(row.data)).second) ++repeated;
    });
    EXPECT_EQ(repeated, 0);
    EXPECT_EQ(seen, stored);
    // Every part must have delivered at least one row, so a split that leaves the whole table to
    // one part does not pass.
    EXPECT_EQ(used.size(), parts);
  }
}

TEST(RegistryConcurrency, InsertingWhileAnotherThreadReads) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  Registry registry(cfg);
  std::atomic<bool> stop{false};
  std::atomic<int> inserted{0};
  // Each string is written by one thread and read only after that thread has been joined, so
  // neither needs a lock.
  std::string writer_error, reader_error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);

  std::thread writer([&] {
    try {
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        // Only 40 IDs are used in turn, so from the 41st insert on existing rows are replaced
        // while the reader is looking at them.
        const std::string id = "LM-" + std::to_string(i % 40);
        registry._local_insert(make_manifest(id, "2025-01-01T00:00:" + std::to_string(i % 60)),
                               make_receipt(id, i), cfg.twins_dir / (id + ".jpg"));
        inserted.store(i + 1);
      }
    } catch (const std::exception& e) {
      writer_error = e.what();
    }
    // Placed after the catch so that it also runs when the writer failed; without it the reader
    // would loop for ever.
    stop.store(true);
  });
  std::thread reader([&] {
    try {
      int reads = 0;
      while (!stop.load()) {
        std::vector<AssetView> views = registry.list_assets();
        for (const AssetView& view : views) {
          auto again = registry.get_asset(view.twin_id);
          // Rows are replaced but not removed, so an ID that was listed must still be found.
          // Replacing by a delete and an insert visible as separate steps would show up here.
          if (!again || again->compatibility_state() != "current") {
            throw std::runtime_error("a listed Twin vanished");
          }
        }
        registry.list_searchable_twins();
        registry._current_asset("LM-0");
        ++reads;
      }
      // Without a single complete read the test would have shown nothing about the two threads
      // together.
      if (reads == 0) throw std::runtime_error("reader never ran");
    } catch (const std::exception& e) {
      reader_error = e.what();
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(writer_error, "");
  EXPECT_EQ(reader_error, "");
  EXPECT_GT(inserted.load(), 0);
  // 25 inserts leave 25 rows, and 1000 leave 40, because the IDs repeat after that.
  EXPECT_EQ(registry.count(), static_cast<std::size_t>(std::min(inserted.load(), 40)));
}

// Closing has to take effect between two operations of the other thread. The reader must then get
// the ordinary error for a closed database, not a crash or a half-read list.
TEST(RegistryConcurrency, CloseWhileAnotherThreadReads) {
  TempDir tmp;
  Config cfg = data_config(tmp);
  Registry registry(cfg);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "LM-" + std::to_string(i);
    registry._local_insert(make_manifest(id, "2025"), make_receipt(id),
                           cfg.twins_dir / (id + ".jpg"));
  }
  std::atomic<int> reads{0};
  std::string outcome;
  std::thread reader([&] {
    // The loop has no other way out than this exception. An exception of a different type would
    // leave the thread function and end the process.
    try {
      for (;;) {
        registry.list_assets();
        reads.fetch_add(1);
      }
    } catch (const DatabaseError& e) {
      outcome = e.what();
    }
  });
  while (reads.load() < 5) std::this_thread::yield();
  // At least five listings have finished by now, so the reader is in the middle of its work when
  // the connection closes.
  registry.close();
  reader.join();
  EXPECT_EQ(outcome, "Cannot operate on a closed database.");
}

}  // namespace
}  // namespace lumitra
