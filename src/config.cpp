/*
 * Builds a process's paths and service settings from an environment lookup, and creates its data
 * directories when asked. load_config() chooses the data directory, expands a leading tilde and
 * hands it to config_for_data_dir(), which derives the other paths without touching the disk.
 */
#include "config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/foundation/errors.hpp"

namespace lumitra {

namespace fs = std::filesystem;

// The returned function reads the environment at each call, not a snapshot. The name is copied
// because a string_view need not end in NUL, the value because a later change to the environment
// may invalidate getenv's pointer.
EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

namespace {

// Home directory from the user database: of the named user, or of the process's real user id when
// `user` is null.
std::optional<std::string> passwd_home(const std::string* user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc = user ? ::getpwnam_r(user->c_str(), &entry, buffer.data(), buffer.size(), &found)
                : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // An unknown user is not an error to these calls: they return 0 and leave `found` null.
  if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::string expand_user(std::string_view path, const EnvLookup& env) {
  if (path.empty() || path[0] != '~') return std::string(path);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) slash = path.size();
  std::string home;
  // The slash at index 1, or a path of just "~", means the current user; "~bob/x" has it at 4 and
  // names "bob".
  if (slash == 1) {
    if (auto value = env("HOME")) {
      home = *value;
    } else if (auto value = passwd_home(nullptr)) {
      home = *value;
    } else {
      return std::string(path);
    }
  } else {
    std::string user(path.substr(1, slash - 1));
    auto value = passwd_home(&user);
    if (!value) return std::string(path);  // unknown user: left as written
    home = *value;
  }
  // Every trailing slash goes, the root's too: "/" as home gives "/x" for "~/x", not "//x".
  while (!home.empty() && home.back() == '/') home.pop_back();
  std::string result = home + std::string(path.substr(slash));
  // "~" with "/" as home has lost its only slash by now and would come out empty.
  return result.empty() ? "/" : result;
}

Config config_for_data_dir(fs::path base_dir, std::string api_url,
                           std::string pinned_server_public_key) {
  Config cfg;
  // Moved first; the lines below must read cfg.base_dir, as the parameter no longer holds the
  // path.
  cfg.base_dir = std::move(base_dir);
  cfg.twins_dir = cfg.base_dir / "twins";
  cfg.candidate_dir = cfg.base_dir / "candidates";
  cfg.vault_dir = cfg.base_dir / "vault";
  cfg.db_path = cfg.base_dir / "lumitra.db";
  cfg.device_path = cfg.base_dir / "device.json";
  cfg.keys_path = cfg.base_dir / "signing-key.enc.json";
  cfg.api_url = std::move(api_url);
  cfg.pinned_server_public_key = std::move(pinned_server_public_key);
  return cfg;
}

Config load_config(const EnvLookup& env, bool frozen) {
  std::string base;
  // A variable set to the empty string counts, and leaves the base path empty.
  if (auto value = env("LUMITRA_DATA_DIR")) {
    base = *value;
  } else {
    base = "~/.lumitra";  // the home directory joined the way a leading tilde is expanded
  }
  base = expand_user(base, env);
  std::string api_url(OFFICIAL_API_URL);
  std::string key(SERVER_PUBLIC_KEY);
  if (!frozen) {
    if (auto value = env("LUMITRA_API_URL")) api_url = *value;
    if (auto value = env("LUMITRA_SERVER_PUBLIC_KEY")) key = *value;
  }
  return config_for_data_dir(fs::path(base), std::move(api_url), std::move(key));
}

void ensure_directories(const Config& cfg) {
  for (const fs::path& dir : {cfg.base_dir, cfg.twins_dir, cfg.candidate_dir}) {
    // The empty path is the working directory.
    const fs::path target = dir.empty() ? fs::path(".") : dir;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) {
      // An error does not matter if the directory is there anyway.
      if (!fs::is_directory(target)) {
        throw SystemError::from_errno(ec.value(), "create the directory", target);
      }
    }
    ::chmod(target.c_str(), 0700);  // a failure to tighten permissions is ignored
  }
}

}  // namespace lumitra
