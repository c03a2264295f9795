// A stop against the threads that write what it shuts down or clears: it
// shuts down the sockets of the records it reaches, and only those (a
// connect on the same record that fails at that moment closes its socket,
// and the number may go to something else at once), and it clears caches and
// flags that other threads fill meanwhile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "dovev_vpn.h"
#include "session_test_support.h"
#include "test_gateway/client_helpers.h"
#include "test_gateway/gateway.h"
#include "vpn_conn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"
#include "vpn_log.h"
#include "vpn_session_engine.h"
#include "vpn_spa.h"

namespace {

using namespace std::chrono_literals;

// Holds the thread that logs `line` inside its logging call until released
// (or a few seconds passed): the stop logs the number it shuts down just
// before the shutdown. One at a time; it outlives every thread that logs.
struct line_hold {
    std::mutex mutex;
    std::condition_variable changed;
    std::string line;  // empty: nothing is held
    bool seen = false;
    bool released = false;
};

line_hold& hold() {
    static line_hold h;
    return h;
}

void hold_matching_line(int, const char* text) {
    std::string message(text);
    size_t start = message.find("> ");
    if (start != std::string::npos) message.erase(0, start + 2);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    line_hold& h = hold();
    std::unique_lock<std::mutex> lock(h.mutex);
    if (h.line.empty() || message != h.line) return;
    h.seen = true;
    h.changed.notify_all();
    h.changed.wait_for(lock, 5s, [&] { return h.released; });
}

class held_log_line {
public:
    explicit held_log_line(const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(hold().mutex);
            hold().line = line;
            hold().seen = hold().released = false;
        }
        set_log_level(VPN_LOG_INFO);
        dovev_vpn_set_log_callback(hold_matching_line);
    }
    ~held_log_line() {
        release();
        dovev_vpn_set_log_callback(nullptr);
        std::lock_guard<std::mutex> lock(hold().mutex);
        hold().line.clear();
    }
    bool wait_seen(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(hold().mutex);
        return hold().changed.wait_for(lock, limit, [] { return hold().seen; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(hold().mutex);
        hold().released = true;
        hold().changed.notify_all();
    }
};

class StopRaces : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        g_l3vpn_data.sess.sock = -1;
        g_l3vpn_data.udp.udp_sock = -1;
    }
};

TEST_F(StopRaces, AStopRacingAFailedConnectNeverShutsDownTheNumberReused) {
    test_gateway::mute_listener gw;  // connects go through, the handshake waits
    ASSERT_TRUE(gw.ok());
    vpn_session& s = g_l3vpn_data.sess;
    s.server_addr.sin_family = AF_INET;
    s.server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.server_addr.sin_port = htons(gw.port());
    strcpy(s.host, "127.0.0.1");
    s.port = gw.port();

    std::atomic<int> connect_rc{-1};
    std::thread connector([&] { connect_rc = ssl_connect_vpn(&s); });
    bool connecting = session_test::wait_until([&] { return vpn_session_sock(&s) > 0; }, 5000ms);
    int number = vpn_session_sock(&s);

    int pair[2] = {-1, -1};
    bool paired = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;

    // The stop marks the record, which fails the connect, and reads the
    // number; it is held there while the failed connect releases the record.
    held_log_line held("shutdown tcp tunnel socket " + std::to_string(number));
    std::thread stopper([] { shutdown_l3vpn_sock(); });
    bool held_there = held.wait_seen(5000ms);
    session_test::wait_until([&] { return connect_rc != -1; }, 1000ms);

    // Something else takes the lowest free number at or above it.
    int other = -1;
    if (paired) {
        other = fcntl(pair[0], F_DUPFD_CLOEXEC, number);
        close(pair[0]);
    }
    held.release();
    stopper.join();
    connector.join();
    ASSERT_TRUE(connecting);
    ASSERT_TRUE(held_there);
    ASSERT_GE(other, number);
    EXPECT_EQ(VPN_ERR_INTERRUPTED, connect_rc.load());

    // That socket still carries data both ways.
    ASSERT_EQ(4, send(other, "ping", 4, MSG_NOSIGNAL)) << "descriptor " << other << " was shut down";
    char buf[8] = {0};
    ASSERT_EQ(4, recv(pair[1], buf, sizeof buf, 0));
    EXPECT_EQ(std::string("ping"), std::string(buf, 4));
    ASSERT_EQ(4, send(pair[1], "pong", 4, MSG_NOSIGNAL));
    ASSERT_EQ(4, recv(other, buf, sizeof buf, 0));
    EXPECT_EQ(std::string("pong"), std::string(buf, 4));
    close(other);
    close(pair[1]);
}

// Each writer runs on a thread of its own while stops without a session
// clear the knock's and the resolution's caches and the flags; the last stop
// leaves them all empty.
TEST_F(StopRaces, StopsClearWhatOtherThreadsWriteMeanwhile) {
    session_test::road_gateway g(session_test::kCookie);
    ASSERT_TRUE(g.started);
    auto resolved = test_gateway::session_for(g.gw->tcp_port());
    const struct {
        const char* name;
        std::function<void()> write;
    } writers[] = {
        {"an address resolution", [&] { set_host_ip(resolved.get(), 0); }},
        {"an SPA knock", [&] { session_test::knock(*g.gw); }},
        {"a manual reconnect", [] { dovev_vpn_reconnect(); }},
        {"a QR login stop", [] { dovev_vpn_stop_qrcode_login(nullptr, nullptr, 1); }},
    };
    // Quiet: the logger's own lock would order the threads' steps.
    set_log_level(VPN_LOG_ERROR);
    for (const auto& w : writers) {
        std::atomic<bool> done{false};
        std::thread writer([&] {
            while (!done) w.write();
        });
        for (int i = 0; i < 50; ++i) EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_stop()) << w.name;
        done = true;
        writer.join();
        EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_stop()) << w.name;
        EXPECT_STREQ("", g_spa_memory_info.host) << w.name;
        EXPECT_STREQ("", g_l3vpn_memory_info.host) << w.name;
        EXPECT_EQ(0, g_reconnectManually) << w.name;
        EXPECT_EQ(0, g_l3vpn_data.sess.login_stop) << w.name;
    }
}

}  // namespace
