// The one URL splitter against the readers it replaced: the cloud endpoint's split_url, the
// public-image guard's own splitter, and the two direct readings through libcurl. The old
// versions are kept here as they were, and every answer (parts, or refusal and its message)
// must be the same over generated URLs and the public-URL fuzz corpus.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/cloud.hpp"
#include "client/http_curl.hpp"
#include "core/foundation/errors.hpp"
#include "core/foundation/text.hpp"
#include "core/foundation/url.hpp"
#include "monitor/safe_fetch.hpp"

namespace lumitra {
namespace {

namespace fs = std::filesystem;

// ---- The readers as they were ------------------------------------------------------------

bool old_cloud_scheme(std::string_view scheme) {
  // The empty test must come before reading the first character. The casts matter because isalpha
  // and isalnum are undefined for a negative char, which a byte such as 0xC3 can be.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Cuts from the left for scheme and netloc, then takes fragment and query off the rest, and what
// remains is the path. Host and port are read from the netloc last, so a bad port or bracket is
// refused after the other parts are split.
UrlParts old_split_url(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && old_cloud_scheme(rest.substr(0, colon))) {
    parts.scheme = ascii_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  // Without the two slashes the netloc stays empty: "http:/a" gives the path "/a" and no host.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    if (end == std::string_view::npos) end = rest.size();
    parts.netloc = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // The fragment goes before the query is looked for, so a question mark after the hash belongs to
  // the fragment: "#a?b" has the fragment "a?b" and no query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  std::string_view hostport = parts.netloc;
  std::size_t at = hostport.rfind('@');
  if (at != std::string_view::npos) {
    parts.has_userinfo = true;
    hostport.remove_prefix(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  // Colons inside brackets belong to the host: "[::1]:80" gives host "::1" and port text "80".
  // After the closing bracket just a colon or the end may follow.
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) throw InvalidInput("Invalid IPv6 URL");
    parts.host = ascii_lower(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw InvalidInput("Invalid IPv6 URL");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // A closing bracket is refused here, while an opening one past the first character is let
    // through, so "a[b" is accepted as a host.
    if (hostport.find(']') != std::string_view::npos) throw InvalidInput("Invalid IPv6 URL");
    std::size_t port_colon = hostport.find(':');
    parts.host = ascii_lower(hostport.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      port_text = hostport.substr(port_colon + 1);
      has_port = true;
    }
  }
  // A colon with nothing after it is accepted and leaves the port unset, the same as no colon.
  if (has_port && !port_text.empty()) {
    int port = -1;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must use up the whole text and fit the range. "08080" gives 8080 and "-0" gives
    // 0; "8a" leaves a letter over, "+1" is not read because from_chars takes no plus sign, and
    // "99999999999" overflows int.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port < 0 ||
        port > 65535) {
      throw InvalidInput("Port out of range 0-65535");
    }
    parts.port = port;
  }
  return parts;
}

constexpr const char* kNotPublicHttp = "Only public HTTP(S) URLs without credentials are permitted";

// Compares plain ASCII ranges, so the answer does not depend on the locale as isalpha's does.
bool old_fetch_scheme(std::string_view scheme) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (scheme.empty() || !alpha(scheme[0])) return false;
  return std::all_of(scheme.begin(), scheme.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// Stricter than old_split_url: it requires http or https, two slashes and a host, and refuses user
// parts. The refusals share one message, so the caller cannot tell from it which rule failed.
detail::PublicUrlSplit old_split_public_url(std::string_view url) {
  detail::PublicUrlSplit out;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !old_fetch_scheme(url.substr(0, colon))) {
    throw UnsafeURL(kNotPublicHttp);
  }
  out.scheme = ascii_lower(url.substr(0, colon));
  if (out.scheme != "http" && out.scheme != "https") throw UnsafeURL(kNotPublicHttp);
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") throw UnsafeURL(kNotPublicHttp);
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Just the authority is searched, so an at sign in the path, as in "/@x", is accepted.
  if (authority.find_first_of("@\\") != std::string_view::npos) throw UnsafeURL(kNotPublicHttp);
  std::string_view host = authority;
  // Keeps "no colon" (unset) apart from "colon with nothing after it" (empty text). The port stays
  // text and is not range-checked here, so ":65536" passes.
  std::optional<std::string_view> port;
  out.host_offset = colon + 3;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw UnsafeURL(kNotPublicHttp);
    host = authority.substr(1, close - 1);
    out.bracketed = true;
    out.host_offset += 1;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw UnsafeURL(kNotPublicHttp);
      port = after.substr(1);
    }
  } else {
    std::size_t port_colon = authority.find(':');
    if (port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
  }
  // The enclosing pair is already cut off, so a bracket left in host or port is misplaced, as in
  // "a[b" or the port text "[".
  if (host.find_first_of("[]") != std::string_view::npos ||
      (port && port->find_first_of("[]") != std::string_view::npos)) {
    throw UnsafeURL(kNotPublicHttp);
  }
  if (host.empty()) throw UnsafeURL(kNotPublicHttp);
  out.host = ascii_lower(host);
  if (port) out.port_text = std::string(*port);
  return out;
}

// libcurl's reading as both callers did it: every part or nothing.
std::optional<CurlUrlParts> old_curl_reading(const std::string& text) {
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<CurlUrlParts> out;
  // libcurl hands out a string the caller must release with curl_free, so it is copied first. A
  // failed lookup becomes an empty optional.
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    std::string value(raw);
    curl_free(raw);
    return value;
  };
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, CURLU_PUNYCODE);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme && host && port) {
      out = CurlUrlParts{*scheme, *host, *port,
                         part(CURLUPART_USER, 0).has_value() ||
                             part(CURLUPART_PASSWORD, 0).has_value()};
    }
  }
  curl_url_cleanup(url);
  return out;
}

