// The agent's queries: one bare value on standard output, nothing else.
#include <stdio.h>
#include <string.h>

#include <string>

#include "agent_commands.h"
#include "agent_log.h"
#include "env_diff.h"
#include "identity.h"
#include "posture.h"
#include "vpn_mask.h"
#include "vpn_spa.h"

namespace {

constexpr int kSpaSessionRoom = 256;

void print_value(const std::string& value) {
    fputs(value.c_str(), stdout);
    // No newline is added, so the caller reads exactly the value; the flush hands it over at once.
    fflush(stdout);
}

struct identity_query {
    const char* name;
    std::string (*get)();
    const char* log_line;
    bool identifier = false;  // a device identifier: logged by its length only
};

// The action is searched for each name from the top, so the first entry it contains wins. Each
// log_line must hold exactly one %s, since one text is passed to it.
constexpr identity_query kFirstQueries[] = {
    {"getmac", get_mac_address, "TervoxInit: tervoxagent, mac:%s\n"},
    {"getip", get_ip_address, "TervoxInit: tervoxagent, ip:%s\n"},
    {"getdeviceid", get_deviceid, "TervoxInit: tervoxagent, device id:%s\n", true},
    {"getdevtype", get_devtype, "TervoxInit: tervoxagent, dev type:%s\n"},
    {"gethostname", get_host_name, "TervoxInit: tervoxagent, host name:%s\n"},
    {"getosversion", get_os_version, "TervoxInit: tervoxagent, os version:%s\n"},
    {"getcpuid", get_cpuid, "TervoxInit: tervoxagent, cpuid:%s\n", true},
    {"getuuid", get_osid, "TervoxInit: tervoxagent, uuid:%s\n", true},
};

void print_env_diff() {
    // The pre-login loop runs under the name TervoxAgent.
    if (!CheckProcessExist("TervoxAgent")) {
        // Tells a caller that no pre-login loop is running, as opposed to "diff=null", where it
        // runs but there is no difference to report.
        print_value("status=null");
        return;
    }
    std::string diff = GetCSPostloginCheckDiff();
    print_value(diff.empty() ? "diff=null" : "diff=" + diff);
}

void print_spa_session() {
    char session[kSpaSessionRoom];
    memset(session, 0, sizeof session);
    dovev_get_spa_sess(session, sizeof session);
    print_value(session);
}

}  // namespace

// Returns 1 only for a null action. An action that matches nothing prints nothing and still
// returns 0, so the return value does not show whether a query was answered.
int start_agent_action(const char* action) {
    if (action == nullptr) {
        AGENT_LOG_INFO("start_agent_action failed, action_info is NULL\n");
        return 1;
    }
    for (const identity_query& q : kFirstQueries) {
        // A substring test: "--getmac" selects "getmac" too.
        if (strstr(action, q.name) == nullptr) continue;
        std::string value = q.get();
        // The masked text belongs to a temporary, so it may be used only within this statement.
        AGENT_LOG_INFO(q.log_line, q.identifier ? mask_secret(value).text : value.c_str());
        print_value(value);
        return 0;
    }
    // "resumeenvdiff" does not contain "getenvdiff", so it passes this test and reaches its own
    // branch below.
    if (strstr(action, "getenvdiff") != nullptr) {
        print_env_diff();
    } else if (strstr(action, "getspasess") != nullptr) {
        print_spa_session();
    } else if (strstr(action, "gethwid") != nullptr) {
        std::string value = get_hd();
        AGENT_LOG_INFO("TervoxInit: tervoxagent, hw id:%s\n", mask_secret(value).text);
        print_value(value);
    } else if (strstr(action, "resumeenvdiff") != nullptr) {
        // Prints nothing. Once the loop's process is gone, "getenvdiff" answers "status=null".
        StopProcessByProcessName("TervoxAgent");
    }
    return 0;
}
