// The login page parsers: the login page into its record, a later page's
// method list over a filled record, the three secondary pages, and the page
// searches of the zero-trust policy, quoted values and the resource list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "vpn_aaa.h"
#include "vpn_aaa_js.h"
#include "vpn_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    std::string page(reinterpret_cast<const char*>(data), size);  // ends at its first NUL
    auto info = std::make_unique<aaa_info>();
    get_aaa_method_info(page.c_str(), info.get());
    if (info->method_num > AAA_MAX_METHODS)
        __builtin_trap();
    for (const aaa_method& m : info->methods)
        if (m.step_count > AAA_MAX_STEPS)
            __builtin_trap();
    update_aaa_method_info(page.c_str(), info.get());
    if (info->method_num > AAA_MAX_METHODS)
        __builtin_trap();

    smx_info smx;
    get_smx_info(page.c_str(), &smx);
    challenge_info chal;
    get_challenge_info(page.c_str(), &chal);
    sms_info sms;
    get_sms_info(page.c_str(), &sms);

    GetCheckPolicyInfo(page.c_str());
    char text[512] = {0};
    int len = sizeof text - 1;
    get_err_msg_from_resp(page.c_str(), "var _QZ_str_errormsg =", static_cast<int>(page.size()),
                          text, &len);
    if (len < 0 || len > static_cast<int>(sizeof text) - 1)
        __builtin_trap();
    char list[64] = {0};
    get_user_resource_list(page.c_str(), list, sizeof list);
    return 0;
}
