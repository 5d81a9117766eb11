/*
 * Serves accounts, log-in, manifest registration, recovery and discovery over HTTP or HTTPS.
 * Construction does the whole start-up in order: option checks, data directory, signing key,
 * leads, database, server, routes and at last the port; run() then serves on the port already
 * bound. A routing wrapper hands each route's request to its handler, which reads any body within
 * a limit, finds the account behind the bearer token where one is needed and calls an Impl
 * operation. A Refusal thrown on the way becomes the error answer. Worker threads share one SQLite
 * connection, guarded by store_mutex.
 */
#include "devservice.hpp"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <mutex>
#include <vector>

#include "bounded_server.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/file_descriptor.hpp"
#include "core/foundation/file_io.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/foundation/text.hpp"
#include "core/registry/manifest.hpp"

namespace lumitra::devservice {

namespace fs = std::filesystem;

namespace {

// With this or the database name changed, the next start finds nothing under the new name and
// makes a new key or an empty database beside the old file.
constexpr const char* kKeyFileName = "server_key.json";
// Written into a new key file and compared on every load: a file with another value stops the
// start-up.
constexpr const char* kKeyFileFormat = "LumitraDevServiceKeyV1";
constexpr const char* kDatabaseName = "devservice.sqlite3";

// Request bodies: account routes carry a few short texts; a registration carries one manifest
// (refused above 4 MiB, far above any real one); discovery may carry a JPEG preview.
constexpr std::size_t kMaxAccountBody = 16 * 1024;
constexpr std::size_t kMaxManifestBytes = std::size_t{4} << 20;
// The 4096 extra bytes are room for the JSON around the manifest: 4194304 + 4096 = 4198400 bytes
// in all.
constexpr std::size_t kMaxRegistrationBody = kMaxManifestBytes + 4096;
constexpr std::size_t kMaxDiscoveryBody = std::size_t{12} << 20;
// Given to the library as its own payload maximum, so it must be no smaller than the largest route
// limit; otherwise the library would refuse bodies that the route allows.
constexpr std::size_t kMaxAnyBody = kMaxDiscoveryBody;
constexpr int kMaxManifestDepth = 64;
constexpr std::size_t kMaxLeadsFile = std::size_t{16} << 20;
// The check in discovery() counts bytes and allows four for each character, the most UTF-8 needs:
// 8000 bytes.
constexpr std::size_t kMaxQueryChars = 2000;

// As the desktop window asks when an account is made.
constexpr std::size_t kMinPassword = 12;
// login() skips the key derivation for anything longer, since sign-up and reset never store such a
// password.
constexpr std::size_t kMaxPassword = 1024;
constexpr std::size_t kMaxEmail = 254;
// 2592000 seconds; login() also sends it to the client as "expires_in".
constexpr std::int64_t kSessionSeconds = 30 * 24 * 3600;
constexpr std::int64_t kVerifySeconds = 24 * 3600;
constexpr std::int64_t kResetSeconds = 3600;
constexpr int kDefaultPage = 25;
constexpr int kMaxPage = 100;

// Unix time in whole seconds. Every expiry in the database is written and compared by this clock,
// so setting the system clock also moves the end of tokens and sessions.
std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Takes bytes from OpenSSL's generator, which returns 1 only on success. Any other result throws,
// so no caller goes on with a buffer that was not filled. The count must fit in an int.
Bytes secure_random(std::size_t count) {
  Bytes out(count);
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw SystemError("Secure random source failed");
  }
  return out;
}

// A bearer or one-time token: 32 random bytes, URL-safe base64 without padding (43 characters).
std::string new_token() {
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes left over, giving three
  // characters and one '=' that the loop below removes.
  std::string text = b64e(secure_random(32));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Tokens are kept only as digests, so the database never holds a usable credential.
std::string token_digest(std::string_view token) { return sha256_bytes(token); }

// The prefix takes 3 characters and the digits 20, hence 23. Lower-case digits are refused, so one
// id has one spelling; the UNIQUE column would take two spellings for two ids.
bool is_twin_id(const std::string& text) {
  if (text.size() != 23 || text.compare(0, 3, "LM-") != 0) return false;
  return std::all_of(text.begin() + 3, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Stored JSON texts: one line, member order kept, pure ASCII, so every value reads back exactly.
std::string stored_form(const Json& value) {
  // recovery() pastes stored manifests and receipts into its answer unparsed, so what goes into
  // those columns has to be one complete JSON value.
  return write_json(value, JsonFormat{false, true, -1, ",", ":", "\n"});
}

// Reads a regular file of at most `limit` bytes into memory. The type and size are checked before
// the buffer is made, so a huge file costs no memory, and `what` opens the error texts to tell the
// operator which file is meant.
std::string read_small_file(const fs::path& path, std::size_t limit, const std::string& what) {
  try {
    OpenedFile file = open_for_reading(path);
    if (!S_ISREG(file.status.st_mode)) throw StartupError(what + " is not a regular file: " + path.string());
    if (static_cast<std::size_t>(file.status.st_size) > limit) {
      throw StartupError(what + " is larger than " + std::to_string(limit) + " bytes: " + path.string());
    }
    make_blocking(file.fd, path);
    std::string content(static_cast<std::size_t>(file.status.st_size), '\0');
    std::size_t done = 0;
    // read() may deliver less than was asked, so the loop goes on from `done`; a call interrupted
    // by a signal is repeated. The buffer keeps the size seen at opening: a file that grows
    // meanwhile is read only up to that size, and one that shrank is cut to what arrived.
    while (done < content.size()) {
      ssize_t n = ::read(file.fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return content;
  } catch (const Error& e) {
    throw StartupError(what + ": " + e.what());
  }
}

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

// An HTTP error answer: the status and the text of its "detail".
struct Refusal {
  int status;
  std::string detail;
};

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(write_json(body, JsonFormat::canonical()), "application/json");
}

// The request body as the library hands it over, after undoing its transfer encoding (chunked)
// and content encoding (gzip, deflate, br): refused as soon as more than `limit` decoded bytes
// arrive, so no encoding lets a client make the service hold more. On a refusal the connection
// ends after the answer instead of reading the rest.
std::string bounded_body(httplib::Response& res, const httplib::ContentReader& reader,
                         std::size_t limit) {
  std::string body;
  bool too_large = false;
  const bool whole = reader([&](const char* data, std::size_t length) {
    // Subtracts instead of adding, since body.size() + length could wrap around; body never
    // exceeds the limit, so the difference cannot go below zero. With a limit of 16384 and 16000
    // bytes held, a piece of 384 still fits and one of 385 ends the reading.
    if (length > limit - body.size()) {
      too_large = true;
      return false;
    }
    body.append(data, length);
    return true;
  });
  // Returning false from the callback makes the reader report failure as well, so too_large is
  // what tells a body over the limit from one that broke off.
  if (whole && !too_large) return body;
  end_connection_after_answer(res);
  if (too_large) throw Refusal{413, "Request body larger than " + std::to_string(limit) + " bytes"};
  // A Content-Length above the library's own maximum, refused before any byte was read.
  if (res.status == 413) throw Refusal{413, "Request body too large"};
  throw Refusal{400, "Request body could not be read"};
}

// A text that does not parse, or is no object, is a 400; trouble with single fields is mostly a
// 422 from the operations. They can look fields up without testing the type of the body again.
Json body_object(const std::string& text) {
  Json body;
  try {
    body = parse_json(text);
  } catch (const Error&) {
    throw Refusal{400, "Request body is not valid JSON"};
  }
  if (!body.is_object()) throw Refusal{400, "Request body must be a JSON object"};
  return body;
}

// The result refers to text held inside `body`, so it may be used only while `body` lives. The
// route handlers keep the parsed body alive until the operation has returned. An empty text passes
// here; callers that mind must test for it.
const std::string& text_field(const Json& body, const char* name) {
  const Json* value = body.find(name);
  if (!value) throw Refusal{422, std::string("Field \"") + name + "\" is required"};
  if (!value->is_string()) throw Refusal{422, std::string("Field \"") + name + "\" must be text"};
  return value->as_string();
}

// E-mail addresses are printed to the console: nothing that could break or forge a line.
std::string checked_email(const std::string& raw) {
  if (raw.empty() || raw.size() > kMaxEmail) throw Refusal{422, "Invalid e-mail address"};
  // Unsigned, so that bytes from 0x80 up, as in non-ASCII addresses, pass; as signed values they
  // would be negative and fail the comparison with 0x20.
  for (unsigned char c : raw) {
    if (c <= 0x20 || c == 0x7F) throw Refusal{422, "Invalid e-mail address"};
  }
  // Asks for exactly one '@' with something on each side: "a@b" passes, while "@b", "a@" and
  // "a@b@c" do not. The npos test stands before the uses of at + 1, which would wrap to 0.
  std::size_t at = raw.find('@');
  if (at == 0 || at == std::string::npos || at + 1 == raw.size() ||
      raw.find('@', at + 1) != std::string::npos) {
    throw Refusal{422, "Invalid e-mail address"};
  }
  // Folding the case lets the UNIQUE column hold one account per address however it is typed.
  // login() has to fold in the same way, or accounts would not be found.
  return ascii_lower(raw);
}

// Called before derive_key() by sign-up and reset, so a refused password costs no hashing.
void check_password(const std::string& password) {
  if (password.size() < kMinPassword) {
    throw Refusal{422, "Password must have at least " + std::to_string(kMinPassword) + " characters"};
  }
  if (password.size() > kMaxPassword) throw Refusal{422, "Password is too long"};
}

}  // namespace

// The state behind the service, shared by the worker threads. The key, its public text and the
// leads are set during construction and only read afterwards, so they need no lock; the database
// connection is used under store_mutex once requests arrive.
struct Service::Impl {
  Options options;
  std::string public_key_text;
  // Empty until load_or_create_key() fills it. That either succeeds or throws out of the
  // constructor, so register_manifest() uses the key without a test.
  std::optional<Ed25519PrivateKey> server_key;
  // Stays an empty list when no leads file is given; discovery() then answers without candidates.
  Json leads = JsonArray{};
  SqliteConnection db;
  std::mutex store_mutex;  // one store operation at a time; never held while hashing a password
  // Separate from store_mutex and never taken together with it, so a slow mailbox does not hold up
  // the database.
  std::mutex mailbox_mutex;
  // Declared after the database and the mutexes and so destroyed before them, as members go in
  // reverse order.
  std::unique_ptr<httplib::Server> server;
  // The port really bound, which differs from options.port when that is 0.
  int port = 0;
  // Stands in for the stored salt when login() finds no account, so that derive_key() has
  // something to work with.
  Bytes dummy_salt = secure_random(16);

  explicit Impl(Options opts);
  void open_data_dir();
  void load_or_create_key();
  void load_leads();
  void open_database();
  void routes();
  void mail(const std::string& line);

  // The account id behind the request's bearer token; Refusal 401 otherwise.
  std::int64_t authenticate(const httplib::Request& req);
  std::string issue_one_time(std::int64_t account, const char* purpose, std::int64_t lifetime);
  std::optional<std::int64_t> redeem_one_time(const std::string& token, const char* purpose);

  // The operations and the token helpers above take store_mutex themselves, and a std::mutex
  // cannot be taken twice by one thread. So none of them may be called while the caller holds it;
  // callers close their locked scope first.
  Json signup(const Json& body);
  Json verify_email(const Json& body);
  Json resend_verification(const Json& body);
  Json request_password_reset(const Json& body);
  Json reset_password(const Json& body);
  Json login(const Json& body);
  Json logout(const httplib::Request& req);
  Json account(std::int64_t account);
  std::pair<int, Json> register_manifest(std::int64_t account, const Json& body);
  std::string recovery(std::int64_t account, const httplib::Request& req);
  Json discovery(std::int64_t account, const Json& body);
};

// The checks on the options come before the first step that touches the disk, so a missing or
// contradictory option leaves no directory or key behind. The later steps build on the earlier
// ones: the key file and the database need the data directory, and the routes need the server
// object.
Service::Impl::Impl(Options opts) : options(std::move(opts)) {
  if (options.data_dir.empty()) throw StartupError("A data directory is required (--data-dir)");
  if (options.cert_file.has_value() != options.key_file.has_value()) {
    throw StartupError("HTTPS needs both a certificate (--cert) and its key (--key)");
  }
  // Accounts and passwords travel in these requests: plain HTTP only on this machine.
  if (!is_loopback_host(options.host) && !options.cert_file) {
    throw StartupError("Listening on " + options.host +
                       " (not loopback) requires HTTPS: give --cert and --key");
  }
  if (options.port < 0 || options.port > 65535) throw StartupError("Port out of range 0-65535");
  open_data_dir();
  load_or_create_key();
  load_leads();
  open_database();

  if (options.cert_file) {
    auto tls = std::make_unique<httplib::SSLServer>(options.cert_file->c_str(),
                                                    options.key_file->c_str());
    // The SSLServer constructor does not throw for a bad certificate or key; is_valid() is the
    // only sign of it.
    if (!tls->is_valid()) {
      throw StartupError("Certificate or key could not be loaded: " + options.cert_file->string() +
                         ", " + options.key_file->string());
    }
    server = std::move(tls);
  } else {
    // Only the plain HTTP server takes these limits; its deadline comes from the options, while
    // both line bounds keep their defaults.
    RequestLimits limits;
    limits.read_deadline = options.read_deadline;
    server = std::make_unique<BoundedServer>(limits);
  }
  // Clients keep their connections open between calls, each holding a worker while it waits:
  // enough workers that a desktop, its search thread and a few test clients never queue.
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server->set_tcp_nodelay(true);  // answers are written in pieces; no waiting on delayed ACKs
  server->set_payload_max_length(kMaxAnyBody);
  // Ten seconds for a single wait on the socket, not for a whole request: a client that sends a
  // byte now and then starts this wait afresh each time.
  server->set_read_timeout(10, 0);
  server->set_write_timeout(10, 0);
  routes();
  // Binding here, not in run(), makes an occupied port a start-up error, and port() and url() are
  // right before serving begins. For port 0 the system picks a free one.
  if (options.port == 0) {
    port = server->bind_to_any_port(options.host);
    if (port < 0) throw StartupError("Cannot listen on " + options.host);
  } else {
    if (!server->bind_to_port(options.host, options.port)) {
      throw StartupError("Cannot listen on " + options.host + " port " + std::to_string(options.port));
    }
    port = options.port;
  }
}

void Service::Impl::open_data_dir() {
  std::error_code ec;
  // An existing directory is no error for create_directories(), so a restart with the same data
  // passes here.
  fs::create_directories(options.data_dir, ec);
  if (ec || !fs::is_directory(options.data_dir)) {
    throw StartupError("Cannot create the data directory " + options.data_dir.string());
  }
  ::chmod(options.data_dir.c_str(), 0700);
}

// Makes a key only when nothing is at the path, then in either case loads from the file. A key
// just made thus passes the same checks as an old one, and the key in use is the one that the next
// start will find.
void Service::Impl::load_or_create_key() {
  fs::path path = options.data_dir / kKeyFileName;
  std::error_code ec;
  // symlink_status() does not follow links, so a link whose target is gone counts as present: the
  // start-up then fails on reading it instead of making a new key.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    Ed25519KeyPair pair = generate_ed25519_keypair();
    Bytes seed = private_key_bytes(pair.private_key);
    Json file = JsonObject{{"format", kKeyFileFormat}, {"private_key", b64e(seed)}};
    // Wipes the raw key bytes before the buffer is freed. A plain memset could be dropped by the
    // optimiser because the buffer is not read again.
    OPENSSL_cleanse(seed.data(), seed.size());
    // Never replaces: a second service starting at the same moment keeps the first one's key,
    // and never reads it half-written.
    publish_new_file(path, write_json(file, JsonFormat::one_line()), 0600);
  }
  Json file;
  try {
    file = parse_json(read_small_file(path, 4096, "Server key file"));
    if (file.at("format").as_string() != kKeyFileFormat) throw InvalidInput("unknown format");
    Bytes seed = b64d_strict_urlsafe(file.at("private_key").as_string());
    server_key.emplace(private_from_bytes(seed));
    OPENSSL_cleanse(seed.data(), seed.size());
  } catch (const StartupError&) {
    // Already worded for the operator by read_small_file(), so it passes without a second
    // wrapping.
    throw;
  } catch (const Error& e) {
    throw StartupError("Server key file " + path.string() + " is not usable: " + e.what());
  }
  // Derived from the private key at each start instead of being stored, so the two cannot
  // disagree. Receipts signed by register_manifest() verify against this key.
  public_key_text = b64e(public_key_bytes(public_key_of(*server_key)));
}

void Service::Impl::load_leads() {
  if (!options.leads_file) return;
  const std::string what = "Leads file " + options.leads_file->string();
  Json parsed;
  try {
    parsed = parse_json(read_small_file(*options.leads_file, kMaxLeadsFile, "Leads file"));
  } catch (const Error& e) {
    throw StartupError(what + " is not JSON: " + e.what());
  }
  // Either a bare list or an object holding it is accepted. The pointer leads into `parsed`, which
  // therefore has to live until the copy at the end.
  const Json* list = parsed.is_object() ? parsed.find("candidates") : &parsed;
  if (!list || !list->is_array()) {
    throw StartupError(what + " must be a list of candidates or an object with \"candidates\"");
  }
  // Checked once at start-up, so discovery() can put the list into its answers without looking at
  // it again. Further members of a candidate are allowed and passed on as they are.
  for (const Json& lead : list->as_array()) {
    for (const char* member : {"image_url", "page_url", "media_type"}) {
      const Json* value = lead.find(member);
      if (!value || !value->is_string()) {
        throw StartupError(what + ": every candidate needs \"image_url\", \"page_url\" and "
                                  "\"media_type\" as text");
      }
    }
  }
  leads = *list;
}

// The foreign-key and synchronous settings belong to a connection, not to the file, so they have
// to be set at each opening. The tables are made only where they are absent: a column changed here
// does not reach a database that already exists.
void Service::Impl::open_database() {
  try {
    db = SqliteConnection(options.data_dir / kDatabaseName);
    // Waits up to five seconds when another connection, such as a second service on the same
    // directory, holds the lock, before giving up as busy.
    db.busy_timeout(5000);
    // A development stand-in: the write-ahead log keeps the database consistent through any
    // crash; a power cut may lose the last registrations, which no one relies on here.
    db.exec(R"sql(
      PRAGMA journal_mode=WAL;
      PRAGMA synchronous=NORMAL;
      PRAGMA foreign_keys=ON;
      CREATE TABLE IF NOT EXISTS accounts (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        email TEXT NOT NULL UNIQUE,
        password_salt BLOB NOT NULL,
        password_hash BLOB NOT NULL,
        verified INTEGER NOT NULL DEFAULT 0,
        created_at INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS one_time_tokens (
        token_digest TEXT PRIMARY KEY,
        account_id INTEGER NOT NULL REFERENCES accounts(id),
        purpose TEXT NOT NULL,
        expires_at INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS sessions (
        token_digest TEXT PRIMARY KEY,
        account_id INTEGER NOT NULL REFERENCES accounts(id),
        expires_at INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS registrations (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        account_id INTEGER NOT NULL REFERENCES accounts(id),
        twin_id TEXT NOT NULL UNIQUE,
        public_key TEXT NOT NULL,
        manifest_sha256 TEXT NOT NULL,
        manifest TEXT NOT NULL,
        receipt TEXT NOT NULL,
        registered_utc TEXT NOT NULL);
      CREATE INDEX IF NOT EXISTS registrations_by_account ON registrations(account_id, id);
    )sql");
  } catch (const Error& e) {
    throw StartupError("Database in " + options.data_dir.string() + " cannot be opened: " + e.what());
  }
}

// The lock keeps lines from different workers apart. The mailbox callback runs while it is held,
// so it must not lead back into mail() on the same thread.
void Service::Impl::mail(const std::string& line) {
  std::lock_guard lock(mailbox_mutex);
  if (options.mailbox) {
    options.mailbox(line);
  } else {
    // endl flushes, so a token appears at once even when the output goes to a pipe or a file.
    std::cout << line << std::endl;
  }
}

std::int64_t Service::Impl::authenticate(const httplib::Request& req) {
  std::string header = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  // The header must be longer than the 7 characters of the prefix, so "Bearer " with nothing after
  // it is refused. The scheme name is compared without regard to case, as HTTP defines it.
  if (header.size() <= prefix.size() || ascii_lower(header.substr(0, prefix.size())) != "bearer ") {
    throw Refusal{401, "Not authenticated"};
  }
  std::string digest = token_digest(strip_whitespace(header.substr(prefix.size())));
  std::lock_guard lock(store_mutex);
  // Expiry is tested in the query itself, because expired rows stay in the table until some later
  // login() removes them.
  auto stmt = db.prepare("SELECT account_id FROM sessions WHERE token_digest = ? AND expires_at > ?");
  stmt.bind(1, digest).bind(2, now_seconds());
  if (!stmt.step()) throw Refusal{401, "Not authenticated"};
  return stmt.column_int64(0);
}

// Returns the token in clear for the caller to mail; the table gets only its digest. An earlier
// token of the same account and purpose stays valid, so the older of two mails still works until
// it expires.
std::string Service::Impl::issue_one_time(std::int64_t account, const char* purpose,
                                          std::int64_t lifetime) {
  std::string token = new_token();
  std::lock_guard lock(store_mutex);
  // Keeps unused tokens from piling up. Nothing relies on it for correctness, since
  // redeem_one_time() tests the expiry itself.
  db.prepare("DELETE FROM one_time_tokens WHERE expires_at <= ?").bind(1, now_seconds()).run();
  db.prepare("INSERT INTO one_time_tokens (token_digest, account_id, purpose, expires_at) VALUES (?, ?, ?, ?)")
      .bind(1, token_digest(token))
      .bind(2, account)
      .bind(3, purpose)
      .bind(4, now_seconds() + lifetime)
      .run();
  return token;
}

// Gives the account behind a live token and uses the token up, or nullopt when it is unknown,
// expired, already used or meant for another purpose. Because the purpose is part of the lookup, a
// token mailed for confirming an address cannot set a password.
std::optional<std::int64_t> Service::Impl::redeem_one_time(const std::string& token,
                                                           const char* purpose) {
  std::lock_guard lock(store_mutex);
  // An immediate transaction takes SQLite's write lock before the lookup. Without it, a second
  // process on the same database could read the token too before this one deletes it.
  SqliteTransaction tx(db, SqliteTransaction::Mode::Immediate);
  auto stmt = db.prepare(
      "SELECT account_id FROM one_time_tokens WHERE token_digest = ? AND purpose = ? AND expires_at > ?");
  stmt.bind(1, token_digest(token)).bind(2, purpose).bind(3, now_seconds());
  // Nothing has been changed yet, so leaving without a commit loses nothing.
  if (!stmt.step()) return std::nullopt;
  std::int64_t account = stmt.column_int64(0);
  db.prepare("DELETE FROM one_time_tokens WHERE token_digest = ?").bind(1, token_digest(token)).run();
  tx.commit();
  return account;
}

Json Service::Impl::signup(const Json& body) {
  std::string email = checked_email(text_field(body, "email"));
  const std::string& password = text_field(body, "password");
  check_password(password);
  Bytes salt = secure_random(16);
  // Done before the lock is taken, because the derivation is slow by design and would hold up
  // every other request. It runs for an address already in use as well.
  Bytes hash = derive_key(password, salt);
  std::optional<std::int64_t> created;
  {
    // Lookup and insert share one lock, so two sign-ups for one address cannot both find it free.
    // Against other processes the UNIQUE column keeps the same rule.
    std::lock_guard lock(store_mutex);
    auto existing = db.prepare("SELECT id FROM accounts WHERE email = ?");
    existing.bind(1, email);
    if (!existing.step()) {
      db.prepare("INSERT INTO accounts (email, password_salt, password_hash, created_at) VALUES (?, ?, ?, ?)")
          .bind(1, email)
          .bind_blob(2, salt)
          .bind_blob(3, hash)
          .bind(4, now_seconds())
          .run();
      // Read under the same lock: the value belongs to the connection, and an insert by another
      // worker would replace it.
      created = std::get<std::int64_t>(db.query_value("SELECT last_insert_rowid()"));
    }
  }
  // The same answer either way, so sign-up does not tell who has an account.
  if (created) {
    // Outside the locked scope, since issue_one_time() takes store_mutex itself. The new account
    // has verified = 0, so login() refuses it until this token is redeemed.
    mail("Verification token for " + email + ": " + issue_one_time(*created, "verify", kVerifySeconds));
  } else {
    mail("Sign-up for an address that already has an account: " + email + " (no token sent)");
  }
  return JsonObject{{"status", "verification_sent"},
                    {"message", "A confirmation token has been sent to the e-mail address"}};
}

Json Service::Impl::verify_email(const Json& body) {
  auto account = redeem_one_time(text_field(body, "token"), "verify");
  if (!account) throw Refusal{400, "Invalid or expired confirmation token"};
  std::lock_guard lock(store_mutex);
  // An account with several live confirmation tokens may redeem each of them; setting the flag
  // again changes nothing.
  db.prepare("UPDATE accounts SET verified = 1 WHERE id = ?").bind(1, *account).run();
  return JsonObject{{"status", "verified"}};
}

Json Service::Impl::resend_verification(const Json& body) {
  std::string email = checked_email(text_field(body, "email"));
  std::optional<std::int64_t> account;
  {
    std::lock_guard lock(store_mutex);
    auto stmt = db.prepare("SELECT id FROM accounts WHERE email = ? AND verified = 0");
    stmt.bind(1, email);
    if (stmt.step()) account = stmt.column_int64(0);
  }
  // An unknown address and one already confirmed both leave this empty, and both get the same
  // answer as a real resend.
  if (account) {
    mail("Verification token for " + email + ": " + issue_one_time(*account, "verify", kVerifySeconds));
  }
  return JsonObject{{"status", "verification_sent"}};
}

Json Service::Impl::request_password_reset(const Json& body) {
  std::string email = checked_email(text_field(body, "email"));
  std::optional<std::int64_t> account;
  {
    std::lock_guard lock(store_mutex);
    // Unconfirmed accounts are included: reset_password() confirms the address along with the new
    // password.
    auto stmt = db.prepare("SELECT id FROM accounts WHERE email = ?");
    stmt.bind(1, email);
    if (stmt.step()) account = stmt.column_int64(0);
  }
  if (account) {
    mail("Password reset token for " + email + ": " + issue_one_time(*account, "reset", kResetSeconds));
  }
  return JsonObject{{"status", "reset_requested"}};
}

Json Service::Impl::reset_password(const Json& body) {
  const std::string& token = text_field(body, "token");
  const std::string& password = text_field(body, "new_password");
  // The password is checked and hashed before the token is redeemed, so a password that is too
  // short does not use the token up and the user can try again with it.
  check_password(password);
  Bytes salt = secure_random(16);
  Bytes hash = derive_key(password, salt);
  auto account = redeem_one_time(token, "reset");
  if (!account) throw Refusal{400, "Invalid or expired reset token"};
  // Taken only now, since redeem_one_time() locks the same mutex.
  std::lock_guard lock(store_mutex);
  // One transaction, so the new password, the removal of the reset tokens and the end of the old
  // sessions take effect together or not at all.
  SqliteTransaction tx(db, SqliteTransaction::Mode::Immediate);
  // Every other reset token of the account goes with the one used: an older e-mail that
  // someone else may have read can no longer set the password.
  db.prepare("DELETE FROM one_time_tokens WHERE account_id = ? AND purpose = 'reset'")
      .bind(1, *account)
      .run();
  // Receiving the reset token proves the address, and every old session ends.
  db.prepare("UPDATE accounts SET password_salt = ?, password_hash = ?, verified = 1 WHERE id = ?")
      .bind_blob(1, salt)
      .bind_blob(2, hash)
      .bind(3, *account)
      .run();
  db.prepare("DELETE FROM sessions WHERE account_id = ?").bind(1, *account).run();
  tx.commit();
  return JsonObject{{"status", "password_reset"}};
}

Json Service::Impl::login(const Json& body) {
  const std::string& raw_email = text_field(body, "email");
  const std::string& password = text_field(body, "password");
  // Only folded, not checked as in sign-up: a malformed address finds no account and gets the same
  // 401 as a wrong password.
  std::string email = ascii_lower(raw_email);
  std::optional<std::int64_t> account;
  // `stored` stays empty for an unknown address, while the salt already has a usable value.
  Bytes salt = dummy_salt, stored;
  bool verified = false;
  {
    std::lock_guard lock(store_mutex);
    auto stmt = db.prepare("SELECT id, password_salt, password_hash, verified FROM accounts WHERE email = ?");
    stmt.bind(1, email);
    if (stmt.step()) {
      account = stmt.column_int64(0);
      salt = std::get<Bytes>(stmt.column(1));
      stored = std::get<Bytes>(stmt.column(2));
      verified = stmt.column_int64(3) != 0;
    }
  }
  // The hash is computed for unknown addresses too, so timing does not tell them apart.
  Bytes hash = password.empty() || password.size() > kMaxPassword ? Bytes(32, 0) : derive_key(password, salt);
  // Without an account this is false whatever was hashed. The sizes are compared first because
  // CRYPTO_memcmp reads hash.size() bytes from both sides; its running time does not depend on
  // where they differ.
  bool matches = account && !password.empty() && stored.size() == hash.size() &&
                 CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) == 0;
  if (!matches) throw Refusal{401, "Invalid e-mail address or password"};
  // Tested after the password, so only someone who knows it learns that the address is
  // unconfirmed.
  if (!verified) throw Refusal{403, "E-mail address not confirmed yet"};
  // Each log-in adds a session of its own; sessions on other devices go on.
  std::string token = new_token();
  {
    std::lock_guard lock(store_mutex);
    db.prepare("DELETE FROM sessions WHERE expires_at <= ?").bind(1, now_seconds()).run();
    db.prepare("INSERT INTO sessions (token_digest, account_id, expires_at) VALUES (?, ?, ?)")
        .bind(1, token_digest(token))
        .bind(2, *account)
        .bind(3, now_seconds() + kSessionSeconds)
        .run();
  }
  return JsonObject{{"access_token", token},
                    {"token_type", "bearer"},
                    {"account_id", *account},
                    {"expires_in", kSessionSeconds}};
}

Json Service::Impl::logout(const httplib::Request& req) {
  // Refuses a missing, malformed or expired token, so the header below has more than 7 characters,
  // the length of "Bearer ", and substr(7) stays in range.
  authenticate(req);
  std::string header = req.get_header_value("Authorization");
  std::string digest = token_digest(strip_whitespace(header.substr(7)));
  std::lock_guard lock(store_mutex);
  // Ends this session only. If another request has removed it since the check, the statement
  // deletes nothing and the answer is the same.
  db.prepare("DELETE FROM sessions WHERE token_digest = ?").bind(1, digest).run();
  return JsonObject{{"status", "logged_out"}};
}

Json Service::Impl::account(std::int64_t account) {
  std::lock_guard lock(store_mutex);
  // The count is a subquery, so an account without registrations still gives one row, with a count
  // of 0.
  auto stmt = db.prepare(
      "SELECT email, (SELECT COUNT(*) FROM registrations WHERE account_id = accounts.id) "
      "FROM accounts WHERE id = ?");
  stmt.bind(1, account);
  if (!stmt.step()) throw Refusal{401, "Not authenticated"};
  return JsonObject{{"account_id", account},
                    {"email", stmt.column_text(0)},
                    {"registrations", stmt.column_int64(1)}};
}

// Answers 201 with a newly signed receipt, or 200 with the stored one when the same account sends
// the same manifest again. All checks on the manifest alone run before the lock, so verifying a
// signature does not hold up other requests.
std::pair<int, Json> Service::Impl::register_manifest(std::int64_t account, const Json& body) {
  const Json* manifest = body.find("manifest");
  if (!manifest || !manifest->is_object()) throw Refusal{422, "Field \"manifest\" must be an object"};
  try {
    // Limits the nesting before the manifest is verified, hashed or written. The size argument is
    // the largest possible number because the body limit and the check on the stored text bound
    // the size.
    check_external_json(*manifest, "Manifest", std::numeric_limits<std::size_t>::max(),
                        kMaxManifestDepth);
  } catch (const InvalidInput&) {
    throw Refusal{422, "Manifest is nested too deeply"};
  }
  const Json* twin = manifest->find("twin_id");
  if (!twin || !twin->is_string() || !is_twin_id(twin->as_string())) {
    throw Refusal{422, "Manifest \"twin_id\" must have the form LM- followed by 20 upper-case hexadecimal digits"};
  }
  const Json* format = manifest->find("format");
  // Comparing whole JSON values lets a number or a list in this place fail like a wrong text, with
  // no type test first.
  if (!format || !(*format == Json(std::string(MANIFEST_FORMAT)))) {
    throw Refusal{422, "Manifest \"format\" must be \"Lumitra\""};
  }
  if (!verify_manifest(*manifest)) throw Refusal{422, "Manifest signature does not verify"};
  const std::string& twin_id = twin->as_string();
  // Relies on verify_manifest() having accepted the manifest, so it must stay after that call.
  const std::string& key = manifest->at("public_key").as_string();
  // Taken over the canonical form, so a retry that differs only in spacing has the same digest and
  // counts as the same manifest.
  std::string digest = canonical_json_hash(*manifest);
  std::string manifest_text = stored_form(*manifest);
  if (manifest_text.size() > kMaxManifestBytes) throw Refusal{413, "Manifest is too large"};

  std::lock_guard lock(store_mutex);
  // Lookup, insert and receipt form one unit: two requests cannot both claim a twin id, and if a
  // later step throws, no registration without a receipt is committed.
  SqliteTransaction tx(db, SqliteTransaction::Mode::Immediate);
  auto existing = db.prepare(
      "SELECT account_id, public_key, manifest_sha256, receipt FROM registrations WHERE twin_id = ?");
  existing.bind(1, twin_id);
  if (existing.step()) {
    if (existing.column_text(1) != key) {
      throw Refusal{409, "Twin ID " + twin_id + " is already registered under another key"};
    }
    // Here the key is the same, but another account holds the twin id or the manifest has changed.
    // A registration is never replaced, so both are conflicts.
    if (existing.column_int64(0) != account || existing.column_text(2) != digest) {
      throw Refusal{409, "Twin ID " + twin_id + " is already registered"};
    }
    // The same manifest again (a retried registration): the same receipt.
    return {200, parse_json(existing.column_text(3))};
  }
  std::string registered = utc_now();
  // The receipt goes in empty because it has to name the row's id, which exists only after the
  // insert. The update below fills it before the commit, so readers never see the empty text.
  db.prepare(
        "INSERT INTO registrations (account_id, twin_id, public_key, manifest_sha256, manifest, "
        "receipt, registered_utc) VALUES (?, ?, ?, ?, ?, '', ?)")
      .bind(1, account)
      .bind(2, twin_id)
      .bind(3, key)
      .bind(4, digest)
      .bind(5, manifest_text)
      .bind(6, registered)
      .run();
  std::int64_t registration = std::get<std::int64_t>(db.query_value("SELECT last_insert_rowid()"));
  JsonObject receipt{{"format", "LumitraRegistrationReceipt"},
                     {"version", 1},
                     {"twin_id", twin_id},
                     {"manifest_sha256", digest},
                     {"account_id", account},
                     {"registration_id", registration},
                     {"registered_utc", registered}};
  // The signature covers the canonical bytes of the receipt before this member is added. Whoever
  // verifies it must take "signature" out first.
  receipt.set("signature", b64e(sign(*server_key, canonical_json_bytes(Json(receipt)))));
  Json signed_receipt(std::move(receipt));
  db.prepare("UPDATE registrations SET receipt = ? WHERE id = ?")
      .bind(1, stored_form(signed_receipt))
      .bind(2, registration)
      .run();
  // The receipt is returned only after the commit, so a client is never given one for a
  // registration that failed.
  tx.commit();
  return {201, signed_receipt};
}

namespace {

// A whole number from a query parameter, or the default when absent.
std::int64_t query_number(const httplib::Request& req, const char* name, std::int64_t fallback,
                          std::int64_t low, std::int64_t high) {
  if (!req.has_param(name)) return fallback;
  std::string text = req.get_param_value(name);
  std::int64_t value = 0;
  // from_chars accepts no leading space or '+' and stops at the first character that is no digit,
  // so "25x" is caught by the pointer test. A number too large for 64 bits sets `ec`, and "-1"
  // parses but falls below the lower bounds used here.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < low || value > high) {
    throw Refusal{422, std::string("Query parameter \"") + name + "\" must be a whole number from " +
                           std::to_string(low) + " to " + std::to_string(high)};
  }
  return value;
}

}  // namespace

std::string Service::Impl::recovery(std::int64_t account, const httplib::Request& req) {
  // The upper bound of 2^40 keeps offset + limit far from overflowing in the sum for next_offset.
  std::int64_t offset = query_number(req, "offset", 0, 0, std::int64_t{1} << 40);
  std::int64_t limit = query_number(req, "limit", kDefaultPage, 1, kMaxPage);
  // The stored manifest and receipt texts are JSON already: the page is assembled around them
  // instead of parsing and writing them again.
  std::string items;
  std::int64_t count = 0;
  bool more = false;
  {
    std::lock_guard lock(store_mutex);
    // In order of id, so new registrations come at the end and do not shift pages that a client
    // has already fetched.
    auto stmt = db.prepare(
        "SELECT twin_id, registered_utc, manifest, receipt FROM registrations WHERE account_id = ? "
        "ORDER BY id LIMIT ? OFFSET ?");
    // Asks for one row more than the page holds. With limit 25, a 26th row only sets `more` and is
    // not sent; if there are exactly 25, next_offset becomes null.
    stmt.bind(1, account).bind(2, limit + 1).bind(3, offset);
    while (stmt.step()) {
      if (count == limit) {
        more = true;
        break;
      }
      // Counts the item and puts a comma before each one but the first.
      if (count++) items += ",";
      // The id and the time are bare texts in the table and need quoting by stored_form(); the
      // other two columns go in as they are.
      items += "{\"twin_id\":" + stored_form(Json(stmt.column_text(0))) +
               ",\"registered_utc\":" + stored_form(Json(stmt.column_text(1))) +
               ",\"manifest\":" + stmt.column_text(2) + ",\"receipt\":" + stmt.column_text(3) + "}";
    }
  }
  // With offset 50 and limit 25, a further row gives next_offset 75, which the client sends back
  // as its next offset; null ends the paging.
  return "{\"registrations\":[" + items + "],\"next_offset\":" +
         (more ? std::to_string(offset + limit) : std::string("null")) + "}";
}

Json Service::Impl::discovery(std::int64_t account, const Json& body) {
  const std::string& twin_id = text_field(body, "twin_id");
  const std::string& query = text_field(body, "query");
  if (query.size() > kMaxQueryChars * 4) throw Refusal{422, "Query is too long"};
  bool preview = false;
  // A request without a preview needs no consent. With one, the consent has to be the JSON value
  // true, not the text "true", and it is tested before the image is decoded.
  if (const Json* data = body.find("preview_jpeg_base64")) {
    const Json* consent = body.find("media_share_consent");
    if (!consent || !(*consent == Json(true))) {
      throw Refusal{400, "Explicit consent is required before transmitting an image preview"};
    }
    if (!data->is_string()) throw Refusal{422, "Field \"preview_jpeg_base64\" must be text"};
    Bytes jpeg;
    try {
      jpeg = b64d_strict_standard(data->as_string());
    } catch (const Error&) {
      throw Refusal{422, "Preview is not standard base64"};
    }
    // A JPEG starts with the marker FF D8, and the next marker begins with FF. Only these three
    // bytes are looked at, and the length test comes first so that the indexing stays in range.
    if (jpeg.size() < 3 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF) {
      throw Refusal{422, "Preview is not a JPEG image"};
    }
    preview = true;  // looked at, never kept
  }
  {
    std::lock_guard lock(store_mutex);
    // The account is part of the lookup, so a twin registered by someone else gets the same 404 as
    // one that does not exist.
    auto stmt = db.prepare("SELECT 1 FROM registrations WHERE account_id = ? AND twin_id = ?");
    stmt.bind(1, account).bind(2, twin_id);
    if (!stmt.step()) throw Refusal{404, "Twin ID is not registered to this account"};
  }
  // The job id is a fresh label of 16 hexadecimal digits under which nothing is stored. The
  // candidates are the list loaded at start-up, whatever the query says.
  return JsonObject{{"job_id", "job-" + to_hex(secure_random(8))},
                    {"twin_id", twin_id},
                    {"query", query},
                    {"preview_received", preview},
                    {"candidates", leads}};
}

void Service::Impl::routes() {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  // Every handler answers JSON; a Refusal becomes its status with a "detail".
  using Body = const httplib::ContentReader&;
  // Refusal is no std::exception, and without these wrappers it would end in the exception handler
  // as a 500 with "unknown error". HTTP asks for the WWW-Authenticate header with each 401.
  auto refuse = [](Res res, const Refusal& refusal) {
    if (refusal.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    send_json(res, refusal.status, JsonObject{{"detail", refusal.detail}});
  };
  // The handler is captured by value, because the server calls it long after routes() has
  // returned. Other exceptions pass through to the exception handler set below.
  auto guarded = [refuse](auto handler) {
    return [handler, refuse](Req req, Res res) {
      try {
        handler(req, res);
      } catch (const Refusal& refusal) {
        refuse(res, refusal);
      }
    };
  };
  // Routes with a body read it themselves, bounded (see bounded_body); the library's own
  // reading into the request would hold any amount.
  auto guarded_body = [refuse](auto handler) {
    // The third parameter selects the library's form of Post that leaves the body unread and hands
    // over a reader for it.
    return [handler, refuse](Req req, Res res, Body body) {
      try {
        handler(req, res, body);
      } catch (const Refusal& refusal) {
        end_connection_after_answer(res);  // the body may not have been read
        refuse(res, refusal);
      }
    };
  };
  // Captures by reference only while routes() runs; the inner handler, which the server keeps,
  // holds `this` and the member pointer by value. These routes ask for no bearer token.
  auto public_route = [&](const char* path, Json (Impl::*operation)(const Json&)) {
    server->Post(path, guarded_body([this, operation](Req, Res res, Body body) {
      send_json(res, 200,
                (this->*operation)(body_object(bounded_body(res, body, kMaxAccountBody))));
    }));
  };
  public_route("/v1/auth/signup", &Impl::signup);
  public_route("/v1/auth/verify-email", &Impl::verify_email);
  public_route("/v1/auth/resend-verification", &Impl::resend_verification);
  public_route("/v1/auth/request-password-reset", &Impl::request_password_reset);
  public_route("/v1/auth/reset-password", &Impl::reset_password);
  public_route("/v1/auth/login", &Impl::login);

  server->Post("/v1/auth/logout", guarded_body([this](Req req, Res res, Body body) {
    // The content is not used, but reading it leaves the connection at the start of the next
    // request, so it can be kept open.
    bounded_body(res, body, kMaxAccountBody);
    send_json(res, 200, logout(req));
  }));
  server->Get("/v1/account", guarded([this](Req req, Res res) {
    send_json(res, 200, account(authenticate(req)));
  }));
  server->Post("/v1/registrations", guarded_body([this](Req req, Res res, Body body) {
    // Authenticated before the body is read, so a caller without a session cannot make the service
    // hold several megabytes. The discovery route keeps the same order.
    std::int64_t who = authenticate(req);
    auto [status, receipt] =
        register_manifest(who, body_object(bounded_body(res, body, kMaxRegistrationBody)));
    send_json(res, status, receipt);
  }));
  server->Get("/v1/recovery", guarded([this](Req req, Res res) {
    res.status = 200;
    res.set_content(recovery(authenticate(req), req), "application/json");
  }));
  server->Post("/v1/discovery/search", guarded_body([this](Req req, Res res, Body body) {
    std::int64_t who = authenticate(req);
    send_json(res, 200, discovery(who, body_object(bounded_body(res, body, kMaxDiscoveryBody))));
  }));
  // Anything else with a body is answered without reading it.
  server->Post(".*", [](Req, Res res, Body) {
    // This route must stay the last one for POST: the library tries the patterns in the order they
    // were added, and this one matches every path.
    end_connection_after_answer(res);
    send_json(res, 404, JsonObject{{"detail", "Not Found"}});
  });
  // Runs before routing and before any body is read. Handled sends the answer as it stands;
  // Unhandled lets the routing go on.
  server->set_pre_routing_handler([](Req req, Res res) {
    // The library would read the body of these methods whole into memory: no route takes them.
    if (req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE" ||
        req.method == "PRI") {
      end_connection_after_answer(res);
      send_json(res, 405, JsonObject{{"detail", "Method Not Allowed"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The library calls this for every status from 400 up, including answers made from a Refusal.
  // Those already have a body and are left alone; only the library's own empty refusals get a JSON
  // detail.
  server->set_error_handler([](Req, Res res) {
    if (res.body.empty()) {
      std::string detail = res.status == 404 ? "Not Found"
                           : res.status == 413 ? "Request body too large"
                                               : "Request refused";
      send_json(res, res.status, JsonObject{{"detail", detail}});
    }
  });
  // The client gets a fixed text and the cause goes to the console only. Rethrowing is the way to
  // reach the message inside an exception_ptr; something that is no std::exception keeps "unknown
  // error".
  server->set_exception_handler([](Req req, Res res, std::exception_ptr error) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::cerr << "error handling " << req.method << " " << req.path << ": " << what << std::endl;
    send_json(res, 500, JsonObject{{"detail", "Internal server error"}});
  });
}

// Turns other standard exceptions, such as those from the filesystem library, into StartupError,
// so a caller has one type to catch for a failed start.
Service::Service(Options options) {
  try {
    impl_ = std::make_unique<Impl>(std::move(options));
  } catch (const StartupError&) {
    throw;
  } catch (const std::exception& e) {
    throw StartupError(e.what());
  }
}

// Defined here, where Impl is complete: the owning pointer cannot delete a type that is only
// declared.
Service::~Service() = default;

const std::string& Service::public_key() const { return impl_->public_key_text; }

int Service::port() const { return impl_->port; }

std::string Service::url() const {
  const std::string& host = impl_->options.host;
  // An IPv6 host needs brackets, or its colons would run into the one before the port: "::1" with
  // port 8080 is shown as [::1]:8080.
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(impl_->options.cert_file ? "https://" : "http://") + shown + ":" +
         std::to_string(impl_->port);
}

// Blocks the calling thread until the server is stopped.
void Service::run() { impl_->server->listen_after_bind(); }

// Has to come from another thread than the one inside run(), which makes run() return.
void Service::stop() { impl_->server->stop(); }

}  // namespace lumitra::devservice
