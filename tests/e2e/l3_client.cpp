// A small program that plays the VPN daemon for the end-to-end tests and the
// benchmark: it runs layer-3 tunnels to a gateway. In device mode it answers
// the configuration request by opening the tun device (xtun_open), giving it
// the virtual address, the MTU and a route per included network. In stack
// mode (--stack: the port-proxy flag, no tun device) the tunnel ends in the
// in-process stack, and the program itself opens the stack's connections.
//
//   tervox_l3_client --host ADDR --port N [--mtu 1400] [--log FILE] [--stack] [--gm]
//                    [--proxies FLAGS --user NAME --password TEXT]
//
// Device mode takes the daemon's road: dovev_vpn_start3 with a gateway
// session text. Stack mode starts the same session with dovev_vpn_start2 and
// the flags 0x2 without 0x200; the port proxy that flag would start is not
// this program's business, so its place in the runner table is taken by a
// no-op. --proxies (stack mode with the session flags FLAGS, 0x200 clear)
// runs the local forwarders those flags ask for, as an application would,
// with the user name and password the web sign-on posts. In all modes the
// session thread connects, runs the tunnel and reconnects after a drop.
//
// It prints "connected N fds=F threads=T" each time a tunnel comes up (the
// descriptors and threads of the process at that moment). Lines on standard
// input, in stack mode:
//   tcp ADDR PORT BYTES      connect through the stack, send BYTES, read them
//                            back (an echo server), print "tcp ok BYTES" or
//                            "tcp failed WHY"
//   send ADDR PORT SECONDS   connect, write for SECONDS, print "sent BYTES MS"
//   recv ADDR PORT SECONDS   connect, read for SECONDS, print "received BYTES MS"
// With --proxies:
//   proxy                    print "proxy PORT", the local HTTP proxy's port
//   entry ADDR PORT          make a TCP port entry, print "entry LOCALPORT"
//   sso                      wait for the sign-on's event 23 and print
//                            "sso N", then N lines "cookie HOST COOKIE"
// Failures print "VERB failed WHY".
// A line "stop", or the end of standard input, stops the session.
#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dovev_vpn.h"
#include "vpn_conn.h"
#include "test_gateway/netdev.h"
#include "vpn_log.h"
#include "vpn_lwip.h"
#include "vpn_session_engine.h"
#include "vpn_sso.h"

namespace {

constexpr char kSessionText[] = "QZsession=e2e+test_session";
constexpr unsigned kStackFlags = VPN_FLAG_PORT_PROXY | VPN_FLAG_NO_FFFFF | VPN_FLAG_DAEMON_L3;
constexpr int kDefaultSpeedTunnel = 10;
constexpr int kReconnectTimeS = 300;
constexpr size_t kChunk = 16384;
constexpr auto kSignOnWait = std::chrono::seconds(60);

struct options {
    std::string host;
    uint16_t port = 0;
    int mtu = 1400;
    std::string log_file;
    bool stack = false;
    bool proxies = false;
    unsigned proxy_flags = 0;
    std::string user;
    std::string password;
    int ssl_protocol = SSL_PROTOCOL_RSA;  // --gm: GM TLS first
};

options g_opts;
int g_tun_fd = -1;
std::string g_tun_name;
int g_connects = 0;

// What the sign-on's event 23 brought: host and cookie texts, in its order.
std::mutex g_sso_lock;
std::condition_variable g_sso_done;
bool g_sso_reported = false;
std::vector<std::pair<std::string, std::string>> g_sso_cookies;

void take_sso_cookies(void* in, int in_len) {
    std::lock_guard<std::mutex> hold(g_sso_lock);
    g_sso_cookies.clear();
    auto* cookies = static_cast<sso_cookie*>(in);
    int count = in != nullptr ? in_len / static_cast<int>(sizeof(sso_cookie)) : 0;
    for (int i = 0; i < count; ++i) {
        g_sso_cookies.emplace_back(cookies[i].host, cookies[i].cookie);
        // The application owns the texts; the library frees the array.
        free(const_cast<char*>(cookies[i].host));
        free(const_cast<char*>(cookies[i].cookie));
    }
    g_sso_reported = true;
    g_sso_done.notify_all();
}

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

int on_event(int code, int, void* in, int in_len, void* out, int* out_len) {
    if (code == VPN_CB_CONFIG_REQUEST && !g_opts.stack)
        return configure_device(static_cast<l3vpn_config*>(in), out, out_len);
    if (code == VPN_CB_SSO_COOKIES) take_sso_cookies(in, in_len);
    if (code == VPN_CB_CONNECTED) {
        ++g_connects;
        // Less the listing's own descriptor.
        printf("connected %d fds=%d threads=%d\n", g_connects, count_entries("/proc/self/fd") - 1,
               count_entries("/proc/self/task"));
        fflush(stdout);
    }
    return 0;
}

int no_port_proxy(void) { return 0; }

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A TCP connection of the stack to addr:port, or -1.
int stack_connect(const std::string& addr, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) return -1;
    int s = dovev_vpn_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    if (dovev_vpn_connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        dovev_vpn_close(s);
        return -1;
    }
    return s;
}

