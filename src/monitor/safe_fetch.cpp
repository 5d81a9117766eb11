#include "monitor/safe_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "client/http.hpp"
#include "client/http_curl.hpp"
#include "core/foundation/bytes.hpp"
#include "core/foundation/handle.hpp"
#include "core/foundation/text.hpp"
#include "core/foundation/url.hpp"
#include "monitor/address_policy.hpp"

namespace lumitra {

namespace {

constexpr const char* kInvalidUrl = "Invalid URL";
constexpr const char* kNotPublicHttp = "Only public HTTP(S) URLs without credentials are permitted";
constexpr const char* kBadPort = "Non-standard network port is blocked";
constexpr const char* kInternalHost = "Internal hosts are blocked";
constexpr const char* kLookupFailed = "Hostname lookup failed";
constexpr const char* kNoAddress = "Hostname did not resolve";
constexpr const char* kNotGlobal =
    "Private, loopback, multicast, reserved or link-local address blocked";
constexpr const char* kRedirect = "Redirects are not followed";
constexpr const char* kContentType = "Unexpected content type";
constexpr const char* kTooLarge = "Image download limit exceeded";
constexpr const char* kTooManyPixels = "Image pixel count exceeds safe limit";

constexpr std::array<std::string_view, 3> kImageTypes = {"image/jpeg", "image/png", "image/webp"};
constexpr std::array<std::string_view, 3> kInternalSuffixes = {".local", ".internal", ".localhost"};

std::mutex g_hooks_mutex;
std::shared_ptr<const SafeFetchTestHooks> g_hooks;

std::shared_ptr<const SafeFetchTestHooks> test_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string without_trailing_dots(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

bool internal_host(const std::string& host) {
  std::string name = without_trailing_dots(host);
  return std::any_of(kInternalSuffixes.begin(), kInternalSuffixes.end(),
                     [&](std::string_view suffix) { return ends_with(name, suffix); });
}

// Characters a host name may hold (after lower-casing); non-ASCII bytes belong to
// internationalised names. Anything else ("%", sub-delimiters) names no host.
bool host_name_chars(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c >= 0x80;
  });
}

// The ASCII (punycode) form of an internationalised host name, as a name server is asked for
// it; nothing when the name is not a valid one. Done here rather than left to libcurl, whose
// conversion depends on the process's locale.
std::optional<std::string> ascii_host_name(const std::string& host) {
  for (int mode : {IDN2_NONTRANSITIONAL, IDN2_TRANSITIONAL}) {
    std::uint8_t* raw = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(host.c_str()), &raw,
                            IDN2_NFC_INPUT | mode | IDN2_USE_STD3_ASCII_RULES);
    Handle<char, idn2_free> owned(reinterpret_cast<char*>(raw));
    if (rc == IDN2_OK && owned) return ascii_lower(owned.get());
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// The authority ends at the first "/", "?" or "#"; a user part, a backslash or stray brackets
// in it refuse the URL, since parsers disagree about where such a host ends.
PublicUrlSplit _split_public_url(std::string_view url) {
  const UrlSplit split = split_url_text(url);
  if (!split.scheme) throw UnsafeURL(kNotPublicHttp);
  PublicUrlSplit out;
  out.scheme = ascii_lower(*split.scheme);
  if (out.scheme != "http" && out.scheme != "https") throw UnsafeURL(kNotPublicHttp);
  if (!split.authority) throw UnsafeURL(kNotPublicHttp);  // no authority, no host
  if (split.authority->find_first_of("@\\") != std::string_view::npos) {
    throw UnsafeURL(kNotPublicHttp);
  }
  if (split.bad_brackets) throw UnsafeURL(kNotPublicHttp);
  if (split.host.find_first_of("[]") != std::string_view::npos ||
      (split.port && split.port->find_first_of("[]") != std::string_view::npos)) {
    throw UnsafeURL(kNotPublicHttp);
  }
  if (split.host.empty()) throw UnsafeURL(kNotPublicHttp);
  out.host = ascii_lower(split.host);
  out.bracketed = split.bracketed;
  out.host_offset = split.host_offset;
  if (split.port) out.port_text = std::string(*split.port);
  return out;
}

}  // namespace detail

namespace {

// The URL's port, or nothing when it has none (an empty port counts as none).
std::optional<int> parse_port(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  long value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9' || value > 65535) {
      throw InvalidInput("Port must be a number from 0 to 65535");
    }
    value = value * 10 + (c - '0');
  }
  if (value > 65535) throw InvalidInput("Port must be a number from 0 to 65535");
  return static_cast<int>(value);
}

