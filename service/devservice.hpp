#pragma once
// The development stand-in of the cloud service: every route, body, status and member the
// cloud client relies on, over HTTP on loopback (or HTTPS with a certificate), with accounts,
// bearer sessions, signed registration receipts, paged recovery and discovery from a leads file.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace lumitra::devservice {

struct Options {
  std::filesystem::path data_dir;  // database and server key; created (0700) when missing
  std::string host = "127.0.0.1";  // anything but loopback requires a certificate and key
  int port = 8765;                 // 0: a free port chosen by the system
  std::optional<std::filesystem::path> leads_file;  // discovery candidates; none: empty list
  std::optional<std::filesystem::path> cert_file;   // both given: HTTPS
  std::optional<std::filesystem::path> key_file;
  // Where e-mail messages (confirmation and reset tokens) go, one line each. Default: stdout.
  std::function<void(const std::string& line)> mailbox;
  // The longest a client may take to send one whole request (plain HTTP); a slower one is cut
  // off, so slow clients cannot hold every worker.
  std::chrono::milliseconds read_deadline{15000};
};

inline constexpr int kDefaultPort = 8765;

// Thrown for options or files the service cannot start with; the message says which.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Service {
 public:
  // Opens the data directory (making the server key on first start), loads the leads and binds
  // the listening socket. StartupError when any of that fails.
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The server's Ed25519 public key, URL-safe base64 with padding (LUMITRA_SERVER_PUBLIC_KEY).
  const std::string& public_key() const;
  int port() const;
  // "http://127.0.0.1:PORT" (brackets around an IPv6 host).
  std::string url() const;

  // Serves until stop() is called (from any thread).
  void run();
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumitra::devservice
