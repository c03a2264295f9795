// The two sessions that need no login, end to end through the public calls:
// the agent's layer-4 road and the daemon's layer-3 road, against the test
// gateway with its SPA responder.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "session_test_support.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"
#include "vpn_spa.h"

namespace {

using session_test::event_recorder;
using session_test::kCookie;

// The SPA-Session text that a connect to this gateway port carries. dovev_get_spa_sess takes no
// address, so the host info has to be set first. Its answer is not checked here and the buffer
// starts zeroed, so the caller checks the value itself, as the layer-3 test does with its 28
// characters.
std::string spa_value_for(uint16_t port) {
    dovev_set_host_info("127.0.0.1", port);
    char value[64] = {0};
    dovev_get_spa_sess(value, sizeof value);
    return value;
}

// The 16 raw bytes that follow the 0xfd byte in a marked ClientHello after a knock. They may
// contain zero bytes, so the string is built with an explicit length and not as a C string.
std::string encrypted_session_for(uint16_t port) {
    dovev_set_host_info("127.0.0.1", port);
    uint8_t enc[16];
    EXPECT_EQ(0, dovev_get_spa_sess_encrypt(enc, sizeof enc));
    return std::string(reinterpret_cast<char*>(enc), sizeof enc);
}

// The 32-byte marker field of a marked ClientHello.
std::string marker_of(const std::string& hello) {
    // The marker takes bytes 44 to 75 of an 82-byte hello, which leaves 6 bytes behind it. A hello
    // of another size gives an empty string, so the comparison in the test fails instead of
    // reading a wrong field.
    return hello.size() == 82 ? hello.substr(44, 32) : std::string();
}

// Tunnels that cannot open, as the session thread sees them.
int tunnel_that_fails(l3vpn_data* data, uint32_t* connected) {
    // The code goes both into the session and into the return value, as test_runner does it; the
    // tests look for it again in the error of VPN_CB_CONN_FAILED.
    data->sess.error = VPN_ERR_GENERIC;
    if (connected != nullptr) *connected = 0;
    return VPN_ERR_GENERIC;
}
// The layer-4 slot passes one more int than the layer-3 slot, so the shared failure needs this
// adapter.
int l4_tunnel_that_fails(l3vpn_data* data, uint32_t* connected, int) {
    return tunnel_that_fails(data, connected);
}

// The gateway is a member, so each test gets a new one, and it still runs while TearDown stops the
// session.
class Roads : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so the tests may use g_.gw without checking it
        // again. TearDown runs all the same.
        ASSERT_TRUE(g_.started);
        session_test::forget_knocks();
    }
    void TearDown() override {
        // A test that failed halfway may have left its session running. It has to end before the
        // runners are replaced and before the gateway goes. The flag ends it without a logout
        // request.
        dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION);
        EXPECT_EQ(0, vpn_session_active());
        g_vpn_runners = vpn_default_runners();  // a test put failing tunnels in place
    }
    uint16_t port() const { return g_.gw->tcp_port(); }
    session_test::road_gateway g_{kCookie};
};

