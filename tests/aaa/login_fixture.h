// What the login suites share: an application double that records the SDK
// events and answers them, a clock and a sleep the test moves, and a fixture
// with a test gateway and session records connected to it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_gateway/client_helpers.h"
#include "test_gateway/gateway.h"
#include "test_gateway/login_pages.h"
#include "test_util.h"
#include "vpn_aaa.h"
#include "vpn_conn.h"
#include "vpn_globals.h"

namespace login_test {

namespace lp = test_gateway::login;

struct event_seen {
    int code = 0;
    int error = 0;
    int in_len = 0;
    std::string in;  // in_len bytes, or the text at `in` when in_len is 0
};

// The application behind the session's callback. By default it answers the
// login event with `credentials` and every other event with 0.
class app_double {
  public:
    using handler =
        std::function<int(int code, int error, void* in, int in_len, void* out, int* out_len)>;

    app_double() {
        memset(&credentials, 0, sizeof credentials);
        current() = this;
    }
    ~app_double() { current() = nullptr; }

    static int callback(int code, int error, void* in, int in_len, void* out, int* out_len) {
        app_double* self = current();
        if (self == nullptr)
            return 0;
        event_seen seen{code, error, in_len, ""};
        if (in != nullptr) {
            const char* text = static_cast<const char*>(in);
            seen.in = in_len > 0 ? std::string(text, static_cast<size_t>(in_len))
                                 : std::string(text, strnlen(text, 65536));
        }
        {
            std::lock_guard<std::mutex> hold(self->lock_);
            self->events_.push_back(seen);
        }
        if (self->on_event) {
            int answer = self->on_event(code, error, in, in_len, out, out_len);
            if (answer != kDefault)
                return answer;
        }
        if (code == VPN_CB_LOGIN && out != nullptr && out_len != nullptr &&
            *out_len >= static_cast<int>(sizeof(auth_input)))
            self->answer_login(static_cast<auth_input*>(out));
        return 0;
    }

    // Types what the user typed over the record the login prefilled.
    void answer_login(auth_input* out) const {
        auto typed = [](char* field, const char* text, size_t size) {
            if (text[0] != '\0')
                memcpy(field, text, size);
        };
#define TYPED(f) typed(out->f, credentials.f, sizeof out->f)
        TYPED(method);
        TYPED(user);
        TYPED(password);
        TYPED(password2);
        TYPED(password3);
        TYPED(customer1);
        TYPED(devid);
        TYPED(devname);
        TYPED(vscode);
        TYPED(uuid);
        TYPED(mobile);
        TYPED(smscode);
        TYPED(random);
#undef TYPED
    }

    std::vector<event_seen> events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    std::vector<event_seen> events(int code) {
        std::vector<event_seen> out;
        for (const event_seen& e : events())
            if (e.code == code)
                out.push_back(e);
        return out;
    }
    std::vector<int> codes() {
        std::vector<int> out;
        for (const event_seen& e : events())
            out.push_back(e.code);
        return out;
    }
    // The error arguments of the events of one code.
    std::vector<int> errors(int code) {
        std::vector<int> out;
        for (const event_seen& e : events(code))
            out.push_back(e.error);
        return out;
    }

    void set_login(const char* method, const char* user, const char* password) {
        snprintf(credentials.method, sizeof credentials.method, "%s", method);
        snprintf(credentials.user, sizeof credentials.user, "%s", user);
        snprintf(credentials.password, sizeof credentials.password, "%s", password);
    }

    // A handler returns kDefault to leave the event to the default answer.
    static constexpr int kDefault = -12345;
    handler on_event;
    auth_input credentials;

