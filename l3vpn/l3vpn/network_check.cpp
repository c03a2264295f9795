// The network round-trip check: resolve a host to at most three IPv4
// addresses and time a series of probes (ICMP echo, TCP connect, or a TCP
// connect and a TLS or GM TLS handshake) to each, on one worker thread.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "osal.h"
#include "platform/clock.h"
#include "vpn_c_boundary.h"
#include "vpn_conn.h"
#include "vpn_conn_probe.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_mask.h"
#include "vpn_network_check.h"
#include "wire_io.h"

// Measures the path to a host: the request is copied into g_netPara, the host is resolved into the
// address slots of g_netResult, and a worker thread probes each filled slot in turn and writes its
// figures there. Both records are shared by the whole process, so SG_GetNetworkInfo holds one lock
// from the reset until the result is copied out. CNetworkCheck_Init must run before
// CNetworkCheck_Start, because it clears old results and sets the timeout and probe count that the
// probes read without further checks. Failures travel in g_netResult.ErrorCode, not in the return
// value of CNetworkCheck_Start.
NetworkCheckPara g_netPara;
NetworkCheckResult g_netResult;
// Atomic because the worker clears it while the starting thread polls it.
std::atomic<int> g_bRTTThreadRunning{0};

namespace {

// Seconds: the probes multiply by 1000 for their deadlines. The largest, 10000 s, gives 10,000,000
// ms, which still fits the int that poll takes.
constexpr int kTimeoutDefaultS = 1000;
constexpr int kTimeoutMaxS = 10000;
constexpr int kProbesDefault = 3;
constexpr int kProbesMax = 100;
constexpr int kWorkerPollMs = 100;
constexpr int kWorkerPolls = 1800;  // 180 s
constexpr size_t kReplyRoom = 1500;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr size_t kIpv4HeaderMin = 20;
constexpr size_t kIcmpHeaderLen = 8;
// Follows the 8-byte header and the 8-byte send time in the echo request; sent without its
// terminating NUL.
constexpr char kEchoPayload[] = "rttprobe-payload-01";

// The check's request and result records are process-wide: one check at a time.
mtx_t* check_lock() {
    // A function-local static is initialized once, even if two threads arrive here together.
    static static_mtx lock;
    return lock.get();
}

// Zero and negative values count as "not set": clamp(0, 3, 100) is 3, clamp(250, 3, 100) is 100.
int clamp(int value, int if_not_positive, int max) {
    if (value <= 0) return if_not_positive;
    return value > max ? max : value;
}

// The running figures of one address's series.
struct series_figures {
    int probes = 0;  // made, the one that ended the series included
    int lost = 0;
    int64_t time_sum = 0;
    int64_t answered_sum = 0;
    // previous is the time of the last answered probe, so a jitter step can span lost probes in
    // between.
    int rtt_min = 0, rtt_max = 0, previous = 0;
    int jitter_min = 0, jitter_max = 0;
    int64_t jitter_sum = 0;

