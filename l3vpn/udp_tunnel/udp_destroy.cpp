// Tearing the speed tunnel down.
#include <unistd.h>

#include "speed_tunnel_guard.h"
#include "vpn_udp_tunnel.h"

extern "C" int udp_destroy(l3vpn_data* data) {
    udp_context* udp = &data->udp;
    // After this no thread uses the socket or the DTLS connection any more.
    speed_tunnel_objects old = speed_tunnel_withdraw(data);
    if (old.sock != 0 && old.sock != -1) close(old.sock);
    speed_tunnel_forget_offer(udp);
    // The DTLS and encryption choices stay; a plain tunnel holds no DTLS objects.
    tls_conn_free(old.dtls);
    tls_context_free(old.dtls_ctx);
    return 0;
}
