#pragma once
// The local registry of registered Twins: one SQLite database in the data directory, a cache
// of the signed manifests and their server receipts.
//
// The registry keeps one connection for its whole life, usable from any thread (SQLite's
// serialized mode; each operation below also holds the connection's mutex throughout, so
// operations from two threads never interleave). An older "assets" table the current schema
// cannot use is detected when opening, then only read ("legacy" views), never altered.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/registry/ranking_data.hpp"

namespace lumitra {

class Registration;

// A normalised description of one registry row (see Registry::_asset_view): the nine
// registry columns as texts, whether the row comes from a legacy table, and any further column
// a row carried, passed through as it was stored.
struct AssetView {
  std::string twin_id;
  std::string source_name;
  std::string commitment;
  std::string fingerprint_json;  // "{}" when the stored value is not a text
  std::string manifest_path;
  std::string twin_path;
  std::string created_utc;
  std::string media_type;    // "image", "video" or "unknown" (inferred from the paths)
  std::string receipt_json;  // "{}" when the stored value is not a text; "" when unregistered
  bool legacy = false;       // from an older table the registry only reads

  // Columns beyond the nine, by name, as their stored values (legacy and extended tables).
  JsonObject other_columns;
  // The record's member names in the order the row gave them, when that is not the usual
  // order (the nine columns, then "compatibility_state"); empty otherwise.
  std::vector<std::string> member_order;

  // "legacy" or "current".
  std::string_view compatibility_state() const { return legacy ? "legacy" : "current"; }
  // The view as the record shown and printed: every column under its own name, then the
  // required columns a row lacked, then "compatibility_state", in the row's own order.
  JsonObject to_json() const;
};

// A new Twin ID: "LM-" and the first 20 hex digits, upper case, of a version-4 UUID whose
// random bits come from the operating system's secure random source. SystemError when the
// source fails.
std::string new_twin_id();
// True when the whole text is "LM-" followed by 20 digits 0-9 or A-F.
bool is_twin_id_text(std::string_view text);
// Largest source image (stored width x height) a Twin is made from.
inline constexpr std::int64_t MAX_TWIN_SOURCE_PIXELS = 40'000'000;
inline constexpr std::string_view WATERMARK_SCHEME = "Lumitra-DCT-v5-independent-ID";

// What protect returns: the new Twin's ID and files, and the evidence's fingerprint (the
// normalised source image's record, or the empty object for a video).
struct ProtectResult {
  std::string twin_id;
  std::filesystem::path twin_path;
  std::filesystem::path manifest_path;
  Json fingerprint;
};

// The evidence _create_media makes for a Twin's manifest.
struct TwinEvidence {
  Json fingerprint;    // image: record of the normalised source; video: {}
  std::string commitment;  // image: asset commitment of the normalised source; video: file digest
  std::optional<Json> twin_integrity;         // image: of the saved Twin, decoded again
  std::optional<Json> twin_fingerprint;       // image: likewise
  std::optional<Json> regional_fingerprints;  // image: likewise
  std::optional<std::string> watermark_scheme;  // image
  std::optional<Json> video_reference;        // video: of the source
  std::string twin_sha256;                    // file digest of the Twin file
};

struct TwinMedia {
  std::string media_type;  // "image" or "video"
  std::filesystem::path twin_path;
  TwinEvidence evidence;
};

// The steps of protect at which a test can make it fail (through a RegistryTestSeam of its
// own); the application never sets a hook.
enum class ProtectStep {
  Account,          // refreshing the account
  Keys,             // loading or creating the signing key
  Media,            // making the Twin file and its evidence
  Embed,            // embedding the watermark into the normalised image
  SaveTwin,         // saving the image Twin
  TwinEvidence,     // decoding the saved Twin again for its evidence
  VideoCopy,        // copying the video
  VideoCommitment,  // the source video's digest, after the copy
  Manifest,         // building and signing the manifest
  ManifestFile,     // writing the manifest file
  Register,         // registering with the service
  Insert,           // inserting the registry row
};

// The nine columns the current table must have, in table order.
inline constexpr std::string_view REGISTRY_REQUIRED_COLUMNS[] = {
    "twin_id",    "source_name", "commitment", "fingerprint_json", "manifest_path",
    "twin_path",  "created_utc", "media_type", "receipt_json"};

inline constexpr std::string_view REGISTRY_SCHEMA_ERROR =
    "The V4 registry cache has an incompatible schema. Preserve the database and contact "
    "support; do not delete it.";

// What one pending sync did. A pending Twin the service refused for good (HTTP 409: its Twin
// ID is already registered, by another account or under another key) is marked in the
// registry and never sent again; it stays on disk and keeps being reported until its files go.
struct PendingSyncReport {
  struct Unregistered {
    std::string twin_id;
    std::string source_name;  // from the manifest; empty when it has none
    std::string reason;       // the service's words, or the error's
  };
  int registered = 0;
  std::vector<Unregistered> refused;  // refused for good (now or by an earlier sync)
  std::vector<Unregistered> failed;   // not registered this time; tried again next time
  int remaining() const { return static_cast<int>(refused.size() + failed.size()); }
};

// What one restore did: rows restored, and records skipped because they did not pass their
// checks (Twin ID, manifest signature, receipt, "twin_extension").
struct RestoreReport {
  int restored = 0;
  int skipped = 0;
};

class Registry {
 public:
  // Creates the data directory tree and opens or creates the database and its tables (the
  // image decompression guard is the image layer's own, 40,000,000 pixels unless a caller
  // changed it). DatabaseError when the file cannot be opened or is not a
  // database (nothing is written to it then); InvalidInput (REGISTRY_SCHEMA_ERROR) when a legacy
  // "assets" table sits beside an "assets_v4" lacking columns; SystemError when a directory
  // cannot be created. The connection is closed again on every failure.
  explicit Registry(const Config& cfg);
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
  // The current table's row with this rowid, as an asset view.
  std::optional<AssetView> _current_asset_at(std::int64_t rowid);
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

