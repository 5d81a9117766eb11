#pragma once
// The public image fetch's test seam: names resolved from a table and every connection sent to
// a loopback server, while the fetch's own URL, address, redirect, type and size checks run.

#include <arpa/inet.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "monitor/safe_fetch.hpp"
#include "support/loopback_http.hpp"

namespace lumitra {

// The only way to set the fetch's test hooks; defined only here, in the tests.
class SafeFetchTesting {
 public:
  static void install(SafeFetchTestHooks hooks) { SafeFetchSeam::install(std::move(hooks)); }
  static void remove() { SafeFetchSeam::remove(); }
};

}  // namespace lumitra

namespace lumitra::test {

struct LoopbackFetchOptions {
  // Name -> the addresses it resolves to. A numeric host resolves to itself; any other name is
  // a failed lookup, so no test ever asks a real name server.
  std::map<std::string, std::vector<std::string>> names;
  std::uint16_t port = 0;                 // every connection goes to 127.0.0.1:port
  std::optional<std::filesystem::path> ca;  // trusted instead of the system store
  long connect_timeout_ms = safe_fetch::CONNECT_TIMEOUT_MS;
  long read_timeout_ms = safe_fetch::READ_TIMEOUT_MS;
  long deadline_ms = safe_fetch::DEADLINE_MS;
  // Told the address and port each connection was meant for.
  std::function<void(const std::string&, int)> on_connect;
};

// An image server on loopback that answers each path with its own handler.
class ImageServer {
 public:
  using Route = std::function<void(const ServedRequest&, LoopbackConnection&)>;
  explicit ImageServer(std::optional<TlsFiles> tls = std::nullopt)
      : server_(
            [this](const ServedRequest& r, LoopbackConnection& c) {
              Route route;
              {
                std::lock_guard lock(mutex_);
                auto found = routes_.find(r.target);
                if (found != routes_.end()) route = found->second;
              }
              if (route) {
                route(r, c);
              } else {
                c.write(http_answer(404, "missing", "text/plain"));
              }
            },
            std::move(tls)) {}
  void on(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  void serve(const std::string& path, const std::string& body, const std::string& type,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    on(path, [=](const ServedRequest&, LoopbackConnection& c) {
      c.write(http_answer(200, body, type, headers));
    });
  }
  LoopbackHttpServer& server() { return server_; }
  std::uint16_t port() const { return server_.port(); }

 private:
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  LoopbackHttpServer server_;
};

// Installs the hooks for its lifetime.
class LoopbackFetchScope {
 public:
  explicit LoopbackFetchScope(LoopbackFetchOptions options) {
    SafeFetchTestHooks hooks;
    auto names = options.names;
    hooks.resolve = [names](const std::string& host,
                            int) -> std::optional<std::vector<std::string>> {
      in_addr v4{};
      in6_addr v6{};
      if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
          ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return std::vector<std::string>{host};
      }
      auto found = names.find(host);
      if (found == names.end()) return std::nullopt;
      return found->second;
    };
    CurlTestHooks curl;
    if (options.ca) curl.ca_file = options.ca->string();
    curl.loopback_port = options.port;
    curl.connect_observer = options.on_connect;
    hooks.prepare_session = [curl](CurlSession& session) {
      CurlSessionTesting::set_hooks(session, curl);
    };
    hooks.connect_timeout_ms = options.connect_timeout_ms;
    hooks.read_timeout_ms = options.read_timeout_ms;
    hooks.deadline_ms = options.deadline_ms;
    SafeFetchTesting::install(std::move(hooks));
  }
  ~LoopbackFetchScope() { SafeFetchTesting::remove(); }
  LoopbackFetchScope(const LoopbackFetchScope&) = delete;
  LoopbackFetchScope& operator=(const LoopbackFetchScope&) = delete;
};

}  // namespace lumitra::test