    // The caller must have counted this probe in probes already, and all earlier losses in lost.
    // Times of 10, 14 and 11 ms give a minimum of 10, a maximum of 14, and jitter steps of 4 and 3
    // with a sum of 7.
    void add_answered(int time_ms) {
        int k = probes - lost;  // this is the k-th answered probe
        if (k == 1) {
            rtt_min = rtt_max = time_ms;
        } else {
            if (time_ms < rtt_min) rtt_min = time_ms;
            if (time_ms > rtt_max) rtt_max = time_ms;
            int d = abs(time_ms - previous);
            // The first difference exists only at the second answer. It seeds both bounds;
            // otherwise the initial 0 would remain as the minimum.
            if (k == 2) {
                jitter_min = jitter_max = d;
            } else {
                if (d < jitter_min) jitter_min = d;
                if (d > jitter_max) jitter_max = d;
            }
            jitter_sum += d;
        }
        previous = time_ms;
    }
};

// Only the probes made count: a series that ended early does not report the
// probes it never sent as received.
void fill_address(NetworkCheckAddress* a, const series_figures& f) {
    NetworkCheckDetail& d = a->detail;
    d.Sent = f.probes;
    d.Recv = f.probes - f.lost;
    d.Lost = f.lost;
    a->summary.Lost = f.lost;
    d.RTTMin = f.rtt_min;
    d.RTTMax = f.rtt_max;
    // With no answer the divisions are skipped and the summary keeps the zeros that
    // CNetworkCheck_Init wrote.
    if (d.Recv != 0) {
        a->summary.RTT = static_cast<int32_t>(f.time_sum / d.Recv);
        // The mean of the answered marks the probes return, 1 for a probe that got through; no IP
        // header value enters it.
        a->summary.TTL = static_cast<int32_t>(f.answered_sum / d.Recv);
    }
    d.RTTAverage = a->summary.RTT;
    d.JitterMin = f.jitter_min;
    d.JitterMax = f.jitter_max;
    // n answers have n - 1 steps between them: 10, 14 and 11 ms give 7 / 2 = 3 after integer
    // division.
    d.JitterAverage = d.Sent > 1 && d.Recv > 1 ? static_cast<int32_t>(f.jitter_sum / (d.Recv - 1)) : 0;
    a->summary.Jitter = d.JitterAverage;
}

// Runs one address's series, one probe after the other, and stores its figures. A series ends
// after PackageNum probes or at the first failed handshake or missing echo reply; a failed or
// timed-out connect is counted as lost and the series goes on.
void probe_address(NetworkCheckAddress* a) {
    series_figures f;
    for (int i = 0; i < g_netPara.PackageNum; ++i) {
        int protocol = g_netPara.Protocol;
        rtt_probe p = protocol == NETWORK_CHECK_TCP || protocol == NETWORK_CHECK_TCP_TLS ||
                              protocol == NETWORK_CHECK_TCP_GM_TLS
                          ? CNetworkCheck_GetRTTThroughTCP(a->IP, protocol)
                          : CNetworkCheck_GetRTTThroughICMP(a->IP);
        // Each probe overwrites the code, so after the run it belongs to the last probe made, over
        // all addresses.
        CNetworkCheck_SetErrorCode(p.error);
        ++f.probes;
        // This probe is already counted as made. If the second of three gets no reply, the series
        // reports 2 sent, 1 received, 1 lost.
        if (p.error == NETWORK_CHECK_HANDSHAKE || p.error == NETWORK_CHECK_NO_ECHO_REPLY) {
            ++f.lost;
            break;
        }
        // Failed probes that reach this point carry zeros, so they leave both sums unchanged.
        f.time_sum += p.time_ms;
        f.answered_sum += p.answered;
        if (p.time_ms != 0 || p.answered != 0)
            f.add_answered(p.time_ms);
        else
            ++f.lost;
    }
    fill_address(a, f);
    const NetworkCheckDetail& d = a->detail;
    VPN_LOG_INFO_("network check %s: sent %d, recv %d, lost %d, rtt %d (min %d, max %d), jitter %d "
                  "(min %d, max %d), ttl %d",
                  a->IP, d.Sent, d.Recv, d.Lost, a->summary.RTT, d.RTTMin, d.RTTMax, d.JitterAverage,
                  d.JitterMin, d.JitterMax, a->summary.TTL);
}

int worker_main(void* arg) {
    thrd_set_name("network_check");
    return CNetworkCheck_GetRTT(arg);
}

// The password is masked, and strnlen bounds its view by the field size, so that field needs no
// terminator here.
void log_request(const NetworkCheckPara* p) {
    VPN_LOG_INFO_("DovevGetNetworkInfo: host:%s, url:%s, port:%d, timeout:%d, package len:%d, "
                  "package num:%d, max metric:%d, get metric:%d, get rtt:%d, icmp type:%d, "
                  "protocol:%d, proxy opt:%d/%d, proxy:%s:%d, proxy user:%s, proxy password:%s, "
                  "proxy domain:%s",
                  p->Host, p->Url, p->Port, p->Timeout, p->PackageLen, p->PackageNum, p->MaxMetric,
                  p->flag_GetMetric, p->flag_GetRTT, p->ICMPType, p->Protocol, p->ProxyOpt1,
                  p->ProxyOpt2, p->ProxyHost, p->ProxyPort, p->ProxyUser,
                  mask_secret(std::string_view(p->ProxyPassword, strnlen(p->ProxyPassword,
                                                                         sizeof p->ProxyPassword)))
                      .text,
                  p->ProxyDomain);
}

// Copies at most size - 1 bytes and always terminates dst. src may fill its whole field without a
// NUL; size must be at least 1.
void copy_text(char* dst, size_t size, const char* src, size_t src_size) {
    size_t n = strnlen(src, src_size);
    if (n >= size) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

void CNetworkCheck_SetErrorCode(int code) { g_netResult.ErrorCode = code; }

// Wall time in seconds, with microseconds in the fraction; 0 if the clock cannot be read. It
// travels inside the echo request and is compared with a second reading when the reply arrives.
double get_timestamp() {
    timeval tv;
    if (platform_wall_time(&tv) != 0) return 0;
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// Returns 0 on success, 1 if fcntl fails and VPN_ERR_PARAMETER for a negative descriptor. The
// flags are read first so that only O_NONBLOCK changes.
int rtt_sock_set_block(int sock, int block) {
    if (sock < 0) return VPN_ERR_PARAMETER;
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return 1;
    flags = block != 0 ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(sock, F_SETFL, flags) < 0 ? 1 : 0;
}

// The Internet checksum: big-endian 16-bit words are added, the carries folded back in, and the
// sum inverted. The bytes 08 00 00 00 12 34 00 01 add up to 0x1a35 and give 0xe5ca. A negative
// length counts as empty and gives 0xffff.
uint16_t calculate_checksum(const void* data, int length) {
    wire_reader r(data, length < 0 ? 0 : static_cast<size_t>(length));
    uint32_t sum = 0;
    uint16_t word = 0;
    while (r.u16_be(&word)) sum += word;
    uint8_t last = 0;
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (r.u8(&last)) sum += static_cast<uint32_t>(last) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Lays out header, send time, payload and zero fill; the parts before the fill take 8 + 8 + 19 =
// 35 bytes. The time is copied in host byte order, which is enough because the echoed bytes are
// read back by this same program.
void build_echo_request(uint8_t out[kEchoRequestLen], uint16_t identifier, uint16_t sequence,
                        double send_time) {
    uint8_t time_bytes[sizeof(double)];
    memcpy(time_bytes, &send_time, sizeof time_bytes);
    wire_writer w(out, kEchoRequestLen);
    // The checksum field must be zero while the sum is computed; the result is written into bytes
    // 2 and 3 afterwards, high byte first.
    w.u8(kIcmpEchoRequest).u8(0).u16_be(0).u16_be(identifier).u16_be(sequence);
    w.bytes(time_bytes, sizeof time_bytes).bytes(kEchoPayload, sizeof kEchoPayload - 1);
    w.fill(0, kEchoRequestLen - w.size());
    uint16_t sum = calculate_checksum(out, kEchoRequestLen);
    out[2] = static_cast<uint8_t>(sum >> 8);
    out[3] = static_cast<uint8_t>(sum);
}

int send_echo_request(int sock, const sockaddr* destination, int identifier, int sequence) {
    uint8_t packet[kEchoRequestLen];
    build_echo_request(packet, static_cast<uint16_t>(identifier), static_cast<uint16_t>(sequence),
                       get_timestamp());
    // The length passed is that of a sockaddr_in, so destination must point to an IPv4 address.
    ssize_t sent = sendto(sock, packet, sizeof packet, 0, destination, sizeof(sockaddr_in));
    return sent < 0 ? -1 : 0;
}

// Accepts a datagram only if it is an echo reply with our identifier and sequence that is long
// enough to hold the send time. *send_time is written only when the result is true.
bool read_echo_reply(const uint8_t* datagram, size_t len, uint16_t identifier, uint16_t sequence,
                     double* send_time) {
    wire_reader r(datagram, len);
    uint8_t version_ihl = 0;
    if (!r.peek(0, &version_ihl, 1) || (version_ihl >> 4) != 4) return false;
    // A raw IPv4 socket delivers the IP header too. Its low nibble counts 4-byte words: 0x45 means
    // 5 * 4 = 20 bytes to skip, and more when options are present.
    size_t header_len = static_cast<size_t>(version_ihl & 0x0f) * 4;
    uint8_t type = 0, code = 0, time_bytes[sizeof(double)];
    uint16_t checksum = 0, id = 0, seq = 0;
    if (header_len < kIpv4HeaderMin || !r.skip(header_len) || !r.u8(&type) || !r.u8(&code) ||
        !r.u16_be(&checksum) || !r.u16_be(&id) || !r.u16_be(&seq) ||
        !r.bytes(time_bytes, sizeof time_bytes))
        return false;
    if (type != kIcmpEchoReply || code != 0 || id != identifier || seq != sequence) return false;
    memcpy(send_time, time_bytes, sizeof *send_time);
    return true;
}

// Returns the round trip in ms, at least 1, or 0 if no matching reply came in time.
int recv_echo_reply(int sock, int identifier) {
    // One monotonic deadline covers the whole wait: packets that do not match use up the time left
    // instead of restarting it, and a change of the wall clock does not move it.
    const int64_t deadline = platform_monotonic_ms() + static_cast<int64_t>(g_netPara.Timeout) * 1000;
    uint8_t datagram[kReplyRoom];
    for (;;) {
        int64_t left = deadline - platform_monotonic_ms();
        if (left <= 0) return 0;
        pollfd pfd{sock, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return 0;
        ssize_t n = recv(sock, datagram, sizeof datagram, 0);
        if (n <= 0) continue;
        double sent_at = 0;
        // Loopback hands a raw socket our own request first; other checks'
        // replies carry their identifiers.
        if (!read_echo_reply(datagram, static_cast<size_t>(n), static_cast<uint16_t>(identifier),
                             kEchoSequence, &sent_at))
            continue;
        double now = get_timestamp();
        double elapsed_ms = (now - sent_at) * 1000.0;
        // A reply that carries no time of ours is timed as at least 1 ms.
        if (!isfinite(elapsed_ms) || elapsed_ms < 0 || elapsed_ms > 1e9) elapsed_ms = 0;
        int time_ms = static_cast<int>(elapsed_ms);
        // 0 means "no reply" to the caller, so a reply within the first millisecond is reported as
        // 1.
        return time_ms == 0 ? 1 : time_ms;
    }
}

rtt_probe CNetworkCheck_GetRTTThroughICMP(const char* ip) {
    // Raw sockets need privileges; without them every ICMP probe ends here with
    // NETWORK_CHECK_NO_SOCKET.
    int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (sock < 0) {
        VPN_LOG_INFO_("CNetworkCheck_GetRTTThroughICMP: create raw socket failed, errno %d", errno);
        return {0, 0, NETWORK_CHECK_NO_SOCKET};
    }
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_addr.s_addr = inet_addr(ip);
    // The identifier field has 16 bits: process id 70000 becomes 4464.
    int identifier = getpid() & 0xffff;
    if (send_echo_request(sock, reinterpret_cast<const sockaddr*>(&dest), identifier,
                          kEchoSequence) != 0)
        VPN_LOG_INFO_("CNetworkCheck_GetRTTThroughICMP: send echo request to %s failed, errno %d",
                      ip, errno);
    int time_ms = recv_echo_reply(sock, identifier);
    close(sock);
    if (time_ms > 0) return {time_ms, 1, NETWORK_CHECK_OK};
    VPN_LOG_INFO_("CNetworkCheck_GetRTTThroughICMP: no echo reply from %s", ip);
    return {0, 0, NETWORK_CHECK_NO_ECHO_REPLY};
}

// Times one TCP connect, plus the handshake when the protocol asks for one. A probe that never
// connected returns zeros and its error; a failed handshake returns its time as well, but
// probe_address leaves that time out of the figures.
rtt_probe CNetworkCheck_GetRTTThroughTCP(const char* ip, int protocol) {
    uint32_t start = get_current_time();
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return {0, 0, NETWORK_CHECK_NO_SOCKET};
    // Non-blocking, so that connect returns at once and the request's timeout applies instead of
    // the system's own.
    rtt_sock_set_block(sock, 0);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<uint16_t>(g_netPara.Port));
    dest.sin_addr.s_addr = inet_addr(ip);
    int error = NETWORK_CHECK_OK;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) != 0) {
        if (errno != EINPROGRESS) {
            error = NETWORK_CHECK_CONNECT_FAILED;
        } else {
            // poll, not select: the agent holds descriptors above FD_SETSIZE.
            pollfd pfd{sock, POLLOUT, 0};
            const int64_t deadline = platform_monotonic_ms() + static_cast<int64_t>(g_netPara.Timeout) * 1000;
            int ready = 0;
            for (;;) {
                // Recomputed on each pass, so a signal that interrupts poll does not lengthen the
                // wait.
                int64_t left = deadline - platform_monotonic_ms();
                ready = left <= 0 ? 0 : poll(&pfd, 1, static_cast<int>(left));
                if (!(ready < 0 && errno == EINTR)) break;
            }
            // A socket also polls ready when the connect has failed; SO_ERROR tells the two apart.
            // A refusal that arrives during the wait is therefore reported as
            // NETWORK_CHECK_TIMEOUT, while NETWORK_CHECK_CONNECT_FAILED means connect itself
            // failed at once.
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (ready < 0)
                error = NETWORK_CHECK_NO_SOCKET;
            else if (ready == 0 || (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
                error = NETWORK_CHECK_TIMEOUT;
            else if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0)
                error = NETWORK_CHECK_TIMEOUT;
        }
    }
    if (error != NETWORK_CHECK_OK) {
        rtt_sock_set_block(sock, 1);
        close(sock);
        VPN_LOG_INFO_("CNetworkCheck_GetRTTThroughTCP: network is not available");
        return {0, 0, error};
    }
    // The handshake is handed a blocking socket, so the mode must be restored before the call.
    rtt_sock_set_block(sock, 1);
    if (protocol == NETWORK_CHECK_TCP_TLS || protocol == NETWORK_CHECK_TCP_GM_TLS) {
        // The handshake closes the socket itself.
        if (ssl_connect_vpn_get_rtt(sock, protocol) != 0) error = NETWORK_CHECK_HANDSHAKE;
    } else {
        close(sock);
    }
    // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32.
    int32_t time_ms = static_cast<int32_t>(get_current_time() - start);
    // SG_GetNetworkInfo takes only an RTT above 0 as a sign that an address answered.
    if (time_ms <= 0) time_ms = 1;
    return {time_ms, 1, error};
}

// The worker's body. It visits every slot and skips those with an empty IP, which
// CNetworkCheck_Init left zeroed and CNetworkCheck_Start did not fill.
int CNetworkCheck_GetRTT(void*) {
    g_bRTTThreadRunning = 1;
    for (NetworkCheckAddress& a : g_netResult.Address) {
        if (a.IP[0] != '\0') probe_address(&a);
    }
    // Cleared last, after all figures are stored, since it ends the polling in
    // CNetworkCheck_Start.
    g_bRTTThreadRunning = 0;
    return 0;
}

void CNetworkCheck_Init(const NetworkCheckPara* para) {
    // Both records are reset before the null test, so a null request leaves zeros and not the
    // previous check's data.
    memset(&g_netPara, 0, sizeof g_netPara);
    memset(&g_netResult, 0, sizeof g_netResult);
    if (para == nullptr) {
        VPN_LOG_INFO_("Init failed due to NULL para, exit");
        return;
    }
    g_netPara = *para;
    // The assignment above already copied the fields whole; copying them again forces a
    // terminator. A text that fills its field to the end loses its last byte.
    copy_text(g_netPara.Host, sizeof g_netPara.Host, para->Host, sizeof para->Host);
    copy_text(g_netPara.Url, sizeof g_netPara.Url, para->Url, sizeof para->Url);
    g_netPara.Timeout = clamp(para->Timeout, kTimeoutDefaultS, kTimeoutMaxS);
    g_netPara.PackageNum = clamp(para->PackageNum, kProbesDefault, kProbesMax);
    // Without a proxy port the other proxy settings have no use, so host and credentials are
    // emptied.
    if (para->ProxyPort <= 0) {
        g_netPara.ProxyOpt1 = 1;
        g_netPara.ProxyOpt2 = 1;
        g_netPara.ProxyPort = 0;
        g_netPara.ProxyHost[0] = g_netPara.ProxyUser[0] = '\0';
        g_netPara.ProxyPassword[0] = g_netPara.ProxyDomain[0] = '\0';
    } else {
        copy_text(g_netPara.ProxyHost, sizeof g_netPara.ProxyHost, para->ProxyHost,
                  sizeof para->ProxyHost);
        copy_text(g_netPara.ProxyUser, sizeof g_netPara.ProxyUser, para->ProxyUser,
                  sizeof para->ProxyUser);
        copy_text(g_netPara.ProxyPassword, sizeof g_netPara.ProxyPassword, para->ProxyPassword,
                  sizeof para->ProxyPassword);
        copy_text(g_netPara.ProxyDomain, sizeof g_netPara.ProxyDomain, para->ProxyDomain,
                  sizeof para->ProxyDomain);
    }
}

// Returns 0 only if the worker could not be created. No address found, and no RTT asked for, both
// return 1; the first is told by ErrorCode.
int CNetworkCheck_Start() {
    g_netResult.IPNumber = 0;
    g_netResult.ErrorCode = NETWORK_CHECK_OK;
    g_bRTTThreadRunning = 0;
    host_ip_info list = get_host_ip(g_netPara.Host, 0);
    int count = 0;
    // count runs apart from i so that the slots have no gaps: IPv4, IPv6, IPv4 fills slots 0 and
    // 1. A skipped entry still uses up one of the places looked at.
    for (uint32_t i = 0; i < list.count && i < NETWORK_CHECK_MAX_ADDRESSES; ++i) {
        // An IPv6 text resolves to an entry without IPv4 bytes: nothing to probe.
        if (list.ip[i].addr == 0) continue;
        // The bytes are printed in memory order, so addr has to be in network byte order.
        const auto* b = reinterpret_cast<const uint8_t*>(&list.ip[i].addr);
        snprintf(g_netResult.Address[count].IP, sizeof g_netResult.Address[count].IP,
                 "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        ++count;
    }
    g_netResult.IPNumber = count;
    if (count == 0) {
        CNetworkCheck_SetErrorCode(NETWORK_CHECK_NO_ADDRESS);
        return 1;
    }
    // The caller may want the addresses alone.
    if (g_netPara.flag_GetRTT == 0) return 1;

    // Set before the thread exists. Set afterwards, it could overwrite the 0 of a worker that had
    // already finished, and the loop below would sit out its full 180 s.
    g_bRTTThreadRunning = 1;
    thrd_t worker = 0;
    if (thrd_create(&worker, worker_main, nullptr) != OSAL_OK) {
        g_bRTTThreadRunning = 0;
        VPN_LOG_ERROR_("CNetworkCheck_Start: create thread failed.");
        CNetworkCheck_SetErrorCode(NETWORK_CHECK_NO_SOCKET);
        return 0;
    }
    for (int i = 0; i < kWorkerPolls && g_bRTTThreadRunning != 0; ++i) {
        timespec pause{0, kWorkerPollMs * 1000000L};
        nanosleep(&pause, nullptr);
    }
    // The worker writes into g_netResult, so it must have ended before the caller copies the
    // record, whether or not the polls above ran out.
    thrd_join(worker, nullptr);
    return 1;
}

int SG_GetNetworkInfo(NetworkCheckPara* para, NetworkCheckResult* result) {
    if (para == nullptr || result == nullptr) {
        VPN_LOG_INFO_("SG_GetNetworkInfo: value is NULL, exit");
        return NETWORK_CHECK_NULL_ARGUMENT;
    }
    // Held until return, so a second caller cannot reset the records between the probes and the
    // copy.
    mtx_guard hold(check_lock());
    CNetworkCheck_Init(para);
    CNetworkCheck_Start();
    // With several addresses, one that answered is enough: if the first has an RTT of 12 and the
    // last gets no echo reply, the code becomes NETWORK_CHECK_OK. With a single address the code
    // of its last probe stands.
    if (g_netResult.IPNumber >= 2 && g_netResult.ErrorCode >= 1) {
        for (const NetworkCheckAddress& a : g_netResult.Address) {
            if (a.summary.RTT > 0) {
                g_netResult.ErrorCode = NETWORK_CHECK_OK;
                break;
            }
        }
    }
    *result = g_netResult;
    return g_netResult.ErrorCode;
}

extern "C" int DovevGetNetworkInfo(NetworkCheckPara* para, NetworkCheckResult* result, void*) {
    return c_boundary("DovevGetNetworkInfo", NETWORK_CHECK_NULL_ARGUMENT, [&] {
        // Needed before log_request, which reads through para; the same test in SG_GetNetworkInfo
        // would come too late.
        if (para == nullptr || result == nullptr) return NETWORK_CHECK_NULL_ARGUMENT;
        log_request(para);
        int rc = SG_GetNetworkInfo(para, result);
        // The log reads the caller's copy, because the lock on the shared record has been released
        // by now.
        VPN_LOG_INFO_("DovevGetNetworkInfo: ip number %d, error code %d", result->IPNumber,
                      result->ErrorCode);
        for (int i = 0; i < result->IPNumber && i < NETWORK_CHECK_MAX_ADDRESSES; ++i) {
            const NetworkCheckAddress& a = result->Address[i];
            VPN_LOG_INFO_("DovevGetNetworkInfo: ip(%d) %s, rtt %d ms, lost %d, jitter %d ms, "
                          "sent %d, recv %d",
                          i + 1, a.IP, a.summary.RTT, a.summary.Lost, a.summary.Jitter,
                          a.detail.Sent, a.detail.Recv);
        }
        return rc;
    });
}
