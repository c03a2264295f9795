// The session thread's reconnect series and its end, with the test runner
// playing the tunnel on the session's TLS connection.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dovev_vpn.h"
#include "platform/clock_double.h"
#include "session_test_support.h"
#include "test_util.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"

namespace {

using namespace std::chrono_literals;
using session_test::event_recorder;
using session_test::kCookie;
using session_test::run_step;

// A daemon-style layer-3 session (no login) with the given limits.
vpn_start_param l3_record(uint16_t port, int count, int time_s, uint32_t extra_flags = 0) {
    vpn_start_param p;
    // Fields not set below are empty or zero, among them the login data and the valid string.
    memset(&p, 0, sizeof p);
    snprintf(p.host, sizeof p.host, "127.0.0.1");
    p.port = port;
    snprintf(p.cookie, sizeof p.cookie, "%s", kCookie.c_str());
    // A count of 0 with a time leaves the time as the only limit, as in most tests here; with both
    // at 0 a drop ends the session without any try.
    p.reconn_count = static_cast<uint32_t>(count);
    p.reconn_time = static_cast<uint32_t>(time_s);
    p.flags = VPN_FLAG_DAEMON_L3 | VPN_FLAG_NO_FFFFF | extra_flags;
    p.callback = event_recorder::record_event;
    return p;
}

int count_of(const std::vector<int>& codes, int code) {
    int n = 0;
    for (int c : codes) n += c == code;
    return n;
}

// Each test runs a real session thread against a gateway of its own. Dropping the gateway's
// connections ends the runner's pass and sends the thread into its reconnect series; the tests
// then judge it by the recorded events, the gateway's connections and the number of runner runs.
class Reconnect : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_.started);
        session_test::forget_knocks();
    }
    void TearDown() override {
        // Ends a session that a failed assertion left running, before the gateway is destroyed.
        dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION);
        EXPECT_EQ(0, vpn_session_active());
        // The timing settings outlast a test, so a pause shortened to 100 ms is put back here; the
        // tests that count on the three-second pause need the default.
        session_timing_settings() = session_timing{};
    }
    uint16_t port() const { return g_.gw->tcp_port(); }
    // Counts each connection the gateway accepted, those made for a logout included.
    size_t connections() const { return g_.gw->log().connections.size(); }
    session_test::road_gateway g_{kCookie};
};

TEST_F(Reconnect, ADropGivesAttemptThenReconnectingAndAConnectThreeSecondsLater) {
    session_test::use_test_runner();
    event_recorder rec;
    ASSERT_EQ(0, dovev_vpn_start3(kCookie.c_str(), "127.0.0.1", "127.0.0.1", port(), 0, "", "",
                                  "", 0, event_recorder::record_event));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    // Taken before the drop, so the gap measured below can only come out longer than the real one,
    // not shorter.
    auto dropped_at = std::chrono::steady_clock::now();
    g_.gw->drop_connections();
    ASSERT_TRUE(rec.wait_for(VPN_CB_RECONNECTING));
    EXPECT_EQ(VPN_STATUS_RECONNECTING, dovev_vpn_get_status()) << "in the pause";
    auto events = rec.events();
    // Connecting and connected came first, so the attempt is at index 2 and the reconnecting event
    // at index 3.
    ASSERT_EQ(4u, events.size());
    EXPECT_EQ(VPN_CB_RECONNECT_ATTEMPT, events[2].code);
    EXPECT_EQ(VPN_CB_RECONNECTING, events[3].code);
    EXPECT_EQ(VPN_STATUS_RECONNECTING, events[3].status);

    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED, 2));
    auto log = g_.gw->log();
    ASSERT_EQ(2u, log.connections.size());
    EXPECT_GE(log.connections[1].accepted_at - dropped_at, 3s);
    EXPECT_EQ(VPN_STATUS_CONNECTED, dovev_vpn_get_status());
    EXPECT_EQ(0, dovev_vpn_stop());
    events = rec.events();
    ASSERT_GE(events.size(), 2u);
    // Two events for the end of the thread follow the disconnect, which puts it third from the
    // end.
    EXPECT_EQ(VPN_CB_DISCONNECTED, events[events.size() - 3].code);
    EXPECT_EQ(VPN_ERR_INTERRUPTED, events[events.size() - 3].error);
}

TEST_F(Reconnect, CountAndTimeZeroNeverReconnect) {
    session_test::use_test_runner();
    event_recorder rec;
    ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 0, 0)));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    g_.gw->drop_connections();
    ASSERT_TRUE(session_test::wait_session_gone());
    EXPECT_EQ(rec.codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_CONNECTED,
                                             VPN_CB_DISCONNECTING, VPN_CB_DISCONNECTED,
                                             VPN_CB_THREAD_ENDED, VPN_CB_THREAD_ENDED2}));
    EXPECT_EQ(1, session_test::runner_runs());
}

