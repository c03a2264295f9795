// Control packets inside the layer-3 stream: IPv4-shaped packets with
// protocol 255 that carry keepalives, the gateway's kill order, the speed
// tunnel's offer and switch, the client id, and the information request.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cjson/cJSON.h>

#include <memory>
#include <string>

#include "platform/paths.h"
#include "tunnel_run_internal.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_speed_tunnel.h"
#include "vpn_tunnel_data.h"
#include "vpn_udp_tunnel.h"
#include "wire_io.h"

extern "C" {
// Builds, sends and answers the control packets that share the tunnel with ordinary traffic.
// Incoming ones enter at handle_ykl_packets, which unpacks the header and leaves kill orders,
// speed tunnel offers and information replies to a handler each; a non-zero result comes from a
// kill order. Outgoing ones are laid out by the two build functions and written over TLS, and a
// keepalive may also go through the speed tunnel. After each TLS write a pending stop ends the
// session. get_qv_token empties g_chQVTokenL3 and sends the request, and handle_info fills it when
// the answer arrives through handle_ykl_packets.
char g_chQVTokenL3[256];
}

namespace {

// Every packet this side sends starts from these 12 bytes.
constexpr uint8_t kControlTemplate[12] = {0x45, 0, 0, 0x14, 0, 0, 0, 0, 0, 0xFF, 0, 0};
constexpr size_t kClientIdLen = 36;
// A longer key in an offer is cut to this many bytes.
constexpr size_t kKeyCap = 1500;
constexpr size_t kInfoCap = 16384;
constexpr char kDtlsMarker[] = "DTLS SPEED TUNNEL";
constexpr uint32_t kStopNoLogout = 0x4000;
constexpr int kWgInUse = 10;
constexpr size_t kWgLineMax = 255;

enum server_kind : uint32_t { SERVER_HVL = 1, SERVER_XQ = 2 };
enum kill_reason : uint32_t {
    KILL_LOGIN_AGAIN = 1,
    KILL_SESSION_INVALID = 2,
    KILL_SESSION_EXPIRED = 3,
    KILL_LOGOUT = 8,
    KILL_WG_UNAVAILABLE = 15,
};

// Callers ask this after a write, so that a stop which came in meanwhile ends the session with
// VPN_ERR_INTERRUPTED, whatever became of the write.
bool stop_after_write(l3vpn_data* data) {
    if (!vpn_session_stopping(&data->sess)) return false;
    tunnel_end(data, VPN_ERR_INTERRUPTED);
    return true;
}

// One header-only packet on TLS: 0, 41 on a stop, 3 on failure.
int send_on_tls(l3vpn_data* data, uint16_t command, uint8_t byte14, bool count) {
    uint8_t pkt[kControlHeaderLen];
    build_control_packet(command, byte14, pkt, sizeof pkt);
    // A session without an SSL object counts as a failed write; the test comes first, so
    // tunnel_tls_write is not called for it.
    bool ok = data->sess.ssl != nullptr &&
              tunnel_tls_write(data, pkt, sizeof pkt, tunnel_write_idle_ms(data));
    // The stop is looked at before ok: a write that broke off because of the stop is then reported
    // as an interruption and not as VPN_ERR_SSL_WRITE.
    if (stop_after_write(data)) return VPN_ERR_INTERRUPTED;
    if (!ok) return VPN_ERR_SSL_WRITE;
    if (count) stat_send_add(sizeof pkt);
    return 0;
}

// Turns the gateway's reason into the error that handle_ykl_packets returns. Apart from
// KILL_LOGIN_AGAIN, the known reasons hold for one server type each and otherwise fall through to
// the end: reason 2 gives VPN_ERR_SESSION_TIMEOUT on SERVER_HVL, but VPN_ERR_SESSION_INVALID on
// SERVER_XQ.
int handle_kill(l3vpn_data* data, uint32_t reason) {
    uint32_t server = data->sess.server_type;
    if (reason == KILL_LOGIN_AGAIN) {
        VPN_LOG_INFO_("YKL_XQ_KILL_TUNNEL: user login again, current session will be terminated.");
        data->sess.stop_flags |= kStopNoLogout;
        return VPN_ERR_LOGGED_ELSEWHERE;
    }
    if (reason == KILL_SESSION_INVALID && server == SERVER_HVL) {
        VPN_LOG_INFO_("YKL_XQ_KILL_TUNNEL: session is invalid!");
        return VPN_ERR_SESSION_TIMEOUT;
    }
    if (reason == KILL_SESSION_EXPIRED && server == SERVER_XQ) {
        VPN_LOG_INFO_("YKL_XQ_KILL_TUNNEL: session has expired!");
        return VPN_ERR_SESSION_TIMEOUT;
    }
    if (reason == KILL_LOGOUT && server == SERVER_XQ) {
        VPN_LOG_INFO_("YKL_XQ_KILL_TUNNEL: session logout.");
        return VPN_ERR_SESSION_INVALID;
    }
    if (reason == KILL_WG_UNAVAILABLE && server == SERVER_XQ) {
        int status = GetWGStatus();
        VPN_LOG_INFO_("YKL_XQ_KILL_TUNNEL: wireguard is not available, xq send restart VPN command to client, client wg status: %d",
                      status);
        // With another status the order is logged and the session goes on unchanged.
        if (status == kWgInUse) {
            // The loop sees the error at its next pass and reconnects over TLS.
            __atomic_store_n(&g_wg_running, 2, __ATOMIC_RELAXED);
            tunnel_end(data, VPN_ERR_WIREGUARD_UNAVAILABLE);
        }
        // Zero even after tunnel_end: the error travels through the session data here, not through
        // the return value.
        return 0;
    }
    VPN_LOG_INFO_("YKL_XQ_KILL_TUNNEL: disconnect VPN, unknown reason %d", static_cast<int>(reason));
    return VPN_ERR_SESSION_INVALID;
}

void handle_offer(l3vpn_data* data, uint32_t port, uint8_t core_id, const uint8_t* key,
                  size_t key_len) {
    udp_context& udp = data->udp;
    // The port, key and core id belong to the speed tunnel that opens or runs.
    if (speed_tunnel_in_use(data)) {
        VPN_LOG_WARNING_("speed tunnel offer for port [%d] ignored: a speed tunnel opens or runs",
                         static_cast<int>(port & 0xFFFF));
        return;
    }
    // The port comes in the 32-bit argument and its low 16 bits count: 0x000104D2 gives 0x04D2,
    // port 1234.
    udp.udp_port = static_cast<uint16_t>(port);
    VPN_LOG_INFO_("speed tunnel port: [%d]", udp.udp_port);
    // Cleared in full first, so that a shorter key leaves no bytes of an earlier offer behind it.
    memset(udp.udp_key, 0, sizeof udp.udp_key);
    size_t kept = key_len < kKeyCap ? key_len : kKeyCap;
    if (kept != 0) memcpy(udp.udp_key, key, kept);
    udp.udp_key_len = static_cast<uint16_t>(kept);
    udp.udp_coreid = core_id;
    VPN_LOG_INFO_("speed tunnel coreid: [%d]", core_id);
    // DTLS needs both a core id other than 0 and the marker somewhere in the key. The search goes
    // by length because key bytes may include zeros, and it leaves out the marker's terminator: a
    // key under 17 bytes cannot match and means UDP.
    bool dtls = core_id != 0 &&
                memmem(udp.udp_key, kept, kDtlsMarker, sizeof kDtlsMarker - 1) != nullptr;
    if (dtls) {
        VPN_LOG_INFO_("This is DTLS tunnel");
    } else {
        VPN_LOG_INFO_("This is UDP tunnel, start to do start_udp_open_thread");
    }
    // Comes last, when the port, key and core id are in place for the opener.
    start_udp_open_thread(dtls ? 1 : 0);
}

// Takes the token out of the gateway's JSON answer. An empty payload, text that does not parse, or
// a qvtoken that is missing or not a number leaves g_chQVTokenL3 as it was.
void handle_info(const uint8_t* payload, size_t payload_len, size_t packet_len) {
    VPN_LOG_INFO_("received YKL_VPN_GET_INFO packet");
    VPN_LOG_INFO_("YKL_VPN_GET_INFO: package len:[%d]", static_cast<int>(packet_len));
    size_t n = payload_len < kInfoCap ? payload_len : kInfoCap;
    VPN_LOG_INFO_("YKL_VPN_GET_INFO: data len:[%d]", static_cast<int>(n));
    if (n == 0) return;
    // The payload has no terminator of its own; the extra zeroed byte supplies it for the parser.
    std::unique_ptr<char[]> text(new char[n + 1]());
    memcpy(text.get(), payload, n);
    const char* end = nullptr;
    // The last argument, 0, lets other text follow the JSON value; end is used for the byte
    // position in the error log.
    cJSON* doc = cJSON_ParseWithOpts(text.get(), &end, 0);
    if (doc == nullptr) {
        VPN_LOG_ERROR_("get_vpn_info: failed to parse from g_chQVTokenL3, error: %s",
                       ("at byte " + std::to_string(end != nullptr ? end - text.get() : 0)).c_str());
        return;
    }
    const cJSON* token = cJSON_GetObjectItemCaseSensitive(doc, "qvtoken");
    if (token == nullptr) {
        VPN_LOG_INFO_("can not get qvtoken");
    } else if (cJSON_IsNumber(token)) {
        double v = token->valuedouble;
        // Whole numbers other than zero are stored, as decimal text: 12345 becomes "12345", while
        // 12.5 turns into 12 in the cast, no longer compares equal and is dropped.
        if (v != 0 && v == static_cast<double>(static_cast<long long>(v)) && v < 9.2e18 && v > -9.2e18)
            snprintf(g_chQVTokenL3, sizeof g_chQVTokenL3, "%lld", static_cast<long long>(v));
    }
    cJSON_Delete(doc);
}

}  // namespace

