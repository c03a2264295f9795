// The probes and system facts of the diagnose report: interface addresses,
// name servers, ICMP and TCP/TLS round trips, the route table, the machine
// type, a host's IPv4 addresses.
#pragma once

#include <string>

#include "dovev_vpn.h"

// What tcpRtt measures, in the network check's numbers; every kind starts
// with a TCP connect.
enum PROTOCOL_TYPE {
    PROTOCOL_TCP = NETWORK_CHECK_TCP,                // the connect alone
    PROTOCOL_TCP_TLS = NETWORK_CHECK_TCP_TLS,        // and a TLS handshake
    PROTOCOL_TCP_GM_TLS = NETWORK_CHECK_TCP_GM_TLS,  // and a GM TLS handshake ("ECC-SM4-SM3")
};

inline constexpr int kAddressFamilyIpv4 = 2;

// "address/netmask;" for each IPv4 address of an up LAN interface, or "".
std::string get_ip_mask_address();
bool isInterfaceUp(const char* ifname, int family);
// The resolver's name servers joined by ",", each once, or "".
std::string get_dns_address();
// The ICMP round trip in ms from two pings of `host` (probe 1, then probe 2,
// when it is empty): the last pass's figure, or -1; `*passes` gets 2.
int get_icmp_delay(const char* host, int* passes);
// The round trip in ms of one network check to address:port, -1 on failure.
int tcpRtt(const char* address, int port, PROTOCOL_TYPE protocol);
// The rows of the IPv4 route table, each ending with LF, or "".
std::string get_route();
// The machine and processor types ("x86_64 unknown"), or "".
std::string get_os_arch();
// The client version, "2.3.17".
std::string getTervoxversion();
// 0 when a TCP connect to host:port succeeds, 1 otherwise.
int CheckProcessComm(const char* host, unsigned port);
// A dotted-quad IPv4 address of four groups of 1-3 digits, each at most 255.
bool host_is_ip(const char* text);

namespace agent {

// The IPv4 addresses of `host`, each followed by ";" (an address is taken
// as it is); "" when the name does not resolve.
std::string get_host_ip(const std::string& host);

}  // namespace agent
