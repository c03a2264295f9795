// The pre-login check loop, which keeps "agent_result" fresh while somebody
// keeps asking for differences.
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

namespace {

constexpr int kDefaultTimeoutS = 60;
constexpr long kMaxTimeoutS = 10000000;
constexpr int kMaxPasses = 1000000000;
constexpr size_t kStampLen = 1024;

// The stamp at the loop's start: the digits, zero bytes up to 1,024.
void write_start_stamp() {
    char stamp[kStampLen];
    memset(stamp, 0, sizeof stamp);
    snprintf(stamp, sizeof stamp, "%lu", static_cast<unsigned long>(GetTickCountMacLinux()));
    // The explicit length carries the zero bytes along; a view made from the bare pointer would
    // end at the last digit, and read_stamp would report the file as short.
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

}  // namespace

// A null text is treated like an empty one. A number that does not fit or lies outside 0 to
// 10,000,000 gives the default: "90" stays 90, "-5" becomes 60.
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
    // Emptied before the first pass, so that results left by an earlier run are not taken for this
    // one's.
    for (const char* name : {"agent_result", "agent_welcome", "agent_oldresult"})
        empty_existing_file(tervox_state_file(name));
    Init_ZertTrust_Rule();
    // Must come before the loop: a stamp left by an earlier run could end it on the first pass.
    write_start_stamp();

    // Widened before multiplying: the largest timeout gives 10,000,000,000 ms, which 32 bits
    // cannot hold.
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
        // A stamp of 0 means it could not be read and keeps the loop going. With a timeout of 60
        // the limit is 60,000: a gap of 60,000 runs on, 60,001 ends the loop. The loop does not
        // renew the stamp itself, so only a write from elsewhere extends it.
        if (last != 0 && gap > limit_ms) {
            // Logging may have gone off after the first kLoggedPasses passes; it comes back on so
            // that the reason for the end is recorded.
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
