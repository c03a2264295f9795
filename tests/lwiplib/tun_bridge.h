// The stack bridged to a TUN device, in a network namespace of the test
// process's own: the kernel side of the device holds kTunHostAddr/24 (and
// kTunDirectAddr/32, an address the kernel reaches without the stack), the
// stack's interface "tu" kTunStackAddr/24 with the kernel side as gateway and
// as the stack's DNS server. Real servers the test starts (nginx, socat,
// dnsmasq) listen on the kernel side; the namespace, and with it the device,
// goes when the process ends. Later calls in the process find both in place.
//
// enter_own_netns() must run on the test's main thread before it starts any
// thread that uses system sockets: only the calling thread moves, and the
// threads and children it starts afterwards inherit the namespace.
#pragma once

#include <string>

namespace lwip_test {

inline constexpr const char* kTunHostAddr = "10.78.0.1";
inline constexpr const char* kTunStackAddr = "10.78.0.2";
inline constexpr const char* kTunDirectAddr = "10.79.0.1";

// False with the reason when namespaces or /dev/net/tun are missing (the
// test then skips) or the set-up failed.
bool enter_own_netns(std::string* why);
bool start_tun_bridge(std::string* why);

}  // namespace lwip_test
