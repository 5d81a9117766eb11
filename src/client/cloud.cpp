/*
 * Talks to the cloud service through an HttpSession and checks what comes back. Construction
 * passes endpoint and key through validate, after which they stay fixed. Account operations that
 * need no sign-in go through _public_request, the others through request_with, and both send by
 * way of exchange, which sorts transport failures from answers. The token and account id are the
 * state that changes, so they are copied out under state_mutex_ before a request and written under
 * it after the answer. Receipts from registration and recovery must pass verify_receipt before the
 * caller gets them.
 */
#include "client/cloud.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <utility>

#include "client/http_curl.hpp"
#include "config.hpp"
#include "core/foundation/base64.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/hashing.hpp"
#include "core/foundation/text.hpp"
#include "core/foundation/url.hpp"

namespace lumitra {

namespace {

constexpr const char* kPackagedMessage =
    "Packaged clients require the built-in endpoint and server public key";
constexpr const char* kHttpsMessage =
    "Cloud API must use HTTPS (local development loopback excepted).";
constexpr const char* kInvalidUrlMessage = "Invalid cloud API URL";
constexpr const char* kMissingKeyMessage = "Pinned Lumitra server public key is missing";
constexpr const char* kInvalidKeyMessage = "Invalid server public key";

}  // namespace

// Carries the result of validate from the public constructor to the private one. `key_text` is the
// trimmed text that `key` was decoded from.
struct CloudClient::Validated {
  std::string api_url;
  std::string token;
  std::string key_text;
  Ed25519PublicKey key;
};

namespace {

// The first broken rule decides the message, in this order: packaged build, scheme, shape of the
// URL, missing key, unreadable key.
CloudClient::Validated validate(const EndpointPolicy& policy, const std::optional<std::string>& api_url,
                           const std::string& token,
                           const std::optional<std::string>& server_public_key) {
  // Compared exactly as passed, before any trimming.
  if (policy.frozen && ((api_url && *api_url != policy.api_url) ||
                        (server_public_key && *server_public_key != policy.pinned_server_public_key))) {
    throw CloudError(kPackagedMessage);
  }
  std::string url = strip_whitespace(api_url ? *api_url : policy.api_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::string trimmed_token = strip_whitespace(token);
  std::string key_text =
      strip_whitespace(server_public_key ? *server_public_key : policy.pinned_server_public_key);

  UrlParts parts;
  bool splittable = true;
  try {
    parts = split_url(url);
  } catch (const InvalidInput&) {
    splittable = false;
    if (const auto scheme = split_url_text(url).scheme) parts.scheme = ascii_lower(*scheme);
  }
  bool web_scheme = parts.scheme == "https" || parts.scheme == "http";
  bool loopback = parts.host == "localhost" || parts.host == "127.0.0.1" || parts.host == "::1";
  // After a failed split the host is unknown, so the loopback rule is left out here and the URL is
  // refused by the shape test below.
  if (!web_scheme || (splittable && parts.scheme == "http" && !loopback)) {
    throw CloudError(kHttpsMessage);
  }
  // Control characters and spaces are never part of a usable endpoint; a host is required.
  bool has_control = std::any_of(url.begin(), url.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters.
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  });
  // A query or fragment in the endpoint would swallow the request path that is appended to it
  // later.
  if (!splittable || has_control || parts.has_userinfo || !parts.query.empty() ||
      !parts.fragment.empty() || parts.host.empty()) {
    throw CloudError(kInvalidUrlMessage);
  }
  if (key_text.empty()) throw CloudError(kMissingKeyMessage);
  // Bad base64 and bytes that make no key end in the same message; the cause keeps the difference.
  try {
    Bytes raw = b64d_strict_urlsafe(key_text);
    return CloudClient::Validated{url, trimmed_token, key_text, public_from_bytes(raw)};
  } catch (const Error&) {
    throw CloudError(kInvalidKeyMessage, std::current_exception());
  }
}

}  // namespace

UrlParts split_url(std::string_view url) {
  const UrlSplit split = split_url_text(url);
  UrlParts parts;
  if (split.scheme) parts.scheme = ascii_lower(*split.scheme);
  if (split.authority) parts.netloc = std::string(*split.authority);
  if (split.fragment) parts.fragment = std::string(*split.fragment);
  if (split.query) parts.query = std::string(*split.query);
  parts.path = std::string(split.path);
  parts.has_userinfo = split.userinfo.has_value();
  if (split.bad_brackets) throw InvalidInput("Invalid IPv6 URL");
  // A "]" in a host or port that was not bracketed is a stray one and is refused like any other
  // bad bracket.
  if (!split.bracketed && (split.host.find(']') != std::string_view::npos ||
                           (split.port && split.port->find(']') != std::string_view::npos))) {
    throw InvalidInput("Invalid IPv6 URL");
  }
  parts.host = ascii_lower(split.host);
  // A colon with nothing after it, as in "host:", leaves the port unset and is no error.
  if (split.port && !split.port->empty()) {
    const std::string_view port_text = *split.port;
    int port = -1;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Each part catches something else: the error code a text without digits or a number too big
    // for int, the pointer trailing text such as "80a", and the range a value such as -1 or 70000.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port < 0 ||
        port > 65535) {
      throw InvalidInput("Port out of range 0-65535");
    }
    parts.port = port;
  }
  return parts;
}