  // ---- Long lists, read a page at a time (registry_listing.cpp) ----
  // The orders a list of Twins can be shown in. Newest first: "created_utc" descending as
  // list_assets compares it, and among equal times the row written last first (a batch's
  // rows share their second); oldest first is exactly its reverse. By name: the source name
  // without regard to ASCII case, then the Twin ID, then as newest first.
  enum class ListingOrder { NewestFirst, OldestFirst, NameAscending, NameDescending };
  // One row of a listing: cheap enough to hold for every row of a large registry.
  struct ListingKey {
    std::int64_t rowid = 0;
    bool legacy = false;  // a row of the older table, listed as list_assets lists it
  };
  // What a list shows of one Twin, normalised as its asset view is. `found` is false when the
  // row has gone since its key was read.
  struct ListingRow {
    std::string twin_id, source_name, twin_path, manifest_path, created_utc, media_type;
    bool registered = false;  // a stored receipt
    bool legacy = false;
    bool found = false;
  };
  // The rows list_assets returns whose source name or Twin ID contains `filter` (ASCII letters
  // matched without regard to case; empty: every row), in `order`. Also makes, once, the index
  // that lets a large registry be listed without reading every row (best effort: a database
  // that cannot be written is listed the slow way). DatabaseError on a failed query.
  std::vector<ListingKey> listing_keys(ListingOrder order, std::string_view filter = {});
  // The rows of keys[first, first + count) (clipped to the keys), in the keys' order.
  std::vector<ListingRow> listing_rows(const std::vector<ListingKey>& keys, std::size_t first,
                                       std::size_t count);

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

  // Makes a registered Twin of `source` (an image, or a video by its extension): the Twin file
  // and its signed manifest in the twins directory, the registration with the service (the
  // receipt checked twice) and the row. The source is only read. Errors, in this order:
  // InvalidInput "Connect to Lumitra cloud to register a Twin" without a client; MissingFile
  // (the path) when the source is not an existing regular file; InvalidInput "Signing-key
  // password required"; then those of the account refresh, the signing key, _create_media,
  // the manifest file (SystemError), the registration (CloudError) and the insert. What a
  // failure leaves behind: nothing before the Twin file is written; the Twin file alone (an
  // orphan) until the manifest file is complete; both (a pending Twin, see sync_pending) once
  // it is. Without a policy the default usage policy is used.
  ProtectResult protect(const std::filesystem::path& source, std::string_view password,
                        Registration* client, std::optional<JsonObject> policy = std::nullopt);
  // protect with a signing key the caller already opened (a batch derives it once): the same
  // checks, account refresh, files, registration and row, without the password step.
  ProtectResult protect(const std::filesystem::path& source, const Ed25519KeyPair& keys,
                        Registration* client, std::optional<JsonObject> policy = std::nullopt);
  // The two halves of protect after the key is open, for callers that overlap the image work of
  // several files while registering them in order. _prepare_twin draws the Twin ID and writes
  // the Twin file and the signed manifest file (a pending Twin from then on); its failures
  // leave what protect's leave. _register_prepared registers it, checks the receipt twice and
  // inserts the row; a failure there leaves the pending Twin for sync_pending. Neither
  // refreshes the account, and _prepare_twin touches neither the database nor the client, so
  // several may run on other threads at once.
  struct PreparedTwin {
    std::string twin_id;
    std::filesystem::path twin_path;
    std::filesystem::path manifest_path;
    Json manifest;  // signed
    Json fingerprint;
  };
  PreparedTwin _prepare_twin(const std::filesystem::path& source, const Ed25519KeyPair& keys,
                             const JsonObject& policy);
  ProtectResult _register_prepared(PreparedTwin prepared, Registration& client);
  // The Twin file of `source` under `twin_id` and its evidence. Images: InvalidInput "Image pixel
  // limit exceeded" from the header above MAX_TWIN_SOURCE_PIXELS, the image library's decoding
  // errors and the watermark's capacity errors, all before anything is written; a failed save
  // leaves nothing at the Twin file name; after it the Twin file stays. Videos: the errors of
  // inspect_video and clone_video (nothing left), then of the source digest (the copy stays).
  TwinMedia _create_media(const std::filesystem::path& source, std::string_view twin_id,
                          const JsonObject& policy);
  // Registers every pending Twin of the twins directory (a manifest file that verifies, with a
  // well-formed Twin ID that has no row, beside a Twin file whose digest the manifest names), in
  // file-name order; a Twin that fails for any reason is skipped and stays pending. Returns how
  // many were registered. SystemError only when the twins directory cannot be listed.
  int sync_pending(Registration& client);
  // sync_pending, telling which pending Twins stayed unregistered and why. A Twin the service
  // refuses with HTTP 409 is marked (refused_registrations) and not sent again by later syncs.
  PendingSyncReport sync_pending_report(Registration& client);
  // Rebuilds the rows (and missing manifest files, never Twin files) of every registration the
  // service holds for the account and the registry lacks. A record that does not pass its
  // checks (a Twin ID that is not a well-formed text, a manifest that does not verify, a
  // receipt that fails the second check, a missing or unusable "twin_extension") is skipped
  // and counted; one bad record no longer keeps the later good ones out. Fails as a whole
  // (rows inserted so far stay) on an error of the recovery and errors of the insert. Returns
  // the number of rows restored.
  int restore_from_cloud(Registration& client);
  RestoreReport restore_from_cloud_report(Registration& client);

