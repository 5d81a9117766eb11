/*
 * Checks the cloud client without a network: tests build a CloudClient from an endpoint policy, a
 * URL, a token, a pinned key and a fake HTTP session, then look at the error text, the client's
 * state and the requests the session recorded. RecordingSession counts sends for the construction
 * tests, while ScriptedSession answers each request through a function, so a test plays the
 * service. Receipts are signed with a key pair made in the test whose public half the client pins,
 * which lets a test produce both authentic and forged ones. RegistrationScript joins these parts
 * into a small service for registration and paged recovery. Many tests are tables of cases run in
 * a loop, with an empty expected error meaning success.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

#include "client/cloud.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/registry/manifest.hpp"

namespace lumitra {
namespace {

// 32 raw bytes 0..31 in URL-safe base64.
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kUrl = "https://api.lumitra.example/v4";

// The first member marks a packaged build. The other two are the built-in URL and key, which a
// client takes when the caller passes nullopt for them.
EndpointPolicy dev() { return {false, kUrl, kKey}; }
EndpointPolicy packaged() { return {true, kUrl, kKey}; }

// Records every request; constructing a client must never send one.
class RecordingSession : public HttpSession {
 public:
  // The default response would not be a usable answer, which does not matter here because the
  // tests expect sent to stay 0.
  HttpResponse send(const HttpRequest&) override {
    ++sent;
    return {};
  }
  int sent = 0;
};

// Turns the outcome of a construction into text that a table can compare: empty when the client
// was built, otherwise the CloudError message. Another exception type is not caught, so it fails
// the calling test. For url and key, nullopt means the policy's value, while an empty string is an
// override that gets judged like other text.
std::string construction_error(const EndpointPolicy& policy, std::optional<std::string> url,
                               std::optional<std::string> key = std::nullopt) {
  try {
    CloudClient client(policy, std::move(url), "", std::move(key));
    return "";
  } catch (const CloudError& e) {
    return e.what();
  }
}

// The three messages are compared in full, so a change of wording in the client has to be repeated
// here.
constexpr const char* kHttps = "Cloud API must use HTTPS (local development loopback excepted).";
constexpr const char* kBadUrl = "Invalid cloud API URL";
constexpr const char* kPackaged = "Packaged clients require the built-in endpoint and server public key";

TEST(CloudClientConstruction, EndpointRules) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://api.example.com", ""},
      {"https://api.example.com/prefix/", ""},
      {"https://api.example.com?", ""},
      {"HTTPS://API.EXAMPLE.COM", ""},
      {"http://localhost", ""},
      {"http://LocalHost:8080/api", ""},
      {"http://127.0.0.1:5000", ""},
      {"http://[::1]:8000", ""},
      {"http://[::1]", ""},
      {"http://192.168.1.5", kHttps},
      {"http://10.0.0.1:8000", kHttps},
      {"http://127.0.0.2", kHttps},
      {"http://localhost.example.com", kHttps},
      {"http://example.com", kHttps},
      {"ftp://api.example.com", kHttps},
      {"file:///etc/passwd", kHttps},
      {"api.example.com", kHttps},
      {"", kHttps},
      {"https://user@api.example.com", kBadUrl},
      {"https://user:pw@api.example.com", kBadUrl},
      {"http://user@localhost", kBadUrl},
      {"https://api.example.com?a=1", kBadUrl},
      {"https://api.example.com/#frag", kBadUrl},
      {"https://", kBadUrl},
      {"https://[::1", kBadUrl},
      {"https://api.example.com:notaport", kBadUrl},
      {"https://api.exa mple.com", kBadUrl},
      {"https://api.example.com/\r\nX-Injected: 1", kBadUrl},
  };
  for (const auto& c : cases) {
    // The URL is streamed because a failure inside the loop would otherwise not say which case it
    // belongs to.
    EXPECT_EQ(construction_error(dev(), c.url), c.error) << c.url;
  }
}

TEST(CloudClientConstruction, TrimsEndpointTokenAndKey) {
  auto session = std::make_shared<RecordingSession>();
  // Each text argument carries outer whitespace. The URL also ends in three slashes, and all of
  // them must go, since request paths such as /v1/account are appended directly to api_url().
  CloudClient client(dev(), "  https://api.example.com/prefix///  ", "  tok  ", "  " + kKey + "\n",
                     session);
  EXPECT_EQ(client.api_url(), "https://api.example.com/prefix");
  EXPECT_EQ(client.token(), "tok");
  EXPECT_EQ(client.server_public_key(), kKey);
  EXPECT_TRUE(client.account_id().is_null());
  EXPECT_EQ(public_key_bytes(client.public_key()).size(), 32u);
  // The key holds the bytes 0 to 31 in order, so the last one being 31 shows that decoding kept
  // both length and order.
  EXPECT_EQ(public_key_bytes(client.public_key())[31], 31);
  EXPECT_EQ(client.session(), session);
  EXPECT_EQ(session->sent, 0);

  // With nullopt for the URL and no key argument, both values come from the policy.
  CloudClient defaults(dev(), std::nullopt);
  EXPECT_EQ(defaults.api_url(), kUrl);
  EXPECT_EQ(defaults.server_public_key(), kKey);
}

TEST(CloudClientConstruction, PinnedKeyRules) {
  const std::string bad = "Invalid server public key";
  struct Case {
    std::string key;
    std::string error;
  };
  // 32 bytes encode to 44 characters, the last one a padding sign, so cutting kKey to 43 removes
  // just the padding and must fail. Blank keys get their own message, separate from malformed
  // ones. The inner space shows that trimming touches the ends only. The last case is accepted
  // because minus and underscore belong to the URL-safe alphabet, whereas the plus sign of the
  // standard alphabet is refused.
  const Case cases[] = {
      {"", "Pinned Lumitra server public key is missing"},
      {"   ", "Pinned Lumitra server public key is missing"},
      {kKey.substr(0, 43), bad},                                   // padding missing
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", bad},      // 31 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", bad},      // 33 bytes
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=AAAA", bad},  // data after padding
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd+h8=", bad},      // standard alphabet
      {"AAECAwQF BgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", bad},
      {"=AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", bad},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd-_8=", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(construction_error(dev(), std::nullopt, c.key), c.error) << c.key;
  }
  // Built again by hand because construction_error returns the message alone, and this check needs
  // the exception object to reach its cause.
  try {
    CloudClient(dev(), std::nullopt, "", kKey.substr(0, 43));
    FAIL();
  } catch (const CloudError& e) {
    EXPECT_TRUE(e.cause());  // the decoding failure is kept
    EXPECT_FALSE(e.cause_message().empty());
  }
}

// Both arguments are wrong in each call, so the message tells which check ran first. An empty key
// alone would give the missing-key message, yet the URL's message has to win.
TEST(CloudClientConstruction, EndpointIsJudgedBeforeKey) {
  EXPECT_EQ(construction_error(dev(), "http://example.com", ""), kHttps);
  EXPECT_EQ(construction_error(dev(), "https://u@example.com", "bad"), kBadUrl);
}

TEST(CloudClientConstruction, PackagedBuildComparesBeforeTrimming) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> key;
    std::string error;
  };
  // A packaged client accepts an override only when it equals the built-in text exactly. The URL
  // with an added slash and the key with a trailing space would become equal after trimming, but
  // they are compared as given and refused. The last key is well formed and differs from kKey in
  // one character. Even the loopback address, allowed in development, is refused here.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {kUrl, std::nullopt, ""},
      {kUrl, kKey, ""},
      {kUrl + "/", std::nullopt, kPackaged},
      {" " + kUrl, std::nullopt, kPackaged},
      {"http://localhost:8000", std::nullopt, kPackaged},
      {std::nullopt, kKey + " ", kPackaged},
      {std::nullopt, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh4=", kPackaged},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(construction_error(packaged(), c.url, c.key), c.error)
        << c.url.value_or("<none>") << " / " << c.key.value_or("<none>");
  }
  // The same overrides are fine outside a packaged build.
  EXPECT_EQ(construction_error(dev(), kUrl + "/", kKey + " "), "");
}

TEST(CloudClientConstruction, FailuresAreOperationErrorsAndSendNothing) {
  auto session = std::make_shared<RecordingSession>();
  // The first call is caught as the broader OperationError and the second as CloudError, since
  // callers may handle either type. The shared session then shows that neither failed construction
  // sent a request.
  EXPECT_THROW(CloudClient(dev(), "http://example.com", "", std::nullopt, session), OperationError);
  EXPECT_THROW(CloudClient(dev(), std::nullopt, "", "x", session), CloudError);
  EXPECT_EQ(session->sent, 0);
}

TEST(UrlSplit, Components) {
  // One URL with all parts present: the scheme comes back in lower case, the host without its
  // brackets, the port as a number, and the query and fragment without their leading signs.
  UrlParts p = split_url("HTTPS://User:Pw@[::1]:8443/a/b?q=1#frag");
  EXPECT_EQ(p.scheme, "https");
  EXPECT_TRUE(p.has_userinfo);
  EXPECT_EQ(p.host, "::1");
  EXPECT_EQ(p.port, 8443);
  EXPECT_EQ(p.path, "/a/b");
  EXPECT_EQ(p.query, "q=1");
  EXPECT_EQ(p.fragment, "frag");
  // A port has 16 bits, so 65535 is the largest possible and 99999 must be refused rather than
  // wrapped to a smaller number.
  EXPECT_THROW(split_url("https://host:99999"), InvalidInput);
}

// ---- Operations over a scripted session ----------------------------------------------------

constexpr const char* kReceiptError = "Registration receipt is not authentic or does not match the Twin";
constexpr const char* kNoToken = "Connect your Lumitra account token before registration or discovery";
// 32 characters is the shortest access token that login accepts; the login test refuses one of 31.
const std::string kToken32(32, 't');

// Answers every request with `answer`, recording what was sent.
class ScriptedSession : public HttpSession {
 public:
  using Script = std::function<HttpResponse(const HttpRequest&)>;
  explicit ScriptedSession(Script script) : script_(std::move(script)) {}
  HttpResponse send(const HttpRequest& request) override {
    {
      // The lock covers only the recording. The script runs after it is released, so a slow script
      // does not block sent(). Because the request is stored first, it is counted even when the
      // script throws.
      std::lock_guard lock(mutex_);
      sent_.push_back(request);
    }
    return script_(request);
  }
  // Returns a copy made under the lock. A test that stores the result holds a snapshot that does
  // not grow with later requests, so it has to call this again to see them.
  std::vector<HttpRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> sent_;
};

// The body is written as canonical JSON, so non-ASCII text and numbers reach the client in one
// fixed form.
HttpResponse json_answer(int status, const Json& body) {
  return {status, {{"Content-Type", "application/json"}}, write_json(body, JsonFormat::canonical()), ""};
}
// Used for bodies that are empty or not JSON, which json_answer could not produce. It sends no
// Content-Type header.
HttpResponse raw_answer(int status, std::string body) { return {status, {}, std::move(body), ""}; }

// The service's key, and a client that pins it.
struct Service {
  // Each Service makes its own key pair, so two of them in one test stand for the real service and
  // an impostor.
  Ed25519KeyPair key = generate_ed25519_keypair();
  std::string public_text() const { return b64e(public_key_bytes(key.public_key)); }
};

// The user's key is created on the first call and shared by later ones, so manifests made in one
// run have the same signer. Changing extra gives a different manifest under the same Twin ID. The
// label mixes characters of two, three and four UTF-8 bytes, so hashing, signing and transport are
// all exercised on text beyond ASCII.
Json user_manifest(const std::string& twin_id, double extra = 29.97) {
  static const Ed25519KeyPair user = generate_ed25519_keypair();
  JsonObject fingerprint{{"phash", "c3d4e5f6a7b8c9d0"}, {"ratio", extra}, {"size", 4096},
                         {"label", "caf\u00e9 \u2603 \U0001F600"}};
  return create_signed_manifest(twin_id, std::string(64, 'a'), Json(fingerprint), user.private_key);
}

// The signature covers the canonical JSON of all members except the signature itself, so an old
// one is erased before signing and the new one added afterwards. The receipt is taken by value,
// which leaves the caller's members unchanged.
Json sign_receipt(JsonObject receipt, const Ed25519PrivateKey& key) {
  receipt.erase("signature");
  receipt.set("signature", b64e(sign(key, canonical_json_bytes(Json(receipt)))));
  return Json(std::move(receipt));
}

// The unsigned members of a receipt that matches this manifest. The Twin ID and the digest of the
// whole manifest bind the two together. Tests alter the result before or after sign_receipt to
// reach different checks.
JsonObject receipt_members(const Json& manifest, const Json& account_id) {
  return JsonObject{{"format", "LumitraRegistrationReceipt"},
                    {"version", 1},
                    {"twin_id", manifest.at("twin_id")},
                    {"manifest_sha256", canonical_json_hash(manifest)},
                    {"account_id", account_id},
                    {"registered_utc", "2024-05-01T10:00:00Z"}};
}

// Like construction_error, but for a call of the test's choice and for the wider Error type. Empty
// text means the call returned normally.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper has undefined behavior for negative values
  // other than EOF, and a plain char may be negative.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

const std::string kTwin = "LM-0123456789A4CD8EF0";
const std::string kTwin2 = "LM-ABCDEF0123A4CD9EF1";

TEST(CloudPublicRoutes, AllowListAndRequestShape) {
  auto session = std::make_shared<ScriptedSession>(
      [](const HttpRequest&) { return json_answer(200, JsonObject{{"ok", true}}); });
  CloudClient client(dev(), "https://api.example.com/prefix/", "", std::nullopt, session);
  // The six paths that may be called without a token. Each one reaches the session, which gives
  // the count of 6 that the refusals below must not raise.
  for (std::string path : {"/v1/auth/signup", "/v1/auth/verify-email", "/v1/auth/request-password-reset",
                           "/v1/auth/reset-password", "/v1/auth/login", "/v1/auth/resend-verification"}) {
    EXPECT_EQ(client._public_request(path, JsonObject{{"email", "a@b.c"}}), Json(JsonObject{{"ok", true}}));
  }
  ASSERT_EQ(session->sent().size(), 6u);
  // Near misses of allowed paths: a trailing slash, a query, upper case, a missing first slash and
  // a dot segment. Paths are compared as exact text without any normalizing, so
  // /v1/auth/../account cannot lead to the account route.
  for (std::string path : {"/v1/account", "/v1/auth/logout", "/v1/auth/login/", "/v1/auth/login?x=1",
                           "/V1/AUTH/LOGIN", "", "v1/auth/login", "/v1/auth/../account"}) {
    EXPECT_EQ(error_of([&] { client._public_request(path, JsonObject{}); }),
              "Unrecognized authentication endpoint") << path;
  }
  EXPECT_EQ(session->sent().size(), 6u);  // nothing more sent

  // The spaces around the address and the password must arrive unchanged, because a space can be
  // part of a password. Only the constructor's arguments are trimmed.
  client.signup(" a@b.c ", " pw ");
  HttpRequest r = session->sent().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://api.example.com/prefix/v1/auth/signup");
  EXPECT_EQ(r.connect_timeout_ms, 5000);
  EXPECT_EQ(r.read_timeout_ms, 25000);
  EXPECT_EQ(r.total_timeout_ms, 120000);
  EXPECT_EQ(r.max_body_bytes, kMaxCloudAnswerBytes);
  EXPECT_EQ(parse_json(*r.body), Json(JsonObject{{"email", " a@b.c "}, {"password", " pw "}}));
  // A response object is built around the request's headers just to use its header() lookup.
  HttpResponse headers{0, r.headers, "", ""};
  EXPECT_EQ(headers.header("Accept"), "application/json");
  EXPECT_EQ(headers.header("Content-Type"), "application/json");
  EXPECT_FALSE(headers.header("Authorization"));

  client.confirm_email("tok");
  client.request_password_reset("a@b.c");
  client.reset_password("tok", "new");
  // The snapshot ends with the three calls above in order, so size() - 3 is the email
  // confirmation, size() - 2 the reset request and back() the new password.
  auto sent = session->sent();
  EXPECT_EQ(parse_json(*sent[sent.size() - 3].body), Json(JsonObject{{"token", "tok"}}));
  EXPECT_EQ(parse_json(*sent[sent.size() - 2].body), Json(JsonObject{{"email", "a@b.c"}}));
  EXPECT_EQ(parse_json(*sent.back().body),
            Json(JsonObject{{"token", "tok"}, {"new_password", "new"}}));
  EXPECT_EQ(sent.back().url, "https://api.example.com/prefix/v1/auth/reset-password");
  EXPECT_TRUE(client.token().empty());  // they change nothing in the client
}

TEST(CloudTransports, StatusAndBodyRules) {
  struct Case {
    HttpResponse answer;
    std::string public_error;  // empty: success
    std::string bearer_error;
    int status_code = 0;       // CloudHTTPError's status, 0: not an HTTP error
  };
  // Ten million characters, far above what an error message may carry; used after the table to
  // check that the text is cut.
  std::string big_detail(10'000'000, 'd');
  // Each answer goes through both transports, which apply the same rules but word their errors
  // differently. A 2xx status still needs a JSON body, though it may be an array. A redirect
  // counts as a refusal. The detail member is used when present: a list is written as compact
  // JSON, and an empty text stays empty instead of being replaced. Without a detail, a fixed
  // phrase stands in.
  const Case cases[] = {
      {json_answer(200, JsonObject{{"x", 1}}), "", "", 0},
      {json_answer(201, JsonArray{1, 2}), "", "", 0},
      {raw_answer(200, ""), "Invalid Lumitra account response", "Invalid server response", 0},
      {raw_answer(200, "<html>"), "Invalid Lumitra account response", "Invalid server response", 0},
      {raw_answer(302, ""), "Lumitra account HTTP 302: Account request rejected",
       "Lumitra server HTTP 302: Server refused request", 302},
      {json_answer(401, JsonObject{{"detail", "Token revoked"}}), "Lumitra account HTTP 401: Token revoked",
       "Lumitra server HTTP 401: Token revoked", 401},
      {json_answer(422, JsonObject{{"detail", JsonArray{JsonObject{{"loc", "email"}}}}}),
       "Lumitra account HTTP 422: [{\"loc\":\"email\"}]", "Lumitra server HTTP 422: [{\"loc\":\"email\"}]", 422},
      {json_answer(500, JsonArray{"detail"}), "Lumitra account HTTP 500: Account request rejected",
       "Lumitra server HTTP 500: Server refused request", 500},
      {raw_answer(503, "Service Unavailable"), "Lumitra account HTTP 503: Account request rejected",
       "Lumitra server HTTP 503: Server refused request", 503},
      {json_answer(400, JsonObject{{"detail", ""}}), "Lumitra account HTTP 400: ", "Lumitra server HTTP 400: ", 400},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<ScriptedSession>([&](const HttpRequest&) { return c.answer; });
    CloudClient client(dev(), kUrl, kToken32, std::nullopt, session);
    EXPECT_EQ(error_of([&] { client._public_request("/v1/auth/login", JsonObject{}); }), c.public_error)
        << c.answer.status << " " << c.answer.body.substr(0, 40);
    try {
      client._request("GET", "/v1/account");
      // Reached when nothing was thrown, so a case that expects an error fails here too.
      EXPECT_EQ(c.bearer_error, "");
    } catch (const CloudHTTPError& e) {
      // CloudHTTPError is a kind of CloudError, so its handler has to come first; otherwise the
      // general one would take it and the status would go unchecked.
      EXPECT_EQ(e.what(), c.bearer_error);
      EXPECT_EQ(e.status_code(), c.status_code);
    } catch (const CloudError& e) {
      EXPECT_EQ(e.what(), c.bearer_error);
      EXPECT_EQ(c.status_code, 0);
      // The service did answer, so a bad body must not be reported as a connection problem.
      EXPECT_FALSE(dynamic_cast<const CloudTransportError*>(&e));
    }
  }
  // A huge detail is cut before it reaches an error box.
  auto session = std::make_shared<ScriptedSession>(
      [&](const HttpRequest&) { return json_answer(400, JsonObject{{"detail", big_detail}}); });
  CloudClient client(dev(), kUrl, kToken32, std::nullopt, session);
  std::string message = error_of([&] { client.account(); });
  // Checks the start of the message instead of the whole, since the text after it is cut.
  EXPECT_EQ(message.rfind("Lumitra server HTTP 400: ddd", 0), 0u);
  EXPECT_LT(message.size(), 1100u);
  // The ellipsis takes three bytes in UTF-8, hence the last three bytes of the message.
  EXPECT_EQ(message.substr(message.size() - 3), "\u2026");
}

TEST(CloudTransports, TransportFailuresAndOversizedAnswers) {
  struct Case {
    HttpTransportError error;
    std::string public_error;
    std::string bearer_error;
  };
  const std::string account_down = "Lumitra account service is unreachable";
  const std::string server_down =
      "Lumitra server is unreachable. New registrations and manual verifications require a connection.";
  using Kind = HttpTransportError::Kind;
  // Connect, TLS and timeout failures share one message per transport. An oversized body depends
  // on the status that came with it: at 200 the answer is invalid, while at 404 it is still an
  // HTTP error, with the fixed phrase because no detail could be read.
  const Case cases[] = {
      {HttpTransportError(Kind::Connect, "refused"), account_down, server_down},
      {HttpTransportError(Kind::Tls, "certificate"), account_down, server_down},
      {HttpTransportError(Kind::Timeout, "silence"), account_down, server_down},
      {HttpTransportError(Kind::BodyTooLarge, "big", 200), "Invalid Lumitra account response",
       "Invalid server response"},
      {HttpTransportError(Kind::BodyTooLarge, "big", 404), "Lumitra account HTTP 404: Account request rejected",
       "Lumitra server HTTP 404: Server refused request"},
  };
  for (const auto& c : cases) {
    // The return type is spelled out because a lambda that only throws would be deduced as void
    // and would not fit Script.
    auto session = std::make_shared<ScriptedSession>([&](const HttpRequest&) -> HttpResponse { throw c.error; });
    CloudClient client(dev(), kUrl, kToken32, std::nullopt, session);
    // An oversized body means the service was reached, so it is the one kind that must not become
    // a CloudTransportError.
    bool transport = c.error.kind() != Kind::BodyTooLarge;
    try {
      client.login("a@b.c", "pw");
      ADD_FAILURE();
    } catch (const CloudError& e) {
      EXPECT_EQ(e.what(), c.public_error);
      EXPECT_EQ(dynamic_cast<const CloudTransportError*>(&e) != nullptr, transport);
      if (transport) {
        // The shown message is general, so the original failure text has to survive in the cause.
        EXPECT_EQ(e.cause_message(), c.error.what());
      }
    }
    try {
      client.account();
      ADD_FAILURE();
    } catch (const CloudError& e) {
      EXPECT_EQ(e.what(), c.bearer_error);
      EXPECT_EQ(dynamic_cast<const CloudTransportError*>(&e) != nullptr, transport);
    }
  }
}

TEST(CloudTransports, BearerRequestShape) {
  auto session = std::make_shared<ScriptedSession>([](const HttpRequest& r) {
    // account() needs an account_id in its answer, so that route cannot share the general reply.
    if (r.url.ends_with("/v1/account")) return json_answer(200, JsonObject{{"account_id", 7}, {"registrations", 0}});
    return json_answer(200, JsonObject{{"job_id", "j"}});
  });
  CloudClient client(dev(), "https://api.example.com/prefix", "  " + kToken32 + "  ", std::nullopt, session);
  // The order of these three calls fixes the indexes used below: 0 is the account, 1 the
  // discovery, 2 the logout.
  client.account();
  client.discover(kTwin, "my photo");
  client._request("POST", "/v1/auth/logout");
  auto sent = session->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].url, "https://api.example.com/prefix/v1/account");
  // No body is sent, and with it no Content-Type header.
  EXPECT_FALSE(sent[0].body);
  HttpResponse h0{0, sent[0].headers, "", ""};
  EXPECT_EQ(h0.header("Authorization"), "Bearer " + kToken32);
  EXPECT_EQ(h0.header("Accept"), "application/json");
  EXPECT_FALSE(h0.header("Content-Type"));
  EXPECT_EQ(sent[0].read_timeout_ms, 25000);
  // Discovery may stay silent for 65 seconds before the read times out, against 25 for the other
  // two calls.
  EXPECT_EQ(sent[1].read_timeout_ms, 65000);
  EXPECT_EQ(sent[1].connect_timeout_ms, 5000);
  EXPECT_EQ(HttpResponse({0, sent[1].headers, "", ""}).header("Content-Type"), "application/json");
  EXPECT_EQ(sent[2].read_timeout_ms, 25000);
  EXPECT_FALSE(sent[2].body);
  // Every exchange as a whole has its deadline too; discovery's is longer.
  EXPECT_EQ(sent[0].total_timeout_ms, 120000);
  EXPECT_EQ(sent[1].total_timeout_ms, 180000);
  EXPECT_EQ(sent[2].total_timeout_ms, 120000);

  // Uses the same session as the first client, so the count staying at 3 shows that the missing
  // token is noticed before a request goes out.
  CloudClient signed_out(dev(), kUrl, "", std::nullopt, session);
  EXPECT_EQ(error_of([&] { signed_out.account(); }), kNoToken);
  EXPECT_EQ(error_of([&] { signed_out.register_manifest(user_manifest(kTwin)); }), kNoToken);
  EXPECT_EQ(error_of([&] { signed_out.recover(); }), kNoToken);
  EXPECT_EQ(error_of([&] { signed_out.discover(kTwin, "q"); }), kNoToken);
  EXPECT_EQ(session->sent().size(), 3u);
}

TEST(CloudAccount, LoginTakesTheSessionOnlyFromAUsableAnswer) {
  struct Case {
    Json answer;
    bool accepted;
  };
  // A usable answer is an object whose access_token is text of at least 32 characters. The one
  // with 31 letters and an accented one takes 33 bytes. A number, another member name, an array
  // and bare text are refused. The account id is optional, as the third case shows.
  const Case cases[] = {
      {JsonObject{{"access_token", kToken32}, {"account_id", "acct-1"}}, true},
      {JsonObject{{"access_token", std::string(31, 't')}}, false},
      {JsonObject{{"access_token", std::string(31, 't') + "\u00e9"}}, true},  // 32 characters
      {JsonObject{{"access_token", 12345678901234567890ull}}, false},
      {JsonObject{{"token", kToken32}}, false},
      {JsonArray{kToken32}, false},
      {Json(kToken32), false},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<ScriptedSession>([&](const HttpRequest&) { return json_answer(200, c.answer); });
    // Starts signed out, so an empty token after a refused login proves that nothing of the answer
    // was stored.
    CloudClient client(dev(), kUrl, "", std::nullopt, session);
    std::string error = error_of([&] { client.login("a@b.c", "pw"); });
    if (c.accepted) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(client.token(), c.answer.at("access_token").as_string());
      // find gives a null pointer when the member is absent; the client's id is then expected to
      // be JSON null.
      EXPECT_EQ(client.account_id(), c.answer.find("account_id") ? *c.answer.find("account_id") : Json());
    } else {
      EXPECT_EQ(error, "Invalid customer session response");
      EXPECT_EQ(client.token(), "");
      EXPECT_TRUE(client.account_id().is_null());
    }
  }
}

TEST(CloudAccount, LogoutAlwaysForgetsAndAccountStoresTheId) {
  // The script reads this flag by reference, so setting it to false later cuts the connection for
  // a client that is already logged in.
  bool reachable = true;
  auto session = std::make_shared<ScriptedSession>([&](const HttpRequest& r) {
    if (!reachable) throw HttpTransportError(HttpTransportError::Kind::Connect, "down");
    if (r.url.ends_with("/login")) return json_answer(200, JsonObject{{"access_token", kToken32}, {"account_id", 5}});
    if (r.url.ends_with("/v1/account")) return json_answer(200, JsonObject{{"account_id", "acct-9"}, {"registrations", 3}});
    return json_answer(200, JsonObject{});
  });
  CloudClient client(dev(), kUrl, "", std::nullopt, session);
  EXPECT_TRUE(client.logout());  // signed out: nothing sent
  EXPECT_EQ(session->sent().size(), 0u);

  client.login("a@b.c", "pw");
  EXPECT_EQ(client.account_id(), Json(5));
  // account() also updates the client: the id 5 from the login is replaced by acct-9 from this
  // answer.
  EXPECT_EQ(client.account().at("registrations"), Json(3));
  EXPECT_EQ(client.account_id(), Json("acct-9"));
  EXPECT_TRUE(client.logout());
  EXPECT_EQ(session->sent().back().url, kUrl + "/v1/auth/logout");
  EXPECT_EQ(session->sent().back().method, "POST");
  EXPECT_EQ(client.token(), "");
  EXPECT_TRUE(client.account_id().is_null());

  client.login("a@b.c", "pw");
  reachable = false;
  // The caller learns that the service could not be told, yet token and account id are gone. A
  // failed logout must not leave the user signed in locally.
  EXPECT_THROW(client.logout(), CloudTransportError);
  EXPECT_EQ(client.token(), "");
  EXPECT_TRUE(client.account_id().is_null());
}

TEST(CloudAccount, AccountWithoutIdIsInvalidInput) {
  // An object without the id, an array and plain text are all valid JSON with status 200, so the
  // transport accepts them and account() has to refuse them itself.
  for (Json answer : {Json(JsonObject{{"registrations", 1}}), Json(JsonArray{}), Json("x")}) {
    auto session = std::make_shared<ScriptedSession>([&](const HttpRequest&) { return json_answer(200, answer); });
    CloudClient client(dev(), kUrl, kToken32, std::nullopt, session);
    try {
      client.account();
      ADD_FAILURE();
    } catch (const CloudError&) {
      // Here the type matters: the answer is reported as InvalidInput, and a CloudError counts as
      // a failure.
      ADD_FAILURE() << "a cloud error";
    } catch (const InvalidInput&) {
    }
    EXPECT_TRUE(client.account_id().is_null());
  }
  auto session = std::make_shared<ScriptedSession>(
      [](const HttpRequest&) { return json_answer(401, JsonObject{{"detail", "Not authenticated"}}); });
  CloudClient client(dev(), kUrl, kToken32, std::nullopt, session);
  try {
    client.account();
    ADD_FAILURE();
  } catch (const CloudHTTPError& e) {
    // An HTTP refusal keeps its own type and status, so a caller can tell a rejected token from an
    // answer of the wrong shape.
    EXPECT_EQ(e.status_code(), 401);
    EXPECT_STREQ(e.what(), "Lumitra server HTTP 401: Not authenticated");
  }
}

// A client that holds account id `account_id` (null: none), pinning `service`'s key.
std::unique_ptr<CloudClient> client_for(const Service& service, const Json& account_id) {
  auto session = std::make_shared<ScriptedSession>([&](const HttpRequest&) {
    return json_answer(200, JsonObject{{"access_token", kToken32}, {"account_id", account_id}});
  });
  auto client = std::make_unique<CloudClient>(dev(), kUrl, "", service.public_text(), session);
  client->login("a@b.c", "pw");
  return client;
}

TEST(CloudReceipts, ForgeriesAreRefusedWithOneMessage) {
  Service service;
  Service impostor;
  Json manifest = user_manifest(kTwin);
  Json other_twin = user_manifest(kTwin2);
  // Differs from the first manifest in its ratio, so the digest must change even though the Twin
  // ID is equal.
  Json other_manifest = user_manifest(kTwin, 30.0);  // same Twin ID, one member differs
  Json account = "acct-1";
  auto client = client_for(service, account);
  Json good = sign_receipt(receipt_members(manifest, account), service.key.private_key);
  // The untouched receipt has to pass first. Otherwise the refusals below could come from a wrong
  // setup and would prove nothing.
  ASSERT_TRUE(client->verify_receipt(manifest, good));

  // Changes the members and then signs them with the service's key. The signature is valid, so the
  // refusal has to come from the checks on the members.
  auto signed_with = [&](std::function<void(JsonObject&)> change) {
    JsonObject members = receipt_members(manifest, account);
    change(members);
    return sign_receipt(members, service.key.private_key);
  };
  // Changes the receipt after signing, so the signature no longer fits its content.
  auto altered = [&](std::function<void(JsonObject&)> change) {
    JsonObject members = good.as_object();
    change(members);
    return Json(members);
  };
  struct Case {
    const char* name;
    Json manifest;
    Json receipt;
    std::string reason;  // part of the cause's message
  };
  // The visible message is the same for each case, and the reason, searched for in the cause,
  // shows which check refused it. An empty reason matches any cause, since searching for empty
  // text succeeds at position 0. Format, version and digest are compared strictly: a version
  // written as text or a digest in upper case does not bind, even when correctly signed.
  const Case cases[] = {
      {"another Twin ID", manifest, sign_receipt(receipt_members(other_twin, account), service.key.private_key),
       "does not bind"},
      {"another manifest", manifest,
       sign_receipt(receipt_members(other_manifest, account), service.key.private_key), "does not bind"},
      {"receipt for this manifest, checked against the other", other_manifest, good, "does not bind"},
      {"flipped member", manifest, altered([](JsonObject& r) { r.set("registered_utc", "2024-05-01T10:00:01Z"); }),
       "signature"},
      {"member added", manifest, altered([](JsonObject& r) { r.set("note", "x"); }), "signature"},
      {"version 2", manifest, signed_with([](JsonObject& r) { r.set("version", 2); }), "does not bind"},
      {"version as text", manifest, signed_with([](JsonObject& r) { r.set("version", "1"); }), "does not bind"},
      {"format in other case", manifest,
       signed_with([](JsonObject& r) { r.set("format", "lumitraRegistrationReceipt"); }), "does not bind"},
      {"digest in upper case", manifest,
       signed_with([&](JsonObject& r) { r.set("manifest_sha256", upper(canonical_json_hash(manifest))); }),
       "does not bind"},
      {"twin_id missing", manifest, signed_with([](JsonObject& r) { r.erase("twin_id"); }), "does not bind"},
      {"another account", manifest, signed_with([](JsonObject& r) { r.set("account_id", "acct-2"); }),
       "another account"},
      {"account as number", manifest, signed_with([](JsonObject& r) { r.set("account_id", 1); }),
       "another account"},
      {"signed by another key", manifest, sign_receipt(receipt_members(manifest, account), impostor.key.private_key),
       "signature"},
      {"signature missing", manifest, altered([](JsonObject& r) { r.erase("signature"); }), "signature"},
      {"signature too short", manifest,
       altered([](JsonObject& r) {
         // An Ed25519 signature has 64 bytes. Dropping one leaves 63 that still encode as proper
         // base64, so the length is what is wrong, not the encoding.
         Bytes sig = b64d(r.at("signature").as_string());
         sig.pop_back();
         r.set("signature", b64e(sig));
       }),
       "signature"},
      {"signature too long", manifest,
       altered([](JsonObject& r) {
         Bytes sig = b64d(r.at("signature").as_string());
         // The added zero byte makes 65. The first 64 are the genuine signature, so surplus bytes
         // must not be ignored.
         sig.push_back(0);
         r.set("signature", b64e(sig));
       }),
       "signature"},
      {"signature not text", manifest, altered([](JsonObject& r) { r.set("signature", 5); }), "not text"},
      {"signature not base64", manifest, altered([](JsonObject& r) { r.set("signature", "ab="); }), ""},
      {"receipt not an object", manifest, JsonArray{good}, "not a JSON object"},
      {"manifest not an object", Json(kTwin), good, "not a JSON object"},
  };
  for (const auto& c : cases) {
    try {
      client->verify_receipt(c.manifest, c.receipt);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const CloudError& e) {
      EXPECT_STREQ(e.what(), kReceiptError) << c.name;
      EXPECT_TRUE(e.cause()) << c.name;
      EXPECT_NE(e.cause_message().find(c.reason), std::string::npos) << c.name << ": " << e.cause_message();
    }
  }
}

TEST(CloudReceipts, ExtraMembersAndAccountBinding) {
  Service service;
  Json manifest = user_manifest(kTwin);
  JsonObject members = receipt_members(manifest, "acct-1");
  // Members the client does not know are accepted as long as the signature covers them, which lets
  // the service add fields. The same kind of addition after signing is refused in the test above.
  members.set("server_note", JsonObject{{"region", "eu"}, {"n", 1.5}});
  Json receipt = sign_receipt(members, service.key.private_key);
  Json before = receipt;

  auto no_account = client_for(service, nullptr);  // login answer without an id
  EXPECT_TRUE(no_account->verify_receipt(manifest, receipt));
  Json for_other = sign_receipt(receipt_members(manifest, "acct-2"), service.key.private_key);
  EXPECT_TRUE(no_account->verify_receipt(manifest, for_other));  // no account held: not compared
  // Empty text, zero and false count as holding no account, just like null, so a receipt for
  // acct-2 passes.
  for (Json falsy : {Json(""), Json(0), Json(false)}) {
    EXPECT_TRUE(client_for(service, falsy)->verify_receipt(manifest, for_other));
  }
  auto holder = client_for(service, "acct-1");
  EXPECT_TRUE(holder->verify_receipt(manifest, receipt));
  EXPECT_EQ(error_of([&] { holder->verify_receipt(manifest, for_other); }), kReceiptError);
  EXPECT_EQ(receipt, before);  // checked on a copy

  Json unsigned_receipt = receipt;
  unsigned_receipt.as_object().erase("signature");
  Json unsigned_before = unsigned_receipt;
  // A refused receipt must also be left as it was, which the comparison with the earlier copy
  // checks.
  EXPECT_EQ(error_of([&] { holder->verify_receipt(manifest, unsigned_receipt); }), kReceiptError);
  EXPECT_EQ(unsigned_receipt, unsigned_before);
  // Version 1.0 is equal to 1.
  members.set("version", 1.0);
  // Signed anew because the version is part of the signed bytes; 1.0 passes while the text 1 does
  // not.
  EXPECT_TRUE(holder->verify_receipt(manifest, sign_receipt(members, service.key.private_key)));
}

// A scripted service for registration and recovery.
struct RegistrationScript {
  Service service;
  Json account = "acct-1";
  std::vector<Json> manifests;
  // The default answer is a correct receipt; tests assign another function to misbehave. The
  // function holds this, so the struct must stay in place and not be copied while it is used.
  std::function<Json(const Json&)> receipt_for = [this](const Json& manifest) {
    return sign_receipt(receipt_members(manifest, account), service.key.private_key);
  };
  std::function<HttpResponse(std::int64_t offset)> page;

  std::shared_ptr<ScriptedSession> session() {
    // Looks up receipt_for and page at each request, so a test can replace them after the session
    // exists. The struct has to outlive the session.
    return std::make_shared<ScriptedSession>([this](const HttpRequest& r) -> HttpResponse {
      if (r.url.ends_with("/v1/registrations")) {
        Json manifest = parse_json(*r.body).at("manifest");
        return json_answer(200, receipt_for(manifest));
      }
      // Whatever is not a registration is taken as a recovery request. offset= has 7 characters,
      // and stoll stops at the first non-digit, so offset=25&limit=25 gives 25.
      std::size_t at = r.url.find("offset=");
      return page(std::stoll(r.url.substr(at + 7)));
    });
  }
  Json item(int n) {
    // Fills the list up to index n and keeps the manifests, so asking for an item again gives the
    // same manifest. The index goes into the Twin ID, which makes each one distinct.
    while (static_cast<int>(manifests.size()) <= n) {
      char id[32];
      std::snprintf(id, sizeof id, "LM-%08X4ABC8DEF0123", static_cast<unsigned>(manifests.size()));
      manifests.push_back(user_manifest(id));
    }
    // The receipt is made anew on each call but comes out equal, because Ed25519 signatures are
    // deterministic. The recovery test relies on this when it compares items.
    return JsonObject{{"twin_id", manifests[n].at("twin_id")}, {"manifest", manifests[n]},
                      {"receipt", receipt_for(manifests[n])}};
  }
  // Pages of 25 over `total` items.
  HttpResponse standard_page(std::int64_t offset, int total) {
    JsonArray items;
    for (std::int64_t i = offset; i < std::min<std::int64_t>(offset + 25, total); ++i) items.push_back(item(i));
    // With 28 items, offset 0 gives items 0 to 24 and next 25. Offset 25 gives items 25 to 27, and
    // since 50 is not below 28, next is null and the paging ends.
    Json next = offset + 25 < total ? Json(offset + 25) : Json();
    return json_answer(200, JsonObject{{"registrations", items}, {"next_offset", next}});
  }
};

TEST(CloudRegistration, SendsTheManifestExactlyAndChecksTheReceipt) {
  RegistrationScript script;
  auto session = script.session();
  CloudClient client(dev(), kUrl, kToken32, script.service.public_text(), session);
  // The sum is not exactly 0.3 as a double and needs 17 digits to be written without loss. A
  // transport that rounds it would change the manifest's bytes and break its signature.
  Json manifest = user_manifest(kTwin, 0.1 + 0.2);
  Json receipt = client.register_manifest(manifest);
  EXPECT_EQ(receipt.at("twin_id"), Json(kTwin));
  HttpRequest sent = session->sent().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, kUrl + "/v1/registrations");
  EXPECT_EQ(sent.read_timeout_ms, 25000);
  Json body = parse_json(*sent.body);
  // The manifest is the only member sent.
  ASSERT_EQ(body.as_object().size(), 1u);
  EXPECT_EQ(canonical_json_bytes(body.at("manifest")), canonical_json_bytes(manifest));
  EXPECT_TRUE(verify_manifest(body.at("manifest")));

  // A receipt for something else, or too large or deep to be a receipt, is refused.
  script.receipt_for = [&](const Json&) {
    return sign_receipt(receipt_members(user_manifest(kTwin2), script.account), script.service.key.private_key);
  };
  EXPECT_EQ(error_of([&] { client.register_manifest(manifest); }), kReceiptError);
  script.receipt_for = [&](const Json& m) {
    JsonObject members = receipt_members(m, script.account);
    // The padding alone reaches the size limit, so the other members push the receipt over it. It
    // is correctly signed, which leaves the size as the reason for the refusal.
    members.set("padding", std::string(kMaxCloudRecordBytes, 'p'));
    return sign_receipt(members, script.service.key.private_key);
  };
  EXPECT_EQ(error_of([&] { client.register_manifest(manifest); }), "Invalid server response");
  script.receipt_for = [&](const Json& m) {
    JsonObject members = receipt_members(m, script.account);
    Json deep = JsonArray{};
    // Wraps an empty array once per allowed level, so the nesting goes past the limit while the
    // receipt stays small.
    for (int i = 0; i < kMaxCloudRecordDepth; ++i) deep = JsonArray{deep};
    members.set("deep", deep);
    return sign_receipt(members, script.service.key.private_key);
  };
  EXPECT_EQ(error_of([&] { client.register_manifest(manifest); }), "Invalid server response");
}

TEST(CloudRecovery, PagesOf25UntilNextOffsetIsNull) {
  RegistrationScript script;
  script.page = [&](std::int64_t offset) { return script.standard_page(offset, 28); };
  auto session = script.session();
  CloudClient client(dev(), kUrl, kToken32, script.service.public_text(), session);
  std::vector<Json> items = client.recover();
  ASSERT_EQ(items.size(), 28u);
  // Items come back complete and in the service's order across the page boundary at 25.
  for (int i = 0; i < 28; ++i) EXPECT_EQ(items[i], script.item(i));
  auto sent = session->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, kUrl + "/v1/recovery?offset=0&limit=25");
  EXPECT_EQ(sent[1].url, kUrl + "/v1/recovery?offset=25&limit=25");
  EXPECT_EQ(sent[0].method, "GET");

  // A page without a registrations member counts as empty, and the null offset ends the recovery
  // after one request.
  script.page = [&](std::int64_t) { return json_answer(200, JsonObject{{"next_offset", nullptr}}); };
  auto empty_session = script.session();
  CloudClient empty(dev(), kUrl, kToken32, script.service.public_text(), empty_session);
  EXPECT_TRUE(empty.recover().empty());
  EXPECT_EQ(empty_session->sent().size(), 1u);
}

TEST(CloudRecovery, MalformedPagesEndTheRecovery) {
  RegistrationScript script;
  auto page_with = [&](Json registrations, Json next) {
    return json_answer(200, JsonObject{{"registrations", registrations}, {"next_offset", next}});
  };
  struct Case {
    const char* name;
    std::function<HttpResponse(std::int64_t)> page;
    std::string error;  // the message, or "invalid input" for any InvalidInput
  };
  const std::string invalid = "invalid input";
  // next_offset has to be null or an integer larger than the current offset. The double 25.0 is
  // refused although its value is whole, and the 20-digit number does not fit 64 bits. An offset
  // that stays or goes back would repeat pages without end.
  const Case cases[] = {
      {"page not an object", [&](std::int64_t) { return json_answer(200, JsonArray{}); }, invalid},
      {"page not JSON", [&](std::int64_t) { return raw_answer(200, "{"); }, "Invalid server response"},
      {"page empty", [&](std::int64_t) { return raw_answer(200, ""); }, "Invalid server response"},
      {"registrations not a list", [&](std::int64_t) { return page_with("items", nullptr); }, invalid},
      {"item without receipt",
       [&](std::int64_t) { return page_with(JsonArray{JsonObject{{"manifest", script.item(0).at("manifest")}}}, nullptr); },
       invalid},
      {"item not an object", [&](std::int64_t) { return page_with(JsonArray{1}, nullptr); }, invalid},
      {"next_offset as text", [&](std::int64_t) { return page_with(JsonArray{}, "25"); }, invalid},
      {"next_offset as double", [&](std::int64_t) { return page_with(JsonArray{}, 25.0); }, invalid},
      {"next_offset negative", [&](std::int64_t) { return page_with(JsonArray{}, -25); }, invalid},
      {"next_offset huge", [&](std::int64_t) { return page_with(JsonArray{}, JsonInt::from_digits("99999999999999999999")); },
       invalid},
      {"next_offset goes backwards",
       [&](std::int64_t offset) { return offset == 0 ? script.standard_page(0, 60) : page_with(JsonArray{}, 0); },
       invalid},
      {"next_offset stays", [&](std::int64_t offset) { return page_with(JsonArray{}, offset); }, invalid},
      {"bad receipt on the second page",
       [&](std::int64_t offset) {
         // The first page is good. On the second, item 26 carries the authentic receipt of item
         // 27, so only the binding to the manifest can reveal it. One such record fails the whole
         // recovery, although 26 records before it were fine.
         if (offset == 0) return script.standard_page(0, 28);
         JsonObject bad = script.item(26).as_object();
         bad.set("receipt", script.item(27).at("receipt"));
         return page_with(JsonArray{script.item(25), bad}, nullptr);
       },
       kReceiptError},
      {"manifest too deep",
       [&](std::int64_t) {
         JsonObject item = script.item(0).as_object();
         Json deep = JsonObject{};
         // Goes past the depth limit as in the registration test, but with objects and in the
         // manifest. Here it is reported as invalid input.
         for (int i = 0; i < kMaxCloudRecordDepth; ++i) deep = JsonObject{{"d", deep}};
         item.set("manifest", deep);
         return page_with(JsonArray{item}, nullptr);
       },
       invalid},
      {"status 500", [&](std::int64_t) { return json_answer(500, JsonObject{{"detail", "boom"}}); },
       "Lumitra server HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    script.page = c.page;
    auto session = script.session();
    CloudClient client(dev(), kUrl, kToken32, script.service.public_text(), session);
    try {
      client.recover();
      ADD_FAILURE() << c.name;
    } catch (const CloudError& e) {
      EXPECT_EQ(e.what(), c.error) << c.name;
    } catch (const InvalidInput& e) {
      // An InvalidInput passes only for cases that expect it; one that names a message must throw
      // a CloudError instead.
      EXPECT_EQ(invalid, c.error) << c.name << ": " << e.what();
    }
    // The recovery stops at the bad page: no case needs more than two requests, and asking again
    // would exceed that.
    EXPECT_LE(session->sent().size(), 2u) << c.name;
  }
}

// A service whose pages never end (each moving forward) is stopped by the first bound reached,
// with a CloudError that says which; nothing is returned. Without bounds it would be asked for
// ever and every record kept.
TEST(CloudRecovery, EndlessForwardPagesStopAtTheirBounds) {
  RegistrationScript script;
  // The manifests are created before the runs, so their cost does not count toward the time bound.
  for (int i = 0; i < 25; ++i) script.item(i);
  // Sends the same 25 records on each page while the offset keeps rising. Repeated records
  // therefore count toward the bounds like new ones.
  const auto endless = [&](std::int64_t offset) {
    JsonArray items;
    for (int i = 0; i < 25; ++i) items.push_back(script.item(i));
    return json_answer(200, JsonObject{{"registrations", items}, {"next_offset", offset + 25}});
  };
  script.page = endless;
  // The size of record 0, manifest plus receipt in canonical form, is taken as the size of each
  // record when the page count is worked out below.
  const std::size_t record_bytes = canonical_json_bytes(script.item(0).at("manifest")).size() +
                                   canonical_json_bytes(script.item(0).at("receipt")).size();
  struct Case {
    const char* name;
    RecoveryLimits limits;
    std::string error;
    std::size_t pages;  // asked for before the bound stopped it
  };
  // Each case sets one bound tight and the other two wide, so the message can be tied to a single
  // bound.
  const auto limits = [](std::size_t records, std::size_t bytes, long ms) {
    RecoveryLimits l;
    l.max_records = records;
    l.max_bytes = bytes;
    l.max_duration = std::chrono::milliseconds(ms);
    return l;
  };
  // Four pages hold exactly 100 records, which is not more than 100, so the fifth page trips the
  // bound. For bytes, a record of 1000 would give 1048 records in 1 MiB, or 41 full pages, and
  // page 42 goes over. The time case has 0 pages, meaning not checked, because the number depends
  // on the machine's speed.
  const Case cases[] = {
      {"records", limits(100, std::size_t{1} << 30, 3'600'000),
       "Recovery stopped: the service sent more than 100 registrations", 5},
      {"bytes", limits(100'000, std::size_t{1} << 20, 3'600'000),
       "Recovery stopped: the service sent more than 1 MiB of registrations",
       (std::size_t{1} << 20) / record_bytes / 25 + 1},
      {"time", limits(100'000, std::size_t{1} << 30, 2000),
       "Recovery stopped: the service was still sending registrations after 2 seconds", 0},
  };
  for (const auto& c : cases) {
    auto session = script.session();
    CloudClient client(dev(), kUrl, kToken32, script.service.public_text(), session);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { client.recover(c.limits); }), c.error) << c.name;
    if (c.pages) {
      EXPECT_EQ(session->sent().size(), c.pages) << c.name;
    }
    // A generous ceiling that catches a recovery that runs on, without failing on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << c.name;
  }
  // Pins the bounds that apply when the caller gives none: 100,000 records, 1 GiB and one hour.
  RecoveryLimits defaults;
  EXPECT_EQ(defaults.max_records, 100'000u);
  EXPECT_EQ(defaults.max_bytes, std::size_t{1} << 30);
  EXPECT_EQ(defaults.max_duration, std::chrono::minutes(60));
}

TEST(CloudDiscovery, ConsentRuleBeforeAnythingIsSent) {
  auto session = std::make_shared<ScriptedSession>(
      [](const HttpRequest&) { return json_answer(200, JsonObject{{"job_id", 1}, {"candidates", JsonArray{}}}); });
  CloudClient client(dev(), kUrl, kToken32, std::nullopt, session);
  // A preview is given but consent is false, so the call must fail before the session sees a
  // request.
  EXPECT_EQ(error_of([&] { client.discover(kTwin, "q", "AAAA", false); }),
            "Explicit consent is required before transmitting an image preview");
  EXPECT_EQ(session->sent().size(), 0u);

  // Consent without a preview is allowed. The exact body shows that the consent member is then
  // left out, as there is no image it could refer to.
  EXPECT_EQ(client.discover(kTwin, "beach photo", std::nullopt, true).at("job_id"), Json(1));
  EXPECT_EQ(*session->sent().back().body, "{\"twin_id\":\"" + kTwin + "\",\"query\":\"beach photo\"}");
  client.discover(kTwin, "q", "/9j/4AAQ", true);
  // Compared as raw text, which also fixes the member order and the absence of spaces. With a
  // preview, the consent travels in the same request.
  EXPECT_EQ(*session->sent().back().body, "{\"twin_id\":\"" + kTwin +
                                              "\",\"query\":\"q\",\"preview_jpeg_base64\":\"/9j/4AAQ\","
                                              "\"media_share_consent\":true}");
  EXPECT_EQ(session->sent().back().url, kUrl + "/v1/discovery/search");
  EXPECT_EQ(session->sent().back().read_timeout_ms, 65000);
}

}  // namespace
}  // namespace lumitra
