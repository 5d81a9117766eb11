#pragma once
// The public image fetch. Candidate image URLs come from outside and may point anywhere, so a
// candidate is fetched only when it is a small public image: HTTP(S) on a standard port, no
// credentials, no internal host, every address of the host globally routable, the connection
// pinned to an address that was judged, no redirect, one of three image types, a bounded body
// and pixel count. Nothing fetched is written to disk.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.hpp"
#include "core/media/image.hpp"

namespace lumitra {

class CurlSession;

namespace safe_fetch {

inline constexpr std::size_t MAX_BYTES = 12582912;       // decoded body, bytes
inline constexpr std::int64_t MAX_PIXELS = 40'000'000;   // width x height
inline constexpr std::size_t MAX_URL_CHARS = 2048;
inline constexpr long CONNECT_TIMEOUT_MS = 4000;
inline constexpr long READ_TIMEOUT_MS = 10000;  // each wait for data
// The read time-out bounds only each wait, so a server sending a byte every few seconds could
// otherwise hold one fetch for months: the whole fetch ends after this.
inline constexpr long DEADLINE_MS = 60000;
inline constexpr std::string_view USER_AGENT = "LumitraPublicMatch/1.0";
inline constexpr std::string_view ACCEPT = "image/jpeg,image/png,image/webp";

}  // namespace safe_fetch

// An image server answered with a status of 400 or above.
class HttpStatusError : public OperationError {
 public:
  explicit HttpStatusError(int status)
      : OperationError("Image server answered HTTP " + std::to_string(status)), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Returns `url` unchanged when it passes every URL and address check (the host is looked up
// and every address it resolves to is judged); otherwise UnsafeURL with the reason, or
// InvalidInput for a port that is not a number from 0 to 65535.
std::string validate_public_url(std::string_view url);

// Fetches and decodes one public image (EXIF orientation applied, 8-bit RGB) through its own
// HTTP session, connecting only to an address validate_public_url accepted. Failures: UnsafeURL
// for every refusal, HttpStatusError, HttpTransportError (connection, TLS, time-outs),
// InvalidInput from the image library for bytes it cannot decode.
RgbImage fetch_public_image(std::string_view url);

// What tests put in place of the fetch's name lookup and connection, so that candidates can be
// served from loopback while every check still runs. Set only through SafeFetchTesting, which
// exists only in the tests.
struct SafeFetchTestHooks {
  // The numeric addresses `host` resolves to on `port`; nullopt when the lookup fails.
  std::function<std::optional<std::vector<std::string>>(const std::string& host, int port)>
      resolve;
  // Runs on each fetch's new session before it is used.
  std::function<void(CurlSession&)> prepare_session;
  long connect_timeout_ms = safe_fetch::CONNECT_TIMEOUT_MS;
  long read_timeout_ms = safe_fetch::READ_TIMEOUT_MS;
  long deadline_ms = safe_fetch::DEADLINE_MS;
};

class SafeFetchSeam {
 private:
  friend class SafeFetchTesting;
  // Sets the hooks for every later fetch in the process, or removes them again.
  static void install(SafeFetchTestHooks hooks);
  static void remove();
};

namespace detail {

// The URL as the fetch reads it, before any check other than the splitting itself.
struct PublicUrlSplit {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal without its brackets
  bool bracketed = false;
  std::size_t host_offset = 0;           // where the host's text starts in the URL
  std::optional<std::string> port_text;  // present when the authority has a ":"
};
// UnsafeURL for a URL that is not http(s) with a host, or whose host's end is unclear.
PublicUrlSplit _split_public_url(std::string_view url);

// A URL that passed the checks: what the connection will use.
struct PublicUrl {
  std::string url;                     // as given, an internationalised host in ASCII form
  std::string scheme;                  // "http" or "https"
  std::string host;                    // the name looked up (ASCII, lower case, no brackets)
  int port = 0;                        // the URL's port or the scheme's default
  std::vector<std::string> addresses;  // every address it resolved to, all global
};
PublicUrl _check_public_url(std::string_view url);

// The media type of a Content-Type value: lower case, cut at the first ";", trimmed.
std::string _media_type(std::string_view content_type);

}  // namespace detail

}  // namespace lumitra
