// The posture rule from the gateway: any text leaves a record within its
// limits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ipc.h"
#include "posture_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_print_log = 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    parse_rule(text.c_str());
    const _CLIENT_SEC_INFO& r = g_client_sec_info;
    const int counts[] = {r.nSoftPolicyCount, r.nScreenRecordingCount, r.nSoftBlackCount,
                          r.nSoftRedCount,    r.nRemoteSoftCount,      r.nInternetCount};
    for (int n : counts)
        if (n < 0 || n > kRuleSoftMax) __builtin_trap();
    for (int n : {r.nPatchCount, r.nDangerPortCount, r.nRegBlackCount, r.nRegRedCount})
        if (n < 0 || n > kRuleLongListMax) __builtin_trap();
    if (strnlen(r.code, kRuleTextSize) == kRuleTextSize) __builtin_trap();
    for (int i = 0; i < r.nSoftBlackCount; ++i)
        if (strnlen(r.SoftBlackList[i].serviceName, kRuleTextSize) == kRuleTextSize) __builtin_trap();
    return 0;
}
