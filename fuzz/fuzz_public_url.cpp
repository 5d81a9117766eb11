// validate_public_url with a scripted resolver. The input is one byte of choices, the URL up
// to a zero byte, then the addresses the name resolves to, one per line. Choices, bits 0-1:
// the lookup answers those addresses (0, 3), fails (1) or finds none (2). A numeric host
// resolves to itself, as the system's resolver does (inet_aton forms included).
//
// Properties: only UnsafeURL or (for a port) InvalidInput is raised; an accepted URL is
// returned unchanged, is http(s) on a standard port without control characters, names no
// internal host, and every address its host resolved to is globally routable; the address
// classifier itself never calls a loopback, private, link-local, shared, multicast or reserved
// address global.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/errors.hpp"
#include "core/foundation/text.hpp"
#include "fuzz_support.hpp"
#include "monitor/address_policy.hpp"
#include "monitor/safe_fetch.hpp"

namespace lumitra {

// The fetch's seam is set only through this class, which exists only outside the program.
class SafeFetchTesting {
 public:
  static void install(SafeFetchTestHooks hooks) { SafeFetchSeam::install(std::move(hooks)); }
};

}  // namespace lumitra

namespace {

struct Script {
  int mode = 0;
  std::vector<std::string> addresses;
  std::vector<std::pair<std::string, int>> lookups;  // what the fetch asked for
};
Script* script = nullptr;

bool in_v4(std::uint32_t address, std::uint32_t prefix, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (prefix & mask);
}

// A few blocks every rule set agrees are not global, judged independently of the table.
bool plainly_not_global(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  std::uint32_t a = 0;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a = ntohl(v4.s_addr);
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const std::uint8_t* b = v6.s6_addr;
    const bool mapped = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; }) &&
                        b[10] == 0xFF && b[11] == 0xFF;
    if (!mapped) {
      const bool zero_prefix = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; });
      return (zero_prefix && b[15] <= 1) ||   // :: and ::1
             (b[0] & 0xFE) == 0xFC ||         // unique local
             (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||  // link-local
             b[0] == 0xFF ||                  // multicast
             (b[0] == 0x20 && b[1] == 0x02);  // 6to4
    }
    a = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) |
        (std::uint32_t{b[14]} << 8) | b[15];
  } else {
    return true;  // not a numeric address at all
  }
  return in_v4(a, 0x00000000, 8) || in_v4(a, 0x0A000000, 8) || in_v4(a, 0x64400000, 10) ||
         in_v4(a, 0x7F000000, 8) || in_v4(a, 0xA9FE0000, 16) || in_v4(a, 0xAC100000, 12) ||
         in_v4(a, 0xC0A80000, 16) || in_v4(a, 0xE0000000, 4) || in_v4(a, 0xF0000000, 4);
}

std::string lower(std::string_view text) { return lumitra::ascii_lower(text); }

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lumitra::SafeFetchTestHooks hooks;
  hooks.resolve = [](const std::string& host, int port) -> std::optional<std::vector<std::string>> {
    script->lookups.emplace_back(host, port);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::vector<std::string>{host};
    if (::inet_aton(host.c_str(), &v4) == 1) {
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &v4, text, sizeof text);
      return std::vector<std::string>{text};
    }
    if (script->mode == 1) return std::nullopt;
    if (script->mode == 2) return std::vector<std::string>{};
    return script->addresses;
  };
  lumitra::SafeFetchTesting::install(std::move(hooks));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumitra::fuzz::Input input(data, size);
  Script current;
  current.mode = input.byte() & 3;
  const std::string url(input.until('\0'));
  while (!input.empty()) current.addresses.emplace_back(input.until('\n'));
  script = &current;

  for (const std::string& address : current.addresses) {
    if (lumitra::is_globally_routable(address)) {
      LUMITRA_FUZZ_CHECK(!plainly_not_global(address));
    }
  }

  bool accepted = false;
  lumitra::detail::PublicUrl checked;
  try {
    checked = lumitra::detail::_check_public_url(url);
    LUMITRA_FUZZ_CHECK(lumitra::validate_public_url(url) == url);
    accepted = true;
  } catch (const lumitra::InvalidInput&) {
    // UnsafeURL is an InvalidInput; nothing else may come out.
  }
  script = nullptr;
  if (!accepted) return 0;

  LUMITRA_FUZZ_CHECK(lumitra::code_point_count(url) <= lumitra::safe_fetch::MAX_URL_CHARS);
  for (char c : url) LUMITRA_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
  const std::string lowered = lower(url);
  LUMITRA_FUZZ_CHECK(lowered.rfind("http://", 0) == 0 || lowered.rfind("https://", 0) == 0);
  LUMITRA_FUZZ_CHECK(checked.scheme == "http" || checked.scheme == "https");
  LUMITRA_FUZZ_CHECK(checked.port == 80 || checked.port == 443);
  LUMITRA_FUZZ_CHECK(!checked.host.empty());
  // Everything before the host is the scheme and "//": no user name or password.
  const std::size_t authority = lowered.find("//") + 2;
  const std::string_view after(lowered.c_str() + authority);
  const std::size_t end = after.find_first_of("/?#");
  LUMITRA_FUZZ_CHECK(after.substr(0, end).find('@') == std::string_view::npos);

  // The second call looked up the same name: two lookups, both of the checked host.
  LUMITRA_FUZZ_CHECK(current.lookups.size() == 2);
  for (const auto& [host, port] : current.lookups) {
    LUMITRA_FUZZ_CHECK(host == checked.host && port == checked.port);
    std::string name = lower(host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    LUMITRA_FUZZ_CHECK(!ends_with(name, ".local") && !ends_with(name, ".internal") &&
                       !ends_with(name, ".localhost"));
  }
  LUMITRA_FUZZ_CHECK(!checked.addresses.empty());
  for (const std::string& address : checked.addresses) {
    LUMITRA_FUZZ_CHECK(lumitra::is_globally_routable(address));
    LUMITRA_FUZZ_CHECK(!plainly_not_global(address));
  }
  return 0;
}
