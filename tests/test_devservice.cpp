// lumitra-devservice started as its own process on an ephemeral loopback port, driven by the
// cloud client over real sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "client/cloud.hpp"
#include "client/http_curl.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/registry/manifest.hpp"
#include "support/loopback_http.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;

// Policy for clients that name their own service: callers pass service.url and, as a rule,
// service.key to CloudClient next to it. The key string here is not the running service's key;
// WholeAccountFlow hands over the same string on purpose to see a receipt refused.
EndpointPolicy dev() { return {false, "http://127.0.0.1:1", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}; }

// The service as a child process; its console is read line by line as it is written.
class ServiceProcess {
 public:
  // Starts the child and returns once it has announced its URL and public key, so a test can build
  // clients from `url` and `key` straight away. If either line fails to come, next_value() records
  // a test failure and leaves the field empty.
  explicit ServiceProcess(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // With O_CLOEXEC both original descriptors vanish at exec, while the dup2 copies on 1 and 2
    // stay open. Another program started by the test process doesn't inherit the write end either,
    // which would otherwise keep the reader from seeing end of file.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {LUMITRA_DEVSERVICE};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers refer into the strings of `argv`, so that vector must not change until exec.
    // Building the array before fork also keeps allocation out of the child.
    std::vector<char*> c_args;
    for (auto& a : argv) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    // After the fork the parent has to close its own write end. Otherwise read() would never
    // return 0 once the service exits, and stop() would wait forever in join().
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], 1);
      ::dup2(pipe_fds[1], 2);
      ::execv(c_args[0], c_args.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // The reader thread owns the read end and closes it when the loop ends. Draining the pipe all
    // the time also keeps the service from blocking on a full pipe while a test does something
    // else.
    reader_ = std::thread([this, fd = pipe_fds[0]] {
      std::string pending;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // One read may hold several lines or part of one: after "a\nb" the line "a" is stored and
        // "b" waits in `pending` for the next read. Text without a final newline at end of file is
        // not stored.
        while ((end = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, end));
          pending.erase(0, end + 1);
          changed_.notify_all();
        }
      }
      ::close(fd);
      // Setting closed_ under the lock wakes a waiting next_value() at once, so a service that
      // dies early fails the test without the full 20 s wait.
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
    url = next_value("listening on ");
    key = next_value("server public key: ");
  }
  ~ServiceProcess() { stop(); }

  // The rest of the first line not yet taken that starts with `prefix`; fails the test (and
  // returns "") when none comes within 20 s.
  std::string next_value(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    std::string found;
    // The predicate scans from the first line each time, so a line that arrived before the call is
    // found too, and lines with other prefixes are left for later calls. taken_ makes repeated
    // calls with one prefix return successive lines.
    bool ok = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (!taken_.count(i) && lines_[i].rfind(prefix, 0) == 0) {
          taken_.insert(i);
          found = lines_[i].substr(prefix.size());
          return true;
        }
      }
      // Ends the wait with `found` still empty, which the check below reports as a failure. A line
      // that holds nothing after its prefix fails the same way.
      return closed_;
    });
    EXPECT_TRUE(ok && !found.empty()) << "no line starting with '" << prefix << "' in:\n" << text_locked();
    return found;
  }
  // Looks just at what the reader has stored so far, without waiting and without marking lines as
  // taken. To show that a line is absent, first wait for a later one with next_value().
  bool has_line(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Interrupts the service; its exit status.
  int stop() {
    // A second call, such as the destructor's after an explicit stop(), skips the signal and
    // returns the stored exit status.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // waitpid is repeated when a signal interrupts it; giving up early would leave the child
      // unreaped and `status` unset.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      // A child ended by a signal has no exit status and gives -1, so a test expecting 0 also
      // requires that the service handles SIGTERM and leaves normally.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Joined after the child is gone, because its exit is what closes the last write end and lets
    // the reader finish.
    if (reader_.joinable()) reader_.join();
    return exit_code_;
  }

  pid_t pid() const { return pid_; }

  std::string url;
  std::string key;

 private:
  // The caller must hold mutex_, as next_value() does while it builds its failure message. Locking
  // here again would deadlock, since std::mutex is not recursive.
  std::string text_locked() const {
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::thread reader_;
  // Guards lines_, taken_ and closed_, which the reader thread and the test thread share.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  // Indexes into lines_ already handed out by next_value(). They stay valid because lines are
  // appended and never removed.
  std::set<std::size_t> taken_;
  bool closed_ = false;
};

// Generated on first use and then kept for the whole test process, so manifests built in separate
// calls carry the same signer unless a test passes another key.
const Ed25519KeyPair& user_key() {
  static const Ed25519KeyPair key = generate_ed25519_keypair();
  return key;
}

// Eight upper-case hex digits of `n` and a fixed tail of twelve give 20 digits after "LM-". For
// example, twin_id(27) is "LM-0000001B4D2E8F0A1B2C", 23 characters, which fits the buffer.
std::string twin_id(unsigned n) {
  char text[32];
  std::snprintf(text, sizeof text, "LM-%08X4D2E8F0A1B2C", n);
  return text;
}

// Everything but the id and the signing key is fixed, so a test can vary just one of the two: the
// same id under a different key, or a malformed id with a proper signature.
Json manifest_for(const std::string& id, const Ed25519PrivateKey& key = user_key().private_key) {
  JsonObject fingerprint{{"phash", "8f3c2a1b0e9d7c6b"}, {"ratio", 0.75}, {"width", 640}};
  return create_signed_manifest(id, std::string(64, 'c'), Json(fingerprint), key);
}

// An empty result means the call went through, so comparing with an expected message also fails
// when nothing was thrown. Exceptions that are not an Error pass on to the test framework.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

// Signs up, confirms through the token on the service's console and signs in.
std::unique_ptr<CloudClient> signed_in(ServiceProcess& service, const std::string& email,
                                       const std::string& password = "correct horse") {
  auto client = std::make_unique<CloudClient>(dev(), service.url, "", service.key);
  client->signup(email, password);
  // The address must be given in lower case, since the console line shows it that way and the
  // prefix has to match exactly. Confirmation comes before login because the service answers 403
  // to an unconfirmed address.
  client->confirm_email(service.next_value("Verification token for " + email + ": "));
  client->login(email, password);
  return client;
}

// A raw request to the service, for answers the client does not show whole.
HttpResponse raw(const std::string& method, const std::string& url, const std::string& token = "",
                 std::optional<std::string> body = std::nullopt) {
  // One session serves each call in the test process, so this helper belongs on the test thread
  // and not in the client threads used further down.
  static CurlSession session;
  HttpRequest request;
  request.method = method;
  request.url = url;
  // An empty token leaves the header out altogether, which is how the "no token" cases differ from
  // the one with an unknown token.
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
  request.body = std::move(body);
  return session.send(request);
}

// Walks one account through its whole life in order: sign-up, confirmation, login, registration,
// recovery, discovery, logout. Each step relies on the state left by the one before.
TEST(DevService, WholeAccountFlow) {
  test::TempDir dir;
  Json leads = JsonArray{
      JsonObject{{"image_url", "https://images.example.com/a.jpg"}, {"page_url", "https://example.com/a"},
                 {"media_type", "image"}},
      JsonObject{{"image_url", "https://images.example.com/b.png"}, {"page_url", "https://example.com/b"},
                 {"media_type", "image"}}};
  test::write_file(dir / "leads.json", write_json(leads, JsonFormat::pretty()));
  ServiceProcess service({"--data-dir", (dir / "data").string(), "--port", "0", "--leads",
                          (dir / "leads.json").string()});
  ASSERT_EQ(service.url.rfind("http://127.0.0.1:", 0), 0u);
  // 44 characters is the length of 32 bytes, the size of an Ed25519 public key, in padded base64.
  ASSERT_EQ(service.key.size(), 44u);
  EXPECT_TRUE(fs::exists(dir / "data" / "server_key.json"));
  // The comparison is exact: the owner may read and write, and no other permission bit may be set
  // on the file that holds the server key.
  EXPECT_EQ(fs::status(dir / "data" / "server_key.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  CloudClient client(dev(), service.url, "", service.key);
  // Signed up in mixed case but announced and used in lower case below, so the service has to fold
  // the address before it stores or compares it.
  client.signup("Ada@Example.com", "correct horse");
  std::string token = service.next_value("Verification token for ada@example.com: ");
  // The password is right here, so the refusal can come just from the missing confirmation.
  EXPECT_EQ(error_of([&] { client.login("ada@example.com", "correct horse"); }),
            "Lumitra account HTTP 403: E-mail address not confirmed yet");
  client.confirm_email(token);
  // A confirmation token works once; the second use gets the same answer as an invalid one.
  EXPECT_EQ(error_of([&] { client.confirm_email(token); }),
            "Lumitra account HTTP 400: Invalid or expired confirmation token");
  EXPECT_EQ(error_of([&] { client.login("ada@example.com", "wrong horse"); }),
            "Lumitra account HTTP 401: Invalid e-mail address or password");
  Json session = client.login("ada@example.com", "correct horse");
  EXPECT_GE(client.token().size(), 32u);
  Json account = client.account();
  EXPECT_EQ(account.at("registrations"), Json(0));
  EXPECT_EQ(client.account_id(), account.at("account_id"));
  EXPECT_EQ(session.at("account_id"), account.at("account_id"));

  // Registration, with the receipt checked against the key the service printed.
  std::vector<Json> manifests;
  // 28 is three more than the page size of 25 used below, so the list spans two pages.
  for (unsigned i = 0; i < 28; ++i) manifests.push_back(manifest_for(twin_id(i)));
  Json receipt = client.register_manifest(manifests[0]);
  EXPECT_EQ(receipt.at("manifest_sha256"), Json(canonical_json_hash(manifests[0])));
  EXPECT_EQ(receipt.at("account_id"), account.at("account_id"));
  // Same service and same login token, but a different server key. The receipt itself is good, so
  // the refusal shows that verification depends on the key the client was given.
  CloudClient other_key(dev(), service.url, client.token(),
                        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_EQ(error_of([&] { other_key.verify_receipt(manifests[0], receipt); }),
            "Registration receipt is not authentic or does not match the Twin");
  EXPECT_EQ(client.register_manifest(manifests[0]), receipt);  // the same again: the same receipt
  // Starts at 1 because manifest 0 is registered already. The count of 28 afterwards also shows
  // that registering manifest 0 twice added one entry, not two.
  for (unsigned i = 1; i < 28; ++i) client.register_manifest(manifests[i]);
  EXPECT_EQ(client.account().at("registrations"), Json(28));

  std::vector<Json> items = client.recover();
  ASSERT_EQ(items.size(), 28u);
  // Position i must hold Twin i, so recovery has to keep the order of registration. Comparing
  // canonical bytes checks the whole manifest, signature included.
  for (unsigned i = 0; i < 28; ++i) {
    EXPECT_EQ(canonical_json_bytes(items[i].at("manifest")), canonical_json_bytes(manifests[i]));
    EXPECT_EQ(items[i].at("twin_id"), Json(twin_id(i)));
  }
  // Offset 25 of 28 leaves 3 entries, and a null next_offset marks the end. The first page ends at
  // 0 + 25, so its next_offset is 25.
  Json second_page = parse_json(raw("GET", service.url + "/v1/recovery?offset=25&limit=25", client.token()).body);
  EXPECT_EQ(second_page.at("registrations").as_array().size(), 3u);
  EXPECT_TRUE(second_page.at("next_offset").is_null());
  Json first_page = parse_json(raw("GET", service.url + "/v1/recovery?offset=0&limit=25", client.token()).body);
  EXPECT_EQ(first_page.at("next_offset"), Json(25));

  Json plain = client.discover(twin_id(3), "beach sunset");
  EXPECT_EQ(plain.at("candidates"), leads);
  EXPECT_EQ(plain.at("preview_received"), Json(false));
  EXPECT_TRUE(plain.find("job_id"));
  std::string preview = b64e_standard(Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0});
  Json with_preview = client.discover(twin_id(3), "beach sunset", preview, true);
  EXPECT_EQ(with_preview.at("preview_received"), Json(true));
  // This message lacks the "Lumitra server HTTP" prefix that service refusals carry. The service's
  // own consent check is exercised with a raw request in ErrorsAreJsonWithDetail.
  EXPECT_EQ(error_of([&] { client.discover(twin_id(3), "q", preview, false); }),
            "Explicit consent is required before transmitting an image preview");
  // Just ids 0 to 27 were registered, so 99 is unknown to this account.
  EXPECT_EQ(error_of([&] { client.discover(twin_id(99), "q"); }),
            "Lumitra server HTTP 404: Twin ID is not registered to this account");

  // Saved before logout, since the client has no token afterwards and refuses further calls by
  // itself. Replaying the saved one through a second client shows that the session has ended in
  // the service too.
  std::string old_token = client.token();
  EXPECT_TRUE(client.logout());
  EXPECT_EQ(error_of([&] { client.account(); }),
            "Connect your Lumitra account token before registration or discovery");
  CloudClient stale(dev(), service.url, old_token, service.key);
  try {
    stale.account();
    ADD_FAILURE();
  } catch (const CloudHTTPError& e) {
    EXPECT_EQ(e.status_code(), 401);
    EXPECT_STREQ(e.what(), "Lumitra server HTTP 401: Not authenticated");
  }
  EXPECT_EQ(service.stop(), 0);
}

TEST(DevService, RegistrationChecks) {
  test::TempDir dir;
  ServiceProcess service({"--data-dir", (dir / "data").string(), "--port", "0"});
  auto alice = signed_in(service, "alice@example.com");
  auto bob = signed_in(service, "bob@example.com");
  // Differs from the shared user_key(), which signs `held`. That separates a conflict over the
  // signing key from a conflict over the owning account.
  Ed25519KeyPair bob_key = generate_ed25519_keypair();

  Json held = manifest_for(twin_id(1));
  alice->register_manifest(held);
  struct Case {
    const char* name;
    CloudClient* client;
    Json manifest;
    // Either the full expected message or the shorthand "422", for which the loop compares just
    // the opening of the message about "twin_id".
    std::string error;
  };
  // The content changes while the old signature stays, so the signature no longer covers what is
  // sent.
  Json tampered = held;
  tampered.as_object().set("source_name", "other.jpg");
  Json unsigned_one = held;
  unsigned_one.as_object().erase("signature");
  // The two conflicts at the end need `held` to be registered by alice beforehand. Bob's own key
  // gives the message about another key, while the shared key gives the plain "already
  // registered".
  const Case cases[] = {
      {"Twin ID in lower case", alice.get(), manifest_for("LM-0123456789abcdef0123"), "422"},
      {"Twin ID too short", alice.get(), manifest_for("LM-0123"), "422"},
      {"Twin ID without prefix", alice.get(), manifest_for("0123456789ABCDEF012345"), "422"},
      {"altered after signing", alice.get(), tampered, "Lumitra server HTTP 422: Manifest signature does not verify"},
      {"no signature", alice.get(), unsigned_one, "Lumitra server HTTP 422: Manifest signature does not verify"},
      {"held under another key", bob.get(), manifest_for(twin_id(1), bob_key.private_key),
       "Lumitra server HTTP 409: Twin ID " + twin_id(1) + " is already registered under another key"},
      {"held by another account", bob.get(), held,
       "Lumitra server HTTP 409: Twin ID " + twin_id(1) + " is already registered"},
  };
  for (const auto& c : cases) {
    std::string error = error_of([&] { c.client->register_manifest(c.manifest); });
    if (c.error == "422") {
      EXPECT_EQ(error.rfind("Lumitra server HTTP 422: Manifest \"twin_id\"", 0), 0u) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
  // No refused attempt may leave anything behind: alice keeps her one registration, and bob has
  // none to count, recover or search with.
  EXPECT_EQ(alice->account().at("registrations"), Json(1));
  EXPECT_EQ(bob->account().at("registrations"), Json(0));
  EXPECT_TRUE(bob->recover().empty());
  EXPECT_EQ(error_of([&] { bob->discover(twin_id(1), "q"); }),
            "Lumitra server HTTP 404: Twin ID is not registered to this account");
}

TEST(DevService, ErrorsAreJsonWithDetail) {
  test::TempDir dir;
  ServiceProcess service({"--data-dir", (dir / "data").string(), "--port", "0"});
  auto alice = signed_in(service, "alice@example.com");
  std::string token = alice->token();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string token;
    // nullopt sends no body at all, which is different from an empty JSON object.
    std::optional<std::string> body;
    int status;
    std::string detail;
  };
  // Some rows pin the order of checks. "long enough" has just 11 characters, yet the expected
  // answer is about the e-mail address, so that is checked before the password length. The login
  // body of 20000 spaces plus "{}" is 20002 bytes, over the 16384 limit.
  const Case cases[] = {
      {"no token", "GET", "/v1/account", "", std::nullopt, 401, "Not authenticated"},
      {"unknown token", "GET", "/v1/account", std::string(43, 'A'), std::nullopt, 401, "Not authenticated"},
      {"no token, registration", "POST", "/v1/registrations", "", "{}", 401, "Not authenticated"},
      {"no token, recovery", "GET", "/v1/recovery?offset=0&limit=25", "", std::nullopt, 401, "Not authenticated"},
      {"no token, discovery", "POST", "/v1/discovery/search", "", "{}", 401, "Not authenticated"},
      {"no token, logout", "POST", "/v1/auth/logout", "", std::nullopt, 401, "Not authenticated"},
      {"unknown route", "GET", "/v1/nothing", token, std::nullopt, 404, "Not Found"},
      {"not JSON", "POST", "/v1/auth/login", "", "email=a", 400, "Request body is not valid JSON"},
      {"not an object", "POST", "/v1/auth/login", "", "[]", 400, "Request body must be a JSON object"},
      {"member not text", "POST", "/v1/auth/signup", "", "{\"email\":1,\"password\":\"x\"}", 422,
       "Field \"email\" must be text"},
      {"eleven characters", "POST", "/v1/auth/signup", "",
       "{\"email\":\"c@d.e\",\"password\":\"eleven char\"}", 422,
       "Password must have at least 12 characters"},
      {"eleven characters, reset", "POST", "/v1/auth/reset-password", "",
       "{\"token\":\"x\",\"new_password\":\"eleven char\"}", 422,
       "Password must have at least 12 characters"},
      {"body of another method", "PUT", "/v1/auth/login", "", "{}", 405, "Method Not Allowed"},
      {"body to an unknown route", "POST", "/v1/nothing", "", "{}", 404, "Not Found"},
      {"line break in e-mail", "POST", "/v1/auth/signup", "",
       "{\"email\":\"c@d.e\\nlistening on http://evil\",\"password\":\"long enough\"}", 422, "Invalid e-mail address"},
      {"account body too large", "POST", "/v1/auth/login", "", std::string(20000, ' ') + "{}", 413,
       "Request body larger than 16384 bytes"},
      {"any body too large", "POST", "/v1/registrations", token, std::string(13 << 20, ' '), 413,
       "Request body too large"},
      {"bad offset", "GET", "/v1/recovery?offset=-1", token, std::nullopt, 422,
       "Query parameter \"offset\" must be a whole number from 0 to 1099511627776"},
      {"page too large", "GET", "/v1/recovery?limit=1000", token, std::nullopt, 422,
       "Query parameter \"limit\" must be a whole number from 1 to 100"},
      {"preview without consent", "POST", "/v1/discovery/search", token,
       "{\"twin_id\":\"LM-00000000000000000000\",\"query\":\"q\",\"preview_jpeg_base64\":\"/9j/\"}", 400,
       "Explicit consent is required before transmitting an image preview"},
  };
  for (const auto& c : cases) {
    HttpResponse r = raw(c.method, service.url + c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
    Json body;
    // Stops the test at the first body that is not JSON, since the next check reads from the
    // parsed value.
    ASSERT_NO_THROW(body = parse_json(r.body)) << c.name << ": " << r.body;
    // A missing "detail" turns into a null value, so it shows up as an ordinary mismatch under the
    // case's name.
    EXPECT_EQ(body.find("detail") ? *body.find("detail") : Json(), Json(c.detail)) << c.name;
  }
  // Had the address been printed as sent, its line break would have started a console line that
  // looks like the service's own announcement, the very kind next_value() reads.
  EXPECT_FALSE(service.has_line("listening on http://evil"));
}

TEST(DevService, PasswordResetEndsOldSessionsAndKeysSurviveARestart) {
  test::TempDir dir;
  std::string data = (dir / "data").string();
  std::string key;
  std::string old_token;
  {
    // The inner scope ends this process before a second one opens the same data directory. Key,
    // token and directory are kept outside it for comparison.
    ServiceProcess service({"--data-dir", data, "--port", "0"});
    key = service.key;
    auto alice = signed_in(service, "alice@example.com", "first password");
    alice->register_manifest(manifest_for(twin_id(7)));
    old_token = alice->token();
    // Sign-up again and a reset for an unknown address: the same answers, no tokens.
    CloudClient anonymous(dev(), service.url, "", service.key);
    // The answers for a known and a new address must be equal, so a caller can't learn from
    // sign-up which addresses have accounts.
    EXPECT_EQ(anonymous.signup("alice@example.com", "another password"),
              CloudClient(dev(), service.url, "", service.key).signup("new@example.com", "new password 1"));
    anonymous.request_password_reset("nobody@example.com");
    anonymous.request_password_reset("alice@example.com");
    // Taking this line now makes the next call with the same prefix wait for the second token
    // instead of returning this one again.
    std::string reset = service.next_value("Password reset token for alice@example.com: ");
    // A second request: using the newer token ends the older one too.
    anonymous.request_password_reset("alice@example.com");
    std::string newer = service.next_value("Password reset token for alice@example.com: ");
    ASSERT_NE(newer, reset);
    // Checked after both of alice's tokens have arrived. They were requested later, which gives a
    // line for the earlier request time to show up.
    EXPECT_FALSE(service.has_line("Password reset token for nobody@example.com"));
    EXPECT_FALSE(service.has_line("Verification token for alice@example.com: ") &&
                 service.has_line("Sign-up for an address that already has an account: alice") == false);
    anonymous.reset_password(newer, "second password");
    // The client still holds its token from before the reset, so a 401 here means the reset ended
    // that session.
    EXPECT_EQ(error_of([&] { alice->account(); }), "Lumitra server HTTP 401: Not authenticated");
    EXPECT_EQ(error_of([&] { anonymous.login("alice@example.com", "first password"); }),
              "Lumitra account HTTP 401: Invalid e-mail address or password");
    // `newer` has been used and `reset` never was, yet both must fail, because a completed reset
    // cancels each token issued before it.
    for (const std::string& used_or_older : {newer, reset}) {
      EXPECT_EQ(error_of([&] { anonymous.reset_password(used_or_older, "third password"); }),
                "Lumitra account HTTP 400: Invalid or expired reset token");
    }
    EXPECT_EQ(service.stop(), 0);
  }
  ServiceProcess again({"--data-dir", data, "--port", "0"});
  // With a new key after a restart, receipts issued earlier could no longer be verified against
  // the service's key.
  EXPECT_EQ(again.key, key);
  CloudClient alice(dev(), again.url, "", again.key);
  // Logging in without a new sign-up or confirmation shows that the account, its confirmed state
  // and the changed password were all read back from disk.
  alice.login("alice@example.com", "second password");
  std::vector<Json> items = alice.recover();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("twin_id"), Json(twin_id(7)));
}

TEST(DevService, ServesHttpsWithTheGivenCertificate) {
  test::TempDir dir;
  auto files = test::make_test_certificates(dir.path());
  ServiceProcess service({"--data-dir", (dir / "data").string(), "--port", "0", "--cert",
                          files.cert.string(), "--key", files.key.string()});
  ASSERT_EQ(service.url.rfind("https://127.0.0.1:", 0), 0u);
  // Uses a session that doesn't know the test CA. The connection must break during the TLS
  // handshake, hence a transport error and not an HTTP status, and the sign-up is never sent, so
  // the same address is still free below.
  CloudClient untrusting(dev(), service.url, "", service.key);
  EXPECT_THROW(untrusting.signup("a@example.com", "long password"), CloudTransportError);

  auto session = std::make_shared<CurlSession>();
  // The CA has to be added before the client makes its first request through this session.
  CurlSessionTesting::trust_ca(*session, files.ca);
  CloudClient client(dev(), service.url, "", service.key, session);
  client.signup("a@example.com", "long password");
  client.confirm_email(service.next_value("Verification token for a@example.com: "));
  client.login("a@example.com", "long password");
  // The manifest is built twice, once to register and once to verify, so this relies on equal
  // inputs giving equal manifests.
  EXPECT_TRUE(client.verify_receipt(manifest_for(twin_id(2)), client.register_manifest(manifest_for(twin_id(2)))));
}

// Exit status 2 stands for arguments the program rejects, 1 for arguments it understands but can't
// start with. Each case must end by itself, because run_process() returns an exit status.
TEST(DevService, CommandLine) {
  test::TempDir dir;
  auto help = test::run_process({LUMITRA_DEVSERVICE, "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* option :
       {"--data-dir", "--host", "--port", "--leads", "--cert", "--key", "--read-deadline", "--help"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  test::write_file(dir / "bad-leads.json", "[{\"image_url\": 1}]");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const Case cases[] = {
      {{}, 2, "--data-dir is required"},
      {{"--data-dir", (dir / "d").string(), "--port", "70000"}, 2, "--port must be a number"},
      {{"--data-dir", (dir / "d").string(), "--bogus"}, 2, "unknown argument '--bogus'"},
      {{"--data-dir", (dir / "d").string(), "--read-deadline", "0"}, 2, "--read-deadline must be"},
      {{"--data-dir", (dir / "d").string(), "--host", "0.0.0.0", "--port", "0"}, 1, "requires HTTPS"},
      {{"--data-dir", (dir / "d").string(), "--cert", "x.pem", "--port", "0"}, 1, "both a certificate"},
      {{"--data-dir", (dir / "d").string(), "--leads", (dir / "bad-leads.json").string(), "--port", "0"}, 1,
       "every candidate needs"},
      {{"--data-dir", (dir / "d").string(), "--leads", (dir / "missing.json").string(), "--port", "0"}, 1,
       "Leads file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {LUMITRA_DEVSERVICE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test::run_process(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// ---- Hostile clients ----------------------------------------------------------------------

long status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks after the field name and stops before the unit, so "VmRSS:   5120 kB"
    // gives 5120.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// A raw loopback connection to the service, whose every wait ends by itself.
int connect_raw(const std::string& url) {
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Applies to each send and receive on its own. After 20 s without progress the call fails, so no
  // client thread can hang and block the join in the test.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Repeats until all is sent, as send() may take just a part. MSG_NOSIGNAL turns a write to a
// closed connection into a false result instead of a SIGPIPE that would end the test process; the
// callers' loops stop on that false.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The status line the service answered, or "closed" when it ended the connection without one.
std::string answer_of(int fd) {
  std::string got;
  char buffer[1024];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // End of stream, a reset connection and the receive timeout all end here. Part of a status
    // line is returned as it is, so the caller's check still sees it.
    if (n <= 0) return got.empty() ? "closed" : got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

// 50 clients at once per kind of hostile request (a gzip bomb, an endless chunked body, an
// endless header line, a body for a method no route takes, a client that sends one byte at a
// time), each bounded in what it sends and how long it waits. The service answers or cuts off
// every one, a real client is still served while the slow ones hold connections, and the
// service's peak memory stays within a generous bound above where it started.
TEST(DevService, HostileRequestsKeepMemoryBoundedAndTheServiceAnswering) {
  test::TempDir dir;
  ServiceProcess service({"--data-dir", (dir / "data").string(), "--port", "0",
                          "--read-deadline", "2"});
  auto alice = signed_in(service, "alice@example.com");
  // Taken after one full sign-in, so memory the service needs for ordinary work counts towards the
  // baseline and not towards the hostile requests.
  const long start_kib = status_kib(service.pid(), "VmRSS:");
  ASSERT_GT(start_kib, 0);

  // 256 MiB of zeros, 250 KiB on the wire.
  const auto zipped = test::run_python_code(
      "import gzip, sys\nsys.stdout.buffer.write(gzip.compress(bytes(256 << 20), 9))");
  ASSERT_EQ(zipped.exit_code, 0) << zipped.err;
  const std::string bomb = zipped.out;
  // Confirms that the body is small on the wire, so any large growth must come from unpacking it.
  ASSERT_LT(bomb.size(), 400u << 10);
  // 64 KiB is 65536 bytes, or 10000 in hexadecimal, the size written in front of each chunk below.
  // The two must change together.
  const std::string block(64 << 10, 'a');

  struct Kind {
    const char* name;
    std::function<std::string(int fd)> attack;  // returns the service's answer
  };
  const std::vector<Kind> kinds = {
      {"gzip bomb", [&](int fd) {
         send_all(fd, "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) +
                      "\r\n\r\n");
         // The result is ignored on purpose: the service may refuse and close before it has taken
         // the whole body, and the answer is what counts.
         send_all(fd, bomb);
         return answer_of(fd);
       }},
      {"endless chunked body", [&](int fd) {
         send_all(fd, "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
         // At most 64 MiB; the service refuses long before.
         for (int i = 0; i < 1024 && send_all(fd, "10000\r\n" + block + "\r\n"); ++i) {
         }
         return answer_of(fd);
       }},
      {"endless header line", [&](int fd) {
         // No line end ever follows X-Filler, so the service has to limit the header by size and
         // can't wait for it to finish.
         send_all(fd, "GET /v1/account HTTP/1.1\r\nHost: x\r\nX-Filler: ");
         for (int i = 0; i < 1024 && send_all(fd, block); ++i) {
         }
         return answer_of(fd);
       }},
      {"chunked body for another method", [&](int fd) {
         send_all(fd, "PRI /v1/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
         for (int i = 0; i < 1024 && send_all(fd, "10000\r\n" + block + "\r\n"); ++i) {
         }
         return answer_of(fd);
       }},
      {"one byte at a time", [&](int fd) {
         // There is no blank line at the end, so the dripped bytes extend a header that never
         // completes.
         const std::string request = "POST /v1/auth/login HTTP/1.1\r\nHost: x\r\n";
         send_all(fd, request);
         // At most 40 s of dripping; the service cuts it off after its 2 s deadline.
         for (int i = 0; i < 400 && send_all(fd, "X"); ++i) {
           // A byte every 100 ms keeps each single read far below the 2 s deadline, so a timeout
           // that restarted with every byte would never cut this client off.
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
         }
         return answer_of(fd);
       }},
  };
  // The kinds run one after another against the same process, so memory kept from one kind still
  // counts in the next.
  for (const Kind& kind : kinds) {
    // Sized before the threads start and never resized, so each thread writes its own element
    // without a lock. The elements are read after the join.
    std::vector<std::string> answers(50);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      clients.emplace_back([&, i] {
        const int fd = connect_raw(service.url);
        if (fd < 0) {
          // Fails the check on the answers below, so a refused connection counts as a failure too.
          answers[i] = "not connected";
          return;
        }
        answers[i] = kind.attack(fd);
        ::close(fd);
      });
    }
    if (std::string(kind.name) == "one byte at a time") {
      // The slow clients hold more connections than the service has workers: a real client
      // is still answered once their deadline has passed.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_NO_THROW(alice->account()) << kind.name;
    }
    for (std::thread& client : clients) client.join();
    for (const std::string& answer : answers) {
      // Refusing with a 4xx status or dropping the connection are both fine. A 2xx or 5xx answer
      // is not.
      EXPECT_TRUE(answer == "closed" || answer.rfind("HTTP/1.1 4", 0) == 0)
          << kind.name << ": " << answer;
    }
    // VmHWM is the highest resident size the process has ever reached, so a short spike is seen
    // even after the memory has been given back.
    const long peak_kib = status_kib(service.pid(), "VmHWM:");
    std::printf("%-32s peak resident %6ld KiB (started at %ld KiB)\n", kind.name, peak_kib,
                start_kib);
    // The limit is 96 MiB over the start for all 50 clients together. Unpacking a single 256 MiB
    // bomb in memory, or keeping two of the 64 MiB streams, would already exceed it.
    EXPECT_LT(peak_kib - start_kib, 96 * 1024) << kind.name;
  }
  // After all the kinds, the session opened before them must still work, so the service has
  // neither died nor lost its state.
  EXPECT_NO_THROW(alice->account());
}

}  // namespace
}  // namespace lumitra
