// lumitra-cli: the application's operations for scripts and headless machines. It works on the
// same data directory as the window (LUMITRA_DATA_DIR), signs in within its own process when a
// command needs the service, and keeps the session in memory only.

#include <openssl/crypto.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
#include "cli/terminal_text.hpp"
#include "cli/verdict_words.hpp"
#include "client/cloud.hpp"
#include "config.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/media/library_log.hpp"
#include "core/foundation/text.hpp"
#include "core/media/image.hpp"
#include "core/registry/batch_protect.hpp"
#include "core/registry/manifest.hpp"
#include "core/registry/registry.hpp"
#include "core/storage/storage_manager.hpp"
#include "core/verification/asset_verifier.hpp"
#include "core/verification/evidence_bundle.hpp"

namespace lumitra::cli {
namespace {

namespace fs = std::filesystem;

// Exit statuses: scripts tell these apart.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;      // an operation failed (or, for protect, some file did)
constexpr int kExitUsage = 2;      // the command line is wrong
constexpr int kExitBelowRequired = 3;  // verify: below --require, or edited (--require-unedited)

// Goes to standard output when help is asked for, and to standard error with status 2 when no
// command is given. The options listed here have to be kept in step with parse(), which does not
// read this text.
constexpr const char* kUsage = R"(Usage: lumitra-cli [OPTIONS] COMMAND [ARGUMENTS]

Commands:
  protect FILE|FOLDER...        make and register a Twin of each file (a folder: the images
                                and videos directly inside it), one after another
  verify FILE [--twin ID]       judge FILE against the registered Twins (or only Twin ID)
  sync                          register the Twins whose registration did not complete
  restore                       recover the registration records the service holds
  list                          list the registered Twins, newest first
  export-evidence FILE --out ZIP
                                verify FILE and write the evidence bundle of the Twin it
                                matches into a new ZIP archive
  storage report                disk usage of the data directory and its drive
  help [COMMAND]                this text, or a command's own

Options:
  --json                 print one JSON document on standard output instead of text
  --email ADDRESS        the account's e-mail address (asked for when absent)
  --password-fd N        read the account password from file descriptor N
  --key-password-fd N    read the signing-key password from file descriptor N
  --twin ID              verify, export-evidence: compare with this Twin only
  --require STATUS       verify: exit with 3 when the verdict is below STATUS
  --require-unedited     verify: exit with 3 unless FILE is the Twin without edits
  --out ZIP              export-evidence: the archive to create (never overwritten)
  -h, --help             show help and exit
  --version              show the version and exit

Passwords are never taken from arguments. Without a descriptor option they are asked for on
the terminal, without echo. When both come from the same descriptor, the account password is
the first line and the signing-key password the second.

The data directory is the window's: LUMITRA_DATA_DIR, or the default under the home folder.
In a development build LUMITRA_API_URL and LUMITRA_SERVER_PUBLIC_KEY choose the service.

Exit status: 0 success; 1 an operation failed (protect: at least one file failed);
2 the command line is wrong; 3 (verify with --require) the verdict is below STATUS, or (with
--require-unedited) the file is not an unedited copy of a Twin.
)";

// The keys double as the list of known commands: run() looks a command up here before it starts
// anything. A new command therefore needs an entry here as well as a branch in run(). The map is
// built on the first call and lives until the process ends, so references into it stay valid.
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
                         [--require-unedited] [--email ADDRESS] [--password-fd N] FILE

Judges FILE against every registered Twin of its media type (or only Twin ID) and prints the
verdict record, as the window's Verify page does. Signs in first: the receipts are checked
against the account. Text mode says in plain words what the verdict means (which Twin matches,
or that none does; an edited copy or a different picture), then prints the record as indented
JSON. With --json: one line holding the record's members unchanged, followed, when the verdict
names a Twin, by "full_resolution_comparison": the file compared with the Twin file pixel by
pixel ("twin_file_on_disk", "compared" and, when not, "reason"; the sizes; "integrity_status"
and "changed_blocks" of the integrity analysis; "different_picture"; "regions" that differ by
more than re-encoding explains, as {"x", "y", "width", "height"} in the Twin's pixels).

--require-unedited makes the exit status 3 unless FILE is the Twin's exact bytes, or a copy
that matches it (WATERMARK_IDENTITY_CORROBORATED or VISUAL_SIMILARITY) which the integrity
analysis does not call TAMPERED and in which the full-resolution comparison finds no changed
region and no different picture. A copy of another size is judged by the integrity analysis
alone.

--require STATUS makes the exit status 3 when the verdict's "status" ranks below STATUS.
Ranks, strongest first: REGISTERED_TWIN_INTACT; WATERMARK_IDENTITY_CORROBORATED;
VISUAL_SIMILARITY (a video's "VISUAL SIMILARITY" too); POSSIBLE_REGIONAL_MATCH;
UNTRUSTED_MARKER_VISUAL_MISMATCH; INCONCLUSIVE; UNVERIFIED and UNAVAILABLE.
A resemblance or an ID marker alone proves neither source nor misuse.
)"},
      {"sync", R"(Usage: lumitra-cli sync [--json] [--email ADDRESS] [--password-fd N]

Signs in and registers every pending Twin: a Twin whose files were written but whose
registration did not complete. Prints how many were registered and, for each pending Twin
that was not, why. A Twin the service refused for good (its Twin ID is already registered) is
not sent again: protect its source again for a new Twin ID, and do not publish it.
JSON: {"registered": N, "remaining": N, "unregistered": [{"twin_id", "source_name",
"refused", "reason"}]}. Exit status 1 while any pending Twin remains unregistered.
)"},
      {"restore", R"(Usage: lumitra-cli restore [--json] [--email ADDRESS] [--password-fd N]

Signs in and rebuilds the registry rows, and missing manifest files, of every registration the
service holds for the account. Twin files and the signing key are not recreated. Prints how
many rows were restored; records that could not be checked are skipped and counted
(JSON: {"restored": N, "skipped": N}).
)"},
      {"list", R"(Usage: lumitra-cli list [--json]

Lists the registered Twins of the local registry, newest first: Twin ID, creation time, media
type and source name. JSON: the registry's records, an array of objects. No sign-in.
)"},
      {"export-evidence", R"(Usage: lumitra-cli export-evidence [--json] [--twin ID]
                         [--email ADDRESS] [--password-fd N] FILE --out ZIP

Verifies FILE as "verify" does and writes the evidence bundle the window's "Export Evidence"
writes: the file's name and SHA-256, the verdict record, the Twin's signed manifest and server
receipt, the pinned server key, the tamper map, the full-resolution comparison and the
difference picture (for a picture whose Twin file is on disk), a README and
"check_signatures.py", which checks both signatures with Python alone. A verdict that matches
no Twin (INCONCLUSIVE, UNVERIFIED, UNAVAILABLE) gives no bundle: exit status 1. The archive is
created complete or not at all and never replaces an existing file.
)"},
      {"storage", R"(Usage: lumitra-cli storage report [--json]

Reports the drive that holds the data directory (total, used, free, percentage, severity) and
what the application keeps there: database, Twin media, caches, logs, backups. No sign-in.
)"},
  };
  return help;
}

