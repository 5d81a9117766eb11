/*
 * Carries out HTTP requests through libcurl's easy interface, one blocking transfer per send()
 * call. send() checks the request, takes a curl handle from a small idle pool or makes a new one,
 * sets its options and runs it. Meanwhile curl calls back on the same thread, and the callbacks
 * gather the answer, or set a flag and abort, in a Transfer on send()'s stack. Afterwards send()
 * turns those flags, then curl's own result code, into an exception, or returns the response.
 * Threads share the pool and the test hooks under a mutex.
 */
#include "client/http_curl.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <string_view>

#include "config.hpp"
#include "core/foundation/cancellation.hpp"
#include "core/foundation/handle.hpp"
#include "core/foundation/text.hpp"

namespace lumitra {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = HttpTransportError::Kind;

// Idle connections kept per session; more threads than this at once just open new ones.
constexpr std::size_t kMaxIdleHandles = 4;

using Slist = Handle<curl_slist, curl_slist_free_all>;
using CurlUrl = Handle<CURLU, curl_url_cleanup>;
using CurlText = Handle<char, curl_free>;

// The library's built-in certificate store, read once: set explicitly on every handle so that
// nothing falls back to OpenSSL's defaults, which SSL_CERT_FILE and SSL_CERT_DIR override.
struct CaDefaults {
  std::string cainfo;
  std::string capath;
};
// Written only inside the call_once body of curl_global_setup(), which every CurlSession
// constructor runs, so send() can read it without a lock.
CaDefaults g_ca_defaults;
std::once_flag g_curl_once;

// Adds one line to a list that curl will read. curl copies the string, so a temporary is fine as
// the argument.
void slist_append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  // On failure curl leaves the old list untouched and `list` still owns it, so it is freed as the
  // exception passes.
  if (!next) throw HttpTransportError(Kind::Other, "Out of memory building request headers");
  (void)list.release();
  // Appending to a non-empty list gives back the same head, so ownership was given up first:
  // otherwise the list could be freed just as it is taken over again.
  list.reset(next);
}

// The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
// would stop before it and look for CR and LF only.
bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool same_name(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// A numeric address in its normal text form (so "::0001" and "::1" compare equal), or nothing.
std::optional<std::string> normal_address(std::string_view text) {
  std::string s(text);
  // URL hosts carry IPv6 literals in brackets, pinned addresses usually do not: "[::1]" and "::1"
  // both end up as "::1".
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return std::string(out);
  }
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    return std::string(out);
  }
  return std::nullopt;
}

// Text and port of a socket address, written by the same inet_ntop as in normal_address(), so the
// two forms can be compared as plain strings. Another address family gives an empty text, which
// matches no pinned address.
std::pair<std::string, int> sockaddr_text(const sockaddr* addr) {
  char out[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, out, sizeof out);
    return {out, ntohs(in->sin_port)};
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, out, sizeof out);
    return {out, ntohs(in6->sin6_port)};
  }
  return {"", 0};
}

// Sorts curl's result codes into the kinds callers can act on. Aborts made by the callbacks do not
// depend on this table, because send() looks at the Transfer flags first.
Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Kind::InvalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Kind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return Kind::Tls;
    default:
      return Kind::Other;
  }
}

constexpr const char* kCancelledMessage = "The transfer was cancelled";

// What one transfer collects; the callbacks see it through their user pointer.
struct Transfer {
  // Upper bound for response.body.size(); on_body keeps to it, so the difference of the two never
  // goes below zero.
  std::size_t max_body = 0;
  long read_timeout_ms = 0;
  HttpResponse response;
  // This flag and those after it record why a callback stopped the transfer. curl itself reports
  // only a general write, abort or connect error, from which the reason could not be told.
  bool too_large = false;
  bool silent_too_long = false;
  bool cancelled = false;  // the thread's CancelScope was told to stop
  bool pin_refused = false;
  // Starts when the Transfer is made, so the time spent before the first byte counts as silence
  // too.
  Clock::time_point last_activity = Clock::now();
  // Byte counts from the previous progress call; a difference from these is what on_progress takes
  // as activity.
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  std::vector<std::string> pinned;  // normal text forms; empty: any address
  // Own reference to the hooks, so replacing them in the session does not affect a transfer that
  // is already running.
  std::shared_ptr<const CurlTestHooks> hooks;
  // Points into the caller's request, which outlives the blocking send(). It is set even when the
  // function is empty, hence the two tests in on_header.
  const std::function<void(int, const HttpHeaders&)>* on_headers = nullptr;
  int answer_status = 0;       // of the answer whose headers are being read
  bool headers_done = false;   // its header block has ended (the hook has run)
  // Holds what the hook threw, since an exception must not travel through curl's C frames; send()
  // rethrows it once curl has returned.
  std::exception_ptr hook_error;
};

