// The speed tunnel's datagram reader, as the gateway's datagrams reach it:
// the first byte picks scrambling, DTLS and the carried-over bytes kept; the
// rest is a run of datagrams, each behind a 2-byte length. Every packet the
// walk hands on must be whole, inside the buffer, and as long as its header
// says.
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_tunnel_data.h"

namespace {

constexpr size_t kBuffer = 65536;
uint8_t g_buf[kBuffer];

bool inside(const void* p, size_t len) {
    auto* b = static_cast<const uint8_t*>(p);
    return b >= g_buf && b + len <= g_buf + kBuffer;
}

size_t header_length(const uint8_t* p) {
    return (p[0] >> 4) == 6 ? (static_cast<size_t>(p[4]) << 8 | p[5]) + 40
                            : static_cast<size_t>(p[2]) << 8 | p[3];
}

int check_data(l3vpn_data*, const void* packet, int len) {
    auto* p = static_cast<const uint8_t*>(packet);
    if (len < 20 || !inside(p, static_cast<size_t>(len)) || header_length(p) != static_cast<size_t>(len))
        abort();
    // A refused packet now and then, as a full stack would.
    return p[len - 1] == 0xEE ? -1 : len;
}

int check_control(l3vpn_data*, uint8_t* packet, int) {
    if (!inside(packet, 20) || !inside(packet, header_length(packet)) || packet[9] != 255) abort();
    return packet[12] == 0x7F ? 6 : 0;
}

const packet_sink kChecks = {check_data, check_control};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    if (size == 0) return 0;
    l3vpn_data* d = &g_l3vpn_data;
    memset(d, 0, sizeof *d);
    d->udp.udp_encrypt = data[0] & 1;
    d->udp.dtls = (data[0] >> 1) & 1;
    for (size_t i = 0; i < sizeof d->udp.udp_key; ++i) d->udp.udp_key[i] = static_cast<uint8_t>(i * 29 + 3);
    size_t fill = 0;
    for (size_t at = 1; at + 2 <= size;) {
        size_t len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
        at += 2;
        if (len > size - at) len = size - at;
        if (len > kBuffer - fill) len = kBuffer - fill;
        memcpy(g_buf + fill, data + at, len);
        at += len;
        take_speed_tunnel_datagram(d, g_buf, &fill, len, kChecks);
        if (fill > kBuffer) abort();
        if ((data[0] & 4) != 0) fill = 0;
    }
    return 0;
}
