// Ranking a gateway's addresses by how fast they take a TCP connection.
#include <arpa/inet.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>

#include "conn_internal.h"
#include "platform/clock.h"
#include "vpn_conn.h"
#include "vpn_log.h"

namespace {

// One address that is not the fastest: its place in the host_ip_info and its measured time. An
// index of -1 marks a slot that no address filled.
struct ranked {
    int index;
    int conn_time;
};

// Times every address of `info` (fills their conn_time) and gives the fastest;
// on equal times the earlier one.
int time_addresses(host_ip_info* info, const char* host, int port) {
    // Starting at 0 means the caller must rule out an empty list first, as both callers do. With
    // times 30, 12, 12 the strict comparison below moves the result to index 1 and keeps it there.
    int fastest = 0;
    for (uint32_t i = 0; i < info->count; ++i) {
        const auto* b = reinterpret_cast<const uint8_t*>(&info->ip[i].addr);
        VPN_LOG_INFO_("get_host_conntime: host:%s, ip(%d): %d.%d.%d.%d, port:%d", host, i, b[0],
                      b[1], b[2], b[3], port);
        // The probes run one after another, each waiting up to probe_wait_ms, so a list of silent
        // addresses costs the sum of their waits.
        info->ip[i].conn_time = static_cast<uint32_t>(get_conn_by_ip(info->ip[i].addr, port));
        if (info->ip[i].conn_time < info->ip[fastest].conn_time) fastest = static_cast<int>(i);
    }
    return fastest;
}

// Copies the characters without the terminating zero, so a caller that reads the result as a
// string hands in a zero-filled buffer with room for the text.
void copy_address(char* out, const char* text) { memcpy(out, text, strlen(text)); }

}  // namespace

// Wall-clock milliseconds cut to 32 bits, which wrap after about 49.7 days; only differences
// between two readings are meaningful. 0 stands for a failed clock read.
extern "C" uint32_t get_current_time(void) {
    timeval tv;
    if (platform_wall_time(&tv) != 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 +
                                 static_cast<uint64_t>(tv.tv_usec) / 1000);
}

