// Placeholder of the product interface's SPA knock until it is built here:
// it sends nothing and answers "net error" (-1), never an accepted knock.
#include "dovev_vpn.h"
#include "vpn_log.h"

extern "C" int tervox_start_spa(spa_para p) {
    (void)p;
    VPN_LOG_ERROR_("tervox_start_spa: not available in this build, no knock sent\n");
    return -1;
}
