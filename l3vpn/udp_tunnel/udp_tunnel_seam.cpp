// The speed tunnel's opener and sender, until the speed tunnel is built: no
// opener ever starts, so `udp_running` stays 0 and every packet travels over
// TLS. None of these reports success.
#include "vpn_log.h"
#include "vpn_speed_tunnel.h"

extern "C" {

void start_udp_open_thread(int) {
    VPN_LOG_ERROR_("create speed tunnel open thread failed.\n");
}

int stop_udp_open_thread(void) {
    VPN_LOG_INFO_("speed tunnel open thread is not running\n");
    return 26;
}

int udp_send_data(udp_context*, void*, int) { return 15; }

}  // extern "C"
