// The three start calls: what they put into the session context, and what a
// start does while a session runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dovev_vpn.h"
#include "session_test_support.h"
#include "test_util.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"
#include "vpn_skf.h"

namespace {

using session_test::event_recorder;

// The context as the session thread sees it when it raises event 1.
struct first_event_view {
    std::string host, devname, devid, clientid, ext1, cookie, valid_string, vyn_instance;
    uint16_t tunnel_mtu = 0;
    // No test expects 99, nor a status of -1, so a context that was never looked at shows up as a
    // mismatch and not as a valid zero.
    uint32_t speed_tunnel = 99, udp_encrypt_req = 99, dispatch_rule = 99;
    uint32_t flags = 0;
    int status = -1;
    bool seen = false;
};

// Starts through `start` and looks at the context inside event 1.
template <typename Start>
first_event_view view_at_event_1(Start start) {
    // The recorder and the view are locals that the session thread uses, so this function must not
    // return before the session is gone. The start passed in has to use record_event as its
    // callback, or nothing is seen.
    event_recorder rec;
    first_event_view v;
    rec.on_event = [&](int code, int) {
        // Only the first connecting event is taken; a later one would overwrite the view with a
        // context that has moved on.
        if (code != VPN_CB_CONNECTING || v.seen) return 0;
        const vpn_session& s = g_l3vpn_data.sess;
        // The text is copied into strings, because the record is cleared when the session ends and
        // pointers into it would then read empty.
        v = {s.host,       s.devname,   s.devid,           s.clientid,
             s.ext1,       s.cookie,    s.valid_string,    s.vyn_instance,
             g_l3vpn_data.tunnel_mtu,   g_l3vpn_data.udp.speed_tunnel,
             g_l3vpn_data.udp.udp_encrypt_req, g_l3vpn_data.udp.dispatch_rule,
             s.flags,      static_cast<int>(s.status), true};
        return 0;
    };
    // Not a fatal check: after a refused start the wait returns at once and the view comes back
    // with seen still false.
    EXPECT_EQ(0, start());
    EXPECT_TRUE(session_test::wait_session_gone());
    return v;
}

// A gateway address where nothing listens: the session ends at its connect.
vpn_start_param nowhere_record() {
    vpn_start_param p;
    memset(&p, 0, sizeof p);
    snprintf(p.host, sizeof p.host, "127.0.0.1");
    // A port that was free a moment ago, so the connect is refused quickly and the session ends by
    // itself.
    p.port = tervox_test::free_port(false);
    // With this flag a start leaves the zero-trust policy alone; the test of that policy sets its
    // own flags.
    p.flags = VPN_FLAG_DAEMON_L3;
    p.callback = event_recorder::record_event;
    return p;
}

TEST(Start2, FillsTheContextFromTheRecord) {
    std::filesystem::create_directories(tervox_test::root() + "/usr/local/Tervox");
    // The id ends at the bar, so HW9 is what has to arrive in ext1.
    tervox_test::write_file(tervox_test::root() + "/usr/local/Tervox/hardwareid_value", "HW9|rest\n");
    vpn_start_param p = nowhere_record();
    p.tunnel_mtu = 1500;
    snprintf(p.clientid, sizeof p.clientid, "%s", "11111111-2222-3333-4444-555555555555");
    snprintf(p.cookie, sizeof p.cookie, "%s", "QZsession=a+b_c");
    snprintf(p.valid_string, sizeof p.valid_string, "%s", "validcode=V1");
    snprintf(p.devid, sizeof p.devid, "%s", "DEVICE-1");
    first_event_view v = view_at_event_1([&] { return dovev_vpn_start2(p); });
    ASSERT_TRUE(v.seen);
    EXPECT_EQ(v.tunnel_mtu, 1300) << "whatever the record says";
    EXPECT_EQ(v.clientid, "11111111-2222-3333-4444-555555555555") << "a given client id survives";
    EXPECT_EQ(v.host, "127.0.0.1");
    EXPECT_EQ(v.devid, "DEVICE-1");
    EXPECT_EQ(v.ext1, "HW9");
    EXPECT_EQ(v.cookie, "QZsession=a+b_c");
    // The record holds validcode=V1, but the context seen in the event has only V1.
    EXPECT_EQ(v.valid_string, "V1") << "the thread keeps the bare code";
    EXPECT_EQ(v.vyn_instance, "default");
    // The start adds the second flag itself; the record asked only for the first.
    EXPECT_EQ(v.flags, VPN_FLAG_DAEMON_L3 | VPN_FLAG_KEEP_PREPARED);
    EXPECT_EQ(v.status, VPN_STATUS_CONNECTING);
    // Speed tunnel 0 leaves the speed-tunnel fields alone.
    EXPECT_EQ(v.speed_tunnel, 0u);
    EXPECT_EQ(v.udp_encrypt_req, 0u);
    EXPECT_EQ(v.dispatch_rule, 0u);
}

TEST(Start2, HardwareIdOverTwoHundredFiftyFiveIsRefused) {
    vpn_start_param p = nowhere_record();
    // 256 characters is one more than the limit. The second half of the test uses 255, the longest
    // id that is accepted.
    memset(p.hardwareid, 'H', 256);
    // A false leftover status, with no session behind it. That it reads 0 after the refusal shows
    // that the context is cleared before the length is checked.
    g_l3vpn_data.sess.status = VPN_STATUS_CONNECTED;
    EXPECT_EQ(VPN_ERR_PARAMETER, dovev_vpn_start2(p));
    EXPECT_EQ(0, vpn_session_active());
    EXPECT_EQ(0u, g_l3vpn_data.sess.status) << "the context was already cleared";
    EXPECT_EQ(0, dovev_vpn_get_status());

    // The field has to be wiped first: writing 255 characters over the old 256 would leave the
    // last one in place, and the id would still be too long.
    memset(p.hardwareid, 0, sizeof p.hardwareid);
    memset(p.hardwareid, 'H', 255);
    first_event_view v = view_at_event_1([&] { return dovev_vpn_start2(p); });
    EXPECT_TRUE(v.seen);
}

// The policy text goes only when no flag marks a special session and g_zt_info.flag is 0. Each of
// the other three cases changes one of these conditions and has to keep the text.
TEST(Start2, ZeroTrustPolicyIsClearedOnlyForOrdinarySessions) {
    const struct {
        uint32_t flags;
        int flag_before;
        bool cleared;
    } cases[] = {{0, 0, true}, {0, 1, false}, {VPN_FLAG_DAEMON_L3, 0, false},
                 {VPN_FLAG_L4_ONLY, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // Both fields are set again in each pass, since the pass before may have cleared the text.
        g_zt_info.flag = c.flag_before;
        strcpy(g_zt_info.rule, "{\"rule\":1}");
        vpn_start_param p = nowhere_record();
        p.flags = c.flags;
        view_at_event_1([&] { return dovev_vpn_start2(p); });
        // An empty first byte stands for a cleared text. The flag itself has to come through
        // unchanged in every case.
        EXPECT_EQ(c.cleared, g_zt_info.rule[0] == '\0');
        EXPECT_EQ(c.flag_before, g_zt_info.flag);
    }
}

// The record sets only the speed tunnel. The start adds the encryption request and dispatch rule
// 3, which without the speed tunnel are both 0, as the first test shows.
TEST(Start2, SpeedTunnelChoiceBringsEncryptionAndAllUdp) {
    vpn_start_param p = nowhere_record();
    p.speed_tunnel = 1;
    first_event_view v = view_at_event_1([&] { return dovev_vpn_start2(p); });
    EXPECT_EQ(v.speed_tunnel, 1u);
    EXPECT_EQ(v.udp_encrypt_req, 1u);
    EXPECT_EQ(v.dispatch_rule, 3u);
}

TEST(Start, WithoutPreparedDataTheHostIsEmptyAndUnresolved) {
    // A gateway left over from an earlier test would give this session a host after all, and it
    // would no longer fail as unresolved.
    session_test::forget_knocks();
    event_recorder rec;
    // The host argument is not read: the session has no gateway to resolve.
    EXPECT_EQ(0, dovev_vpn_start("gateway.example", 443, "", "", "", "", "", "", "", "", "", "",
                                 "", "", nullptr, 0, "", 0, 0, 0, 0, 0, "", VPN_FLAG_DAEMON_L3,
                                 event_recorder::record_event));
    ASSERT_TRUE(session_test::wait_session_gone());
    EXPECT_EQ(rec.codes(), (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_DISCONNECTING,
                                             VPN_CB_CONN_FAILED, VPN_CB_THREAD_ENDED}));
    // Index 2 is VPN_CB_CONN_FAILED, which carries the reason for the failure.
    EXPECT_EQ(rec.events()[2].error, VPN_ERR_UNKNOWN_HOST);
    EXPECT_EQ(0, dovev_vpn_get_status()) << "a failed start reads 0, not 1";
}

TEST(Start, EmptyHostNameGivesTheFixedDeviceName) {
    // The private UTS namespace has to come before sethostname, or the test would rename the whole
    // machine. Threads started from this one inherit it, so the session thread sees the same name.
    if (unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "needs root for a UTS namespace";
    ASSERT_EQ(0, sethostname("", 0));
    vpn_start_param p = nowhere_record();
    first_event_view v = view_at_event_1([&] { return dovev_vpn_start2(p); });
    EXPECT_EQ(v.devname, "DovevVPNClient");

    // A second start on the same record shows that the name is read again each time and that the
    // fixed name is only the fallback.
    ASSERT_EQ(0, sethostname("box-7", 5));
    v = view_at_event_1([&] { return dovev_vpn_start2(p); });
    EXPECT_EQ(v.devname, "box-7");
}

TEST(Start, WithoutDeviceIdTakesTheComputersId) {
    vpn_start_param p = nowhere_record();
    char expected[256] = {0};
    // The expected id comes from the public call, so the test holds on any computer.
    ASSERT_EQ(0, dovev_vpn_get_devid(expected, 255));
    first_event_view v = view_at_event_1([&] { return dovev_vpn_start2(p); });
    EXPECT_EQ(v.devid, expected);
    // 36 is the length of a UUID as text: 8 + 4 + 4 + 4 + 12 digits and four hyphens. The record
    // gave no client id, so the start made one.
    EXPECT_EQ(v.clientid.size(), 36u);
}

// A session that stays up: the test runner on the road gateway.
class RunningSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gw_.started);
        session_test::use_test_runner();
        vpn_start_param p = session_test::l4_road_record(gw_.gw->tcp_port(), session_test::kCookie);
        p.callback = event_recorder::record_event;
        // l4_road_record leaves this at zero. The test that drops the connections needs a session
        // that tries to reconnect.
        p.reconn_time = 300;
        ASSERT_EQ(0, dovev_vpn_start2(p));
        // Each test begins with one VPN_CB_CONNECTED already recorded, so a wait for the next one
        // has to ask for two.
        ASSERT_TRUE(rec_.wait_for(VPN_CB_CONNECTED));
    }
    void TearDown() override {
        // Ends whatever session the test left, without a logout request, while the gateway and the
        // recorder still exist.
        dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION);
        EXPECT_EQ(0, vpn_session_active());
    }
    session_test::road_gateway gw_{session_test::kCookie};
    event_recorder rec_;
};

