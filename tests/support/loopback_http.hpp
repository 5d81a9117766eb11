#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (plain or TLS) for transport and client tests, the
// test CA and server certificates it uses (made with Debian's openssl at test time), and the
// test-only settings of a CurlSession.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/http_curl.hpp"

namespace lumitra {

// The only way to reach a CurlSession's test settings; defined only here, in the tests.
class CurlSessionTesting {
 public:
  static void set_hooks(CurlSession& session, CurlTestHooks hooks) {
    session.set_test_hooks(std::move(hooks));
  }
  static void trust_ca(CurlSession& session, const std::filesystem::path& ca_file) {
    CurlTestHooks hooks;
    hooks.ca_file = ca_file.string();
    session.set_test_hooks(std::move(hooks));
  }
};

}  // namespace lumitra

namespace lumitra::test {

// One request as the server read it. Header names are lower-cased.
struct ServedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)
  std::optional<std::string> header(std::string_view name) const;
};

class LoopbackHttpServer;

// The handler's side of one connection.
class LoopbackConnection {
 public:
  // False once the peer is gone or the server is stopping.
  bool write(std::string_view bytes);
  // Waits, returning early (false) when the server stops.
  bool sleep_ms(int milliseconds);
  // Closes the connection once the handler returns (otherwise it is kept alive).
  void close_after() { close_after_ = true; }

 private:
  friend class LoopbackHttpServer;
  LoopbackConnection(LoopbackHttpServer& server, int fd, void* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
  LoopbackHttpServer& server_;
  int fd_;
  void* ssl_;
  bool close_after_ = false;
};

struct TlsFiles {
  std::filesystem::path ca;    // the test CA's certificate (PEM)
  std::filesystem::path cert;  // the server's certificate, signed by the CA
  std::filesystem::path key;
};

// Makes a fresh CA and a server certificate for `names` (DNS names or IP addresses) in `dir`.
TlsFiles make_test_certificates(const std::filesystem::path& dir,
                                const std::vector<std::string>& names = {"localhost",
                                                                         "127.0.0.1"});

class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const ServedRequest&, LoopbackConnection&)>;
  explicit LoopbackHttpServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://..." with `host` in place of the address.
  std::string url(std::string_view host = "127.0.0.1") const;
  std::vector<ServedRequest> requests() const;
  int connections() const { return connections_.load(); }
  void stop();

 private:
  friend class LoopbackConnection;
  void accept_loop();
  void serve(int fd, int number);

  Handler handler_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  std::vector<ServedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A complete answer with Content-Length (and Content-Type when `content_type` is not empty).
std::string http_answer(int status, std::string_view body,
                        std::string_view content_type = "application/json",
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace lumitra::test
