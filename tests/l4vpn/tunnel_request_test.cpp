// The tunnel request and the start-frame exchange against the test gateway.
#include <arpa/inet.h>

#include "l4vpn_fixture.h"
#include "log_capture.h"
#include "vpn_spa.h"

namespace l4test {
namespace {

using test_gateway::plain_reply;
using test_gateway::start_answer;

std::string expected_request(const std::string& host_line, const std::string& spa) {
    return "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\nHost: " + host_line +
           "\r\nCookie: " + std::string(kCookie) + ";QZStandalone=true;SPA-Session=" + spa +
           "\r\nx-devtype: 5\r\nclientid: " + kClientId + "\r\nAppid:Lumenfold\r\n\r\n";
}

class TunnelRequest : public L4vpnTest {};

TEST_F(TunnelRequest, RequestByteForByteInEachHostForm) {
    start_gateway();
    std::string port = std::to_string(gw_->tcp_port());
    const struct {
        const char* name;
        const char* domain;
        bool port_443;  // the gateway's address names port 443
        std::string host_line;
    } cases[] = {
        {"address and port", "", false, "127.0.0.1:" + port},
        {"domain before host", "gw.example", false, "gw.example:" + port},
        {"no port for 443", "", true, "127.0.0.1"},
        {"IPv6 bracketed", "fe80::1", false, "[fe80::1]:" + port},
        {"IPv6 bracketed, 443", "fe80::1", true, "[fe80::1]"},
    };
    for (const auto& c : cases) {
        connect_main();
        snprintf(sess().domain, sizeof sess().domain, "%s", c.domain);
        // The connection is up: only the Host line reads the address's port now.
        if (c.port_443)
            sess().server_addr.sin_port = htons(443);
        ASSERT_EQ(start_tcs(&sess()), 0) << c.name;
        EXPECT_EQ(fs_->tunnels().back().request, expected_request(c.host_line, "")) << c.name;
    }
}

TEST_F(TunnelRequest, CarriesTheSpaSessionAndLogsOnlyLengths) {
    start_gateway();
    set_spa_session("127.0.0.1", gw_->tcp_port(), 1, 0x0102, 0x11223344, 0x55, "k");
    dovev_set_host_info("127.0.0.1", gw_->tcp_port());
    char spa[256] = {};
    ASSERT_EQ(dovev_get_spa_sess(spa, sizeof spa), 0);
    ASSERT_EQ(strlen(spa), 28u);
    connect_main();
    tervox_test::log_capture logs;
    ASSERT_EQ(start_tcs(&sess()), 0);
    std::string host_line = "127.0.0.1:" + std::to_string(gw_->tcp_port());
    EXPECT_EQ(fs_->tunnels().back().request, expected_request(host_line, spa));
    // The cookie, the SPA session and the client id (a device identifier)
    // appear by their lengths only.
    EXPECT_TRUE(logs.has(VPN_LOG_INFO,
                         "l4vpn start, request: GET /prx/000/http/localhost/vpntunnel "
                         "HTTP/1.1\r\nHost: " +
                             host_line +
                             "\r\nCookie len: 22;spa_sess_len:28\r\nx-devtype: 5\r\nclientid: "
                             "<hidden, 36 bytes>\r\nAppid:Lumenfold\r\n\r\n"));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find(kCookie), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(spa), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(kClientId), std::string::npos) << line.message;
    }
}

TEST_F(TunnelRequest, StartFrameIsActionFifteenAndFifteenZeros) {
    start_gateway();
    connect_main();
    ASSERT_EQ(start_tcs(&sess()), 0);
    ASSERT_TRUE(fs_->wait_for([](const frame_server& fs) { return !fs.frames().empty(); }));
    auto frames = fs_->frames();
    EXPECT_FALSE(frames[0].to_client);
    EXPECT_EQ(frames[0].header, std::string("\x0f", 1) + std::string(15, '\0'));
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(frames[1].to_client);
    EXPECT_EQ(frames[1].action, 15);
}

