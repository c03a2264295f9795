// The engine's small platform hooks: the millisecond clock, the broken-pipe
// signal, and the calls that only other platforms use.
#include <signal.h>
#include <sys/time.h>

#include "platform/clock.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"

extern "C" {

uint32_t get_current_count(void) {
    timeval tv;
    if (platform_wall_time(&tv) != 0) return 0;
    uint64_t ms = static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
    return static_cast<uint32_t>(ms);
}

void set_sig_handler(void) {
    // A write to a socket the gateway closed must fail, not end the program.
    signal(SIGPIPE, SIG_IGN);
}

int is_tun_ifname(const char*) {
    VPN_LOG_ERROR_("is_tun_ifname: Not Supported");
    return 1;
}

int get_netlink_sock(void) {
    VPN_LOG_ERROR_("get_netlink_sock: Not Supported");
    return 1;
}

int handle_netlink_event(int) {
    VPN_LOG_ERROR_("handle_netlink_event: Not Supported");
    return 1;
}

void set_connect_thread_flag(const char*, int) {}

void set_udp_tunnel_running_status(int) {}

void SetKeepaliveSettings(int, int, int) {}

}  // extern "C"