// The optional members keep "not given" apart from any given value; descriptor 0, for instance, is
// a real choice. After parsing, words[0] is the command and its arguments start at words[1].
struct Options {
  bool json = false;
  bool help = false;
  bool version = false;
  std::optional<std::string> email;
  std::optional<int> password_fd;
  std::optional<int> key_password_fd;
  std::optional<std::string> twin;
  std::optional<std::string> require;
  bool require_unedited = false;
  std::optional<fs::path> out;
  std::vector<std::string> words;  // the command and its arguments
};

// Marks errors that end with status 2. It derives from InvalidInput, so a handler for UsageError
// has to stand before one for InvalidInput, or the distinction is lost; main gives status 1 to a
// plain InvalidInput.
class UsageError : public InvalidInput {
 public:
  using InvalidInput::InvalidInput;
};

// Options may stand before or after the command, and a repeated option replaces the earlier value.
// Only the form "--email ADDRESS" is known; "--email=ADDRESS" is an unknown option. Whether an
// option suits the command is not checked here.
Options parse(int argc, char** argv) {
  Options options;
  bool only_words = false;
  // Moves the loop's own index on, so the value is not parsed again as an argument. The next
  // argument is taken whatever it looks like: "--twin --json" makes "--json" the Twin ID.
  auto value = [&](int& i, const std::string& option) -> std::string {
    if (i + 1 >= argc) throw UsageError(option + " needs a value");
    return argv[++i];
  };
  // A descriptor that parse_fd rejects is a mistake on the command line, so its InvalidInput is
  // turned into a UsageError and ends with status 2 rather than 1. The UsageError of a missing
  // value passes through as it is.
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
    // An empty argument and a lone "-" count as words. After "--" everything does, so "protect --
    // --json" protects a file named "--json"; a second "--" is then a word too.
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
    } else if (arg == "--require-unedited") {
      options.require_unedited = true;
    } else if (arg == "--out") {
      options.out = fs::path(value(i, arg));
    } else if (arg == "--password" || arg.starts_with("--password=") ||
               arg.starts_with("--key-password")) {
      // The exact "--key-password-fd" was matched above, so the prefix test leaves
      // "--key-password", "--key-password=..." and also "--key-password-fd=3" to end here. The
      // message does not repeat the argument, unlike the one for an unknown option, because it may
      // contain a password.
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
  // Blanks become underscores and ASCII letters upper case, so "visual similarity" turns into
  // "VISUAL_SIMILARITY" and ranks 4. This serves both what the user types and a video's status,
  // which is spelled with a blank.
  for (char& c : status) {
    c = c == ' ' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  // The order has to agree with the ranking in the help text of verify. UNVERIFIED and UNAVAILABLE
  // share rank 0, the lowest, so requiring either of them is met by every status.
  static const std::map<std::string, int> ranks = {
      {"REGISTERED_TWIN_INTACT", 6},          {"WATERMARK_IDENTITY_CORROBORATED", 5},
      {"VISUAL_SIMILARITY", 4},               {"POSSIBLE_REGIONAL_MATCH", 3},
      {"UNTRUSTED_MARKER_VISUAL_MISMATCH", 2}, {"INCONCLUSIVE", 1},
      {"UNVERIFIED", 0},                      {"UNAVAILABLE", 0}};
  const auto found = ranks.find(status);
  if (found == ranks.end()) return std::nullopt;
  return found->second;
}

// write_json returns the whole text before anything is inserted into the stream, so a failed first
// attempt leaves no partial output and the document can be written again with ensure_ascii set. If
// that fails as well, the exception goes on to the caller.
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

// File names on this platform may hold arbitrary bytes, while JSON text has to be UTF-8. The
// result is for messages and output; files are opened through the original path.
std::string path_string(const fs::path& path) { return valid_utf8(path.string()); }

// ---- The session --------------------------------------------------------------------------

class Session {
 public:
  // Asks for nothing and contacts nothing, so run() can create a session even for "list", which
  // needs no sign-in. The options are kept by reference and have to outlive the session; main
  // holds them for the whole run.
  Session(const Options& options, EndpointPolicy policy)
      : options_(options), policy_(std::move(policy)) {}
  ~Session() {
    // The session ends with the process: the service forgets it too.
    if (client_) {
      // An exception leaving a destructor would terminate the process, possibly while another
      // error is already on its way to main. A failed logout is therefore dropped and does not
      // change the exit status.
      try {
        client_->logout();
      } catch (...) {
      }
    }
  }

  // The first call asks for the credentials and logs in; later calls return the same client. The
  // reference is valid as long as the session lives. When both passwords come from one descriptor,
  // this has to run before key_password(), because the account password is the first line.
  CloudClient& signed_in() {
    if (client_) return *client_;
    std::string email = options_.email ? *options_.email
                                       : prompt_line("E-mail address: ", false, "--email");
    email = strip_whitespace(email);
    if (email.empty()) throw InvalidInput("An e-mail address is required to sign in");
    // Used exactly as it was read: blanks around it count, unlike those around the e-mail address
    // and the signing-key password.
    const std::string password =
        options_.password_fd ? read_secret_line(*options_.password_fd, "account password")
                             : prompt_line("Account password: ", true, "--password-fd");
    if (password.empty()) throw InvalidInput("The account password is empty");
    auto client = std::make_unique<CloudClient>(policy_);
    client->login(email, password);
    // Stored only after login() has returned. If login throws, client_ stays null, so the
    // destructor has no session to end and another call would start afresh.
    client_ = std::move(client);
    return *client_;
  }

  // Nothing is kept: each call reads or asks again, and on a descriptor a second call would go on
  // to the following input. An empty password is not refused here but handed to the caller.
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
  const EndpointPolicy policy_;
  // Null until a login has succeeded. Both the early return of signed_in() and the logout in the
  // destructor depend on that.
  std::unique_ptr<CloudClient> client_;
};

// ---- Ctrl-C during a batch ------------------------------------------------------------------

std::atomic<bool> g_interrupted{false};
// A signal handler may do very little, so it only sets a lock-free flag; the watcher thread in
// run_protect turns it into a stop request. Nothing clears the flag, so a second Ctrl-C adds
// nothing to the first.
extern "C" void on_interrupt(int) { g_interrupted.store(true); }

// ---- Commands -------------------------------------------------------------------------------

// Why a file failed, in words: a missing source's error names only its path.
std::string failure_reason(const BatchFileResult& result) {
  // An error that differs from the path text is already a message and is returned unchanged. If
  // "a.jpg" failed with the bare error "a.jpg" and is gone, stat supplies the reason: "cannot open
  // a.jpg: No such file or directory".
  if (result.error != path_string(result.source)) return result.error;
  struct stat status {};
  if (::stat(result.source.c_str(), &status) != 0) {
    return "cannot open " + result.error + ": " + std::strerror(errno);
  }
  return result.error + " is not a regular file";
}

// Settles the list of files before it asks for any password, so a wrong command line or an empty
// folder ends the run without a sign-in. Then it signs in, reads the key password, runs the batch
// and reports one result per file, in text as the files finish or as one JSON document at the end.
int run_protect(const Options& options, Registry& registry, Session& session) {
  std::vector<fs::path> chosen;
  for (std::size_t i = 1; i < options.words.size(); ++i) chosen.emplace_back(options.words[i]);
  if (chosen.empty()) throw UsageError("protect needs at least one file or folder");
  const std::vector<fs::path> sources = batch_sources(chosen);
  // Files or folders were named but they yield nothing to work on. That is a failed operation with
  // status 1, not a usage error like the missing arguments above.
  if (sources.empty()) throw InvalidInput("No images or videos to protect");
  // Signing in comes before the key password is read; with a shared descriptor the reverse order
  // would swap the two passwords.
  CloudClient& client = session.signed_in();
  const std::string password = session.key_password();

  // Installed only now, so that the handler is not yet in place while the passwords are asked for.
  // The structure is zeroed and SA_RESTART is therefore not set: a blocking system call that a
  // signal interrupts may return EINTR.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::stop_source stop;
  // Two separate stop signals meet here: "done" tells this thread to end, while "stop" tells the
  // batch to end. The thread uses "stop" by reference and is declared after it, so it is
  // destroyed, and thereby joined, first, even when the batch throws. Polling every 50 ms keeps
  // the delay after Ctrl-C short.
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
    // Set in text mode only, because with --json standard output must hold a single document. The
    // index counts from zero, so the first of three files prints "[1/3]". The flush makes each
    // line appear as soon as its file is done.
    events.finished = [&](std::size_t index, const BatchFileResult& result) {
      std::string line = "[" + std::to_string(index + 1) + "/" + std::to_string(total) + "] " +
                         terminal_text(path_string(result.source)) + ": ";
      line += result.state == BatchFileResult::State::Protected
                  ? result.twin_id
                  : "failed: " + terminal_text(failure_reason(result));
      std::cout << line << std::endl;
    };
  }
  // Returns when the batch has ended, whether complete or stopped through the token. Files left
  // out after an interrupt come back as NotStarted results instead of an exception, so the report
  // below is printed in that case too.
  const std::vector<BatchFileResult> results =
      protect_batch_with_password(registry, client, password, sources, events, stop.get_token());
  // Lets the watcher leave its loop while the results are reported; its destructor joins it when
  // this function returns.
  watcher.request_stop();

  std::size_t protected_count = 0, failed = 0, not_started = 0;
  JsonArray rows;
  for (const BatchFileResult& result : results) {
    JsonObject row{{"source", path_string(result.source)}};
    // Each state raises exactly one of the three counters, so together they account for every
    // result. The members set here are the ones the help text of protect promises to scripts.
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
        row.set("error", failure_reason(result));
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
  // Files that were not started count against success too: with 2 protected, 0 failed and 1 not
  // started, the status is 1.
  return protected_count == results.size() ? kExitOk : kExitError;
}

// The common first half of verify and export-evidence. It fills in "file" for the caller and
// returns the verdict record. The checks run from cheap to costly: the command line, the file
// itself, and only then the sign-in, which may prompt.
Json verdict_of(const Options& options, Registry& registry, Session& session, fs::path& file) {
  if (options.words.size() != 2) {
    throw UsageError(options.words[0] + " needs exactly one file");
  }
  file = options.words[1];
  // Checks the form of the ID only. Whether such a Twin exists is left to the verification, which
  // receives the option as it is.
  if (options.twin && !is_twin_id_text(*options.twin)) {
    throw UsageError("--twin needs a Twin ID such as LM-0123456789ABCDEF0123");
  }
  // Judged before signing in: a file that is not there has no verdict to report.
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    throw MissingFile("Cannot read " + path_string(file) + ": " + std::strerror(errno));
  }
  // stat follows links, so a link to a regular file is accepted, while a folder or a device is
  // refused. This is an error of the operation and ends with status 1.
  if (!S_ISREG(status.st_mode)) throw MissingFile(path_string(file) + " is not a regular file");
  CloudClient& client = session.signed_in();
  return verify_asset(file, registry, &client, options.twin);
}

