#pragma once
// The HTTP transport seam. The cloud client talks through an HttpSession; tests inject their
// own to reach a loopback server or a scripted transport.

#include <string>
#include <utility>
#include <vector>

namespace lumitra {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  long connect_timeout_ms = 5000;
  long read_timeout_ms = 25000;  // longest silence while waiting for data
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Keeps connections alive between calls; takes no settings from the environment (no proxy,
// no stored credentials, no certificate-store override) and never follows redirects.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // Transport failures raise CloudTransportError.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

}  // namespace lumitra