EndpointPolicy EndpointPolicy::of(const Config& cfg) {
  return EndpointPolicy{FROZEN, cfg.api_url, cfg.pinned_server_public_key};
}

// Delegating makes validate finish before any member is set, so a refused endpoint or key leaves
// no half-built client.
CloudClient::CloudClient(const EndpointPolicy& policy, std::optional<std::string> api_url,
                         std::string token, std::optional<std::string> server_public_key,
                         std::shared_ptr<HttpSession> session)
    : CloudClient(validate(policy, api_url, token, server_public_key), std::move(session)) {}

CloudClient::CloudClient(Validated validated, std::shared_ptr<HttpSession> session)
    : api_url_(std::move(validated.api_url)),
      token_(std::move(validated.token)),
      server_public_key_(std::move(validated.key_text)),
      public_(std::move(validated.key)),
      session_(session ? std::move(session) : std::make_shared<CurlSession>()) {}

// Returns a copy, since a reference would be read after the lock is gone, while login or logout
// may be changing the text.
std::string CloudClient::token() const {
  std::lock_guard lock(state_mutex_);
  return token_;
}

Json CloudClient::account_id() const {
  std::lock_guard lock(state_mutex_);
  return account_id_;
}

}  // namespace lumitra

// ---- Transports and operations ------------------------------------------------------------

namespace lumitra {

namespace {

// The routes _public_request will send to. Logout is not among them because it needs the bearer
// token.
constexpr std::array<std::string_view, 6> kPublicRoutes = {
    "/v1/auth/signup",         "/v1/auth/verify-email",   "/v1/auth/request-password-reset",
    "/v1/auth/reset-password", "/v1/auth/login",          "/v1/auth/resend-verification",
};
// discover sends to this constant and request_with compares against it to grant the longer
// time-outs, so both must use the same text.
constexpr std::string_view kDiscoveryPath = "/v1/discovery/search";

constexpr const char* kUnknownRoute = "Unrecognized authentication endpoint";
constexpr const char* kAccountUnreachable = "Lumitra account service is unreachable";
constexpr const char* kAccountRejected = "Account request rejected";
constexpr const char* kInvalidAccountResponse = "Invalid Lumitra account response";
constexpr const char* kNoToken = "Connect your Lumitra account token before registration or discovery";
constexpr const char* kServerUnreachable =
    "Lumitra server is unreachable. New registrations and manual verifications require a "
    "connection.";
constexpr const char* kServerRefused = "Server refused request";
constexpr const char* kInvalidServerResponse = "Invalid server response";
constexpr const char* kInvalidSession = "Invalid customer session response";
constexpr const char* kReceiptRejected =
    "Registration receipt is not authentic or does not match the Twin";
constexpr const char* kConsentRequired =
    "Explicit consent is required before transmitting an image preview";

constexpr long kConnectTimeoutMs = 5000;
constexpr long kReadTimeoutMs = 25000;
constexpr long kDiscoveryReadTimeoutMs = 65000;

// Request bodies: one line, members in their order, every character from U+007F up escaped so
// that every text (an unpaired surrogate included) reads back exactly.
JsonFormat body_form() { return {false, true, -1, ",", ":", "\n"}; }

// The first `limit` characters of `text`, marked when cut, so that a hostile answer cannot put
// megabytes into an error box.
std::string clip(std::string text, std::size_t limit) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter counts once and the cut never falls inside a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // With limit 3, "abcd" reaches "d" with `seen` at 3 and becomes "abc" plus the mark, while
    // "abc" ends the loop first and comes back unchanged.
    if (seen++ == limit) {
      text.resize(i);
      return text + "\u2026";
    }
  }
  return text;
}