// Measures one TCP connect in milliseconds by reading the clock before and after it. A failed
// socket, clock read or connect gives CONN_TIME_UNREACHABLE, and the socket is closed on every
// path once it is open.
extern "C" int get_conn_by_ip(uint32_t address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        VPN_LOG_ERROR_("get_conn_by_ip:create socket failed");
        return CONN_TIME_UNREACHABLE;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The address is already in network byte order; writing it as text and parsing it again yields
    // the same bytes. Only the port needs htons.
    inet_pton(AF_INET, ipv4_text(address).c_str(), &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    uint32_t start = get_current_time();
    VPN_LOG_INFO_("get_conn_by_ip: iTimeStart:%d", static_cast<int>(start));
    if (start == 0) {
        VPN_LOG_ERROR_("get_conn_by_ip: iTimeStart invalid");
        close(fd);
        return CONN_TIME_UNREACHABLE;
    }
    // The null stop flag means that nothing but the result or the timeout ends this wait.
    connect_wait_result res =
        connect_with_wait(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa,
                          gateway_conn_timing_settings().probe_wait_ms, nullptr);
    if (res == connect_wait_result::connected) VPN_LOG_INFO_("tcp connect success");
    // The connection served only the measurement, so the socket is closed before the result is
    // looked at, for success and failure alike.
    close(fd);
    if (res != connect_wait_result::connected) return CONN_TIME_UNREACHABLE;
    uint32_t stop = get_current_time();
    VPN_LOG_INFO_("get_conn_by_ip: iTimeStop:%d", static_cast<int>(stop));
    if (stop == 0) {
        VPN_LOG_ERROR_("get_conn_by_ip: iTimeStop invalid");
        return CONN_TIME_UNREACHABLE;
    }
    // Unsigned subtraction stays right across the 32-bit wrap: a start of 4294967290 and a stop of
    // 10 give 16. If the wall clock was set back in between, the difference turns negative and is
    // taken as 0.
    int elapsed = static_cast<int>(stop - start);
    if (elapsed < 0) elapsed = 0;
    if (elapsed == 0) VPN_LOG_INFO_("get_conn_by_ip: the network speed is fast, < 1 ms");
    return elapsed;
}

// Writes the fastest address to ip_out and returns its time. Bad arguments or an empty lookup
// return 0 and leave ip_out untouched; a connect under 1 ms returns 0 too. If no address answers,
// the times are all equal, so the first address is written.
extern "C" int get_host_conntime(const char* host, int port, char* ip_out) {
    if (host == nullptr || port <= 0) {
        VPN_LOG_INFO_("get_host_conntime, host or port is invalid");
        return 0;
    }
    host_ip_info info = get_host_ip(host, 0);
    VPN_LOG_INFO_("get_host_ip finished, ip num:%d", info.count);
    if (info.count == 0) return 0;
    int fastest = time_addresses(&info, host, port);
    for (uint32_t i = 0; i < info.count; ++i)
        VPN_LOG_INFO_("get_host_ip, ip:%s, conn:%d", info.ip_text[i], info.ip[i].conn_time);
    copy_address(ip_out, info.ip_text[fastest]);
    VPN_LOG_INFO_("get_host_ip finished, ip:%s, conn_time:%d", info.ip_text[fastest],
                  info.ip[fastest].conn_time);
    return static_cast<int>(info.ip[fastest].conn_time);
}

// Like get_host_conntime, but it also hands out the runners-up, and reports bad arguments or an
// empty lookup as CONN_TIME_UNREACHABLE with no output written.
extern "C" int get_host_conntime2(const char* host, int port, char* ip1, int* time2, char* ip2,
                                  int* time3, char* ip3) {
    if (host == nullptr || port <= 0) {
        VPN_LOG_INFO_("get_host_conntime, host or port is invalid");
        return CONN_TIME_UNREACHABLE;
    }
    host_ip_info info = get_host_ip(host, 0);
    VPN_LOG_INFO_("get_host_ip finished, ip num:%d", info.count);
    if (info.count == 0) return CONN_TIME_UNREACHABLE;
    int fastest = time_addresses(&info, host, port);
    for (uint32_t i = 0; i < info.count; ++i)
        VPN_LOG_INFO_("get_host_ip(iMin:%d), ip:%s, conn:%d", fastest, info.ip_text[i],
                      info.ip[i].conn_time);
    copy_address(ip1, info.ip_text[fastest]);

    // The others, ordered by time; on equal times the lower index first.
    ranked others[2] = {{-1, CONN_TIME_UNREACHABLE}, {-1, CONN_TIME_UNREACHABLE}};
    // Times 40, 15, 25 make index 1 the fastest and collect {0, 40} and {2, 25}; the swap then
    // puts index 2 first. The array has two slots, so this relies on at most three addresses.
    int n = 0;
    for (uint32_t i = 0; i < info.count; ++i)
        if (static_cast<int>(i) != fastest)
            others[n++] = {static_cast<int>(i), static_cast<int>(info.ip[i].conn_time)};
    // With a single runner-up the second slot is still the placeholder, which must not take part
    // in the ordering.
    if (n == 2 && others[1].conn_time < others[0].conn_time) std::swap(others[0], others[1]);
    *time2 = others[0].conn_time;
    *time3 = others[1].conn_time;
    // A missing runner-up leaves its text buffer as it was, while its time has been set to
    // CONN_TIME_UNREACHABLE.
    if (others[0].index >= 0) copy_address(ip2, info.ip_text[others[0].index]);
    if (others[1].index >= 0) copy_address(ip3, info.ip_text[others[1].index]);
    VPN_LOG_INFO_("get_host_ip finished, ip:%s, port:%d, conn_time:%d; ip2:%s, conn_time_2:%d; ip3:%s, conn_time_3:%d",
                  info.ip_text[fastest], port, info.ip[fastest].conn_time,
                  others[0].index >= 0 ? info.ip_text[others[0].index] : "", *time2,
                  others[1].index >= 0 ? info.ip_text[others[1].index] : "", *time3);
    return static_cast<int>(info.ip[fastest].conn_time);
}