// Marks are put into each store that a start clears, and the cookie and port of the running
// session are noted. A refused start may wipe the first group but must not touch the second.
TEST_F(RunningSession, StartsAnswer25AndKeepTheData) {
    auth_input in;
    memset(&in, 0, sizeof in);
    strcpy(in.method, "pending");
    aaa_auth_input_store(&in);
    strcpy(g_l3vpn_memory_info.host, "cached.example");
    g_skfInfo.device_count = 2;
    strcpy(g_skf_using.device, "key-1");
    // A copy, since comparing the record with itself later would prove nothing.
    std::string cookie = g_l3vpn_data.sess.cookie;
    uint32_t port = g_l3vpn_data.sess.port;

    EXPECT_EQ(VPN_ERR_RUNNING,
              dovev_vpn_start("h", 1, "", "", "u", "p", "", "", "other-cookie", "", "", "", "",
                              "", nullptr, 0, "", 0, 0, 0, 0, 0, "", 0, nullptr));
    // The start still cleared the cancel text, the address cache and the USB-key lists.
    auth_input now;
    aaa_auth_input_load(&now);
    // The cleared input does not read as empty: its method holds this fixed text in place of
    // pending.
    EXPECT_STREQ(now.method, "user_cancel_the_aaa");
    EXPECT_STREQ(g_l3vpn_memory_info.host, "");
    EXPECT_EQ(g_skfInfo.device_count, 0);
    EXPECT_STREQ(g_skf_using.device, "");

    vpn_start_param other = session_test::l4_road_record(1, "other");
    // The other two start calls are refused in the same way, with a cookie and port that would
    // show in the record if they had been taken over.
    EXPECT_EQ(VPN_ERR_RUNNING, dovev_vpn_start2(other));
    EXPECT_EQ(VPN_ERR_RUNNING, dovev_vpn_start3("other", "h", "1.2.3.4", 1, 2, "u", "p", "k", 0, nullptr));
    EXPECT_EQ(cookie, g_l3vpn_data.sess.cookie);
    EXPECT_EQ(port, g_l3vpn_data.sess.port);
    EXPECT_EQ(VPN_STATUS_CONNECTED, dovev_vpn_get_status());
}

