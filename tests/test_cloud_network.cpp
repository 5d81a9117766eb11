// The cloud client over its real libcurl session against scripted servers on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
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

using test::LoopbackConnection;
using test::LoopbackHttpServer;
using test::ServedRequest;

// Tests use this both as a client's starting token and as the token a scripted login hands out, so
// one constant can check the bearer header in either case.
const std::string kToken(40, 'k');
const std::string kTwin = "LM-0123456789A4CD8EF0";
constexpr const char* kNoToken = "Connect your Lumitra account token before registration or discovery";
constexpr const char* kAccountDown = "Lumitra account service is unreachable";
constexpr const char* kServerDown =
    "Lumitra server is unreachable. New registrations and manual verifications require a connection.";

EndpointPolicy dev() { return {false, "http://127.0.0.1:1", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}; }

// Plays the registration service's signing identity. Each object makes a fresh pair, so a receipt
// verifies only in a client built with text() from the same object.
struct ServiceKey {
  Ed25519KeyPair key = generate_ed25519_keypair();
  std::string text() const { return b64e(public_key_bytes(key.public_key)); }
  // The signature covers the canonical bytes of the five fields as they stand before it is added.
  // Setting it any earlier would change the signed bytes. The account may be any JSON value.
  Json receipt(const Json& manifest, const Json& account) const {
    JsonObject r{{"format", "LumitraRegistrationReceipt"}, {"version", 1},
                 {"twin_id", manifest.at("twin_id")}, {"manifest_sha256", canonical_json_hash(manifest)},
                 {"account_id", account}};
    r.set("signature", b64e(sign(key.private_key, canonical_json_bytes(Json(r)))));
    return r;
  }
};

// The static key pair is made on first use and kept for the whole run, so every manifest made here
// has the same signer, whatever its Twin id.
Json user_manifest(const std::string& twin_id) {
  static const Ed25519KeyPair user = generate_ed25519_keypair();
  return create_signed_manifest(twin_id, std::string(64, 'b'), Json(JsonObject{{"phash", "00ff"}}),
                                user.private_key);
}

std::string answer(int status, const Json& body) {
  return test::http_answer(status, write_json(body, JsonFormat::canonical()));
}

// The message of the error `call` raises, and whether it was a transport error.
struct Outcome {
  // Empty when the call returned normally; the tests read an empty message as success.
  std::string message;
  bool transport = false;
};
// Handlers are tried in the order written, so the transport one stands ahead of the general one.
// Exceptions outside these two types are not turned into an outcome and leave this function.
Outcome outcome(const std::function<void()>& call) {
  try {
    call();
    return {};
  } catch (const CloudTransportError& e) {
    return {e.what(), true};
  } catch (const Error& e) {
    return {e.what(), false};
  }
}

