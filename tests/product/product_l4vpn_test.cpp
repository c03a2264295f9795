// The product's layer-4-only session on the real layer-4 run against the
// test gateway's frame server: its start, stop and status, local TCP entries
// with names resolved through the tunnel service, the values of a layer-4
// session, and the SPA knock with this computer's device id.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "l4vpn_fixture.h"
#include "log_capture.h"
#include "product_fixture.h"
#include "session_test_support.h"
#include "test_gateway/frame_server.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_product.h"

namespace {

using namespace product_test;
using l4test::backend_listener;
using l4test::connect_local;
using l4test::listener_count;
using l4test::read_exactly;
using test_gateway::frame_script;
using test_gateway::frame_server;

constexpr uint8_t kResolve = 20;   // the tunnel service's name request
constexpr char kToken[] = "1234";  // the frame server's default token

class ProductL4 : public ProductGatewayTest {
  protected:
    // The status is global and outlives a test. TheStatusLogsChangesOnly counts on 0 here, because
    // a leftover value would make its first query a change and log a line.
    void SetUp() override {
        ProductGatewayTest::SetUp();
        g_iCurrentStatus = 0;  // the status an earlier test saw last
    }
    // The gateway with its frame server in front of the client pages.
    void serve_frames(frame_script script = {}) {
        // The tunnel route has to be in sc_ before serve() runs, because the gateway is built from
        // sc_ there and the client pages are attached behind the routes given so far.
        fs_ = std::make_shared<frame_server>(std::move(script));
        sc_.routes.push_back(fs_->tunnel_route());
        serve();
    }
    // The port is read from the running gateway, so serve_frames() must come first. Fields not set
    // here stay zero.
    l4vpn_para record() const {
        l4vpn_para p;
        memset(&p, 0, sizeof p);
        snprintf(p.host, sizeof p.host, "127.0.0.1");
        p.port = gw_->tcp_port();
        snprintf(p.session, sizeof p.session, "%s", kCookie.c_str());
        p.ssl_protocol = 2;
        return p;
    }
    // Each poll is a real status query, so waiting here also triggers the log line for the change
    // to connected.
    bool connected() {
        return wait_until([] { return tervox_get_l4vpn_status() == VPN_STATUS_CONNECTED; });
    }
    // The layer-4 tunnels (not the tunnel service's) the gateway has seen, and
    // whether all of them have ended.
    size_t session_tunnels(bool* all_ended = nullptr) const {
        // Ended tunnels stay in the count. With two layer-4 tunnels, one of them ended, and one
        // service tunnel, the result is 2 and all_ended is false. With no layer-4 tunnel at all,
        // all_ended is true.
        size_t n = 0;
        bool ended = true;
        for (const auto& t : fs_->tunnels()) {
            if (t.service)
                continue;
            ++n;
            ended = ended && t.ended;
        }
        if (all_ended != nullptr)
            *all_ended = ended;
        return n;
    }
    // This holds at once when no layer-4 tunnel was opened, so a test should first see the session
    // connected.
    bool tunnels_ended() const {
        return fs_->wait_for([this](const frame_server&) {
            bool ended = false;
            session_tunnels(&ended);
            return ended;
        });
    }
    size_t frames(uint8_t action) const { return fs_->frames_of(action, false).size(); }