// The start is called from the session's own last event. If it waited for the old session to end,
// the thread would wait for itself and the stop below would never return.
TEST_F(RunningSession, AStartFromTheLastEventAnswers25WithoutWaiting) {
    int answer_at_31 = -1;
    rec_.on_event = [&](int code, int) {
        if (code == VPN_CB_THREAD_ENDED) {
            vpn_start_param p = session_test::l4_road_record(gw_.gw->tcp_port(), "x");
            answer_at_31 = dovev_vpn_start2(p);
        }
        return 0;
    };
    // The stop returns after the thread is done, so the answer written in the hook can be read
    // here without a lock.
    EXPECT_EQ(0, dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION));
    EXPECT_EQ(VPN_ERR_RUNNING, answer_at_31) << "the ending thread has not cleared the record yet";
    EXPECT_EQ(0, vpn_session_active()) << "stop returned once the thread was done";
    // The hook has to go before the next start. The new session also ends with
    // VPN_CB_THREAD_ENDED, in TearDown, when the local variable it writes to no longer exists.
    rec_.on_event = nullptr;
    vpn_start_param p = session_test::l4_road_record(gw_.gw->tcp_port(), session_test::kCookie);
    p.callback = event_recorder::record_event;
    EXPECT_EQ(0, dovev_vpn_start2(p)) << "a start right after the stop";
    // Two, because the connect from SetUp is still in the recorder.
    EXPECT_TRUE(rec_.wait_for(VPN_CB_CONNECTED, 2));
}