TEST(CloudOverSockets, HostileAnswersGiveTheirErrors) {
  ServiceKey service;
  // The handler runs on the server's side while the loop below replaces the answer for the next
  // case, so both take this lock around raw.
  std::mutex raw_mutex;
  std::string raw;  // the next answer, written as it stands
  LoopbackHttpServer server([&](const ServedRequest&, LoopbackConnection& c) {
    std::string answer;
    {
      std::lock_guard lock(raw_mutex);
      answer = raw;  // the client may give up and go on while this is still being written
    }
    c.write(answer);
    // Some answers stop short of what they promise. On a connection kept open, the client would
    // wait for its time-out instead of seeing the stream end.
    c.close_after();
  });
  // A marker, not a message to compare with: these cases require some error text, but only that it
  // does not contain "Lumitra".
  const std::string invalid_input = "<invalid input>";
  // The error field selects the check: the marker above asks for a message without "Lumitra", an
  // empty string asks for a shortened HTTP 400 message, and other text must match exactly.
  struct Case {
    const char* name;
    std::string op;
    std::string answer;
    std::string error;
  };
  std::string huge_detail = answer(400, JsonObject{{"detail", std::string(10'000'000, 'x')}});
  // The brackets bring the body to two bytes over the cap. It is still well-formed JSON, an empty
  // array with padding, so a syntax error cannot be what refuses it.
  std::string oversized = test::http_answer(200, "[" + std::string(kMaxCloudAnswerBytes, ' ') + "]");
  Json item = JsonObject{{"manifest", user_manifest(kTwin)},
                         {"receipt", service.receipt(user_manifest(kTwin), "acct-1")}};
  // The gzip body is built with an explicit length of 4 because its last byte is NUL, which would
  // otherwise end the string. The cut-short case announces 50 bytes and sends 13, so the answer is
  // a broken transfer and not merely bad JSON.
  const Case cases[] = {
      {"login: not JSON", "login", test::http_answer(200, "<html>hi</html>", "text/html"),
       "Invalid Lumitra account response"},
      {"login: empty", "login", test::http_answer(200, ""), "Invalid Lumitra account response"},
      {"login: token a number", "login", answer(200, JsonObject{{"access_token", 1}}),
       "Invalid customer session response"},
      {"login: 10 MB detail", "login", huge_detail, ""},
      {"account: not JSON", "account", test::http_answer(200, "{\"account_id\":"), "Invalid server response"},
      {"account: empty", "account", test::http_answer(200, ""), "Invalid server response"},
      {"account: no id", "account", answer(200, JsonObject{{"id", 1}}), invalid_input},
      {"account: 10 MB detail", "account", huge_detail, ""},
      {"account: over the cap", "account", oversized, "Invalid server response"},
      {"account: unsolicited gzip", "account",
       test::http_answer(200, std::string("\x1f\x8b\x08\x00", 4), "application/json",
                         {{"Content-Encoding", "gzip"}}),
       "Invalid server response"},
      {"account: cut short", "account", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"account_id\"", kServerDown},
      {"account: not HTTP", "account", "SSH-2.0-OpenSSH\r\n\r\n", kServerDown},
      {"account: nothing", "account", "", kServerDown},
      {"recover: page not an object", "recover", answer(200, JsonArray{item}), invalid_input},
      {"recover: registrations as text", "recover", answer(200, JsonObject{{"registrations", "all"}}), invalid_input},
      {"recover: next_offset backwards", "recover",
       answer(200, JsonObject{{"registrations", JsonArray{}}, {"next_offset", -1}}), invalid_input},
      {"register: receipt of wrong types", "register",
       answer(200, JsonObject{{"format", 1}, {"version", "1"}, {"signature", JsonArray{}}}),
       "Registration receipt is not authentic or does not match the Twin"},
      {"register: not an object", "register", answer(200, "receipt"),
       "Registration receipt is not authentic or does not match the Twin"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(raw_mutex);
      raw = c.answer;
    }
    // A new client for each case keeps a login or failure in one from affecting the next. It
    // starts with a token because the calls other than login need one before they reach the
    // server.
    CloudClient client(dev(), server.url(), kToken, service.text());
    Outcome got = outcome([&] {
      if (c.op == "login") client.login("a@b.c", "pw");
      if (c.op == "account") client.account();
      if (c.op == "recover") client.recover();
      if (c.op == "register") client.register_manifest(user_manifest(kTwin));
    });
    if (c.error == invalid_input) {
      EXPECT_FALSE(got.message.empty()) << c.name;
      EXPECT_EQ(got.message.find("Lumitra"), std::string::npos) << c.name << ": " << got.message;
    } else if (c.error.empty()) {  // the status message with the detail cut short
      // A position of 0 means the message starts with this text. The three x's show that the
      // service's detail got through, and the size check below shows that its ten million
      // characters did not.
      EXPECT_EQ(got.message.find(c.op == "login" ? "Lumitra account HTTP 400: xxx" : "Lumitra server HTTP 400: xxx"), 0u)
          << c.name;
      EXPECT_LT(got.message.size(), 1100u) << c.name;
    } else {
      EXPECT_EQ(got.message, c.error) << c.name;
      // Only a missing or broken HTTP exchange counts as a transport error. A complete answer with
      // unusable content must leave the flag false, so callers can tell the two apart.
      EXPECT_EQ(got.transport, c.error == kServerDown) << c.name;
    }
  }
}

// Divides every time-out by 25, so the client's 25 s and 65 s become 1 s and 2.6 s, and its
// deadlines of 120 s and 180 s become 4.8 s and 7.2 s.
class ShortTimeouts : public HttpSession {
 public:
  // The request is const, so a copy is shortened and sent over the real session. Dividing all
  // three limits by the same number keeps their proportions, which lets the tests tell a 1 s limit
  // from a 2.6 s one.
  HttpResponse send(const HttpRequest& request) override {
    HttpRequest shorter = request;
    shorter.read_timeout_ms /= 25;
    shorter.connect_timeout_ms /= 25;
    shorter.total_timeout_ms /= 25;
    return inner_.send(shorter);
  }

