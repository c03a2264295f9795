// The local proxies for the benchmark: in a network namespace of its own, the
// in-process stack bridged to a TUN device (the kernel side holds 10.78.0.1),
// the HTTP proxy and the port proxy running as in a connected session, and
// one TCP port entry toward 10.78.0.1:<port>. Prints
//   ready <pid> http=<port> entry=<port>
// once everything is up, then runs until its standard input closes. Other
// programs join the namespace with `nsenter -t <pid> -n`.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dovev_vpn.h"
#include "tun_bridge.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_sock_proxy.h"

int main(int argc, char** argv) {
    uint16_t entry_port = argc > 1 ? static_cast<uint16_t>(atoi(argv[1])) : 5201;
    std::string why;
    if (!lwip_test::enter_own_netns(&why) || !lwip_test::start_tun_bridge(&why)) {
        fprintf(stderr, "local_proxy_host: %s\n", why.c_str());
        return 1;
    }
    set_log_level(VPN_LOG_ERROR);
    vpn_session& s = g_l3vpn_data.sess;
    s.flags = VPN_FLAG_HTTP_PROXY | VPN_FLAG_PORT_PROXY;
    s.status = VPN_STATUS_CONNECTED;
    snprintf(s.host, sizeof s.host, "gw.test");
    inet_pton(AF_INET, "192.0.2.1", &s.server_addr.sin_addr);
    g_l3vpn_data.config.full_tunnel = 1;
    if (dovev_vpn_http_proxy_start() != 0 || dovev_vpn_sock_proxy_start() != 0) {
        fprintf(stderr, "local_proxy_host: a proxy did not start\n");
        return 1;
    }
    uint16_t http_port = 0;
    uint32_t ip = 0;
    uint16_t local = 0;
    if (dovev_vpn_http_proxy_get_port(&http_port) != 0 ||
        dovev_vpn_sock_proxy_entry_create(lwip_test::kTunHostAddr, htons(entry_port), SOCK_PROXY_TCP,
                                          &ip, &local, 0) != 0) {
        fprintf(stderr, "local_proxy_host: no port entry\n");
        return 1;
    }
    printf("ready %d http=%u entry=%u\n", static_cast<int>(getpid()), ntohs(http_port),
           ntohs(local));
    fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    dovev_vpn_http_proxy_stop_prepare();
    dovev_vpn_sock_proxy_stop_prepare();
    dovev_vpn_http_proxy_stop();
    dovev_vpn_sock_proxy_stop();
    return 0;
}
