// Requests on the logged-in session copy: the logout and the deletion of a
// hardware-id binding, each on a connection of its own; a stop breaks a
// logout in progress.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dovev_vpn.h"
#include "log_capture.h"
#include "session_test_support.h"
#include "test_gateway/client_helpers.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_session_engine.h"
#include "vpn_spa.h"
#include "vpn_vsite.h"

namespace {

using namespace std::chrono_literals;
using session_test::event_recorder;
using session_test::kCookie;

// Runs the logout and the hardware-id deletion against a local gateway and compares raw requests,
// result codes and what is left in the global current_session. LoggedIn fills that copy by hand,
// with no session running, so the calls work from its host, port and cookie. LogoutInProgress
// starts a real session instead and logs out on a second thread. The gateway's session table knows
// the valid cookies and records the requests, and first_logout_hold wraps its answer to keep one
// logout open while other calls act.
class LoggedIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_.started);
        // Most requests compared here have an empty SPA-Session value, so knock state from an
        // earlier test must not carry over.
        session_test::forget_knocks();
        auto s = test_gateway::session_for(g_.gw->tcp_port());
        memcpy(&current_session, s.get(), sizeof current_session);
        // Descriptor 0 is a valid number, so -1 marks a copy without a connection; the tests check
        // that it is still -1 after a call that uses a connection of its own.
        current_session.sock = -1;
        strcpy(current_session.cookie, kCookie.c_str());
    }
    void TearDown() override { memset(&current_session, 0, sizeof current_session); }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(g_.gw->tcp_port()); }
    session_test::road_gateway g_{kCookie};
};

TEST_F(LoggedIn, HardwareIdDeletionByteForByte) {
    EXPECT_EQ(0, dovev_vpn_delete_hwid("HW-0042"));
    auto seen = g_.table.hwid_deletions();
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("POST /prx/000/http/localhost/hwid_device_delete HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: QZStandalone=true;SPA-Session=;" + kCookie +
                  "\r\nContent-Type: application/x-www-form-urlencoded;charset=utf-8\r\n"
                  "Content-Length: 7\r\n\r\nHW-0042",
              seen[0]);
    EXPECT_EQ(-1, current_session.sock) << "the logged-in copy's own connection is untouched";
}

TEST_F(LoggedIn, HardwareIdDeletionWithClientSecurityAndALongCookie) {
    ASSERT_GT(session_test::knock(*g_.gw), 9);
    dovev_set_host_info("127.0.0.1", g_.gw->tcp_port());
    char spa[64] = {0};
    // The value is read back from the library, so the comparison below expects the very SPA
    // session that the request has to carry.
    ASSERT_EQ(0, dovev_get_spa_sess(spa, sizeof spa));
    // Cookies reach 4,127 characters: the request is never cut.
    std::string cookie = kCookie + std::string(4000, 'c');
    // The gateway's table has to know the longer cookie before the request brings it.
    g_.table.add(cookie);
    strcpy(current_session.cookie, cookie.c_str());
    strcpy(current_session.clientsec_cookie, "CS1");
    EXPECT_EQ(0, dovev_vpn_delete_hwid("HW-1"));
    auto seen = g_.table.hwid_deletions();
    ASSERT_EQ(1u, seen.size());
    // With a client-security cookie set, an encoded NSCOOKIE entry follows the session cookie,
    // where %3B is a semicolon and %2F a slash, and then a second QZsession with the value 0.
    EXPECT_EQ("POST /prx/000/http/localhost/hwid_device_delete HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: QZStandalone=true;SPA-Session=" + spa + ";" + cookie +
                  ";NSCOOKIE%3Blocalhost%3B%2F%3BQZ_CLIENTSEC=CS1%3B%3B; QZsession=0\r\n"
                  "Content-Type: application/x-www-form-urlencoded;charset=utf-8\r\n"
                  "Content-Length: 4\r\n\r\nHW-1",
              seen[0]);
}