TEST_F(Roads, LayerFourWhoseTunnelNeverComesUpClearsItsRecord) {
    g_vpn_runners.start_l4vpn = l4_tunnel_that_fails;
    // The order matters: a knock leaves its SPA session in the process, so the pass without one
    // has to come first.
    for (bool knocked : {false, true}) {
        SCOPED_TRACE(knocked ? "after a knock" : "no knock");
        // The gateway's log grows over both passes, so each pass counts from what was there before
        // it.
        size_t before = g_.gw->log().connections.size();
        if (knocked) {
            ASSERT_GT(session_test::knock(*g_.gw), 9);
        }
        // The recorder lives for one pass, so the expected codes start from an empty list both
        // times.
        event_recorder rec;
        vpn_start_param p = session_test::l4_road_record(port(), kCookie);
        p.callback = event_recorder::record_event;
        ASSERT_EQ(0, dovev_vpn_start2(p));
        ASSERT_TRUE(session_test::wait_session_gone());
        EXPECT_EQ(rec.codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_DISCONNECTING,
                                                 VPN_CB_CONN_FAILED, VPN_CB_THREAD_ENDED}));
        // Index 2 is VPN_CB_CONN_FAILED in the list just compared.
        EXPECT_EQ(rec.events()[2].error, VPN_ERR_GENERIC) << "the tunnel's failure";
        // No layer-4 session runs that could need the record: it is cleared.
        EXPECT_EQ(VPN_STATUS_IDLE, g_l3vpn_data.sess.status);
        EXPECT_EQ(VPN_STATUS_IDLE, dovev_vpn_get_status());
        EXPECT_STREQ("", g_l3vpn_data.sess.cookie);

        // The session may be gone before the gateway has logged its side, so this waits for the
        // entry. The exact count also shows that the failed tunnel was not tried on a second
        // connection.
        ASSERT_TRUE(g_.gw->wait_for([&](const test_gateway::gateway_log& l) {
            return l.connections.size() == before + 1 && l.connections.back().tls_ok;
        }));
        test_gateway::connection_seen c = g_.gw->log().connections.back();
        std::string expected_marker = std::string(32, '\xff');
        // Without a knock the marker is 32 bytes of 0xff. With one it is 15 bytes of 0xff, then
        // 0xfd, then the 16 encrypted bytes: 15 + 1 + 16 = 32.
        if (knocked) expected_marker = std::string(15, '\xff') + '\xfd' + encrypted_session_for(port());
        EXPECT_EQ(expected_marker, marker_of(c.marked_hello));
        EXPECT_TRUE(c.requests.empty()) << "no login request";
        EXPECT_TRUE(g_.table.logouts().empty());
    }
}

TEST_F(Roads, LayerFourWithATunnelLogsOutOnlyWhenAskedTo) {
    session_test::use_test_runner();
    // The keeping stop goes first because the table counts logouts over both passes: 0 after this
    // one, 1 after the plain stop. The other way round the first count would already be 1.
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "stop2(0x4000)" : "stop");
        event_recorder rec;
        vpn_start_param p = session_test::l4_road_record(port(), kCookie);
        p.callback = event_recorder::record_event;
        ASSERT_EQ(0, dovev_vpn_start2(p));
        // Without this wait the stop could come before the tunnel is up, and the events would be
        // those of a failed connect.
        ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
        EXPECT_EQ(VPN_STATUS_CONNECTED, dovev_vpn_get_status());
        char cookie[64] = {0};
        EXPECT_EQ(0, dovev_vpn_get_cookies(cookie, sizeof cookie));
        EXPECT_EQ(kCookie, cookie);
        EXPECT_EQ(0, keep ? dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION) : dovev_vpn_stop());
        EXPECT_EQ(0, vpn_session_active()) << "the stop returns once the record is cleared";
        std::vector<int> expected{VPN_CB_CONNECTING, VPN_CB_CONNECTED, VPN_CB_DISCONNECTING,
                                  VPN_CB_DISCONNECTED, VPN_CB_THREAD_ENDED};
        // Only the stop that logs out is followed by the second end event.
        if (!keep) expected.push_back(VPN_CB_THREAD_ENDED2);
        EXPECT_EQ(expected, rec.codes());
        // Index 3 is VPN_CB_DISCONNECTED; its error is what test_runner leaves in the session when
        // a stop ends its read.
        EXPECT_EQ(rec.events()[3].error, VPN_ERR_INTERRUPTED);
        EXPECT_EQ(keep ? 0u : 1u, g_.table.logouts().size());
        EXPECT_EQ(VPN_STATUS_IDLE, dovev_vpn_get_status());
    }
}