// The full-resolution comparison of FILE with the Twin the verdict names, or null when it
// names none.
Json comparison_of(const fs::path& file, const Json& record, Registry& registry) {
  // A record without a textual "twin_id" has nothing to compare with. The null returned here also
  // tells run_verify to leave the comparison out of its JSON output.
  const Json* twin_id = record.find("twin_id");
  if (twin_id == nullptr || !twin_id->is_string()) return Json();
  const evidence::VerdictEvidence ev =
      evidence::gather_verdict_evidence(file, record, registry, false);
  return evidence::comparison_record(ev.comparison, record);
}

int run_verify(const Options& options, Registry& registry, Session& session) {
  // Resolved before the sign-in, so a misspelt status ends with status 2 before any prompt.
  std::optional<int> required;
  if (options.require) {
    required = status_rank(*options.require);
    if (!required) throw UsageError("--require: unknown status " + *options.require);
  }
  fs::path file;
  const Json record = verdict_of(options, registry, session, file);
  const Json comparison = comparison_of(file, record, registry);
  if (options.json) {
    // The record's own members first, unchanged; the comparison beside them.
    Json out = record;
    // Added to a copy, so the record itself stays unchanged for the checks below.
    if (!comparison.is_null()) out.as_object().set("full_resolution_comparison", comparison);
    print_json(out, true);
  } else {
    std::cout << verdict_words(record, comparison) << '\n';
    print_json(record, false);
  }
  // A status that is missing or unknown counts as rank 0. With --require POSSIBLE_REGIONAL_MATCH,
  // rank 3 is needed: INCONCLUSIVE has 1 and gives status 3, while a video's "VISUAL SIMILARITY"
  // has 4 and passes. The verdict has been printed by then, so status 3 still comes with the full
  // record.
  if (required) {
    const Json* status = record.find("status");
    const std::optional<int> rank =
        status && status->is_string() ? status_rank(status->as_string()) : std::nullopt;
    if (rank.value_or(0) < *required) return kExitBelowRequired;
  }
  // Checked independently of --require: when both options are given, both have to be met for
  // status 0.
  if (options.require_unedited && !is_unedited(record, comparison)) return kExitBelowRequired;
  return kExitOk;
}