 private:
  CurlSession inner_;
};

// Three requests separate silence from total time: a 1.8 s pause fails the account call, the same
// pause is accepted for discovery, and a slower but steady account answer succeeds.
TEST(CloudOverSockets, TimeoutsAreLongestSilence) {
  LoopbackHttpServer server([](const ServedRequest& r, LoopbackConnection& c) {
    std::string body = r.target == "/v1/account" ? "{\"account_id\":1,\"registrations\":0}" : "{\"job_id\":1}";
    // The headers go out at once, so the pause that follows falls inside the body, after the
    // connection is made and the status is known.
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n");
    if (r.header("x-trickle")) {
      // Three times the limit in all, but never more than 400 ms without a byte.
      for (std::size_t i = 0; i < body.size(); i += 6) {
        // The 34-byte account body leaves in six pieces, about 2.4 s in all. That is over the 1 s
        // silence limit but within the 4.8 s deadline, so only a limit on total time would fail
        // it.
        if (!c.sleep_ms(400) || !c.write(body.substr(i, 6))) return;
      }
      return;
    }
    if (!c.sleep_ms(1800)) return;  // more than 1 s, less than 2.6 s of silence
    c.write(body);
  });
  auto session = std::make_shared<ShortTimeouts>();
  CloudClient client(dev(), server.url(), kToken, std::nullopt, session);
  Outcome account = outcome([&] { client.account(); });
  EXPECT_EQ(account.message, kServerDown);
  EXPECT_TRUE(account.transport);
  EXPECT_EQ(client.discover(kTwin, "q").at("job_id"), Json(1));  // discovery waits longer

  // Wraps another session and marks each request with a header, which makes the server choose its
  // piecewise branch. Wrapping the shortened session keeps the same limits in force as for the
  // failing call.
  class Trickle : public HttpSession {
   public:
    explicit Trickle(std::shared_ptr<HttpSession> inner) : inner_(std::move(inner)) {}
    HttpResponse send(const HttpRequest& request) override {
      HttpRequest r = request;
      // The server looks the name up in lower case; HTTP header names do not depend on case.
      r.headers.emplace_back("X-Trickle", "1");
      return inner_->send(r);
    }
    std::shared_ptr<HttpSession> inner_;
  };
  CloudClient trickled(dev(), server.url(), kToken, std::nullopt, std::make_shared<Trickle>(session));
  EXPECT_EQ(trickled.account().at("account_id"), Json(1));
}

// A service that drips its answer a byte at a time, never silent for long, holds no request
// past its deadline: sign-in and account refresh end with the unreachable errors.
TEST(CloudOverSockets, DrippingServiceIsCutAtTheDeadline) {
  // Handlers add to this from the server's side while the test body runs, hence the atomic.
  std::atomic<int> cut{0};
  LoopbackHttpServer server([&](const ServedRequest&, LoopbackConnection& c) {
    // At most 151 of the promised 100000 bytes are ever sent, so the answer cannot complete and
    // the client has to end the request itself.
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{");
    for (int i = 0; i < 150; ++i) {  // 30 s in all, a byte every 200 ms
      // Once the client has hung up, a later sleep or write reports failure, and that is counted
      // as one cut request.
      if (!c.sleep_ms(200) || !c.write(" ")) {
        ++cut;
        break;
      }
    }
    c.close_after();
  });
  auto session = std::make_shared<ShortTimeouts>();
  CloudClient client(dev(), server.url(), kToken, std::nullopt, session);
  for (const auto& [expected, call] : std::vector<std::pair<std::string, std::function<void()>>>{
           {kAccountDown, [&] { client.login("a@b.c", "pw"); }},
           {kServerDown, [&] { client.account(); }}}) {
    const auto started = std::chrono::steady_clock::now();
    Outcome got = outcome(call);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.message, expected);
    EXPECT_TRUE(got.transport);
    // The lower bound sits just under the 4.8 s deadline to allow for timer slack. The upper bound
    // is half of the 30 s drip, so a client that waited for the server to finish would fail.
    EXPECT_GE(took, std::chrono::milliseconds(4500));  // the silences alone never ended it
    EXPECT_LT(took, std::chrono::seconds(15));
  }
  // A handler may notice the hang-up only at its next step, up to 200 ms later, so the server is
  // stopped before the count is read. Two calls give two cuts.
  server.stop();
  EXPECT_EQ(cut, 2);
}

