// The internal-network test of the product interface: one TCP connect probe
// through the network round-trip check.
#include <stdio.h>
#include <string.h>

#include "dovev_vpn.h"
#include "vpn_c_boundary.h"
#include "vpn_log.h"
#include "vpn_network_check.h"

namespace {

constexpr int kProbeTimeoutS = 2;
constexpr int kProbeLen = 32;

}  // namespace

extern "C" int tervox_is_internal_network(const char* host, int port) {
    return c_boundary("tervox_is_internal_network", 0, [&] {
        NetworkCheckPara para =
            rtt_probe_request(host, port, NETWORK_CHECK_TCP, kProbeTimeoutS, kProbeLen);
        NetworkCheckResult result;
        memset(&result, 0, sizeof result);
        // Set after the memset, which would otherwise wipe it: a check that returns without
        // filling in the result then counts as failed instead of being judged by a zeroed code.
        result.ErrorCode = 1;
        DovevGetNetworkInfo(&para, &result, nullptr);
        if (result.ErrorCode != NETWORK_CHECK_OK) {
            VPN_LOG_INFO_("tervox_is_internal_network: network detect failed, the network is not "
                          "available.\n");
            return 0;
        }
        // Bounded by the reported count and by the array size, so a larger count cannot read past
        // Address. The loop only logs; the answer 1 rests on ErrorCode alone, even with no address
        // listed.
        for (int i = 0; i < result.IPNumber && i < NETWORK_CHECK_MAX_ADDRESSES; ++i)
            VPN_LOG_INFO_("tervox_is_internal_network: ip(%d): %s, rtt: %d ms\n", i + 1,
                          result.Address[i].IP, result.Address[i].summary.RTT);
        return 1;
    });
}
