// The [net] section of the diagnose report.
#include "diagnose_net.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "agent_log.h"
#include "diag_settings.h"
#include "diagnose_probes.h"
#include "diagnose_report.h"
#include "profile.h"

namespace {

constexpr int kDefaultSitePort = 443;
constexpr size_t kProfileBufLen = 1024;

// The site of the default profile: "host" and "port" under its prefix, or
// without a prefix when the profile names none.
struct site {
    std::string host;
    int port = kDefaultSitePort;
};

// Finds the settings file, then the default profile's prefix in it, then reads both items under
// that prefix. An empty host means that no site is configured, and the port is then not looked up.
site profile_site() {
    char path[kProfileBufLen] = {};
    char prefix[kProfileBufLen] = {};
    getSettingFilePath(path, sizeof path);
    getDefaultProfilePrefix(prefix, path);
    char value[kProfileValueMax + 1] = {};
    site s;
    getProfileItem(value, path, (std::string(prefix) + "host").c_str());
    s.host = value;
    if (s.host.empty())
        return s;
    // Cleared so that a lookup that writes nothing leaves an empty text instead of the host's, and
    // the default port 443 stands.
    value[0] = '\0';
    getProfileItem(value, path, (std::string(prefix) + "port").c_str());
    if (value[0] != '\0')
        s.port = static_cast<int>(strtol(value, nullptr, 10));
    return s;
}

std::string or_none(const std::string& text) { return text.empty() ? "none" : text; }

void write_site(report_section& report) {
    site s = profile_site();
    if (s.host.empty()) {
        report.write("site-host=notconfigured\n");
        report.write("site-ip-count=0\n");
        return;
    }
    AGENT_LOG_INFO("diagnoseNet: host=[%s], port=%d.\n", s.host.c_str(), s.port);
    report.write("site-host=" + s.host + ":" + std::to_string(s.port) + "\n");
    std::string addresses = agent::get_host_ip(s.host);
    report.write("site-ip-count=" +
                 std::to_string(std::count(addresses.begin(), addresses.end(), ';')) + "\n");

    int n = 0;
    size_t start = 0;
    while (start < addresses.size()) {
        size_t end = addresses.find(';', start);
        std::string address = addresses.substr(start, end - start);
        // Without a further ';' the remaining text is the last address and the start moves to the
        // end, which stops the loop.
        start = end == std::string::npos ? addresses.size() : end + 1;
        if (address.empty())
            continue;
        // Raised only for a non-empty address, so the numbers have no gaps and the four lines of
        // one address share theirs.
        ++n;
        auto line = [&](const char* kind, int rtt) {
            report.write(std::string(kind) + "-ip" + std::to_string(n) + "=" + address + "(" +
                         std::to_string(rtt) + "ms)\n");
        };
        // Needed only as an output argument; the report does not show it.
        int passes = 0;
        line("icmp", get_icmp_delay(address.c_str(), &passes));
        // The three round trips go to the same address and port and differ only in the protocol
        // spoken.
        line("tcp", tcpRtt(address.c_str(), s.port, PROTOCOL_TCP));
        line("rsa", tcpRtt(address.c_str(), s.port, PROTOCOL_TCP_TLS));
        line("sm2", tcpRtt(address.c_str(), s.port, PROTOCOL_TCP_GM_TLS));
    }
}

}  // namespace

void diagnoseNet() {
    report_section report;
    // When the section cannot be opened, nothing is probed and the SPA start is not called from
    // here.
    if (!report.begin("net"))
        return;
    report.write("ip=\"" + or_none(get_ip_mask_address()) + "\"\n");
    report.write_cut(kReportLineMax, "dns=\"%s\"\n", or_none(get_dns_address()).c_str());

    diag_settings settings = diag_current_settings();
    int passes = 0;
    AGENT_LOG_INFO("diagnoseNet: get info of address 1:[%s]\n", settings.public1_host.c_str());
    report.write("public1addr=" + settings.public1_host + "\n");
    report.write("public1ip=\"" + agent::get_host_ip(settings.public1_host) + "\"\n");
    report.write("public1latency=" +
                 std::to_string(get_icmp_delay(settings.public1_host.c_str(), &passes)) + "\n");

    AGENT_LOG_INFO("diagnoseNet: get info of address 2:[%s]\n", settings.public2_addr.c_str());
    // This target is set as an IPv4 address, so unlike the first it has no line for a resolved
    // one.
    int latency2 = get_icmp_delay(settings.public2_addr.c_str(), &passes);
    report.write("public2addr=" + settings.public2_addr + "\n");
    report.write("public2latency=" + std::to_string(latency2) + "\n");

    AGENT_LOG_INFO("start:detect site rtt, g_spa_already_start:%d\n", g_spa_already_start ? 1 : 0);
    // Must stay ahead of write_site, so that the SPA start has been called before the round trips
    // to the site are measured.
    diagnose_spa_start();
    write_site(report);

    std::string route = get_route();
    // A text of one character, such as a lone line feed, counts as no route table.
    if (route.size() < 2) {
        AGENT_LOG_WARNING("route info is empty\n");
        report.write("route=default\n");
    } else {
        report.write("route=\"" + route + "\"\n");
        AGENT_LOG_INFO("get route finished\n");
    }
    AGENT_LOG_INFO("diagnoseNet: finished\n");
}