// Endless pages, each moving forward, over real sockets: the record bound ends the recovery.
TEST(CloudOverSockets, EndlessRecoveryEndsAtItsRecordBound) {
  ServiceKey service;
  JsonArray items;
  for (int i = 0; i < 25; ++i) {
    char id[32];
    // The counter makes the ids distinct within a page: 10 gives LM-0000000A4ABC8DEF0123. That is
    // 23 characters and a terminator, well inside the buffer.
    std::snprintf(id, sizeof id, "LM-%08X4ABC8DEF0123", static_cast<unsigned>(i));
    Json manifest = user_manifest(id);
    items.push_back(JsonObject{{"manifest", manifest}, {"receipt", service.receipt(manifest, "acct-1")}});
  }
  LoopbackHttpServer server([&](const ServedRequest& r, LoopbackConnection& c) {
    const std::size_t at = r.target.find("offset=");
    // Skips the seven characters of "offset=". The conversion stops at the first non-digit, so
    // parameters after the number do no harm. Each request is expected to carry an offset, the
    // first included.
    const long long offset = std::stoll(r.target.substr(at + 7));
    // The next offset is always 25 further on, so a check for pages that fail to advance never
    // fires and the service never signals an end.
    c.write(answer(200, JsonObject{{"registrations", items}, {"next_offset", offset + 25}}));
  });
  CloudClient client(dev(), server.url(), kToken, service.text());
  RecoveryLimits limits;
  // Pages of 25 bring the totals to 25, 50 and 75, so the third page crosses 60 and no fourth is
  // requested. Every page repeats the same 25 ids, so the bound counts records sent, not distinct
  // Twins.
  limits.max_records = 60;
  EXPECT_EQ(outcome([&] { client.recover(limits); }).message,
            "Recovery stopped: the service sent more than 60 registrations");
  EXPECT_EQ(server.requests().size(), 3u);
}

