// Logging of the agent's own code: only while the agent's switch is on (the
// posture loops turn it off after their first passes); the SDK logger then
// applies its level.
#pragma once

#include "ipc.h"
#include "vpn_log.h"

#define AGENT_LOG(level, ...)            \
    do {                                 \
        if (g_print_log != 0)            \
            VPN_LOG(level, __VA_ARGS__); \
    } while (0)

#define AGENT_LOG_INFO(...) AGENT_LOG(VPN_LOG_INFO, __VA_ARGS__)
#define AGENT_LOG_WARNING(...) AGENT_LOG(VPN_LOG_WARNING, __VA_ARGS__)
#define AGENT_LOG_ERROR(...) AGENT_LOG(VPN_LOG_ERROR, __VA_ARGS__)
