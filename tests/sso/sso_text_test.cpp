// SSO texts into entries, and the host and port of their URLs.
#include <gtest/gtest.h>

#include <string>

#include "vpn_sso.h"

namespace {

// Keeps a missing field apart from an empty one, and avoids building a std::string from a null
// pointer.
std::string text(const char* s) { return s == nullptr ? "<null>" : s; }

class SsoText : public ::testing::Test {
  protected:
    void TearDown() override { web_sso_free_all(); }
};

TEST_F(SsoText, Tokens) {
    // A URL is split into scheme with host, kept in its own spelling, and path, "/" if there is
    // none. An empty field comes out as null, and fields after the custom cookies are ignored. The
    // ftp row loses only its login part; its other fields are still read.
    struct row {
        const char* sso;
        const char* login_host;
        const char* login_url;
        const char* user_field;
        const char* pass_field;
        const char* post_host;
        const char* post_url;
        const char* post_field;
        const char* custom;
    } rows[] = {
        {"http://web.test/login?x=1;user;pass;https://web.test:8443/auth;lang=en;c=1",
         "http://web.test", "/login?x=1", "user", "pass", "https://web.test:8443", "/auth",
         "lang=en", "c=1"},
        {"HTTPS://Web.Test", "HTTPS://Web.Test", "/", nullptr, nullptr, nullptr, nullptr, nullptr,
         nullptr},
        {"http://a/l;u;p;http://b/p;;c=1;ignored;more", "http://a", "/l", "u", "p", "http://b",
         "/p", nullptr, "c=1"},
        {"ftp://a/l;u;p;http://b", nullptr, nullptr, "u", "p", "http://b", "/", nullptr, nullptr},
        {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // Nothing is freed between rows, so the list grows and its head is the row just added.
    for (const row& r : rows) {
        SCOPED_TRACE(r.sso);
        web_sso_add("id", r.sso);
        const web_sso_entry* e = web_sso_list();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(text(e->login_host), text(r.login_host));
        EXPECT_EQ(text(e->login_url), text(r.login_url));
        EXPECT_EQ(text(e->user_field), text(r.user_field));
        EXPECT_EQ(text(e->pass_field), text(r.pass_field));
        EXPECT_EQ(text(e->post_host), text(r.post_host));
        EXPECT_EQ(text(e->post_url), text(r.post_url));
        EXPECT_EQ(text(e->post_field), text(r.post_field));
        EXPECT_EQ(text(e->custom_cookies), text(r.custom));
    }
    // Newest first.
    size_t count = 0;
    for (const web_sso_entry* e = web_sso_list(); e != nullptr; e = e->next) ++count;
    // Even the empty text made an entry.
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(text(web_sso_list()->next->next->login_host), "http://a");
}

TEST(SsoHostPort, FromUrls) {
    // The port comes from the scheme, 80 or 443, in any case of letters, unless the URL names one.
    // A port that is no number gives 0 with the host still found; without a scheme there is no
    // result.
    struct row {
        const char* url;
        bool found;
        const char* host;
        uint16_t port;
    } rows[] = {
        {"http://web.test", true, "web.test", 80},
        {"https://web.test", true, "web.test", 443},
        {"HTTPS://web.test:8443", true, "web.test", 8443},
        {"http://web.test:x", true, "web.test", 0},
        {"web.test", false, "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        auto hp = get_http_host_port(r.url);
        ASSERT_EQ(hp.has_value(), r.found);
        // Nothing was found, as the row expects, so there is no host or port to compare.
        if (!hp) continue;
        EXPECT_EQ(hp->host, r.host);
        EXPECT_EQ(hp->port, r.port);
    }
}

}  // namespace
