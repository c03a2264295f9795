// The WireGuard, IPsec and ACL lists and the percent-decoder.
#include <sys/stat.h>

#include "log_capture.h"
#include "test_util.h"
#include "vpn_portal.h"
#include "vsite_fixture.h"

namespace {

using namespace vsite_test;

constexpr char kWg[] = "/prx/000/http/localhost:54323/wg/v1/available_wg_list";
constexpr char kIpsec[] = "/prx/000/http/localhost/avaliableipseclsit";
constexpr char kAcl[] = "/prx/000/http/localhost/aclist";

test_gateway::scripted_reply kept(const std::string& bytes) {
    return {{{bytes, 0}}, false};
}

class ListRequests : public VsiteTest {
  protected:
    std::string acl_file() const { return tervox_test::state_dir() + "/acl_rule"; }
};

TEST_F(ListRequests, WireGuardAndIpsecHandBackTheirJson) {
    std::string json = "{\"error\":0,\"data\":{\"wireguards\":[]}}";
    std::string with_json = test_gateway::plain_reply(json).pieces[0].bytes;
    std::string without = test_gateway::plain_reply("no list").pieces[0].bytes;
    serve({{"GET", kWg, kept(with_json)}, {"GET", kIpsec, kept(without)}});
    log_in();
    tervox_test::log_capture logs;
    char out[256];
    EXPECT_EQ(0,
              Session_GetWireGuardList("site-1", "sid_42", "QZsession=given+c_1", out, sizeof out));
    EXPECT_EQ(json, out);
    EXPECT_EQ(0, Session_GetIPSecList("QZsession=given+c_1", out, sizeof out));
    EXPECT_EQ(without, out) << "no brace: the whole reply";
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    std::string rest = "Connection: Keep-Alive\r\n";
    std::string cookie = "Cookie: QZsession=given+c_1;QZStandalone=true;SPA-Session=\r\n\r\n";
    EXPECT_EQ(seen[0], std::string("GET ") + kWg +
                           "?vsite_name=site-1&session_id=sid_42 HTTP/1.1\r\nHost: " + host_port() +
                           "\r\n" + rest + "User-Agent: brisquel-wg\r\n" + cookie);
    EXPECT_EQ(seen[1], std::string("GET ") + kIpsec + " HTTP/1.1\r\nHost: " + host_port() + "\r\n" +
                           rest + cookie);
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.message.find("given+c_1"), std::string::npos) << l.message;
        EXPECT_EQ(l.message.find("sid_42"), std::string::npos) << l.message;
    }
    EXPECT_EQ(gw_->log().connections.size(), 2u);
}

TEST_F(ListRequests, TheWireGuardQueryValuesGoPercentEncoded) {
    serve({{"GET", kWg, kept(test_gateway::plain_reply("{}").pieces[0].bytes)}});
    log_in();
    const struct {
        const char* vsite_name;
        const char* session_id;
        const char* query;
    } cases[] = {
        {"site-1.a_b~", "sid_42", "vsite_name=site-1.a_b~&session_id=sid_42"},
        {"site 1&x=y", "s+d/1=", "vsite_name=site%201%26x%3Dy&session_id=s%2Bd%2F1%3D"},
        {"a HTTP/1.0", "", "vsite_name=a%20HTTP%2F1.0&session_id="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vsite_name);
        tervox_test::log_capture logs;
        char out[64];
        EXPECT_EQ(0, Session_GetWireGuardList(c.vsite_name, c.session_id, "c", out, sizeof out));
        EXPECT_EQ(requests().back(), std::string("GET ") + kWg + "?" + c.query +
                                         " HTTP/1.1\r\nHost: " + host_port() +
                                         "\r\nConnection: Keep-Alive\r\nUser-Agent: brisquel-wg\r\n"
                                         "Cookie: c;QZStandalone=true;SPA-Session=\r\n\r\n");
        if (c.session_id[0] != '\0') {
            for (const auto& l : logs.lines())
                EXPECT_EQ(l.message.find(c.session_id), std::string::npos) << l.message;
        }
    }
}

