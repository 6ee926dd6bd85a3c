"""Reads one IPv4 or IPv6 address a line from the file named first; prints 1 when it lies in the non-public ranges
(IPv6 forms that carry an IPv4 address judged by that address), 0 otherwise."""
import ipaddress
import sys

V4 = [ipaddress.ip_network(n) for n in (
    "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
    "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16", "198.18.0.0/15", "198.51.100.0/24",
    "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4")]
V6 = [ipaddress.ip_network(n) for n in (
    "::/128", "::1/128", "::/96", "2001::/32", "2001:db8::/32", "fc00::/7", "fe80::/9", "ff00::/8")]
NAT64 = ipaddress.ip_network("64:ff9b::/96")


def v4_non_public(a):
    return any(a in n for n in V4)


def non_public(text):
    a = ipaddress.ip_address(text)
    if a.version == 4:
        return v4_non_public(a)
    if a.ipv4_mapped is not None:
        return v4_non_public(a.ipv4_mapped)
    if a.sixtofour is not None:
        return v4_non_public(a.sixtofour)
    if a in NAT64:
        return v4_non_public(ipaddress.IPv4Address(int(a) & 0xFFFFFFFF))
    return any(a in n for n in V6)


for line in open(sys.argv[1], encoding="ascii"):
    line = line.strip()
    if line:
        print("1" if non_public(line) else "0")
