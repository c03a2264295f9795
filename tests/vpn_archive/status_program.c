/* An outside program of the VPN library: of ours it includes dovev_vpn.h
 * alone. With no session started the status is idle. */
#include <stdio.h>

#include "dovev_vpn.h"

int main(void) {
    int status = dovev_vpn_get_status();
    printf("status %d idle %d valid %d\n", status, status == VPN_STATUS_IDLE,
           dovev_vpn_is_valid_ip("192.0.2.7"));
    return 0;
}
