#pragma once
// The operations of the other subsystems that the window calls, held as functions so that a
// test can replace one of them (a client over a scripted transport, a protection that only
// records its arguments). `real(cfg)` holds the application's own, its clients under the endpoint
// and pinned key of `cfg`.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/foundation/json.hpp"
#include "core/registry/registry.hpp"  // the reports of sync and restore

namespace lumitra {
class CloudClient;
struct Config;
}  // namespace lumitra

namespace lumitra::gui {

// What the Protect page shows of a new Twin.
struct ProtectedTwin {
  std::string twin_id;
  std::filesystem::path twin_path;
  std::filesystem::path manifest_path;
};

struct Backend {
  // A client over the configured endpoint and pinned key; CloudError when they are unusable.
  std::function<std::shared_ptr<CloudClient>()> new_client;

  std::function<ProtectedTwin(Registry&, const std::filesystem::path& source,
                              const std::string& password, CloudClient*)>
      protect;
  // Both run on a worker thread of the window (see cloud_action.hpp).
  std::function<PendingSyncReport(Registry&, CloudClient&)> sync_pending;
  std::function<RestoreReport(Registry&, CloudClient&)> restore_from_cloud;
  std::function<Json(const std::filesystem::path&, Registry&, CloudClient*)> verify_asset;

  static Backend real(const Config& cfg);
};

}  // namespace lumitra::gui