std::string tcp_echo(const std::string& addr, int port, size_t bytes) {
    int s = stack_connect(addr, port);
    if (s < 0) return "tcp failed connect";
    std::vector<char> sent(bytes), got(bytes);
    for (size_t i = 0; i < bytes; ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
    size_t put = 0;
    while (put < bytes) {
        ssize_t n = dovev_vpn_send(s, sent.data() + put, bytes - put, 0);
        if (n <= 0) break;
        put += static_cast<size_t>(n);
    }
    size_t have = 0;
    while (have < bytes) {
        ssize_t n = dovev_vpn_recv(s, got.data() + have, bytes - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    dovev_vpn_close(s);
    if (put != bytes) return "tcp failed send";
    if (have != bytes) return "tcp failed recv " + std::to_string(have);
    if (got != sent) return "tcp failed bytes differ";
    return "tcp ok " + std::to_string(bytes);
}

// One stream for `seconds`: written (send) or read (recv).
std::string stream(const std::string& addr, int port, int seconds, bool send) {
    int s = stack_connect(addr, port);
    if (s < 0) return "stream failed connect";
    std::vector<char> buf(kChunk, 'x');
    timeval slice{0, 200000};
    dovev_vpn_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    uint64_t total = 0;
    int64_t start = now_ms(), until = start + seconds * 1000LL;
    while (now_ms() < until) {
        ssize_t n = send ? dovev_vpn_send(s, buf.data(), buf.size(), 0)
                         : dovev_vpn_recv(s, buf.data(), buf.size(), 0);
        if (n > 0) {
            total += static_cast<uint64_t>(n);
        } else if (send || n == 0) {
            break;
        }
    }
    int64_t took = now_ms() - start;
    dovev_vpn_close(s);
    return std::string(send ? "sent " : "received ") + std::to_string(total) + " " + std::to_string(took);
}

std::string proxy_port() {
    uint16_t port = 0;
    int rc = dovev_vpn_http_proxy_get_port(&port);
    if (rc != 0) return "proxy failed " + std::to_string(rc);
    return "proxy " + std::to_string(ntohs(port));
}

std::string tcp_entry(const std::string& addr, long long port) {
    uint32_t ip = 0;
    uint16_t local = 0;
    int rc = dovev_vpn_tcp_proxy_entry_create(addr.c_str(), htons(static_cast<uint16_t>(port)), &ip,
                                              &local);
    if (rc != 0) return "entry failed " + std::to_string(rc);
    return "entry " + std::to_string(ntohs(local));
}

std::string sso_report() {
    std::unique_lock<std::mutex> hold(g_sso_lock);
    if (!g_sso_done.wait_for(hold, kSignOnWait, [] { return g_sso_reported; }))
        return "sso failed no event";
    std::string out = "sso " + std::to_string(g_sso_cookies.size());
    for (const auto& [host, cookie] : g_sso_cookies) out += "\ncookie " + host + " " + cookie;
    return out;
}

// The commands of --proxies; false for any other line.
bool answer_proxy_command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, addr;
    long long port = 0;
    in >> verb;
    std::string out;
    if (verb == "proxy") {
        out = proxy_port();
    } else if (verb == "sso") {
        out = sso_report();
    } else if (verb == "entry") {
        in >> addr >> port;
        out = !in || port <= 0 || port > 65535 ? "entry failed usage" : tcp_entry(addr, port);
    } else {
        return false;
    }
    printf("%s\n", out.c_str());
    fflush(stdout);
    return true;
}

void answer(const std::string& line) {
    if (g_opts.proxies && answer_proxy_command(line)) return;
    std::istringstream in(line);
    std::string verb, addr;
    long long port = 0, amount = 0;
    in >> verb >> addr >> port >> amount;
    std::string out;
    if (!g_opts.stack || !in || port <= 0 || port > 65535 || amount <= 0)
        out = verb + " failed usage";
    else if (verb == "tcp")
        out = tcp_echo(addr, static_cast<int>(port), static_cast<size_t>(amount));
    else if (verb == "send" || verb == "recv")
        out = stream(addr, static_cast<int>(port), static_cast<int>(amount), verb == "send");
    else
        out = verb + " failed unknown";
    printf("%s\n", out.c_str());
    fflush(stdout);
}

void serve_commands() {
    std::string pending;
    char buf[256];
    for (;;) {
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line == "stop") return;
            if (!line.empty()) answer(line);
        }
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
    }
}

