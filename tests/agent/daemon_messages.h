// The agent's messages to the VPN daemon as the daemon reads them (jsoncpp's
// styled layout), and what the daemon double got before now.
#pragma once

#include <gtest/gtest.h>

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
    std::vector<std::string> got = tervox_test::datagram_bytes(daemon.wait_for(before + 1, 5000));
    EXPECT_TRUE(!got.empty() && got.back() == "marker") << "the marker did not arrive";
    if (!got.empty() && got.back() == "marker") got.pop_back();
    return got;
}

}  // namespace agent_test
