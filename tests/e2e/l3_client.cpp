// A small program that plays the VPN daemon for the end-to-end tests and the
// benchmark: it runs layer-3 tunnels to a gateway and answers the
// configuration request by opening the tun device (xtun_open), giving it the
// virtual address, the MTU and a route per included network.
//
//   tervox_l3_client --host ADDR --port N [--mtu 1400] [--log FILE]
//
// It prints "connected N fds=F threads=T" each time a tunnel comes up (the
// descriptors and threads of the process at that moment), and "ended N rc=R"
// each time one ends. A line "stop" on standard input, or its end, stops it.
//
// Until the session engine joins the library, this program is the session
// thread: it connects the session record (ssl_connect_try_all_methods), runs
// l3vpn_tunnel and reconnects after a drop. With the session engine the whole
// of run_sessions() becomes one dovev_vpn_start3(session, host, ip, port, 0,
// "", "", "", 2, on_event) and a wait for "stop" ending in dovev_vpn_stop();
// on_event stays as it is.
#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "dovev_vpn.h"
#include "osal.h"
#include "test_gateway/netdev.h"
#include "vpn_conn.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_tunnel_config.h"
#include "vpn_tunnel_data.h"
#include "vpn_udp_tunnel.h"
#include "vpn_util.h"

namespace {

// The flags the daemon's start passes: utun device, layer-3 session of the
// daemon, the marked ClientHello, and a prepared record.
constexpr uint32_t kDaemonFlags = 0x80180200u;

struct options {
    std::string host;
    uint16_t port = 0;
    int mtu = 1400;
    std::string log_file;
};

options g_opts;
int g_tun_fd = -1;
std::string g_tun_name;
std::atomic<bool> g_stop{false};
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

void prepare_session() {
    l3vpn_data* d = &g_l3vpn_data;
    memset(d, 0, sizeof *d);
    vpn_session& s = d->sess;
    s.server_addr.sin_family = AF_INET;
    s.server_addr.sin_port = htons(g_opts.port);
    inet_pton(AF_INET, g_opts.host.c_str(), &s.server_addr.sin_addr);
    s.port = g_opts.port;
    snprintf(s.host, sizeof s.host, "%s", g_opts.host.c_str());
    snprintf(s.cookie, sizeof s.cookie, "%s", "QZsession=e2e+test_session");
    generate_uuid(s.clientid, sizeof s.clientid);
    gethostname(s.devname, sizeof s.devname - 1);
    s.flags = kDaemonFlags;
    s.server_type = 2;
    s.callback = on_event;
    d->udp.udp_sock = -1;
    d->udp.speed_tunnel = 10;
    d->tun_fd = -1;
    d->own_tun_fd = -1;
    d->pipe_rd = d->pipe_wr = -1;
}

// The session thread's part: connect, tunnel, tear down, reconnect.
void run_sessions() {
    l3vpn_data* d = &g_l3vpn_data;
    int runs = 0;
    uint32_t saved_vip = 0;
    while (!g_stop) {
        d->sess.manually_stop = 0;
        if (ssl_connect_try_all_methods(&d->sess) != 0) {
            vpn_conn_release(&d->sess);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        // A reconnect tells the gateway which address to leave out.
        d->config.virtual_ip = saved_vip;
        uint32_t connected = 0;
        int rc = l3vpn_tunnel(d, &connected);
        saved_vip = d->config.virtual_ip;
        printf("ended %d rc=%d\n", ++runs, rc);
        fflush(stdout);
        vpn_conn_release(&d->sess);
        l3vpn_config_free(&d->config);
        udp_destroy(d);
        if (rc == 6 || rc == 7 || rc == 31 || !connected) break;
        d->sess.status = VPN_STATUS_RECONNECTING;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void watch_stdin() {
    std::string pending;
    char buf[64];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        if (pending.find("stop") != std::string::npos) break;
    }
    g_stop = true;
    vpn_session_request_stop(&g_l3vpn_data.sess);
    if (g_l3vpn_data.sess.sock > 0) shutdown(g_l3vpn_data.sess.sock, SHUT_RDWR);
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
    openssl_init();
    prepare_session();
    std::thread stdin_watch(watch_stdin);
    stdin_watch.detach();
    run_sessions();
    if (g_tun_fd >= 0) xtun_close(g_tun_fd);
    return 0;
}