// Receives body bytes, already decoded when compression was asked for. A chunk is taken whole or
// not at all: with a cap of 10 and 8 bytes held, a chunk of 2 fits, while one of 3 stops the
// transfer and leaves the 8 as they are.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_activity = Clock::now();
  // Written as a subtraction because adding n to the size held could overflow with a very large
  // cap.
  if (n > t->max_body - t->response.body.size()) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// Gets one complete header line per call, status lines and the blank line at the end of a block
// included. A status line starts a new answer, so after "HTTP/1.1 103" and then "HTTP/1.1 200"
// only the second answer's headers remain. Trailer fields arrive here as well and are appended to
// the same list.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->last_activity = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->response.headers.clear();  // a new answer (after an interim 1xx)
    std::size_t space = line.find(' ');
    t->answer_status = 0;
    t->headers_done = false;
    // Reads the digits after the first space: "HTTP/1.1 200 OK" gives 2, 20, 200 and stops at the
    // next space. The limit of 1000 keeps a long run of digits from overflowing the int, and a
    // line without a space leaves the status at 0.
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9' && t->answer_status < 1000; ++i) {
      t->answer_status = t->answer_status * 10 + (line[i] - '0');
    }
  } else if (line.empty()) {
    // End of a header block: an interim answer's, the final answer's, or the trailers'.
    if (t->on_headers && *t->on_headers && !t->headers_done && t->answer_status >= 200) {
      // Set before the call, so a blank line after trailers cannot run the hook a second time for
      // the same answer.
      t->headers_done = true;
      try {
        (*t->on_headers)(t->answer_status, t->response.headers);
      } catch (...) {
        t->hook_error = std::current_exception();
        return 0;  // aborts the transfer before any body is read
      }
    }
  } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    // A line starting with a blank continues the previous value: "a: b" followed by "  c" becomes
    // "b c". With no header before it, the line is dropped.
    if (!t->response.headers.empty()) {
      t->response.headers.back().second += " " + strip_whitespace(line);
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                     strip_whitespace(line.substr(colon + 1)));
  }
  // Anything other than the full count makes curl abort, so lines that were ignored are reported
  // as consumed too.
  return n;
}

// curl calls this regularly during the transfer, also when no data moves, which makes it the place
// to notice cancellation and silence. The unnamed parameters are the expected totals, which are
// not needed here. A non-zero result aborts.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (cancel_requested()) {
    t->cancelled = true;
    return 1;  // aborts the transfer
  }
  auto now = Clock::now();
  // Comparing counters also catches upload progress, which reaches neither on_body nor on_header;
  // without it a long upload would look silent.
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  if (t->read_timeout_ms > 0 &&
      now - t->last_activity > std::chrono::milliseconds(t->read_timeout_ms)) {
    t->silent_too_long = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// curl asks for a socket each time it tries an address, so the pinned-address check is made on the
// address really about to be used, whatever name resolution produced.
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto [ip, port] = sockaddr_text(&address->addr);
  if (!t->pinned.empty() &&
      std::find(t->pinned.begin(), t->pinned.end(), ip) == t->pinned.end()) {
    t->pin_refused = true;  // never connect anywhere but the pinned addresses
    return CURL_SOCKET_BAD;
  }
  // Comes after the pin check, so tests exercise that check with the real address. Rewriting
  // `address` redirects the connection, because curl connects to what it holds on return; the
  // family must change with it, since the socket below is created from it.
  if (t->hooks && t->hooks->loopback_port) {
    if (t->hooks->connect_observer) t->hooks->connect_observer(ip, port);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_port = htons(*t->hooks->loopback_port);
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->family = AF_INET;
    address->addrlen = sizeof loopback;
    std::memcpy(&address->addr, &loopback, sizeof loopback);
  }
  // Close-on-exec keeps the socket from being inherited by programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The parts of a URL that send() needs for pinning, with scheme and host in lower case.
struct Url {
  std::string scheme;
  std::string host;  // as curl looks it up: IDN as punycode, IPv6 in brackets
  long port = 0;
};

Url parse_url(const std::string& text) {
  const CurlUrlReading reading = read_url_as_curl(text);
  // Checked first because the parts are missing in this case too, and lack of memory must not be
  // reported as a bad URL.
  if (reading.out_of_memory) throw HttpTransportError(Kind::Other, "Out of memory parsing the URL");
  if (!reading.parts) throw HttpTransportError(Kind::InvalidRequest, "Malformed URL");
  Url out;
  out.scheme = ascii_lower(reading.parts->scheme);
  if (out.scheme != "http" && out.scheme != "https") {
    throw HttpTransportError(Kind::InvalidRequest, "Only http and https URLs are fetched");
  }
  out.host = ascii_lower(reading.parts->host);
  out.port = std::stol(reading.parts->port);
  return out;
}

// libcurl opens the file named by SSLKEYLOGFILE when it starts and then has OpenSSL write the
// secrets of every TLS connection to it: anyone who can set the environment could read all
// traffic with the service. Unsetting the variable later would not help, so the logging callback
// is taken off each connection's TLS context, after libcurl has set it up and before the
// handshake.
CURLcode without_key_logging(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ssl_ctx), nullptr);
  return CURLE_OK;
}

