// main of TervoxInit: one command line, one sub-command, one exit status.
//
// The first matching test wins: a case-sensitive substring test on the first
// argument (the second for the "tervoxagent" forms), with exact argument
// counts where the forms have them.
#include <openssl/crypto.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "agent_commands.h"
#include "agent_log.h"
#include "agent_text.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "posture_rule.h"

namespace {

// Covers argv[1] to argv[5]; the user name of the "startspa" form, argv[6], stays out of the log.
constexpr int kLoggedArguments = 5;
constexpr mode_t kStateFolderMode = 07777;

// Neither pointer may be null, so callers test argc before they pass an argument. Being a
// substring test, "-h" also matches inside "--help".
bool has(const char* arg, const char* word) { return strstr(arg, word) != nullptr; }

void log_arguments(int argc, char** argv) {
    AGENT_LOG_INFO("TervoxInit: start detect environment...argc:%d, argv[0]:%s\n", argc, argv[0]);
    // The sandbox's session and SPA session carry secrets.
    bool sandbox = argc > 1 && has(argv[1], "sandboxConnectL4");
    for (int i = 1; i < argc && i <= kLoggedArguments; ++i) {
        if (sandbox && (i == 4 || i == 5)) continue;
        AGENT_LOG_INFO("TervoxInit: start detect environment...argv[%d]:%s\n", i, argv[i]);
    }
}

// One line of standard input without its line feed; "" when there is none.
std::string read_input_line() {
    std::string line;
    if (!std::getline(std::cin, line)) return {};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Standard input holds the key on its first line and the password on its second; a missing line
// reads as "". The arguments are host, SPA port, TCP port and user in argv[3] to argv[6]. A port
// text without digits becomes 0, which is outside the range start_spa accepts.
int run_startspa(char** argv) {
    std::string key = read_input_line();
    std::string password = read_input_line();
    int rc = start_spa(argv[3], leading_int(argv[4]), leading_int(argv[5]), key.c_str(), argv[6],
                       password.c_str());
    // OPENSSL_cleanse is used because a plain memset just before the strings are destroyed could
    // be optimized away.
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(password.data(), password.size());
    return rc;
}

// The sandbox runs as long as its session: its cookie and SPA session are
// taken out of the argument vector, which every user can read in
// /proc/PID/cmdline, before it starts.
int run_sandbox(char** argv) {
    // Both copies must exist before the wipe, which overwrites the argument bytes in place.
    // Afterwards argv[4] and argv[5] read as empty texts, so later code must use the copies.
    std::string session = argv[4];
    std::string spa_session = argv[5];
    OPENSSL_cleanse(argv[4], strlen(argv[4]));
    OPENSSL_cleanse(argv[5], strlen(argv[5]));
    int rc = sandbox_connect_l4(argv[2], leading_int(argv[3]), session.c_str(),
                                spa_session.c_str());
    OPENSSL_cleanse(session.data(), session.size());
    OPENSSL_cleanse(spa_session.data(), spa_session.size());
    return rc;
}

// Step 8: the "tervoxagent" forms.
int run_tervoxagent(int argc, char** argv) {
    if (argc == 3) return start_agent_action(argv[2]);
    // The loop's own result is dropped: this form exits with 0 however the check ended.
    if (argc == 4 && has(argv[2], "getpreloginresult")) {
        start_prelogin_check(prelogin_timeout_of(argv[3]));
        return 0;
    }
    if (argc == 7 && has(argv[2], "startspa")) return run_startspa(argv);
    // A form that matches nothing above ends quietly with status 0.
    return 0;
}

void make_folders(const std::string& path) {
    // Starting at index 1 skips the root slash: "/var/log/Tervox" makes "/var" and "/var/log" here
    // and the full path in the last call. Folders that already exist make mkdir fail, which is
    // ignored.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

}  // namespace

agent_timing& agent_timing_settings() {
    // One object for the whole process, returned by reference, so a changed wait is seen by every
    // later reader.
    static agent_timing timing;
    return timing;
}

void agent_pause_ms(int ms) {
    // For example, 1500 ms becomes 1 s and 500,000,000 ns; the nanosecond part must stay below one
    // second or nanosleep refuses it.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep stores the time left in the same `ts`, so a signal makes it sleep only the rest,
    // not the whole wait again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void diaghelp(const char* name) {
    static constexpr const char* kLines[] = {
        "    %s -a, --all          [net][spa][time][baseinfo][ipc][service][env][conflict] "
        "diagnose all modules listed\n",
        "    %s -n, --net          diagnose [net] module\n",
        "    %s -p, --spa          diagnose [spa] module\n",
        "    %s -t, --time         diagnose [time] module\n",
        "    %s -b, --baseinfo     diagnose [baseinfo] module\n",
        "    %s -i, --ipc          diagnose [ipc] module\n",
        "    %s -s, --service      diagnose [service] module\n",
        "    %s -e, --env          diagnose [env] module\n",
        "    %s -c, --conflict     diagnose [conflict] module\n",
    };
    // Each text serves as the printf format with a single %s, so a literal percent sign in a new
    // line has to be doubled.
    for (const char* line : kLines) printf(line, name);
    fflush(stdout);
}

int get_log_path(char* buffer, unsigned long size) {
    std::string path = tervox_path(kTervoxStateDir);
    // mkdir's mode is reduced by the umask, so the wanted mode is set by a separate chmod, which
    // also covers a folder that was already there.
    make_folders(path);
    // Every program of the product, whoever runs it, writes here.
    chmod(path.c_str(), kStateFolderMode);
    path.push_back('/');
    if (buffer != nullptr && size > 0) snprintf(buffer, size, "%s", path.c_str());
    // The length includes the final slash but not the NUL; a result of `size` or more tells the
    // caller that the buffer holds a cut path.
    return static_cast<int>(path.size());
}

void get_temp_path(char* buffer, unsigned int size) {
    AGENT_LOG_INFO("get temp path start...\n");
    std::string path = tervox_path(kTervoxStateDir) + "/";
    if (buffer != nullptr && size > 0) snprintf(buffer, size, "%s", path.c_str());
    AGENT_LOG_INFO("get_temp_path: path:%s. path_len:%d\n", path.c_str(),
                   static_cast<int>(path.size()));
}

void init_log_path() {
    char folder[4096];
    get_log_path(folder, sizeof folder);
    time_t now = platform_wall_s();
    tm local{};
    localtime_r(&now, &local);
    char name[32];
    // tm_year counts from 1900 and tm_mon from 0, so 124, 2 and 7 give "Tervox_2024_03_07.log", by
    // local date.
    snprintf(name, sizeof name, "%s_%02d_%02d_%02d.log", "Tervox", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday);
    std::string path = std::string(folder) + name;
    dovev_vpn_set_log_opt(VPN_LOG_OPT_FILE | VPN_LOG_OPT_TIME, path.data());
}

void log_init() {
    dovev_vpn_set_log_level(VPN_LOG_INFO, 0);
    init_log_path();
    g_print_log = 1;
}

bool (*g_diagnose_entry)(int argc, char** argv) = nullptr;

int tervox_init_main(int argc, char** argv) {
    // Answered before log_init, so asking for help neither creates the state folder nor sets up a
    // log file.
    if (argc == 2 && (has(argv[1], "-h") || has(argv[1], "--help"))) {
        diaghelp("diagnose");
        return 0;
    }
    log_init();
    NetSDK_Init();
    log_arguments(argc, argv);

    // At least 6 arguments guarantee the argv[5] that run_sandbox reads; with fewer, the word
    // falls through to the tests below.
    if (argc >= 6 && has(argv[1], "sandboxConnectL4")) return run_sandbox(argv);
    if (argc == 4 && has(argv[1], "downloadFile")) return download_file(argv[2], argv[3]);
    if (argc == 2 && has(argv[1], "getbrowsersess")) {
        SendActionSessToVPND();
        return 0;
    }
    if (argc == 2 && has(argv[1], kOneShotAccessCode)) {
        run_one_shot_check();
        return 0;
    }
    if (argc >= 3 && has(argv[1], "tervoxagent")) return run_tervoxagent(argc, argv);

    // Reached only when no form above has returned, so those run without this call. It must stay
    // ahead of the posture runs below.
    Init_ZertTrust_Rule();
    if (argc >= 2 && has(argv[1], "checkClientSecurity")) {
        run_client_posture_loop();
        return 0;
    }
    if (argc >= 2 && has(argv[1], "fullDetect"))
        run_full_detection();
    else if (argc >= 2 && has(argv[1], "ZTDetectEnvironment"))
        run_zero_trust_detection(argc, argv);
    // An exact comparison, unlike the substring tests above. A false from the entry skips the
    // closing log line, but the exit status is 0 either way.
    if (argc >= 2 && strcmp(argv[1], "diagnose") == 0 && g_diagnose_entry != nullptr &&
        !g_diagnose_entry(argc, argv))
        return 0;
    AGENT_LOG_INFO("TervoxInit: finished and exit process\n");
    return 0;
}
