// The layer-3 stream as the gateway sends it: IP packets and control packets
// cut by their own headers, fed in pieces whose size the first byte picks.
// Data packets go to a device that takes everything; the run counts as
// stopping, so an offer opens no speed tunnel.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_speed_tunnel.h"
#include "vpn_tunnel_config.h"
#include "vpn_tunnel_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    set_log_level(VPN_LOG_ERROR);
    if (size == 0) return 0;
    size_t piece = static_cast<size_t>(data[0]) * 7 + 1;
    l3vpn_data* d = &g_l3vpn_data;
    memset(d, 0, sizeof *d);
    d->sess.flags = VPN_FLAG_UTUN;
    d->sess.server_type = data[0] & 1 ? 1 : 2;
    d->tun_fd = sink;
    // A speed-tunnel offer in the stream starts no opener: the run is stopping.
    d->sess.manually_stop = 1;
    static uint8_t buf[65536];
    size_t fill = 0;
    for (size_t at = 1; at < size;) {
        size_t n = size - at < piece ? size - at : piece;
        if (n > sizeof buf - fill) n = sizeof buf - fill;
        memcpy(buf + fill, data + at, n);
        fill += n;
        at += n;
        if (walk_tunnel_packets(d, buf, &fill, 0) != 0) break;
    }
    // An offer's opener gives up at once; it ends before the next input.
    stop_udp_open_thread();
    l3vpn_config_free(&d->config);
    return 0;
}
