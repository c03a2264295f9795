// The marked ClientHello: one TLS record written on the raw socket before the
// real handshake, carrying the marker and the encrypted SPA session.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include "conn_internal.h"
#include "platform/clock.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "wire_io.h"

namespace {

constexpr uint8_t kRecordHandshake = 0x16;
constexpr uint8_t kClientHello = 0x01;
constexpr uint16_t kVersionGm = 0x0101;
constexpr uint16_t kVersionTls12 = 0x0303;
constexpr uint16_t kSuiteEccSm4Sm3 = 0xE013;
constexpr uint16_t kSuiteRc4Md5 = 0x0004;
constexpr size_t kFixedRandomLen = 28;
constexpr size_t kSessionIdLen = 32;
constexpr size_t kMarkerFfLen = 15;
constexpr size_t kEncryptedSessionLen = 16;
constexpr uint8_t kMarkerSpaOnly = 0xFE;
constexpr uint8_t kMarkerSpaAndFf = 0xFD;

}  // namespace

extern "C" {
marked_hello_spa_source g_marked_hello_spa_session = nullptr;
}

extern "C" void build_marked_client_hello(int gm, const uint8_t marker[32], uint32_t now,
                                          uint8_t out[MARKED_CLIENT_HELLO_LEN]) {
    uint16_t version = gm == 1 ? kVersionGm : kVersionTls12;
    uint8_t fixed_random[kFixedRandomLen];
    for (size_t k = 0; k < kFixedRandomLen; ++k) fixed_random[k] = static_cast<uint8_t>(k + 1);

    wire_writer w(out, MARKED_CLIENT_HELLO_LEN);
    w.u8(kRecordHandshake).u16_be(version);
    size_t record = w.open_prefix(2);
    w.u8(kClientHello);
    size_t hello = w.open_prefix(3);
    w.u16_be(version).u32_be(now).bytes(fixed_random, sizeof fixed_random);
    w.u8(kSessionIdLen).bytes(marker, kSessionIdLen);
    w.u16_be(2).u16_be(gm == 1 ? kSuiteEccSm4Sm3 : kSuiteRc4Md5);
    w.u8(1).u8(0);  // one compression method: null
    w.close_prefix(hello, 3).close_prefix(record, 2);
}

extern "C" int send_specific_client_hello(vpn_session* sess, int gm, int spa_only) {
    uint32_t now = static_cast<uint32_t>(platform_wall_s());
    uint8_t encrypted[kEncryptedSessionLen];
    bool has_session = g_marked_hello_spa_session != nullptr &&
                       g_marked_hello_spa_session(encrypted, sizeof encrypted) == 0;

    uint8_t marker[kSessionIdLen];
    memset(marker, 0xFF, sizeof marker);
    if (has_session) {
        if (spa_only == 1) {
            VPN_LOG_INFO_("send_specific_client_hello: spa only, FE");
            marker[kMarkerFfLen] = kMarkerSpaOnly;
        } else {
            VPN_LOG_INFO_("send_specific_client_hello: spa and FFFF, FD");
            marker[kMarkerFfLen] = kMarkerSpaAndFf;
        }
        memcpy(marker + kMarkerFfLen + 1, encrypted, sizeof encrypted);
    } else if (spa_only == 0) {
        VPN_LOG_INFO_("send_specific_client_hello: FFFF only, FF");
    } else {
        VPN_LOG_INFO_("send_specific_client_hello: no need do it, return");
        return VPN_OK;
    }

    uint8_t record[MARKED_CLIENT_HELLO_LEN];
    build_marked_client_hello(gm, marker, now, record);
    // MSG_NOSIGNAL: a gateway that has already closed must not kill the process.
    ssize_t n = send(sess->sock, record, sizeof record, MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(sizeof record)) {
        VPN_LOG_ERROR_("send_specific_id failed, error:%u", static_cast<unsigned>(errno));
        return VPN_ERR_SOCKET_SEND;
    }
    count_sent(sess, sizeof record);
    if (session_stopping(sess)) {
        sess->error = VPN_ERR_INTERRUPTED;
        return VPN_ERR_INTERRUPTED;
    }
    return VPN_OK;
}
