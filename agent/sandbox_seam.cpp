// Placeholders for the layer-4 sandbox session and the daemon status messages,
// until they are built on the session engine, the layer-4 session and the
// product interface. They fail plainly: nothing is started or sent.
#include "agent_commands.h"
#include "agent_log.h"

namespace {

constexpr int kNotAvailable = 1;

}  // namespace

int sandbox_connect_l4(const char* host, int port, const char*, const char*) {
    AGENT_LOG_ERROR("sandbox_connect_l4: the layer-4 sandbox is not available in this build, "
                    "host:%s, port:%d\n",
                    host, port);
    return kNotAvailable;
}

void SendActionSessToVPND() {
    AGENT_LOG_ERROR("SendActionSessToVPND: daemon status messages are not available in this "
                    "build, nothing sent\n");
}
