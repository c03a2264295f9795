// Private copies of the logged-in session, the handle, and the requests on
// private connections.
#include <memory>

#include "vsite_fixture.h"

namespace {

using namespace vsite_test;

constexpr char kLoginUpper[] =
    "HTTP/1.1 302 Found\r\nLocation: /PRX/000/HTTP/LOCALHOST/LOGIN\r\nContent-Length: 0\r\n\r\n";
constexpr char kOtherRedirect[] =
    "HTTP/1.1 302 Found\r\nLocation: /prx/000/http/localhost/welcome\r\nContent-Length: 0\r\n\r\n";

test_gateway::scripted_reply kept(const std::string& bytes) {
    return {{{bytes, 0}}, false};
}

class PrivateSessions : public VsiteTest {};

TEST_F(PrivateSessions, TheCopyPrefersTheLoggedInRecord) {
    serve({});
    auto copy = std::make_unique<vpn_session>();
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, copy_session_data(copy.get(), nullptr));
    vsite_handle* h = nullptr;
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_vsite_connect(&h));
    EXPECT_EQ(nullptr, h);
    EXPECT_TRUE(gw_->log().connections.empty()) << "nothing connected without a session";

    snprintf(g_l3vpn_data.sess.host, sizeof g_l3vpn_data.sess.host, "running.example");
    g_l3vpn_data.sess.manually_stop = 1;
    EXPECT_EQ(0, copy_session_data(copy.get(), nullptr));
    EXPECT_STREQ(copy->host, "running.example");
    EXPECT_EQ(copy->manually_stop, 0u) << "a stop of the session does not stop the copy";
    EXPECT_EQ(copy->sock, -1);
    free_sessoin_data(copy.get());

    log_in();
    EXPECT_EQ(0, copy_session_data(copy.get(), nullptr));
    EXPECT_STREQ(copy->host, "127.0.0.1");
    free_sessoin_data(copy.get());
    vsite_handle borrowed{7, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(0, copy_session_data(copy.get(), &borrowed));
    EXPECT_EQ(copy->sock, 7);
}

TEST_F(PrivateSessions, ARawRequestGetsHostAndCookieLines) {
    std::string reply = test_gateway::plain_reply("0123456789").pieces[0].bytes;
    serve({{"GET", "/vs/ok", kept(reply)},
           {"GET", "/vs/gone", kept(kLoginUpper)},
           {"GET", "/vs/moved", kept(kOtherRedirect)}});
    log_in();
    vsite_handle* h = open();
    ASSERT_NE(h, nullptr);
    std::string out(reply.size(), '\0');
    int len = static_cast<int>(out.size());
    EXPECT_EQ(0, dovev_vpn_vsite_request(h, "GET /vs/ok HTTP/1.1\r\nX-A: 1\r\n\r\nDROPPED",
                                         out.data(), &len));
    EXPECT_EQ(len, static_cast<int>(reply.size()));
    EXPECT_EQ(out, reply) << "a reply exactly as long as the output fits";
    len = static_cast<int>(reply.size()) - 1;
    EXPECT_EQ(
        VPN_ERR_BUFFER_SMALL,
        dovev_vpn_vsite_request(h, "GET /vs/ok HTTP/1.1\r\nHost: given\r\n", out.data(), &len));
    out.assign(200, '\0');
    len = 200;
    EXPECT_EQ(VPN_ERR_SESSION_INVALID,
              dovev_vpn_vsite_request(h, "GET /vs/gone HTTP/1.1\r\n\r\n", out.data(), &len));
    len = 200;
    EXPECT_EQ(0, dovev_vpn_vsite_request(h, "GET /vs/moved HTTP/1.1\r\n\r\n", out.data(), &len))
        << "a redirect elsewhere is no ended session";
    dovev_vpn_vsite_close(h);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], "GET /vs/ok HTTP/1.1\r\nX-A: 1\r\nHost: " + host_port() + "\r\n" +
                           cookie_line() + "\r\n");
    EXPECT_EQ(seen[1], "GET /vs/ok HTTP/1.1\r\nHost: given\r\n" + cookie_line() + "\r\n");
    EXPECT_EQ(gw_->log().connections.size(), 1u) << "one connection for the handle";
}