// The "detail" of an error answer as text, or nothing when the body is not a JSON object with
// one. A detail that is not text is shown as its JSON.
std::optional<std::string> detail_of(const std::string& body) {
  // A body that cannot be read must not hide the HTTP status, so the failure turns into nothing
  // and the caller puts its own default text in place of the detail.
  try {
    Json answer = parse_json(body);
    const Json* detail = answer.find("detail");
    if (!detail) return std::nullopt;
    std::string text = detail->is_string() ? detail->as_string() : write_json(*detail, body_form());
    return clip(std::move(text), kMaxCloudDetailChars);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// A redirect status that gets this far counts as a failure.
bool success(int status) { return status >= 200 && status <= 299; }

// A value Python would call false: null, false, zero, an empty text, list or object.
bool falsy(const Json& value) {
  switch (value.type()) {
    case Json::Type::Null: return true;
    case Json::Type::Bool: return !value.as_bool();
    // Compared as decimal text, so an integer of any length needs no conversion that could
    // overflow.
    case Json::Type::Int: return value.as_int().digits() == "0";
    case Json::Type::Double: return value.as_double() == 0.0;
    case Json::Type::String: return value.as_string().empty();
    case Json::Type::Array: return value.as_array().empty();
    case Json::Type::Object: return value.as_object().empty();
  }
  return false;
}

// Gives a default value for a missing key, which lets check_receipt compare fields without testing
// pointers.
Json member(const Json& object, std::string_view key) {
  const Json* found = object.find(key);
  return found ? *found : Json();
}

// Accepts 1 and 1.0, but neither true nor the text "1".
bool equals_one(const Json& value) {
  return (value.is_int() && value.as_int().digits() == "1") ||
         (value.is_double() && value.as_double() == 1.0);
}

// Every check of a receipt; the first failure is raised as its own reason.
void check_receipt(const Json& manifest, const Json& receipt, const Json& account_id,
                   const Ed25519PublicKey& server_key) {
  if (!receipt.is_object()) throw TypeError("Receipt is not a JSON object");
  // The signature covers the receipt without its own "signature" member. Removing that from a copy
  // leaves the caller's receipt whole.
  JsonObject copy = receipt.as_object();
  const Json* signature_text = copy.find("signature");
  if (!signature_text) throw MissingFile::field("signature");
  if (!signature_text->is_string()) throw TypeError("Receipt signature is not text");
  // Has to be decoded before the erase below, which destroys the text that `signature_text` points
  // to.
  Bytes signature = b64d(signature_text->as_string());
  copy.erase("signature");
  Bytes signed_bytes = canonical_json_bytes(Json(std::move(copy)));
  // Tested before any field is compared, so a forged receipt is reported as forged whatever it
  // claims.
  if (!verify(server_key, signed_bytes, signature)) {
    throw InvalidInput("Receipt signature does not verify under the pinned server key");
  }
  if (!manifest.is_object()) throw TypeError("Manifest is not a JSON object");
  // The digest ties the receipt to the whole manifest: the same Twin ID with one other field
  // changed gives another hash and fails below.
  std::string digest = canonical_json_hash(manifest);
  bool binds = member(receipt, "format") == Json("LumitraRegistrationReceipt") &&
               equals_one(member(receipt, "version")) &&
               member(receipt, "twin_id") == member(manifest, "twin_id") &&
               member(receipt, "manifest_sha256") == Json(digest);
  if (!binds) throw InvalidInput("Receipt does not bind the manifest");
  // Runs only when an account id is held; the null that logout leaves behind skips it.
  if (!falsy(account_id) && !(member(receipt, "account_id") == account_id)) {
    throw InvalidInput("Receipt belongs to another account");
  }
}

}  // namespace

void check_cloud_record_bounds(const Json& record, std::string_view what) {
  check_external_json(record, "Cloud " + std::string(what), kMaxCloudRecordBytes,
                      kMaxCloudRecordDepth);
}

// The outcome of one exchange: the status and body, or a body too large to be read.
struct CloudClient::Answer {
  int status = 0;
  std::string body;
  std::exception_ptr too_large;
};

// Sends once, without a retry. A body over the limit is returned, not thrown, because a status did
// arrive: the callers report an oversized 500 as HTTP 500 and an oversized 200 as an invalid
// answer.
CloudClient::Answer CloudClient::exchange(const HttpRequest& request,
                                          const char* unreachable_message) {
  try {
    HttpResponse response = session_->send(request);
    return {response.status, std::move(response.body), nullptr};
  } catch (const HttpTransportError& e) {
    if (e.kind() == HttpTransportError::Kind::BodyTooLarge) {
      return {e.status(), {}, std::current_exception()};
    }
    throw CloudTransportError(unreachable_message, std::current_exception());
  } catch (const CloudTransportError&) {
    // Wrapped again so that the user reads the message chosen by the caller, with the session's
    // own error as the cause.
    throw CloudTransportError(unreachable_message, std::current_exception());
  }
}

// Sends without an Authorization header, even when the client holds a token.
Json CloudClient::_public_request(std::string_view path, const Json& payload) {
  // Checked before the request is built, so an unknown path sends nothing.
  if (std::find(kPublicRoutes.begin(), kPublicRoutes.end(), path) == kPublicRoutes.end()) {
    throw CloudError(kUnknownRoute);
  }
  HttpRequest request;
  request.method = "POST";
  request.url = api_url_ + std::string(path);
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  request.body = write_json(payload, body_form());
  request.connect_timeout_ms = kConnectTimeoutMs;
  request.read_timeout_ms = kReadTimeoutMs;
  request.total_timeout_ms = kCloudRequestDeadlineMs;
  request.max_body_bytes = kMaxCloudAnswerBytes;
  Answer answer = exchange(request, kAccountUnreachable);
  if (!success(answer.status)) {
    std::optional<std::string> detail;
    // An oversized body was not kept, so there is no detail to look for and the default text is
    // used.
    if (!answer.too_large) detail = detail_of(answer.body);
    // A 401 with {"detail": "Bad password"} reads "Lumitra account HTTP 401: Bad password";
    // without a detail it ends in "Account request rejected".
    throw CloudError("Lumitra account HTTP " + std::to_string(answer.status) + ": " +
                     detail.value_or(kAccountRejected));
  }
  if (answer.too_large) throw CloudError(kInvalidAccountResponse, answer.too_large);
  try {
    return parse_json(answer.body);
  } catch (const Error&) {
    throw CloudError(kInvalidAccountResponse, std::current_exception());
  }
}

Json CloudClient::_request(std::string_view method, std::string_view path,
                           const std::optional<Json>& payload) {
  return request_with(token(), method, path, payload);
}

// Takes the token as an argument so that logout and account keep working with the one they read,
// even if another thread changes the session meanwhile.
Json CloudClient::request_with(const std::string& token, std::string_view method,
                               std::string_view path, const std::optional<Json>& payload) {
  // An empty token fails here, before anything is sent.
  if (token.empty()) throw CloudError(kNoToken);
  HttpRequest request;
  request.method = std::string(method);
  request.url = api_url_ + std::string(path);
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  // Without a payload, as in a GET, the request has neither a body nor a Content-Type.
  if (payload) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = write_json(*payload, body_form());
  }
  request.connect_timeout_ms = kConnectTimeoutMs;
  const bool discovery = path == kDiscoveryPath;
  request.read_timeout_ms = discovery ? kDiscoveryReadTimeoutMs : kReadTimeoutMs;
  request.total_timeout_ms = discovery ? kCloudDiscoveryDeadlineMs : kCloudRequestDeadlineMs;
  request.max_body_bytes = kMaxCloudAnswerBytes;
  Answer answer = exchange(request, kServerUnreachable);
  if (!success(answer.status)) {
    std::optional<std::string> detail;
    if (!answer.too_large) detail = detail_of(answer.body);
    // Unlike the public routes, the status is passed as a number of its own beside the detail.
    throw CloudHTTPError(answer.status, detail.value_or(kServerRefused));
  }
  if (answer.too_large) throw CloudError(kInvalidServerResponse, answer.too_large);
  try {
    return parse_json(answer.body);
  } catch (const Error&) {
    throw CloudError(kInvalidServerResponse, std::current_exception());
  }
}

