// The hardware-id deletion toward a gateway on the default HTTPS port names
// the host without a port.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "dovev_vpn.h"
#include "test_gateway/client_helpers.h"
#include "test_gateway/gateway.h"
#include "test_gateway/session_table.h"
#include "test_util.h"
#include "vpn_globals.h"

namespace {

// Deletes a hardware id at a local gateway on port 443 and compares the raw request, whose Host
// line is the bare address. The deletion works from the global current_session, filled by hand
// here, and the table attached before the gateway starts records what arrives.
TEST(HardwareIdOnPort443, HostLineHasNoPort) {
    if (geteuid() != 0) GTEST_SKIP() << "binding port 443 needs root";
    test_gateway::scenario sc;
    sc.pki = test_gateway::make_pki(tervox_test::root() + "/pki");
    sc.tcp_port = 443;
    test_gateway::session_table table;
    table.add("QZsession=a+b_c");
    table.attach(sc);
    test_gateway::gateway gw(sc);
    ASSERT_TRUE(gw.start());
    auto s = test_gateway::session_for(443);
    memcpy(&current_session, s.get(), sizeof current_session);
    current_session.sock = -1;
    strcpy(current_session.cookie, "QZsession=a+b_c");
    EXPECT_EQ(0, dovev_vpn_delete_hwid("HW"));
    auto seen = table.hwid_deletions();
    ASSERT_EQ(1u, seen.size());
    // SPA-Session has no value in this request, and Content-Length 2 counts the two letters of HW.
    EXPECT_EQ("POST /prx/000/http/localhost/hwid_device_delete HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Cookie: QZStandalone=true;SPA-Session=;QZsession=a+b_c\r\n"
              "Content-Type: application/x-www-form-urlencoded;charset=utf-8\r\n"
              "Content-Length: 2\r\n\r\nHW",
              seen[0]);
    // The session copy is global to the process, so it is zeroed to keep later tests from finding
    // a logged-in session.
    memset(&current_session, 0, sizeof current_session);
}

}  // namespace
