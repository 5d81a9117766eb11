#pragma once
// Settings, the data directory and the names of everything in it. Each program reads its
// configuration once, where it starts, and hands it to everything it builds; later changes to
// the environment have no effect.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "release_config.hpp"

namespace lumitra {

inline constexpr std::string_view APP_NAME = "Lumitra";
inline constexpr std::string_view APP_VERSION = release::VERSION;
inline constexpr bool FROZEN = release::FROZEN;
inline constexpr std::string_view OFFICIAL_API_URL = release::OFFICIAL_API_URL;
inline constexpr std::string_view SERVER_PUBLIC_KEY = release::SERVER_PUBLIC_KEY;
inline constexpr std::string_view BUILD_CHANNEL = release::BUILD_CHANNEL;

inline constexpr int MAX_IMAGE_DIMENSION = 4096;
inline constexpr int JPEG_QUALITY = 95;

// The configuration of one process.
struct Config {
  std::filesystem::path base_dir;    // BASE_DIR: may be relative, or empty (working directory)
  std::filesystem::path twins_dir;   // TWINS_DIR
  std::filesystem::path candidate_dir;  // CANDIDATE_DIR
  std::filesystem::path vault_dir;   // VAULT_DIR
  std::filesystem::path db_path;     // DB_PATH
  std::filesystem::path device_path;  // DEVICE_PATH
  std::filesystem::path keys_path;   // KEYS_PATH
  std::string api_url;                   // API_URL
  std::string pinned_server_public_key;  // PINNED_SERVER_PUBLIC_KEY
};

// Looks up an environment variable; nullopt when unset (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_environment();

// Builds a configuration from an environment. `frozen`: whether LUMITRA_API_URL and
// LUMITRA_SERVER_PUBLIC_KEY are ignored (packaged build).
Config load_config(const EnvLookup& env, bool frozen = FROZEN);

// Every directory name derived from a data directory.
Config config_for_data_dir(std::filesystem::path base_dir, std::string api_url,
                           std::string pinned_server_public_key);

// "~" and "~user" at the start of a path stand for home directories; other paths unchanged.
std::string expand_user(std::string_view path, const EnvLookup& env);

// Creates the data, twins and candidates directories (with missing parents) and sets each to
// 0700, ignoring a failure to change permissions. SystemError when one cannot be created.
void ensure_directories(const Config& cfg);

}  // namespace lumitra