// This and the next three operations return the service's answer as it is and leave the held
// session alone. Their paths must stay in step with kPublicRoutes, or _public_request refuses
// them.
Json CloudClient::signup(const std::string& email, const std::string& password) {
  return _public_request("/v1/auth/signup", JsonObject{{"email", email}, {"password", password}});
}

// `token` here is the caller's argument and travels in the body; the session's token is neither
// read nor changed.
Json CloudClient::confirm_email(const std::string& token) {
  return _public_request("/v1/auth/verify-email", JsonObject{{"token", token}});
}

Json CloudClient::request_password_reset(const std::string& email) {
  return _public_request("/v1/auth/request-password-reset", JsonObject{{"email", email}});
}

Json CloudClient::reset_password(const std::string& token, const std::string& new_password) {
  return _public_request("/v1/auth/reset-password",
                         JsonObject{{"token", token}, {"new_password", new_password}});
}

Json CloudClient::login(const std::string& email, const std::string& password) {
  Json answer =
      _public_request("/v1/auth/login", JsonObject{{"email", email}, {"password", password}});
  const Json* access_token = answer.find("access_token");
  // Checked before the state is touched, so a bad answer leaves an earlier session in place. The
  // length is counted in characters, not bytes.
  if (!access_token || !access_token->is_string() ||
      code_point_count(access_token->as_string()) < 32) {
    throw CloudError(kInvalidSession);
  }
  Json id = member(answer, "account_id");
  // Token and account id are replaced in one locked step. An answer without an account id also
  // replaces the old one, so the id of an earlier account does not stay behind.
  std::lock_guard lock(state_mutex_);
  token_ = access_token->as_string();
  account_id_ = std::move(id);
  return answer;
}