TEST_F(LoggedIn, HardwareIdDeletionResults) {
    // Status 200 alone is not enough: the body has to confirm the deletion too.
    g_.table.set_hwid_reply("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nfailed");
    EXPECT_EQ(1, dovev_vpn_delete_hwid("HW-1")) << "a reply that does not confirm it";
    // The reverse case has the confirming text, 19 characters long, under status 500, and it fails
    // as well.
    g_.table.set_hwid_reply("HTTP/1.1 500 Oops\r\nContent-Length: 19\r\n\r\ndelete successfully");
    EXPECT_EQ(1, dovev_vpn_delete_hwid("HW-1"));
    EXPECT_EQ(1, dovev_vpn_delete_hwid(""));
    EXPECT_EQ(1, dovev_vpn_delete_hwid(nullptr));
    EXPECT_EQ(2u, g_.table.hwid_deletions().size()) << "nothing sent without a hwid";
    ASSERT_TRUE(g_.gw->set_listening(false));
    // With the listener closed the connect is refused, which gives 81 instead of the 1 for an
    // unconfirmed deletion.
    EXPECT_EQ(81, dovev_vpn_delete_hwid("HW-1"));
    // The gateway still does not listen, so a result other than 81 shows that an empty host is
    // turned down before any connect is tried.
    memset(current_session.host, 0, sizeof current_session.host);
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_delete_hwid("HW-1"));
}

TEST_F(LoggedIn, LogoutClearsTheCopyOnlyWhenItWorked) {
    ASSERT_TRUE(g_.gw->set_listening(false));
    EXPECT_EQ(81, dovev_vpn_logout());
    EXPECT_STREQ("127.0.0.1", current_session.host) << "kept for a later try";
    EXPECT_EQ(-1, current_session.sock);
    ASSERT_TRUE(g_.gw->set_listening(true));
    // The second try works because the failed one left host and cookie in place. Success then
    // empties the host, and that makes the third call return the invalid-session code.
    EXPECT_EQ(0, dovev_vpn_logout());
    EXPECT_STREQ("", current_session.host);
    ASSERT_EQ(1u, g_.table.logouts().size());
    EXPECT_FALSE(g_.table.known(kCookie)) << "the gateway dropped the session";
    EXPECT_EQ(VPN_ERR_SESSION_INVALID, dovev_vpn_logout()) << "nothing logged in any more";
}

TEST_F(LoggedIn, LogoutWithTheLongestCookieIsSentWhole) {
    // The filler takes up what kCookie leaves, so the total is 4127 characters whatever the length
    // of kCookie; strcpy needs one more byte in the field for the terminator.
    std::string cookie = kCookie + std::string(4127 - kCookie.size(), 'k');
    g_.table.add(cookie);
    strcpy(current_session.cookie, cookie.c_str());
    EXPECT_EQ(0, dovev_vpn_logout());
    auto logouts = g_.table.logouts();
    ASSERT_EQ(1u, logouts.size());
    EXPECT_EQ("GET /prx/000/http/localhost/logout HTTP/1.1\r\nHost: " + host_port() +
                  "\r\nCookie: QZStandalone=true;SPA-Session=;" + cookie +
                  "\r\nappid: QRTVPN\r\n\r\n",
              logouts[0]);
}

TEST_F(LoggedIn, LogoutOfAnHvlGatewayIsSentTwice) {
    // With this server type the Host line names the domain, while the connection still goes to
    // 127.0.0.1.
    current_session.server_type = 1;
    strcpy(current_session.domain, "gw.example");
    EXPECT_EQ(0, dovev_vpn_logout());
    auto log = g_.gw->log();
    ASSERT_EQ(1u, log.connections.size());
    ASSERT_EQ(2u, log.connections[0].requests.size()) << "on one connection";
    std::string expected = "GET /prx/000/http/localhost/logout HTTP/1.1\r\nHost: gw.example:" +
                           std::to_string(g_.gw->tcp_port()) +
                           "\r\nCookie: QZStandalone=true;SPA-Session=;" + kCookie +
                           "\r\nappid: QRTVPN\r\n\r\n";
    EXPECT_EQ(expected, log.connections[0].requests[0]);
    EXPECT_EQ(expected, log.connections[0].requests[1]);
}

// The gateway holds the first logout request it gets, unanswered, until the
// test lets it go.
struct first_logout_hold {
    // Guards logouts and released, which the answering gateway and the test threads share.
    std::mutex mutex;
    std::condition_variable changed;
    int logouts = 0;
    bool released = false;

