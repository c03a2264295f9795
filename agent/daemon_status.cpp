// The agent's short messages to the VPN daemon: one datagram each. Status
// messages await no answer; the status query counts any answer within a
// second as the daemon being there.
#include <string>

#include "agent_commands.h"
#include "agent_log.h"
#include "ipc.h"

namespace {

constexpr int kActionGetStatus = 8;
constexpr int kActionSetStatus = 20;
constexpr const char* kSetStatusMessage = "set status to vpnd for web vx";
// The browser-session notice.
constexpr int kStatusBrowserSession = 105;
constexpr int kAnswerWaitS = 1;
// Every failure of the query: the client, the send, or no answer.
constexpr int kStatusFailed = 86;

// The action-20 message with `status`, sent without waiting; false (after
// the matching log line) when the client or the send failed.
bool send_site_status(int status, const char* init_failed, const char* send_failed) {
    std::string message =
        VIZAvozuvov::IPC::WriteSiteStatusMessage(kActionSetStatus, status, kSetStatusMessage);
    VIZAvozuvov::IPC::Client client;
    if (message.empty() || client.Init() != 0) {
        AGENT_LOG_ERROR("%s", init_failed);
        return false;
    }
    if (client.Send(message) != 0) {
        AGENT_LOG_ERROR("%s", send_failed);
        return false;
    }
    return true;
}

}  // namespace

void SendStatusToVpnd(int status) {
    AGENT_LOG_INFO("SendStatusToVpnd: Start................................., status=%d.\n",
                   status);
    if (send_site_status(status, "ipc client init failed\n", "ipc client send failed\n"))
        AGENT_LOG_INFO("SendStatusToVpnd: finish.................................\n");
}

void SendActionSessToVPND() {
    AGENT_LOG_INFO("SendActionSessToVPND: Start...\n");
    if (send_site_status(kStatusBrowserSession, "SendActionSessToVPND: ipc client init failed\n",
                         "SendActionSessToVPND: ipc client send failed\n"))
        AGENT_LOG_INFO("SendActionSessToVPND: finish...\n");
}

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
