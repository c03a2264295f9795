// "sandboxConnectL4": a layer-4-only session on a web sandbox's existing web
// session, watched until it falls back to idle; the VPN daemon hears once
// that it is up.
#include <openssl/crypto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "agent_commands.h"
#include "agent_log.h"
#include "dovev_vpn.h"
#include "vpn_mask.h"
#include "vpn_spa.h"

namespace {

// What the daemon is told.
constexpr int kStatusToVpndConnected = 38;
constexpr int kStatusToVpndBothConnected = 39;

// The SPA session text: version|randval|sessval|key.
constexpr char kSpaFieldSeparator = '|';
constexpr size_t kSpaKeyMaxLen = 32;
enum spa_field { kSpaVersion = 0, kSpaRandval, kSpaSessval, kSpaKey, kSpaFieldCount };

constexpr int kMaxPort = 65535;

bool reports_up(int status) {
    return status == VPN_STATUS_CONNECTED || status == VPN_STATUS_VX_CONNECTED ||
           status == VPN_STATUS_BOTH_CONNECTED;
}

}  // namespace

sandbox_calls& sandbox_call_table() {
    static sandbox_calls calls;
    return calls;
}

void setSPASession(const char* spa_session) {
    AGENT_LOG_INFO("setSPASession:set spa session start.\n");
    // Fields are cut out of one copy in place, so the secrets live in one
    // buffer that is cleared at the end.
    std::string text = spa_session != nullptr ? spa_session : "";
    const char* fields[kSpaFieldCount] = {"", "", "", ""};
    int count = 0;
    size_t start = 0;
    for (size_t at = 0; at <= text.size(); ++at) {
        bool end = at == text.size();
        if (!end && text[at] != kSpaFieldSeparator) continue;
        // Empty fields do not count; a last field without its separator is
        // the key, whatever came before.
        if (at > start) {
            if (end)
                fields[kSpaKey] = &text[start];
            else if (count < kSpaFieldCount)
                fields[count] = &text[start];
            if (!end) ++count;
        }
        if (!end) text[at] = '\0';
        start = at + 1;
    }

    spa_sess_value value{};
    // atoi, atol and strtoull: reduced to the stored widths.
    value.version = static_cast<uint16_t>(strtol(fields[kSpaVersion], nullptr, 10));
    value.rand_value = static_cast<uint32_t>(strtol(fields[kSpaRandval], nullptr, 10));
    value.sess_value = strtoull(fields[kSpaSessval], nullptr, 10);
    AGENT_LOG_INFO("setSPASession: version:%u, rand:%s, sess:%s.\n",
                   static_cast<unsigned>(value.version), mask_secret(fields[kSpaRandval]).text,
                   mask_secret(fields[kSpaSessval]).text);
    dovev_set_spa_sess_hex(value);

    char key[kSpaKeyMaxLen + 1] = {0};
    snprintf(key, sizeof key, "%s", fields[kSpaKey]);
    dovev_set_spa_sess_encrypt_key(key, static_cast<int>(strlen(key)));
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(&value, sizeof value);
    OPENSSL_cleanse(text.data(), text.size());
    AGENT_LOG_INFO("setSPASession:set spa session finish.\n");
}

int sandbox_connect_l4(const char* host, int port, const char* session, const char* spa_session) {
    if (host == nullptr) host = "";
    if (session == nullptr) session = "";
    AGENT_LOG_INFO("sandbox_connect_l4: start, host:%s, port:%d, session:%s.\n", host, port,
                   mask_secret(session).text);
    // A port the session cannot use would be cut to another one.
    if (port < 1 || port > kMaxPort) {
        AGENT_LOG_ERROR("sandbox_connect_l4: invalid port %d, no session started.\n", port);
        return 0;
    }
    dovev_set_host_info(host, port);
    setSPASession(spa_session);

    l4vpn_para p;
    memset(&p, 0, sizeof p);
    snprintf(p.host, sizeof p.host, "%s", host);
    p.port = static_cast<uint32_t>(port);
    snprintf(p.session, sizeof p.session, "%s", session);
    int rc = sandbox_call_table().start_l4vpn(p);
    OPENSSL_cleanse(p.session, sizeof p.session);
    AGENT_LOG_INFO("sandbox_connect_l4: end, ret=%d.\n", rc);

    // One message per run, at the first status that shows the session up;
    // a reconnect that comes back tells nothing new.
    bool status_sent = false;
    for (;;) {
        int status = sandbox_call_table().get_status();
        if (status == VPN_STATUS_IDLE) break;
        if (!status_sent && reports_up(status)) {
            AGENT_LOG_INFO("sandbox_connect_l4: send status to vpnd start, status=%d.\n", status);
            SendStatusToVpnd(status == VPN_STATUS_BOTH_CONNECTED ? kStatusToVpndBothConnected
                                                                 : kStatusToVpndConnected);
            status_sent = true;
        }
        agent_pause_ms(agent_timing_settings().sandbox_poll_ms);
    }
    AGENT_LOG_INFO("sandbox_connect_l4: break connect cause status is idle.\n");
    return 0;
}
