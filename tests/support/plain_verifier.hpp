#pragma once
// The verification as a plain loop over every registered Twin, step by step, as verify_asset
// did before it learned to rank the Twins cheaply first: every row's manifest read, checked
// and compared. Kept for the tests, which require the fast verifier to return exactly what
// this one returns (every verdict, every record byte, every error).

#include <filesystem>
#include <optional>
#include <string>

#include "core/foundation/json.hpp"

namespace lumitra {
class CloudClient;
class Registry;
}  // namespace lumitra

namespace lumitra::test {

Json plain_verify_asset(const std::filesystem::path& path, Registry& registry, CloudClient* client,
                        std::optional<std::string> twin_id = std::nullopt);

}  // namespace lumitra::test
