// Requests by full URL against the test gateway: the request bytes, the
// ports, the zero-trust entry with its redirect, and the JSON POST.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "login_fixture.h"
#include "test_util.h"
#include "test_gateway/portal_pages.h"
#include "vpn_get_config.h"
#include "vpn_globals.h"

namespace {

namespace lp = test_gateway::login;
namespace pp = test_gateway::portal;

class UrlRequests : public login_test::LoginGatewayTest {
  protected:
    std::string url(const std::string& path) const { return "https://" + host_port() + path; }
    std::string get_line(const std::string& path) const {
        return "GET " + path + " HTTP/1.1\r\nHost: " + host_port() +
               "\r\nConnection: Keep-Alive\r\nCookie: QZStandalone=true;SPA-Session=\r\n\r\n";
    }
};

TEST_F(UrlRequests, GetCopiesTheWholeReply) {
    serve({{"GET", "/page", test_gateway::plain_reply("body text")}});
    std::string out(4097, '\0');
    EXPECT_EQ(0, get_url_resp(url("/page?q=1&r=2").c_str(), out.data(), 4096));
    EXPECT_EQ(out.c_str(), std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nbody text"));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], get_line("/page?q=1&r=2"));
    auto conns = gw_->log().connections;
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].marked_hello.size(), 82u) << "the marked ClientHello is sent";
    std::string small(9, '\0');
    EXPECT_EQ(0, get_url_resp(url("/page").c_str(), small.data(), 8));
    EXPECT_STREQ(small.c_str(), "HTTP/1.1") << "at most size bytes";
}

TEST_F(UrlRequests, AUrlWithoutAPathFailsBeforeConnecting) {
    serve({});
    std::string out(64, '\0');
    const std::string never = tervox_test::root() + "/never";
    for (const std::string& bad :
         {"https://" + host_port(), std::string("https://h"), "https://" + host_port() + "/a\rb",
          std::string("https://h:99999/x")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(1, get_url_resp(bad.c_str(), out.data(), 63));
        EXPECT_EQ(1, dovev_vpn_get_tervox_files_byurl(bad.c_str(), never.c_str(), nullptr));
    }
    EXPECT_TRUE(gw_->log().connections.empty());
}

TEST_F(UrlRequests, AnEmptyPortTakesTheRunningSessions) {
    serve({{"GET", "/x", test_gateway::plain_reply("x")}});
    g_l3vpn_data.sess.port = gw_->tcp_port();
    std::string out(256, '\0');
    EXPECT_EQ(0, get_url_resp("https://127.0.0.1:/x", out.data(), 255));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], get_line("/x"));
}

TEST_F(UrlRequests, ZeroTrustEntryFollowsOneRedirect) {
    std::string json =
        "{\"Version\":{\"MAC\":\"5.1\",\"mac_URL\":\"https://"
        "dl\"},\"commoncfg\":{\"tunnel_type\":2},"
        "\"profiles\":[{\"name\":\"p1\"}]}";
    // The redirects name the gateway's own port, known once it listens.
    auto port = std::make_shared<uint16_t>(0);
    auto redirect_to = [port](const std::string& path) {
        return [port, path](const std::string&) {
            return lp::found("https://127.0.0.1:" + std::to_string(*port) + path);
        };
    };
    serve({{"GET", "/entry", {}, redirect_to("/conf")},
           {"GET", "/conf", lp::ok("prefix " + json)},
           {"GET", "/again", {}, redirect_to("/entry")},
           {"GET", "/text", lp::ok("no json here")},
           {"GET", "/nowhere", test_gateway::plain_reply("", "302 Found")}});
    *port = gw_->tcp_port();

    auto cfg = std::make_unique<brisquel_config>();
    memset(cfg.get(), 0, sizeof *cfg);
    EXPECT_EQ(0, dovev_vpn_get_tervox_zentry_byurl(url("/entry").c_str(), 5, cfg.get()));
    EXPECT_STREQ("5.1", cfg->version);
    EXPECT_STREQ("https://dl", cfg->version_url);
    EXPECT_EQ(2, cfg->tunnel_type);
    EXPECT_EQ(1, cfg->profile_count);
    EXPECT_EQ(1, dovev_vpn_get_tervox_zentry_byurl(url("/again").c_str(), 5, cfg.get()))
        << "a redirect to a redirect";
    EXPECT_EQ(1, dovev_vpn_get_tervox_zentry_byurl(url("/text").c_str(), 5, cfg.get()));
    EXPECT_EQ(1, dovev_vpn_get_tervox_zentry_byurl(url("/nowhere").c_str(), 5, cfg.get()))
        << "a redirect without a Location";
    EXPECT_EQ(1, dovev_vpn_get_tervox_zentry_byurl(url("/missing").c_str(), 5, cfg.get()));
    EXPECT_EQ(42, dovev_vpn_get_tervox_zentry_byurl(nullptr, 5, cfg.get()));
    EXPECT_EQ(42, dovev_vpn_get_tervox_zentry_byurl(url("/entry").c_str(), 5, nullptr));
}

TEST_F(UrlRequests, JsonPost) {
    serve({{"POST", "/api/ok", test_gateway::plain_reply("{\"r\":1}")},
           {"POST", "/api/chunked", pp::chunked("{\"chunked\":true}", 3)},
           {"POST", "/api/bad", test_gateway::plain_reply("err", "500 Internal")}});
    std::string json = "{\"user\":\"al\",\"n\":[1,2,3]}";
    char out[64];
    memset(out, 0, sizeof out);
    EXPECT_EQ(0, dovev_vpn_post_tervox_request_byurl(url("/api/ok").c_str(), json.c_str(), out,
                                                     sizeof out));
    EXPECT_STREQ("{\"r\":1}", out);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "POST /api/ok HTTP/1.1\r\nHost: " + host_port() +
                           "\r\nContent-Type: application/json\r\nUser-Agent: tervox\r\nCookie: "
                           "QZStandalone=true;SPA-Session=\r\nContent-Length: " +
                           std::to_string(json.size()) + "\r\n\r\n" + json);
    memset(out, 0, sizeof out);
    EXPECT_EQ(0, dovev_vpn_post_tervox_request_byurl(url("/api/chunked").c_str(), json.c_str(), out,
                                                     sizeof out));
    EXPECT_STREQ("{\"chunked\":true}", out);
    memset(out, 'u', sizeof out);
    EXPECT_EQ(0, dovev_vpn_post_tervox_request_byurl(url("/api/bad").c_str(), json.c_str(), out,
                                                     sizeof out));
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, 'u')) << "left untouched";
    memset(out, 0, sizeof out);
    EXPECT_EQ(0, dovev_vpn_post_tervox_request_byurl(url("/api/ok").c_str(), json.c_str(), out, 4));
    EXPECT_STREQ("{\"r", out) << "at most size - 1 bytes";
    // A JSON text larger than the old request buffer goes out whole.
    std::string big = "{\"k\":\"" + std::string(5000, 'j') + "\"}";
    EXPECT_EQ(0, dovev_vpn_post_tervox_request_byurl(url("/api/ok").c_str(), big.c_str(), out,
                                                     sizeof out));
    EXPECT_EQ(lp::body(requests().back()), big);
}

}  // namespace