TEST_F(TunnelRequest, RedirectMeansSessionInvalidWithoutTheKilledFlag) {
    start_gateway(
        {}, {{{"HTTP/1.1 302 Redirect\r\nLocation: /prx/000/http/localhost/login\r\nSet-Cookie: "
               "QZsession=secretvalue\r\nContent-Length: 0\r\n\r\n",
               0}},
             true});
    connect_main();
    tervox_test::log_capture logs;
    EXPECT_EQ(start_l4vpn(&g_l3vpn_data, &connected_, 1), 6);
    EXPECT_EQ(sess().error, 6);
    EXPECT_EQ(connected_, 0u);
    EXPECT_EQ(is_l4vpn_session_killed(), 0);
    EXPECT_EQ(l4vpn_current_session(nullptr), nullptr);
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.message.find("secretvalue"), std::string::npos);
    EXPECT_TRUE(fs_->frames().empty());
}

TEST_F(TunnelRequest, OtherRepliesAndWrongStartAnswersAreRefused) {
    const struct {
        const char* name;
        scripted_reply reply;
        start_answer answer;
        bool connection_released;
    } cases[] = {
        {"not found", plain_reply("", "404 Not Found"), start_answer::start, false},
        {"200 of another text", plain_reply("", "200 Fine"), start_answer::start, false},
        {"wrong start answer", frame_server::ok_reply(), start_answer::wrong_action, true},
    };
    for (const auto& c : cases) {
        frame_script script;
        script.answer = c.answer;
        start_gateway(script, c.reply);
        connect_main();
        EXPECT_EQ(start_l4vpn(&g_l3vpn_data, nullptr, 1), 136) << c.name;
        EXPECT_EQ(sess().error, 136) << c.name;
        EXPECT_EQ(sess().ssl == nullptr, c.connection_released) << c.name;
        EXPECT_EQ(l4vpn_current_session(nullptr), nullptr) << c.name;
    }
}

TEST_F(TunnelRequest, StartAnswerSplitAcrossRecordsIsReadWhole) {
    for (size_t cut : {size_t{1}, size_t{8}, size_t{15}}) {
        frame_script script;
        script.answer = start_answer::split;
        script.start_split_at = cut;
        start_gateway(script);
        connect_main();
        run_inline();
        EXPECT_TRUE(wait_ready()) << "cut after " << cut;
        EXPECT_EQ(finish(), 0) << "cut after " << cut;
        EXPECT_EQ(sess().error, 41) << "cut after " << cut;
    }
}

TEST_F(TunnelRequest, StartAnswerCutShortWaitsForTheRest) {
    const struct {
        const char* name;
        bool gateway_hangs_up;  // else the session is stopped
    } cases[] = {{"the gateway hangs up", true}, {"the session stops", false}};
    for (const auto& c : cases) {
        frame_script script;
        script.answer = start_answer::short_frame;
        start_gateway(script);
        connect_main();
        run_inline();
        ASSERT_TRUE(fs_->wait_for([](const frame_server& fs) { return !fs.frames().empty(); }))
            << c.name;
        // Eight bytes of sixteen are in: more may come.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(run_done()) << c.name;
        if (c.gateway_hangs_up)
            fs_->hang_up(newest_tunnel());
        else
            vpn_session_request_stop(&sess());
        ASSERT_TRUE(wait_done()) << c.name;
        runner_.join();
        EXPECT_EQ(result_, 136) << c.name;
        EXPECT_EQ(sess().error, 136) << c.name;
        EXPECT_EQ(sess().ssl, nullptr) << c.name;
        EXPECT_EQ(l4vpn_current_session(nullptr), nullptr) << c.name;
    }
}

TEST_F(TunnelRequest, ReaderFailureIsReturned) {
    // A gateway that hangs up after the request: the page reader's code.
    start_gateway({}, {{}, true});
    connect_main();
    EXPECT_EQ(start_l4vpn(&g_l3vpn_data, nullptr, 1), 12);
}

}  // namespace
}  // namespace l4test