// ---- Answers in one comparable form ------------------------------------------------------

std::string describe(const UrlParts& p) {
  // Joins the parts into one line, so a mismatch prints both readings side by side.
  return p.scheme + "|" + p.netloc + "|" + p.path + "|" + p.query + "|" + p.fragment + "|" +
         (p.has_userinfo ? "u" : "-") + "|" + p.host + "|" +
         (p.port ? std::to_string(*p.port) : "none");
}

std::string describe(const detail::PublicUrlSplit& s) {
  return s.scheme + "|" + s.host + "|" + (s.bracketed ? "b" : "-") + "|" +
         std::to_string(s.host_offset) + "|" + s.port_text.value_or("<none>");
}

std::string describe(const std::optional<CurlUrlParts>& p) {
  if (!p) return "unreadable";
  return p->scheme + "|" + p->host + "|" + p->port + "|" + (p->has_user ? "u" : "-");
}

// The exception's type goes into the text along with its message, so refusing with the same words
// but another type counts as a difference. Other exceptions pass through and fail the test.
template <typename Split>
std::string answer(Split split, std::string_view url) {
  try {
    return "ok " + describe(split(url));
  } catch (const UnsafeURL& e) {
    return std::string("UnsafeURL ") + e.what();
  } catch (const InvalidInput& e) {
    return std::string("InvalidInput ") + e.what();
  }
}

// URLs built from the pieces where the readers could disagree.
std::vector<std::string> generated_urls() {
  const std::vector<std::string> schemes = {"http", "HTTPS", "ftp", "h-t.t+p", "1http", "", "ht tp",
                                            "https:", "h\xc3\xa9"};
  const std::vector<std::string> seps = {"://", ":", ":/", "//", ":///", ":\\\\"};
  const std::vector<std::string> users = {"", "u@", "u:p@", "@", "a@b@", "[::1]@", "a:b]@"};
  const std::vector<std::string> hosts = {"example.com", "EXAMPLE.com.", "[::1]", "[::1",
                                          "::1]", "[fe80::1%25eth0]", "[]", "", "a[b",
                                          "b\xc3\xbc\x63her.de", "127.0.0.1", "0x7f.1",
                                          "[v1.x]", "ex\\ample.com", "[::1]x"};
  const std::vector<std::string> ports = {"", ":", ":80", ":443", ":08080", ":65535", ":65536",
                                          ":-0", ":-1", ":+1", ":8a", ":[", ":]", ":99999999999",
                                          ":1:2"};
  const std::vector<std::string> tails = {"", "/", "/a/b", "?q=1", "#f", "/p?q#f", "#a?b",
                                          "?a#b?c", "/@x", "/:9"};
  std::vector<std::string> out;
  // The seed is fixed, but uniform_int_distribution may map the same draws differently in another
  // standard library, so the URLs repeat on one library and not necessarily across them.
  std::mt19937 random(24);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  for (int i = 0; i < 20000; ++i) {
    out.push_back(pick(schemes) + pick(seps) + pick(users) + pick(hosts) + pick(ports) +
                  pick(tails));
  }
  // Random text over the characters that end or open parts.
  const std::string alphabet = ":/?#@[]\\%.aZ09-+ ";
  for (int i = 0; i < 20000; ++i) {
    std::string url;
    const int length = std::uniform_int_distribution<int>(0, 24)(random);
    for (int k = 0; k < length; ++k) {
      url += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    // Half of the texts get a valid start. Without it, most random text would be turned away at
    // the scheme and not reach the authority rules.
    if (i % 2 == 0) url = "http://" + url;
    out.push_back(url);
  }
  return out;
}

// The URLs of the public-URL fuzz corpus: each input's bytes after the first, up to a zero.
std::vector<std::string> corpus_urls() {
  std::vector<std::string> out;
  const fs::path corpus = fs::path(LUMITRA_TEST_PY_DIR) / "../../fuzz/corpus/fuzz_public_url";
  // Throws if the folder does not exist, so a wrong path fails the test instead of giving an empty
  // list.
  for (const auto& entry : fs::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) continue;
    // For the bytes X, a, b, zero, c the zero is at 3, so two bytes are taken from position 1:
    // "ab". A one-byte file gives an empty URL, since substr may start at the very end.
    out.push_back(bytes.substr(1, bytes.find('\0', 1) == std::string::npos
                                      ? std::string::npos
                                      : bytes.find('\0', 1) - 1));
  }
  return out;
}

