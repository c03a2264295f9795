// Whether this computer reaches the rule's internet targets: an ICMP echo by
// the system's ping, or a TCP connect through the network round-trip check.
#include <cstring>
#include <string>
#include <string_view>

#include "agent_log.h"
#include "agent_text.h"
#include "dovev_vpn.h"
#include "internet_check.h"
#include "platform/host_posture.h"
#include "posture.h"
#include "posture_rule.h"
#include "vpn_network_check.h"

namespace {

constexpr int kProtocolIcmp = 1;
constexpr int kProtocolTcp = 6;
constexpr int kTcpProbeTimeoutS = 2;
constexpr int kTcpProbeLen = 32;
constexpr size_t kPingPieceMax = 519;

// Joins the arguments with single spaces for the log only. The program itself runs from the
// vector, so an argument that contains a space is still one argument although it reads as two
// here.
std::string command_text(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

// The outcome is whatever the round-trip check writes into `result`, which the caller has already
// preset to failed.
void probe_tcp(const _INTERNET_CHECK_INFO& target, NetworkCheckResult* result) {
    NetworkCheckPara para = rtt_probe_request(target.host, target.port, NETWORK_CHECK_TCP,
                                              kTcpProbeTimeoutS, kTcpProbeLen);
    DovevGetNetworkInfo(&para, result, nullptr);
}

void probe_icmp(const _INTERNET_CHECK_INFO& target, NetworkCheckResult* result) {
    // A host that reads as an option is no host to ping.
    if (target.host[0] == '-') {
        // Returning here keeps the caller's preset ErrorCode of 1, so a refused host is reported
        // as a failed target.
        AGENT_LOG_INFO("get_intel_connection_status(icmp): refused host [%s]\n", target.host);
        return;
    }
    std::vector<std::string> argv = ping_once_argv(target.host);
    AGENT_LOG_INFO("get_intel_connection_status(icmp) cmd=[%s]\n", command_text(argv).c_str());
    // Every piece updates the same result, so an address found in one line and a time found in
    // another end up together.
    bool started = run_program(argv, kPingPieceMax, [&](std::string_view piece, bool) {
        read_ping_line(piece, result);
        return true;
    });
    // Nothing has touched the result in this case, so the target counts as failed.
    if (!started)
        AGENT_LOG_INFO("get_intel_connection_status(icmp): get intel connection status from cmd "
                       "failed!\n");
}

}  // namespace

// The address and the time are looked for independently, and a line may hold both, one or neither.
// What earlier lines stored stays unless this line brings a new value.
void read_ping_line(std::string_view line, NetworkCheckResult* result) {
    AGENT_LOG_INFO("get_intel_connection_status(icmp) buffer =[%s]\n", std::string(line).c_str());
    NetworkCheckAddress& first = result->Address[0];
    size_t open = line.find('(');
    if (open != std::string_view::npos && line.find(')') != std::string_view::npos) {
        std::string_view address = line.substr(open + 1);
        size_t close = address.find(')');
        if (close != std::string_view::npos) address = address.substr(0, close);
        if (!address.empty()) {
            result->IPNumber = 1;
            // The text is cut one byte short of the field to leave room for the terminator.
            copy_field(first.IP, sizeof first.IP, address.substr(0, sizeof first.IP - 1));
            AGENT_LOG_INFO("get_intel_connection_status(icmp) ip=[%s]\n", first.IP);
        }
    }
    size_t time_at = line.find("time=");
    // Only a line with a time proves an answer. An address alone leaves ErrorCode as it was.
    if (time_at == std::string_view::npos) return;
    result->ErrorCode = 0;
    std::string_view rtt = line.substr(time_at + 5);
    // Keeps the whole milliseconds: "12.345 ms" is cut at the dot and "12 ms" before the unit, and
    // both give 12.
    size_t dot = rtt.find('.');
    if (dot != std::string_view::npos)
        rtt = rtt.substr(0, dot);
    else if (size_t ms = rtt.find(" ms"); ms != std::string_view::npos)
        rtt = rtt.substr(0, ms);
    int32_t value = leading_int(rtt);
    // A reply faster than a millisecond, such as "0.412 ms", is cut to 0 and stored as 1, so an
    // answered echo does not look like the zeroed field.
    first.summary.RTT = value == 0 ? 1 : value;
    AGENT_LOG_INFO("get_intel_connection_status(icmp) rtt=[%d]\n", first.summary.RTT);
}

// Returns 1 as soon as one target counts as reached, but still probes the rest so that the full
// report gets an entry for each. An empty list, or one with tunnel targets only, gives 0.
int get_intel_connection_status() {
    const _CLIENT_SEC_INFO& rule = g_client_sec_info;
    int status = 0;
    for (int i = 0; i < rule.nInternetCount; ++i) {
        const _INTERNET_CHECK_INFO& target = rule.InternetConnection[i];
        NetworkCheckResult result;
        memset(&result, 0, sizeof result);
        // The result starts as failed, so a probe has to prove success. A protocol that is neither
        // TCP nor ICMP runs no probe and therefore fails as well.
        result.ErrorCode = 1;
        result.IPNumber = 0;
        // A skipped target changes neither the status nor the full report.
        if (target.tunnel == 1) {
            AGENT_LOG_INFO("get_intel_connection_status: this is tunnel 1 connection detect ,ignore "
                           "it.\n");
            continue;
        }
        if (target.protocol == kProtocolTcp)
            probe_tcp(target, &result);
        else if (target.protocol == kProtocolIcmp)
            probe_icmp(target, &result);
        std::string item = target.protocol == kProtocolTcp
                               ? std::string(target.host) + ":" + std::to_string(target.port)
                               : std::string(target.host);
        if (result.ErrorCode == 0) {
            // IPNumber may be 0 although ping answered, when no line showed an address. The loop
            // then logs nothing, but the target still counts as reached.
            for (int a = 0; a < result.IPNumber && a < NETWORK_CHECK_MAX_ADDRESSES; ++a)
                AGENT_LOG_INFO("TervoxInit: result, ip num: %d, ip(%d):%s, icmp.rtt %d ms\n",
                               result.IPNumber, a + 1, result.Address[a].IP,
                               result.Address[a].summary.RTT);
            status = 1;
            // The last argument is the item's outcome: 0 for reached, 1 for failed.
            if (g_bfull_detect)
                g_client_sec_full_result.internetConnection =
                    add_result_info(g_client_sec_full_result.internetConnection, item, 0);
        } else {
            AGENT_LOG_INFO("network detect failed, the network is not available.\n");
            if (g_bfull_detect)
                g_client_sec_full_result.internetConnection =
                    add_result_info(g_client_sec_full_result.internetConnection, item, 1);
        }
    }
    return status;
}
