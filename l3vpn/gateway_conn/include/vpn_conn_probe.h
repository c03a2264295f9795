/*
 * One-off connects to a gateway that leave nothing open: the check of the
 * gateway's certificate against a CA file, the handshake the tunnel engine's
 * network check times, and the GM TLS self-test of diagnostic builds.
 */
#ifndef TERVOX_VPN_CONN_PROBE_H
#define TERVOX_VPN_CONN_PROBE_H

#include "vpn_types.h"

#ifdef __cplusplus
#include <string>

extern "C" {
#endif

/* Results of the check connect: 0 verified and connected, the TLS library's
 * verification code when the chain failed, 1 when the handshake failed
 * otherwise, 96 no TLS context or connection, 97 CA file not loaded, 98 TCP
 * connect failed. `gm` non-zero checks over GM TLS. */
#define CERT_VERIFY_HANDSHAKE_FAILED 1
#define CERT_VERIFY_NO_TLS 96
#define CERT_VERIFY_CA_FILE 97
#define CERT_VERIFY_TCP_CONNECT 98
int ssl_connect_vpn_cert_verify(vpn_session* sess, int gm);

/* A handshake on the connected socket `fd`, GM TLS for protocol 4, else
 * standard TLS: 0 completed, 4 failed, 8 no TLS context or connection. `fd`
 * is always closed. */
#define RTT_PROTOCOL_GM 4
int ssl_connect_vpn_get_rtt(int fd, int protocol);

/* One GM TLS handshake against the self-test's endpoint; skipped while the
 * endpoint is empty. */
void openssl_init_test(void);

#ifdef __cplusplus
}  // extern "C"

// The self-test's gateway, "address:port": the build's setting
// (TERVOX_GM_SELF_TEST_ENDPOINT, empty by default). Tests point it elsewhere.
struct gm_self_test_setting {
    std::string endpoint;
};
gm_self_test_setting& gm_self_test_settings();
#endif

#endif /* TERVOX_VPN_CONN_PROBE_H */
