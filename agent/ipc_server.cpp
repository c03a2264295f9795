// The agent's own loopback server for the daemon's event messages. Both
// objects exist for the program's life; neither opens a socket or starts a
// thread until InitIPC runs, and no sub-command runs it.
#include "agent_commands.h"
#include "agent_log.h"
#include "ipc.h"
#include "vpn_msg_handler.h"

namespace {

constexpr int kUdpOnly = 0;

}  // namespace

// Built for the daemon's port; its bound port is told to the daemon by
// Register, not written to the port files (those are the daemon's).
VIZAvozuvov::IPC::Server ipc_server(VIZAvozuvov::IPC::kDefaultDaemonPort, true);
VpnMsgHandler ipc_handler;

int InitIPC() {
    if (ipc_server.Init(kUdpOnly) != 0) return -1;
    ipc_server.SetHandler(&ipc_handler);
    if (ipc_server.Register() != 0) AGENT_LOG_ERROR("ipc server register failed.\n");
    ipc_server.Start();
    return 0;
}