int start_stack_session() {
    if (!g_opts.proxies) {
        g_vpn_runners.sock_proxy_start = no_port_proxy;
        g_vpn_runners.sock_proxy_stop_prepare = no_port_proxy;
        g_vpn_runners.sock_proxy_stop = no_port_proxy;
    }
    auto p = std::make_unique<vpn_start_param>();
    snprintf(p->host, sizeof p->host, "%s", g_opts.host.c_str());
    snprintf(p->domain, sizeof p->domain, "%s", g_opts.host.c_str());
    p->port = g_opts.port;
    snprintf(p->cookie, sizeof p->cookie, "%s", kSessionText);
    p->speed_tunnel = kDefaultSpeedTunnel;
    p->reconn_time = kReconnectTimeS;
    p->flags = g_opts.proxies ? (g_opts.proxy_flags & ~unsigned{VPN_FLAG_UTUN}) |
                                    VPN_FLAG_NO_FFFFF | VPN_FLAG_DAEMON_L3
                              : kStackFlags;
    snprintf(p->user, sizeof p->user, "%s", g_opts.user.c_str());
    snprintf(p->password, sizeof p->password, "%s", g_opts.password.c_str());
    p->ssl_protocol = static_cast<uint32_t>(g_opts.ssl_protocol);
    p->callback = on_event;
    return dovev_vpn_start2(*p);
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
        else if (opt == "--stack") g_opts.stack = true;
        else if (opt == "--gm") g_opts.ssl_protocol = SSL_PROTOCOL_SM2;
        else if (opt == "--proxies") {
            g_opts.stack = g_opts.proxies = true;
            g_opts.proxy_flags = static_cast<unsigned>(strtoul(value().c_str(), nullptr, 0));
        } else if (opt == "--user") g_opts.user = value();
        else if (opt == "--password") g_opts.password = value();
        else {
            fprintf(stderr, "unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (g_opts.host.empty() || g_opts.port == 0) {
        fprintf(stderr,
                "usage: %s --host ADDR --port N [--mtu N] [--log FILE] [--stack] [--gm] "
                "[--proxies FLAGS --user NAME --password TEXT]\n",
                argv[0]);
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
    int rc = g_opts.stack ? start_stack_session()
                          : dovev_vpn_start3(kSessionText, g_opts.host.c_str(), g_opts.host.c_str(),
                                             g_opts.port, 0, "", "", "", g_opts.ssl_protocol, on_event);
    if (rc != 0) {
        fprintf(stderr, "%s: %d\n", g_opts.stack ? "dovev_vpn_start2" : "dovev_vpn_start3", rc);
        return 1;
    }
    serve_commands();
    dovev_vpn_stop();
    if (g_tun_fd >= 0) xtun_close(g_tun_fd);
    return 0;
}