// Writes 20 bytes: the template at 0-11, the command at 12-13, byte14, a zero, and a zero argument
// at 16-19. The template's own length field already says 0x14, which is 20, so this layout cannot
// carry a payload.
bool build_control_packet(uint16_t command, uint8_t byte14, uint8_t* out, size_t cap) {
    wire_writer w(out, cap);
    w.bytes(kControlTemplate, sizeof kControlTemplate).u16_be(command).u8(byte14).u8(0).u32_be(0);
    return w.ok();
}

// Lays out a 20-byte header and a fixed 36-byte id, 52 bytes together. A shorter id is padded with
// zeros, a longer one is cut, and a null one is sent as zeros. The id carries no terminator on the
// wire.
bool build_clientid_packet(const char* clientid, uint8_t* out, size_t cap) {
    char id[kClientIdLen] = {};
    if (clientid != nullptr) memcpy(id, clientid, strnlen(clientid, kClientIdLen));
    wire_writer w(out, cap);
    // The template is copied in two pieces around bytes 2-3, because its length field covers the
    // bare header and this packet needs its own length there.
    w.bytes(kControlTemplate, 2).u16_be(kClientIdPacketLen).bytes(kControlTemplate + 4, 8);
    w.u16_be(YKL_SPEED_TUNNEL).u8(0).u8(0).bytes(id, sizeof id);
    return w.ok() && w.size() == kClientIdPacketLen;
}