    std::shared_ptr<frame_server> fs_;
};

// The test follows one record through the start into the global session: the single host fills
// both host and domain, and ssl_protocol arrives in g_current_ssl_proto.
TEST_F(ProductL4, TheStartHandsOnTheLayerFourRecord) {
    serve_frames();
    ASSERT_EQ(0, tervox_start_l4vpn(record()));
    ASSERT_TRUE(connected()) << "status " << dovev_vpn_get_status();
    const vpn_session& s = g_l3vpn_data.sess;
    EXPECT_STREQ("127.0.0.1", s.host);
    EXPECT_STREQ("127.0.0.1", s.domain);
    EXPECT_EQ(0u, s.server_type);
    EXPECT_EQ(gw_->tcp_port(), s.port);
    EXPECT_EQ(kCookie, s.cookie);
    // The two parts share no bit, so the full value is 0x80298002.
    EXPECT_EQ(0x298002u | 0x80000000u, s.flags);
    EXPECT_EQ(nullptr, s.callback);
    EXPECT_EQ(2, g_current_ssl_proto);
    EXPECT_EQ(1, g_l4vpn_is_running) << "a layer-4-only session";
    EXPECT_EQ(0, g_iconnectweb) << "brisQuelweb=0";
    ASSERT_EQ(1u, session_tunnels());
    EXPECT_NE(std::string::npos, fs_->tunnels()[0].request.find("Cookie: " + kCookie + ";"));
    EXPECT_EQ(0, tervox_stop_l4vpn(0));
}

// Two runs use the same cookie. The first stop passes 0 and must leave the gateway session usable,
// which the second start proves. The second stop passes 1 and must send exactly one logout
// carrying the cookie.
TEST_F(ProductL4, StopLogsOutOnlyWhenAskedTo) {
    serve_frames();
    ASSERT_EQ(0, tervox_start_l4vpn(record()));
    ASSERT_TRUE(connected());
    EXPECT_EQ(0, tervox_stop_l4vpn(0));
    EXPECT_EQ(VPN_STATUS_IDLE, dovev_vpn_get_status());
    // The gateway may notice the end of a tunnel a little after the stop has returned, so this
    // waits instead of looking once.
    EXPECT_TRUE(tunnels_ended());
    EXPECT_TRUE(table_.logouts().empty()) << "the gateway session stays";
    EXPECT_TRUE(table_.known(kCookie));

    ASSERT_EQ(0, tervox_start_l4vpn(record()));
    ASSERT_TRUE(connected());
    // The count is 2 because the ended tunnel of the first run is still listed beside the new one.
    EXPECT_EQ(2u, session_tunnels()) << "the kept gateway session carries a new tunnel";
    EXPECT_EQ(0, tervox_stop_l4vpn(1));
    EXPECT_TRUE(tunnels_ended());
    ASSERT_EQ(1u, table_.logouts().size());
    EXPECT_NE(std::string::npos, table_.logouts()[0].find(kCookie));
    EXPECT_FALSE(table_.known(kCookie)) << "the logout ended the gateway session";
    // The argument makes no difference once the session is gone.
    EXPECT_EQ(VPN_ERR_NOT_RUNNING, tervox_stop_l4vpn(1)) << "no session";
    EXPECT_EQ(VPN_ERR_NOT_RUNNING, tervox_stop_l4vpn(0));
}

// The start returns 0 although the session cannot come up, because the result tells only that the
// run was started. The failure shows later, when the session goes inactive without a layer-4
// tunnel.
TEST_F(ProductL4, AnEmptyCookieStillStartsTheSession) {
    serve_frames();
    l4vpn_para p = record();
    p.session[0] = '\0';
    EXPECT_EQ(0, tervox_start_l4vpn(p));
    ASSERT_TRUE(wait_until([] { return vpn_session_active() == 0; }));
    EXPECT_EQ(0u, session_tunnels()) << "the gateway sent the session to its login page";
}

// The first cookie is not in the session table, so that run ends by itself and must leave an empty
// record. The second run connects and is stopped, and its cookie and running flag must still be
// there afterwards.
TEST_F(ProductL4, OnlyASessionThatCameUpKeepsItsRecord) {
    serve_frames();
    const struct {
        const char* name;
        std::string cookie;
        bool comes_up;
    } cases[] = {
        {"the gateway refuses the tunnel", "QZsession=dead+beef_00", false},
        {"the tunnel came up", kCookie, true},
    };
    for (const auto& c : cases) {
        l4vpn_para p = record();
        snprintf(p.session, sizeof p.session, "%s", c.cookie.c_str());
        // A fresh capture for each case keeps the lines of one run from counting in the next.
        tervox_test::log_capture log;
        ASSERT_EQ(0, tervox_start_l4vpn(p)) << c.name;
        if (c.comes_up) {
            ASSERT_TRUE(connected()) << c.name;
            EXPECT_EQ(0, tervox_stop_l4vpn(0)) << c.name;
        }
        // The record is settled only when the run is over, so the checks below must wait for that
        // in both cases.
        ASSERT_TRUE(wait_until([] { return vpn_session_active() == 0; })) << c.name;
        EXPECT_EQ(c.comes_up ? 1 : 0, g_l4vpn_is_running) << c.name;
        EXPECT_EQ(c.comes_up, log.has(VPN_LOG_INFO, "l4vpn is running, not clear data.\n"))
            << c.name;
        EXPECT_EQ(c.comes_up ? c.cookie : "", g_l3vpn_data.sess.cookie) << c.name;
    }
}

TEST_F(ProductL4, TheStatusLogsChangesOnly) {
    serve_frames();
    tervox_test::log_capture log;
    auto status_lines = [&](int status) {
        std::string line = "tervox_get_l4vpn_status: current status is " + std::to_string(status) +
                           " (0:idle; 1:connecting; 2:connected; 3:disconnecting; 4:reconnecting; "
                           "5:vx_connected; 6:both_connected; 7:disconnected).\n";
        // The whole message is compared, so a line for another status or with other text does not
        // count.
        int n = 0;
        for (const auto& l : log.lines())
            n += l.message == line;
        return n;
    };
    EXPECT_EQ(0, tervox_get_l4vpn_status());
    EXPECT_EQ(0, status_lines(0)) << "the status starts at 0";
    ASSERT_EQ(0, tervox_start_l4vpn(record()));
    ASSERT_TRUE(connected());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(VPN_STATUS_CONNECTED, tervox_get_l4vpn_status());
    // connected() and the three queries above all saw status 2, yet one line is expected, for the
    // change from the status before it.
    EXPECT_EQ(1, status_lines(2));
    EXPECT_EQ(0, tervox_stop_l4vpn(0));
    EXPECT_EQ(0, tervox_get_l4vpn_status());
    EXPECT_EQ(0, tervox_get_l4vpn_status());
    // The earlier check found no line for 0, so this one belongs to the return to idle, and the
    // second query in a row adds nothing.
    EXPECT_EQ(1, status_lines(0));
}

TEST_F(ProductL4, LocalEntriesResolveNamesThroughTheTunnelService) {
    frame_script script;
    // The name resolves to the loopback address, where the backend listener below waits. inet_addr
    // gives the address in network byte order.
    script.addresses = {{"app.internal", inet_addr("127.0.0.1")}};
    serve_frames(script);
    ASSERT_EQ(0, tervox_start_l4vpn(record()));
    ASSERT_TRUE(connected());
    backend_listener app;
    ASSERT_NE(0, app.port());

    tervox_test::log_capture log;
    // The result is the local port of the new entry, and 0 when none was created.
    int local = tervox_tcp_proxy_create("app.internal", app.port());
    ASSERT_GT(local, 0);
    EXPECT_TRUE(
        log.has(VPN_LOG_INFO, "tervox_tcp_proxy_create: port is " + std::to_string(local) + ".\n"));
    auto asked = fs_->frames_of(kResolve, false);
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ("app.internal", asked[0].data);
    EXPECT_EQ(1u, listener_count());

    // The bytes go from this client into the local entry, through the tunnel to the gateway and on
    // to the backend. Both directions are checked, since one could work without the other.
    int client = connect_local(static_cast<uint16_t>(local));
    ASSERT_GE(client, 0);
    int server = app.accept_one();
    ASSERT_GE(server, 0) << "the gateway reached the resolved backend";
    // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE could end the whole
    // test program.
    ASSERT_EQ(5, send(client, "hello", 5, MSG_NOSIGNAL));
    EXPECT_EQ("hello", read_exactly(server, 5));
    ASSERT_EQ(3, send(server, "bye", 3, MSG_NOSIGNAL));
    EXPECT_EQ("bye", read_exactly(client, 3));
    close(client);
    close(server);

    // A dotted address goes to the entry as it is; a name the gateway does
    // not know (it answers all ones) creates nothing.
    backend_listener other;
    int direct = tervox_tcp_proxy_create("127.0.0.1", other.port());
    EXPECT_GT(direct, 0);
    EXPECT_NE(local, direct);
    EXPECT_EQ(1u, fs_->frames_of(kResolve, false).size()) << "nothing to resolve";
    EXPECT_EQ(0, tervox_tcp_proxy_create("nowhere.internal", app.port()));
    // The unknown name was asked for, which raises the count from 1 to 2, but its answer must not
    // lead to an entry.
    EXPECT_EQ(2u, fs_->frames_of(kResolve, false).size());
    EXPECT_EQ(0, tervox_tcp_proxy_create(nullptr, app.port()));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "tervox_tcp_proxy_create: remote_host is invalid\n"));
    // The two listeners are local and direct; the unknown name and the null name added none.
    EXPECT_EQ(2u, listener_count());

    EXPECT_EQ(0, tervox_tcp_proxy_destroy(local));
    EXPECT_EQ(VPN_ERR_NOT_FOUND, tervox_tcp_proxy_destroy(local)) << "closed already";
    // Entries can be closed through this second function too, which writes a log line of its own.
    EXPECT_EQ(0, tcp_proxy_destroy(direct));
    EXPECT_TRUE(
        log.has(VPN_LOG_INFO, "tcp_proxy_destroy test..., port:" + std::to_string(direct) + "\n"));
    EXPECT_EQ(0u, listener_count());
    // The run lets the socket go at its next wake-up.
    EXPECT_TRUE(wait_until([local] {
        // A connection that still succeeds is closed at once, so repeated probes do not pile up
        // descriptors.
        int fd = connect_local(static_cast<uint16_t>(local));
        if (fd >= 0)
            close(fd);
        return fd < 0;
    })) << "nothing listens there any more";
    // Valid ports without an entry and values outside the port range get the same answer. Cut to
    // 16 bits, 70000 would be 4464, so the range matters.
    for (int port : {1, 65535, 0, -1, 70000})
        EXPECT_EQ(VPN_ERR_NOT_FOUND, tervox_tcp_proxy_destroy(port)) << port;
    EXPECT_EQ(0, tervox_stop_l4vpn(0));
}