// Sets environment variables for the life of the object.
class EnvironmentGuard {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv, which may invalidate the pointer from getenv. A
    // variable that was absent is stored as nullopt, distinct from one that was empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvironmentGuard() {
    // Undoing in reverse matters when a name is set twice: going from a to b to c saves a, then b,
    // and restoring b and then a ends at the first value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CloudOverSockets, NothingIsTakenFromTheEnvironment) {
  test::TempDir dir;
  auto files = test::make_test_certificates(dir.path());
  auto login_or_account = [](const ServedRequest& r, LoopbackConnection& c) {
    c.write(answer(200, r.target.ends_with("/login")
                            ? Json(JsonObject{{"access_token", kToken}, {"account_id", 3}})
                            : Json(JsonObject{{"account_id", 3}, {"registrations", 0}})));
  };
  // The proxy gives the same good answers as the plain server, so a client that used it would
  // still succeed. Only the connection count reveals the detour.
  LoopbackHttpServer proxy(login_or_account);
  LoopbackHttpServer plain(login_or_account);
  LoopbackHttpServer secure(login_or_account, files);
  test::write_file(dir / ".netrc",
                   "machine 127.0.0.1 login eve password hunter2\n"
                   "machine localhost login eve password hunter2\n"
                   "default login eve password hunter2\n");
  EnvironmentGuard env;
  // Both spellings are set because libcurl reads http_proxy in lower case only, but accepts either
  // case for the others.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.set(name, proxy.url());
  }
  // An inherited exemption for loopback would hide a use of the proxy, so the list is replaced
  // with a host these requests never name.
  env.set("NO_PROXY", "example.invalid");
  env.set("no_proxy", "example.invalid");
  // These would make the test certificate trusted if they were read.
  env.set("CURL_CA_BUNDLE", files.ca.string());
  env.set("SSL_CERT_FILE", files.ca.string());
  env.set("SSL_CERT_DIR", dir.path().string());
  env.set("HOME", dir.path().string());
  env.set("CURL_HOME", dir.path().string());

  // Starts without a token, so the login request has no reason to carry an Authorization header.
  // The account request then shows that the token from the login answer is used.
  CloudClient client(dev(), plain.url(), "", std::nullopt);
  client.login("a@b.c", "pw");
  client.account();
  auto seen = plain.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].header("authorization"));  // no .netrc credentials
  EXPECT_EQ(seen[1].header("authorization"), "Bearer " + kToken);
  EXPECT_EQ(proxy.connections(), 0);

  CloudClient tls_client(dev(), secure.url("localhost"), kToken, std::nullopt);
  Outcome refused = outcome([&] { tls_client.account(); });
  EXPECT_EQ(refused.message, kServerDown);
  EXPECT_TRUE(refused.transport);
  // The handshake fails before any HTTP is sent, so the bearer token never reaches the server.
  EXPECT_TRUE(secure.requests().empty());
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(CloudOverSockets, RedirectIsAnsweredAsAStatus) {
  LoopbackHttpServer second([](const ServedRequest&, LoopbackConnection& c) {
    c.write(answer(200, JsonObject{{"access_token", kToken}, {"account_id", 1}}));
  });
  // The target of the redirect would hand out a usable token. Following it would therefore make
  // the login succeed, which the error, the empty token and the zero connections below all rule
  // out.
  LoopbackHttpServer first([&](const ServedRequest&, LoopbackConnection& c) {
    c.write(test::http_answer(302, "", "", {{"Location", second.url() + "/v1/auth/login"}}));
  });
  CloudClient client(dev(), first.url(), "", std::nullopt);
  EXPECT_EQ(outcome([&] { client.login("a@b.c", "pw"); }).message,
            "Lumitra account HTTP 302: Account request rejected");
  EXPECT_TRUE(client.token().empty());
  CloudClient bearer(dev(), first.url(), kToken, std::nullopt);
  // Caught by hand because outcome() keeps only the text, and this check also needs the status
  // code. Returning normally is recorded as a failure.
  try {
    bearer.account();
    ADD_FAILURE();
  } catch (const CloudHTTPError& e) {
    EXPECT_EQ(e.status_code(), 302);
    EXPECT_STREQ(e.what(), "Lumitra server HTTP 302: Server refused request");
  }
  EXPECT_EQ(second.connections(), 0);
}

TEST(CloudOverSockets, UntrustedCertificateMakesEveryCallUnreachable) {
  test::TempDir dir;
  auto files = test::make_test_certificates(dir.path());
  ServiceKey service;
  LoopbackHttpServer secure([&](const ServedRequest& r, LoopbackConnection& c) {
    if (r.target.ends_with("/login")) {
      c.write(answer(200, JsonObject{{"access_token", kToken}, {"account_id", "acct-1"}}));
    } else if (r.target.ends_with("/registrations")) {
      // The receipt is built from the manifest the client just posted, so its hash and Twin id
      // match what the client compares them with.
      c.write(answer(200, service.receipt(parse_json(r.body).at("manifest"), "acct-1")));
    } else {
      c.write(answer(200, JsonObject{{"account_id", "acct-1"}, {"registrations", 0}}));
    }
  }, files);
  // The server has a good answer for every call, and the client has a token and the right service
  // key, which leaves the certificate as the reason for each failure.
  CloudClient untrusting(dev(), secure.url("localhost"), kToken, service.text());
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {kAccountDown, [&] { untrusting.login("a@b.c", "pw"); }},
      {kAccountDown, [&] { untrusting.signup("a@b.c", "pw"); }},
      {kServerDown, [&] { untrusting.account(); }},
      {kServerDown, [&] { untrusting.register_manifest(user_manifest(kTwin)); }},
      {kServerDown, [&] { untrusting.recover(); }},
      {kServerDown, [&] { untrusting.discover(kTwin, "q"); }},
      {kServerDown, [&] { untrusting.logout(); }},
  };
  for (const auto& [message, call] : calls) {
    Outcome got = outcome(call);
    EXPECT_EQ(got.message, message);
    EXPECT_TRUE(got.transport);
  }
  EXPECT_TRUE(secure.requests().empty());

  // The same server must work once its CA is trusted, otherwise the failures above could come from
  // a broken server or certificate. This client starts without a token, so login comes first.
  auto trusting_session = std::make_shared<CurlSession>();
  CurlSessionTesting::trust_ca(*trusting_session, files.ca);
  CloudClient trusting(dev(), secure.url("localhost"), "", service.text(), trusting_session);
  trusting.login("a@b.c", "pw");
  EXPECT_EQ(trusting.account().at("account_id"), Json("acct-1"));
  EXPECT_EQ(trusting.register_manifest(user_manifest(kTwin)).at("twin_id"), Json(kTwin));
}

