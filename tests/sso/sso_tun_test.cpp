// Sign-on through real port entries: the worker's connections go through the
// port proxy and the stack, bridged to a TUN device in the test's own network
// namespace, to nginx, to a plain recorder and to `openssl s_server`.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy_test_env.h"
#include "sso_servers.h"
#include "tun_bridge.h"
#include "tun_servers.h"
#include "vpn_globals.h"
#include "vpn_login_marks.h"
#include "vpn_sock_proxy.h"
#include "vpn_sso.h"

namespace {

const std::string kUa =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 6_1_2 like Mac OS X) AppleWebKit/536.26 (KHTML, like "
    "Gecko) Mobile/10B146";
// The same password raw and form encoded; the two must change together.
const char kPassword[] = "p@ss w&rd/\xc3\xa9";
const std::string kEncodedPassword = "p%40ss+w%26rd%2F%C3%A9";
constexpr uint16_t kPlainPort = 8081;
constexpr uint16_t kTlsPort = 8443;

using cookie_pair = std::pair<std::string, std::string>;  // host, cookie

// What event 23 brought.
struct sso_event {
    bool has_data = false;
    // Stays -1 until an event sets it, so it differs from an event of length 0.
    int in_len = -1;
    std::vector<cookie_pair> cookies;
};
// Shared by on_event(), which fills the list, and the waiting test thread. g_lock guards g_events.
std::mutex g_lock;
std::condition_variable g_cv;
std::vector<sso_event> g_events;

int on_event(int code, int, void* in, int in_len, void*, int*) {
    // Other events are answered with 0 and not recorded.
    if (code != 23)
        return 0;
    sso_event e;
    e.has_data = in != nullptr;
    e.in_len = in_len;
    auto* cookies = static_cast<sso_cookie*>(in);
    // `in_len` is in bytes: 112 with 16-byte elements gives 7 cookies. A null `in` gives none.
    for (int i = 0; in != nullptr && i < in_len / static_cast<int>(sizeof(sso_cookie)); ++i) {
        // Copied into strings before the texts are freed below.
        e.cookies.emplace_back(cookies[i].host, cookies[i].cookie);
        // The application owns the texts; the library frees the array.
        free(const_cast<char*>(cookies[i].host));
        free(const_cast<char*>(cookies[i].cookie));
    }
    std::lock_guard<std::mutex> hold(g_lock);
    g_events.push_back(std::move(e));
    g_cv.notify_all();
    return 0;
}

bool wait_event(sso_event* out, int timeout_ms = 30000) {
    std::unique_lock<std::mutex> hold(g_lock);
    // The predicate is checked before waiting too, so an event raised earlier is not missed. The
    // event stays in the list, and a second call would return the same one.
    if (!g_cv.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                       [] { return !g_events.empty(); }))
        return false;
    *out = g_events.front();
    return true;
}

class SsoOverTun : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        bool skip = false;
        if (!servers_.start(&why, &skip)) {
            if (skip)
                GTEST_SKIP() << why;
            FAIL() << why;
        }
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_events.clear();  // an earlier test's
        }
        // Everything the test sets in the session has to come after this clearing.
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        proxy_env::set_session(VPN_FLAG_HTTP_PROXY | VPN_FLAG_PORT_PROXY);
        vpn_session& s = g_l3vpn_data.sess;
        s.callback = on_event;
        snprintf(s.user, sizeof s.user, "ann");
        snprintf(s.password, sizeof s.password, "%s", kPassword);
        ASSERT_EQ(dovev_vpn_sock_proxy_start(), 0);
        // Taken after the proxy has started, so that listeners of its own belong to the baseline
        // and only the sign-on's entries would change the count.
        entries_before_ = sso_test::tcp_listeners("127.0.0.1", 0);
    }
    void TearDown() override {
        // The worker stops first, since its connections run through the proxy, and the entries it
        // reads are freed last.
        sso_thread_stop();
        dovev_vpn_sock_proxy_stop_prepare();
        dovev_vpn_sock_proxy_stop();
        web_sso_free_all();
    }
    // The local entries the worker made are closed again.
    void expect_no_entry_left() {
        EXPECT_EQ(sso_test::tcp_listeners("127.0.0.1", 0), entries_before_);
    }

    proxy_env::tun_servers servers_;
    int entries_before_ = 0;
};

