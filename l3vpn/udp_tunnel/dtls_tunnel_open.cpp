// The DTLS speed tunnel: the opener thread. The connection is built, shaken
// hands with, asked to open and checked against the TLS tunnel's gateway
// before anything else sees it.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/x509.h>

#include "osal.h"
#include "platform/clock.h"
#include "speed_tunnel_guard.h"
#include "speed_tunnel_internal.h"
#include "tls_conn.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_speed_tunnel.h"
#include "vpn_util.h"

namespace {

constexpr char kOpenReply[] = "200 OK";
constexpr uint16_t kDefaultDtlsMtu = 1300;
// The whole open (handshake, request, answer) gets this long; each wait is
// cut in slices so that a stop or the run's end is seen soon.
constexpr int kOpenDeadlineMs = 10000;
constexpr int kSliceMs = 200;
constexpr size_t kFingerprintLen = 20;

struct dtls_open {
    l3vpn_data* data;
    int sock = -1;
    tls_context* ctx = nullptr;
    tls_conn* conn = nullptr;
    int64_t deadline_ms = 0;

    ~dtls_open() {
        tls_conn_free(conn);
        tls_context_free(ctx);
        if (sock >= 1) close(sock);
    }

    // Slices of a wait until `step` is done, the deadline passes or the run ends.
    template <typename Step>
    tls_status run(Step step) {
        for (;;) {
            if (speed_tunnel_run_ending(data)) return tls_status::stopped;
            int64_t left = deadline_ms - platform_monotonic_ms();
            if (left <= 0) return tls_status::timed_out;
            tls_wait wait;
            wait.stop = &data->sess.manually_stop;
            wait.timeout_ms = left < kSliceMs ? static_cast<int>(left) : kSliceMs;
            tls_status st = step(wait);
            if (st != tls_status::timed_out) return st;
        }
    }
};

// The DTLS gateway must be the TLS tunnel's gateway: the same certificate.
bool same_gateway(tls_conn* dtls, tls_conn* tls) {
    if (dtls == nullptr || tls == nullptr) return false;
    X509* theirs = tls_conn_peer_certificate(dtls, 0);
    X509* ours = tls_conn_peer_certificate(tls, 0);
    unsigned char a[kFingerprintLen], b[kFingerprintLen];
    bool same = theirs != nullptr && ours != nullptr && get_cert_fingerprint(theirs, a) == 0 &&
                get_cert_fingerprint(ours, b) == 0 && memcmp(a, b, sizeof a) == 0;
    X509_free(theirs);
    X509_free(ours);
    return same;
}

// Every step up to the gateway check; true when the tunnel may be published.
bool open_steps(dtls_open& o) {
    l3vpn_data* data = o.data;
    // A run that ends gets no speed tunnel: no socket, no DTLS context.
    if (speed_tunnel_run_ending(data)) return false;
    sockaddr_storage gateway;
    socklen_t gateway_len = speed_tunnel_gateway_address(data, &gateway);
    o.sock = speed_tunnel_udp_socket(gateway.ss_family);
    if (o.sock < 0) {
        VPN_LOG_ERROR_("open dtls tunnel: failed to create socket\n");
        return false;
    }
    speed_tunnel_report_socket(data, o.sock);
    if (connect(o.sock, reinterpret_cast<const sockaddr*>(&gateway), gateway_len) != 0) {
        VPN_LOG_ERROR_("open dtls tunnel: failed to connect, os error: %d\n", errno);
        return false;
    }
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (getsockname(o.sock, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        VPN_LOG_ERROR_("open dtls tunnel: get socket local address failed, os error: %d\n", errno);
        return false;
    }
    tls_client_options opts;
    opts.dtls_mtu = data->tunnel_mtu != 0 ? data->tunnel_mtu : kDefaultDtlsMtu;
    opts.dtls_peer = reinterpret_cast<const sockaddr*>(&local);
    tls_context_failure why;
    o.ctx = tls_context_new(tls_flavour::dtls, opts, &why);
    if (o.ctx != nullptr) o.conn = tls_conn_new(o.ctx, o.sock, opts);
    if (o.conn == nullptr) {
        VPN_LOG_ERROR_("open dtls tunnel: create dtls ctx failed, os error: %d\n", errno);
        return false;
    }

    VPN_LOG_INFO_("open dtls tunnel: do ssl handshake\n");
    tls_error err;
    if (o.run([&](const tls_wait& w) { return tls_conn_handshake(o.conn, w, &err); }) != tls_status::ok) {
        VPN_LOG_ERROR_("open dtls tunnel: failed to do ssl handshake, os error: %d\n", err.sys_errno);
        return false;
    }

    char request[64];
    size_t request_len = speed_tunnel_open_request(data, request);
    VPN_LOG_INFO_("open dtls tunnel: request is [%s%d%d]\n", mask_secret(data->sess.clientid).text,
                  static_cast<int>(data->udp.udp_encrypt), static_cast<int>(data->udp.dispatch_rule));
    VPN_LOG_INFO_("open dtls tunnel: send open request\n");
    size_t put = 0;
    // One record: the write is never split.
    tls_status st = o.run([&](const tls_wait& w) {
        return tls_conn_write(o.conn, request, request_len, &put, w, &err);
    });
    if (st != tls_status::ok || put != request_len) {
        VPN_LOG_ERROR_("open dtls tunnel: failed to write open request, os error: %d\n", err.sys_errno);
        return false;
    }

    VPN_LOG_INFO_("open dtls tunnel: read open response\n");
    char reply[sizeof request + 1] = {};
    size_t got = 0;
    st = o.run([&](const tls_wait& w) { return tls_conn_read(o.conn, reply, request_len, &got, w, &err); });
    if (st != tls_status::ok || got == 0) {
        VPN_LOG_ERROR_("open dtls tunnel: failed to read esponse, os error: %d\n", err.sys_errno);
        return false;
    }
    if (memmem(reply, got, kOpenReply, sizeof kOpenReply - 1) == nullptr) {
        VPN_LOG_ERROR_("open dtls tunnel: response is invalid, response: %.*s\n", static_cast<int>(got),
                       reply);
        return false;
    }
    if (!same_gateway(o.conn, static_cast<tls_conn*>(data->sess.ssl))) {
        VPN_LOG_WARNING_("open dtls tunnel: dtls tunnel certificate is not equal to ssl tunnel certificate\n");
        return false;
    }
    return true;
}

}  // namespace

extern "C" int open_dtls_tunnel(void*) {
    l3vpn_data* data = &g_l3vpn_data;
    thrd_set_name("dtls tunnel open");
    VPN_LOG_INFO_("open dtls tunnel, begin\n");
    data->udp.dtls = 1;
    data->udp.udp_encrypt = 1;
    bool published = false;
    {
        dtls_open o{data};
        o.deadline_ms = platform_monotonic_ms() + kOpenDeadlineMs;
        if (open_steps(o)) {
            published = speed_tunnel_publish(data, {o.sock, o.conn, o.ctx});
            if (published) {
                // The record owns them now.
                o.sock = -1;
                o.conn = nullptr;
                o.ctx = nullptr;
            }
        }
    }
    if (published) {
        speed_tunnel_send_keep_alive(data);
        VPN_LOG_INFO_("open dtls tunnel: dtls tunnel is ready now\n");
    } else {
        if (!speed_tunnel_run_ending(data)) speed_tunnel_switch_back(data);
        VPN_LOG_ERROR_("open dtls tunnel: failed to establish dtls tunnel\n");
    }
    speed_tunnel_open_done(data);
    return 0;
}