int run_export(const Options& options, Registry& registry, Session& session) {
  if (!options.out) throw UsageError("export-evidence needs --out ZIP");
  std::error_code ec;
  // symlink_status does not follow links, so even a link that points nowhere counts as existing. A
  // lookup that fails for another reason is not "not found" either and is refused as well.
  // Checking here saves a sign-in and a verification that could not be used.
  if (fs::symlink_status(*options.out, ec).type() != fs::file_type::not_found) {
    throw InvalidInput("Will not overwrite " + path_string(*options.out));
  }
  fs::path file;
  const Json record = verdict_of(options, registry, session, file);
  // export_refusal gives the reason as text; an empty text means that the verdict allows a bundle.
  if (const std::string refusal = evidence::export_refusal(record); !refusal.empty()) {
    throw InvalidInput(refusal);
  }
  const evidence::EvidenceBundle bundle = evidence::collect_evidence_bundle(
      file, record, write_json(record, JsonFormat::pretty()), registry);
  // The whole archive is built in memory before the output file is touched, so a failure while
  // collecting or packing leaves nothing at the target path.
  const Bytes archive = evidence::make_evidence_bundle(bundle);
  // The check at the top may be out of date by now, since prompts and the verification lie in
  // between. This result is what decides: false means that no new file was created, and the error
  // is the same as for a file found at the start.
  if (!publish_new_file(*options.out,
                        std::string_view(reinterpret_cast<const char*>(archive.data()),
                                         archive.size()),
                        FileMode::system_default())) {
    throw InvalidInput("Will not overwrite " + path_string(*options.out));
  }
  if (options.json) {
    JsonArray names;
    for (const std::string& name : evidence::bundle_member_names(bundle)) names.push_back(name);
    print_json(JsonObject{{"archive", path_string(*options.out)},
                          {"members", std::move(names)},
                          {"verdict", record}},
               true);
  } else {
    const Json* status = record.find("status");
    std::cout << "Evidence written to " << terminal_text(path_string(*options.out)) << " ("
              << (status && status->is_string() ? status->as_string() : "no status") << ")\n";
  }
  return kExitOk;
}

