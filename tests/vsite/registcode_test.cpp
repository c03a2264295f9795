// The registration code of mobile authentication.
#include "log_capture.h"
#include "vsite_fixture.h"

namespace {

using namespace vsite_test;

// Serves both as the route scripted into the gateway and as the request line that head() expects.
constexpr char kPath[] = "/ueba/openapi/policy/v1/registCode";

// Each test scripts the gateway first, then calls the client and compares what arrived.
class RegistCode : public VsiteTest {
  protected:
    int ask(const char* user, const char* tmpl, const char* imei, char* out, int size) {
        return dovev_vpn_get_mauth_registcode("127.0.0.1", gw_->tcp_port(), user, tmpl, imei, out,
                                              size);
    }
    // The full expected header block, up to and including the blank line. Tests append the body
    // and compare the whole request, so header order and spacing count too. SPA-Session stays
    // empty because these requests are made without a login.
    std::string head(size_t body_len) const {
        return std::string("POST ") + kPath + " HTTP/1.1\r\nHost: " + host_port() +
               "\r\nContent-Type: application/json\r\nUser-Agent: tervox\r\nCookie: "
               "QZStandalone=true;SPA-Session=\r\nContent-Length: " +
               std::to_string(body_len) + "\r\n\r\n";
    }
};

TEST_F(RegistCode, TwoOrThreeKeys) {
    serve({{"POST", kPath, test_gateway::plain_reply("RC-123456")}});
    tervox_test::log_capture logs;
    char out[64] = {0};
    EXPECT_EQ(0, ask("al", "", "DEV1", out, sizeof out));
    EXPECT_STREQ("RC-123456", out);
    memset(out, 0, sizeof out);
    EXPECT_EQ(0, ask("a\"l\\", "sms-t", "DEV 2", out, sizeof out));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    std::string two = "{\"username\": \"al\", \"imei\": \"DEV1\"}";
    std::string three =
        "{\"username\": \"a\\\"l\\\\\", \"imei\": \"DEV%202\", \"smsTemplate\": \"sms-t\"}";
    EXPECT_EQ(seen[0], head(two.size()) + two);
    EXPECT_EQ(seen[1], head(three.size()) + three) << "user and template escaped as JSON";
    // Neither the code received nor the device id sent may show up in a log line.
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.message.find("RC-123456"), std::string::npos) << l.message;
        EXPECT_EQ(l.message.find("DEV1"), std::string::npos) << l.message;
    }
    EXPECT_TRUE(gw_->log().connections[0].client_cert.empty());
}

TEST_F(RegistCode, RepliesIntoTheOutput) {
    // The counter is shared so that it survives copies of the handler, and each request moves on
    // to the next reply.
    auto turn = std::make_shared<int>(0);
    serve({{"POST", kPath, {}, [turn](const std::string&) -> test_gateway::scripted_reply {
                switch ((*turn)++) {
                    case 0:
                        return pp::chunked("CHUNKED-CODE", 4);
                    case 1:
                        return test_gateway::plain_reply("0123456789");
                    default:
                        return test_gateway::plain_reply("denied", "403 Forbidden");
                }
            }}});
    char out[32] = {0};
    EXPECT_EQ(0, ask("u", "", "i", out, sizeof out));
    EXPECT_STREQ("CHUNKED-CODE", out);
    memset(out, 0, sizeof out);
    // The body has ten characters and the size given is 10, so nine are kept and the last byte
    // holds the terminator.
    EXPECT_EQ(0, ask("u", "", "i", out, 10));
    EXPECT_STREQ("012345678", out) << "a body of out_size bytes gives out_size - 1";
    // Filled without a terminator, so the check has to compare by length. A 403 still returns 0,
    // and only the unchanged buffer shows that no code came.
    memset(out, 'z', sizeof out);
    EXPECT_EQ(0, ask("u", "", "i", out, sizeof out));
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'z')) << "untouched";
}

TEST_F(RegistCode, TheDeviceIdIsCutAfterEncoding) {
    serve({{"POST", kPath, test_gateway::plain_reply("c")}});
    // Forty characters encode to 120, of which 63 are kept: exactly 21 whole %23 escapes.
    std::string imei(40, '#');
    char out[8] = {0};
    EXPECT_EQ(0, ask("u", "", imei.c_str(), out, sizeof out));
    std::string body = lp::body(requests().at(0));
    std::string encoded;
    for (int i = 0; i < 21; ++i)
        encoded += "%23";
    EXPECT_EQ(body, "{\"username\": \"u\", \"imei\": \"" + encoded.substr(0, 63) + "\"}");
}

TEST_F(RegistCode, MissingArguments) {
    serve({});
    char out[8];
    // A null pointer in any argument gives 42, whereas the empty template passed in the other
    // calls counts as present.
    EXPECT_EQ(42, ask(nullptr, "", "i", out, sizeof out));
    EXPECT_EQ(42, ask("u", nullptr, "i", out, sizeof out));
    EXPECT_EQ(42, ask("u", "", nullptr, out, sizeof out));
    EXPECT_EQ(42, ask("u", "", "i", nullptr, 8));
    EXPECT_EQ(42, dovev_vpn_get_mauth_registcode(nullptr, 1, "u", "", "i", out, 8));
    EXPECT_EQ(0, dovev_vpn_mauth_regist("h", 1, "u", "", "i", out, 8));
    EXPECT_TRUE(gw_->log().connections.empty());
}

}  // namespace
