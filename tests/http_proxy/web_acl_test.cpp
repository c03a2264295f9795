// The web ACL: which URLs pass, with which list.
#include <gtest/gtest.h>

#include <string>

#include "vpn_http_proxy.h"

namespace {

class WebAcl : public ::testing::Test {
  protected:
    void TearDown() override { web_acl_freeall(); }
    int check(int type, const char* url, const char* host, uint32_t first_req = 1) {
        client_.first_req = first_req;
        return web_acl_check(&client_, type, url, host);
    }
    http_proxy_client client_{};
};

TEST_F(WebAcl, EmptyListAllowsEverything) {
    EXPECT_EQ(check(REQ_TYPE_HTTP, "http://any.test/x", "any.test"), 1);
    EXPECT_EQ(check(REQ_TYPE_CONNECT, "https://any.test", "any.test"), 1);
}

TEST_F(WebAcl, OneHostPattern) {
    web_acl_add("web.test");
    struct row {
        int type;
        const char* url;
        const char* host;
        uint32_t first_req;
        int allowed;
    } rows[] = {
        {REQ_TYPE_HTTP, "http://web.test/a", "web.test", 1, 1},
        {REQ_TYPE_HTTP, "http://other.test/a", "other.test", 1, 0},
        // The pattern may stand anywhere in the URL.
        {REQ_TYPE_HTTP, "http://other.test/?u=web.test", "other.test", 0, 1},
        // The dot is a dot.
        {REQ_TYPE_HTTP, "http://webxtest/", "webxtest", 1, 0},
        {REQ_TYPE_CONNECT, "https://other.test", "other.test", 1, 0},
        // A CONNECT on a connection that served a request is not checked.
        {REQ_TYPE_CONNECT, "https://other.test", "other.test", 0, 1},
        {REQ_TYPE_PAC, "", "", 1, 1},
        {REQ_TYPE_INVALID, "", "", 1, 1},
        // The gateway's own address always passes.
        {REQ_TYPE_HTTP, "http://2.255.255.249/x", "2.255.255.249", 1, 1},
        {REQ_TYPE_CONNECT, "https://2.255.255.249:8443", "2.255.255.249", 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(check(r.type, r.url, r.host, r.first_req), r.allowed);
    }
}

TEST_F(WebAcl, WildcardsAndSeveralEntries) {
    web_acl_add("*.corp.test/app*");
    web_acl_add("https://vault.test");
    EXPECT_EQ(check(REQ_TYPE_HTTP, "http://a.corp.test/app/x", "a.corp.test"), 1);
    EXPECT_EQ(check(REQ_TYPE_HTTP, "http://a.corp.test/other", "a.corp.test"), 0);
    EXPECT_EQ(check(REQ_TYPE_CONNECT, "https://vault.test", "vault.test"), 1);
    EXPECT_EQ(check(REQ_TYPE_CONNECT, "https://vault.test:8443", "vault.test"), 1);
}

TEST_F(WebAcl, UncompilablePatternDenies) {
    web_acl_add("a(b");
    EXPECT_EQ(check(REQ_TYPE_HTTP, "http://a(b/", "a(b"), 0);
    EXPECT_EQ(check(REQ_TYPE_HTTP, "http://web.test/", "web.test"), 0);
    web_acl_add("web.test");
    EXPECT_EQ(check(REQ_TYPE_HTTP, "http://web.test/", "web.test"), 1);
}

// The check runs on the proxy's one front thread: a gateway's pattern with
// three stars against the longest URL must not hold every other client up.
TEST_F(WebAcl, GatewayWildcardOverTheLongestUrl) {
    web_acl_add("http://*/*/*/x");
    const std::string slashes = "http://" + std::string(2032, '/');  // 2,039 bytes
    const std::string ending_in_x = "http://" + std::string(2029, '/') + "/x";
    EXPECT_EQ(check(REQ_TYPE_HTTP, slashes.c_str(), ""), 0);
    EXPECT_EQ(check(REQ_TYPE_HTTP, ending_in_x.c_str(), ""), 1);
}

TEST_F(WebAcl, EmptyAfterFreeAll) {
    web_acl_add("web.test");
    EXPECT_EQ(check(REQ_TYPE_HTTP, "http://other.test/", "other.test"), 0);
    web_acl_freeall();
    EXPECT_EQ(check(REQ_TYPE_HTTP, "http://other.test/", "other.test"), 1);
}

}  // namespace