bool CloudClient::logout() {
  std::string current = token();
  if (current.empty()) return true;
  std::exception_ptr failure;
  try {
    request_with(current, "POST", "/v1/auth/logout", std::nullopt);
  } catch (...) {
    // Held back instead of thrown at once, so that the local session is cleared even when the
    // service cannot be reached.
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(state_mutex_);
    token_.clear();
    account_id_ = nullptr;
  }
  // Thrown only after the block above has cleared the session and released the lock.
  if (failure) std::rethrow_exception(failure);
  return true;
}

Json CloudClient::account() {
  // Kept for the comparison after the answer: if another thread has signed out or signed in with a
  // new token by then, the id is returned to the caller but not stored.
  std::string current = token();
  Json answer = request_with(current, "GET", "/v1/account", std::nullopt);
  const Json* id = answer.find("account_id");
  if (!id) throw InvalidInput("Invalid account response: no \"account_id\"");
  std::lock_guard lock(state_mutex_);
  // A sign-out while the answer was on its way wins: a signed-out client holds no account.
  if (token_ == current) account_id_ = *id;
  return answer;
}

bool CloudClient::verify_receipt(const Json& manifest, const Json& receipt) const {
  // Copied first, so the lock is not held during the hashing and signature work.
  Json held_account = account_id();
  try {
    check_receipt(manifest, receipt, held_account, public_);
  } catch (...) {
    // Whatever check_receipt throws, a wrong type or a missing field included, reaches the caller
    // as this one error.
    throw CloudError(kReceiptRejected, std::current_exception());
  }
  return true;
}

Json CloudClient::register_manifest(const Json& manifest) {
  Json receipt = _request("POST", "/v1/registrations", Json(JsonObject{{"manifest", manifest}}));
  try {
    // Size and depth are bounded before verify_receipt copies the receipt and writes it out as
    // canonical JSON.
    check_cloud_record_bounds(receipt, "receipt");
  } catch (const InvalidInput&) {
    throw CloudError(kInvalidServerResponse, std::current_exception());
  }
  // The result needs no test, because a failed check throws and the receipt is then not returned.
  verify_receipt(manifest, receipt);
  return receipt;
}