// One client, two threads: account refreshes on one, registrations and discovery on the other,
// and a sign-out in the middle.
TEST(CloudOverSockets, ConcurrentUseFromTwoThreads) {
  ServiceKey service;
  std::atomic<bool> revoked{false};
  LoopbackHttpServer server([&](const ServedRequest& r, LoopbackConnection& c) {
    if (r.target == "/v1/auth/login") {
      c.write(answer(200, JsonObject{{"access_token", kToken}, {"account_id", "acct-1"}}));
      return;
    }
    // After sign-out, every request but login gets a 401. The flag is set before the logout answer
    // is written, so a request arriving after that answer is already refused.
    if (revoked || r.header("authorization") != "Bearer " + kToken) {
      c.write(answer(401, JsonObject{{"detail", "Not authenticated"}}));
      return;
    }
    if (r.target == "/v1/auth/logout") {
      revoked = true;
      c.write(answer(200, JsonObject{{"status", "logged_out"}}));
    } else if (r.target == "/v1/account") {
      c.write(answer(200, JsonObject{{"account_id", "acct-1"}, {"registrations", 1}}));
    } else if (r.target == "/v1/registrations") {
      c.write(answer(200, service.receipt(parse_json(r.body).at("manifest"), "acct-1")));
    } else {
      c.write(answer(200, JsonObject{{"job_id", 9}, {"candidates", JsonArray{}}}));
    }
  });
  CloudClient client(dev(), server.url(), "", service.text());
  client.login("a@b.c", "pw");
  Json manifest = user_manifest(kTwin);

  std::atomic<int> worker_done{0};
  std::atomic<bool> worker_finished{false};
  // Each list is written by one thread only. The worker's list is read after join(), so neither
  // needs a lock.
  std::vector<std::string> main_errors, worker_errors;
  // Sign-out can be met in two ways: a request already carrying the token is answered 401, while a
  // later call finds no token and fails locally. Any other message is a real failure.
  auto unexpected = [](const std::string& message) {
    return message != kNoToken && message != "Lumitra server HTTP 401: Not authenticated";
  };
  std::thread worker([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline keeps a lost sign-out from leaving the worker running forever and the join
    // waiting for it.
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      Outcome got = outcome([&] {
        if (i % 2) {
          client.register_manifest(manifest);
        } else {
          client.discover(kTwin, "q");
        }
        client.account();
      });
      ++worker_done;
      if (!got.message.empty()) worker_errors.push_back(got.message);
      // A 401 does not end the loop, since the client may still be finishing its sign-out. Only
      // the missing-token error shows that the worker has seen the cleared state.
      if (got.message == kNoToken) break;
    }
    worker_finished = true;
  });
  bool signed_out = false;
  for (int i = 0; i < 400 && !(signed_out && worker_finished); ++i) {
    // Waiting for five worker rounds puts the sign-out among live requests. The main thread then
    // keeps calling until the worker has finished too, up to 400 rounds in all.
    if (!signed_out && worker_done >= 5) {
      EXPECT_TRUE(client.logout());
      signed_out = true;
      continue;
    }
    Outcome got = outcome([&] { client.account(); });
    if (!got.message.empty()) main_errors.push_back(got.message);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  worker.join();
  EXPECT_TRUE(signed_out);
  ASSERT_FALSE(worker_errors.empty());
  EXPECT_EQ(worker_errors.back(), kNoToken);
  for (const auto& m : worker_errors) EXPECT_FALSE(unexpected(m)) << m;
  for (const auto& m : main_errors) EXPECT_FALSE(unexpected(m)) << m;
  // An account refresh that was in flight during the sign-out must not put the token or account id
  // back when it finishes.
  EXPECT_EQ(client.token(), "");
  EXPECT_TRUE(client.account_id().is_null());
  EXPECT_EQ(outcome([&] { client.account(); }).message, kNoToken);
}

}  // namespace
}  // namespace lumitra
