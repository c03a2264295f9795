// "TervoxInit diagnose [options]": the chosen modules, each appending its
// section to the report, always in the same order, and the finish section.
#include <getopt.h>

#include <vector>

#include "agent_commands.h"
#include "agent_log.h"
#include "diagnose_net.h"
#include "diagnose_report.h"
#include "diagnose_sections.h"
#include "ntp_test.h"

namespace {

// The modules in the order they run, whatever the order of the options.
enum module { net, spa, time_check, baseinfo, ipc, service, env, conflict, module_count };

constexpr void (*kModuleRuns[module_count])() = {
    diagnoseNet, diagnoseSpa,     diagnoseTime, diagnoseBaseinfo,
    diagnoseIpc, diagnoseService, diagnoseEnv,  diagnoseConflict,
};

constexpr option long_opts[] = {
    {"net", no_argument, nullptr, 'n'},      {"spa", no_argument, nullptr, 'p'},
    {"time", no_argument, nullptr, 't'},     {"baseinfo", no_argument, nullptr, 'b'},
    {"ipc", no_argument, nullptr, 'i'},      {"service", no_argument, nullptr, 's'},
    {"env", no_argument, nullptr, 'e'},      {"conflict", no_argument, nullptr, 'c'},
    {"all", no_argument, nullptr, 'a'},      {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};
// The leading '-' hands back words that are no options (as 1) instead of
// stopping at them or moving them, so they are skipped whatever POSIXLY_CORRECT says.
constexpr const char* kShortOpts = "-nptbisecah";
constexpr int kNotAnOption = 1;

struct module_choice {
    bool chosen[module_count] = {};
    bool all = false;
};

// The modules the options choose; false when the help is asked for, or an
// option is not in the table.
bool parse_options(int argc, char** argv, module_choice* choice) {
    opterr = 0;  // an unknown option answers with the help alone
    optind = 0;  // a full restart of the parser's state, should main run twice
    int opt;
    while ((opt = getopt_long_only(argc, argv, kShortOpts, long_opts, nullptr)) != -1) {
        switch (opt) {
        case kNotAnOption: break;
        case 'n': choice->chosen[net] = true; break;
        case 'p': choice->chosen[spa] = true; break;
        case 't': choice->chosen[time_check] = true; break;
        case 'b': choice->chosen[baseinfo] = true; break;
        case 'i': choice->chosen[ipc] = true; break;
        case 's': choice->chosen[service] = true; break;
        case 'e': choice->chosen[env] = true; break;
        case 'c': choice->chosen[conflict] = true; break;
        case 'a': choice->all = true; break;
        default: return false;  // 'h' and '?'
        }
    }
    return true;
}

}  // namespace

bool diagnose_main(int argc, char** argv) {
    AGENT_LOG_INFO("TervoxInit: this is diagnose mode\n");
    if (argc <= 2) {
        diaghelp("");
        return false;
    }
    // The parser sees "diagnose" as its program name; it may reorder its copy
    // of the vector, never the caller's.
    std::vector<char*> args(argv + 1, argv + argc);
    args.push_back(nullptr);
    module_choice choice;
    if (!parse_options(argc - 1, args.data(), &choice)) {
        diaghelp("");
        return false;
    }
    if (diagnoseInit() != 0) {
        AGENT_LOG_ERROR("TervoxInit: diagnoser failed to initialize\n");
        return true;
    }
    AGENT_LOG_INFO("TervoxInit: diagnoser initialized\n");
    if (choice.all)
        AGENT_LOG_INFO("TervoxInit: will perform ALL of the diagnosis tasks.\n");
    diagnose_spa_reset();
    for (int m = 0; m < module_count; ++m)
        if (choice.all || choice.chosen[m])
            kModuleRuns[m]();
    diagnoseFin();
    return true;
}