TEST_F(ListRequests, AListLongerThanTheOutputIsCut) {
    std::string list = "{" + std::string(19998, 'w') + "}";
    serve({{"GET", kWg, kept(test_gateway::plain_reply(list).pieces[0].bytes)}});
    log_in();
    std::string out(16384, 'x');
    EXPECT_EQ(0, Session_GetWireGuardList("s", "i", "c", out.data(), 16384));
    EXPECT_EQ(std::string(out.c_str()), list.substr(0, 16383));
}

TEST_F(ListRequests, FailuresAre13) {
    serve({{"GET", kWg, lp::hang_up()},
           {"GET", kIpsec, kept("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}});
    char out[64];
    EXPECT_EQ(13, Session_GetWireGuardList("s", "i", "c", out, sizeof out)) << "no session";
    EXPECT_TRUE(gw_->log().connections.empty());
    log_in();
    EXPECT_EQ(13, Session_GetWireGuardList("s", "i", "c", out, sizeof out)) << "closed";
    EXPECT_EQ(13, Session_GetWireGuardList("s\r\nX: y", "i", "c", out, sizeof out));
    gw_->stop();
    EXPECT_EQ(13, Session_GetIPSecList("c", out, sizeof out)) << "no connection";
}

TEST_F(ListRequests, TheAclListLandsWholeInItsFile) {
    std::string acl(100000, 'a');
    for (size_t i = 0; i < acl.size(); i += 977)
        acl[i] = 'Z';
    auto turn = std::make_shared<int>(0);
    serve({{"GET", kAcl, {}, [turn, acl](const std::string&) {
                switch ((*turn)++) {
                    case 0:
                        return test_gateway::plain_reply("x\nvar _QZ_str_errormsg = \"" + acl +
                                                         "\";\n");
                    case 1:
                        return test_gateway::plain_reply("var _QZ_other = \"y\";");
                    default:
                        return test_gateway::plain_reply("var _QZ_str_errormsg = \"open");
                }
            }}});
    log_in();
    EXPECT_EQ(0, Session_GetAclList("c"));
    EXPECT_TRUE(tervox_test::read_file(acl_file()) == acl);
    EXPECT_EQ(13, Session_GetAclList("c")) << "no variable";
    EXPECT_TRUE(tervox_test::read_file(acl_file()) == acl) << "the old list is kept";
    EXPECT_EQ(0, Session_GetAclList("c")) << "no closing quote";
    EXPECT_FALSE(tervox_test::file_exists(acl_file()));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::string("GET ") + kAcl + " HTTP/1.1\r\nHost: " + host_port() +
                           "\r\nConnection: Keep-Alive\r\nCookie: c;QZStandalone=true;SPA-Session="
                           "\r\n\r\n");
}

TEST(SaveAclInfo, AppendsItsPieces) {
    std::string path = tervox_test::state_dir() + "/acl_rule";
    SaveAclInfo(0, "");
    EXPECT_FALSE(tervox_test::file_exists(path));
    SaveAclInfo(1, "one;");
    SaveAclInfo(0, "two");
    EXPECT_EQ("one;two", tervox_test::read_file(path));
}

TEST(UrlDecode, Cases) {
    struct {
        const char* in;
        int in_len;
        int out_size;
        int result;
        const char* out;
    } cases[] = {
        {"a%2Fb%2fc+d", 11, 64, 7, "a/b/c d"},
        {"%2g", 3, 64, 0, ""},
        {"ab%zz", 5, 64, 0, "ab"},
        {"abcdef", 6, 4, 3, "abc"},
        {"abcdef", 2, 64, 2, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(c.result, URLDecode(c.in, c.in_len, out, c.out_size));
        EXPECT_STREQ(c.out, out);
    }
    char untouched[4] = {'k', 'k', 'k', '\0'};
    EXPECT_EQ(0, URLDecode("", 0, untouched, sizeof untouched));
    EXPECT_STREQ("kkk", untouched);
    EXPECT_EQ(0, URLDecode(nullptr, 3, nullptr, 4));
}

}  // namespace
