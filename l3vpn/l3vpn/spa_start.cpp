// The product interface's SPA knock: the knock of the SPA library with this
// computer's device id.
#include <openssl/crypto.h>
#include <string.h>

#include "dovev_vpn.h"
#include "vpn_c_boundary.h"
#include "vpn_devid.h"
#include "vpn_spa.h"

namespace {

constexpr int kDevidRoom = 256;

}  // namespace

extern "C" int tervox_start_spa(spa_para p) {
    return c_boundary("tervox_start_spa", 0, [&] {
        char devid[kDevidRoom];
        memset(devid, 0, sizeof devid);
        dovev_vpn_get_devid(devid, kDevidRoom - 1);
        // Each text field ends within its field, whatever the caller wrote.
        p.vpn_host[sizeof p.vpn_host - 1] = '\0';
        p.spa_host[sizeof p.spa_host - 1] = '\0';
        p.enc_key[sizeof p.enc_key - 1] = '\0';
        p.username[sizeof p.username - 1] = '\0';
        p.userpass[sizeof p.userpass - 1] = '\0';
        int rc = dovev_vpn_start_spa(p.username, p.userpass, devid, p.spa_port, p.vpn_port,
                                     p.spa_host, p.vpn_host, p.enc_key,
                                     static_cast<int>(p.timeout), static_cast<int>(p.retry));
        OPENSSL_cleanse(p.userpass, sizeof p.userpass);
        OPENSSL_cleanse(p.enc_key, sizeof p.enc_key);
        return rc;
    });
}