extern "C" {

// The packet must really hold as many bytes as its length field at 2-3 claims, since no buffer
// size is passed in. A length below the header's is ignored with 0. Other commands than the kill
// order also return 0, so neither an unknown command nor an unusable offer ends the session.
int handle_ykl_packets(l3vpn_data* data, uint8_t* packet, int from_speed_tunnel) {
    uint16_t total = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
    if (total < kControlHeaderLen) return 0;
    wire_reader r(packet, total);
    uint16_t command = 0;
    uint8_t byte14 = 0;
    uint32_t argument = 0;
    r.skip(12);
    r.u16_be(&command);
    r.u8(&byte14);
    r.skip(1);
    r.u32_be(&argument);
    // Later readers of the packet see host order.
    memcpy(packet + 12, &command, sizeof command);
    memcpy(packet + 16, &argument, sizeof argument);
    const uint8_t* payload = packet + kControlHeaderLen;
    // Cannot wrap below zero, as shorter packets have left above; a packet of just the header
    // gives 0.
    size_t payload_len = total - kControlHeaderLen;
    switch (command) {
        case YKL_KEEPALIVE:
            VPN_LOG_INFO_("Received keep alive packet from L3 %s Tunnel, send: %d, recv:0, interval:0",
                          from_speed_tunnel ? "Speed" : "TCP", static_cast<int>(argument));
            return 0;
        case YKL_XQ_KILL_TUNNEL:
            return handle_kill(data, argument);
        case YKL_SPEED_TUNNEL:
            handle_offer(data, argument, byte14, payload, payload_len);
            return 0;
        case YKL_SWITCH_TUNNEL:
            VPN_LOG_INFO_("received switch tunnel response.");
            return 0;
        case YKL_VPN_GET_INFO:
            handle_info(payload, payload_len, total);
            return 0;
        default:
            VPN_LOG_WARNING_("received unknown ykl control packet, cmd=%d, len:%d, reserved:%d",
                             command, total, byte14);
            return 0;
    }
}

// A negative marker is sent as 0, and a larger one keeps its low 8 bits: 256 also goes out as 0.
int send_tcp_tunnel_keep_alive(l3vpn_data* data, int marker) {
    int rc = send_on_tls(data, YKL_KEEPALIVE, static_cast<uint8_t>(marker > 0 ? marker : 0), true);
    if (rc == VPN_ERR_SSL_WRITE) VPN_LOG_ERROR_("send tcp tunnel keep alive failed.");
    return rc;
}

// Tries twice, then gives the speed tunnel up. The result is 0 in each case, because the failure
// is dealt with here: traffic goes back to TLS and the session lives on.
int send_udp_tunnel_keep_alive(l3vpn_data* data, int flag) {
    if (__atomic_load_n(&data->udp_running, __ATOMIC_ACQUIRE) != 1) return 0;
    uint8_t pkt[kControlHeaderLen];
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The sender scrambles its buffer in place.
        build_control_packet(YKL_KEEPALIVE, flag == 1 ? 1 : 0, pkt, sizeof pkt);
        int rc = udp_send_data(&data->udp, pkt, sizeof pkt);
        if (rc == 0) {
            stat_send_add(sizeof pkt);
            return 0;
        }
        if (attempt == 1) {
            VPN_LOG_ERROR_("failed to send speed tunnel keep alive, error %d", rc);
            // The speed tunnel is taken down first; the gateway then hears of it over TLS, which
            // does not depend on that tunnel.
            udp_destroy(data);
            switch_tunnel(data);
        }
    }
    return 0;
}

