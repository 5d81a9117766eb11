/*
 * Fills the window's table of replaceable operations with the application's own. The registry and
 * client arrive with each call, so the table itself keeps only the endpoint policy.
 */
#include "gui/backend.hpp"

#include "client/cloud.hpp"
#include "config.hpp"
#include "core/registry/registry.hpp"
#include "core/verification/asset_verifier.hpp"

namespace lumitra::gui {

Backend Backend::real(const Config& cfg) {
  Backend b;
  // The policy is worked out once, when real() runs, and held by the closure; each call then makes
  // a new client from it.
  b.new_client = [policy = EndpointPolicy::of(cfg)] { return std::make_shared<CloudClient>(policy); };
  b.protect = [](Registry& registry, const std::filesystem::path& source,
                 const std::string& password, CloudClient* client) -> ProtectedTwin {
    ProtectResult result = registry.protect(source, password, client);
    return ProtectedTwin{result.twin_id, result.twin_path, result.manifest_path};
  };
  b.sync_pending = [](Registry& registry, CloudClient& client) {
    return registry.sync_pending_report(client);
  };
  b.restore_from_cloud = [](Registry& registry, CloudClient& client) {
    return registry.restore_from_cloud_report(client);
  };
  b.verify_asset = [](const std::filesystem::path& path, Registry& registry,
                      CloudClient* client) { return lumitra::verify_asset(path, registry, client); };
  return b;
}

}  // namespace lumitra::gui
