// Placeholder for the diagnose mode, until its modules are built: it runs no
// module and writes no report.
#include "agent_commands.h"
#include "agent_log.h"

void diagnose_main(int, char**) {
    AGENT_LOG_INFO("TervoxInit: this is diagnose mode\n");
    AGENT_LOG_ERROR("TervoxInit: diagnose mode is not available in this build\n");
}
