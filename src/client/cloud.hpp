#pragma once
// The only component that talks to the cloud service.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http.hpp"
#include "core/foundation/crypto.hpp"
#include "core/foundation/json.hpp"
#include "core/registry/registration.hpp"

namespace lumitra {

struct Config;

// The endpoint policy a client is constructed under: the build's packaged flag and the
// effective endpoint and pinned key (API_URL, PINNED_SERVER_PUBLIC_KEY).
struct EndpointPolicy {
  bool frozen = false;
  std::string api_url;
  std::string pinned_server_public_key;
  // The build's packaged flag with the endpoint and key of `cfg`.
  static EndpointPolicy of(const Config& cfg);
};

// Largest answer accepted from the service (decoded bytes). The largest real answer is a
// recovery page of 25 manifests with their receipts; a real manifest is some tens of kilobytes,
// so a real page is under 1 MB, and 32 MiB still holds 25 manifests of over 1 MiB each.
inline constexpr std::size_t kMaxCloudAnswerBytes = std::size_t{32} << 20;
// One manifest or receipt from the service: the bounds every JSON value from outside is held to
// before anything is stored or written from it.
inline constexpr std::size_t kMaxCloudRecordBytes = kMaxExternalJsonBytes;
inline constexpr int kMaxCloudRecordDepth = kMaxExternalJsonDepth;
// Longest "detail" text carried into an error message; longer ones are cut and marked.
inline constexpr std::size_t kMaxCloudDetailChars = 1000;

// Whole-exchange deadlines of the service requests. The read time-outs (25 s, 65 s for discovery)
// bound only each silence, so a service sending one byte every few seconds could otherwise hold
// sign-in, sync or recovery for ever. A live service answers in well under a second and a slow
// one within its read time-out; the deadline adds room for a full read time-out of silence plus
// a recovery page of a megabyte or more on a link of about 100 kbit/s. Discovery's search may
// keep the service silent for its whole 65 s before the answer starts.
inline constexpr long kCloudRequestDeadlineMs = 120'000;
inline constexpr long kCloudDiscoveryDeadlineMs = 180'000;

// What one recovery may gather before it ends with a CloudError, so that a service that never
// stops sending forward-moving pages cannot hold the client for ever or fill its memory. A real
// record (manifest and receipt) is about 16 KB: the byte bound holds some 60,000 of them, the
// record bound is the number of Twins the application is made to list, and an hour is 4,000
// pages at almost a second each. Each page also has its own deadline, so a recovery ends at the
// latest one page deadline after its time is up.
struct RecoveryLimits {
  std::size_t max_records = 100'000;
  std::size_t max_bytes = std::size_t{1} << 30;  // canonical JSON of manifests and receipts
  std::chrono::milliseconds max_duration = std::chrono::minutes(60);
};

// InvalidInput unless `record` (a manifest or receipt that came from the service) is within
// kMaxCloudRecordBytes in canonical JSON and kMaxCloudRecordDepth levels of nesting. `what`
// names it in the message.
void check_cloud_record_bounds(const Json& record, std::string_view what);

class CloudClient final : public Registration {
 public:
  // Absent arguments take the policy's endpoint and key. Constructing sends nothing.
  // Fails with CloudError when the endpoint or key breaks the endpoint rules.
  explicit CloudClient(const EndpointPolicy& policy,
                       std::optional<std::string> api_url = std::nullopt, std::string token = "",
                       std::optional<std::string> server_public_key = std::nullopt,
                       std::shared_ptr<HttpSession> session = nullptr);

  const std::string& api_url() const { return api_url_; }
  const std::string& server_public_key() const { return server_public_key_; }
  const Ed25519PublicKey& public_key() const { return public_; }
  // The given session, or the client's own libcurl session.
  const std::shared_ptr<HttpSession>& session() const { return session_; }

  std::string token() const;
  Json account_id() const;

  // ---- Account session. Unauthenticated routes return the parsed answer. ----
  Json signup(const std::string& email, const std::string& password);
  Json confirm_email(const std::string& token);
  Json request_password_reset(const std::string& email);
  Json reset_password(const std::string& token, const std::string& new_password);
  // Takes the session from the answer ("access_token" of at least 32 characters, and
  // "account_id" when present); CloudError "Invalid customer session response" otherwise.
  Json login(const std::string& email, const std::string& password);
  // Ends the session on the service when there is one and always forgets it locally; a failed
  // request's error is raised after forgetting. Returns true.
  bool logout();
  // GET /v1/account; stores "account_id". InvalidInput when the answer has none.
  Json account() override;

  // ---- Registrations, recovery, discovery. ----
  // True when `receipt` is signed by the pinned key and binds `manifest`, its Twin ID and (when
  // the client holds one) the account; otherwise CloudError "Registration receipt is not
  // authentic or does not match the Twin" with the reason as its cause. Sends nothing.
  bool verify_receipt(const Json& manifest, const Json& receipt) const override;
  // `register` (a reserved word here): registers a signed manifest and returns the receipt,
  // already checked with verify_receipt.
  Json register_manifest(const Json& manifest) override;
  // Every registration item of the account, each receipt checked, in the order received.
  // CloudError when the service sends more than `limits` allow.
  std::vector<Json> recover(const RecoveryLimits& limits);
  std::vector<Json> recover() override { return recover(RecoveryLimits{}); }
  // Asks for public web candidates. A preview without consent: CloudError, nothing sent.
  Json discover(const std::string& twin_id, const std::string& query,
                const std::optional<std::string>& preview = std::nullopt, bool consent = false);

  // ---- Transports (internal; used by the operations above). ----
  Json _public_request(std::string_view path, const Json& payload);
  Json _request(std::string_view method, std::string_view path,
                const std::optional<Json>& payload = std::nullopt);

  struct Validated;

 private:
  CloudClient(Validated validated, std::shared_ptr<HttpSession> session);
  struct Answer;
  Answer exchange(const HttpRequest& request, const char* unreachable_message);
  Json request_with(const std::string& token, std::string_view method, std::string_view path,
                    const std::optional<Json>& payload);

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
