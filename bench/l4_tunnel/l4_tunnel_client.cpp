// The library's side of the layer-4 benchmark: connects to a test gateway,
// runs the layer-4 session inline and makes one listener to 127.0.0.1:PORT.
// Prints "listen_port=N" once it serves and runs until standard input closes.
//
//   l4_tunnel_client GATEWAY_PORT TARGET_PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vpn_conn.h"
#include "vpn_globals.h"
#include "vpn_l4vpn.h"
#include "vpn_log.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s GATEWAY_PORT TARGET_PORT\n", argv[0]);
        return 2;
    }
    auto gateway_port = static_cast<uint16_t>(atoi(argv[1]));
    auto target_port = static_cast<uint16_t>(atoi(argv[2]));
    set_log_level(VPN_LOG_WARNING);
    openssl_init();

    vpn_session& sess = g_l3vpn_data.sess;
    sess.server_addr.sin_family = AF_INET;
    sess.server_addr.sin_port = htons(gateway_port);
    sess.server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sess.port = gateway_port;
    snprintf(sess.host, sizeof sess.host, "127.0.0.1");
    snprintf(sess.cookie, sizeof sess.cookie, "QZsession=bench+run_0001");
    sess.flags = VPN_FLAG_L4_ONLY | VPN_FLAG_L4_BESIDE_L3;
    if (ssl_connect_try_all_methods(&sess) != 0) {
        fprintf(stderr, "cannot connect to the gateway\n");
        return 1;
    }
    int result = -1;
    std::thread run([&] { result = start_l4vpn(&g_l3vpn_data, nullptr, 1); });

    uint32_t ip = 0;
    uint16_t port = 0;
    int rc = 1;
    for (int tries = 0; tries < 500 && rc != 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rc = l4vpn_proxy_create("127.0.0.1", htons(target_port), &ip, &port, 0);
    }
    if (rc != 0) {
        fprintf(stderr, "no listener: %d\n", rc);
        vpn_session_request_stop(&sess);
        shutdown(sess.sock, SHUT_RDWR);
        run.join();
        return 1;
    }
    printf("listen_port=%u\n", ntohs(port));
    fflush(stdout);
    char buf[256];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    vpn_session_request_stop(&sess);
    shutdown(sess.sock, SHUT_RDWR);
    run.join();
    l4vpn_listen_cleanup();
    vpn_conn_release(&sess);
    return result == 0 ? 0 : 1;
}
