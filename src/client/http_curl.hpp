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
