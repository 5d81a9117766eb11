/*
 * Serves one accepted connection on its worker thread, with limits on how long a request may take
 * to read and how long its lines may be. The server wraps the socket in a stream, waits for a
 * request, resets the per-request limits and hands the stream to the HTTP library, then repeats
 * until a request fails, the count runs out or either side ends the connection. A thread-local
 * pointer to that stream lets code running inside a request ask for the connection to end after
 * its answer.
 */
#include "bounded_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumitra::devservice {
namespace {

using Clock = std::chrono::steady_clock;

// Returns above 0 when ready, 0 on timeout and below 0 on error. A negative timeout is raised to 0
// because poll would take it as waiting forever.
int poll_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, std::max(timeout_ms, 0));
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

// For a family other than IPv4 or IPv6, `ip` becomes empty and `port` keeps its old value.
void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(int sock, const RequestLimits& limits, std::chrono::milliseconds read_timeout,
                std::chrono::milliseconds write_timeout)
      : sock_(sock), limits_(limits), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // Waits for the first byte of the next request (or bytes already read past the last one).
  // False when the wait ends without one or the server stops.
  bool wait_for_request(std::chrono::seconds keep_alive, const std::atomic<socket_t>& server) {
    // Bytes of a pipelined request may already sit in the buffer, where poll on the socket cannot
    // see them.
    if (offset_ < filled_) return true;
    const auto until = Clock::now() + keep_alive;
    while (server != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      // In short slices, so that stopping the server does not wait for idle connections.
      const int ready = poll_for(sock_, POLLIN, static_cast<int>(std::min<long>(left.count(), 100)));
      if (ready != 0) return ready > 0;
    }
    return false;
  }

  void begin_request() {
    // Set once per request and not moved by arriving bytes, so a client sending one byte at a time
    // gains no extra time. Buffered bytes are kept, as they belong to this request.
    deadline_ = Clock::now() + limits_.read_deadline;
    line_run_ = 0;
    line_bytes_ = 0;
  }
  bool ended() const { return ended_; }
  void end_after_answer() { ended_ = true; }

  bool is_readable() const override {
    return offset_ < filled_ || poll_for(sock_, POLLIN, read_wait_ms()) > 0;
  }
  bool is_writable() const override {
    return poll_for(sock_, POLLOUT, static_cast<int>(write_timeout_.count())) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    // Only a failed stream refuses reads here. One ended by end_after_answer can still read the
    // rest of its request.
    if (ended_ && failed_) return -1;
    if (size == 0) return 0;
    if (offset_ == filled_) {
      // Past the deadline or silent for the read timeout: the request is given up.
      if (poll_for(sock_, POLLIN, read_wait_ms()) <= 0) return fail();
      ssize_t got;
      do {
        got = ::recv(sock_, buffer_, sizeof buffer_, 0);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        ended_ = true;
        return got;
      }
      offset_ = 0;
      filled_ = static_cast<std::size_t>(got);
    }
    const std::size_t n = std::min(size, filled_ - offset_);
    std::memcpy(ptr, buffer_ + offset_, n);
    offset_ += n;
    // The library reads lines one byte at a time and its bodies in blocks.
    if (size == 1) {
      // With max_line 8, a ninth byte without a newline fails the request. line_bytes_ also counts
      // newlines and is not reset between lines, so it bounds many short lines together.
      line_run_ = ptr[0] == '\n' ? 0 : line_run_ + 1;
      if (line_run_ > limits_.max_line || ++line_bytes_ > limits_.max_line_bytes) return fail();
    } else {
      line_run_ = 0;
    }
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t sent;
    do {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
      // which by default ends the process. The count sent may be less than `size`.
      sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) ended_ = true;
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_text(address, ip, port);
    }
  }
  socket_t socket() const override { return sock_; }

 private:
  int read_wait_ms() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    // The shorter limit wins: with 300 ms to the deadline and a 5000 ms read timeout, the wait is
    // 300 ms.
    return static_cast<int>(std::max<long>(0, std::min(left.count(), read_timeout_.count())));
  }
  ssize_t fail() {
    failed_ = ended_ = true;
    return -1;
  }

  int sock_;
  // Held by reference, so the limits must outlive the stream.
  const RequestLimits& limits_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  Clock::time_point deadline_ = Clock::now();
  std::size_t line_run_ = 0;
  std::size_t line_bytes_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  char buffer_[4096];
  std::size_t offset_ = 0;
  std::size_t filled_ = 0;
};

// The stream of the connection this worker thread is serving, while it serves one.
thread_local BoundedStream* t_current = nullptr;

}  // namespace

void end_connection_after_answer(httplib::Response& res) {
  if (!res.has_header("Connection")) res.set_header("Connection", "close");
  // Works only on the thread serving the request; elsewhere t_current is null and just the header
  // is set.
  if (t_current) t_current->end_after_answer();
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  bool served = false;
  {
    BoundedStream stream(
        sock, limits_,
        std::chrono::seconds(read_timeout_sec_) +
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::microseconds(read_timeout_usec_)),
        std::chrono::seconds(write_timeout_sec_) +
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::microseconds(write_timeout_usec_)));
    t_current = &stream;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!stream.wait_for_request(std::chrono::seconds(keep_alive_timeout_sec_), svr_sock_)) break;
      stream.begin_request();
      bool closed_by_client = false;
      // `left == 1` tells the library that this is the last request allowed, so it can close the
      // connection with that answer.
      served = process_request(stream, left == 1, closed_by_client, nullptr);
      if (!served || closed_by_client || stream.ended()) break;
    }
    // Cleared before the stream leaves scope, or the pointer would dangle into the thread's next
    // connection.
    t_current = nullptr;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace lumitra::devservice
