// The posture result texts and the result files of the state folder.
#include <string>

#include "agent_log.h"
#include "posture.h"
#include "posture_rule.h"
#include "state_files.h"
#include "vpn_mask.h"

namespace {

// The client's device-type code.
constexpr int kDeviceType = 5;
// Longest text of each area (its size less the NUL).
constexpr size_t kResultMax = 2047;
constexpr size_t kWelcomeMax = 1023;
constexpr size_t kFullResultMax = 16383;

// Texts that stay empty in this program ("cpu", "os", "hd", "hwid").
const std::string g_strCpuId, g_strOsId, g_strHd, g_strHwidHash;

class pairs {
public:
    explicit pairs(const char* separator) : separator_(separator) {}
    pairs& add(const char* key, const std::string& value) {
        if (!text_.empty()) text_ += separator_;
        text_ += key;
        text_ += '=';
        text_ += value;
        return *this;
    }
    pairs& add(const char* key, int value) { return add(key, std::to_string(value)); }
    std::string text() const { return text_; }

private:
    const char* separator_;
    std::string text_;
};

// A result text as it may reach the log: its leading device id (every text
// starts with it) shows only its length.
std::string logged_result(const std::string& text) {
    const std::string& id = g_client_sec_result.deviceID;
    std::string field = "deviceID=" + id;
    if (id.empty() || text.compare(0, field.size(), field) != 0) return text;
    return "deviceID=" + std::string(mask_secret(id).text) + text.substr(field.size());
}

// Writes one result file; false (it could not be opened) ends the whole save.
bool write_result(const char* name, const std::string& text) {
    return replace_state_file_logged(name, text);
}

bool fits(const char* what, const std::string& text, size_t max) {
    if (text.size() <= max) return true;
    AGENT_LOG_WARNING("save_detect_result: %s holds %d characters, more than %d: the pass's files "
                      "are not written\n",
                      what, static_cast<int>(text.size()), static_cast<int>(max));
    return false;
}

// The 25 result fields in their order; in the full text the ten list checks
// carry their detail texts in place of their statuses.
void add_result_fields(pairs& p, bool full) {
    const _CLIENT_SEC_RESULT& r = g_client_sec_result;
    const _CLIENT_SEC_FULL_RESULT& f = g_client_sec_full_result;
    auto list = [&](const char* key, int status, const std::string& detail) {
        if (full)
            p.add(key, detail);
        else
            p.add(key, status);
    };
    p.add("deviceID", r.deviceID)
        .add("ip", r.ip)
        .add("netmodel", r.netmodel)
        .add("hostName", r.hostName)
        .add("userName", r.userName)
        .add("OSVersion", r.OSVersion)
        .add("mac", r.mac);
    list("portSecurity", r.portSecurity, f.portSecurity);
    p.add("firewallStatus", r.firewallStatus);
    list("osPatched", r.osPatched, f.osPatched);
    list("securitySoftware", r.securitySoftware, f.securitySoftware);
    p.add("domainLogined", r.domainLogined)
        .add("cert", r.cert)
        .add("equipmentCertificate", r.equipmentCertificate);
    list("screenRecordingSoft", r.screenRecordingSoft, f.screenRecordingSoft);
    p.add("peripheral", r.peripheral);
    list("registryBlacklistDetail", r.registryBlacklistDetail, f.registryBlacklistDetail);
    list("registrytRedlistDetail", r.registrytRedlistDetail, f.registrytRedlistDetail);
    list("softBlacklistDetail", r.softBlacklistDetail, f.softBlacklistDetail);
    list("softRedlistDetail", r.softRedlistDetail, f.softRedlistDetail);
    p.add("bluetooth", r.bluetooth);
    list("remoteSoft", r.remoteSoft, f.remoteSoft);
    p.add("virtualMachine", r.virtualMachine);
    list("internetConnection", r.internetConnection, f.internetConnection);
    p.add("camera", r.camera);
}

}  // namespace

std::string format_cs_result() {
    pairs p("&");
    add_result_fields(p, false);
    return p.add("cpu", g_strCpuId)
        .add("os", g_strOsId)
        .add("hd", g_strHd)
        .add("hwid", g_strHwidHash)
        .add("type", kDeviceType)
        .add("end", 1)
        .text();
}

std::string format_cs_welcome() {
    const _CLIENT_SEC_RESULT& r = g_client_sec_result;
    return pairs("&")
        .add("deviceID", r.deviceID)
        .add("ip", r.ip)
        .add("mac", r.mac)
        .add("OSversion", r.OSVersion)
        .add("hostname", r.hostName)
        .add("username", r.userName)
        .add("type", kDeviceType)
        .add("end", 1)
        .text();
}

std::string format_cs_full_result() {
    pairs p("|!@#&|");
    add_result_fields(p, true);
    return p.add("type", kDeviceType).add("end", 1).text();
}

void save_detect_result(bool write_files, bool for_agent) {
    AGENT_LOG_INFO("detect_environment: start save detect result, for agent:%d\n",
                   for_agent ? 1 : 0);
    std::string result = format_cs_result();
    std::string welcome = format_cs_welcome();
    std::string full;
    if (g_bfull_detect) {
        full = format_cs_full_result();
        AGENT_LOG_INFO("chFullResult:%s\n", logged_result(full).c_str());
    }
    AGENT_LOG_INFO("chResult:%s\n", logged_result(result).c_str());
    AGENT_LOG_INFO("chWelcome:%s\n", logged_result(welcome).c_str());
    if (!write_files) return;
    // A text cut at its limit would lose its closing pairs: such a pass writes nothing.
    if (!fits("chResult", result, kResultMax) || !fits("chWelcome", welcome, kWelcomeMax) ||
        (g_bfull_detect && !for_agent && !fits("chFullResult", full, kFullResultMax)))
        return;
    if (for_agent) {
        if (!write_result("agent_result", result) || !write_result("agent_welcome", welcome))
            return;
    } else {
        if (!write_result("csresult", result) || !write_result("cswelcome", welcome)) return;
        if (g_bfull_detect && !write_result("csfullresult", full)) return;
    }
    AGENT_LOG_INFO("detect_environment: save detect result finished.\n");
}
