"""Independent judgement of network addresses for the public image fetch, on Python's ipaddress.

Reads one numeric address per line on stdin and prints "1" (globally routable) or "0" for each,
one per line: ipaddress's is_global, with the fetch's rules on top (the shared address space,
6to4 and multicast are not global; an IPv6 address that carries an IPv4 address the traffic goes
to -- IPv4-mapped, the well-known NAT64 prefix, IPv4-compatible, SIIT -- is judged by that IPv4
address too).
"""

import ipaddress
import sys

SHARED = ipaddress.ip_network("100.64.0.0/10")
SIX_TO_FOUR = ipaddress.ip_network("2002::/16")
CARRIERS = [ipaddress.ip_network(p) for p in ("64:ff9b::/96", "::/96", "::ffff:0:0:0/96")]


def judge(text):
    address = ipaddress.ip_address(text)
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    if address.version == 6 and any(address in net for net in CARRIERS):
        return judge_one(address) and judge_one(ipaddress.IPv4Address(int(address) & 0xFFFFFFFF))
    return judge_one(address)


def judge_one(address):
    if address.is_multicast:
        return False
    if address.version == 4 and address in SHARED:
        return False
    if address.version == 6 and address in SIX_TO_FOUR:
        return False
    return address.is_global


def main():
    for line in sys.stdin:
        line = line.strip()
        if line:
            print("1" if judge(line) else "0")


if __name__ == "__main__":
    main()