  private:
    static app_double*& current() {
        static app_double* instance = nullptr;
        return instance;
    }
    std::mutex lock_;
    std::vector<event_seen> events_;
};

// The clock of the polling logins and the SMS waits: a sleep moves it.
struct fake_time {
    static std::atomic<uint32_t>& now() {
        static std::atomic<uint32_t> value{1000};
        return value;
    }
    static std::atomic<int>& sleeps() {
        static std::atomic<int> count{0};
        return count;
    }
    static std::function<void(int)>& on_sleep() {
        static std::function<void(int)> hook;
        return hook;
    }
    static uint32_t now_ms() { return now().load(); }
    static void sleep_ms(unsigned ms) {
        now() += ms;
        int n = ++sleeps();
        if (on_sleep())
            on_sleep()(n);
    }
    static void install() {
        now() = 1000;
        sleeps() = 0;
        on_sleep() = nullptr;
        login_timing_settings() = {now_ms, sleep_ms};
    }
};

inline void clear_login_globals() {
    memset(&g_zt_info, 0, sizeof g_zt_info);
    memset(&g_zt_result, 0, sizeof g_zt_result);
    memset(g_otp_code_cookie, 0, sizeof g_otp_code_cookie);
    memset(g_qz_qr_uuid, 0, sizeof g_qz_qr_uuid);
    memset(&auth_method, 0, sizeof auth_method);
    memset(g_acs_token, 0, sizeof g_acs_token);
    aaa_auth_input_store(nullptr);
    g_new_sms_flag = 0;
}

// A session cookie of the gateway's form.
inline const std::string kSessionCookie = "QZsession=8f3e21+c0ffee_42";
inline const std::string kWelcome = "/prx/000/http/localhost/welcome";
inline const std::string kLoginPath = "/prx/000/http/localhost/login";
inline const std::string kScriptPath = "/prx/000/http/localhost/qz_login.js";

// The welcome redirect with the session cookie.
inline test_gateway::scripted_reply welcome(std::vector<std::string> more_cookies = {}) {
    std::vector<std::string> cookies = {kSessionCookie + "; path=/"};
    cookies.insert(cookies.end(), more_cookies.begin(), more_cookies.end());
    return lp::found(kWelcome, cookies);
}

class LoginGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        openssl_init();
        clear_login_globals();
        fake_time::install();
        sc_.pki = test_gateway::make_pki(tervox_test::root() + "/pki", {"localhost"},
                                         {"127.0.0.1", "::1"});
    }
    void TearDown() override {
        for (auto& s : sessions_)
            vpn_conn_release(s.get());
        if (gw_)
            gw_->stop();
        clear_login_globals();
        vpn_conn_release(&g_l3vpn_data.sess);
        memset(&g_l3vpn_data.sess, 0, sizeof g_l3vpn_data.sess);
        memset(&current_session, 0, sizeof current_session);
    }

    void serve(std::vector<test_gateway::route> routes, const std::string& bind = "127.0.0.1") {
        sc_.bind_addr = bind;
        sc_.routes = std::move(routes);
        gw_ = std::make_unique<test_gateway::gateway>(sc_);
        ASSERT_TRUE(gw_->start());
    }

    // A session record connected to the gateway, with the application double
    // as its callback.
    vpn_session* connected(const char* addr = "127.0.0.1") {
        sessions_.push_back(test_gateway::session_for(gw_->tcp_port(), addr));
        vpn_session* s = sessions_.back().get();
        EXPECT_EQ(ssl_connect_vpn(s), 0);
        s->callback = app_double::callback;
        return s;
    }

    // The running session of the process (g_l3vpn_data.sess), connected and
    // connecting (status 1), for the public calls that act on it.
    vpn_session* connected_global() {
        vpn_session* s = &g_l3vpn_data.sess;
        auto made = test_gateway::session_for(gw_->tcp_port());
        memcpy(s, made.get(), sizeof *s);
        EXPECT_EQ(ssl_connect_vpn(s), 0);
        s->callback = app_double::callback;
        s->status = VPN_STATUS_CONNECTING;
        return s;
    }

    // Every request the gateway saw, connection by connection.
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& c : gw_->log().connections)
            out.insert(out.end(), c.requests.begin(), c.requests.end());
        return out;
    }
    std::vector<std::string> requests_to(const std::string& path_prefix) const {
        std::vector<std::string> out;
        for (const std::string& r : requests()) {
            std::string line = lp::request_line(r);
            size_t sp = line.find(' ');
            if (line.compare(sp + 1, path_prefix.size(), path_prefix) == 0)
                out.push_back(r);
        }
        return out;
    }

    std::string host_port() const { return "127.0.0.1:" + std::to_string(gw_->tcp_port()); }

    test_gateway::scenario sc_;
    std::unique_ptr<test_gateway::gateway> gw_;
    std::vector<std::unique_ptr<vpn_session>> sessions_;
    app_double app_;
};

}  // namespace login_test
