// The environment-result reader: a rule text and a posture result line, the
// two split at the input's first line feed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vpn_log.h"
#include "vpn_product.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    set_log_level(VPN_LOG_ERROR);
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t lf = input.find('\n');
    std::string rule = input.substr(0, lf);
    std::string result = lf == std::string::npos ? "" : input.substr(lf + 1);
    env_result r;
    memset(&r, 0, sizeof r);
    read_env_result(rule.c_str(), result.c_str(), &r);
    // Every text field stays terminated within its field.
    if (strnlen(r.ip, sizeof r.ip) == sizeof r.ip || strnlen(r.mac, sizeof r.mac) == sizeof r.mac ||
        strnlen(r.hostName, sizeof r.hostName) == sizeof r.hostName ||
        strnlen(r.OSVersion, sizeof r.OSVersion) == sizeof r.OSVersion || r.lead_text[0] != '\0')
        __builtin_trap();
    return 0;
}
