// A small program that plays the VPN daemon for the end-to-end tests and the
// benchmark: it runs layer-3 tunnels to a gateway and answers the
// configuration request by opening the tun device (xtun_open), giving it the
// virtual address, the MTU and a route per included network.
//
//   tervox_l3_client --host ADDR --port N [--mtu 1400] [--log FILE]
//
// It takes the daemon's road: dovev_vpn_start3 with a gateway session text;
// the session thread connects, runs the tunnel and reconnects after a drop.
// It prints "connected N fds=F threads=T" each time a tunnel comes up (the
// descriptors and threads of the process at that moment). A line "stop" on
// standard input, or its end, stops the session.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dovev_vpn.h"
#include "test_gateway/netdev.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"

namespace {

constexpr char kSessionText[] = "QZsession=e2e+test_session";

struct options {
    std::string host;
    uint16_t port = 0;
    int mtu = 1400;
    std::string log_file;
};

options g_opts;
int g_tun_fd = -1;
std::string g_tun_name;
int g_connects = 0;

int count_entries(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The daemon's work on event 6: a device configured from the record.
int configure_device(const l3vpn_config* cfg, void* out, int* out_len) {
    if (out == nullptr || out_len == nullptr || *out_len < 4) return 1;
    if (g_tun_fd < 0) {
        char name[16] = "";
        g_tun_fd = xtun_open(name);
        if (g_tun_fd < 0) {
            int failed = DOVEV_VPN_TUN_CONFIG_FAILED;
            memcpy(out, &failed, 4);
            return 1;
        }
        g_tun_name = name;
    }
    bool ok = test_gateway::netdev_set_ipv4(g_tun_name, cfg->virtual_ip, cfg->netmask) &&
              test_gateway::netdev_set_mtu(g_tun_name, g_opts.mtu) &&
              test_gateway::netdev_set_up(g_tun_name);
    for (uint32_t i = 0; ok && i < cfg->include_networks.v4_count; ++i)
        ok = test_gateway::netdev_add_route(g_tun_name, cfg->include_networks.v4[i].net,
                                            cfg->include_networks.v4[i].mask);
    int fd = ok ? g_tun_fd : DOVEV_VPN_TUN_CONFIG_FAILED;
    memcpy(out, &fd, 4);
    *out_len = 4;
    return ok ? 0 : 1;
}

int on_event(int code, int, void* in, int, void* out, int* out_len) {
    if (code == VPN_CB_CONFIG_REQUEST) return configure_device(static_cast<l3vpn_config*>(in), out, out_len);
    if (code == VPN_CB_CONNECTED) {
        ++g_connects;
        // Less the listing's own descriptor.
        printf("connected %d fds=%d threads=%d\n", g_connects, count_entries("/proc/self/fd") - 1,
               count_entries("/proc/self/task"));
        fflush(stdout);
    }
    return 0;
}

void wait_for_stop() {
    std::string pending;
    char buf[64];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        if (pending.find("stop") != std::string::npos) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (opt == "--host") g_opts.host = value();
        else if (opt == "--port") g_opts.port = static_cast<uint16_t>(atoi(value().c_str()));
        else if (opt == "--mtu") g_opts.mtu = atoi(value().c_str());
        else if (opt == "--log") g_opts.log_file = value();
        else {
            fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (g_opts.host.empty() || g_opts.port == 0) {
        fprintf(stderr, "usage: %s --host ADDR --port N [--mtu N] [--log FILE]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    set_log_level(VPN_LOG_WARNING);
    if (!g_opts.log_file.empty()) {
        set_log_level(VPN_LOG_INFO);
        dovev_vpn_set_log_opt(VPN_LOG_OPT_FILE, const_cast<char*>(g_opts.log_file.c_str()));
    }
    // Ten reconnects in a test stay quick.
    session_timing_settings().reconnect_pause_ms = 100;
    int rc = dovev_vpn_start3(kSessionText, g_opts.host.c_str(), g_opts.host.c_str(), g_opts.port,
                              0, "", "", "", 2, on_event);
    if (rc != 0) {
        fprintf(stderr, "dovev_vpn_start3: %d\n", rc);
        return 1;
    }
    wait_for_stop();
    dovev_vpn_stop();
    if (g_tun_fd >= 0) xtun_close(g_tun_fd);
    return 0;
}
