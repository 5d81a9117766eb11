#pragma once
// The only component that talks to the cloud service.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/http.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"

namespace lumitra {

// The endpoint policy a client is constructed under: the build's packaged flag and the
// effective endpoint and pinned key (API_URL, PINNED_SERVER_PUBLIC_KEY).
struct EndpointPolicy {
  bool frozen = false;
  std::string api_url;
  std::string pinned_server_public_key;
  // The policy of this process (build flag and configuration).
  static EndpointPolicy current();
};

class CloudClient {
 public:
  // Absent arguments take the policy's endpoint and key. Constructing sends nothing.
  // Fails with CloudError when the endpoint or key breaks the endpoint rules.
  explicit CloudClient(std::optional<std::string> api_url = std::nullopt, std::string token = "",
                       std::optional<std::string> server_public_key = std::nullopt,
                       std::shared_ptr<HttpSession> session = nullptr);
  CloudClient(const EndpointPolicy& policy, std::optional<std::string> api_url,
              std::string token = "", std::optional<std::string> server_public_key = std::nullopt,
              std::shared_ptr<HttpSession> session = nullptr);

  const std::string& api_url() const { return api_url_; }
  const std::string& server_public_key() const { return server_public_key_; }
  const Ed25519PublicKey& public_key() const { return public_; }
  // May be null until the first request creates the default transport.
  const std::shared_ptr<HttpSession>& session() const { return session_; }

  std::string token() const;
  Json account_id() const;

 struct Validated;

 private:
  CloudClient(Validated validated, std::shared_ptr<HttpSession> session);

  std::string api_url_;
  mutable std::mutex state_mutex_;  // guards token_ and account_id_; never held across I/O
  std::string token_;
  Json account_id_;
  std::string server_public_key_;
  Ed25519PublicKey public_;
  std::shared_ptr<HttpSession> session_;
};

// Parts of a URL as a URL splitter sees them (host lower-cased, IPv6 brackets removed).
struct UrlParts {
  std::string scheme;  // lower case
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
  bool has_userinfo = false;
  std::string host;
  std::optional<int> port;
};
// InvalidInput for a URL that cannot be split (bad IPv6 brackets, bad port).
UrlParts split_url(std::string_view url);

}  // namespace lumitra