TEST(OneUrlSplitter, AnswersAsEveryOldReaderDid) {
  std::vector<std::string> urls = generated_urls();
  const std::vector<std::string> corpus = corpus_urls();
  // Guards against a nearly empty corpus, with which the comparison would pass while checking
  // little.
  ASSERT_GT(corpus.size(), 100u);
  urls.insert(urls.end(), corpus.begin(), corpus.end());
  std::size_t accepted_by_cloud = 0;
  std::size_t accepted_by_fetch = 0;
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const std::string cloud = answer([](std::string_view u) { return split_url(u); }, url);
    // ASSERT stops at the first URL that differs, and the trace names it; going on could print
    // thousands of failures.
    ASSERT_EQ(cloud, answer(old_split_url, url));
    const std::string fetch = answer(detail::_split_public_url, url);
    ASSERT_EQ(fetch, answer(old_split_public_url, url));
    ASSERT_EQ(describe(read_url_as_curl(url).parts), describe(old_curl_reading(url)));
    accepted_by_cloud += cloud.starts_with("ok ");
    accepted_by_fetch += fetch.starts_with("ok ");
  }
  // The cases reach both sides of every reader's decisions.
  EXPECT_GT(accepted_by_cloud, urls.size() / 10);
  EXPECT_LT(accepted_by_cloud, urls.size() * 9 / 10);
  // The lower bound is 5 percent here against 10 above, as this reader also turns away other
  // schemes, user parts and missing hosts.
  EXPECT_GT(accepted_by_fetch, urls.size() / 20);
  EXPECT_LT(accepted_by_fetch, urls.size() * 9 / 10);
}

TEST(OneUrlSplitter, SchemeNamesAsTheCloudCheckReadThemInTheCLocale) {
  for (int c = 0; c < 256; ++c) {
    // Each byte is tried alone and after a letter, because the first character has a narrower
    // rule: "+" is refused but "a+" is accepted.
    for (const std::string& name : {std::string(1, static_cast<char>(c)),
                                    "a" + std::string(1, static_cast<char>(c))}) {
      EXPECT_EQ(valid_url_scheme(name), old_cloud_scheme(name)) << c;
    }
  }
}

TEST(OneUrlSplitter, PartsAndOffsets) {
  const UrlSplit s = split_url_text("HTTP://me:pw@[::1]:8443/a?q#f");
  // Checked with ASSERT because the optionals are dereferenced below.
  ASSERT_TRUE(s.scheme && s.authority && s.query && s.fragment && s.userinfo && s.port);
  // The text comes back as written; this splitter does not lower the case.
  EXPECT_EQ(*s.scheme, "HTTP");
  EXPECT_EQ(*s.authority, "me:pw@[::1]:8443");
  EXPECT_EQ(*s.userinfo, "me:pw");
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.host_offset, 14u);
  EXPECT_TRUE(s.bracketed);
  EXPECT_EQ(*s.port, "8443");
  EXPECT_EQ(s.path, "/a");
  EXPECT_EQ(*s.query, "q");
  EXPECT_EQ(*s.fragment, "f");
  // Unclosed brackets and text after the closing one are reported through a flag, not thrown,
  // which leaves the kind of refusal to the caller.
  for (const char* unclear : {"http://[::1", "http://[::1]x", "http://[::1]x:80"}) {
    EXPECT_TRUE(split_url_text(unclear).bad_brackets) << unclear;
  }
}

}  // namespace
}  // namespace lumitra
