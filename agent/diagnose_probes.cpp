// Probes and system facts of the diagnose report.
#include "diagnose_probes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "agent_log.h"
#include "diag_settings.h"
#include "dovev_vpn.h"
#include "platform/diag_sources.h"
#include "vpn_network_check.h"

namespace {

// The line of a ping that fgets with a 520-byte buffer reads.
constexpr size_t kPingLineMax = 519;
// Limits only the command text that joined() builds for the log; the argv that is run keeps its
// full length.
constexpr size_t kPingCommandMax = 259;
constexpr int kIcmpPasses = 2;
constexpr size_t kHostIpMaxLen = 15;
constexpr const char* kClientVersion = "2.3.17";

// Network check request of one probe.
constexpr int kProbeTimeoutS = 2;
constexpr int kProbePackageLen = 32;

// Callers check that the entry's family is AF_INET before they come here, since the address is
// reinterpreted as sockaddr_in without a look at sa_family. The zeroed buffer gives "" should
// inet_ntop fail.
std::string dotted(const sockaddr* address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof text);
    return text;
}

// The words are joined without quoting, so the text suits a log line but cannot be split back into
// the same arguments.
std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& word : argv) {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text.substr(0, kPingCommandMax);
}

// The average of a statistics line ("rtt min/avg/max/mdev = a/b/c/d ms", or
// macOS's "round-trip ... = a/b/c/d ms") into `*avg_ms`; false when the line
// lacks its parts or the figure is no number.
bool statistics_average(std::string_view line, double* avg_ms) {
    // Starting at "= " passes over the slashes of the label, which stand before it. In "rtt
    // min/avg/max/mdev = 9.8/12.7/15.1/1.2 ms" the next two slashes then enclose "12.7".
    size_t eq = line.find("= ");
    if (eq == std::string_view::npos)
        return false;
    size_t first = line.find('/', eq);
    if (first == std::string_view::npos)
        return false;
    size_t second = line.find('/', first + 1);
    if (second == std::string_view::npos)
        return false;
    // strtod needs a terminated string, which a slice of a string_view is not, so the figure is
    // copied first.
    std::string figure(line.substr(first + 1, second - first - 1));
    char* end = nullptr;
    double value = strtod(figure.c_str(), &end);
    // An unmoved end pointer means that no number was read; text after a valid number is
    // tolerated.
    if (end == figure.c_str())
        return false;
    *avg_ms = value;
    return true;
}

// One ping pass: the integer part of its average, or -1 without statistics.
int icmp_pass(const std::string& target) {
    // Even the shortest IPv6 literals, such as "::1", hold two colons, while a host name or an
    // IPv4 address holds none.
    bool ipv6 = std::count(target.begin(), target.end(), ':') >= 2;
    if (ipv6)
        AGENT_LOG_INFO("get_icmp_delay: use ICMPv6 version [ping6] command on macOS\n");
    std::vector<std::string> argv = icmp_echo_argv(target, ipv6);
    AGENT_LOG_INFO("get_intel_connection_status(icmp) cmd=[%s]\n", joined(argv).c_str());

    int result = -1;
    // An empty argv is not run and counts as not started. The callback returns true for every
    // piece, with or without statistics, so a later statistics line would replace the figure of an
    // earlier one.
    bool started = !argv.empty() && run_program(argv, kPingLineMax, [&](std::string_view piece,
                                                                        bool) {
        std::string line(piece);
        if (line.size() >= 2)
            AGENT_LOG_INFO("get_intel_connection_status(icmp) buffer =[%s]\n", line.c_str());
        size_t open = line.find('(');
        // Without a "(" close takes over npos from open, so the one test below covers both a
        // missing "(" and a missing ")".
        size_t close = open == std::string::npos ? open : line.find(')', open);
        if (close != std::string::npos)
            AGENT_LOG_INFO("get_intel_connection_status(icmp) ip=[%s]\n",
                           line.substr(open + 1, close - open - 1).c_str());
        // "round-trip" may stand anywhere in the line, whereas rfind with position 0 accepts the
        // other label only at its start.
        bool stats = line.find("round-trip") != std::string::npos ||
                     line.rfind("rtt min/avg/max/mdev = ", 0) == 0;
        if (stats) {
            AGENT_LOG_INFO("get_icmp_delay: found round-trip stats\n");
            double avg = 0;
            if (statistics_average(line, &avg)) {
                AGENT_LOG_INFO("get_icmp_delay: avg=[%lf]ms\n", avg);
                // The cast drops the fraction: 12.7 becomes 12, and 0.4 becomes 0, which is still
                // a valid figure because only negative values mean failure.
                result = static_cast<int>(avg);
            }
        }
        return true;
    });
    if (!started)
        AGENT_LOG_INFO(
            "get_intel_connection_status(icmp): get intel connection status from cmd failed!\n");
    return result;
}

}  // namespace

