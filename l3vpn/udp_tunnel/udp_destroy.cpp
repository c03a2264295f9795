// Tearing the speed tunnel down.
#include <openssl/ssl.h>
#include <string.h>
#include <unistd.h>

#include "vpn_udp_tunnel.h"

extern "C" int udp_destroy(l3vpn_data* data) {
    udp_context* udp = &data->udp;
    int old_sock = udp->udp_sock;
    udp->udp_sock = -1;
    if (old_sock != 0 && old_sock != -1)
        close(old_sock);
    udp->udp_port = 0;
    memset(udp->udp_key, 0, sizeof udp->udp_key);
    udp->udp_key_len = 0;
    data->udp_running = 0;
    if (udp->dtls) {
        SSL_free(static_cast<SSL*>(udp->dtls_ssl));
        udp->dtls_ssl = nullptr;
        SSL_CTX_free(static_cast<SSL_CTX*>(udp->dtls_ctx));
        udp->dtls_ctx = nullptr;
    }
    return 0;
}
