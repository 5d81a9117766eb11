#include "gui/backend.hpp"

#include "client/cloud.hpp"
#include "core/errors.hpp"
#include "core/registry.hpp"

namespace lumitra::gui {
namespace {

[[noreturn]] void not_in_this_build(const char* what) {
  throw OperationError(std::string(what) + " is not available in this build yet.");
}

}  // namespace

Backend Backend::real() {
  Backend b;
  b.new_client = [] { return std::make_shared<CloudClient>(); };
  b.protect = [](Registry&, const std::filesystem::path&, const std::string&,
                 CloudClient*) -> ProtectedTwin { not_in_this_build("Twin creation"); };
  b.sync_pending = [](Registry&, CloudClient&) -> int { not_in_this_build("Pending sync"); };
  b.restore_from_cloud = [](Registry&, CloudClient&) -> int {
    not_in_this_build("Cloud recovery");
  };
  b.verify_asset = [](const std::filesystem::path&, Registry&, CloudClient*) -> Json {
    not_in_this_build("Verification");
  };
  return b;
}

}  // namespace lumitra::gui
