#include "client/cloud.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "config.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"

namespace lumitra {

namespace {

constexpr const char* kPackagedMessage =
    "Packaged clients require the built-in endpoint and server public key";
constexpr const char* kHttpsMessage =
    "Cloud API must use HTTPS (local development loopback excepted).";
constexpr const char* kInvalidUrlMessage = "Invalid cloud API URL";
constexpr const char* kMissingKeyMessage = "Pinned Lumitra server public key is missing";
constexpr const char* kInvalidKeyMessage = "Invalid server public key";

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

struct CloudClient::Validated {
  std::string api_url;
  std::string token;
  std::string key_text;
  Ed25519PublicKey key;
};

namespace {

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
    std::size_t colon = url.find(':');
    if (colon != std::string::npos && valid_scheme(url.substr(0, colon))) {
      parts.scheme = ascii_lower(url.substr(0, colon));
    }
  }
  bool web_scheme = parts.scheme == "https" || parts.scheme == "http";
  bool loopback = parts.host == "localhost" || parts.host == "127.0.0.1" || parts.host == "::1";
  if (!web_scheme || (splittable && parts.scheme == "http" && !loopback)) {
    throw CloudError(kHttpsMessage);
  }
  // Control characters and spaces are never part of a usable endpoint; a host is required.
  bool has_control = std::any_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  });
  if (!splittable || has_control || parts.has_userinfo || !parts.query.empty() ||
      !parts.fragment.empty() || parts.host.empty()) {
    throw CloudError(kInvalidUrlMessage);
  }
  if (key_text.empty()) throw CloudError(kMissingKeyMessage);
  try {
    Bytes raw = b64d_strict_urlsafe(key_text);
    return CloudClient::Validated{url, trimmed_token, key_text, public_from_bytes(raw)};
  } catch (const Error&) {
    throw CloudError(kInvalidKeyMessage, std::current_exception());
  }
}

}  // namespace

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && valid_scheme(rest.substr(0, colon))) {
    parts.scheme = ascii_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    if (end == std::string_view::npos) end = rest.size();
    parts.netloc = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);

  std::string_view hostport = parts.netloc;
  std::size_t at = hostport.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_userinfo = true;
    hostport.remove_prefix(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) throw InvalidInput("Invalid IPv6 URL");
    parts.host = ascii_lower(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw InvalidInput("Invalid IPv6 URL");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    if (hostport.find(']') != std::string_view::npos) throw InvalidInput("Invalid IPv6 URL");
    std::size_t port_colon = hostport.find(':');
    parts.host = ascii_lower(hostport.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      port_text = hostport.substr(port_colon + 1);
      has_port = true;
    }
  }
  if (has_port && !port_text.empty()) {
    int port = -1;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port < 0 ||
        port > 65535) {
      throw InvalidInput("Port out of range 0-65535");
    }
    parts.port = port;
  }
  return parts;
}

EndpointPolicy EndpointPolicy::current() {
  return EndpointPolicy{FROZEN, config().api_url, config().pinned_server_public_key};
}

CloudClient::CloudClient(std::optional<std::string> api_url, std::string token,
                         std::optional<std::string> server_public_key,
                         std::shared_ptr<HttpSession> session)
    : CloudClient(EndpointPolicy::current(), std::move(api_url), std::move(token),
                  std::move(server_public_key), std::move(session)) {}

CloudClient::CloudClient(const EndpointPolicy& policy, std::optional<std::string> api_url,
                         std::string token, std::optional<std::string> server_public_key,
                         std::shared_ptr<HttpSession> session)
    : CloudClient(validate(policy, api_url, token, server_public_key), std::move(session)) {}

CloudClient::CloudClient(Validated validated, std::shared_ptr<HttpSession> session)
    : api_url_(std::move(validated.api_url)),
      token_(std::move(validated.token)),
      server_public_key_(std::move(validated.key_text)),
      public_(std::move(validated.key)),
      session_(std::move(session)) {}

std::string CloudClient::token() const {
  std::lock_guard lock(state_mutex_);
  return token_;
}

Json CloudClient::account_id() const {
  std::lock_guard lock(state_mutex_);
  return account_id_;
}

}  // namespace lumitra