// Drops both results and returns 1. A failed TLS keepalive shows in the log alone, while a stop
// has already been recorded through tunnel_end.
int send_keep_alive(l3vpn_data* data) {
    send_tcp_tunnel_keep_alive(data, 0);
    send_udp_tunnel_keep_alive(data, 0);
    return 1;
}

// Sends the notice and nothing more; closing the local speed tunnel is up to the caller, as in
// send_udp_tunnel_keep_alive.
int switch_tunnel(l3vpn_data* data) {
    VPN_LOG_INFO_("speed tunnel will be closed, switch to ssl tunnel.");
    int rc = send_on_tls(data, YKL_SWITCH_TUNNEL, 0, true);
    if (rc == VPN_ERR_SSL_WRITE) VPN_LOG_ERROR_("send close speed tunnel packet failed.");
    return rc;
}

// The old token is wiped before asking, so it cannot be mistaken for the new one. A result of 0
// means that the request was written; the token itself comes later, or not at all.
int get_qv_token(l3vpn_data* data) {
    memset(g_chQVTokenL3, 0, sizeof g_chQVTokenL3);
    VPN_LOG_INFO_("get_qv_token start: %s", data->sess.host);
    int rc = send_on_tls(data, YKL_VPN_GET_INFO, 0, false);
    if (rc == 0) VPN_LOG_INFO_("get_qv_token success.");
    if (rc == VPN_ERR_SSL_WRITE) VPN_LOG_ERROR_("get_qv_token failed.");
    return rc;
}

int udp_send_clientid(l3vpn_data* data) {
    VPN_LOG_INFO_("open speed tunnel, send clientid: [%s]\n", mask_secret(data->sess.clientid).text);
    uint8_t pkt[kClientIdPacketLen];
    build_clientid_packet(data->sess.clientid, pkt, sizeof pkt);
    bool ok = data->sess.ssl != nullptr &&
              tunnel_tls_write(data, pkt, sizeof pkt, tunnel_write_idle_ms(data));
    // A write that fails during a stop is no error of its own: it passes this test and ends as
    // VPN_ERR_INTERRUPTED below.
    if (!ok && !vpn_session_stopping(&data->sess)) {
        VPN_LOG_ERROR_("failed to send clientid to server, error %d\n", 0);
        return VPN_ERR_SSL_WRITE;
    }
    if (ok) stat_send_add(sizeof pkt);
    return stop_after_write(data) ? VPN_ERR_INTERRUPTED : 0;
}

// Reads the first line of the state file as a decimal number: "10" gives 10. A missing file, an
// empty one or a line without a leading number gives 0, which handle_kill treats as WireGuard not
// being in use.
int GetWGStatus(void) {
    std::string path = tervox_state_file("wg_status");
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        VPN_LOG_INFO_("failed to open file[%s]", path.c_str());
        return 0;
    }
    char line[kWgLineMax + 1] = {};
    if (fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    fclose(f);
    line[strcspn(line, "\r\n")] = '\0';
    VPN_LOG_INFO_("get wg status:[%s]", line);
    return static_cast<int>(strtol(line, nullptr, 10));
}

}  // extern "C"

namespace {

// The speed tunnel's openers, which the offer above starts, send the first
// keepalive and the switch back to TLS through this table.
struct speed_tunnel_hooks_filler {
    speed_tunnel_hooks_filler() { g_speed_tunnel_hooks = {send_keep_alive, switch_tunnel}; }
} g_speed_tunnel_hooks_filler;

}  // namespace
