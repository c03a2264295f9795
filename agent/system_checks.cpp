// The checks of this computer's settings and devices, and the fixed answers
// of checks that have no form here.
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent_log.h"
#include "dovev_vpn.h"
#include "platform/host_posture.h"
#include "posture.h"
#include "posture_rule.h"

// Outside a full detection the first open port settles the answer. A full detection goes through
// the whole list and adds an entry to portSecurity for each port, 1 for open and 0 for not in use.
int get_danger_port_status() {
    const _CLIENT_SEC_INFO& rule = g_client_sec_info;
    int status = 0;
    for (int i = 0; i < rule.nDangerPortCount; ++i) {
        int port = rule.DangerPort[i];
        std::string item = std::to_string(port);
        // Such an entry is not probed. A full detection lists it with 1, but the returned status
        // does not change: with ports 0 and 22, only 22 being in use can make it 1.
        if (port <= 0) {
            if (g_bfull_detect)
                g_client_sec_full_result.portSecurity =
                    add_result_info(g_client_sec_full_result.portSecurity, item, 1);
            continue;
        }
        bool open = port_in_use(port);
        if (open) {
            AGENT_LOG_INFO("get_danger_port_status: find danger port.\n");
            status = 1;
            if (!g_bfull_detect) return 1;
        }
        if (g_bfull_detect)
            g_client_sec_full_result.portSecurity =
                add_result_info(g_client_sec_full_result.portSecurity, item, open ? 1 : 0);
    }
    return status;
}

// 0 stands both for a firewall that is not reported as enabled and for a report that could not be
// had; only the log tells them apart.
int get_firewall_status() {
    std::optional<std::vector<std::string>> report = firewall_report();
    if (!report) {
        AGENT_LOG_INFO("get_firewall_status: get firewall status from macos cmd failed!\n");
        return 0;
    }
    for (const std::string& line : *report) {
        AGENT_LOG_INFO("get_firewall_status buffer=[%s]\n", line.c_str());
        // The phrase may stand anywhere in a line, so text after it, such as a state number, does
        // not matter.
        if (line.find("Firewall is enabled") != std::string::npos) return 1;
    }
    return 0;
}

// These three give -1, not the 0 that the checks above return when they find nothing.
int get_os_patch_status() { return -1; }
int get_reg_black_status() { return -1; }
int get_reg_red_status() { return -1; }
int get_camera_status() { return 0; }
std::string get_device_cert() { return {}; }

// Returns 0 when joined, and the caller then owns `*name` and must release it with free. When no
// domain is joined, `*name` is left as it was, so it may be read only after a 0.
int mac_get_joined_domain(char** name) {
    AGENT_LOG_INFO("SCDynamicStoreCreate for GetWorkgroup finished\n");
    std::string domain;
    bool joined = joined_domain(&domain);
    AGENT_LOG_INFO("SCDynamicStoreCopyValue for com.apple.opendirectoryd.ActiveDirectory "
                   "finished\n");
    if (!joined) return 1;
    *name = strdup(domain.c_str());
    return *name != nullptr ? 0 : 1;
}

// Turns the helper's result around: its 0 for success becomes 1 for joined.
int get_domain_status() {
    char* name = nullptr;
    if (mac_get_joined_domain(&name) == 0) {
        AGENT_LOG_INFO("mac_get_joined_domain: domain: %s\n", name);
        free(name);
        return 1;
    }
    AGENT_LOG_INFO("mac_get_joined_domain: nothing\n");
    return 0;
}

int GetPeerCertificateType() {
    int peer_cert_status = 0;
    AGENT_LOG_INFO("GetPeerCertificateType: peer_cert_status:%d\n", peer_cert_status);
    return peer_cert_status;
}

int get_device_cert_status() {
    const _CLIENT_SEC_INFO& rule = g_client_sec_info;
    const _EQUIPMENT_CERT_INFO& c = rule.EquipmentCertInfo;
    AGENT_LOG_INFO("bCheckDeviceCert:%d, host: %s:%d, cert_check_type:%d\n", rule.bCheckDeviceCert,
                   c.host, c.port, c.certType);
    // A rule that is switched off or lacks a host, port or certificate type ends here with 0,
    // before the gateway is asked.
    if (!rule.bCheckDeviceCert || c.host[0] == '\0' || c.port < 1 || c.certType < 1) return 0;
    int type = dovev_get_peer_certificate_type(c.host, c.port, c.certType, 0, 0);
    // Any non-zero answer is passed on unchanged, negative ones included; only 0 goes on to the
    // fallback below, which also answers 0.
    if (type != 0) return type;
    AGENT_LOG_INFO("get_device_cert_status: the gateway showed no certificate to the current "
                   "user\n");
    return GetPeerCertificateType();
}

int get_peripheral_status() {
    std::optional<std::vector<std::string>> report = usb_speed_report();
    if (!report) {
        AGENT_LOG_INFO("get_peripheral_status: get usb failed!\n");
        return 0;
    }
    // Only the last line of the report decides, and any text in it counts as a device. The empty
    // test is needed because back() on an empty vector is undefined.
    std::string last = report->empty() ? std::string() : report->back();
    AGENT_LOG_INFO("get_peripheral_status: buf=%s.\n", last.c_str());
    if (last.empty()) return 0;
    AGENT_LOG_INFO("get_peripheral_status is true\n");
    return 1;
}

// Returns 1 only when the last line of the report contains "State: On", matched with its exact
// case. A missing or empty report gives 0, the same as a radio that is off.
int get_bluetooth_status() {
    std::optional<std::vector<std::string>> report = bluetooth_report();
    if (!report) {
        AGENT_LOG_INFO("get_bluetooth_status: get bluetooth status failed!\n");
        return 0;
    }
    std::string last = report->empty() ? std::string() : report->back();
    AGENT_LOG_INFO("get_bluetooth_status: buf=%s.\n", last.c_str());
    if (last.find("State: On") != std::string::npos) {
        AGENT_LOG_INFO("get_bluetooth_status is enable\n");
        return 1;
    }
    AGENT_LOG_INFO("get_bluetooth_status is disable\n");
    return 0;
}

bool is_reg_value_exist(const char*, const char*, const char*, int) { return false; }
int get_virtual_machine_status_win32() { return 0; }
void set_virtaul_machine_status_to_reg(int) {}
// Nothing is stored by the setter above, so this reads -1 whatever was set before.
int get_virtual_machine_status_from_reg() { return -1; }
std::wstring get_sid_by_domain_name(const char*) { return {}; }
