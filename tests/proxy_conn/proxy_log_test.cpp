// Proxy credentials never reach the log; with the request-logging switch on,
// requests are logged with the Proxy-Authorization value masked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "proxy_test_util.h"
#include "vpn_base64.h"
#include "vpn_globals.h"
#include "vpn_proxy.h"

namespace {

using namespace proxy_test;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Tr0ub4dor&3";

std::string base64_text(const std::string& s) {
    char* text = base64_encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    std::string out(text);
    base64_free(text);
    return out;
}

// A proxy that wants Basic.
proxy_reply basic_only(const std::string& req) {
    if (req.find("Proxy-Authorization: Basic ") != std::string::npos)
        return {"HTTP/1.1 200 Connection established\r\n\r\n"};
    return {answer("407 Proxy Authentication Required", {"Proxy-Authenticate: Basic realm=x"})};
}

class ProxyLog : public ::testing::Test {
  protected:
    void SetUp() override { credentials() = credentials_script{}; }
    void TearDown() override {
        g_printlogtraffic = 0;
        dovev_vpn_set_proxy(PROXY_TYPE_NONE, nullptr, 0, nullptr, nullptr, nullptr);
    }
    // Connects through a Basic proxy and returns every logged line.
    std::vector<tervox_test::log_line> connect_and_log() {
        tervox_test::log_capture log(VPN_LOG_DEBUG);
        scripted_proxy proxy(
            [](const std::string& req, size_t, size_t) { return basic_only(req); });
        EXPECT_EQ(dovev_vpn_set_proxy(PROXY_TYPE_HTTP, "127.0.0.1", proxy.port(), kUser, kPassword,
                                      "CORP"),
                  0);
        auto sess = new_session();
        EXPECT_EQ(proxy_connect(sess.get(), "gw.example", 443), 0);
        if (sess->sock > 0)
            close(sess->sock);
        return log.lines();
    }
    void expect_no_secret(const std::vector<tervox_test::log_line>& lines) {
        const std::string secrets[] = {kPassword,
                                       base64_text(std::string(kUser) + ":" + kPassword)};
        for (const auto& line : lines)
            for (const auto& secret : secrets)
                EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    }
};

TEST_F(ProxyLog, SwitchOff) {
    auto lines = connect_and_log();
    expect_no_secret(lines);
    bool response_logged = false;
    for (const auto& line : lines) {
        EXPECT_EQ(line.message.find("proxy request:"), std::string::npos);
        if (line.message.rfind("proxy server response:\nHTTP/1.1 200", 0) == 0)
            response_logged = true;
    }
    EXPECT_TRUE(response_logged);
}

TEST_F(ProxyLog, SwitchOnMasksTheAuthorization) {
    g_printlogtraffic = 1;
    auto lines = connect_and_log();
    expect_no_secret(lines);
    const std::string credentials = base64_text(std::string(kUser) + ":" + kPassword);
    const std::string expected = "proxy request:\n" +
                                 proxy_request_for_log(*proxy_connect_request(
                                     "gw.example", 443, "Basic", credentials.c_str())) +
                                 "\n";
    bool found = false;
    for (const auto& line : lines)
        if (line.level == VPN_LOG_INFO && line.message == expected)
            found = true;
    EXPECT_TRUE(found) << expected;
    EXPECT_NE(expected.find("Proxy-Authorization: Basic <hidden, " +
                            std::to_string(credentials.size()) + " bytes>\r\n"),
              std::string::npos);
}

}  // namespace