TEST_F(Roads, LayerThreeWithoutTheTunnelLogsOffOnANewConnection) {
    g_vpn_runners.l3vpn_tunnel = tunnel_that_fails;
    ASSERT_GT(session_test::knock(*g_.gw), 9);
    std::string spa = spa_value_for(port());
    ASSERT_EQ(28u, spa.size());
    event_recorder rec;
    // The counters start at -1, because 0 is an expected value and would hide a hook that never
    // ran.
    struct {
        uint32_t flags = 0, speed_tunnel = 0, udp_encrypt_req = 0, dispatch_rule = 0;
        int reconn_count = -1, reconn_time = -1;
        std::string cookie, host, domain;
    } at_start;
    // The context is copied inside the first event, on the session thread, because the record is
    // cleared by the time the session is gone. The test thread reads the copy only after
    // wait_session_gone.
    rec.on_event = [&](int code, int) {
        if (code != VPN_CB_CONNECTING) return 0;
        const l3vpn_data& d = g_l3vpn_data;
        at_start = {d.sess.flags, d.udp.speed_tunnel, d.udp.udp_encrypt_req, d.udp.dispatch_rule,
                    d.sess.reconn_count, d.sess.reconn_time, d.sess.cookie, d.sess.host,
                    d.sess.domain};
        return 0;
    };
    ASSERT_EQ(0, dovev_vpn_start3(kCookie.c_str(), "127.0.0.1", "127.0.0.1", port(),
                                  g_.gw->spa_port(), "alice", "spa-pass", "spa-secret", 0,
                                  event_recorder::record_event));
    ASSERT_TRUE(session_test::wait_session_gone());
    EXPECT_EQ(0x80180200u, at_start.flags);
    EXPECT_EQ(10u, at_start.speed_tunnel);
    EXPECT_EQ(1u, at_start.udp_encrypt_req);
    EXPECT_EQ(3u, at_start.dispatch_rule);
    EXPECT_EQ(0, at_start.reconn_count);
    EXPECT_EQ(300, at_start.reconn_time);
    EXPECT_EQ(kCookie, at_start.cookie);
    EXPECT_EQ("127.0.0.1", at_start.host) << "through the domain";
    EXPECT_EQ("127.0.0.1", at_start.domain);
    EXPECT_EQ(rec.codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_DISCONNECTING,
                                             VPN_CB_CONN_FAILED, VPN_CB_THREAD_ENDED,
                                             VPN_CB_THREAD_ENDED2}));
    // The whole request is compared, including the order of the cookie items (standalone mark, SPA
    // session, then the session cookie) and the missing space after each semicolon.
    std::string expected = "GET /prx/000/http/localhost/logout HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(port()) + "\r\nCookie: QZStandalone=true;SPA-Session=" +
                           spa + ";" + kCookie + "\r\nappid: QRTVPN\r\n\r\n";
    auto logouts = g_.table.logouts();
    ASSERT_EQ(1u, logouts.size());
    EXPECT_EQ(expected, logouts[0]);
    auto log = g_.gw->log();
    // The first connection was opened for the tunnel that failed, the second carries only the
    // logout.
    ASSERT_EQ(2u, log.connections.size());
    EXPECT_TRUE(log.connections[0].requests.empty()) << "the tunnel's connection carried nothing";
    EXPECT_EQ(std::vector<std::string>{expected}, log.connections[1].requests);
    // Only the fixed first half of the marker is compared here; the layer-4 test covers the
    // encrypted half.
    EXPECT_EQ(std::string(15, '\xff') + '\xfd', marker_of(log.connections[0].marked_hello).substr(0, 16));
    EXPECT_EQ(VPN_STATUS_IDLE, dovev_vpn_get_status());
    EXPECT_STREQ("", current_session.host) << "a good logout clears the logged-in copy";
}

TEST_F(Roads, LayerThreeWithATunnelReportsConnectedAndDisconnected) {
    session_test::use_test_runner();
    event_recorder rec;
    // No knock comes before this start, and the SPA port, user, password and secret are zero or
    // empty, so the session has to come up without SPA.
    ASSERT_EQ(0, dovev_vpn_start3(kCookie.c_str(), "127.0.0.1", "127.0.0.1", port(), 0, "", "",
                                  "", 0, event_recorder::record_event));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    EXPECT_EQ(VPN_STATUS_CONNECTED, dovev_vpn_get_status());
    uint32_t type = 9;
    EXPECT_EQ(0, dovev_vpn_get_server_type(&type));
    EXPECT_STREQ("127.0.0.1", current_session.host) << "taken after the (empty) login";
    EXPECT_EQ(0, dovev_vpn_stop());
    // The list is read without a wait: a stop from the test thread returns after the session's
    // last event was recorded.
    EXPECT_EQ(rec.codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_CONNECTED,
                                             VPN_CB_DISCONNECTING, VPN_CB_DISCONNECTED,
                                             VPN_CB_THREAD_ENDED, VPN_CB_THREAD_ENDED2}));
    EXPECT_EQ(1u, g_.table.logouts().size());
}

}  // namespace
