// The sign-on requests byte for byte, the cookies they carry and collect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vpn_sso.h"

namespace {

// Part of each expected request, which is compared byte for byte.
const std::string kUa =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 6_1_2 like Mac OS X) AppleWebKit/536.26 (KHTML, like "
    "Gecko) Mobile/10B146";

// Owns the list its head points to, so the cookies are freed even when an ASSERT leaves the test
// early.
struct cookie_list {
    web_cookie* head = nullptr;
    ~cookie_list() { web_cookie_free_list(&head); }
    // One "host cookie" text per node, from the head on, so the newest cookie comes first.
    std::vector<std::string> values() const {
        std::vector<std::string> out;
        for (const web_cookie* c = head; c != nullptr; c = c->next)
            out.push_back(std::string(c->host) + " " + c->cookie);
        return out;
    }
};

class SsoRequests : public ::testing::Test {
  protected:
    // Entries live in a list shared by the whole process; without this they would reach the next
    // test. References from add() end here.
    void TearDown() override { web_sso_free_all(); }
    // A new entry goes to the head of the list, so the head is the one just added.
    const web_sso_entry& add(const char* sso) {
        web_sso_add("id", sso);
        return *web_sso_list();
    }
};

TEST(SsoForm, Encoding) {
    EXPECT_EQ(sso_form_encode("ann"), "ann");
    // The space becomes "+", reserved characters become %XX in capitals, and the two UTF-8 bytes
    // of the last letter are encoded one by one.
    EXPECT_EQ(sso_form_encode("p@ss w&rd/\xc3\xa9"), "p%40ss+w%26rd%2F%C3%A9");
    // "-", ".", "_" and "~" pass unchanged. A literal "+" must become %2B, or it would read back
    // as a space.
    EXPECT_EQ(sso_form_encode("a-b.c_d~e+f=g%"), "a-b.c_d~e%2Bf%3Dg%25");
}

TEST_F(SsoRequests, LoginGet) {
    // The query stays in the request line, and Host names the port even when it is the scheme's
    // default.
    const web_sso_entry& e = add("http://web.test/login?next=/home;user;pass;http://web.test/auth");
    EXPECT_EQ(sso_login_request(e, {"web.test", 80}),
              "GET /login?next=/home HTTP/1.1\r\nHost: web.test:80\r\nUser-Agent: " + kUa +
                  "\r\n\r\n");
    // A URL without a path asks for "/".
    const web_sso_entry& bare = add("https://web.test");
    EXPECT_EQ(sso_login_request(bare, {"web.test", 443}),
              "GET / HTTP/1.1\r\nHost: web.test:443\r\nUser-Agent: " + kUa + "\r\n\r\n");
}

TEST_F(SsoRequests, PostWithCookiesAndExtraText) {
    // The fields, split at ";", are login URL, user field, password field, POST URL, extra body
    // text and custom cookies.
    const web_sso_entry& e = add("http://web.test/login;user;pass;http://web.test/auth;lang=en;k=v");
    cookie_list login;
    ASSERT_EQ(parse_and_add_cookie("http://web.test",
                                   "HTTP/1.1 200 OK\r\nSet-Cookie: login_sid=L1; Path=/\r\n"
                                   "Set-Cookie: theme=dark\r\n\r\nbody",
                                   &login.head),
              0);
    // User and password are form encoded; the extra text follows after "&" as it was written.
    // Content-Length counts the encoded bytes.
    std::string body = "user=ann&pass=p%40ss+w%26rd%2F%C3%A9&lang=en";
    // The cookie line runs from the newest cookie to the oldest. "theme=dark" has no attributes
    // and gets "; ", while "login_sid=L1; Path=/" is cut just after its first ";", so the custom
    // "k=v" follows without a space.
    EXPECT_EQ(sso_post_request(e, {"web.test", 80}, "ann", "p@ss w&rd/\xc3\xa9", login.head),
              "POST /auth HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "User-Agent: " + kUa + "\r\nHost: web.test:80\r\nContent-Length: " +
                  std::to_string(body.size()) +
                  "\r\nCookie: theme=dark; login_sid=L1;k=v\r\n\r\n" + body);
}

TEST_F(SsoRequests, PostWithoutCookies) {
    // With neither collected nor custom cookies the Cookie line is left out altogether. The body
    // "u=ann&p=pw" is 10 bytes.
    const web_sso_entry& e = add("http://web.test/login;u;p;https://web.test/auth");
    EXPECT_EQ(sso_post_request(e, {"web.test", 443}, "ann", "pw", nullptr),
              "POST /auth HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "User-Agent: " + kUa + "\r\nHost: web.test:443\r\nContent-Length: 10\r\n\r\n"
              "u=ann&p=pw");
}

TEST_F(SsoRequests, LongValuesAreNotCut) {
    std::string password(6000, 'x');
    std::string path = "/" + std::string(9000, 'p');
    const web_sso_entry& e = add(("http://web.test/l;u;p;http://web.test" + path).c_str());
    auto request = sso_post_request(e, {"web.test", 80}, "ann", password, nullptr);
    ASSERT_TRUE(request.has_value());
    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(request->rfind("POST " + path + " HTTP/1.1\r\n", 0), 0u);
    // The last 6003 bytes: the three of "&p=" and the password, whose letters need no encoding.
    EXPECT_EQ(request->substr(request->size() - password.size() - 3), "&p=" + password);
}

TEST_F(SsoRequests, TextsThatWouldInjectMakeNoRequest) {
    // Each text puts a space or a line break into a different field, where it could end a line or
    // split the request line.
    const char* texts[] = {
        "http://web.test/a b;u;p;http://web.test/auth",
        "http://web.test/a\r\nX: 1;u;p;http://web.test/auth",
        "http://web.test/l;u\r\nX: 1;p;http://web.test/auth",
        "http://web.test/l;u;p\n;http://web.test/auth",
        "http://web.test/l;u;p;http://web.test/auth x",
        "http://web.test/l;u;p;http://web.test/auth;a=b\r\nX: 1",
        "http://web.test/l;u;p;http://web.test/auth;;c=1\r\nX: 1",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        const web_sso_entry& e = add(t);
        bool login_ok = sso_login_request(e, {"web.test", 80}).has_value();
        bool post_ok = sso_post_request(e, {"web.test", 80}, "ann", "pw", nullptr).has_value();
        // The bad field may belong to just one of the two requests, so it is enough that one is
        // refused; a sign-on needs both.
        EXPECT_FALSE(login_ok && post_ok);
    }
    // The host given by the caller is checked as well, not just the entry's fields.
    EXPECT_FALSE(sso_login_request(add("http://web.test/l"), {"web\r\nX: 1", 80}).has_value());
}

TEST(SsoCookies, PostCookieText) {
    cookie_list list;
    // Added at the head, so the list reads a, b, c. "a=1" has no attributes and gets "; ", "b=2;
    // Path=/; HttpOnly" is cut to "b=2;", and "c=3" gets "; " again.
    web_cookie_add(&list.head, "h", "c=3");
    web_cookie_add(&list.head, "h", "b=2; Path=/; HttpOnly");
    web_cookie_add(&list.head, "h", "a=1");
    EXPECT_EQ(sso_post_cookie_text(list.head, nullptr), "a=1; b=2;c=3; ");
    // A cookie without attributes already ends with its separator.
    EXPECT_EQ(sso_post_cookie_text(list.head, "x=9"), "a=1; b=2;c=3; x=9");
    EXPECT_EQ(sso_post_cookie_text(list.head->next, "x=9"), "b=2;c=3; x=9");
    // Without collected cookies the custom text stands alone; without either the result is empty.
    EXPECT_EQ(sso_post_cookie_text(nullptr, "x=9"), "x=9");
    EXPECT_EQ(sso_post_cookie_text(nullptr, nullptr), "");
}

TEST(SsoCookies, CollectedFromTheHeaderBlock) {
    // The result is 0 when the header block holds a cookie and 17 when it holds none. Spaces
    // before the value are dropped, attributes are kept, and a Set-Cookie line after the blank
    // line is body text and does not count.
    struct row {
        const char* name;
        const char* reply;
        int rc;
        std::vector<std::string> cookies;  // newest first
    } rows[] = {
        {"two, newest first",
         "HTTP/1.1 302 Found\r\nSet-Cookie: a=1; Path=/\r\nX: y\r\nSet-Cookie:  b=2\r\n\r\n",
         0, {"h b=2", "h a=1; Path=/"}},
        {"value at the end of the text", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1", 0, {"h a=1"}},
        {"a bare line feed ends the value", "HTTP/1.1 200 OK\nSet-Cookie: a=1\nX: 2\n\n", 0,
         {"h a=1"}},
        {"only the exact case", "HTTP/1.1 200 OK\r\nset-cookie: a=1\r\n\r\n", 17, {}},
        {"none in the header", "HTTP/1.1 200 OK\r\n\r\nSet-Cookie: in=body\r\n", 17, {}},
        {"none at all", "HTTP/1.1 200 OK\r\n\r\n", 17, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        cookie_list list;
        EXPECT_EQ(parse_and_add_cookie("h", r.reply, &list.head), r.rc);
        EXPECT_EQ(list.values(), r.cookies);
    }
    // An empty host still gives 0, but no cookie is stored.
    cookie_list none;
    EXPECT_EQ(parse_and_add_cookie("", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n\r\n", &none.head), 0);
    EXPECT_EQ(none.head, nullptr);
}

}  // namespace
