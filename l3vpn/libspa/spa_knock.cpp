// The SPA knock: a version-2 packet by UDP to each address of the SPA host,
// one answer awaited from each, and the session stored under the knocked
// address and TCP port.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/clock.h"
#include "spa_constants.h"
#include "osal.h"
#include "spa_internal.h"
#include "vpn_conn.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_util.h"

extern "C" {
// Resolves the SPA host or takes its cached address, then knocks the addresses pass by pass,
// building a new packet before each send. get_spa_data_2 hands the stored session of the current
// gateway to the packet builder and saves the outcome before anything is sent; send_spa_data sends
// the packet, waits for the peer's datagram and decrypts it into g_ctx_spa_error.
// dovev_vpn_start_spa then reads err_code from that shared context to choose its return value and
// to decide whether the address may be cached. The gateway has to be named through
// dovev_set_host_info beforehand, or no stored session is found for it.
host_memory_info g_spa_memory_info;
// Stays null until send_spa_data first needs it, then is reused by later knocks. It outlives the
// send because dovev_vpn_start_spa reads err_code from it afterwards, so readers test for null
// first.
spa_ctx* g_ctx_spa_error = nullptr;
}

namespace {

// The longest host text accepted is 255 characters; 256 or more are refused before any lookup.
constexpr size_t kHostMax = 256;
// Holds 63 characters and the terminating zero, the same 63 that the packet builder copies.
constexpr size_t kDevidLen = 64;
constexpr size_t kDatagramRoom = 2048;
// The one response type whose err_code is kept as a refusal; with another type send_spa_data sets
// the code back to 0.
constexpr int kErrorAnswer = 1;
constexpr uint32_t kReasonMax = 9;
// Negative, so a failed lookup differs from 0 for silence and from the positive lengths and
// reasons.
constexpr int kNoAddress = -2;
// These two numbers repeat kActionSave and kActionClear of the session store and must stay equal
// to them.
constexpr int kSpaActionSave = 1;
constexpr int kSpaActionClear = 3;

// Compares family, port and address rather than the whole structures: the kernel may fill in an
// IPv6 scope or flow label that make_peer left at zero, and a memcmp of everything would then
// reject a true answer.
bool same_peer(const sockaddr_storage& from, const sockaddr_storage& to) {
    if (from.ss_family != to.ss_family) return false;
    if (from.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(from);
        const auto& b = reinterpret_cast<const sockaddr_in&>(to);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    // Whatever is not AF_INET is read as IPv6, which holds because make_peer sets one of these two
    // families.
    const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(to);
    return a.sin6_port == b.sin6_port && memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// One datagram within `wait_ms`: its length, or 0. poll, not select: the
// agent holds descriptors above FD_SETSIZE.
int receive_one(int sock, char* buf, int size, int wait_ms, sockaddr_storage* from) {
    if (sock == -1) return 0;
    pollfd pfd{sock, POLLIN, 0};
    // A negative timeout would make poll wait for ever, so it becomes 0, a single look without
    // waiting.
    int n = poll(&pfd, 1, wait_ms < 0 ? 0 : wait_ms);
    if (n < 0) {
        if (errno == EINTR)
            VPN_LOG_WARNING_("udp recv failed, interrupted");
        else
            VPN_LOG_WARNING_("udp recv select failed error [%d]", errno);
        // An interrupted wait is not resumed. The caller sees the same 0 as for silence and ends
        // its attempt.
        return 0;
    }
    if (n == 0) {
        VPN_LOG_INFO_("select timeout in udp socket.");
        return 0;
    }
    socklen_t from_len = sizeof *from;
    ssize_t got = recvfrom(sock, buf, static_cast<size_t>(size), 0,
                           reinterpret_cast<sockaddr*>(from), &from_len);
    if (got < 0) {
        if (errno == EINTR)
            VPN_LOG_WARNING_("recv from udp socket failed, interrupted");
        else
            VPN_LOG_WARNING_("recv from udp socket failed, error [%d]", errno);
        return 0;
    }
    // UDP permits empty datagrams; one that arrives is returned as 0 and so counts as no answer.
    if (got == 0) {
        VPN_LOG_ERROR_("recv from udp socket failed, socket is closed, error %d", errno);
        return 0;
    }
    return static_cast<int>(got);
}

// Takes numeric addresses and looks up no names. On text that does not parse it returns false, but
// family and length are already set, so send_spa_data can still open a socket of that family.
bool make_peer(const char* host, int port, sockaddr_storage* peer, socklen_t* len) {
    memset(peer, 0, sizeof *peer);
    if (is_ipv6_host(host)) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(peer);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *in6;
        return inet_pton(AF_INET6, host, &in6->sin6_addr) == 1;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(peer);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof *in4;
    return inet_pton(AF_INET, host, &in4->sin_addr) == 1;
}

// g_spa_memory_info's: a knock fills it on its caller's thread while a stop
// or the session thread's end empties it.
mtx_t* cache_lock() {
    // Recursive, so a thread that already holds the lock can call clear_cache or
    // spa_memory_info_get without blocking itself. As a function-local static it is constructed on
    // first use.
    static static_mtx lock(MTX_RECURSIVE);
    return lock.get();
}

void clear_cache() {
    mtx_guard hold(cache_lock());
    memset(&g_spa_memory_info, 0, sizeof g_spa_memory_info);
}

}  // namespace

extern "C" void spa_memory_info_clear(void) { clear_cache(); }

extern "C" host_memory_info spa_memory_info_get(void) {
    // The copy is made under the lock, so host and ip belong together even if another thread
    // empties the cache right after.
    mtx_guard hold(cache_lock());
    return g_spa_memory_info;
}

extern "C" int udp_recv_from_spa(int sock, char* buf, int size, int seconds) {
    sockaddr_storage from;
    // The wait is given in whole seconds, so 3 becomes 3000 ms. The sender's address is received
    // but not passed on to the caller.
    return receive_one(sock, buf, size, seconds * 1000, &from);
}

// Returns the length of the answer, or 0 when all attempts end in silence. A refusal also returns
// its length; the reason is left in g_ctx_spa_error.
extern "C" int send_spa_data(const char* host, int spa_port, int vpn_port, const uint8_t* packet,
                             int packet_len, int timeout, int attempts, int check) {
    VPN_LOG_INFO_("send_spa_data: spa_host:%s:%d, vpn_port:%d", host, spa_port, vpn_port);
    sockaddr_storage peer;
    socklen_t peer_len = 0;
    // An unusable address does not end the call here. It turns `sent` into -1 below and takes the
    // path of a failed send, with its log line and pause.
    bool peer_ok = make_peer(host, spa_port, &peer, &peer_len);
    char answer[kDatagramRoom];
    int answer_len = 0;
    for (int attempt = 0; attempt < attempts && answer_len == 0; ++attempt) {
        // A fresh socket per attempt means that a late answer to an earlier attempt went to a
        // socket that is already closed.
        int sock = socket(peer.ss_family, SOCK_DGRAM, 0);
        if (sock < 0) {
            VPN_LOG_ERROR_("send_spa_data: create socket failed:%d, retry: %d", errno, attempt);
            continue;
        }
        ssize_t sent = peer_ok ? sendto(sock, packet, static_cast<size_t>(packet_len), 0,
                                        reinterpret_cast<const sockaddr*>(&peer), peer_len)
                               : -1;
        VPN_LOG_INFO_("send_spa_data: sendto finished, ret: %d, retry: %d", static_cast<int>(sent),
                      attempt);
        if (sent < 0) {
            VPN_LOG_ERROR_("send_spa_data:sendto failed, ret:%d, retry: %d", static_cast<int>(sent),
                           attempt);
            close(sock);
            // A failed send comes back at once, so this sleep stands in for the wait and keeps the
            // attempts spaced. Negative timeouts count as 0.
            sleep_sec(static_cast<unsigned>(timeout > 0 ? timeout : 0));
            continue;
        }
        // At least one second is waited: a timeout of 0 puts the deadline 1000 ms from now. The
        // monotonic clock keeps a change of the system time from stretching or cutting the wait.
        int wait_s = timeout < 1 ? 1 : timeout;
        int64_t deadline = platform_monotonic_ms() + static_cast<int64_t>(wait_s) * 1000;
        // Only the knocked address and port answer; anything else is dropped.
        for (;;) {
            sockaddr_storage from;
            // Recomputed after every stray datagram, so strays cannot prolong the wait. With a
            // timeout of 3, one arriving after 1200 ms leaves 1800 ms.
            int left = static_cast<int>(deadline - platform_monotonic_ms());
            if (left <= 0) break;
            int n = receive_one(sock, answer, sizeof answer, left, &from);
            if (n <= 0) break;
            if (same_peer(from, peer)) {
                // Set for a matching sender alone; a stray may have overwritten `answer`, but
                // answer_len stays 0 and its bytes are not used.
                answer_len = n;
                break;
            }
        }
        VPN_LOG_INFO_("udp_recv_from_spa finished, ret:%d", answer_len);
        close(sock);
    }
    // If the context cannot be allocated the answer is not examined, and its length is returned as
    // it is.
    if (g_ctx_spa_error == nullptr && spa_new_2(&g_ctx_spa_error) != SPA_SUCCESS) {
        VPN_LOG_INFO_("udp_recv_from_spa finished, g_ctx_spa_error is NULL, no need check spa response");
        return answer_len;
    }
    if (answer_len == 0 || check != 1) {
        // The context is shared by successive knocks, so a reason left by an earlier one must be
        // wiped here, or the caller would take it for the result of this one.
        g_ctx_spa_error->response_data.err_code = 0;
        VPN_LOG_INFO_("udp_recv_from_spa finished, no need check spa response.");
        return answer_len;
    }
    spa_set_version_2(g_ctx_spa_error);
    int response_type = 0;
    spa_decrypt_response(g_ctx_spa_error, reinterpret_cast<const uint8_t*>(answer), answer_len,
                         &response_type);
    VPN_LOG_INFO_("udp_recv_from_spa_v2 finished: response_type %d, err_code: %d", response_type,
                  g_ctx_spa_error->response_data.err_code);
    if (response_type != kErrorAnswer) {
        g_ctx_spa_error->response_data.err_code = 0;
    } else if (g_ctx_spa_error->response_data.err_code != 0) {
        VPN_LOG_INFO_("spa failed with reason %d, clear spa session.",
                      g_ctx_spa_error->response_data.err_code);
        // In the store the clear action logs and returns, so the session that get_spa_data_2 saved
        // for this address remains.
        set_spa_session(host, vpn_port, kSpaActionClear, 0, 0, 0, nullptr);
    }
    return answer_len;
}

// Writes `out_len` on success alone. `pass_no` and `passes` serve the log. The session is saved as
// soon as the packet is built, whether or not an answer follows.
extern "C" int get_spa_data_2(const char* ip, int spa_port, const char* user, const char* pass,
                              const char* devid, int vpn_port, const char* destip,
                              const char* key, uint8_t* out, int size, int* out_len, int pass_no,
                              int passes) {
    spa_ctx* ctx = nullptr;
    int rc = spa_new_with_data_2(&ctx, user, pass, devid, 0, static_cast<uint16_t>(vpn_port),
                                 "0.0.0.0", destip, kSpaProtocolTcp, key,
                                 key != nullptr ? static_cast<int>(strlen(key)) : 0);
    VPN_LOG_INFO_("dovev_vpn_start_spa: spa_new_with_data finished, res: %d, out_len:%d, %d -> %d times",
                  rc, size, passes, pass_no);
    // Nothing to release here: on failure the constructor has already destroyed its half-filled
    // context and left ctx null.
    if (rc != SPA_SUCCESS) {
        VPN_LOG_WARNING_("spa_new_with_data failed with error %d, exit", rc);
        return rc;
    }
    (void)spa_port;
    // The gateway named by dovev_set_host_info, not the address knocked now.
    int index = get_spa_index_id();
    // Goes in as the room in `out` and comes back as the packet length.
    int len = size;
    if (index >= 0) {
        const spa_session_record& r = g_spa_session[index];
        // Nonzero saved values stop the generator from drawing a new random value and deriving a
        // new session, so the gateway sees the pair it already knows.
        ctx->saved_version = r.value.version;
        ctx->saved_rand = r.value.rand_value;
        ctx->saved_session = r.value.sess_value;
        VPN_LOG_INFO_("spa_generate_packet_2 for using IP: %s:%d, spa version:%04x, rand:%s, sess:%s",
                      r.host, r.port, r.value.version, mask_secret_len(8).text,
                      mask_secret_len(16).text);
        rc = spa_generate_packet_2(ctx, 0, out, &len);
    } else {
        VPN_LOG_INFO_("spa_generate_packet_2 for new IP");
        // With 1 the packet carries session value 0, while the session derived for later knocks is
        // still left in ctx->saved_session and stored below.
        rc = spa_generate_packet_2(ctx, 1, out, &len);
    }
    if (rc == SPA_SUCCESS)
        set_spa_session(ip, vpn_port, kSpaActionSave, ctx->saved_version, ctx->saved_rand,
                        ctx->saved_session, ctx->secret);
    // Has to follow set_spa_session, because destroying the context wipes the secret that is
    // stored as the key. It comes before the test of rc so that both outcomes release it.
    spa_destroy_2(ctx);
    if (rc != SPA_SUCCESS) {
        VPN_LOG_WARNING_("spa_generate_packet failed with error %d, exit", rc);
        return rc;
    }
    *out_len = len;
    VPN_LOG_INFO_("spa_generate_packet success: len:%d", len);
    return SPA_SUCCESS;
}

// The version-1 counterpart: it neither reads nor writes the session store. With a null `out` or a
// size of 0 it succeeds and reports the room needed instead of a packet length.
extern "C" int get_spa_data(const char* user, const char* pass, const char* devid, int port,
                            const char* destip, const char* key, uint8_t* out, int size,
                            int* out_len) {
    spa_ctx* ctx = nullptr;
    int rc = spa_new_with_data(&ctx, user, pass, devid, 0, static_cast<uint16_t>(port), "0.0.0.0",
                               destip, kSpaProtocolTcp, key,
                               key != nullptr ? static_cast<int>(strlen(key)) : 0);
    if (rc != SPA_SUCCESS) return rc;
    int len = size;
    rc = spa_generate_packet(ctx, out, &len);
    spa_destroy(ctx);
    if (rc == SPA_SUCCESS) *out_len = len;
    return rc;
}

// Returns -2 when the host has no address, 0 for unusable parameters, and a value below 1 when the
// knock got no answer. A refusal gives its reason from 1 to 9; otherwise the result is the length
// of the answer.
extern "C" int dovev_vpn_start_spa(const char* username, const char* pass, const char* deviceid,
                                   int spa_port, int vpn_port, const char* spahost,
                                   const char* vpnhost, const char* enc_key, int timeout,
                                   int retry) {
    openssl_init();
    // The device id identifies the computer: its length only.
    VPN_LOG_INFO_("dovev_vpn_start_spa: username:%s, pass_len:%d, deviceid:%s, spa_port:%d, vpn_port:%d, spahost:%s, vpnhost:%s, enc_key_len:%d, timeout:%d, retry:%d",
                  username ? username : "", pass ? static_cast<int>(strlen(pass)) : 0,
                  mask_secret(deviceid).text, spa_port, vpn_port, spahost ? spahost : "",
                  vpnhost ? vpnhost : "", enc_key ? static_cast<int>(strlen(enc_key)) : 0, timeout,
                  retry);
    // vpnhost may be null since it is merely logged. An empty deviceid passes, unlike a null one,
    // and is replaced below.
    if (username == nullptr || pass == nullptr || deviceid == nullptr || spahost == nullptr ||
        enc_key == nullptr || strlen(spahost) >= kHostMax) {
        VPN_LOG_INFO_("dovev_vpn_start_spa: it seems the spa parameter is invalid, do nothing");
        return 0;
    }
    // Zeroed in full, so a device id of 63 or more characters is cut and still ends in a zero
    // after strncpy.
    char devid[kDevidLen] = {0};
    if (deviceid[0] == '\0') {
        generate_uuid(devid, sizeof devid);
        VPN_LOG_INFO_("dovev_vpn_start_spa: get clientid: %s", mask_secret(devid).text);
    } else {
        strncpy(devid, deviceid, sizeof devid - 1);
    }

    host_ip_info list;
    memset(&list, 0, sizeof list);
    host_memory_info cached = spa_memory_info_get();
    // The test of ip is needed as well: an emptied cache has an empty host, which would equal an
    // empty spahost.
    if (strcmp(cached.host, spahost) == 0 && cached.ip[0] != '\0') {
        VPN_LOG_INFO_("dovev_vpn_start_spa: using spa dns cache: host: %s, ip: %s", spahost,
                      cached.ip);
        list.count = 1;
        memcpy(list.ip_text[0], cached.ip, sizeof list.ip_text[0]);
    } else {
        VPN_LOG_INFO_("dovev_vpn_start_spa: there is no spa dns cache, create the cache now.");
        // Dropped before the lookup, so a failed one cannot leave the address of another host
        // behind.
        clear_cache();
        if (is_ipv6_host(spahost)) {
            list.count = 1;
            strncpy(list.ip_text[0], spahost, sizeof list.ip_text[0] - 1);
        } else {
            // IPv6 is asked for only when the IPv4 lookup yields no address. A literal IPv6
            // address took the branch above and needs no lookup.
            list = get_host_ip(spahost, 1);
            if (list.count == 0 && get_host_ip_ipv6(spahost, list.ip_text[0]) == 1) list.count = 1;
        }
    }
    if (list.count == 1) {
        VPN_LOG_INFO_("dovev_vpn_start_spa: spahost ip num: %d, we use the only ip: %s", 1,
                      list.ip_text[0]);
    } else {
        for (uint32_t i = 0; i < list.count; ++i)
            VPN_LOG_INFO_("dovev_vpn_start_spa: spahost ip num: %d, ip(%d): %s", list.count, i,
                          list.ip_text[i]);
    }
    if (list.count == 0) return kNoAddress;

    int res = 0;
    uint8_t packet[kDatagramRoom];
    // A retry below 1 makes no pass and ends with 0. Within a pass the loop goes on after an
    // answer, so all addresses in the list are knocked.
    for (int pass_no = 1; pass_no <= retry; ++pass_no) {
        memset(packet, 0, sizeof packet);
        for (uint32_t i = 0; i < list.count; ++i) {
            const char* ip = list.ip_text[i];
            int packet_len = 0;
            int built = get_spa_data_2(ip, spa_port, username, pass, devid, vpn_port, "0.0.0.0",
                                       enc_key, packet, sizeof packet, &packet_len, pass_no, retry);
            if (built != SPA_SUCCESS) {
                // Nothing is sent for a packet that could not be built.
                VPN_LOG_WARNING_("dovev_vpn_start_spa: no packet for ip %s, error %d", ip, built);
                res = 0;
            } else {
                // One attempt per call: repeating is left to the outer loop, which builds the
                // packet again and so gives it the current time.
                res = send_spa_data(ip, spa_port, vpn_port, packet, packet_len, timeout, 1, 1);
            }
            VPN_LOG_INFO_("spa:send_spa_data finished for ip %s, res:%d", ip, res);
            if (res < 1 && !is_ipv6_host(list.ip_text[0]))
                set_spa_session(ip, spa_port, kSpaActionClear, 0, 0, 0, nullptr);
        }
        if (res > 0) break;
    }
    uint32_t err_code = g_ctx_spa_error != nullptr ? g_ctx_spa_error->response_data.err_code : 0;
    VPN_LOG_INFO_("dovev_vpn_start_spa finished, res:%d, g_ctx_spa_error->response_data.err_code: %d",
                  res, err_code);
    // Without an answer the cached address may be out of date, so it is forgotten and the next
    // knock resolves the host again.
    if (res < 1) {
        clear_cache();
        return res;
    }
    // Cached only for a sole address that was not refused; the cache has room for one address per
    // host.
    if (list.count == 1 && err_code == 0) {
        mtx_guard hold(cache_lock());
        strncpy(g_spa_memory_info.host, spahost, sizeof g_spa_memory_info.host - 1);
        memcpy(g_spa_memory_info.ip, list.ip_text[0], sizeof g_spa_memory_info.ip);
        return res;
    }
    clear_cache();
    // Reason 3 is returned as 3, while 12 lies above the known range and is returned as 1.
    if (err_code >= 1 && err_code <= kReasonMax) return static_cast<int>(err_code);
    if (err_code > kReasonMax) return 1;
    return res;
}