// Reads the local registry only and takes no session, so it never prompts. With --json an empty
// registry gives an empty array; the sentence about no Twins belongs to text mode.
int run_list(const Options& options, Registry& registry) {
  const std::vector<AssetView> assets = registry.list_assets();
  if (options.json) {
    JsonArray rows;
    for (const AssetView& asset : assets) rows.push_back(asset.to_json());
    print_json(Json(std::move(rows)), true);
    return kExitOk;
  }
  if (assets.empty()) {
    std::cout << "No Twins created yet.\n";
    return kExitOk;
  }
  for (const AssetView& asset : assets) {
    // Rows restored from the service carry its texts: none reaches the terminal raw.
    std::cout << terminal_text(asset.twin_id) << "  " << terminal_text(asset.created_utc) << "  "
              << terminal_text(asset.media_type) << "  " << terminal_text(asset.source_name);
    if (asset.legacy) {
      std::cout << " \u2014 Legacy record (migration required)";
    }
    std::cout << '\n';
  }
  return kExitOk;
}

// Needs only the two paths of the configuration. run() calls it before the registry is opened, so
// the report does not depend on the registry.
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

// What sync did, and what the user can do about each pending Twin it could not register.
void print_sync_report(const PendingSyncReport& report, bool json) {
  if (json) {
    JsonArray unregistered;
    // Puts both lists into one array, the refused Twins first. The "refused" flag is how a script
    // tells a Twin that will not be sent again from one that a later sync may still register.
    auto add = [&](const PendingSyncReport::Unregistered& twin, bool refused) {
      unregistered.push_back(JsonObject{{"twin_id", twin.twin_id},
                                        {"source_name", twin.source_name},
                                        {"refused", refused},
                                        {"reason", twin.reason}});
    };
    for (const auto& twin : report.refused) add(twin, true);
    for (const auto& twin : report.failed) add(twin, false);
    print_json(JsonObject{{"registered", report.registered},
                          {"remaining", report.remaining()},
                          {"unregistered", std::move(unregistered)}},
               true);
    return;
  }
  std::cout << "Registered " << report.registered << " pending Twin"
            << (report.registered == 1 ? "" : "s") << ".\n";
  // Uses the Twin ID alone when the source name is empty, which avoids a pair of empty brackets.
  auto name = [](const PendingSyncReport::Unregistered& twin) {
    return twin.source_name.empty() ? twin.twin_id
                                    : twin.twin_id + " (" + terminal_text(twin.source_name) + ")";
  };
  for (const auto& twin : report.refused) {
    std::cout << name(twin) << ": refused for good: " << terminal_text(twin.reason) << "\n"
              << "  Its Twin ID is already registered, by another account or under another "
                 "key, so it will not be sent again. Protect the source again to get a new "
                 "Twin ID, and do not publish this Twin.\n";
  }
  for (const auto& twin : report.failed) {
    std::cout << name(twin) << ": not registered: " << terminal_text(twin.reason) << "\n";
  }
  if (report.remaining() > 0) {
    // Noun and verb change together: "1 pending Twin remains", "2 pending Twins remain".
    const int remaining = report.remaining();
    std::cout << remaining << " pending Twin" << (remaining == 1 ? "" : "s")
              << " remain" << (remaining == 1 ? "s" : "") << " unregistered. "
              << "A Twin should not be published before it is registered.";
    // Left out when every remaining Twin was refused, because another sync would not send those
    // again.
    if (!report.failed.empty()) std::cout << " Run sync again later for those not refused.";
    std::cout << "\n";
  }
}

