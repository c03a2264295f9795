// The layer-4 loop: what it sends once the tunnel is up, the connected event,
// starts and stops, keepalives and silence.
#include <sys/socket.h>
#include <unistd.h>

#include "l4vpn_fixture.h"
#include "log_capture.h"
#include "platform/clock_double.h"

namespace l4test {
namespace {

using clock_type = std::chrono::steady_clock;

struct event_record {
    std::mutex mutex;
    std::vector<std::pair<int, int>> events;  // code, error
    int answer_connected = 0;
};
event_record& events() {
    static event_record r;
    return r;
}
int record_event(int code, int error, void*, int, void*, int*) {
    std::lock_guard<std::mutex> lock(events().mutex);
    events().events.emplace_back(code, error);
    return code == VPN_CB_CONNECTED ? events().answer_connected : 0;
}

class Loop : public L4vpnTest {
  protected:
    // The recorder outlives a test: what one test saw or answered is not the next one's.
    void SetUp() override {
        L4vpnTest::SetUp();
        std::lock_guard<std::mutex> lock(events().mutex);
        events().events.clear();
        events().answer_connected = 0;
    }
};

// The token as the application reads it, while the loop may be writing it.
std::string token() {
    char text[sizeof g_chQVTokenL4];
    l4vpn_get_qvtoken(text, sizeof text);
    return text;
}

TEST_F(Loop, AfterReadySendsTokenRequestThenKeepaliveAndRaisesConnected) {
    start_gateway();
    connect_main();
    sess().callback = record_event;
    run_inline();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(sess().status, static_cast<uint32_t>(VPN_STATUS_CONNECTED));
    auto frames = fs_->frames();
    std::vector<std::string> from_client;
    for (const auto& f : frames)
        if (!f.to_client)
            from_client.push_back(f.header);
    ASSERT_GE(from_client.size(), 3u);
    EXPECT_EQ(from_client[0], std::string("\x0f", 1) + std::string(15, '\0'));
    EXPECT_EQ(from_client[1], std::string("\x1f", 1) + std::string(15, '\0'));
    EXPECT_EQ(from_client[2], std::string("\x0d", 1) + std::string(15, '\0'));
    {
        std::lock_guard<std::mutex> lock(events().mutex);
        ASSERT_FALSE(events().events.empty());
        EXPECT_EQ(events().events[0], std::make_pair(int{VPN_CB_CONNECTED}, 0));
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(sess().error, 41);
    EXPECT_EQ(connected_, 1u);
    EXPECT_EQ(l4vpn_current_session(nullptr), nullptr);
}

TEST_F(Loop, RefusedConnectedEventEndsTheRunWithoutError) {
    start_gateway();
    connect_main();
    events().answer_connected = 1;
    sess().callback = record_event;
    EXPECT_EQ(start_l4vpn(&g_l3vpn_data, nullptr, 1), 0);
    EXPECT_EQ(sess().error, 0);
    EXPECT_TRUE(sent(L4VPN_GET_INFO).empty());
    EXPECT_TRUE(sent(L4VPN_KEEPALIVE).empty());
    EXPECT_EQ(l4vpn_current_session(nullptr), nullptr);
}

TEST_F(Loop, SecondStartIsRefusedAndInlineStopHasNothingToStop) {
    start_gateway();
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    EXPECT_EQ(start_l4vpn(&g_l3vpn_data, nullptr, 1), 25);
    EXPECT_EQ(start_l4vpn(&g_l3vpn_data, nullptr, 0), 25);
    EXPECT_EQ(stop_l4vpn(&g_l3vpn_data), 26);
    // The running session is untouched: it still answers for its tunnel.
    EXPECT_FALSE(run_done());
    EXPECT_EQ(l4vpn_send_qvtoken(), 0);
    EXPECT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return fs.frames_of(L4VPN_GET_INFO, false).size() >= 2; }));
    EXPECT_EQ(finish(), 0);
}

TEST_F(Loop, MainStopFlagEndsTheRunWithinOneKeepalive) {
    start_gateway();
    set_l4vpn_keepalive(1);
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    auto asked = clock_type::now();
    vpn_session_request_stop(&sess());
    ASSERT_TRUE(wait_done());
    // The gateway answers every keepalive, so only the stop can end the run
    // (41); the bound allows a loaded machine its pauses.
    EXPECT_LT(clock_type::now() - asked, std::chrono::seconds(10));
    EXPECT_EQ(sess().error, 41);
    runner_.join();
}

TEST_F(Loop, SilentGatewayGetsFourKeepalivesThenTheRunEnds) {
    start_gateway(silent_script());
    set_l4vpn_keepalive(1);
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    auto ready = clock_type::now();
    ASSERT_TRUE(wait_done());
    runner_.join();
    EXPECT_EQ(sess().error, 50);
    // The first keepalive goes out with the token request; four more follow
    // one period apart, and the fifth silent period ends the run.
    auto keepalives = sent(L4VPN_KEEPALIVE);
    ASSERT_EQ(keepalives.size(), 5u);
    for (size_t i = 2; i < keepalives.size(); ++i)
        EXPECT_GE(keepalives[i].at - keepalives[i - 1].at, std::chrono::milliseconds(900));
    EXPECT_GE(clock_type::now() - ready, std::chrono::milliseconds(4500));
}