  // ---- Ranking data beside the rows (a cache; see ranking_data.hpp) ----
  // One current row as verification walks them: the members of its asset view it needs,
  // normalised as the view normalises them.
  struct WalkedRow {
    std::int64_t rowid = 0;
    std::string twin_id;
    std::string manifest_path;
    std::string created_utc;
    // The Twin ID as the database holds it, when that is not the text above (not a text, or
    // not valid UTF-8): what its data is stored under.
    std::optional<SqliteValue> odd_stored_twin_id;
  };
  // Every row of the current table whose kind (as its asset view has it) is `media`, in no
  // particular order: list_assets orders them by rowid, then by creation time. `each` runs
  // with the connection held: it must not use the registry.
  void _scan_current_rows(std::string_view media, const std::function<void(WalkedRow&)>& each);
  // The largest rowid of the current table (0 when empty): an upper bound of its row count
  // unless rowids were chosen by hand, read without a scan.
  std::int64_t _last_current_rowid();
  // One row of the side table: the Twin ID as stored, the manifest file the data was made
  // from, and the data itself when asked for. Texts and data are valid only during the call.
  struct FileStampColumns {
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0, inode = 0, device = 0;
  };
  struct StoredRanking {
    std::optional<std::string_view> twin_id;  // when stored as a text
    std::string_view manifest_path;
    FileStampColumns stamp;
    std::optional<std::string_view> twin_sha256;  // when stored as a text
    ByteView data;
  };
  // Every row of the side table in its own order, each read once (no lookup per row); without
  // the data only its small index is read. `each` runs with the connection held.
  void _scan_stored_ranking(bool with_data, const std::function<void(StoredRanking&)>& each);
  // Every row of the side table with its data, read in `parts` parts side by side (fewer when
  // the table has fewer rowids), each on a read-only connection of its own: each(part, row)
  // runs on several threads at once, one thread per part.
  void _scan_stored_data(unsigned parts, const std::function<void(unsigned, StoredRanking&)>& each);
  // How many rows make a part worth its own connection (tests lower it).
  static std::int64_t _min_rows_per_part();
  static void _set_min_rows_per_part(std::int64_t rows);
  // Stores ranking data for rows (one transaction); failures are ignored: it is only a cache.
  struct RankingUpdate {
    SqliteValue stored_twin_id;
    ManifestFileKey key;
    std::optional<std::string> twin_sha256;
    Bytes data;
  };
  void _store_ranking(const std::vector<RankingUpdate>& updates);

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
  // Creates the ranking side table when missing; the assets table is never altered for it.
  static void create_ranking_table(SqliteConnection& db);
  // The ranking data of the manifest file just written or kept for a row (best effort).
  // With the lifetime lock already held.
  std::optional<RankingUpdate> ranking_update_of(const std::string& twin_id,
                                                 const std::filesystem::path& manifest_path);
  void store_ranking_locked(const std::vector<RankingUpdate>& updates);
  // Inside a transaction the caller holds.
  void insert_ranking(const std::vector<RankingUpdate>& updates);

  friend struct RegistryTestSeam;
  void reached(ProtectStep step, std::string_view twin_id = {}) const {
    if (step_hook_) step_hook_(step, twin_id);
  }
  // The side table of registrations the service refused for good, created when first needed.
  void ensure_refused_table();
  std::optional<std::string> refused_reason(std::string_view twin_id);
  void mark_refused(std::string_view twin_id, std::string_view reason);
  std::filesystem::path twin_file_path(std::string_view twin_id, std::string_view extension) const;

  Config config_;
  std::function<void(ProtectStep, std::string_view twin_id)> step_hook_;  // tests only
  SqliteConnection db_;
  Table current_ = Table::Assets;
  bool legacy_ = false;
  // Shared by every operation, exclusive for close(): a close never pulls the connection
  // from under another thread's query.
  mutable std::shared_mutex lifetime_;
};

}  // namespace lumitra
