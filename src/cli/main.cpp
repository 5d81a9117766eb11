// lumitra-cli: the application's operations for scripts and headless machines. It works on the
// same data directory as the window (LUMITRA_DATA_DIR), signs in within its own process when a
// command needs the service, and keeps the session in memory only.

#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cli/secrets.hpp"
#include "cli/storage_text.hpp"
#include "cli/zip_archive.hpp"
#include "client/cloud.hpp"
#include "config.hpp"
#include "core/asset_verifier.hpp"
#include "core/batch_protect.hpp"
#include "core/errors.hpp"
#include "core/file_io.hpp"
#include "core/hashing.hpp"
#include "core/image.hpp"
#include "core/json.hpp"
#include "core/library_log.hpp"
#include "core/manifest.hpp"
#include "core/registry.hpp"
#include "core/storage_manager.hpp"
#include "core/text.hpp"

namespace lumitra::cli {
namespace {

namespace fs = std::filesystem;

// Exit statuses: scripts tell these apart.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;      // an operation failed (or, for protect, some file did)
constexpr int kExitUsage = 2;      // the command line is wrong
constexpr int kExitBelowRequired = 3;  // verify: the verdict is below --require

constexpr const char* kUsage = R"(Usage: lumitra-cli [OPTIONS] COMMAND [ARGUMENTS]

Commands:
  protect FILE|FOLDER...        make and register a Twin of each file (a folder: the images
                                and videos directly inside it), one after another
  verify FILE [--twin ID]       judge FILE against the registered Twins (or only Twin ID)
  sync                          register the Twins whose registration did not complete
  restore                       recover the registration records the service holds
  list                          list the registered Twins, newest first
  export-evidence FILE --out ZIP
                                verify FILE and write the verdict with the matching Twin's
                                manifest and receipt into a new ZIP archive
  storage report                disk usage of the data directory and its drive
  help [COMMAND]                this text, or a command's own

Options:
  --json                 print one JSON document on standard output instead of text
  --email ADDRESS        the account's e-mail address (asked for when absent)
  --password-fd N        read the account password from file descriptor N
  --key-password-fd N    read the signing-key password from file descriptor N
  --twin ID              verify, export-evidence: compare with this Twin only
  --require STATUS       verify: exit with 3 when the verdict is below STATUS
  --out ZIP              export-evidence: the archive to create (never overwritten)
  -h, --help             show help and exit
  --version              show the version and exit

Passwords are never taken from arguments. Without a descriptor option they are asked for on
the terminal, without echo. When both come from the same descriptor, the account password is
the first line and the signing-key password the second.

The data directory is the window's: LUMITRA_DATA_DIR, or the default under the home folder.
In a development build LUMITRA_API_URL and LUMITRA_SERVER_PUBLIC_KEY choose the service.

Exit status: 0 success; 1 an operation failed (protect: at least one file failed);
2 the command line is wrong; 3 (verify with --require) the verdict is below STATUS.
)";

const std::map<std::string, std::string>& command_help() {
  static const std::map<std::string, std::string> help = {
      {"protect", R"(Usage: lumitra-cli protect [--json] [--email ADDRESS] [--password-fd N]
                          [--key-password-fd N] FILE|FOLDER...

Makes a Twin of each file, as the window's Protect page does: a watermarked JPEG for an
image, an exact copy for a video, each with its signed manifest in the data directory's
"twins" folder, registered with the service. A folder stands for the images (.jpg .jpeg .png
.webp .bmp) and videos (.mp4 .mov .mkv .webm .avi) directly inside it, in name order; hidden
files and links are left out. Source files are only read.

Signs in first (e-mail and account password), then opens the signing key once with its
password (created on first use) and protects the files in the order given; the image work of
two files overlaps on a machine with two cores. A file that fails is reported and the others
go on. A file whose registration could not be sent stays pending: run "sync" later.
Ctrl-C stops after the files in progress; nothing is left half-written.

Text output: one line per file, "FILE: TWIN-ID" or "FILE: failed: MESSAGE", then a summary.
JSON: {"results": [{"source", "status": "protected", "twin_id", "twin_path",
"manifest_path"} or {"source", "status": "failed", "error"} or {"source", "status":
"not_started"}], "protected": N, "failed": N, "not_started": N}.
Exit status 0 when every file was protected, else 1.
)"},
      {"verify", R"(Usage: lumitra-cli verify [--json] [--twin ID] [--require STATUS]
                         [--email ADDRESS] [--password-fd N] FILE

Judges FILE against every registered Twin of its media type (or only Twin ID) and prints the
verdict record, as the window's Verify page does: indented JSON in text mode, one line with
--json. Signs in first: the receipts are checked against the account.

--require STATUS makes the exit status 3 when the verdict's "status" ranks below STATUS.
Ranks, strongest first: REGISTERED_TWIN_INTACT; WATERMARK_IDENTITY_CORROBORATED;
VISUAL_SIMILARITY (a video's "VISUAL SIMILARITY" too); POSSIBLE_REGIONAL_MATCH;
UNTRUSTED_MARKER_VISUAL_MISMATCH; INCONCLUSIVE; UNVERIFIED and UNAVAILABLE.
A resemblance or an ID marker alone proves neither source nor misuse.
)"},
      {"sync", R"(Usage: lumitra-cli sync [--json] [--email ADDRESS] [--password-fd N]

Signs in and registers every pending Twin: a Twin whose files were written but whose
registration did not complete. Prints how many were registered (JSON: {"registered": N}).
)"},
      {"restore", R"(Usage: lumitra-cli restore [--json] [--email ADDRESS] [--password-fd N]

Signs in and rebuilds the registry rows, and missing manifest files, of every registration the
service holds for the account. Twin files and the signing key are not recreated. Prints how
many rows were restored (JSON: {"restored": N}).
)"},
      {"list", R"(Usage: lumitra-cli list [--json]

Lists the registered Twins of the local registry, newest first: Twin ID, creation time, media
type and source name. JSON: the registry's records, an array of objects. No sign-in.
)"},
      {"export-evidence", R"(Usage: lumitra-cli export-evidence [--json] [--twin ID]
                         [--email ADDRESS] [--password-fd N] FILE --out ZIP

Verifies FILE as "verify" does and writes a new ZIP archive holding "verification.json" (the
verdict record), "summary.json" (file name, its SHA-256, time of export, Twin ID) and, when
the verdict names a registered Twin, that Twin's "manifest.json" and "receipt.json". The
archive is created complete or not at all and never replaces an existing file.
)"},
      {"storage", R"(Usage: lumitra-cli storage report [--json]

Reports the drive that holds the data directory (total, used, free, percentage, severity) and
what the application keeps there: database, Twin media, caches, logs, backups. No sign-in.
)"},
  };
  return help;
}

struct Options {
  bool json = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> email;
  std::optional<int> password_fd;
  std::optional<int> key_password_fd;
  std::optional<std::string> twin;
  std::optional<std::string> require;
  std::optional<fs::path> out;
  std::vector<std::string> words;  // the command and its arguments
};

class UsageError : public InvalidInput {
 public:
  using InvalidInput::InvalidInput;
};

Options parse(int argc, char** argv) {
  Options options;
  bool only_words = false;
  auto value = [&](int& i, const std::string& option) -> std::string {
    if (i + 1 >= argc) throw UsageError(option + " needs a value");
    return argv[++i];
  };
  auto fd_value = [&](int& i, const std::string& option) {
    try {
      return parse_fd(value(i, option), option);
    } catch (const UsageError&) {
      throw;
    } catch (const InvalidInput& e) {
      throw UsageError(e.what());
    }
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (only_words || arg.empty() || arg[0] != '-' || arg == "-") {
      options.words.push_back(arg);
    } else if (arg == "--") {
      only_words = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "-h" || arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--email") {
      options.email = value(i, arg);
    } else if (arg == "--password-fd") {
      options.password_fd = fd_value(i, arg);
    } else if (arg == "--key-password-fd") {
      options.key_password_fd = fd_value(i, arg);
    } else if (arg == "--twin") {
      options.twin = value(i, arg);
    } else if (arg == "--require") {
      options.require = value(i, arg);
    } else if (arg == "--out") {
      options.out = fs::path(value(i, arg));
    } else if (arg == "--password" || arg.starts_with("--password=") ||
               arg.starts_with("--key-password")) {
      throw UsageError("Passwords are not taken from arguments; use --password-fd or "
                       "--key-password-fd, or answer the prompt");
    } else {
      throw UsageError("Unknown option " + arg);
    }
  }
  return options;
}

// The rank of a verdict status for --require; nothing for a word that is not a status.
std::optional<int> status_rank(std::string status) {
  for (char& c : status) {
    c = c == ' ' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  static const std::map<std::string, int> ranks = {
      {"REGISTERED_TWIN_INTACT", 6},          {"WATERMARK_IDENTITY_CORROBORATED", 5},
      {"VISUAL_SIMILARITY", 4},               {"POSSIBLE_REGIONAL_MATCH", 3},
      {"UNTRUSTED_MARKER_VISUAL_MISMATCH", 2}, {"INCONCLUSIVE", 1},
      {"UNVERIFIED", 0},                      {"UNAVAILABLE", 0}};
  const auto found = ranks.find(status);
  if (found == ranks.end()) return std::nullopt;
  return found->second;
}

void print_json(const Json& value, bool one_line) {
  JsonFormat format = JsonFormat::pretty();
  if (one_line) format.indent = -1;
  try {
    std::cout << write_json(value, format) << '\n';
  } catch (const InvalidInput&) {
    format.ensure_ascii = true;
    std::cout << write_json(value, format) << '\n';
  }
}

std::string path_string(const fs::path& path) { return valid_utf8(path.string()); }

// ---- The session --------------------------------------------------------------------------

class Session {
 public:
  explicit Session(const Options& options) : options_(options) {}
  ~Session() {
    // The session ends with the process: the service forgets it too.
    if (client_) {
      try {
        client_->logout();
      } catch (...) {
      }
    }
  }

  CloudClient& signed_in() {
    if (client_) return *client_;
    std::string email = options_.email ? *options_.email
                                       : prompt_line("E-mail address: ", false, "--email");
    email = strip_whitespace(email);
    if (email.empty()) throw InvalidInput("An e-mail address is required to sign in");
    const std::string password =
        options_.password_fd ? read_secret_line(*options_.password_fd, "account password")
                             : prompt_line("Account password: ", true, "--password-fd");
    if (password.empty()) throw InvalidInput("The account password is empty");
    auto client = std::make_unique<CloudClient>();
    client->login(email, password);
    client_ = std::move(client);
    return *client_;
  }

  std::string key_password() const {
    std::string password =
        options_.key_password_fd
            ? read_secret_line(*options_.key_password_fd, "signing-key password")
            : prompt_line("Signing-key password: ", true, "--key-password-fd");
    // As in the window: a password is always used without surrounding blanks.
    return strip_whitespace(password);
  }

 private:
  const Options& options_;
  std::unique_ptr<CloudClient> client_;
};

// ---- Ctrl-C during a batch ------------------------------------------------------------------

std::atomic<bool> g_interrupted{false};
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// ---- Commands -------------------------------------------------------------------------------

int run_protect(const Options& options, Registry& registry, Session& session) {
  std::vector<fs::path> chosen;
  for (std::size_t i = 1; i < options.words.size(); ++i) chosen.emplace_back(options.words[i]);
  if (chosen.empty()) throw UsageError("protect needs at least one file or folder");
  const std::vector<fs::path> sources = batch_sources(chosen);
  if (sources.empty()) throw InvalidInput("No images or videos to protect");
  CloudClient& client = session.signed_in();
  const std::string password = session.key_password();

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::stop_source stop;
  std::jthread watcher([&stop](std::stop_token done) {
    while (!done.stop_requested()) {
      if (g_interrupted.load()) {
        stop.request_stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  BatchEvents events;
  const std::size_t total = sources.size();
  if (!options.json) {
    events.finished = [&](std::size_t index, const BatchFileResult& result) {
      std::string line = "[" + std::to_string(index + 1) + "/" + std::to_string(total) + "] " +
                         path_string(result.source) + ": ";
      line += result.state == BatchFileResult::State::Protected ? result.twin_id
                                                                 : "failed: " + result.error;
      std::cout << line << std::endl;
    };
  }
  const std::vector<BatchFileResult> results =
      protect_batch_with_password(registry, client, password, sources, events, stop.get_token());
  watcher.request_stop();

  std::size_t protected_count = 0, failed = 0, not_started = 0;
  JsonArray rows;
  for (const BatchFileResult& result : results) {
    JsonObject row{{"source", path_string(result.source)}};
    switch (result.state) {
      case BatchFileResult::State::Protected:
        ++protected_count;
        row.set("status", "protected");
        row.set("twin_id", result.twin_id);
        row.set("twin_path", path_string(result.twin_path));
        row.set("manifest_path", path_string(result.manifest_path));
        break;
      case BatchFileResult::State::Failed:
        ++failed;
        row.set("status", "failed");
        row.set("error", result.error);
        break;
      case BatchFileResult::State::NotStarted:
        ++not_started;
        row.set("status", "not_started");
        break;
    }
    rows.push_back(std::move(row));
  }
  if (options.json) {
    print_json(JsonObject{{"results", std::move(rows)},
                          {"protected", static_cast<std::int64_t>(protected_count)},
                          {"failed", static_cast<std::int64_t>(failed)},
                          {"not_started", static_cast<std::int64_t>(not_started)}},
               true);
  } else {
    std::cout << protected_count << " protected, " << failed << " failed";
    if (not_started > 0) std::cout << ", " << not_started << " not started (interrupted)";
    std::cout << std::endl;
  }
  return protected_count == results.size() ? kExitOk : kExitError;
}

Json verdict_of(const Options& options, Registry& registry, Session& session, fs::path& file) {
  if (options.words.size() != 2) {
    throw UsageError(options.words[0] + " needs exactly one file");
  }
  file = options.words[1];
  if (options.twin && !is_twin_id_text(*options.twin)) {
    throw UsageError("--twin needs a Twin ID such as LM-0123456789ABCDEF0123");
  }
  CloudClient& client = session.signed_in();
  return verify_asset(file, registry, &client, options.twin);
}

int run_verify(const Options& options, Registry& registry, Session& session) {
  std::optional<int> required;
  if (options.require) {
    required = status_rank(*options.require);
    if (!required) throw UsageError("--require: unknown status " + *options.require);
  }
  fs::path file;
  const Json record = verdict_of(options, registry, session, file);
  print_json(record, options.json);
  if (required) {
    const Json* status = record.find("status");
    const std::optional<int> rank =
        status && status->is_string() ? status_rank(status->as_string()) : std::nullopt;
    if (rank.value_or(0) < *required) return kExitBelowRequired;
  }
  return kExitOk;
}

int run_export(const Options& options, Registry& registry, Session& session) {
  if (!options.out) throw UsageError("export-evidence needs --out ZIP");
  std::error_code ec;
  if (fs::symlink_status(*options.out, ec).type() != fs::file_type::not_found) {
    throw InvalidInput("Will not overwrite " + path_string(*options.out));
  }
  fs::path file;
  const Json record = verdict_of(options, registry, session, file);

  std::vector<std::pair<std::string, std::string>> members;
  members.emplace_back("verification.json", write_json(record, JsonFormat::pretty()) + "\n");
  JsonObject summary{{"file_name", valid_utf8(file.filename().string())}};
  summary.set("file_sha256", fs::is_regular_file(file, ec) ? Json(sha256_file(file)) : Json());
  summary.set("exported_utc", utc_now());
  const Json* twin_id = record.find("twin_id");
  summary.set("twin_id", twin_id ? *twin_id : Json());
  if (twin_id && twin_id->is_string()) {
    if (const auto asset = registry._current_asset(twin_id->as_string())) {
      const std::string manifest_path = asset->at("manifest_path").as_string();
      if (!manifest_path.empty() && fs::is_regular_file(manifest_path, ec)) {
        members.emplace_back("manifest.json", read_manifest_file_text(manifest_path));
      }
      members.emplace_back("receipt.json", write_json(parse_json(asset->at("receipt_json").as_string()),
                                                      JsonFormat::pretty()) +
                                               "\n");
    }
  }
  members.emplace(members.begin() + 1, "summary.json",
                  write_json(Json(std::move(summary)), JsonFormat::pretty()) + "\n");
  if (!publish_new_file(*options.out, zip_archive(members), FileMode::system_default())) {
    throw InvalidInput("Will not overwrite " + path_string(*options.out));
  }
  if (options.json) {
    JsonArray names;
    for (const auto& member : members) names.push_back(member.first);
    print_json(JsonObject{{"archive", path_string(*options.out)},
                          {"members", std::move(names)},
                          {"verdict", record}},
               true);
  } else {
    const Json* status = record.find("status");
    std::cout << "Evidence written to " << path_string(*options.out) << " ("
              << (status && status->is_string() ? status->as_string() : "no status") << ")\n";
  }
  return kExitOk;
}

int run_list(const Options& options, Registry& registry) {
  const std::vector<AssetView> assets = registry.list_assets();
  if (options.json) {
    JsonArray rows;
    for (const AssetView& asset : assets) rows.push_back(asset);
    print_json(Json(std::move(rows)), true);
    return kExitOk;
  }
  if (assets.empty()) {
    std::cout << "No Twins created yet.\n";
    return kExitOk;
  }
  for (const AssetView& asset : assets) {
    std::cout << asset.at("twin_id").as_string() << "  " << asset.at("created_utc").as_string()
              << "  " << asset.at("media_type").as_string() << "  "
              << asset.at("source_name").as_string();
    if (asset.at("compatibility_state").as_string() == "legacy") {
      std::cout << " \u2014 Legacy record (migration required)";
    }
    std::cout << '\n';
  }
  return kExitOk;
}

int run_storage(const Options& options, const Config& cfg) {
  if (options.words.size() != 2 || options.words[1] != "report") {
    throw UsageError("Use: lumitra-cli storage report");
  }
  StorageManager storage(cfg.base_dir, cfg.db_path);
  const JsonObject report = storage.report();
  if (options.json) {
    print_json(Json(report), true);
    return kExitOk;
  }
  print_storage_report(std::cout, report);
  return kExitOk;
}

int run(const Options& options) {
  if (options.version && !options.help) {
    std::cout << "lumitra-cli " << APP_VERSION << " (" << BUILD_CHANNEL << ")\n";
    return kExitOk;
  }
  if (options.words.empty() || options.words[0] == "help") {
    if (options.words.size() >= 2) {
      const auto found = command_help().find(options.words[1]);
      if (found == command_help().end()) throw UsageError("No such command: " + options.words[1]);
      std::cout << found->second;
      return kExitOk;
    }
    if (options.words.empty() && !options.help) {
      std::cerr << kUsage;
      return kExitUsage;
    }
    std::cout << kUsage;
    return kExitOk;
  }
  const std::string& command = options.words[0];
  const auto help = command_help().find(command);
  if (help == command_help().end()) throw UsageError("No such command: " + command);
  if (options.help) {
    std::cout << help->second;
    return kExitOk;
  }

  OPENSSL_init_crypto(0, nullptr);
  init_image_library();
  const Config& cfg = config();
  route_library_messages(program_log_path(cfg.base_dir));
  if (command == "storage") return run_storage(options, cfg);
  Registry registry(cfg);
  Session session(options);
  if (command == "protect") return run_protect(options, registry, session);
  if (command == "verify") return run_verify(options, registry, session);
  if (command == "export-evidence") return run_export(options, registry, session);
  if (command == "list") return run_list(options, registry);
  if (command == "sync") {
    if (options.words.size() != 1) throw UsageError("sync takes no arguments");
    const int count = registry.sync_pending(session.signed_in());
    if (options.json) {
      print_json(JsonObject{{"registered", count}}, true);
    } else {
      std::cout << "Registered " << count << " pending Twin" << (count == 1 ? "" : "s") << ".\n";
    }
    return kExitOk;
  }
  if (command == "restore") {
    if (options.words.size() != 1) throw UsageError("restore takes no arguments");
    const int count = registry.restore_from_cloud(session.signed_in());
    if (options.json) {
      print_json(JsonObject{{"restored", count}}, true);
    } else {
      std::cout << "Restored " << count << " registration record" << (count == 1 ? "" : "s")
                << ".\n";
    }
    return kExitOk;
  }
  throw UsageError("No such command: " + command);
}

}  // namespace
}  // namespace lumitra::cli

int main(int argc, char** argv) {
  using namespace lumitra::cli;
  bool json = false;
  try {
    const Options options = parse(argc, argv);
    json = options.json;
    return run(options);
  } catch (const UsageError& e) {
    std::cerr << "lumitra-cli: " << e.what() << "\nTry \"lumitra-cli --help\".\n";
    return kExitUsage;
  } catch (...) {
    const std::string message = lumitra::batch_error_message(std::current_exception());
    if (json) {
      std::cout << lumitra::write_json(lumitra::JsonObject{{"error", message}},
                                       lumitra::JsonFormat::one_line())
                << '\n';
    }
    std::cerr << "lumitra-cli: " << message << '\n';
    return kExitError;
  }
}