// Asks for pages of 25 from offset 0 and follows "next_offset" until it is missing or null. The
// caller gets the whole list or an exception: when a page, item or limit fails, the items gathered
// so far are dropped.
std::vector<Json> CloudClient::recover(const RecoveryLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<Json> items;
  std::size_t bytes = 0;
  std::int64_t offset = 0;
  for (;;) {
    // Looked at between pages only; a page already under way is bounded by its own request
    // deadline.
    if (std::chrono::steady_clock::now() - started > limits.max_duration) {
      const auto ms = limits.max_duration.count();
      throw CloudError("Recovery stopped: the service was still sending registrations after " +
                       (ms % 60000 == 0 ? std::to_string(ms / 60000) + " minutes"
                                        : std::to_string(ms / 1000) + " seconds"));
    }
    // The token is read afresh for each page, so a sign-out on another thread ends the recovery at
    // the next page.
    Json page = _request("GET", "/v1/recovery?offset=" + std::to_string(offset) + "&limit=25");
    if (!page.is_object()) throw InvalidInput("Invalid recovery page: not a JSON object");
    Json* registrations = page.as_object().find("registrations");
    // A missing or null list counts as an empty page, and its "next_offset" is still followed.
    if (registrations && !registrations->is_null()) {
      if (!registrations->is_array()) {
        throw InvalidInput("Invalid recovery page: \"registrations\" is not a list");
      }
      for (Json& item : registrations->as_array()) {
        const Json* manifest = item.find("manifest");
        const Json* receipt = item.find("receipt");
        if (!manifest || !receipt) {
          throw InvalidInput("Invalid recovery item: \"manifest\" and \"receipt\" are required");
        }
        check_cloud_record_bounds(*manifest, "manifest");
        check_cloud_record_bounds(*receipt, "receipt");
        // Tested before the item is added: with a limit of 2, the third item raises the error.
        if (items.size() >= limits.max_records) {
          throw CloudError("Recovery stopped: the service sent more than " +
                           std::to_string(limits.max_records) + " registrations");
        }
        // Within the bounds just checked, so this costs a fraction of the signature checks.
        bytes += canonical_json_bytes(*manifest).size() + canonical_json_bytes(*receipt).size();
        if (bytes > limits.max_bytes) {
          // Shifting by 20 bits turns bytes into MiB, so the default limit reads as 1024.
          throw CloudError("Recovery stopped: the service sent more than " +
                           std::to_string(limits.max_bytes >> 20) + " MiB of registrations");
        }
        // Comes after the count and byte limits, so no signature work is spent on a record that is
        // over them.
        verify_receipt(*manifest, *receipt);
        // Must be the last step, since `manifest` and `receipt` point into the item being moved.
        items.push_back(std::move(item));
      }
    }
    const Json* next = page.find("next_offset");
    if (!next || next->is_null()) break;
    std::optional<std::int64_t> next_offset;
    // Only a JSON integer is taken; 25.0 or "25" leaves the value empty and is refused below.
    if (next->is_int()) next_offset = next->as_int().to_int64();
    if (!next_offset || *next_offset < 0) {
      throw InvalidInput("Invalid recovery page: \"next_offset\" is not a whole number");
    }
    // A service that does not move forward would be asked for the same page forever.
    if (*next_offset <= offset) {
      throw InvalidInput("Recovery stopped: the service's next offset " +
                         std::to_string(*next_offset) + " does not advance past offset " +
                         std::to_string(offset));
    }
    // Offsets grow strictly but may skip: after 25, a next offset of 50 or 60 goes on, while 25 or
    // 10 has already stopped the loop.
    offset = *next_offset;
  }
  return items;
}

Json CloudClient::discover(const std::string& twin_id, const std::string& query,
                           const std::optional<std::string>& preview, bool consent) {
  JsonObject body{{"twin_id", twin_id}, {"query", query}};
  if (preview) {
    // Consent matters only with a preview, and is checked before the image enters the body. A
    // search without a preview carries neither of the two members.
    if (!consent) throw CloudError(kConsentRequired);
    body.set("preview_jpeg_base64", *preview);
    body.set("media_share_consent", true);
  }
  return _request("POST", kDiscoveryPath, Json(std::move(body)));
}

}  // namespace lumitra