// Reads the interface's flags through a short-lived datagram socket; nothing is sent. The family
// only chooses the kind of socket, and every value but kAddressFamilyIpv4 selects IPv6. A failed
// socket or ioctl call is reported as false, just like an interface that is down.
bool isInterfaceUp(const char* ifname, int family) {
    AGENT_LOG_INFO("isInterfaceUp: ifname=[%s], family=%d (2: IPv4, 30: IPv6)", ifname, family);
    int sock = socket(family == kAddressFamilyIpv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC,
                      0);
    if (sock < 0) {
        AGENT_LOG_ERROR("isInterfaceUp: open socket failed\n");
        return false;
    }
    ifreq request {};
    // The request is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated even when ifname is longer.
    strncpy(request.ifr_name, ifname, IFNAMSIZ - 1);
    bool up = false;
    if (ioctl(sock, SIOCGIFFLAGS, &request) != 0)
        AGENT_LOG_ERROR("isInterfaceUp: socket ioctl error");
    else
        up = (request.ifr_flags & IFF_UP) != 0;
    close(sock);
    return up;
}

std::string get_ip_mask_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        AGENT_LOG_ERROR("get_ip_mask_address: failed to get interface list\n");
        return "";
    }
    std::string result;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // The order of the tests matters: ifa_addr can be null for an interface without an
        // address, so that is checked before sa_family is read. isInterfaceUp comes last because
        // it opens a socket on each call.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_netmask == nullptr || !is_lan_interface(entry->ifa_name) ||
            !isInterfaceUp(entry->ifa_name, kAddressFamilyIpv4))
            continue;
        AGENT_LOG_INFO("get_ip_mask_address: active interface name: %s\n", entry->ifa_name);
        result += dotted(entry->ifa_addr) + "/" + dotted(entry->ifa_netmask) + ";";
    }
    freeifaddrs(list);
    return result;
}

std::string get_dns_address() {
    // No value means that the servers could not be obtained, an empty vector that none are
    // configured. Both return "", but they are logged differently.
    std::optional<std::vector<std::string>> servers = resolver_nameservers();
    if (!servers) {
        AGENT_LOG_ERROR("get_dns_address: cannot open bash to get result\n");
        return "";
    }
    if (servers->empty()) {
        AGENT_LOG_WARNING("get_dns_address: dns result is empty\n");
        return "";
    }
    // Each server once, by whole address: 10.0.0.1 is not 10.0.0.11.
    std::vector<std::string> listed;
    std::string result;
    for (const std::string& server : *servers) {
        if (server.empty() || std::find(listed.begin(), listed.end(), server) != listed.end())
            continue;
        listed.push_back(server);
        result += server + ",";
    }
    while (!result.empty() && (result.back() == ',' || result.back() == '\n'))
        result.pop_back();
    AGENT_LOG_INFO("get_dns_address: DNS=%s\n", result.c_str());
    return result;
}

// A null host counts as empty, and passes may be null when the caller does not need the count. The
// settings are read once, so both passes work from the same copy.
int get_icmp_delay(const char* host, int* passes) {
    diag_settings settings = diag_current_settings();
    int result = -1;
    for (int pass = 0; pass < kIcmpPasses; ++pass) {
        std::string target = host != nullptr ? host : "";
        if (target.empty())
            target = pass == 0 ? settings.public1_host : settings.public2_addr;
        int figure = icmp_pass(target);
        // A pass without statistics leaves an earlier figure in place: 12 then -1 gives 12, while
        // 12 then 20 gives 20.
        if (figure >= 0)
            result = figure;
    }
    if (passes != nullptr)
        *passes = kIcmpPasses;
    return result;
}

