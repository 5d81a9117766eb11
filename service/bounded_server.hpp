#pragma once
// The plain-HTTP server of the development service, reading every connection through a stream
// that bounds what one client can hold: a deadline for reading each whole request (so slow
// clients cannot keep the workers), and a bound on every line the library reads byte by byte
// (request line, header lines, chunk-size lines) and on all of them together in one request,
// so that no line grows without end in memory. Bodies are bounded by the handlers, after the
// library has undone their transfer and content encodings.

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace lumitra::devservice {

struct RequestLimits {
  // From the first byte of a request to its last; 15 s is far above any real client on the
  // loopback or a LAN, and below the client's 25 s of allowed silence, so a request queued
  // behind slow connections is still answered.
  std::chrono::milliseconds read_deadline{15000};
  std::size_t max_line = 16 * 1024;
  std::size_t max_line_bytes = std::size_t{1} << 20;
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(RequestLimits limits) : limits_(limits) {}

 private:
  // Replaces the library's connection loop (same keep-alive rules) to use the bounded stream.
  bool process_and_close_socket(socket_t sock) override;

  RequestLimits limits_;
};

// From a handler on a BoundedServer's connection: the connection ends after this answer, so the
// unread rest of a refused body is never read (on other servers only the header is set). The
// answer says "Connection: close", so a keep-alive client opens a new connection for its next
// request instead of sending it into a closed one.
void end_connection_after_answer(httplib::Response& res);

}  // namespace lumitra::devservice
