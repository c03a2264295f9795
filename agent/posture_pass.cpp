// One posture pass: the identity values and every check the rule switches on,
// into the result record.
#include "agent_log.h"
#include "identity.h"
#include "posture.h"
#include "posture_rule.h"
#include "vpn_mask.h"

// Fills the shared result record with one pass over the parsed rule. detect_environment first
// resets the record, then stores the identity values, then runs the checks through run_check,
// which writes a status and logs it. The rule decides by switches and list counts what runs, so
// g_client_sec_info has to be filled beforehand. The detail texts live in a second record with a
// reset of its own, and add_result_info builds such texts item by item.
_CLIENT_SEC_RESULT g_client_sec_result;
_CLIENT_SEC_FULL_RESULT g_client_sec_full_result;
int g_peer_cert_status = 0;

namespace {

// Statuses go to -1 so that a skipped check cannot be mistaken for a result of 0. The value
// initialisation alone would leave them at 0. The certificate status is saved across the
// assignment because it outlives a pass.
void reset_result(_CLIENT_SEC_RESULT& r) {
    int equipment = r.equipmentCertificate;
    r = _CLIENT_SEC_RESULT{};
    r.netmodel = -1;
    for (int* status : {&r.portSecurity, &r.firewallStatus, &r.osPatched, &r.securitySoftware,
                        &r.domainLogined, &r.screenRecordingSoft, &r.peripheral,
                        &r.registryBlacklistDetail, &r.registrytRedlistDetail,
                        &r.softBlacklistDetail, &r.softRedlistDetail, &r.bluetooth, &r.remoteSoft,
                        &r.virtualMachine, &r.internetConnection, &r.camera})
        *status = -1;
    r.equipmentCertificate = equipment;
}

// Runs `check` into `field` when `on`, with its log line.
template <typename Check>
void run_check(bool on, int* field, const char* line, Check&& check) {
    // Returning early leaves the field at the -1 from reset_result. `line` is a format string and
    // must take exactly one int.
    if (!on) return;
    *field = check();
    AGENT_LOG_INFO(line, *field);
}

}  // namespace

