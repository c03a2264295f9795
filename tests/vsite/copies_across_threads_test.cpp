// Copies of the logged-in session taken on an application thread while the
// session thread rewrites the record (its copy after a login, and the new
// login that empties it first).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "osal.h"
#include "session_control.h"
#include "vpn_globals.h"
#include "vpn_vsite.h"

namespace {

struct logged_in {
    const char* host;
    const char* cookie;
};
constexpr logged_in kSessions[] = {{"gw-a.example", "QZsession=aaaa+a_1"},
                                   {"gw-b.example", "QZsession=bbbbbbbbbbbbbbbb+b_2"}};

vpn_session record_of(const logged_in& l) {
    vpn_session s;
    memset(&s, 0, sizeof s);
    s.sock = -1;
    snprintf(s.host, sizeof s.host, "%s", l.host);
    snprintf(s.cookie, sizeof s.cookie, "%s", l.cookie);
    return s;
}

// Each copy is one session whole, or none: never one host with another
// session's cookie.
TEST(SessionCopies, TakenWhileTheSessionThreadRewritesTheRecordAreEachOfOneSession) {
    const vpn_session records[] = {record_of(kSessions[0]), record_of(kSessions[1])};
    memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
    current_session_clear();
    std::atomic<bool> done{false};
    std::thread session_thread([&] {
        for (int i = 0; !done; ++i) {
            if (i % 3 == 2) {
                current_session_clear();
            } else {
                mtx_guard hold(session_control::lock());
                memcpy(&current_session, &records[i % 3], sizeof current_session);
            }
        }
    });
    vsite_handle handle{-1, nullptr, nullptr, nullptr, nullptr};
    vpn_session copy;
    int whole = 0;
    for (int i = 0; i < 3000; ++i) {
        if (copy_session_data(&copy, &handle) != 0) continue;
        std::string host = copy.host;
        std::string cookie = copy.cookie;
        bool one = (host == kSessions[0].host && cookie == kSessions[0].cookie) ||
                   (host == kSessions[1].host && cookie == kSessions[1].cookie);
        EXPECT_TRUE(one) << host << " with " << cookie;
        if (!one) break;
        ++whole;
    }
    done = true;
    session_thread.join();
    current_session_clear();
    EXPECT_GT(whole, 0);
}

}  // namespace
