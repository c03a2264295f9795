// The agent's messages to the VPN daemon as the daemon reads them (jsoncpp's
// styled layout), and what the daemon double got before now.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon_double.h"

namespace agent_test {

// The action-20 status message.
inline std::string status_message(int status) {
    return "{\n"
           "   \"data\" : {\n"
           "      \"action\" : 20,\n"
           "      \"site\" : {\n"
           "         \"status\" : " +
           std::to_string(status) +
           "\n"
           "      }\n"
           "   },\n"
           "   \"error\" : 0,\n"
           "   \"message\" : \"set status to vpnd for web vx\"\n"
           "}\n";
}

inline constexpr const char* kStatusQuery =
    "{\n"
    "   \"data\" : {\n"
    "      \"action\" : 8\n"
    "   },\n"
    "   \"error\" : 0,\n"
    "   \"message\" : \"get vpn status\"\n"
    "}\n";

// Everything sent to the double before this call: a marker sent now arrives
// after it (loopback datagrams are queued as they are sent). The marker is
// left out.
inline std::vector<std::string> sent_so_far(tervox_test::DaemonDouble& daemon) {
    size_t before = daemon.received().size();
    tervox_test::DaemonDouble::send_to(daemon.port(), "marker");
    // Datagrams sent before the marker may still be on their way, and earlier
    // calls left markers of their own: wait until this one has come.
    auto ours = [before](const std::vector<std::string>& got) {
        for (size_t i = before; i < got.size(); ++i)
            if (got[i] == "marker") return i;
        return got.size();
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> got = tervox_test::datagram_bytes(daemon.received());
    while (ours(got) == got.size() && std::chrono::steady_clock::now() < deadline)
        got = tervox_test::datagram_bytes(daemon.wait_for(got.size() + 1, 100));
    size_t marker = ours(got);
    EXPECT_LT(marker, got.size()) << "the marker did not arrive";
    got.resize(marker);
    return got;
}

}  // namespace agent_test