void detect_environment(int type, int loop) {
    const _CLIENT_SEC_INFO& rule = g_client_sec_info;
    _CLIENT_SEC_RESULT& r = g_client_sec_result;
    AGENT_LOG_INFO("detect_environment: start detect environment, type:%d, loop:%d(max:%d)\n", type,
                   loop, kLoggedPasses);
    reset_result(r);
    r.deviceID = get_deviceid();
    AGENT_LOG_INFO("get deviceid: %s\n", mask_secret(r.deviceID).text);
    AGENT_LOG_INFO("get g_strIP: %s\n", g_strIP.c_str());
    // An address already in g_strIP wins over the local lookup. HWID_Init clears it, so after an
    // initialisation the lookup is used until g_strIP is set again.
    r.ip = !g_strIP.empty() ? g_strIP : get_ip_address();
    AGENT_LOG_INFO("get ip_add: %s\n", r.ip.c_str());
    if (rule.bCheckNetMode) {
        r.netmodel = get_net_mode();
        AGENT_LOG_INFO("get netmode: %d\n", r.netmodel);
    }
    if (rule.bCheckHostName) {
        r.hostName = get_host_name();
        AGENT_LOG_INFO("get host_name: %s\n", r.hostName.c_str());
    }
    r.userName = get_user_name();
    if (rule.bCheckOSVersion) {
        r.OSVersion = get_os_version();
        AGENT_LOG_INFO("get osversion: %s\n", r.OSVersion.c_str());
    }
    if (rule.bCheckMac) {
        r.mac = get_mac_address();
        AGENT_LOG_INFO("get mac_add: %s\n", r.mac.c_str());
    }

    // For the list checks the element count is the switch. A list that is switched off and one
    // that is switched on but empty both count 0, so either way the check is skipped and its
    // status stays -1.
    run_check(rule.nDangerPortCount > 0, &r.portSecurity, "get danger_port_status: %d\n",
              get_danger_port_status);
    run_check(rule.bCheckFirewallStatus, &r.firewallStatus, "get firewall_status: %d\n",
              get_firewall_status);
    run_check(rule.nPatchCount > 0, &r.osPatched, "get os_patch_status: %d\n",
              get_os_patch_status);
    run_check(rule.nSoftPolicyCount > 0, &r.securitySoftware, "get security_soft_status: %d\n",
              get_security_soft_status);
    run_check(rule.bCheckDomainLogined, &r.domainLogined, "get domain_status: %d\n",
              get_domain_status);
    if (rule.bCheckDeviceCert) {
        r.cert = get_device_cert();
        // A type 0 pass takes the status already held in g_peer_cert_status; the other types
        // determine it now. With the switch off, the status of an earlier pass remains.
        r.equipmentCertificate =
            type == kPassZeroTrust ? g_peer_cert_status : get_device_cert_status();
        AGENT_LOG_INFO("get device_cert: %s, device_cert_status: %d\n", r.cert.c_str(),
                       r.equipmentCertificate);
    }
    run_check(rule.nScreenRecordingCount > 0, &r.screenRecordingSoft,
              "get screen_recording_status: %d\n", get_screen_recording_status);
    run_check(rule.bCheckPeripheral, &r.peripheral, "get peripheral_status: %d\n",
              get_peripheral_status);
    run_check(rule.nRegBlackCount > 0, &r.registryBlacklistDetail, "get reg_black_status: %d\n",
              get_reg_black_status);
    run_check(rule.nRegRedCount > 0, &r.registrytRedlistDetail, "get reg_red_status: %d\n",
              get_reg_red_status);
    run_check(rule.nSoftBlackCount > 0, &r.softBlacklistDetail, "get soft_black_status: %d\n",
              get_soft_black_status);
    run_check(rule.nSoftRedCount > 0, &r.softRedlistDetail, "get soft_red_status: %d\n",
              get_soft_red_status);
    if (rule.bCheckBlueTooth)
        run_check(true, &r.bluetooth, "get get_bluetooth_status: %d\n", get_bluetooth_status);
    else
        AGENT_LOG_INFO("get get_bluetooth_status: bCheckBlueTooth is disabled\n");
    run_check(rule.nRemoteSoftCount > 0, &r.remoteSoft, "get get_remotesoft_status: %d\n",
              get_remotesoft_status);
    // The test ran once, at rule initialisation.
    if (rule.bCheckVirtualMachine)
        run_check(true, &r.virtualMachine, "get get_virtual_machine_status: %d\n",
                  [] { return g_running_virtual; });
    else
        AGENT_LOG_INFO("get get_virtual_machine_status: bCheckVirtualMachine is disabled\n");
    run_check(rule.nInternetCount > 0, &r.internetConnection,
              "get get_intel_connection_status: %d\n", get_intel_connection_status);
    if (rule.bCheckCamera)
        run_check(true, &r.camera, "get get_camera_status: %d\n", get_camera_status);
    else
        AGENT_LOG_INFO("get get_camera_status: bCheckCamera is disabled\n");
    AGENT_LOG_INFO("detect_environment: detect environment finish.\n");
}

// detect_environment does not reset the detail texts, so without this call items appended by
// add_result_info would pile up on those of an earlier pass.
void init_full_cs_result() {
    AGENT_LOG_INFO("init_full_cs_result: start init full cs result.\n");
    g_client_sec_full_result = _CLIENT_SEC_FULL_RESULT{};
    AGENT_LOG_INFO("init_full_cs_result: init full cs result finished.\n");
}

// Returns a new text and leaves its arguments alone, so the caller must store the result. "a=1"
// with info "b" and error 0 gives "a=1|!@#$|b=0". An empty info after "a=1" still adds the
// separator, giving "a=1|!@#$|".
std::string add_result_info(const std::string& full_result, const std::string& info, int error) {
    AGENT_LOG_INFO("full_result=[%s], info=[%s], error=[%d].\n", full_result.c_str(), info.c_str(),
                   error);
    std::string text;
    if (!full_result.empty()) text = full_result + "|!@#$|";
    if (!info.empty()) text += info + "=" + std::to_string(error);
    return text;
}