TEST_F(RunningSession, AStopFromAnEventOfTheSessionThreadMarksTheStop) {
    int stop_answer = -1;
    rec_.on_event = [&](int code, int) {
        // Called on the session thread itself, so the stop can only mark the session and return 0;
        // it cannot wait for the thread it runs on.
        if (code == VPN_CB_RECONNECT_ATTEMPT) stop_answer = dovev_vpn_stop();
        return 0;
    };
    // The closed connection ends the runner's read with a failure that is no stop, which leads the
    // session into its reconnect.
    gw_.gw->drop_connections();
    // The hook writes to a local of this test, so the session has to be gone before the test
    // returns.
    ASSERT_TRUE(session_test::wait_session_gone());
    EXPECT_EQ(0, stop_answer);
    // The thread saw the stop in its reconnect pause and ended with 41.
    std::vector<int> codes = rec_.codes();
    EXPECT_EQ(codes, (std::vector<int>{VPN_CB_CONNECTING, VPN_CB_CONNECTED, VPN_CB_RECONNECT_ATTEMPT,
                                       VPN_CB_RECONNECTING, VPN_CB_DISCONNECTING,
                                       VPN_CB_DISCONNECTED, VPN_CB_THREAD_ENDED,
                                       VPN_CB_THREAD_ENDED2}));
    // Index 5 is VPN_CB_DISCONNECTED: the session reports the stop as its reason, not the lost
    // connection that came first.
    EXPECT_EQ(rec_.events()[5].error, VPN_ERR_INTERRUPTED);
}

}  // namespace
