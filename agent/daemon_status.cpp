// The status query the agent sends the VPN daemon: one datagram, and any
// answer within a second means the daemon is there.
#include <string>

#include "agent_commands.h"
#include "agent_log.h"
#include "ipc.h"

namespace {

constexpr int kActionGetStatus = 8;
constexpr int kAnswerWaitS = 1;
// Every failure of the query: the client, the send, or no answer.
constexpr int kStatusFailed = 86;

}  // namespace

int GetStatus() {
    std::string message = VIZAvozuvov::IPC::WriteActionMessage(kActionGetStatus, "get vpn status");
    VIZAvozuvov::IPC::Client client;
    if (message.empty() || client.Init() != 0) {
        AGENT_LOG_ERROR("GetStatus: ipc client init failed!\n");
        return kStatusFailed;
    }
    std::string answer;
    if (client.Send(message, answer, kAnswerWaitS) != 0) {
        AGENT_LOG_ERROR("GetStatus: ipc client send VpnStatus msg failed!\n");
        return kStatusFailed;
    }
    return 0;
}