TEST_F(Loop, TheSilenceLineGivesTheClocksTimes) {
    clock_double clock;
    clock.wall_at(1712174709);
    tervox_test::log_capture log(VPN_LOG_WARNING);
    start_gateway(silent_script());
    set_l4vpn_keepalive(1);
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(wait_done());
    runner_.join();
    EXPECT_EQ(sess().error, 50);
    EXPECT_TRUE(log.has(VPN_LOG_WARNING,
                        "l4vpn, now: 1712174709, last recv time: 1712174709, 0 seconds no "
                        "response, disconnect\n"));
}

TEST_F(Loop, BackgroundNeitherSendsKeepalivesNorEndsTheRun) {
    start_gateway(silent_script());
    set_l4vpn_keepalive(1);
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    l4vpn_enter_background();
    size_t before = sent(L4VPN_KEEPALIVE).size();
    // Past the five periods that end a silent run in the foreground.
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    EXPECT_FALSE(run_done());
    // At most one keepalive was already under way when the background began.
    EXPECT_LE(sent(L4VPN_KEEPALIVE).size(), before + 1);
    l4vpn_enter_foreground();
    ASSERT_TRUE(wait_done());
    runner_.join();
    EXPECT_EQ(sess().error, 50);
}

TEST_F(Loop, LocalActivityResetsTheSilenceCount) {
    start_gateway(silent_script());
    backend_listener backend;
    set_l4vpn_keepalive(1);
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    local_connection conn = connect_through(backend);
    ASSERT_GE(conn.client, 0);
    // Local data every 600 ms for longer than five silent periods.
    auto active_until = clock_type::now() + std::chrono::milliseconds(6500);
    while (clock_type::now() < active_until) {
        ASSERT_TRUE(send_all(conn.client, "x"));
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ASSERT_FALSE(run_done());
    }
    auto quiet_from = clock_type::now();
    ASSERT_TRUE(wait_done());
    runner_.join();
    EXPECT_EQ(sess().error, 50);
    EXPECT_GE(clock_type::now() - quiet_from, std::chrono::milliseconds(4000));
}

TEST_F(Loop, TokenAnswerSetsTheTokenAndZeroLeavesIt) {
    const struct {
        const char* name;
        std::string body;
        std::string token;
    } cases[] = {
        {"a number", "{\"qvtoken\":1234}", "1234"},
        {"zero", "{\"qvtoken\":0}", ""},
        {"no member", "{\"other\":7}", ""},
        {"not JSON", "qvtoken=99", ""},
        // The closing brace lies past the 16,384 bytes that are parsed.
        {"cut before parsing", "{\"qvtoken\":55,\"pad\":\"" + std::string(16384, 'a') + "\"}", ""},
        {"exactly the limit", "{\"qvtoken\":56,\"pad\":\"" + std::string(16384 - 23, 'a') + "\"}",
         "56"},
    };
    for (const auto& c : cases) {
        frame_script script;
        script.info_body = c.body;
        start_gateway(script);
        connect_main();
        tervox_test::log_capture logs(VPN_LOG_INFO);
        run_inline();
        ASSERT_TRUE(wait_ready()) << c.name;
        // The token answer comes first, the keepalive answer after it: once
        // the second is handled, so is the first.
        ASSERT_TRUE(eventually([&] { return logs.has(VPN_LOG_INFO, "l4vpn session keepalive\n"); }))
            << c.name;
        EXPECT_EQ(token(), c.token) << c.name;
        EXPECT_EQ(finish(), 0);
    }
}

TEST_F(Loop, TheTokenIsReadWholeWhileTheGatewayRewritesIt) {
    const std::string values[] = {"1111111111", "22"};
    frame_script script;
    script.info_body = "{\"qvtoken\":" + values[0] + "}";
    start_gateway(script);
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    std::vector<std::string> answers;
    for (int i = 0; i < 2000; ++i)
        answers.push_back(frame_server::frame(
            L4VPN_GET_INFO, "0.0.0.0", 0, 0, "{\"qvtoken\":" + values[i % 2] + "}"));
    answers.push_back(frame_server::frame(L4VPN_GET_INFO, "0.0.0.0", 0, 0, "{\"qvtoken\":333}"));
    fs_->send(newest_tunnel(), std::move(answers));
    // Every read is one whole token, never one half over another.
    std::string seen;
    ASSERT_TRUE(eventually([&] {
        seen = token();
        EXPECT_TRUE(seen.empty() || seen == values[0] || seen == values[1] || seen == "333")
            << seen;
        return seen == "333";
    }));
    EXPECT_EQ(finish(), 0);
}

TEST_F(Loop, TokenRequestFromAnotherThreadAndTheSessionText) {
    frame_script script;
    script.info_body = "{\"qvtoken\":77}";
    start_gateway(script);
    connect_main();
    run_inline();
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(eventually([] { return token() == "77"; }));
    // Several threads ask at once; every request is one whole frame.
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i)
        askers.emplace_back([] {
            for (int j = 0; j < 10; ++j)
                EXPECT_EQ(l4vpn_send_qvtoken(), 0);
        });
    for (auto& t : askers)
        t.join();
    EXPECT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return fs.frames_of(L4VPN_GET_INFO, false).size() == 41; }));
    char text[64] = {};
    get_l4_session(text, 5);
    EXPECT_EQ(std::string(text), std::string(kCookie).substr(0, 5));
    EXPECT_EQ(finish(), 0);
    // Without a session nothing is copied and no frame goes out.
    char after[8] = {};
    get_l4_session(after, sizeof after);
    EXPECT_EQ(after[0], '\0');
    EXPECT_EQ(l4vpn_send_qvtoken(), 3);
}

}  // namespace
}  // namespace l4test
