/*
 * Runs an HTTP/1.1 server with one accepting thread and one worker thread per connection.
 * accept_loop hands each socket to serve, which reads a request, records it and calls the handler,
 * and the handler answers through LoopbackConnection. mutex_ guards the request, socket and worker
 * lists, and handlers run without it, possibly several at once. stop sets stopping_, shuts the
 * sockets down to wake blocked threads and then joins them. make_test_certificates prepares the
 * files a TLS server is built from.
 */
#include "support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "core/foundation/text.hpp"
#include "support/support.hpp"

namespace lumitra::test {

namespace {

// Checked before each read, so the buffer can pass this by up to one read. A head still unfinished
// beyond it ends the connection without an answer.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = std::size_t{64} << 20;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> ServedRequest::header(std::string_view name) const {
  // serve stores names in lower case, so only the wanted name needs converting. With duplicates
  // the first one wins, and a header that is present but empty gives an empty string, not nullopt.
  std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return std::nullopt;
}

std::string http_answer(int status, std::string_view body, std::string_view content_type,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  // The length lets a client find the end of the answer on a connection that stays open.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

TlsFiles make_test_certificates(const std::filesystem::path& dir,
                                const std::vector<std::string>& names) {
  TlsFiles files{dir / "test-ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string openssl = "/usr/bin/openssl";
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {openssl};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = run_process(argv);
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  };
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool ip = names[i].find_first_not_of("0123456789.") == std::string::npos ||
              names[i].find(':') != std::string::npos;
    san += (i ? "," : "") + std::string(ip ? "IP:" : "DNS:") + names[i];
  }
  // The alternative names reach the certificate through this file at the signing step; the signing
  // request made below does not carry them.
  write_file(dir / "server.ext", san + "\nbasicConstraints=CA:FALSE\n"
                                       "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  // The CA has to come first, because the last command signs the server's request with its key.
  // -nodes leaves the keys unencrypted, so nothing asks for a passphrase.
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", (dir / "test-ca.key").string(), "-out", files.ca.string(), "-days", "2",
       "-subj", "/CN=Lumitra Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  // Takes the first name as the subject, so names must not be empty.
  run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       files.key.string(), "-out", (dir / "server.csr").string(), "-subj",
       "/CN=" + names.front()});
  run({"x509", "-req", "-in", (dir / "server.csr").string(), "-CA", files.ca.string(), "-CAkey",
       (dir / "test-ca.key").string(), "-CAcreateserial", "-out", files.cert.string(), "-days",
       "2", "-extfile", (dir / "server.ext").string()});
  return files;
}

// SIGPIPE is ignored for the whole process: SSL_write has no per-call flag like MSG_NOSIGNAL, and
// a peer that hangs up would otherwise kill the test program.
LoopbackHttpServer::LoopbackHttpServer(Handler handler, std::optional<TlsFiles> tls)
    : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      throw std::runtime_error("test TLS context failed");
    }
    ssl_ctx_ = ctx;
  }
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("loopback listen failed");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, when the port and TLS context are set. Clients that connect before the first
  // accept wait in the listen backlog.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Workers use the TLS context, so they must be joined before it is freed.
  stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Only the first call does the work; later ones return at once. A handler must not call this,
// since it runs on one of the worker threads joined here.
void LoopbackHttpServer::stop() {
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    // shutdown wakes a thread blocked on the socket but leaves the descriptor open; serve still
    // owns it and closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // stopping_ was set before mutex_ was taken above, so a handler in sleep_ms either sees the flag
  // or is already waiting for this signal.
  stop_cv_.notify_all();
  // Once the acceptor has ended, no new worker can be added to the list taken next.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out and joined without the lock, because serve needs it to finish;
    // joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listen_fd_);
}

std::string LoopbackHttpServer::url(std::string_view host) const {
  return std::string(ssl_ctx_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_);
}

std::vector<ServedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // Checked again under the lock stop uses to walk open_fds_: either stop finds this socket in
    // the list, or the flag is seen here and the socket is closed.
    if (stopping_) {
      ::close(fd);
      return;
    }
    int number = ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

bool LoopbackConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_.stopping_) return false;
    // Either call may send only part of the bytes, so the loop drops what was sent and goes on
    // with the rest.
    long n = ssl_ ? SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (!ssl_ && n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool LoopbackConnection::sleep_ms(int milliseconds) {
  std::unique_lock lock(server_.mutex_);
  // wait_for releases the mutex while waiting and returns the predicate's value, so the result is
  // true when the full time passed without a stop.
  return !server_.stop_cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                     [&] { return server_.stopping_.load(); });
}

void LoopbackHttpServer::serve(int fd, int number) {
  SSL* ssl = nullptr;
  bool open = true;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    // The handshake runs on the worker, so a slow client does not hold up the accepting thread.
    if (SSL_accept(ssl) != 1) open = false;  // handshake refused: close without serving
  }
  auto read_some = [&](char* buffer, std::size_t size) -> long {
    if (ssl) return SSL_read(ssl, buffer, static_cast<int>(size));
    for (;;) {
      long n = ::recv(fd, buffer, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  };
  // Holds bytes read past the current request; a second request sent along with the first is
  // served from here on the next turn.
  std::string pending;
  char buffer[16384];
  while (open && !stopping_) {
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      if (pending.size() > kMaxHead) break;
      long n = read_some(buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos) break;
    ServedRequest request;
    request.connection = number;
    std::string head = pending.substr(0, head_end);
    pending.erase(0, head_end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.rfind(' ');
    request.method = request_line.substr(0, sp1);
    // The target lies between the first and last space: "GET /a HTTP/1.1" has them at 3 and 6,
    // which leaves the two characters "/a".
    request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // A request without a Content-Length header is taken to have no body.
    std::size_t content_length = 0;
    // at points to the line break before each header. The last header has none after it, so next
    // becomes npos and the line runs to the end of the head.
    for (std::size_t at = line_end; at != std::string::npos && at < head.size();) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos
                                                                       : next - at - 2);
      // Must move on before the colon test, or a line without a colon would be read forever.
      at = next;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = ascii_lower(line.substr(0, colon));
      std::string value = strip_whitespace(line.substr(colon + 1));
      if (name == "content-length") content_length = std::stoull(value);
      request.headers.emplace_back(name, value);
    }
    if (content_length > kMaxBody) break;
    while (pending.size() < content_length) {
      long n = read_some(buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    // The peer closed in mid-body, so the request is neither recorded nor handled.
    if (pending.size() < content_length) break;
    request.body = pending.substr(0, content_length);
    pending.erase(0, content_length);
    {
      // Recorded before the handler runs, so a client that has its answer finds the request in
      // requests(). The lock ends here because sleep_ms takes the same mutex.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    LoopbackConnection connection(*this, fd, ssl);
    handler_(request, connection);
    if (connection.close_after_) break;
  }
  if (ssl) {
    // A closing alert is sent only if the handshake succeeded.
    if (open) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  std::lock_guard lock(mutex_);
  // Removing and closing under one lock keeps stop from shutting down a descriptor number the
  // system has already given to something else.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace lumitra::test