// The host, scheme and port libcurl will connect with, from its own reading of the URL, so
// that the name looked up and judged here is the name the transfer uses.
struct CurlView {
  std::string scheme;
  std::string host;  // ASCII (internationalised names as punycode), lower case, no brackets
  int port = 0;
  bool has_user = false;
};

std::optional<CurlView> curl_view(const std::string& url) {
  const std::optional<CurlUrlParts> parts = read_url_as_curl(url).parts;
  if (!parts) return std::nullopt;
  const std::string& port = parts->port;
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  CurlView view;
  view.scheme = ascii_lower(parts->scheme);
  view.host = ascii_lower(parts->host);
  if (view.host.size() >= 2 && view.host.front() == '[' && view.host.back() == ']') {
    view.host = view.host.substr(1, view.host.size() - 2);
  }
  view.port = std::stoi(port);
  view.has_user = parts->has_user;
  return view;
}

bool numeric_address(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

// The system resolver, for stream connections on `port`; nullopt when the lookup fails.
std::optional<std::vector<std::string>> system_resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw) != 0) {
    return std::nullopt;
  }
  Handle<addrinfo, ::freeaddrinfo> result(raw);
  std::vector<std::string> addresses;
  for (const addrinfo* ai = result.get(); ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* where = nullptr;
    if (ai->ai_family == AF_INET) {
      where = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      where = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      // An address of another family can be neither judged nor pinned.
      addresses.emplace_back("?");
      continue;
    }
    ::inet_ntop(ai->ai_family, where, text, sizeof text);
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  return addresses;
}

// Redirect, status and content type, judged as soon as the answer's headers are in.
void check_answer(int status, const HttpHeaders& headers) {
  // Every value of a header, joined by ", " as repeated headers are read; nothing when absent.
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> joined;
    for (const auto& [key, value] : headers) {
      if (ascii_lower(key) != name) continue;
      joined = joined ? *joined + ", " + value : value;
    }
    return joined;
  };
  bool redirect_status =
      status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  if (redirect_status && header("location")) throw UnsafeURL(kRedirect);
  if (status >= 400) throw HttpStatusError(status);
  // Two types in repeated headers make no accepted type.
  std::string type = detail::_media_type(header("content-type").value_or(""));
  if (std::find(kImageTypes.begin(), kImageTypes.end(), type) == kImageTypes.end()) {
    throw UnsafeURL(kContentType);
  }
}

}  // namespace

void SafeFetchSeam::install(SafeFetchTestHooks hooks) {
  auto installed = std::make_shared<const SafeFetchTestHooks>(std::move(hooks));
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(installed);
}

void SafeFetchSeam::remove() {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = nullptr;
}

