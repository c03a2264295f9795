// The SPA knock of the portal ("startspa"): one knock, and on standard output
// the SPA-Session the gateway accepted or the knock's code.
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include "agent_commands.h"
#include "agent_log.h"
#include "dovev_vpn.h"
#include "vpn_conn.h"
#include "vpn_mask.h"
#include "vpn_spa.h"

namespace {

constexpr int kSpaSessionRoom = 256;
constexpr int kHostRoom = 256;
constexpr int kAcceptedAbove = 9;

// The session a knock of `host` left for `tcp_port`: the host's own record,
// else that of the address that accepted the knock (a host name is stored
// under the address it resolved to).
bool accepted_session(const char* host, int tcp_port, char* out, int size) {
    dovev_set_host_info(host, tcp_port);
    memset(out, 0, static_cast<size_t>(size));
    if (dovev_get_spa_sess(out, size) == 0) return true;
    // A knock of one address keeps it in the knock's cache.
    host_memory_info cached = spa_memory_info_get();
    if (strcmp(cached.host, host) == 0 && cached.ip[0] != '\0') {
        dovev_set_host_info(cached.ip, tcp_port);
        memset(out, 0, static_cast<size_t>(size));
        if (dovev_get_spa_sess(out, size) == 0) return true;
    }
    // Of several addresses the last one knocked answered.
    host_ip_info list = get_host_ip(host, 1);
    for (uint32_t i = list.count; i-- > 0;) {
        dovev_set_host_info(list.ip_text[i], tcp_port);
        memset(out, 0, static_cast<size_t>(size));
        if (dovev_get_spa_sess(out, size) == 0) return true;
    }
    dovev_set_host_info(host, tcp_port);
    memset(out, 0, static_cast<size_t>(size));
    return false;
}

}  // namespace

int start_spa(const char* host, int spa_port, int tcp_port, const char* key, const char* user,
              const char* password) {
    if (host == nullptr || key == nullptr || user == nullptr || password == nullptr ||
        spa_port < 1 || spa_port > 65535 || tcp_port < 1 || tcp_port > 65535) {
        AGENT_LOG_INFO("start spa failed, due to invalid parameters.\n");
        return 1;
    }
    AGENT_LOG_INFO("start_spa: host:%s, spa port:%d, tcp port:%d, key:%s, password:%s\n", host,
                   spa_port, tcp_port, mask_secret(key).text, mask_secret(password).text);
    int result = 0;
    // A host that does not fit the knock's record is one the knock refuses.
    if (strlen(host) < kHostRoom) {
        spa_para p;
        memset(&p, 0, sizeof p);
        snprintf(p.vpn_host, sizeof p.vpn_host, "%s", host);
        snprintf(p.spa_host, sizeof p.spa_host, "%s", host);
        p.vpn_port = static_cast<uint16_t>(tcp_port);
        p.spa_port = static_cast<uint16_t>(spa_port);
        snprintf(p.enc_key, sizeof p.enc_key, "%s", key);
        snprintf(p.username, sizeof p.username, "%s", user);
        snprintf(p.userpass, sizeof p.userpass, "%s", password);
        p.timeout = 1;
        p.retry = 1;
        result = tervox_start_spa(p);
        OPENSSL_cleanse(&p, sizeof p);
    }
    AGENT_LOG_INFO("vpn_connectspa_routine_auto: spa result: %d\n", result);
    if (result > kAcceptedAbove) {
        char session[kSpaSessionRoom];
        accepted_session(host, tcp_port, session, sizeof session);
        printf("success:%s", session);
    } else {
        printf("failed:%d", result);
    }
    fflush(stdout);
    return 0;
}