TEST_F(Reconnect, TimeLimitWithAGatewayThatStoppedListeningGivesTwoTries) {
    session_test::use_test_runner();
    event_recorder rec;
    // With a pause of about three seconds and a limit of 4, the first try falls at about 3
    // seconds, inside the limit, so a second follows; that one falls at about 6, and the series
    // ends.
    ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 0, 4)));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    // The listener is closed before the drop, or the first try could still get through.
    ASSERT_TRUE(g_.gw->set_listening(false));
    g_.gw->drop_connections();
    ASSERT_TRUE(session_test::wait_session_gone(30s));
    std::vector<int> codes = rec.codes();
    EXPECT_EQ(2, count_of(codes, VPN_CB_RECONNECT_ATTEMPT));
    EXPECT_EQ(1, count_of(codes, VPN_CB_RECONNECTING));
    // The runner needs a connection to work on, so refused tries do not add to its runs.
    EXPECT_EQ(1, session_test::runner_runs());
    auto events = rec.events();
    ASSERT_GE(events.size(), 3u);
    // The refused connect is the session's final code.
    bool found = false;
    for (const auto& e : events)
        if (e.code == VPN_CB_DISCONNECTED) {
            found = true;
            EXPECT_EQ(81, e.error);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(1u, connections()) << "no connect got through";
}

TEST_F(Reconnect, TheTimeLimitGoesByTheClock) {
    session_test::use_test_runner();
    event_recorder rec;
    // Set up before the session starts, so the whole series is timed by this clock.
    clock_double clock;
    ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 0, 300)));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    ASSERT_TRUE(g_.gw->set_listening(false));
    g_.gw->drop_connections();
    ASSERT_TRUE(rec.wait_for(VPN_CB_RECONNECT_ATTEMPT));
    // Five minutes pass in the pause before the first try.
    clock.advance_ms(301 * 1000);
    // The 301 seconds added exceed the limit of 300, so the series ends after one attempt although
    // only a few real seconds have passed.
    ASSERT_TRUE(session_test::wait_session_gone(30s));
    EXPECT_EQ(1, count_of(rec.codes(), VPN_CB_RECONNECT_ATTEMPT));
}

TEST_F(Reconnect, EndingCodesAndTunnelsThatNeverCameUpAreNotRetried) {
    const struct {
        const char* name;
        // The step says whether the tunnel comes up and with which code the runner then ends.
        run_step step;
    } cases[] = {
        {"session invalid", {true, VPN_ERR_SESSION_INVALID}},
        {"session timeout", {true, VPN_ERR_SESSION_TIMEOUT}},
        {"logged in elsewhere", {true, VPN_ERR_LOGGED_ELSEWHERE}},
        {"tun device down", {true, VPN_ERR_TUN_DOWN}},
        {"never connected", {false, VPN_ERR_SOCKET_CONNECT}},
    };
    std::string token = tervox_test::state_dir() + "/netauth_token";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each case, because the case before has emptied it.
        tervox_test::write_file(token, "access-token");
        session_test::use_test_runner({c.step});
        event_recorder rec;
        // Five tries and 300 seconds would leave room for a reconnect, so its absence comes from
        // the runner's result and not from the limits.
        ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 5, 300)));
        ASSERT_TRUE(session_test::wait_session_gone());
        EXPECT_EQ(0, count_of(rec.codes(), VPN_CB_RECONNECT_ATTEMPT));
        EXPECT_EQ(1, session_test::runner_runs());
        EXPECT_TRUE(tervox_test::file_exists(token));
        // The file is kept and only its content goes, hence the separate check that it still
        // exists.
        EXPECT_EQ("", tervox_test::read_file(token)) << "the net-auth token is emptied";
    }
}

TEST_F(Reconnect, EndingCodesInsideASeriesClearTheCookie) {
    session_timing_settings().reconnect_pause_ms = 100;
    for (int code : {VPN_ERR_SESSION_INVALID, VPN_ERR_SESSION_TIMEOUT, VPN_ERR_LOGGED_ELSEWHERE}) {
        SCOPED_TRACE(code);
        // The first run comes up and lasts until the drop; the second, already inside the series,
        // ends with the code under test.
        session_test::use_test_runner({{true, 0}, {true, code}});
        event_recorder rec;
        std::string cookie_at_end = "unset";
        rec.on_event = [&](int ev, int) {
            // Read at the disconnecting event, while the session's record is still filled in.
            if (ev == VPN_CB_DISCONNECTING) cookie_at_end = g_l3vpn_data.sess.cookie;
            return 0;
        };
        // The table serves all three rounds, so the count is compared with its value before the
        // start.
        size_t logouts = g_.table.logouts().size();
        ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 5, 300)));
        ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
        g_.gw->drop_connections();
        ASSERT_TRUE(session_test::wait_session_gone());
        EXPECT_EQ("", cookie_at_end);
        EXPECT_EQ(logouts, g_.table.logouts().size()) << "no cookie, no logout";
        EXPECT_EQ(0, count_of(rec.codes(), VPN_CB_THREAD_ENDED2));
        EXPECT_EQ(2, session_test::runner_runs());
    }
}

