#pragma once
// The HttpSession over libcurl, shared by the cloud client and the public image fetch.
//
// Nothing is taken from the environment: no proxy variables, no .netrc, no CA-bundle
// variables; certificates and host names are verified against the system store. Redirects are
// never followed. The read time-out is the longest silence (no byte moving either way), not a
// whole-transfer limit; a whole-transfer deadline can be asked for in addition.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/http.hpp"

namespace lumitra {

// Initialises libcurl once for the process; safe to call from any thread, any number of times.
void curl_global_setup();

// libcurl's own reading of a URL, the one a transfer connects with: scheme, host (an
// internationalised name as punycode, an IPv6 literal in brackets), port (the scheme's default
// when none is written) and whether user information is present. Nothing when libcurl cannot
// read it; out_of_memory when it could not even try.
struct CurlUrlParts {
  std::string scheme;
  std::string host;
  std::string port;
  bool has_user = false;
};
struct CurlUrlReading {
  std::optional<CurlUrlParts> parts;
  bool out_of_memory = false;
};
CurlUrlReading read_url_as_curl(const std::string& url);

// Test-only settings of a session, set only through CurlSessionTesting (defined in the tests).
struct CurlTestHooks {
  std::string ca_file;  // PEM bundle trusted instead of the system store
  // Every connection is opened to 127.0.0.1 at this port instead of the address curl chose
  // (after the pinned-address check); the chosen address is reported to `connect_observer`.
  std::optional<std::uint16_t> loopback_port;
  std::function<void(const std::string& address, int port)> connect_observer;
};

struct CurlSessionOptions {
  // true: connections are kept open between requests (one per thread in flight). false: every
  // request opens its own connection and closes it afterwards.
  bool keep_alive = true;
  // Sent unless a request sets its own User-Agent header.
  std::string user_agent;  // empty: "Lumitra/<version>"
};

class CurlSession final : public HttpSession {
 public:
  explicit CurlSession(CurlSessionOptions options = {});
  ~CurlSession() override;
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // Thread-safe; each request in flight uses its own connection.
  HttpResponse send(const HttpRequest& request) override;

  struct Handle;

 private:
  friend class CurlSessionTesting;
  void set_test_hooks(CurlTestHooks hooks);

  std::unique_ptr<Handle> acquire(bool fresh);
  void release(std::unique_ptr<Handle> handle);

  CurlSessionOptions options_;
  std::mutex mutex_;  // guards idle_ and hooks_ (copied per request)
  std::vector<std::unique_ptr<Handle>> idle_;
  std::shared_ptr<const CurlTestHooks> hooks_;
};

}  // namespace lumitra
