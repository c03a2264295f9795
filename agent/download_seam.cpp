// Placeholder for the file download, until the portal services' download is
// built: it fails plainly and writes nothing.
#include "agent_commands.h"
#include "agent_log.h"

int download_file(const char*, const char* path) {
    AGENT_LOG_ERROR("download_file: download %s failed.\n", path);
    return 1;
}
