#pragma once
// The local registry of registered Twins: one SQLite database in the data directory, a cache
// of the signed manifests and their server receipts.
//
// The registry keeps one connection for its whole life, usable from any thread (SQLite's
// serialized mode; each operation below also holds the connection's mutex throughout, so
// operations from two threads never interleave). An older "assets" table the current schema
// cannot use is detected when opening, then only read ("legacy" views), never altered.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"

namespace lumitra {

// A normalised description of one registry row (see Registry::_asset_view).
using AssetView = JsonObject;

// The nine columns the current table must have, in table order.
inline constexpr std::string_view REGISTRY_REQUIRED_COLUMNS[] = {
    "twin_id",    "source_name", "commitment", "fingerprint_json", "manifest_path",
    "twin_path",  "created_utc", "media_type", "receipt_json"};

inline constexpr std::string_view REGISTRY_SCHEMA_ERROR =
    "The V4 registry cache has an incompatible schema. Preserve the database and contact "
    "support; do not delete it.";

class Registry {
 public:
  // Creates the data directory tree and opens or creates the database and its tables (the
  // image decompression guard is the image layer's own, 40,000,000 pixels unless a caller
  // changed it). DatabaseError when the file cannot be opened or is not a
  // database (nothing is written to it then); InvalidInput (REGISTRY_SCHEMA_ERROR) when a legacy
  // "assets" table sits beside an "assets_v4" lacking columns; SystemError when a directory
  // cannot be created. The connection is closed again on every failure.
  explicit Registry(const Config& cfg = config());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The live connection, for database maintenance. Its calls fail with DatabaseError once the
  // registry is closed. The caller must not use it while another thread uses the registry.
  SqliteConnection& db() { return db_; }
  const Config& configuration() const { return config_; }
  // "assets" or "assets_v4"; fixed when opening.
  std::string_view current_table() const;
  bool has_legacy_table() const { return legacy_; }

  // The current table's row with that twin_id.
  std::optional<AssetView> _current_asset(std::string_view twin_id);
  // The current row, else (when a legacy table exists) the legacy entry of list_assets.
  std::optional<AssetView> get_asset(std::string_view twin_id);
  // Every current row, then legacy rows whose twin_id no current row has, sorted by
  // "created_utc" descending (code-point order, stable, empty timestamps last).
  std::vector<AssetView> list_assets();
  std::size_t count();
  // Current entries of media type "image" or "video" with a non-empty "receipt_json".
  std::vector<AssetView> list_searchable_twins();
  // Current entries of media type "image".
  std::vector<AssetView> list_searchable_images();

  // Records a registered Twin: writes the manifest file when no regular file is at its path
  // (through an exclusive "<name>.json.partial", synced, then renamed; an existing file is
  // never touched), then inserts or replaces the row in one transaction. Returns the manifest
  // file's path. Errors: InvalidInput for a receipt that is not an object or a Twin ID that
  // is not a plain file name; missing-field MissingFile for an absent "twin_id" (before
  // anything is written) or "asset_commitment", "created_utc", "media_type" (after the
  // manifest file step, before the insert); TypeError for members that are not texts;
  // SystemError when the manifest file cannot be written (a stale ".json.partial" is left in
  // place); DatabaseError when the insert fails (rolled back).
  std::filesystem::path _local_insert(const Json& manifest, const Json& receipt,
                                      const std::filesystem::path& twin_path);

  // Closes the connection; idempotent. Later operations fail with DatabaseError.
  void close();

  // Loads or creates the user's signing key in the data directory.
  Ed25519KeyPair _keys(std::string_view password);

  // One row as an asset view: every column under its own name (values the JSON model cannot
  // hold as such: blobs become lower-case hex text, invalid UTF-8 is replaced by U+FFFD), the
  // nine registry members normalised (texts: non-text values become ""; the two JSON columns:
  // "{}"; "media_type": kept when "image" or "video", else inferred from "twin_path" or
  // "source_name"), plus "compatibility_state": "legacy" or "current".
  static AssetView _asset_view(const SqliteRow& row, bool legacy);

 private:
  enum class Table { Assets, AssetsV4 };
  std::vector<AssetView> views_of(Table table, bool legacy, std::string_view where_twin_id,
                                  bool filtered, std::vector<SqliteValue>* twin_ids);
  std::vector<AssetView> list_assets_locked();

  Config config_;
  SqliteConnection db_;
  Table current_ = Table::Assets;
  bool legacy_ = false;
  // Shared by every operation, exclusive for close(): a close never pulls the connection
  // from under another thread's query.
  mutable std::shared_mutex lifetime_;
};

}  // namespace lumitra
