// The pre-login check loop, which keeps "agent_result" fresh while somebody
// keeps asking for differences, and the SPA knock of the portal.
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>

#include <cstdlib>
#include <string>

#include "agent_commands.h"
#include "agent_log.h"
#include "agent_text.h"
#include "dovev_vpn.h"
#include "env_diff.h"
#include "platform/paths.h"
#include "posture.h"
#include "posture_rule.h"
#include "state_files.h"
#include "vpn_conn.h"
#include "vpn_mask.h"
#include "vpn_spa.h"

namespace {

constexpr int kDefaultTimeoutS = 60;
constexpr long kMaxTimeoutS = 10000000;
constexpr int kMaxPasses = 1000000000;
constexpr size_t kStampLen = 1024;
constexpr int kSpaSessionRoom = 256;
constexpr int kHostRoom = 256;
constexpr int kAcceptedAbove = 9;

// The stamp at the loop's start: the digits, zero bytes up to 1,024.
void write_start_stamp() {
    char stamp[kStampLen];
    memset(stamp, 0, sizeof stamp);
    snprintf(stamp, sizeof stamp, "%lu", static_cast<unsigned long>(GetTickCountMacLinux()));
    replace_state_file_logged("agent_last_time", std::string_view(stamp, kStampLen),
                              "sizeof(value): ");
}

// The leading number of the stamp, 0 when it cannot be read.
uint64_t read_stamp() {
    bool opened = false;
    std::string stamp = read_file_head(tervox_state_file("agent_last_time"), kStampLen, &opened);
    if (!opened)
        AGENT_LOG_WARNING("failed to open /var/log/Tervox/agent_last_time.\n");
    else if (stamp.size() < kStampLen)
        AGENT_LOG_INFO("failed to read /var/log/Tervox/agent_last_time :%u, sizeof(value) :%d\n",
                       static_cast<unsigned>(stamp.size()), static_cast<int>(kStampLen));
    return leading_u64(stamp);
}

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

int prelogin_timeout_of(const char* text) {
    bool fits = true;
    int32_t timeout = leading_int(text != nullptr ? text : "", &fits);
    if (!fits || timeout < 0 || timeout > kMaxTimeoutS) {
        AGENT_LOG_ERROR("start_prelogin_check: The given timeout number is invalid, will use "
                        "default (60 sec)\n");
        return kDefaultTimeoutS;
    }
    return timeout;
}

int start_prelogin_check(int timeout_s) {
    if (timeout_s < 0 || timeout_s > kMaxTimeoutS) {
        AGENT_LOG_ERROR("start_prelogin_check: The given timeout number is invalid, will use "
                        "default (60 sec)\n");
        timeout_s = kDefaultTimeoutS;
    }
    AGENT_LOG_INFO("start_prelogin_check: check loop timeout= %d (sec)\n", timeout_s);
    for (const char* name : {"agent_result", "agent_welcome", "agent_oldresult"})
        empty_existing_file(tervox_state_file(name));
    Init_ZertTrust_Rule();
    write_start_stamp();

    const uint64_t limit_ms = static_cast<uint64_t>(timeout_s) * 1000;
    for (int i = 0; i < kMaxPasses; ++i) {
        AGENT_LOG_INFO("TervoxInit: checkClientSecurity loop number: %d\n", i);
        if (g_print_log == 1 && i >= kLoggedPasses) g_print_log = 0;
        detect_environment(kPassPrelogin, i);
        save_detect_result(true, true);
        agent_pause_ms(agent_timing_settings().prelogin_pass_pause_ms);
        uint64_t now = GetTickCountMacLinux();
        uint64_t last = read_stamp();
        // A stamp from the future gives a huge gap and ends the loop.
        uint64_t gap = now - last;
        if (last != 0 && gap > limit_ms) {
            g_print_log = 1;
            AGENT_LOG_INFO("TervoxInit: check loop breaks with timeout, gap: %lu > timeout: %d "
                           "(sec), loop:%d\n",
                           static_cast<unsigned long>(gap / 1000), timeout_s, i);
            break;
        }
    }
    AGENT_LOG_INFO("TervoxInit: agent prelogin check ended\n");
    return 0;
}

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