TEST_F(ProductL4, TokenAndCookieOfALayerFourSession) {
    serve_frames();
    ASSERT_EQ(0, tervox_start_l4vpn(record()));
    ASSERT_TRUE(connected());
    // The run asks for the token at its start; the answer fills it.
    ASSERT_TRUE(wait_until([] { return dovev_vpn_get_value(QV_GET_INFO_INIT, nullptr, 0) == 0; }));
    // The count is taken after the first token has arrived and before it is read, so the request
    // that the read causes is exactly one more.
    size_t asked = frames(L4VPN_GET_INFO);
    char buf[64] = {0};
    EXPECT_EQ(0, dovev_vpn_get_value(QV_GET_INFO_TOKEN, buf, sizeof buf));
    EXPECT_STREQ(kToken, buf);
    // Handed out once: a new one is asked for, and the gateway's answer
    // brings it back.
    EXPECT_TRUE(fs_->wait_for([&](const frame_server& fs) {
        return fs.frames_of(L4VPN_GET_INFO, false).size() == asked + 1;
    }));
    // The new token must be back before the stop below. Otherwise the 1 expected after it could
    // come from an answer still on its way and not from the end of the run.
    ASSERT_TRUE(wait_until([] { return dovev_vpn_get_value(QV_GET_INFO_INIT, nullptr, 0) == 0; }));

    char cookie[1024] = {0};
    EXPECT_EQ(0, dovev_vpn_get_value(2, cookie, sizeof cookie));
    EXPECT_EQ(kCookie, cookie);

    EXPECT_EQ(0, tervox_stop_l4vpn(0));
    EXPECT_EQ(1, dovev_vpn_get_value(QV_GET_INFO_INIT, nullptr, 0))
        << "the token goes with the run";
    // The buffer still holds the token read above and must be cleared, or the last check would see
    // that old text.
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(1, dovev_vpn_get_value(QV_GET_INFO_TOKEN, buf, sizeof buf));
    EXPECT_STREQ("", buf);
}

