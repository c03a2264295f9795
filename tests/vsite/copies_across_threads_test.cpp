// Copies of the logged-in session taken on an application thread while the
// session thread rewrites the record (its copy after a login, and the new
// login that empties it first), and copies of the running session while its
// senders and readers count traffic.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "dovev_vpn.h"
#include "osal.h"
#include "session_control.h"
#include "vpn_events.h"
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

// Without a logged-in copy the running session's record is copied while its
// counters grow: each copied counter is a value the counter had.
TEST(SessionCopies, OfTheRunningSessionTakeTheCountersAsTheyStood) {
    memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
    current_session_clear();
    snprintf(g_l3vpn_data.sess.host, sizeof g_l3vpn_data.sess.host, "%s", kSessions[0].host);
    std::atomic<bool> done{false};
    std::thread traffic([&] {
        while (!done) {
            stat_recv_add(1000);
            stat_send_add(400);
        }
    });
    vsite_handle handle{-1, nullptr, nullptr, nullptr, nullptr};
    vpn_session copy;
    for (int i = 0; i < 2000; ++i) {
        uint64_t sent_before = 0, received_before = 0, sent_after = 0, received_after = 0;
        dovev_vpn_get_stats(&sent_before, &received_before);
        EXPECT_EQ(0, copy_session_data(&copy, &handle));
        dovev_vpn_get_stats(&sent_after, &received_after);
        EXPECT_STREQ(kSessions[0].host, copy.host);
        EXPECT_LE(received_before, copy.stat_bytes_recv);
        EXPECT_GE(received_after, copy.stat_bytes_recv);
        EXPECT_LE(sent_before, copy.stat_bytes_sent);
        EXPECT_GE(sent_after, copy.stat_bytes_sent);
        EXPECT_EQ(0u, copy.stat_bytes_recv % 1000);
        if (HasFailure()) break;
    }
    done = true;
    traffic.join();
    memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
}

}  // namespace