TEST_F(PrivateSessions, GetWithExtras) {
    serve({{"GET", "/vs/page", kept(test_gateway::plain_reply("the body").pieces[0].bytes)},
           {"GET", "/vs/empty", kept("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")},
           {"GET", "/vs/gone", kept(kLoginUpper)}});
    log_in();
    vsite_handle* h = open();
    char* body = nullptr;
    char* page = nullptr;
    int body_len = -1;
    EXPECT_EQ(0, dovev_vpn_vsite_http_get(h, "/vs/page", "X-One: 1\r\n", "extra=2", &body,
                                          &body_len, &page));
    EXPECT_STREQ(body, "the body");
    EXPECT_EQ(body_len, 8);
    EXPECT_EQ(std::string(page), test_gateway::plain_reply("the body").pieces[0].bytes);
    dovev_vpn_vsite_http_free(body);
    dovev_vpn_vsite_http_free(page);
    body = page = nullptr;
    EXPECT_EQ(
        0, dovev_vpn_vsite_http_get(h, "/vs/empty", nullptr, nullptr, &body, &body_len, nullptr));
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(body_len, 0);
    EXPECT_EQ(VPN_ERR_SESSION_INVALID,
              dovev_vpn_vsite_http_get(h, "/vs/gone", nullptr, nullptr, nullptr, nullptr, &page));
    EXPECT_EQ(page, nullptr);
    EXPECT_EQ(42,
              dovev_vpn_vsite_http_get(h, "/vs/page", nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(42, dovev_vpn_vsite_http_get(h, "/vs/page\r\nX: y", nullptr, nullptr, &body, nullptr,
                                           nullptr));
    dovev_vpn_vsite_close(h);
    auto seen = requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "GET /vs/page HTTP/1.1\r\nX-One: 1\r\nHost: " + host_port() +
                           "\r\nCookie: extra=2; " + kCookie +
                           ";QZStandalone=true;SPA-Session=\r\n\r\n");
    EXPECT_EQ(seen[1],
              "GET /vs/empty HTTP/1.1\r\nHost: " + host_port() + "\r\n" + cookie_line() + "\r\n");
}

TEST_F(PrivateSessions, PostCopiesWhatFitsAndTellsTheWholeLength) {
    std::string reply = test_gateway::plain_reply(std::string(460, 'r')).pieces[0].bytes;
    ASSERT_EQ(reply.size(), 500u);
    serve({{"POST", "/vs/form", kept(reply)}});
    log_in();
    vsite_handle* h = open();
    char out[32] = {0};
    int len = 31;
    EXPECT_EQ(0, dovev_vpn_vsite_post(h, "POST /vs/form HTTP/1.1\r\nHost: gw\r\n\r\n", "a=1&b=2", 7,
                                      out, &len));
    EXPECT_EQ(len, 500);
    EXPECT_EQ(std::string(out, 31), reply.substr(0, 31));
    EXPECT_EQ(out[31], '\0');
    EXPECT_EQ(42, dovev_vpn_vsite_post(h, "POST /vs/form HTTP/1.1\r\n", "x", 1, nullptr, &len));
    dovev_vpn_vsite_close(h);
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "POST /vs/form HTTP/1.1\r\nHost: gw\r\n" + cookie_line() +
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                           "7\r\n\r\na=1&b=2");
}

TEST_F(PrivateSessions, AuditLog) {
    auto answers = std::make_shared<int>(0);
    serve({{"POST", "/prx/000/http/localhost/client_log.html", {}, [answers](const std::string&) {
                return ++*answers == 1
                           ? test_gateway::plain_reply("ok")
                           : test_gateway::plain_reply("no", "500 Internal Server Error");
            }}});
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_audit_log(3, 7, "x"));
    log_in();
    EXPECT_EQ(0, dovev_vpn_audit_log(3, 7, "disk full&x=1"));
    EXPECT_EQ(1, dovev_vpn_audit_log(2, 8, "second"));
    auto seen = requests();
    ASSERT_EQ(seen.size(), 2u);
    std::string body = "level=3&eid=7&msg=disk%20full%26x%3D1";
    EXPECT_EQ(seen[0], "POST /prx/000/http/localhost/client_log.html HTTP/1.1\r\nHost: " +
                           host_port() + "\r\n" + cookie_line() +
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(PrivateSessions, OneShotGet) {
    std::string reply = test_gateway::plain_reply("page").pieces[0].bytes;
    serve({{"GET", "/prx/000/http/vs/page", kept(reply)}});
    char out[16];
    EXPECT_EQ(42, dovev_vpn_get_response(nullptr, out, sizeof out));
    EXPECT_EQ(42, dovev_vpn_get_response("vs/page", nullptr, 16));
    EXPECT_TRUE(gw_->log().connections.empty()) << "arguments are checked before connecting";
    log_in();
    current_session.flags = VPN_FLAG_PORTAL_65200;
    memset(out, 0, sizeof out);
    EXPECT_EQ(0, dovev_vpn_get_response("vs/page", out, sizeof out));
    EXPECT_EQ(std::string(out, 15), reply.substr(0, 15)) << "cut to size - 1";
    EXPECT_EQ(out[15], '\0');
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "GET /prx/000/http/vs/page HTTP/1.1\r\nHost: " + host_port() + "\r\n" +
                           cookie_line() + "\r\n");
}

TEST(SessionInvalidResponse, OnlyARedirectToTheLoginPage) {
    EXPECT_EQ(1, is_session_invalid_response(kLoginUpper));
    EXPECT_EQ(
        1, is_session_invalid_response(
               "HTTP/1.1 301 Moved\r\nLocation: https://gw/prx/000/http/localhost/login\r\n\r\n"));
    EXPECT_EQ(0, is_session_invalid_response(kOtherRedirect));
    EXPECT_EQ(0, is_session_invalid_response(
                     "HTTP/1.0 302 Found\r\nLocation: /prx/000/http/localhost/login\r\n\r\n"));
    EXPECT_EQ(0, is_session_invalid_response("HTTP/1.1 200 OK\r\n\r\n"));
    EXPECT_EQ(0, is_session_invalid_response(nullptr));
}

}  // namespace
