// Which posture checks the current zero-trust rule switches on, with the
// last posture results: the rule of the last rule-check event and the first
// line of "csresult".
#include <cjson/cJSON.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string_view>

#include "vpn_aaa.h"
#include "vpn_c_boundary.h"
#include "vpn_errors.h"
#include "vpn_log.h"
#include "vpn_product.h"
#include "vpn_text_copy.h"

namespace {

constexpr int kCsresultRoom = 16384;

// One check: its switch in the rule and the item of the posture result that
// it reads, into a text field (the whole item) or a value field (the number).
struct env_check {
    const char* rule_key;
    size_t switch_offset;
    const char* item_key;  // with its '='
    size_t field_offset;
    size_t text_size;      // 0: a value field
};

#define ENV_TEXT(rule, sw, item, field) \
    {rule, offsetof(env_result, sw), item, offsetof(env_result, field), sizeof(env_result::field)}
#define ENV_VALUE(rule, sw, item, field) \
    {rule, offsetof(env_result, sw), item, offsetof(env_result, field), 0}

// In the order the result items are tested.
constexpr env_check kChecks[] = {
    ENV_TEXT("checkmac", checkmac, "mac=", mac),
    ENV_TEXT("checkOSversion", checkOSversion, "OSVersion=", OSVersion),
    ENV_TEXT("checkhostname", checkhostname, "hostName=", hostName),
    ENV_TEXT("checkip", checkip, "ip=", ip),
    ENV_VALUE("checksoftsecurity", checksoftsecurity, "securitySoftware=", securitySoftware),
    ENV_VALUE("checkospatched", checkospatched, "osPatched=", osPatched),
    ENV_VALUE("checkdangerport", checkdangerport, "portSecurity=", portSecurity),
    ENV_VALUE("checkfirewallstatus", checkfirewallstatus, "firewallStatus=", firewallStatus),
    ENV_VALUE("checkdomainlogined", checkdomainlogined, "domainLogined=", domainLogined),
    ENV_VALUE("checknetmode", checknetmode, "netmodel=", netmodel),
    ENV_VALUE("screenrecordingsoft", screenrecordingsoft, "screenRecordingSoft=",
              screenRecordingSoft),
    ENV_VALUE("peripheral", peripheral_check, "peripheral=", peripheral),
    ENV_VALUE("registryblacklist", registryblacklist, "registryBlacklistDetail=",
              registryBlacklistDetail),
    ENV_VALUE("registryredlist", registryredlist, "registrytRedlistDetail=",
              registrytRedlistDetail),
    ENV_VALUE("softblacklist", softblacklist, "softBlacklistDetail=", softBlacklistDetail),
    ENV_VALUE("softredlist", softredlist, "softRedlistDetail=", softRedlistDetail),
};

#undef ENV_TEXT
#undef ENV_VALUE

int32_t& int_at(env_result* r, size_t offset) {
    return *reinterpret_cast<int32_t*>(reinterpret_cast<char*>(r) + offset);
}

// The decimal number at the start of `text`, 0 when there is none, clamped
// to the field.
int32_t number_of(std::string_view text) {
    char digits[24] = {0};
    copy_cut(digits, sizeof digits, text.substr(0, sizeof digits - 1));
    errno = 0;
    long v = strtol(digits, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

void read_item(std::string_view item, env_result* out) {
    for (const env_check& c : kChecks) {
        if (int_at(out, c.switch_offset) != 1) continue;
        size_t at = item.find(c.item_key);
        if (at == std::string_view::npos) continue;
        if (c.text_size != 0)
            copy_cut(reinterpret_cast<char*>(out) + c.field_offset, c.text_size, item);
        else
            int_at(out, c.field_offset) = number_of(item.substr(at + strlen(c.item_key)));
    }
}

}  // namespace

extern "C" int read_env_result(const char* rule, const char* result, env_result* out) {
    cJSON* doc = cJSON_Parse(rule != nullptr ? rule : "");
    if (doc == nullptr) {
        VPN_LOG_ERROR_("get_zero_trust_rule: failed to parse json msg\n");
        return VPN_ERR_GENERIC;
    }
    for (const env_check& c : kChecks) {
        const cJSON* sw = cJSON_GetObjectItemCaseSensitive(doc, c.rule_key);
        // cJSON gives true a valueint of 1: a switch written as a boolean reads
        // as one written as a number.
        if (sw != nullptr) int_at(out, c.switch_offset) = sw->valueint;
    }
    cJSON_Delete(doc);
    if (result == nullptr || result[0] == '\0') {
        VPN_LOG_INFO_("get_zero_trust_rule: get csresult failed.\n");
        return VPN_ERR_GENERIC;
    }
    std::string_view rest(result);
    for (;;) {
        size_t amp = rest.find('&');
        read_item(rest.substr(0, amp), out);
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return VPN_OK;
}

extern "C" int tervox_get_env_result(env_result* result) {
    return c_boundary(__func__, VPN_ERR_GENERIC, [&] {
        if (result == nullptr) {
            VPN_LOG_ERROR_("tervox_get_env_result, param is invalid\n");
            return static_cast<int>(VPN_ERR_PARAMETER);
        }
        memset(result, 0, sizeof *result);
        if (g_chRule[0] == '\0') {
            VPN_LOG_INFO_("get_zero_trust_rule: get csrule failed.\n");
            return static_cast<int>(VPN_ERR_GENERIC);
        }
        zero_trust_check(1);
        std::unique_ptr<char[]> posture(new (std::nothrow) char[kCsresultRoom]());
        if (!posture) return static_cast<int>(VPN_ERR_GENERIC);
        get_csresult(posture.get(), kCsresultRoom);
        posture[kCsresultRoom - 1] = '\0';
        return read_env_result(g_chRule, posture.get(), result);
    });
}
