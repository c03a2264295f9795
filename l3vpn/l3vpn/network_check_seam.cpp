// Placeholder of the network round-trip check until it is built here: it
// probes nothing and reports the check's "no worker" failure (213).
#include <string.h>

#include "dovev_vpn.h"
#include "vpn_log.h"

namespace {
constexpr int kNoWorker = 213;
constexpr int kNullArgument = 227;
}  // namespace

extern "C" int DovevGetNetworkInfo(NetworkCheckPara* para, NetworkCheckResult* result,
                                   void* reserved) {
    (void)reserved;
    if (para == nullptr || result == nullptr)
        return kNullArgument;
    memset(result, 0, sizeof *result);
    result->ErrorCode = kNoWorker;
    VPN_LOG_ERROR_("DovevGetNetworkInfo: not available in this build, nothing probed\n");
    return result->ErrorCode;
}