// curl_easy_setopt is variadic and cannot convert its argument, so T must be exactly the type the
// option expects: 1L and not 1, curl_off_t for the LARGE options, a typed null pointer and not a
// bare nullptr.
template <typename T>
void set(CURL* curl, CURLoption option, T value) {
  if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
    throw HttpTransportError(Kind::Other, "libcurl refused a transfer option");
  }
}

}  // namespace

// One curl easy handle together with its live connections. The qualified name is needed because
// Handle alone means this struct here.
struct CurlSession::Handle {
  lumitra::Handle<CURL, curl_easy_cleanup> curl;
};

void curl_global_setup() {
  // If the body throws, call_once leaves the flag unset, so the next caller tries again instead of
  // going on with a half-made setup.
  std::call_once(g_curl_once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw HttpTransportError(Kind::Other, "libcurl could not be initialised");
    }
    // Every TLS context is handed to without_key_logging as an OpenSSL one.
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    if (!version || !version->ssl_version ||
        std::string_view(version->ssl_version).rfind("OpenSSL/", 0) != 0) {
      throw HttpTransportError(Kind::Other, "libcurl is not built with OpenSSL");
    }
    // A throwaway handle, used only to ask for the built-in certificate paths. The strings are
    // copied before it is cleaned up.
    CURL* probe = curl_easy_init();
    if (!probe) throw HttpTransportError(Kind::Other, "libcurl could not be initialised");
    char* cainfo = nullptr;
    char* capath = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &cainfo) == CURLE_OK && cainfo) {
      g_ca_defaults.cainfo = cainfo;
    }
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &capath) == CURLE_OK && capath) {
      g_ca_defaults.capath = capath;
    }
    curl_easy_cleanup(probe);
  });
}

CurlUrlReading read_url_as_curl(const std::string& url) {
  curl_global_setup();
  CurlUrlReading reading;
  CurlUrl handle(curl_url());
  if (!handle) {
    reading.out_of_memory = true;
    return reading;
  }
  // With no flags set, curl does not guess a scheme: "example.com/x" is refused here and comes
  // back without parts.
  if (curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return reading;
  // Fetches one component; curl allocates the text, and `owned` frees it after the copy is made. A
  // component the URL does not have gives nullopt.
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    CurlText owned(raw);
    return std::string(raw);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, CURLU_PUNYCODE);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return reading;
  reading.parts = CurlUrlParts{std::move(*scheme), std::move(*host), std::move(*port),
                               part(CURLUPART_USER, 0).has_value() ||
                                   part(CURLUPART_PASSWORD, 0).has_value()};
  return reading;
}

CurlSession::CurlSession(CurlSessionOptions options) : options_(std::move(options)) {
  curl_global_setup();
  // Filled in once here, so send() can use the option as it stands.
  if (options_.user_agent.empty()) options_.user_agent = "Lumitra/" + std::string(APP_VERSION);
}

CurlSession::~CurlSession() = default;

void CurlSession::set_test_hooks(CurlTestHooks hooks) {
  std::lock_guard lock(mutex_);
  // Swaps in a new immutable object instead of changing the old one, which running requests may
  // still be reading without the lock.
  hooks_ = std::make_shared<const CurlTestHooks>(std::move(hooks));
}

