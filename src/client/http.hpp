#pragma once
// The HTTP transport seam. The cloud client and the public image fetch talk through an
// HttpSession; tests inject their own to reach a loopback server or a scripted transport.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/errors.hpp"

namespace lumitra {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Largest decoded body a request accepts unless it asks for another cap.
inline constexpr std::size_t kDefaultMaxHttpBody = std::size_t{32} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  // Sent as given (they replace the transport's own of the same name, User-Agent included).
  // A name or value holding CR, LF or NUL is refused before anything is sent.
  HttpHeaders headers;
  std::optional<std::string> body;  // absent: the request carries no body
  long connect_timeout_ms = 5000;
  long read_timeout_ms = 25000;  // longest silence while sending or waiting for data; 0: none
  long total_timeout_ms = 0;     // deadline for the whole exchange; 0: none
  // Decoded bytes accepted; the transfer is aborted at the first chunk past it.
  std::size_t max_body_bytes = kDefaultMaxHttpBody;
  // Offer gzip and deflate; the body is decoded and the cap counts decoded bytes.
  bool accept_compressed = false;
  // When not empty, the connection goes only to these numeric addresses (tried in order) for
  // the URL's host and port; no name is resolved and TLS is still verified against the URL's
  // host name. Such a request always uses a connection of its own, closed afterwards.
  std::vector<std::string> pinned_addresses;
  // When set, called once the final answer's status and headers are in, before any of its
  // body is read; an exception it throws ends the transfer and comes out of send() unchanged.
  std::function<void(int status, const HttpHeaders& headers)> on_headers;
};

struct HttpResponse {
  int status = 0;
  // Headers of the final answer, in order, names as the server wrote them.
  HttpHeaders headers;
  std::string body;  // decoded
  std::string primary_ip;  // address actually connected to, when the transport knows it

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// A request that could not be carried out: nothing usable came back. Callers turn it into
// their own error (the cloud client into CloudTransportError with its fixed messages).
class HttpTransportError : public OperationError {
 public:
  enum class Kind {
    InvalidRequest,  // refused before sending: bad URL, scheme, header, pinned address
    Resolve,
    Connect,
    Tls,          // handshake, certificate or host-name verification
    Timeout,      // connect time-out, longest silence or whole-transfer deadline
    BodyTooLarge, // decoded body past max_body_bytes; status() holds the answer's status
    Other,
  };
  HttpTransportError(Kind kind, const std::string& message, int status = 0)
      : OperationError(message), kind_(kind), status_(status) {}
  Kind kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }

 private:
  Kind kind_;
  int status_;
};

// Keeps connections alive between calls (unless made to do otherwise); takes no settings from
// the environment (no proxy, no stored credentials, no certificate-store override) and never
// follows redirects: a 3xx answer is returned like any other. Safe to use from several threads
// at once.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  // Transport failures raise HttpTransportError.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

}  // namespace lumitra