    void install(test_gateway::scenario& sc, const std::shared_ptr<first_logout_hold>& self) {
        // The table's own answer is copied before sc.answer is replaced, so the wrapper can still
        // call it. The wrapper also holds a shared pointer to this object, which keeps the mutex
        // alive as long as the gateway can answer.
        auto table_answer = sc.answer;
        sc.answer = [self, table_answer](const std::string& request,
                                         test_gateway::scripted_reply* reply) {
            if (request.rfind("GET /prx/000/http/localhost/logout ", 0) == 0) {
                std::unique_lock<std::mutex> lock(self->mutex);
                // Only the first logout waits; later ones pass straight through. The wait gives up
                // the mutex, so release() can get in, and it ends after 30 seconds even if nobody
                // releases it.
                if (++self->logouts == 1) {
                    self->changed.notify_all();
                    self->changed.wait_for(lock, 30s, [&] { return self->released; });
                }
            }
            // The lock's scope has ended here, so the table answers without the mutex held.
            return table_answer(request, reply);
        };
    }
    bool wait_held(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        // The count is checked before sleeping, so a logout that arrived earlier is not missed;
        // false means that none came within the limit.
        return changed.wait_for(lock, limit, [&] { return logouts >= 1; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class LogoutInProgress : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(g_.started); }
    void TearDown() override {
        // The hold is released before the join, as the logout thread may still be waiting for its
        // reply when a test ends early. A thread object destroyed while joinable would terminate
        // the process.
        hold_->release();
        if (app_.joinable()) app_.join();
        dovev_vpn_stop2(VPN_FLAG_KEEP_SESSION);
        EXPECT_EQ(0, vpn_session_active());
        current_session_clear();
    }
    // Declared before g_, because members are built in this order and the gateway's setup callback
    // already uses hold_.
    std::shared_ptr<first_logout_hold> hold_ = std::make_shared<first_logout_hold>();
    session_test::road_gateway g_{kCookie,
                                  [this](test_gateway::scenario& sc) { hold_->install(sc, hold_); }};
    std::thread app_;
};

// The application logs out while the tunnel runs; the gateway holds the
// request. Copies taken meanwhile are of the logged-in session, and the stop
// ends that logout through its connection (a logout whose reply could not be
// read still counts as done).
TEST_F(LogoutInProgress, AStopBreaksItAndCopiesTakenMeanwhileAreWhole) {
    session_test::use_test_runner();
    event_recorder rec;
    ASSERT_EQ(0, dovev_vpn_start3(kCookie.c_str(), "127.0.0.1", "127.0.0.1", g_.gw->tcp_port(), 0,
                                  "", "", "", 0, event_recorder::record_event));
    ASSERT_TRUE(rec.wait_for(VPN_CB_CONNECTED));
    tervox_test::log_capture log;
    // Holds -1 until the logout has returned, which is what the wait below looks for.
    std::atomic<int> logout_rc{-1};
    app_ = std::thread([&] { logout_rc = dovev_vpn_logout(); });
    // From here the request is at the gateway and unanswered, so the copy below is taken in the
    // middle of the logout.
    ASSERT_TRUE(hold_->wait_held(10000ms));

    vpn_session copy;
    ASSERT_EQ(0, copy_session_data(&copy, nullptr));
    EXPECT_STREQ("127.0.0.1", copy.host);
    EXPECT_EQ(kCookie, copy.cookie);
    // The copy gets the session's data but not its connection, which stays with the original.
    EXPECT_EQ(-1, copy.sock);
    EXPECT_EQ(nullptr, copy.ssl);
    free_sessoin_data(&copy);

    EXPECT_EQ(0, dovev_vpn_stop());
    // The hold is still in place and lasts up to 30 seconds, so a logout that returns within 10
    // was ended by the stop and not by a reply.
    EXPECT_TRUE(session_test::wait_until([&] { return logout_rc != -1; }, 10000ms))
        << "the stop did not reach the logout's connection";
    EXPECT_EQ(0, logout_rc.load());
    // The unread reply is logged as error 41, yet the call returns 0 and the host is cleared as
    // after a normal logout.
    EXPECT_TRUE(log.has(VPN_LOG_WARNING, "logout failed, error 41\n"));
    EXPECT_STREQ("", current_session.host);
}

}  // namespace
