// The environment difference on a copy of the logged-in session: both request
// forms and their masked log lines, the reply table in its order, the
// gateway's message, the content limit and the texts that are refused.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "log_capture.h"
#include "product_fixture.h"
#include "vpn_errors.h"

namespace {

using namespace product_test;

// Each test starts with a running gateway and a logged-in session, so spa_ and the connection
// count already hold values before the first send.
class EnvDiff : public ProductGatewayTest {
protected:
    void SetUp() override {
        ProductGatewayTest::SetUp();
        serve_logged_in();
    }
    // Fills message_ with a marker first, so a test can tell a message that was written from one
    // that was left alone.
    int send(int type, const std::string& path, const std::string& content) {
        memset(message_, 'x', sizeof message_);
        return dovev_vpn_send_client_env_diff(type, path.c_str(), content.c_str(), message_,
                                              sizeof message_);
    }
    // The cookie line as the log shows it, with the length of each value instead of its text; the
    // SPA session is 28 characters long.
    std::string masked_cookie() const {
        return "Cookie: QZStandalone=true;SPA-Session=28;" + std::to_string(kCookie.size()) + "\r\n";
    }
    char message_[64];
};

TEST_F(EnvDiff, AGetCarriesTheDifferenceAsItsQuery) {
    tervox_test::log_capture log;
    char answer[64];
    memset(answer, 'x', sizeof answer);
    EXPECT_EQ(0, tervox_start_env_action("mac=AA BB&ip=1", answer, sizeof answer));
    EXPECT_STREQ("changeok||", answer);
    auto seen = pages_.requests(cp::kEnvChangedPath);
    ASSERT_EQ(1u, seen.size());
    // The caller's text becomes the query unchanged, with its blank not encoded, and &end=1 is
    // added as the last item.
    std::string line = "GET /prx/000/http/localhost/envchanged?mac=AA BB&ip=1&end=1 HTTP/1.1\r\nHost: " +
                       host_port() + "\r\n";
    EXPECT_EQ(line + "Cookie: QZStandalone=true;SPA-Session=" + spa_ + ";" + kCookie +
                  "\r\nappid: QRTVPN\r\n\r\n",
              seen[0]);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "send client evn check start, req:[" + line + masked_cookie() +
                                          "appid: QRTVPN\r\n\r\n].\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "dovev_vpn_send_client_env_diff: environment change "
                                      "message:changeok||.\n"));
}

TEST_F(EnvDiff, APostCarriesItAsJson) {
    const std::string path = "/prx/000/http/localhost/clientenv";
    tervox_test::log_capture log;
    std::string body = "{\"mac\":\"AA\"}";
    EXPECT_EQ(5, send(2, "clientenv", body)) << "the default empty reply holds no known text";
    EXPECT_EQ('x', message_[0]) << "only the envchanged path hands back a message";
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: " + host_port() + "\r\n";
    std::string tail = "Content-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    // The POST is looked for among the requests of every connection. Without the seen flag the
    // test would pass if no request matched, because the comparison sits inside the loop.
    bool seen = false;
    for (const auto& c : gw_->log().connections)
        for (const std::string& r : c.requests)
            if (r.rfind("POST " + path, 0) == 0) {
                EXPECT_EQ(head + "Cookie: QZStandalone=true;SPA-Session=" + spa_ + ";" + kCookie +
                              "\r\n" + tail + body,
                          r);
                seen = true;
            }
    EXPECT_TRUE(seen);
    // The body is logged as its length, 12 for {"mac":"AA"}. The label here is cotent_len, while
    // the port 443 form has content_len, so the two literals cannot be shared.
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "send client evn check start, req:[" + head + masked_cookie() +
                                          tail + "cotent_len:" + std::to_string(body.size()) +
                                          "].\n"));
}

// The texts are searched for in a fixed order, not by their position in the reply: changeok|| wins
// both before and after changefail||. The reconn variants have codes of their own, 1 against 0 for
// changeok|| and 2 against 4 for changefail||.
TEST_F(EnvDiff, TheReplyTableInItsOrder) {
    struct {
        std::string reply;
        int want;
    } cases[] = {
        {"changeok||changefail||", 0},   {"changefail||changeok||", 0},
        {"changeok_reconn||", 1},        {"302 redirect to login", 2},
        {"changefail_reconn||", 2},      {"changefail||", 4},
        {"invparam||", 3},               {"nothing known", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        pages_.set_replies("GET", cp::kEnvChangedPath,
                           {cp::page("var _QZ_str_errormsg = \"" + c.reply + "\";\n")});
        EXPECT_EQ(c.want, send(1, "envchanged", "a=1"));
        EXPECT_EQ(c.reply.substr(0, sizeof message_ - 1), message_);
    }
}

TEST_F(EnvDiff, ContentUpToTheLimitIsSent) {
    std::string content(130559, 'c');
    EXPECT_EQ(0, send(1, "envchanged", content));
    ASSERT_EQ(1u, pages_.requests(cp::kEnvChangedPath).size());
    EXPECT_NE(std::string::npos,
              pages_.requests(cp::kEnvChangedPath)[0].find("?" + content + "&end=1 HTTP/1.1\r\n"));
    size_t connections = gw_->log().connections.size();
    // One character more, 130560 in all, gives 6 before a connection is opened.
    EXPECT_EQ(6, send(1, "envchanged", content + "c"));
    EXPECT_EQ(1u, pages_.requests(cp::kEnvChangedPath).size()) << "no request";
    EXPECT_EQ(connections, gw_->log().connections.size()) << "not even a connection";
}

TEST_F(EnvDiff, ControlCharactersAreRefusedBlanksPass) {
    size_t connections = gw_->log().connections.size();
    // A line break in the content would end the request line early and turn the rest into a
    // header, so it is refused before connecting.
    EXPECT_EQ(VPN_ERR_PARAMETER, send(1, "envchanged", "a=1 HTTP/1.1\r\nX-Evil: 1"));
    EXPECT_EQ(VPN_ERR_PARAMETER, send(1, "envchanged\n", "a=1"));
    // The path stands in the request line of a POST as well, so its tab is refused there too.
    EXPECT_EQ(VPN_ERR_PARAMETER, send(2, "env\tchanged", "{}"));
    EXPECT_EQ(VPN_ERR_PARAMETER, send(1, "envchanged", "a=\x7f"));
    EXPECT_EQ(connections, gw_->log().connections.size()) << "nothing sent";
    EXPECT_EQ(0, send(1, "envchanged", "os=Mac OS X 14"));
    EXPECT_EQ(5, send(2, "clientenv", "{\n\t\"a\": 1\n}")) << "a JSON body may hold line breaks";
}

TEST_F(EnvDiff, FailuresAreNotSuccess) {
    EXPECT_EQ(103, dovev_vpn_send_client_env_diff(1, "envchanged", "a=1", nullptr, 8));
    // The steps go from a live gateway to a stopped one to a cleared session, and none can move
    // up. The last gives 6 and not 105 although the gateway is still stopped, so the session is
    // checked before connecting.
    pages_.set_replies("GET", cp::kEnvChangedPath, {lp::hang_up()});
    EXPECT_EQ(105, send(1, "envchanged", "a=1")) << "the reply cannot be read";
    gw_->stop();
    EXPECT_EQ(105, send(1, "envchanged", "a=1")) << "the gateway cannot be reached";
    memset(&current_session, 0, sizeof current_session);
    EXPECT_EQ(6, send(1, "envchanged", "a=1"));
}

}  // namespace