TEST_F(Reconnect, WireGuardFailureRepeatsThePassOnANewConnection) {
    // The first run fails with 135 before the tunnel is up. Other failures at that point are
    // final, but this one starts the pass over, without a reconnect attempt and with a second
    // connecting event.
    session_test::use_test_runner({{false, 135}, {true, 0}});
    event_recorder rec;
    int wg_at_connect = -1;
    rec.on_event = [&](int ev, int) {
        if (ev == VPN_CB_CONNECTED) wg_at_connect = g_wg_running;
        return 0;
    };
    ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 0, 300)));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    EXPECT_EQ(2, wg_at_connect);
    EXPECT_EQ(2, count_of(rec.codes(), VPN_CB_CONNECTING)) << "the whole pass again";
    EXPECT_EQ(0, count_of(rec.codes(), VPN_CB_RECONNECT_ATTEMPT));
    // The gateway may notice the closed connection a little later than the client, so the test
    // waits for this state instead of reading it once.
    ASSERT_TRUE(g_.gw->wait_for([](const test_gateway::gateway_log& l) {
        return l.connections.size() == 2 && l.connections[0].ended;
    })) << "the first connection was released before the pass began again";
    EXPECT_EQ(0, dovev_vpn_stop());
}

TEST_F(Reconnect, StopInThePauseEndsWithInterrupted) {
    session_test::use_test_runner();
    event_recorder rec;
    ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 0, 300)));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    g_.gw->drop_connections();
    ASSERT_TRUE(rec.wait_for(VPN_CB_RECONNECTING));
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(0, dovev_vpn_stop());
    // The limit lies below the three-second pause, so a stop that sat the pause out would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms) << "the pause ends at the stop";
    auto events = rec.events();
    std::vector<int> tail;
    // The first four events are connecting, connected, attempt and reconnecting, so the end begins
    // at index 4 and events[5] is the disconnect.
    for (size_t i = 4; i < events.size(); ++i) tail.push_back(events[i].code);
    EXPECT_EQ(tail, (std::vector<int>{VPN_CB_DISCONNECTING, VPN_CB_DISCONNECTED,
                                      VPN_CB_THREAD_ENDED, VPN_CB_THREAD_ENDED2}));
    EXPECT_EQ(VPN_ERR_INTERRUPTED, events[5].error);
    // A logout uses a connection of its own, so it is taken off: two connections less one logout
    // leave the one tunnel connect.
    EXPECT_EQ(1u, connections() - g_.table.logouts().size()) << "no second tunnel connect";
}

TEST_F(Reconnect, ManualAndInternalReconnects) {
    session_timing_settings().reconnect_pause_ms = 100;
    session_test::use_test_runner();
    event_recorder rec;
    ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 0, 300)));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    EXPECT_EQ(0, dovev_vpn_reconnect());
    EXPECT_EQ(1, g_reconnectManually);
    // The number counts connected events since the recorder began, so 2 means that the first
    // reconnect is complete. Waiting for it keeps the next request from falling into a series
    // still running.
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED, 2));
    // Although named a stop, this call brings the tunnel down in a way that leads to a reconnect
    // and not to the session's end.
    EXPECT_EQ(0, l3vpn_stop_internal());
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED, 3));
    EXPECT_EQ(0, dovev_vpn_reconnect_with_dns("10.9.9.9"));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED, 4));
    EXPECT_STREQ("10.9.9.9", g_l3vpn_data.sess.custom_dns);
    std::vector<int> codes = rec.codes();
    // Three requests give three separate series of one attempt each, and with the first start the
    // runner has run four times.
    EXPECT_EQ(3, count_of(codes, VPN_CB_RECONNECT_ATTEMPT));
    EXPECT_EQ(3, count_of(codes, VPN_CB_RECONNECTING));
    EXPECT_EQ(4, session_test::runner_runs());
    for (const auto& e : rec.events()) {
        if (e.code == VPN_CB_RECONNECTING) {
            EXPECT_EQ(VPN_STATUS_RECONNECTING, e.status);
        }
    }
    EXPECT_EQ(0, dovev_vpn_stop());
}

