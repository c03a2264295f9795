// What the two openers share: the gateway's address, the open request, the
// socket report, interruptible pauses, the tunnel's packets and the end of
// the opener thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "vpn_types.h"

// The gateway's address with the offered port, kept in the speed-tunnel
// record too (IPv4 when the session has an IPv4 address, else IPv6).
socklen_t speed_tunnel_gateway_address(l3vpn_data* data, sockaddr_storage* out);
// A UDP socket of the gateway's family, connected to it: answers and data
// come from the gateway's address and port only. -1 with errno on failure;
// `connect_failed` tells which step failed.
int speed_tunnel_socket(const sockaddr_storage& gateway, socklen_t len, bool* connect_failed);
// A UDP socket of `family`, never descriptor 0 (the record's "none"); -1
// with errno on failure.
int speed_tunnel_udp_socket(int family);
// Event 24: a socket of the library's was made.
void speed_tunnel_report_socket(l3vpn_data* data, int sock);
// The open request of this session; its length.
size_t speed_tunnel_open_request(const l3vpn_data* data, char out[64]);
// Sleeps up to `ms`, in slices; false when the run ends meanwhile.
bool speed_tunnel_pause(const l3vpn_data* data, int ms);
// The tunnel's keepalive and its switch back to TLS, through the hooks the
// tunnel filled; nothing when a slot is empty.
void speed_tunnel_send_keep_alive(l3vpn_data* data);
void speed_tunnel_switch_back(l3vpn_data* data);
// The opener's last step: it detaches itself and clears its handle (unless a
// later opener's handle is there already).
void speed_tunnel_open_done(l3vpn_data* data);