// Takes the most recently returned handle, whose connections are the likeliest to be still open. A
// fresh request skips the pool, and a new handle is created outside the lock.
std::unique_ptr<CurlSession::Handle> CurlSession::acquire(bool fresh) {
  if (!fresh) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  auto handle = std::make_unique<Handle>();
  handle->curl.reset(curl_easy_init());
  if (!handle->curl) throw HttpTransportError(Kind::Other, "libcurl could not create a handle");
  return handle;
}

void CurlSession::release(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mutex_);
  // With the pool full, the handle is destroyed instead, and its connections close with it.
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

HttpResponse CurlSession::send(const HttpRequest& request) {
  // Everything that can be refused is refused before a connection is opened.
  Url url = parse_url(request.url);
  // The method goes into the request line as written, so a space or line break in it would change
  // what the server reads.
  if (has_line_break(request.method) || request.method.empty() ||
      request.method.find(' ') != std::string::npos) {
    throw HttpTransportError(Kind::InvalidRequest, "Invalid request method");
  }
  for (const auto& [name, value] : request.headers) {
    // A colon inside a name would move the point where the server splits name from value.
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      throw HttpTransportError(Kind::InvalidRequest, "Invalid request header");
    }
  }
  Transfer transfer;
  transfer.max_body = request.max_body_bytes;
  transfer.read_timeout_ms = request.read_timeout_ms;
  transfer.on_headers = &request.on_headers;
  {
    std::lock_guard lock(mutex_);
    transfer.hooks = hooks_;
  }
  std::string resolve_entry;
  if (!request.pinned_addresses.empty()) {
    for (const auto& address : request.pinned_addresses) {
      auto normal = normal_address(address);
      if (!normal) throw HttpTransportError(Kind::InvalidRequest, "Pinned address is not numeric");
      transfer.pinned.push_back(*normal);
    }
    // Both sides are in normal form, so the URL host "[::0001]" matches the pinned address "::1".
    if (auto literal = normal_address(url.host)) {
      // No name to resolve: the URL's own address must be one of the pinned ones.
      if (std::find(transfer.pinned.begin(), transfer.pinned.end(), *literal) ==
          transfer.pinned.end()) {
        throw HttpTransportError(Kind::InvalidRequest, "URL address is not a pinned address");
      }
    } else {
      resolve_entry = url.host + ":" + std::to_string(url.port) + ":";
      for (std::size_t i = 0; i < transfer.pinned.size(); ++i) {
        const std::string& a = transfer.pinned[i];
        if (i) resolve_entry += ",";
        resolve_entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
      }
    }
  }

  // A pinned request never shares a connection (or a name cache) with another request.
  bool fresh = !options_.keep_alive || !request.pinned_addresses.empty();
  std::unique_ptr<Handle> handle = acquire(fresh);
  CURL* curl = handle->curl.get();
  // The options left by the previous request point at its Transfer and error buffer, which no
  // longer exist, so the reset must come before any other use of the handle.
  curl_easy_reset(curl);  // keeps live connections, forgets every option

  char error[CURL_ERROR_SIZE] = {};
  Slist headers;
  Slist resolve;
  bool has_content_type = false;
  bool has_user_agent = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || same_name(name, "Content-Type");
    has_user_agent = has_user_agent || same_name(name, "User-Agent");
    // "Name;" is curl's way of sending a header with an empty value.
    slist_append(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  slist_append(headers, "Expect:");  // no 100-continue round trip for larger bodies
  if (!has_content_type) slist_append(headers, "Content-Type:");  // no form-encoding default

  set(curl, CURLOPT_ERRORBUFFER, error);
  set(curl, CURLOPT_URL, request.url.c_str());
  set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  set(curl, CURLOPT_NOSIGNAL, 1L);
  // Nothing from the environment: no proxy variables, no .netrc.
  set(curl, CURLOPT_PROXY, "");
  set(curl, CURLOPT_NOPROXY, "*");
  set(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  set(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Certificates and host names verified against the system store (or a test's own CA).
  set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  set(curl, CURLOPT_SSL_CTX_FUNCTION, &without_key_logging);
  // A test's CA file replaces the store entirely, directory included. Otherwise both built-in
  // paths are set, null where there is none, and the platform's native store is used only when
  // curl has neither.
  if (transfer.hooks && !transfer.hooks->ca_file.empty()) {
    set(curl, CURLOPT_CAINFO, transfer.hooks->ca_file.c_str());
    set(curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else if (!g_ca_defaults.cainfo.empty() || !g_ca_defaults.capath.empty()) {
    set(curl, CURLOPT_CAINFO,
        g_ca_defaults.cainfo.empty() ? nullptr : g_ca_defaults.cainfo.c_str());
    set(curl, CURLOPT_CAPATH,
        g_ca_defaults.capath.empty() ? nullptr : g_ca_defaults.capath.c_str());
  } else {
    set(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  }
  set(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  // Left unset for 0, as curl has no overall limit by default.
  if (request.total_timeout_ms > 0) set(curl, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
  set(curl, CURLOPT_NOPROGRESS, 0L);
  set(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(curl, CURLOPT_XFERINFODATA, &transfer);
  set(curl, CURLOPT_WRITEFUNCTION, &on_body);
  set(curl, CURLOPT_WRITEDATA, &transfer);
  set(curl, CURLOPT_HEADERFUNCTION, &on_header);
  set(curl, CURLOPT_HEADERDATA, &transfer);
  set(curl, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  set(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  if (request.accept_compressed) {
    set(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    set(curl, CURLOPT_HTTP_CONTENT_DECODING, 1L);
  }
  if (!has_user_agent) set(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
  set(curl, CURLOPT_HTTPHEADER, headers.get());
  if (!resolve_entry.empty()) {
    // Puts the entry in the handle's name cache before the transfer, so curl finds the host there
    // and makes no lookup.
    slist_append(resolve, resolve_entry);
    set(curl, CURLOPT_RESOLVE, resolve.get());
  }
  if (fresh) {
    set(curl, CURLOPT_FRESH_CONNECT, 1L);
    set(curl, CURLOPT_FORBID_REUSE, 1L);
  }

  // GET and HEAD without a body have their own options. Everything else is built from curl's POST
  // or default GET form, with the method name replaced where needed: PUT with a body is a POST
  // renamed, DELETE without one a GET renamed.
  const std::string& method = request.method;
  if (method == "GET" && !request.body) {
    set(curl, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !request.body) {
    set(curl, CURLOPT_NOBODY, 1L);
  } else {
    // The size is given explicitly, so NUL bytes in the body are sent too. curl does not copy the
    // data; it stays valid because the request outlives the transfer. A POST without a body is
    // sent with length 0.
    if (request.body) {
      set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      set(curl, CURLOPT_POSTFIELDS, request.body->data());
    } else if (method == "POST") {
      set(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      set(curl, CURLOPT_POSTFIELDS, "");
    }
    if (method != "POST") set(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // on_progress runs only once the transfer has started; this keeps an already cancelled thread
  // from opening a connection.
  if (cancel_requested()) throw HttpTransportError(Kind::Other, kCancelledMessage);
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  char* primary_ip = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &primary_ip) == CURLE_OK && primary_ip) {
    // Copied before the handle goes back to the pool, where another thread may reset it and
    // invalidate curl's string.
    transfer.response.primary_ip = primary_ip;
  }
  // Only handles whose transfer succeeded are reused; after a failure the handle and its
  // connections are destroyed at the end of send().
  if (!fresh && code == CURLE_OK) release(std::move(handle));

  // The recorded reasons come before curl's code: a body past the cap, for example, shows up there
  // only as a write error and would be reported as Kind::Other.
  if (transfer.hook_error) std::rethrow_exception(transfer.hook_error);
  if (transfer.too_large) {
    throw HttpTransportError(Kind::BodyTooLarge,
                             "Answer larger than " + std::to_string(request.max_body_bytes) +
                                 " bytes",
                             static_cast<int>(status));
  }
  if (transfer.cancelled) throw HttpTransportError(Kind::Other, kCancelledMessage);
  if (transfer.silent_too_long) {
    throw HttpTransportError(Kind::Timeout, "No data for " +
                                                std::to_string(request.read_timeout_ms) + " ms");
  }
  if (transfer.pin_refused) {
    throw HttpTransportError(Kind::Connect, "Connection to an address that was not pinned refused");
  }
  if (code != CURLE_OK) {
    // curl's buffer describes the failure in more detail but may stay empty; the generic text for
    // the code then stands in.
    std::string message = error[0] ? std::string(error) : curl_easy_strerror(code);
    throw HttpTransportError(kind_of(code), message);
  }
  transfer.response.status = static_cast<int>(status);
  // The explicit move is needed because a member of a local object is not moved from automatically
  // on return.
  return std::move(transfer.response);
}

}  // namespace lumitra
