// No cookie, password, SPA-Session value, device id or hardware id reaches
// the log, whatever the session goes through.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "log_capture.h"
#include "platform/paths.h"
#include "session_test_support.h"
#include "test_util.h"
#include "vpn_globals.h"
#include "vpn_conn.h"
#include "vpn_http.h"
#include "vpn_session_engine.h"
#include "vpn_spa.h"

namespace {

using session_test::event_recorder;
using session_test::kCookie;

// The whole session below changes settings of the process: they go back.
class SecretsInLog : public ::testing::Test {
protected:
    // This also runs after a failed assertion, so the short reconnect pause, the traffic logging
    // and the false system root do not reach later tests.
    void TearDown() override {
        unsetenv(kTervoxSysrootEnv);
        g_printlogtraffic = 0;
        session_timing_settings() = session_timing{};
    }
};

// The session is given secrets that are easy to recognise and is led through knock, connect,
// reconnect, logout and the deletion of a hardware id. After that every captured line is searched
// for each of them.
TEST_F(SecretsInLog, NoneInAWholeSession) {
    // This computer's ids, from files of the test's own.
    std::string sysroot = tervox_test::root() + "/sysroot";
    std::filesystem::create_directories(sysroot + "/sys/class/dmi/id");
    tervox_test::write_file(sysroot + "/sys/class/dmi/id/product_uuid",
                            "12345678-1234-1234-1234-123456789ABC\n");
    setenv(kTervoxSysrootEnv, sysroot.c_str(), 1);
    std::filesystem::create_directories(tervox_test::root() + "/usr/local/Tervox");
    // Only the part before the bar is the hardware id, so that is what the search looks for.
    tervox_test::write_file(tervox_test::root() + "/usr/local/Tervox/hardwareid_value",
                            "HWIDSECRET77|tail\n");

    // The capture starts before the gateway and the knock, so their lines are searched too.
    tervox_test::log_capture log(VPN_LOG_DEBUG);
    session_test::road_gateway g(kCookie);
    ASSERT_TRUE(g.started);
    session_timing_settings().reconnect_pause_ms = 100;
    session_test::use_test_runner();
    // The knock has to come before the SPA value is read. An empty value would be found in every
    // line and fail the test for the wrong reason.
    ASSERT_GT(session_test::knock(*g.gw), 9);
    g_printlogtraffic = 1;  // request logging on: secrets stay masked all the same
    dovev_set_host_info("127.0.0.1", g.gw->tcp_port());
    char spa[64] = {0};
    ASSERT_EQ(0, dovev_get_spa_sess(spa, sizeof spa));
    char devid[256] = {0};
    ASSERT_EQ(0, dovev_vpn_get_devid(devid, 255));

    event_recorder rec;
    vpn_start_param p = session_test::l4_road_record(g.gw->tcp_port(), kCookie);
    // This replaces the layer-4 flags of the record, so the session runs as the daemon's layer-3
    // one.
    p.flags = VPN_FLAG_DAEMON_L3 | VPN_FLAG_NO_FFFFF;
    p.reconn_time = 300;
    snprintf(p.user, sizeof p.user, "alice");
    // Both passwords share the stem PASSWORDSECRET, so one entry in the list of secrets finds
    // either.
    snprintf(p.password, sizeof p.password, "PASSWORDSECRET1");
    snprintf(p.password2, sizeof p.password2, "PASSWORDSECRET2");
    snprintf(p.cert_password, sizeof p.cert_password, "CERTPASSSECRET");
    snprintf(p.valid_string, sizeof p.valid_string, "validcode=VALIDSECRET9");
    p.callback = event_recorder::record_event;
    ASSERT_EQ(0, dovev_vpn_start2(p));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    g.gw->drop_connections();
    // The recorder counts from the start of the session, so the second VPN_CB_CONNECTED is the one
    // after the reconnect.
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED, 2));
    char cookie[128] = {0};
    EXPECT_EQ(0, dovev_vpn_get_cookies(cookie, sizeof cookie));
    char value[64] = {0};
    dovev_vpn_get_return_value(value, sizeof value);
    EXPECT_EQ(0, dovev_vpn_stop());
    ASSERT_EQ(1u, g.table.logouts().size());
    // The logout has cleared the logged-in copy, which the hardware id call below works from. It
    // is filled again by hand, and the cookie is put back into the gateway's table.
    strcpy(current_session.host, "127.0.0.1");
    current_session.port = g.gw->tcp_port();
    current_session.server_addr.sin_family = AF_INET;
    current_session.server_addr.sin_port = htons(g.gw->tcp_port());
    current_session.server_addr.sin_addr.s_addr = htonl(0x7F000001);
    strcpy(current_session.cookie, kCookie.c_str());
    g.table.add(kCookie);
    EXPECT_EQ(0, dovev_vpn_delete_hwid("HWIDSECRET77"));

    // The session cookie is listed without its name, as the name alone may appear in a line.
    const std::vector<std::string> secrets = {
        "cafe+babe_0123456789", "PASSWORDSECRET", "CERTPASSSECRET", "VALIDSECRET9", spa, devid,
        "HWIDSECRET77"};
    auto lines = log.lines();
    // With few or no lines captured the search would pass without having shown anything.
    ASSERT_GT(lines.size(), 50u);
    for (const auto& line : lines)
        for (const auto& secret : secrets)
            EXPECT_EQ(std::string::npos, line.message.find(secret))
                << "[" << secret << "] in: " << line.message;
}

}  // namespace

namespace {

// Masking keeps the item names and the byte counts. The value true becomes 4 hidden bytes, ab12
// another 4, and the item without a name, BARESESSION, 11.
TEST_F(SecretsInLog, BareCookieItemsAndBareBodiesAreMasked) {
    EXPECT_EQ(mask_http_message("GET /l HTTP/1.1\r\nCookie: QZStandalone=true;SPA-Session=ab12;"
                                "BARESESSION\r\n\r\n"),
              "GET /l HTTP/1.1\r\nCookie: QZStandalone=<hidden, 4 bytes>;SPA-Session=<hidden, 4 "
              "bytes>;<hidden, 11 bytes>\r\n\r\n");
    // A body that is only a bare value is hidden whole, while Content-Length stays readable.
    EXPECT_EQ(mask_http_message("POST /d HTTP/1.1\r\nContent-Length: 6\r\n\r\nHWID77"),
              "POST /d HTTP/1.1\r\nContent-Length: 6\r\n\r\n<hidden, 6 bytes>");
    // The counterpart: a JSON body with an ordinary field passes through unchanged.
    EXPECT_EQ(mask_http_message("POST /d HTTP/1.1\r\n\r\n{\"n\":\"x\"}"),
              "POST /d HTTP/1.1\r\n\r\n{\"n\":\"x\"}");
}

}  // namespace