TEST_F(SsoOverTun, PlainAndTlsSignOnAgainstNginx) {
    web_sso_add("plain", "http://web.test/login;user;pass;http://web.test/auth");
    web_sso_add("tls", "HTTPS://web.test/login;u;p;https://web.test/auth;lang=en;c=1");
    ASSERT_EQ(sso_thread_start(), 0);
    sso_event e;
    ASSERT_TRUE(wait_event(&e));
    // Newest first: the TLS entry ran first; within an entry the reply cookies
    // of its POST, its custom cookie, then the cookies of its login page.
    const std::vector<cookie_pair> expected = {
        {"http://web.test", "auth_sid=A1; HttpOnly"},
        {"http://web.test", "login_sid=L1; Path=/"},
        {"http://web.test", "theme=dark"},
        {"https://web.test", "auth_sid=A1; HttpOnly"},
        {"https://web.test", "c=1"},
        {"HTTPS://web.test", "login_sid=L1; Path=/"},
        {"HTTPS://web.test", "theme=dark"},
    };
    EXPECT_EQ(e.cookies, expected);
    // Seven cookies of two 8-byte pointers each.
    EXPECT_EQ(e.in_len, 16 * 7);
    std::string log = servers_.access_log();
    // Each log line starts with the stack's address, which shows that the request went through the
    // stack and not straight over the host.
    const std::string from = std::string(lwip_test::kTunStackAddr) + " ";
    EXPECT_EQ(log, from + "GET /login HTTP/1.1\n" + from + "POST /auth HTTP/1.1\n" + from +
                       "GET /login HTTP/1.1\n" + from + "POST /auth HTTP/1.1\n");
    // The worker empties the list after its event: it has ended first.
    sso_thread_stop();
    expect_no_entry_left();
    EXPECT_EQ(web_sso_list(), nullptr);
}

TEST_F(SsoOverTun, RequestsAsTheServersReadThem) {
    // The login page sets two cookies and the POST a third, so the order in the event can be told.
    sso_test::http_recorder plain(lwip_test::kTunHostAddr, kPlainPort, [](const std::string& r) {
        if (r.rfind("GET ", 0) == 0)
            return std::string(
                "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\n"
                "Content-Length: 0\r\n\r\n");
        return std::string("HTTP/1.1 302 Found\r\nSet-Cookie: ok=1\r\nContent-Length: 0\r\n\r\n");
    });
    ASSERT_TRUE(plain.ok());
    sso_test::tls_web_app tls;
    // Two connections, one for the login GET and one for the POST.
    ASSERT_TRUE(tls.start(lwip_test::kTunHostAddr, kTlsPort, servers_.dir() + "/cert.pem",
                          servers_.dir() + "/key.pem", 2));
    web_sso_add("plain",
                "http://web.test:8081/login?next=/home;user;pass;"
                "http://web.test:8081/auth;remember=1");
    // Added last, so it runs first, and the test has to answer it before the plain entry gets its
    // turn. The empty fifth field means no extra body text; "sid=custom" is the custom cookie.
    web_sso_add("tls",
                "https://web.test:8443/signin;u;p;https://web.test:8443/session;;sid=custom");
    ASSERT_EQ(sso_thread_start(), 0);

    const std::string tls_get =
        "GET /signin HTTP/1.1\r\nHost: web.test:8443\r\nUser-Agent: " + kUa + "\r\n\r\n";
    const std::string tls_body = "u=ann&p=" + kEncodedPassword;
    // "t=3" is the cookie from the login answer below. It has no attributes, so "; " stands
    // between it and the custom one.
    const std::string tls_post =
        "POST /session HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "User-Agent: " +
        kUa + "\r\nHost: web.test:8443\r\nContent-Length: " + std::to_string(tls_body.size()) +
        "\r\nCookie: t=3; sid=custom\r\n\r\n" + tls_body;
    // The whole GET must be in before answering, as an answer goes to the connection being served
    // at that moment.
    ASSERT_TRUE(tls.wait_received(tls_get.size(), 20000));
    ASSERT_TRUE(tls.answer("HTTP/1.1 200 OK\r\nSet-Cookie: t=3\r\nContent-Length: 4\r\n\r\nform"));
    // The received bytes add up over both connections, hence the sum.
    ASSERT_TRUE(tls.wait_received(tls_get.size() + tls_post.size(), 20000)) << tls.received();
    ASSERT_TRUE(tls.answer("HTTP/1.1 200 OK\r\nSet-Cookie: done=1\r\nContent-Length: 0\r\n\r\n"));
    sso_event e;
    ASSERT_TRUE(wait_event(&e));
    // Compared again after the event, when the pass is over, so any extra byte would show.
    EXPECT_EQ(tls.received(), tls_get + tls_post);

    const std::string plain_body = "user=ann&pass=" + kEncodedPassword + "&remember=1";
    // The login answer set "a=1; Path=/" and then "b=2". Newest first that gives "b=2; " and then
    // "a=1;", cut after its first semicolon.
    const std::vector<std::string> plain_seen = {
        "GET /login?next=/home HTTP/1.1\r\nHost: web.test:8081\r\nUser-Agent: " + kUa + "\r\n\r\n",
        "POST /auth HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nUser-Agent: " +
            kUa + "\r\nHost: web.test:8081\r\nContent-Length: " +
            std::to_string(plain_body.size()) + "\r\nCookie: b=2; a=1;\r\n\r\n" + plain_body,
    };
    EXPECT_EQ(plain.requests(), plain_seen);
    const std::vector<cookie_pair> expected = {
        {"http://web.test:8081", "ok=1"},        {"http://web.test:8081", "a=1; Path=/"},
        {"http://web.test:8081", "b=2"},         {"https://web.test:8443", "done=1"},
        {"https://web.test:8443", "sid=custom"}, {"https://web.test:8443", "t=3"},
    };
    EXPECT_EQ(e.cookies, expected);
    EXPECT_EQ(e.in_len, 16 * 6);
    // Checked without stopping the worker: its entries must be closed by the time the event is
    // raised.
    expect_no_entry_left();
}

