#pragma once
// Which network addresses the public image fetch may connect to: those the IANA IPv4 and IPv6
// Special-Purpose Address Registries mark as globally reachable (addresses outside every
// listed block are), with the few rules the fetch adds on top, all written in one table.

#include <span>
#include <string_view>

namespace lumitra {

struct SpecialAddressBlock {
  std::string_view prefix;  // "a.b.c.d/n" or an IPv6 prefix "x::/n"
  bool globally_reachable;
  std::string_view name;    // the registry's name, or why the fetch lists the block
};

// Every special block, IPv4 first. The most specific block holding an address decides.
std::span<const SpecialAddressBlock> special_address_blocks();

// True when `address`, a numeric IPv4 (dotted quad) or IPv6 address without brackets or zone,
// is globally routable. An IPv6 address that carries an IPv4 address the traffic is delivered
// to (IPv4-mapped, well-known NAT64, IPv4-compatible, SIIT) is judged by that IPv4 address as
// well; the local-use NAT64 prefix, 6to4 and Teredo are refused whatever they carry.
// Anything that is not such a numeric address: false.
bool is_globally_routable(std::string_view address);

}  // namespace lumitra