// Version and help are answered first, before the configuration is loaded or the registry opened,
// so they do not depend on a usable data directory. After that the libraries, the configuration
// and the log are set up in that order, and one command runs. Errors leave as exceptions, which
// main turns into an exit status.
int run(const Options& options) {
  // When both options are given, --help wins.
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
    // A call without any command is a mistake, so the text goes to standard error with status 2.
    // With --help the same text is the requested answer and goes to standard output with status 0.
    if (options.words.empty() && !options.help) {
      std::cerr << kUsage;
      return kExitUsage;
    }
    std::cout << kUsage;
    return kExitOk;
  }
  const std::string& command = options.words[0];
  // An unknown command is refused here, before any file of the data directory is involved. For a
  // known one, "sync --help" prints the same text as "help sync".
  const auto help = command_help().find(command);
  if (help == command_help().end()) throw UsageError("No such command: " + command);
  if (options.help) {
    std::cout << help->second;
    return kExitOk;
  }

  // Both libraries are set up on the main thread, before protect starts any others.
  OPENSSL_init_crypto(0, nullptr);
  init_image_library();
  // The one configuration of this run, handed to everything below.
  const Config cfg = load_config(process_environment());
  // Needs the base directory from the configuration, and comes before the registry and the
  // commands so that it is in effect while they work.
  route_library_messages(program_log_path(cfg.base_dir));
  if (command == "storage") return run_storage(options, cfg);
  Registry registry(cfg);
  // Declared after the registry, so it is destroyed first: the logout takes place while the
  // registry still exists, and before main receives the exit status.
  Session session(options, EndpointPolicy::of(cfg));
  if (command == "protect") return run_protect(options, registry, session);
  if (command == "verify") return run_verify(options, registry, session);
  if (command == "export-evidence") return run_export(options, registry, session);
  if (command == "list") return run_list(options, registry);
  if (command == "sync") {
    // Tested before signed_in() is called, so stray arguments do not lead to a password prompt.
    if (options.words.size() != 1) throw UsageError("sync takes no arguments");
    const PendingSyncReport report = registry.sync_pending_report(session.signed_in());
    print_sync_report(report, options.json);
    // Refused Twins count as remaining too, so the status stays 1 while there are any, even if
    // nothing else is left to send.
    return report.remaining() == 0 ? kExitOk : kExitError;
  }
  if (command == "restore") {
    if (options.words.size() != 1) throw UsageError("restore takes no arguments");
    const RestoreReport report = registry.restore_from_cloud_report(session.signed_in());
    const int count = report.restored;
    if (options.json) {
      // Scripts get both counts each time; the text mentions skipped records only when there are
      // some. Skipped records do not make the command fail.
      print_json(JsonObject{{"restored", count}, {"skipped", report.skipped}}, true);
    } else if (report.skipped > 0) {
      std::cout << "Restored " << count << "; skipped " << report.skipped
                << " records that could not be checked.\n";
    } else {
      std::cout << "Restored " << count << " registration record" << (count == 1 ? "" : "s")
                << ".\n";
    }
    return kExitOk;
  }
  // Reached only when command_help() has an entry for which there is no branch above.
  throw UsageError("No such command: " + command);
}

}  // namespace
}  // namespace lumitra::cli

int main(int argc, char** argv) {
  using namespace lumitra::cli;
  // Declared outside the try block because the handlers cannot see the options. It stays false
  // until parsing has succeeded.
  bool json = false;
  try {
    const Options options = parse(argc, argv);
    json = options.json;
    return run(options);
  } catch (const UsageError& e) {
    // Usage errors are reported on standard error alone, even with --json. The message may quote
    // an argument, so it passes through terminal_text before it is shown.
    std::cerr << "lumitra-cli: " << terminal_text(e.what()) << "\nTry \"lumitra-cli --help\".\n";
    return kExitUsage;
  } catch (...) {
    // Takes every other exception, including types not derived from std::exception. The session
    // has already been destroyed by the unwinding, so the logout is done by now. With --json,
    // standard output still receives one document, {"error": ...}, and the message goes to
    // standard error in both modes.
    const std::string message = lumitra::batch_error_message(std::current_exception());
    if (json) {
      std::cout << lumitra::write_json(lumitra::JsonObject{{"error", message}},
                                       lumitra::JsonFormat::one_line())
                << '\n';
    }
    std::cerr << "lumitra-cli: " << terminal_text(message) << '\n';
    return kExitError;
  }
}
