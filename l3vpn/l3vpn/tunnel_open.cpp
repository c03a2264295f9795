// Opening the layer-3 tunnel: the "vpntunnel" request, the reply that picks
// the configuration form, the two configuration exchanges in the small binary
// framing, and the DNS override that follows them.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "tls_conn.h"
#include "tunnel_config_internal.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_events.h"
#include "vpn_http.h"
#include "vpn_local_queries.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_spa.h"
#include "vpn_tunnel_data.h"
#include "vpn_tunnel_open.h"
#include "vpn_util.h"
#include "wire_io.h"

namespace {

// Sends an HTTP GET over the TLS connection the session already holds, reads the gateway's reply,
// then runs two binary request and response exchanges on the same stream, common settings first
// and network settings second. A 201 reply sets json_config, which makes the shared exchange
// template read a length-prefixed JSON payload instead of legacy records. After blocking steps the
// stop flag is tested before the step's own result, so a stop is reported as an interruption
// rather than as an I/O failure. Both exchanges must succeed before the DNS override runs.
// Exceptions are turned into an error code at the C entry point.
constexpr size_t kRequestBuffer = 65535;
constexpr size_t kHeadLen = 16;
// The layout adds up to 48: 1 type byte, 11 zeros, a 4-byte mark, 4 zeros, 5 addresses of 4 bytes,
// 6 MAC bytes and 2 zeros. Changing the number of address slots changes this sum.
constexpr size_t kNetworkRequestLen = 48;
constexpr uint32_t kNetworkRequestMark = 32;
constexpr int kAddressSlots = 5;
constexpr char kTunnelPrefix[] = "/prx/000/http/localhost";

// Each reply code is its request's code plus one: 'P' (0x50) is answered by 'Q' (0x51), and ']'
// (0x5D) by '^' (0x5E).
enum msg_type : uint8_t {
    MSG_COMMON_REQUEST = 'P',
    MSG_COMMON = 'Q',
    MSG_NETWORK_REQUEST = 'T',
    MSG_NETWORK_REQUEST_IPSEC = ']',
    MSG_NETWORK = 'U',
    MSG_NETWORK_IPSEC = '^',
};

// The buffers come from malloc, so they must go back through free and not delete.
struct free_deleter {
    void operator()(void* p) const { free(p); }
};
using heap_bytes = std::unique_ptr<char, free_deleter>;

// Not a pure test: when a stop is pending it also stores the interruption in the session's error,
// so callers only need to return the code.
bool stop_seen(vpn_session* sess) {
    if (!vpn_session_stopping(sess)) return false;
    sess->error = VPN_ERR_INTERRUPTED;
    return true;
}

// One whole TLS write, counted when it went out.
bool tls_write_all(vpn_session* sess, const void* buf, size_t len) {
    tls_wait wait;
    // Passed by address, so a stop set by another thread during the wait can be noticed.
    wait.stop = &sess->manually_stop;
    size_t put = 0;
    tls_status st = tls_conn_write(static_cast<tls_conn*>(sess->ssl), buf, len, &put, wait);
    // A short write is a failure too, and its bytes stay out of the send counter.
    if (st != tls_status::ok || put != len) return false;
    stat_send_add(len);
    return true;
}

// The IPv4 port wins; the IPv6 one is used only when the former is zero. Both are stored in
// network order.
uint16_t gateway_port(const vpn_session* sess) {
    uint16_t port = ntohs(sess->server_addr.sin_port);
    return port != 0 ? port : ntohs(sess->server_addr6.sin6_port);
}

// The domain is preferred over the plain host. IPv6 literals get brackets so their colons cannot
// be confused with the port separator, and the default port 443 is left out: host gw on port 8443
// gives "Host: gw:8443".
std::string host_line(const vpn_session* sess) {
    const char* host = sess->domain[0] != '\0' ? sess->domain : sess->host;
    bool v6 = is_ipv6_host(host) != 0;
    std::string line = "Host: ";
    line += v6 ? "[" + std::string(host) + "]" : std::string(host);
    uint16_t port = gateway_port(sess);
    if (port != 443) line += ":" + std::to_string(port);
    return line;
}

// The open request; `cookie`, `spa` and `clientid` are the texts to write in
// their place (the real ones, or their masked lengths for the log).
std::string open_request(const l3vpn_data* data, const std::string& spa, const std::string& cookie,
                         const std::string& clientid) {
    const vpn_session* sess = &data->sess;
    std::string r = "GET " + std::string(kTunnelPrefix) + "/vpntunnel HTTP/1.1\r\n";
    r += host_line(sess) + "\r\n";
    r += "Cookie: QZStandalone=true;SPA-Session=" + spa + ";" + cookie + "\r\n";
    r += "x-devtype: " + std::to_string(get_current_dev_type()) + "\r\n";
    r += std::string("appid: ") + (data->ipsec_enable == 1 ? "IPSec" : "QRTVPN") + "\r\n";
    r += "clientid: " + clientid + "\r\n";
    r += "cpuid: " + clientid + "\r\n";
    r += "hostname: " + std::string(sess->devname) + "\r\n";
    // The second CRLF is the blank line that ends the headers. No body follows, so the binary
    // exchanges can start on the same stream.
    r += "PAYLOAD-IP-VERSION: 6\r\n\r\n";
    return r;
}

// Only the prefix length is compared, so trailing text is ignored. A text shorter than the prefix
// does not match, because the comparison stops at its NUL.
bool starts_with_nocase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// The 16-byte header: type and L.
struct config_head {
    uint8_t type = 0;
    uint32_t length = 0;
};

bool read_head(vpn_session* sess, config_head* head) {
    uint8_t raw[kHeadLen];
    // Anything short of 16 bytes fails, so the reader below always has exactly the 1 + 11 + 4
    // bytes it consumes.
    if (ssl_readn(sess, raw, kHeadLen) != static_cast<int>(kHeadLen)) return false;
    stat_recv_add(kHeadLen);
    wire_reader r(raw, sizeof raw);
    r.u8(&head->type);
    r.skip(11);
    // Little-endian: the bytes 10 01 00 00 give 0x110, or 272.
    r.u32_le(&head->length);
    return true;
}

// The L bytes of a JSON payload with a NUL behind them, or null (8 when a
// gateway announces more than the client takes, 2 when not read).
heap_bytes read_json_payload(vpn_session* sess, uint32_t len, int* rc) {
    // The limit is checked before the allocation and the casts to int, so an oversized announced
    // length reaches neither. It shares its error code with a failed allocation.
    if (len > tunnel_config_max_json_len()) {
        *rc = VPN_ERR_NOMEM;
        return nullptr;
    }
    heap_bytes buf(static_cast<char*>(malloc(static_cast<size_t>(len) + 1)));
    if (!buf) {
        *rc = VPN_ERR_NOMEM;
        return nullptr;
    }
    if (ssl_readn(sess, buf.get(), static_cast<int>(len)) != static_cast<int>(len)) {
        *rc = VPN_ERR_SSL_READ;
        return nullptr;
    }
    stat_recv_add(len);
    buf.get()[len] = '\0';
    *rc = 0;
    return buf;
}

// What one exchange logs when it fails, in its own words.
struct exchange_texts {
    // The head_failed and bad_type texts are used as format strings with one int argument, so they
    // may hold no other conversion. The other two are printed through "%s".
    const char* send_failed;
    const char* head_failed;
    const char* bad_type;
    const char* no_memory;
};

// One exchange: the request out, the header in, then the payload in the
// session's form, handed to `legacy` or to `json` (the JSON text).
template <typename Legacy, typename Json>
int exchange(l3vpn_data* data, const uint8_t* request, size_t request_len,
             bool (*accepted)(uint8_t), const exchange_texts& texts, Legacy legacy, Json json) {
    vpn_session* sess = &data->sess;
    // A stop makes the write give up as well, so the flag is examined before the failure is logged
    // as a write error.
    if (!tls_write_all(sess, request, request_len)) {
        if (stop_seen(sess)) return VPN_ERR_INTERRUPTED;
        VPN_LOG_ERROR_("%s", texts.send_failed);
        return VPN_ERR_SSL_WRITE;
    }
    if (stop_seen(sess)) return VPN_ERR_INTERRUPTED;
    config_head head;
    if (!read_head(sess, &head)) {
        if (stop_seen(sess)) return VPN_ERR_INTERRUPTED;
        VPN_LOG_ERROR_(texts.head_failed, -1);
        return VPN_ERR_SSL_READ;
    }
    // The payload of an unexpected message stays unread, so the stream is no longer at a message
    // boundary and no further exchange can follow on it.
    if (!accepted(head.type)) {
        VPN_LOG_ERROR_(texts.bad_type, head.type);
        return VPN_ERR_L3VPN_GET_CONFIG;
    }
    if (sess->json_config != 1) {
        // The legacy records carry their own lengths; L sizes nothing.
        tls_config_source src(sess);
        int rc = legacy(src);
        // A stop overrides even a successful parse, although the parser may already have stored
        // values in the configuration.
        return stop_seen(sess) ? VPN_ERR_INTERRUPTED : rc;
    }
    int rc = 0;
    heap_bytes payload = read_json_payload(sess, head.length, &rc);
    if (stop_seen(sess)) return VPN_ERR_INTERRUPTED;
    if (rc == VPN_ERR_NOMEM) {
        VPN_LOG_ERROR_("%s", texts.no_memory);
        return VPN_ERR_NOMEM;
    }
    if (rc != 0) {
        VPN_LOG_ERROR_("get_xq_config: failed to get common config data\n");
        return VPN_ERR_SSL_READ;
    }
    // The view points into the payload buffer, which is freed when this function returns, so the
    // parser must copy whatever it keeps.
    return json(std::string_view(payload.get(), head.length));
}

bool is_common(uint8_t type) { return type == MSG_COMMON; }
// Either network reply is accepted whichever request was sent; the received type is not compared
// with the requested one.
bool is_network(uint8_t type) { return type == MSG_NETWORK || type == MSG_NETWORK_IPSEC; }

int exchange_common(l3vpn_data* data) {
    static const exchange_texts texts = {
        "get_xq_config: failed to send common config request\n",
        "get_xq_config: failed to get common config head\n",
        "get_xq_config: invalid common config response, msg type: %d\n",
        "failed to allocate memory\n",
    };
    // The common request is a bare header: the type byte, then 15 zero bytes from the aggregate
    // initialization.
    uint8_t request[kHeadLen] = {MSG_COMMON_REQUEST};
    return exchange(
        data, request, sizeof request, is_common, texts,
        [&](config_source& src) { return read_legacy_common(data, src); },
        [&](std::string_view text) {
            VPN_LOG_INFO_("get_xq_config: common config len: %zu, read: %zu, [%.*s]\n", text.size(),
                          text.size(), static_cast<int>(text.size()), text.data());
            return json_common_from_text(data, text);
        });
}

void fill_network_request(l3vpn_data* data, uint8_t out[kNetworkRequestLen]) {
    vpn_session* sess = &data->sess;
    l3vpn_config* cfg = &data->config;
    memset(out, 0, kNetworkRequestLen);
    uint32_t slots[kAddressSlots] = {};
    // A virtual address still in the configuration goes into the first slot before the local
    // addresses are gathered. It is then cleared, so the field stays zero until a new
    // configuration fills it, even if this exchange fails.
    if (cfg->virtual_ip != 0) {
        VPN_LOG_INFO_("get_xq_config: current virtual ip is %s, must ignore it.\n",
                      dotted(cfg->virtual_ip).c_str());
        slots[0] = cfg->virtual_ip;
        cfg->virtual_ip = 0;
        int wg = __atomic_load_n(&g_wg_running, __ATOMIC_RELAXED);
        if (wg == 1 || wg == 2) {
            __atomic_store_n(&g_wg_running, 1, __ATOMIC_RELAXED);
            // The mark sits in the second slot; addresses listed below replace it.
            slots[1] = 1;
        }
    }
    get_local_address(slots, kAddressSlots);
    // Empty slots (0) and the mark (1) are skipped only in the log; they are still written to the
    // request.
    for (uint32_t addr : slots)
        if (addr != 0 && addr != 1)
            VPN_LOG_INFO_("get_xq_config: get local adapter ip: %s\n", dotted(addr).c_str());
    unsigned char mac[6] = {};
    // A missing MAC address does not stop the request. The array is zeroed again in case the
    // failed call had partly filled it.
    if (get_local_mac_address(mac, sess->sock) != 0) {
        VPN_LOG_ERROR_("get_xq_config: failed to get local mac address\n");
        memset(mac, 0, sizeof mac);
    }
    wire_writer w(out, kNetworkRequestLen);
    // The same test picks the appid header in the open request, so both messages announce the same
    // mode.
    w.u8(data->ipsec_enable == 1 ? MSG_NETWORK_REQUEST_IPSEC : MSG_NETWORK_REQUEST);
    w.fill(0, 11);
    w.u32_le(kNetworkRequestMark);
    w.fill(0, 4);
    // Addresses are copied in memory order without a byte swap, unlike the mark above, which is
    // explicitly little-endian.
    for (uint32_t addr : slots) w.bytes(&addr, 4);
    w.bytes(mac, sizeof mac);
    w.fill(0, 2);
}

int exchange_network(l3vpn_data* data) {
    static const exchange_texts texts = {
        "get_xq_config: failed to send netwrok config request\n",
        "get_xq_config: failed to get network config response head: %d\n",
        "get_xq_config: invalid network config response, msg type: %d\n",
        "failed to allocate memory",
    };
    uint8_t request[kNetworkRequestLen];
    fill_network_request(data, request);
    return exchange(
        data, request, sizeof request, is_network, texts,
        [&](config_source& src) { return read_legacy_network(data, src); },
        [&](std::string_view text) {
            // Only lengths: this document carries the IPsec secret.
            VPN_LOG_INFO_("get_xq_config: network config len: %zu, read: %zu\n", text.size(),
                          text.size());
            return json_network_from_text(data, text);
        });
}

// The servers the user or the host map names replace what the gateway sent.
void override_dns(l3vpn_data* data) {
    l3vpn_config* cfg = &data->config;
    dns_list& dns = cfg->dns_servers;
    uint32_t stored = 0;
    // A custom list takes precedence as a whole: when it is set, the host map is not consulted,
    // even if the list yields no server.
    if (data->sess.custom_dns[0] != '\0') {
        VPN_LOG_INFO_("custom dns config: netpool dns, need clear old dns first.\n");
        if (!clear_dns_v4(cfg)) return;
        // The length is bounded by the field size, so a field filled to its last byte without a
        // NUL is not read past its end.
        std::string list(data->sess.custom_dns, strnlen(data->sess.custom_dns, sizeof data->sess.custom_dns));
        size_t at = 0;
        // For "a;;b" the pieces are "a", an empty one that is skipped, and "b"; the position then
        // becomes 5, past the size of 4, and the loop ends. A trailing semicolon gives one last
        // empty piece, for which substr at the very end is still valid.
        while (at <= list.size() && stored < kDnsOverrideSlots) {
            size_t end = list.find(';', at);
            if (end == std::string::npos) end = list.size();
            std::string piece = list.substr(at, end - at);
            at = end + 1;
            if (piece.empty()) continue;
            in_addr a{};
            // Text that does not parse still takes a slot, stored as 255.255.255.255.
            dns.v4[stored++] = inet_aton(piece.c_str(), &a) != 0 ? a.s_addr : 0xFFFFFFFFu;
        }
    } else if (cfg->hostmap.v4 != nullptr) {
        for (uint32_t i = 0; i < cfg->hostmap.v4_count && stored < kDnsOverrideSlots; ++i) {
            const hostmap_v4* e = cfg->hostmap.v4[i];
            // An entry counts as a DNS server when its ip field is 7 in host order; the server's
            // address is then in its name. Names with a wildcard are passed over.
            if (e == nullptr || e->ip != htonl(7) || strstr(e->name, "*.") != nullptr ||
                strstr(e->name, ".*") != nullptr)
                continue;
            // Clearing waits for the first matching entry, so a host map without one leaves the
            // gateway's servers in place.
            if (stored == 0) {
                VPN_LOG_INFO_("hostmap config: netpool dns, need clear old dns first.\n");
                if (!clear_dns_v4(cfg)) return;
            }
            VPN_LOG_INFO_("hostmap config: netpool dns add to dns config, index=%d, dns server=%s.\n",
                          static_cast<int>(stored + 1), e->name);
            in_addr a{};
            dns.v4[stored++] = inet_aton(e->name, &a) != 0 ? a.s_addr : 0xFFFFFFFFu;
        }
    }
    if (stored != 0) dns.v4_count = stored;
    for (uint32_t i = 0; i < dns.v4_count; ++i) {
        // The address is held in network order, so its bytes in memory are already the dotted
        // parts from left to right.
        const auto* b = reinterpret_cast<const uint8_t*>(&dns.v4[i]);
        VPN_LOG_INFO_("dns config: index[%d], %d.%d.%d.%d.\n", static_cast<int>(i), b[0], b[1],
                      b[2], b[3]);
    }
}

int open_and_configure(l3vpn_data* data) {
    vpn_session* sess = &data->sess;
    if (sess->ssl == nullptr) {
        VPN_LOG_ERROR_("get_xq_config: failed to write to ssl tunnel to open tunnel\n");
        return VPN_ERR_SSL_WRITE;
    }
    char spa[256] = {};
    dovev_get_spa_sess(spa, sizeof spa);
    std::string request = open_request(data, spa, sess->cookie, sess->clientid);
    // The request is built a second time for the log with the three secret texts masked; the real
    // one is never printed.
    VPN_LOG_INFO_("get_xq_config: open tunnel request: [%s]\n",
                  open_request(data, mask_secret(spa).text, mask_secret(sess->cookie).text,
                               mask_secret(sess->clientid).text)
                      .c_str());
    if (!tls_write_all(sess, request.data(), request.size())) {
        if (stop_seen(sess)) return VPN_ERR_INTERRUPTED;
        VPN_LOG_ERROR_("get_xq_config: failed to write to ssl tunnel to open tunnel\n");
        return VPN_ERR_SSL_WRITE;
    }
    if (stop_seen(sess)) return VPN_ERR_INTERRUPTED;

    // The buffer is zeroed and the read is given one byte less than its size, which leaves a NUL
    // for the string comparisons below.
    std::unique_ptr<char[]> reply(new char[kRequestBuffer]());
    uint32_t reply_len = 0;
    int rc = ssl_get_page(sess, nullptr, reply.get(), kRequestBuffer - 1, &reply_len);
    if (stop_seen(sess)) return VPN_ERR_INTERRUPTED;
    if (rc != 0) {
        VPN_LOG_ERROR_("get_xq_config: failed to recv response from xq\n");
        return rc;
    }
    std::string shown = mask_http_message({reply.get(), reply_len});
    VPN_LOG_INFO_("open tunnel response: [%s]\n", shown.c_str());
    // The redirect has its own error code, so callers can tell a session that is no longer valid
    // from other unexpected replies.
    if (starts_with_nocase(reply.get(), "HTTP/1.1 302 Redirect")) {
        VPN_LOG_ERROR_("get_xq_config: invalid response [%s]\n", shown.c_str());
        return VPN_ERR_SESSION_INVALID;
    }
    if (starts_with_nocase(reply.get(), "HTTP/1.1 201 OK")) {
        sess->json_config = 1;
        VPN_LOG_INFO_("get_xq_config: response is json protocol\n");
    } else if (!starts_with_nocase(reply.get(), "HTTP/1.1 200 OK")) {
        VPN_LOG_ERROR_("get_xq_config: response is invalid:\n[%s]\n", shown.c_str());
        return VPN_ERR_L3VPN_GET_CONFIG;
    }

    // Both exchanges share one stream, so the first reply must be fully consumed before the second
    // request goes out. A failure returns at once and can leave the configuration partly filled.
    rc = exchange_common(data);
    if (rc != 0) return rc;
    rc = exchange_network(data);
    if (rc != 0) return rc;
    override_dns(data);
    return 0;
}

}  // namespace

extern "C" {

int get_vpn_config(l3vpn_data* data) {
    VPN_LOG_INFO_("get_vpn_config: dev_type: XQ_VPN_DEVICE\n");
    return get_xq_l3vpn_config(data);
}

// Strings and buffers below can throw, and an exception must not cross the C boundary. Whatever is
// thrown is reported as out of memory, after unwinding has released the buffers.
int get_xq_l3vpn_config(l3vpn_data* data) {
    try {
        return open_and_configure(data);
    } catch (...) {
        VPN_LOG_ERROR_("failed to allocate memory\n");
        return VPN_ERR_NOMEM;
    }
}

}  // extern "C"