namespace detail {

std::string _media_type(std::string_view content_type) {
  std::string lower = ascii_lower(content_type);
  return strip_whitespace(std::string_view(lower).substr(0, lower.find(';')));
}

PublicUrl _check_public_url(std::string_view url) {
  // White space and control characters make no usable URL: parsers drop or keep them
  // differently.
  bool control = std::any_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
  });
  if (control || code_point_count(url) > safe_fetch::MAX_URL_CHARS) throw UnsafeURL(kInvalidUrl);

  const PublicUrlSplit split = _split_public_url(url);
  std::optional<int> port = parse_port(split.port_text);
  if (port && *port != 80 && *port != 443) throw UnsafeURL(kBadPort);
  if (internal_host(split.host)) throw UnsafeURL(kInternalHost);

  PublicUrl out;
  out.scheme = split.scheme;
  out.port = port ? *port : (split.scheme == "https" ? 443 : 80);

  // An internationalised name is looked up and connected to in its ASCII form.
  out.url = std::string(url);
  if (split.bracketed && split.host.find('%') != std::string::npos) {
    throw UnsafeURL(kNotGlobal);  // a zone identifier names a local network link
  }
  if (!split.bracketed && !host_name_chars(split.host)) throw UnsafeURL(kLookupFailed);
  bool ascii = std::all_of(split.host.begin(), split.host.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string ascii_host = split.host;
  if (!ascii) {
    auto converted = ascii_host_name(split.host);
    if (!converted || !host_name_chars(*converted)) throw UnsafeURL(kLookupFailed);
    if (internal_host(*converted)) throw UnsafeURL(kInternalHost);
    ascii_host = *converted;
    out.url.replace(split.host_offset, split.host.size(), ascii_host);
  }

  // The connection's own reading of the URL must agree with this one. The name it connects
  // with (numeric forms such as 0x7f.1 or 2130706433 normalised) is the one looked up.
  std::optional<CurlView> view = curl_view(out.url);
  if (!view) throw UnsafeURL(kLookupFailed);
  if (view->scheme != out.scheme || view->port != out.port || view->has_user) {
    throw UnsafeURL(kNotPublicHttp);
  }
  if (view->host != ascii_host && !numeric_address(view->host)) throw UnsafeURL(kLookupFailed);
  out.host = split.bracketed ? view->host : without_trailing_dots(view->host);
  if (out.host.empty()) throw UnsafeURL(kLookupFailed);

  auto hooks = test_hooks();
  std::optional<std::vector<std::string>> addresses =
      hooks && hooks->resolve ? hooks->resolve(out.host, out.port)
                              : system_resolve(out.host, out.port);
  if (!addresses) throw UnsafeURL(kLookupFailed);
  if (addresses->empty()) throw UnsafeURL(kNoAddress);
  for (const std::string& address : *addresses) {
    if (!is_globally_routable(address)) throw UnsafeURL(kNotGlobal);
  }
  out.addresses = std::move(*addresses);
  return out;
}

}  // namespace detail

std::string validate_public_url(std::string_view url) {
  detail::_check_public_url(url);
  return std::string(url);
}

RgbImage fetch_public_image(std::string_view url) {
  detail::PublicUrl checked = detail::_check_public_url(url);
  auto hooks = test_hooks();

  // A session of its own, closed at the end: no connection, cookie or name is shared with
  // another fetch or with the cloud client.
  CurlSessionOptions options;
  options.keep_alive = false;
  options.user_agent = std::string(safe_fetch::USER_AGENT);
  CurlSession session(options);
  if (hooks && hooks->prepare_session) hooks->prepare_session(session);

  HttpRequest request;
  request.method = "GET";
  request.url = checked.url;
  request.headers = {{"User-Agent", std::string(safe_fetch::USER_AGENT)},
                     {"Accept", std::string(safe_fetch::ACCEPT)}};
  request.connect_timeout_ms = hooks ? hooks->connect_timeout_ms : safe_fetch::CONNECT_TIMEOUT_MS;
  request.read_timeout_ms = hooks ? hooks->read_timeout_ms : safe_fetch::READ_TIMEOUT_MS;
  request.total_timeout_ms = hooks ? hooks->deadline_ms : safe_fetch::DEADLINE_MS;
  request.max_body_bytes = safe_fetch::MAX_BYTES;
  request.accept_compressed = true;
  request.pinned_addresses = checked.addresses;  // no second lookup between check and connect
  request.on_headers = check_answer;              // nothing of a refused answer's body is read

  HttpResponse response;
  try {
    response = session.send(request);
  } catch (const HttpTransportError& e) {
    if (e.kind() == HttpTransportError::Kind::BodyTooLarge) throw UnsafeURL(kTooLarge);
    throw;
  }
  check_answer(response.status, response.headers);

  ByteView bytes = as_bytes(response.body);
  ImageSize size = read_image_size(bytes);
  if (static_cast<std::int64_t>(size.width) * size.height > safe_fetch::MAX_PIXELS) {
    throw UnsafeURL(kTooManyPixels);
  }
  return decode_image(bytes, true);
}

}  // namespace lumitra