TEST_F(SsoOverTun, DummyPasswordSignsOnNowhere) {
    // Replaces the password from SetUp; it must happen before the worker starts.
    snprintf(g_l3vpn_data.sess.password, sizeof g_l3vpn_data.sess.password, "%s",
             login_dummy_password());
    web_sso_add("plain", "http://web.test/login;user;pass;http://web.test/auth");
    ASSERT_EQ(sso_thread_start(), 0);
    sso_event e;
    ASSERT_TRUE(wait_event(&e));
    // The event still comes, with null data and length 0, and the empty access log shows that no
    // request reached nginx.
    EXPECT_FALSE(e.has_data);
    EXPECT_EQ(e.in_len, 0);
    EXPECT_EQ(servers_.access_log(), "");
}

TEST_F(SsoOverTun, StopDuringAPassRaisesNoEvent) {
    // s_server never answers: the worker waits in its read.
    sso_test::tls_web_app tls;
    ASSERT_TRUE(tls.start(lwip_test::kTunHostAddr, kTlsPort, servers_.dir() + "/cert.pem",
                          servers_.dir() + "/key.pem", 1));
    web_sso_add("first", "http://web.test/login;user;pass;http://web.test/auth");
    // Added last, so it runs first and blocks the pass before the entry for nginx gets its turn.
    web_sso_add("stuck", "https://web.test:8443/signin;u;p;https://web.test:8443/session");
    ASSERT_EQ(sso_thread_start(), 0);
    // Once a byte of the GET has arrived, the worker is past connecting and can only wait for an
    // answer.
    ASSERT_TRUE(tls.wait_received(1, 20000));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sso_thread_stop(), 0);
    // The stop has to break off the pending read rather than wait for it to time out.
    EXPECT_LT(proxy_env::ms_since(start), 3000);
    sso_event e;
    // Half a second without an event; g_events therefore stays empty, and the event awaited below
    // can only come from the second start.
    EXPECT_FALSE(wait_event(&e, 500));
    // Both lists are empty: a new start has nothing to do.
    EXPECT_EQ(web_sso_list(), nullptr);
    EXPECT_EQ(sso_thread_start(), 0);
    ASSERT_TRUE(wait_event(&e));
    EXPECT_FALSE(e.has_data);
    // Still empty: the stopped pass did not go on to the nginx entry, and neither did the second
    // start.
    EXPECT_EQ(servers_.access_log(), "");
    expect_no_entry_left();
}

}  // namespace
