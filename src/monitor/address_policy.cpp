#include "monitor/address_policy.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumitra {

namespace {

// The registries' blocks with their "Globally Reachable" column. A block whose column the
// registry leaves open (N/A, or empty for a terminated allocation) is not global. Multicast is
// in neither registry and is never a place to fetch an image from.
constexpr SpecialAddressBlock kBlocks[] = {
    // IPv4
    {"0.0.0.0/8", false, "\"This network\""},
    {"0.0.0.0/32", false, "\"This host on this network\""},
    {"10.0.0.0/8", false, "Private-Use"},
    {"100.64.0.0/10", false, "Shared Address Space"},
    {"127.0.0.0/8", false, "Loopback"},
    {"169.254.0.0/16", false, "Link Local"},
    {"172.16.0.0/12", false, "Private-Use"},
    {"192.0.0.0/24", false, "IETF Protocol Assignments"},
    {"192.0.0.0/29", false, "IPv4 Service Continuity Prefix"},
    {"192.0.0.8/32", false, "IPv4 dummy address"},
    {"192.0.0.9/32", true, "Port Control Protocol Anycast"},
    {"192.0.0.10/32", true, "Traversal Using Relays around NAT Anycast"},
    {"192.0.0.170/32", false, "NAT64/DNS64 Discovery"},
    {"192.0.0.171/32", false, "NAT64/DNS64 Discovery"},
    {"192.0.2.0/24", false, "Documentation (TEST-NET-1)"},
    {"192.31.196.0/24", true, "AS112-v4"},
    {"192.52.193.0/24", true, "AMT"},
    {"192.88.99.0/24", false, "Deprecated (6to4 Relay Anycast); reachability left open"},
    {"192.88.99.2/32", false, "6a44-relay anycast address"},
    {"192.168.0.0/16", false, "Private-Use"},
    {"192.175.48.0/24", true, "Direct Delegation AS112 Service"},
    {"198.18.0.0/15", false, "Benchmarking"},
    {"198.51.100.0/24", false, "Documentation (TEST-NET-2)"},
    {"203.0.113.0/24", false, "Documentation (TEST-NET-3)"},
    {"224.0.0.0/4", false, "Multicast"},
    {"240.0.0.0/4", false, "Reserved"},
    {"255.255.255.255/32", false, "Limited Broadcast"},
    // IPv6 (IPv4-mapped addresses, ::ffff:0:0/96, are judged by the IPv4 rows above; the
    // other forms that carry an IPv4 address are listed in kCarriers below)
    {"::1/128", false, "Loopback Address"},
    {"::/128", false, "Unspecified Address"},
    {"64:ff9b::/96", true, "IPv4-IPv6 Translat."},
    {"64:ff9b:1::/48", false, "IPv4-IPv6 Translat."},
    {"100::/64", false, "Discard-Only Address Block"},
    {"100:0:0:1::/64", false, "Dummy IPv6 Prefix"},
    {"2001::/23", false, "IETF Protocol Assignments"},
    {"2001::/32", false, "TEREDO; reachability left open"},
    {"2001:1::1/128", true, "Port Control Protocol Anycast"},
    {"2001:1::2/128", true, "Traversal Using Relays around NAT Anycast"},
    {"2001:1::3/128", true, "DNS-SD Service Registration Protocol Anycast"},
    {"2001:2::/48", false, "Benchmarking"},
    {"2001:3::/32", true, "AMT"},
    {"2001:4:112::/48", true, "AS112-v6"},
    {"2001:10::/28", false, "Deprecated (previously ORCHID); reachability left open"},
    {"2001:20::/28", true, "ORCHIDv2"},
    {"2001:30::/28", true, "Drone Remote ID Protocol Entity Tags (DETs) Prefix"},
    {"2001:db8::/32", false, "Documentation"},
    {"2002::/16", false, "6to4; reachability left open"},
    {"2620:4f:8000::/48", true, "Direct Delegation AS112 Service"},
    {"3fff::/20", false, "Documentation"},
    {"5f00::/16", false, "Segment Routing (SRv6) SIDs"},
    {"fc00::/7", false, "Unique-Local"},
    {"fe80::/10", false, "Link-Local Unicast"},
    {"ff00::/8", false, "Multicast"},
};

// Prefixes whose last 32 bits are an IPv4 address that the traffic ends up at: the well-known
// NAT64 prefix (a gateway on an IPv6-only network connects to the address inside), the
// IPv4-compatible form and the SIIT (IPv4-translated) form. Such an address is global only when
// the IPv4 address inside is. The local-use NAT64 prefix, 6to4 and Teredo also carry IPv4
// addresses, but their rows above refuse them whatever they carry.
constexpr std::string_view kCarriers[] = {
    "64:ff9b::/96",     // NAT64 well-known prefix
    "::/96",            // IPv4-compatible (deprecated)
    "::ffff:0:0:0/96",  // SIIT, IPv4-translated
};

// Every address as 16 bytes; an IPv4 address as its IPv4-mapped IPv6 form, so that a mapped
// address and the IPv4 address it carries are one and the same value.
using Address = std::array<std::uint8_t, 16>;

std::optional<Address> parse_address(const std::string& text) {
  Address out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

struct Block {
  Address base;
  int length = 0;  // prefix length over the 128-bit form
  bool global = false;
};

Block parse_block(std::string_view prefix, bool global) {
  std::size_t slash = prefix.find('/');
  if (slash == std::string_view::npos) throw std::logic_error("bad address block");
  std::string address(prefix.substr(0, slash));
  int length = std::stoi(std::string(prefix.substr(slash + 1)));
  auto base = parse_address(address);
  if (!base) throw std::logic_error("bad address block");
  if (address.find(':') == std::string::npos) length += 96;
  return {*base, length, global};
}

const std::vector<Block>& blocks() {
  static const std::vector<Block> parsed = [] {
    std::vector<Block> out;
    for (const SpecialAddressBlock& entry : kBlocks) {
      out.push_back(parse_block(entry.prefix, entry.globally_reachable));
    }
    return out;
  }();
  return parsed;
}

const std::vector<Block>& carriers() {
  static const std::vector<Block> parsed = [] {
    std::vector<Block> out;
    for (std::string_view prefix : kCarriers) out.push_back(parse_block(prefix, false));
    return out;
  }();
  return parsed;
}

bool within(const Address& address, const Block& block) {
  int full = block.length / 8;
  if (std::memcmp(address.data(), block.base.data(), static_cast<std::size_t>(full)) != 0) {
    return false;
  }
  int rest = block.length % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (address[full] & mask) == (block.base[full] & mask);
}

}  // namespace

std::span<const SpecialAddressBlock> special_address_blocks() { return kBlocks; }

namespace {

bool table_says_global(const Address& address) {
  const Block* best = nullptr;
  for (const Block& block : blocks()) {
    if (within(address, block) && (!best || block.length > best->length)) best = &block;
  }
  return best == nullptr || best->global;
}

}  // namespace

bool is_globally_routable(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  auto address = parse_address(std::string(text));
  if (!address) return false;
  if (!table_says_global(*address)) return false;
  for (const Block& carrier : carriers()) {
    if (!within(*address, carrier)) continue;
    Address inside{};  // the IPv4 address it carries, in its mapped form
    inside[10] = 0xFF;
    inside[11] = 0xFF;
    std::memcpy(inside.data() + 12, address->data() + 12, 4);
    return table_says_global(inside);
  }
  return true;
}

}  // namespace lumitra
