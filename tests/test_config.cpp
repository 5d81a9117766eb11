/*
 * Checks how settings turn into a Config and how its directories appear on disk. The Config tests
 * hand load_config a lookup over a map, so their variables never touch the real environment. The
 * EnsureDirectories tests build a Config straight from a path, run ensure_directories in a
 * temporary directory and inspect types and permission bits.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "config.hpp"
#include "core/foundation/errors.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;

// The map is captured by value, so the lookup stays valid after the argument is gone. A missing
// name gives nullopt, while a name set to nothing gives an empty string; the tests rely on that
// difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Root's home differs between systems, so the expected path is taken from the user database, with
// /root when there is no entry.
std::string root_home() {
  struct passwd* pw = ::getpwnam("root");
  return pw ? pw->pw_dir : "/root";
}

TEST(Config, DataDirectoryFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected_base;
  };
  // A leading ~ takes HOME without its trailing slash, so /home/ann/ and ~/photos give
  // /home/ann/photos. An unknown user's ~name stays as written, and a ~ further inside a path is
  // ordinary text.
  const Case cases[] = {
      {{{"HOME", "/home/ann"}}, "/home/ann/.lumitra"},
      {{{"HOME", "/home/ann/"}, {"LUMITRA_DATA_DIR", "~/photos"}}, "/home/ann/photos"},
      {{{"HOME", "/home/ann"}, {"LUMITRA_DATA_DIR", "~"}}, "/home/ann"},
      {{{"HOME", "/home/ann"}, {"LUMITRA_DATA_DIR", "~root/x"}}, root_home() + "/x"},
      {{{"HOME", "/home/ann"}, {"LUMITRA_DATA_DIR", "~no-such-user-xyz/x"}}, "~no-such-user-xyz/x"},
      {{{"HOME", "/home/ann"}, {"LUMITRA_DATA_DIR", "relative/dir"}}, "relative/dir"},
      {{{"HOME", "/home/ann"}, {"LUMITRA_DATA_DIR", "/abs/a~b"}}, "/abs/a~b"},
      {{{"HOME", "/home/ann"}, {"LUMITRA_DATA_DIR", ""}}, ""},
      // Trailing slashes of the home directory are dropped, the root one included.
      {{{"HOME", "/home/ann/"}}, "/home/ann/.lumitra"},
      {{{"HOME", "/"}}, "/.lumitra"},
      {{{"HOME", "/"}, {"LUMITRA_DATA_DIR", "~/x"}}, "/x"},
      {{{"HOME", "/"}, {"LUMITRA_DATA_DIR", "~"}}, "/"},
  };
  for (const auto& c : cases) {
    Config cfg = load_config(env_of(c.env), false);
    // The label uses at(), which throws for a missing name, so every case in the table needs a
    // HOME.
    EXPECT_EQ(cfg.base_dir.string(), c.expected_base) << c.env.at("HOME");
    EXPECT_EQ(cfg.twins_dir, cfg.base_dir / "twins");
    EXPECT_EQ(cfg.candidate_dir, cfg.base_dir / "candidates");
    EXPECT_EQ(cfg.vault_dir, cfg.base_dir / "vault");
    EXPECT_EQ(cfg.db_path, cfg.base_dir / "lumitra.db");
    EXPECT_EQ(cfg.device_path, cfg.base_dir / "device.json");
    EXPECT_EQ(cfg.keys_path, cfg.base_dir / "signing-key.enc.json");
  }
  // The empty data directory is the working directory: its entries are relative names.
  EXPECT_EQ(load_config(env_of({{"LUMITRA_DATA_DIR", ""}}), false).twins_dir.string(), "twins");
}

TEST(Config, EndpointOverridesOnlyOutsidePackagedBuild) {
  auto env = env_of({{"HOME", "/h"},
                     {"LUMITRA_API_URL", "http://127.0.0.1:8000"},
                     {"LUMITRA_SERVER_PUBLIC_KEY", "other-key"}});
  Config dev = load_config(env, false);
  EXPECT_EQ(dev.api_url, "http://127.0.0.1:8000");
  EXPECT_EQ(dev.pinned_server_public_key, "other-key");
  // The same variables are used with only the flag changed, so the flag alone decides whether they
  // count.
  Config packaged = load_config(env, true);
  EXPECT_EQ(packaged.api_url, OFFICIAL_API_URL);
  EXPECT_EQ(packaged.pinned_server_public_key, SERVER_PUBLIC_KEY);
  Config plain = load_config(env_of({{"HOME", "/h"}}), false);
  EXPECT_EQ(plain.api_url, OFFICIAL_API_URL);
  EXPECT_EQ(plain.pinned_server_public_key, SERVER_PUBLIC_KEY);
  // An empty override is still an override.
  EXPECT_EQ(load_config(env_of({{"LUMITRA_SERVER_PUBLIC_KEY", ""}}), false).pinned_server_public_key, "");
}

mode_t mode_of(const fs::path& p) {
  // Zeroed so that a failed stat, already reported by the check below, returns mode 0 and not
  // stray memory.
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(EnsureDirectories, CreatesAndTightensEveryTime) {
  test::TempDir dir;
  // Neither a nor b exists yet, so the parents have to be created as well.
  Config cfg = config_for_data_dir(dir / "a/b/data", "", "");
  ensure_directories(cfg);
  for (const auto& p : {cfg.base_dir, cfg.twins_dir, cfg.candidate_dir}) {
    EXPECT_TRUE(fs::is_directory(p));
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  // Loosens the existing directories, so the second call must correct their modes and not just
  // skip what is there.
  for (const auto& p : {cfg.base_dir, cfg.twins_dir, cfg.candidate_dir}) ::chmod(p.c_str(), 0755);
  ensure_directories(cfg);
  for (const auto& p : {cfg.base_dir, cfg.twins_dir, cfg.candidate_dir}) EXPECT_EQ(mode_of(p), 0700u);
  EXPECT_FALSE(fs::exists(cfg.vault_dir));
}

TEST(EnsureDirectories, FileInTheWayIsSystemError) {
  test::TempDir dir;
  test::write_file(dir / "data", "not a directory");
  EXPECT_THROW(ensure_directories(config_for_data_dir(dir / "data", "", "")), SystemError);
  // Here the data directory itself is fine and the obstacle is one level down, at twins.
  fs::create_directory(dir / "d2");
  test::write_file(dir / "d2" / "twins", "x");
  EXPECT_THROW(ensure_directories(config_for_data_dir(dir / "d2", "", "")), SystemError);
}

TEST(EnsureDirectories, EmptyDataDirectoryIsTheWorkingDirectory) {
  test::TempDir dir;
  fs::path work = dir / "work";
  fs::create_directory(work);
  ::chmod(work.c_str(), 0755);
  fs::path previous = fs::current_path();
  fs::current_path(work);
  ensure_directories(config_for_data_dir("", "", ""));
  // The working directory is shared by the whole process, so it is put back before the checks.
  fs::current_path(previous);
  EXPECT_TRUE(fs::is_directory(work / "twins"));
  EXPECT_TRUE(fs::is_directory(work / "candidates"));
  EXPECT_EQ(mode_of(work), 0700u);
}

}  // namespace
}  // namespace lumitra