TEST_F(Reconnect, AuthenticationOnlyKeepsTheGatewaySession) {
    session_test::use_test_runner();
    event_recorder rec;
    // The connection counts as up once the gateway has accepted it, and the session then ends by
    // itself with code 0. Keeping the session means no logout, and the second thread-end event is
    // missing too.
    ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 0, 300, VPN_FLAG_AUTH_ONLY | VPN_FLAG_KEEP_SESSION)));
    ASSERT_TRUE(session_test::wait_session_gone());
    EXPECT_EQ(rec.codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_CONNECTED,
                                             VPN_CB_DISCONNECTING, VPN_CB_DISCONNECTED,
                                             VPN_CB_THREAD_ENDED}));
    EXPECT_EQ(VPN_STATUS_CONNECTED, rec.events()[1].status);
    EXPECT_EQ(0, rec.events()[3].error);
    EXPECT_EQ(0, session_test::runner_runs()) << "no tunnel is built";
    EXPECT_TRUE(g_.table.logouts().empty());
}

TEST_F(Reconnect, LayerFourStaysUpWhenLayerThreeFails) {
    session_test::use_test_runner({{false, VPN_ERR_TUN_DOWN}});
    event_recorder rec;
    vpn_start_param p = l3_record(port(), 0, 300);
    // This text tells the session that layer 4 is already connected. The failure of layer 3 is
    // therefore reported inside a connected event, with the error and a status of its own, and no
    // disconnect events follow.
    snprintf(p.valid_string, sizeof p.valid_string, "%s", "validcode=@#L4Connected=1");
    ASSERT_EQ(0, dovev_vpn_start2(p));
    ASSERT_TRUE(session_test::wait_session_gone());
    auto events = rec.events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(VPN_CB_CONNECTING, events[0].code);
    EXPECT_EQ(VPN_CB_CONNECTED, events[1].code);
    EXPECT_EQ(VPN_ERR_TUN_DOWN, events[1].error);
    EXPECT_EQ(VPN_STATUS_VX_CONNECTED, events[1].status);
    EXPECT_TRUE(g_.table.logouts().empty());
    // The status is still set when the event is reported and reads 0 once the session has gone.
    EXPECT_EQ(0u, g_l3vpn_data.sess.status) << "the record is then cleared";
}

TEST_F(Reconnect, RemoteDesktopStepConnectsAnewAndReleasesTheOldConnection) {
    session_test::use_test_runner();
    event_recorder rec;
    ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 0, 300, VPN_FLAG_REMOTE_DESKTOP)));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    // The instance query is not available: the step connects anew.
    ASSERT_TRUE(g_.gw->wait_for([](const test_gateway::gateway_log& l) {
        // Both halves matter: the first connection has ended and the second is still open, so the
        // tunnel has moved to the new one.
        return l.connections.size() == 2 && l.connections[0].ended && !l.connections[1].ended;
    }));
    EXPECT_EQ(0, g_iConnectWithoutVXMode);
    EXPECT_EQ(0, dovev_vpn_stop());
}

// Entries of a /proc folder of this process: its descriptors or its threads.
int entries_in(const char* dir) {
    // The count includes the dot entries and, for descriptors, the one opendir itself holds. These
    // extras are the same in each count, so only differences between two counts mean anything. A
    // folder that cannot be opened gives 0.
    int n = 0;
    DIR* d = opendir(dir);
    while (d != nullptr && readdir(d) != nullptr) ++n;
    if (d != nullptr) closedir(d);
    return n;
}

int open_descriptors() { return entries_in("/proc/self/fd"); }
int threads_of_process() { return entries_in("/proc/self/task"); }

TEST_F(Reconnect, TenReconnectsLeaveNoThreadOrDescriptorBehind) {
    session_timing_settings().reconnect_pause_ms = 100;
    session_test::use_test_runner();
    // Gateway threads of earlier connections end with them; count once settled.
    int threads_before = threads_of_process();
    // Taken before the start, so whatever the session opens or starts has to be gone again for the
    // numbers to match.
    int fds_before = open_descriptors();
    event_recorder rec;
    // Keeping the session avoids a logout at the end, and with it one more connection.
    ASSERT_EQ(0, dovev_vpn_start2(l3_record(port(), 0, 300, VPN_FLAG_KEEP_SESSION)));
    // Eleven connects are the first one and ten reconnects. Waiting for connect number i before
    // the next drop makes each drop hit a running tunnel, and the last tunnel is left for the
    // stop.
    for (int i = 1; i <= 11; ++i) {
        ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED, i)) << i;
        if (i <= 10) g_.gw->drop_connections();
    }
    EXPECT_EQ(0, dovev_vpn_stop());
    // Gateway threads end shortly after their connections, so the counts are polled for up to 10
    // seconds instead of compared once.
    EXPECT_TRUE(session_test::wait_until([&] {
        return threads_of_process() == threads_before && open_descriptors() == fds_before;
    }, 10s)) << "threads " << threads_of_process() << " (" << threads_before << "), descriptors "
             << open_descriptors() << " (" << fds_before << ")";
    EXPECT_EQ(11, session_test::runner_runs());
}

}  // namespace