int tcpRtt(const char* address, int port, PROTOCOL_TYPE protocol) {
    NetworkCheckPara para =
        rtt_probe_request(address, port, protocol, kProbeTimeoutS, kProbePackageLen);
    NetworkCheckResult result;
    memset(&result, 0, sizeof result);
    result.IPNumber = 0;
    // Preset to failure, so a check that returns without filling in the result is not taken for a
    // round trip of 0 ms. ErrorCode alone decides success below, and Address[0] is read only when
    // it is 0.
    result.ErrorCode = 1;
    DovevGetNetworkInfo(&para, &result, nullptr);
    if (result.ErrorCode != 0)
        return -1;
    return result.Address[0].summary.RTT;
}

std::string get_route() {
    std::optional<std::string> output = route_table_output();
    if (!output) {
        AGENT_LOG_ERROR("get_route: error executing netstat command.\n");
        return "";
    }
    if (output->empty()) {
        AGENT_LOG_WARNING("get_route: result is empty!\n");
        return "";
    }
    std::string rows = *output;
    // Drops everything up to the end of the column heading line, leaving the rows. Output without
    // that heading is kept whole; a heading with no line feed after it leaves nothing.
    size_t columns = rows.find("Destination");
    if (columns != std::string::npos) {
        size_t eol = rows.find('\n', columns);
        rows = eol == std::string::npos ? "" : rows.substr(eol + 1);
    }
    AGENT_LOG_INFO("get_route: successfully get ipv4 route info from netstat:\n%s\n",
                   rows.c_str());
    return rows;
}

std::string get_os_arch() {
    std::optional<std::string> output = machine_arch_output();
    if (!output) {
        AGENT_LOG_ERROR("get_os_arch: cannot open bash to get result\n");
        return "";
    }
    std::string arch = *output;
    if (!arch.empty() && arch.back() == '\n')
        arch.pop_back();
    return arch;
}

std::string getTervoxversion() {
    AGENT_LOG_INFO("getTervoxversion: version:%s\n", kClientVersion);
    return kClientVersion;
}

// Any round trip from 0 up is a success, as tcpRtt reports failure with -1. The result follows the
// exit status convention, so callers must compare it with 0 and not use it as a boolean.
int CheckProcessComm(const char* host, unsigned port) {
    int rtt = tcpRtt(host, static_cast<int>(port), PROTOCOL_TCP);
    if (rtt >= 0) {
        AGENT_LOG_INFO("CheckProcessComm: rtt is %d, success\n", rtt);
        return 0;
    }
    AGENT_LOG_INFO("CheckProcessComm: rtt is %d, failed\n", rtt);
    return 1;
}

// Each round reads one group and then needs a dot, or the end of the text after the fourth. So
// "1.2.3" fails at the missing third dot and "1.2.3.4." at the extra one. Leading zeros pass:
// "010" counts as the value 10.
bool host_is_ip(const char* text) {
    if (text == nullptr || strlen(text) > kHostIpMaxLen)
        return false;
    int groups = 0;
    const char* p = text;
    for (;;) {
        int digits = 0;
        int value = 0;
        while (*p >= '0' && *p <= '9') {
            // Stopping at the fourth digit keeps value at 999 or less, so it cannot overflow
            // before the range test.
            if (++digits > 3)
                return false;
            value = value * 10 + (*p - '0');
            ++p;
        }
        // No digits means an empty group, as in "1..2" or an empty text.
        if (digits == 0 || value > 255)
            return false;
        ++groups;
        if (groups == 4)
            return *p == '\0';
        if (*p != '.')
            return false;
        ++p;
    }
}

namespace agent {

// An address is returned without asking the resolver. For a name, IPv6 results are skipped, so one
// that resolves to IPv6 addresses alone also gives "".
std::string get_host_ip(const std::string& host) {
    if (host_is_ip(host.c_str()))
        return host + ";";
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // With no socket type set, getaddrinfo would return the same address once for each type, and
    // the list would repeat it.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        AGENT_LOG_WARNING("getaddrinfo: %s\n", gai_strerror(rc));
        return "";
    }
    std::string list;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET && a->ai_addr != nullptr)
            list += dotted(a->ai_addr) + ";";
    freeaddrinfo(found);
    return list;
}

}  // namespace agent
