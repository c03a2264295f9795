// The agent's "downloadFile": a file by URL over a private gateway
// connection; its result is the program's exit status.
#include "agent_commands.h"
#include "agent_log.h"
#include "dovev_vpn.h"

int download_file(const char* url, const char* path) {
    int rc = dovev_vpn_get_tervox_files_byurl(url, path, nullptr);
    if (rc != 0)
        AGENT_LOG_ERROR("download_file: download %s failed.\n", path);
    else
        AGENT_LOG_INFO("download_file: download %s success.\n", path);
    return rc;
}
