// The posture runs of the command line: the one-shot check with the built-in
// rule, the client posture loop, the full and the zero-trust detection.
#include "agent_commands.h"
#include "agent_log.h"
#include "agent_text.h"
#include "posture.h"
#include "posture_rule.h"

namespace {

constexpr const char* kBuiltInRule =
    "{\"code\":\"I00000\",\"hotspot\":true,\"checkfirewallstatus\":true,\"checkhostname\":true,"
    "\"checkip\":true,\"checkdomainlogined\":true,\"checkmac\":true,\"peripheral\":true,"
    "\"checkOSversion\":true,\"checkusername\":true,\"checknetmode\":true}";
constexpr int kMaxPasses = 1000000000;
constexpr int kClientLoopSteps = 20;

}  // namespace

void run_one_shot_check() {
    HWID_Init();
    parse_rule(kBuiltInRule);
    detect_environment(kPassOneShot, 0);
    save_detect_result(false, false);
}

void run_client_posture_loop() {
    for (int i = 0; i < kMaxPasses; ++i) {
        AGENT_LOG_INFO("TervoxInit: checkClientSecurity loop number: %d\n", i);
        if (g_print_log == 1 && i >= kLoggedPasses) g_print_log = 0;
        detect_environment(kPassClientLoop, i);
        save_detect_result(true, false);
        for (int step = 0; step < kClientLoopSteps; ++step)
            agent_pause_ms(agent_timing_settings().client_loop_step_ms);
        // The agent's own listing holds the product word: in effect the loop
        // runs while the daemon does.
        if (!CheckProcessExist("Tervox") || !CheckProcessExist("tervoxdaemon")) break;
    }
}

void run_full_detection() {
    g_bfull_detect = true;
    init_full_cs_result();
    detect_environment(kPassFullDetect, 0);
    save_detect_result(true, false);
}

void run_zero_trust_detection(int argc, char** argv) {
    if (argc >= 3) g_peer_cert_status = leading_int(argv[2]);
    detect_environment(kPassZeroTrust, 0);
    save_detect_result(true, false);
}