// No session is needed for a knock, so the plain gateway is enough. The key, the password and the
// ports must match the scenario of the fixture for the gateway to accept it.
TEST_F(ProductL4, TheKnockCarriesThisComputersDeviceId) {
    serve();
    spa_para p;
    memset(&p, 0, sizeof p);
    snprintf(p.vpn_host, sizeof p.vpn_host, "127.0.0.1");
    p.vpn_port = gw_->tcp_port();
    snprintf(p.spa_host, sizeof p.spa_host, "127.0.0.1");
    p.spa_port = gw_->spa_port();
    snprintf(p.enc_key, sizeof p.enc_key, "spa-secret");
    snprintf(p.username, sizeof p.username, "alice");
    snprintf(p.userpass, sizeof p.userpass, "spa-pass");
    p.timeout = 1;
    p.retry = 1;
    EXPECT_GT(tervox_start_spa(p), 9);
    char devid[256] = {0};
    // The device id is read separately and compared with the one the gateway took from the knock,
    // so both must come out the same.
    ASSERT_EQ(0, dovev_vpn_get_devid(devid, 255));
    ASSERT_EQ(1u, gw_->log().knocks.size());
    test_gateway::knock_seen k = gw_->log().knocks[0];
    EXPECT_TRUE(k.mac_ok);
    EXPECT_EQ(devid, k.devid);
    EXPECT_EQ("alice", k.user);
}

}  // namespace
