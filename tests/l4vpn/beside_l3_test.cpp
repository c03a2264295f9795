// The layer-4 session beside a layer-3 tunnel: its own copy of the session,
// its own thread and its own connection.
#include <arpa/inet.h>
#include <dirent.h>

#include <fstream>

#include "l4vpn_fixture.h"
#include "osal.h"
#include "test_util.h"

namespace l4test {
namespace {

// Looks through the names of this process's threads in /proc. Linux keeps at most 15 characters of
// a thread name, so the callers ask for "l4vpn tunnel th", which is exactly 15 long. A thread that
// ends between the listing and the open leaves text empty and just doesn't match.
bool thread_named(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string text;
        std::getline(comm, text);
        if (text == name)
            found = true;
    }
    closedir(dir);
    return found;
}

// The layer-3 session as the engine's hooks show it to layer 4.
std::atomic<int> g_l3_status{VPN_STATUS_IDLE};
// Both counters are raised on the layer-4 thread and read by the test, hence atomic. The hook test
// sets them to 0 for each case.
std::atomic<int> g_l3_status_asked{0};
std::atomic<int> g_l3_stops{0};

int l3_status_double() {
    ++g_l3_status_asked;
    return g_l3_status;
}

// Returns the new count, so the first stop answers 1 and not 0.
int l3_stop_double() { return ++g_l3_stops; }

class BesideL3 : public L4vpnTest {
  protected:
    void TearDown() override {
        // Layer 4 stops while the gateway and the main session are still there. The result is
        // ignored because many tests have already ended the session, and then the call only
        // reports 26.
        stop_l4vpn(&g_l3vpn_data);
        L4vpnTest::TearDown();
    }
};

// Calls copy_vpn_data directly, with no gateway and no thread. Every source field is filled, the
// ones that must not be copied too, since an empty target proves something only when the source
// was not empty.
TEST(BesideL3Copy, TakesWhatTheSecondConnectionNeedsAndHalvesTheInterval) {
    auto main = std::make_unique<l3vpn_data>();
    memset(main.get(), 0, sizeof *main);
    vpn_session& from = main->sess;
    from.flags = VPN_FLAG_L4_BESIDE_L3 | VPN_FLAG_VERIFY_SERVER;
    // Only compared as a pointer further down, never called.
    from.callback = reinterpret_cast<vpn_event_cb>(0x1234);
    from.vdi_flags = 3;
    from.server_addr.sin_port = htons(8443);
    from.server_addr6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00::1", &from.server_addr6.sin6_addr);
    from.server_addr6.sin6_port = htons(8443);
    from.port = 8443;
    snprintf(from.host, sizeof from.host, "gw.example");
    snprintf(from.domain, sizeof from.domain, "alias.example");
    snprintf(from.cookie, sizeof from.cookie, "%s", kCookie);
    snprintf(from.clientid, sizeof from.clientid, "%s", kClientId);
    snprintf(from.ca_cert_path, sizeof from.ca_cert_path, "/ca.pem");
    snprintf(from.password, sizeof from.password, "secret");

    // Half the interval, rounded down but at least 1: 254 gives 127, and 1 gives 1 instead of 0.
    // An interval of 0 gives 15, and 255 or more gives 43200, so the step from 254 to 255 is the
    // border to keep.
    const struct {
        uint32_t interval;
        uint32_t keepalive;
    } cases[] = {{0, 15}, {1, 1}, {2, 1}, {60, 30}, {254, 127}, {255, 43200}, {300, 43200}};
    for (const auto& c : cases) {
        main->config.keepalive_interval = c.interval;
        auto data = std::make_unique<struct l4vpn_data>();
        // A fresh zeroed target for each interval, so no value left by the case before can satisfy
        // the checks.
        memset(data.get(), 0, sizeof *data);
        copy_vpn_data(main.get(), data.get());
        EXPECT_EQ(data->keepalive, c.keepalive) << c.interval;
        const vpn_session& to = data->sess_copy;
        EXPECT_EQ(to.flags, from.flags);
        EXPECT_EQ(to.callback, from.callback);
        EXPECT_EQ(to.vdi_flags, 3u);
        EXPECT_EQ(memcmp(&to.server_addr, &from.server_addr, sizeof to.server_addr), 0);
        EXPECT_EQ(memcmp(&to.server_addr6, &from.server_addr6, sizeof to.server_addr6), 0);
        EXPECT_EQ(to.port, 8443u);
        EXPECT_STREQ(to.host, "gw.example");
        // The alias domain and, below, the password stay behind: both are set in the source and
        // must be empty in the copy.
        EXPECT_STREQ(to.domain, "");
        EXPECT_STREQ(to.cookie, kCookie);
        EXPECT_STREQ(to.clientid, kClientId);
        EXPECT_STREQ(to.ca_cert_path, "/ca.pem");
        EXPECT_STREQ(to.password, "");
        EXPECT_EQ(to.x509, nullptr);
    }
}

// Follows one session from start to stop and checks the return codes on the way: 0 for a start, 25
// for a start while one runs, 0 for the stop and 26 for a stop with nothing left to stop.
TEST_F(BesideL3, RunsInANamedThreadOnASecondConnection) {
    start_gateway();
    connect_main(VPN_FLAG_L4_BESIDE_L3);
    g_l3vpn_data.config.keepalive_interval = 60;
    ASSERT_EQ(start_l4vpn(&g_l3vpn_data, nullptr, 0), 0);
    // start_l4vpn returns before the tunnel is up. The first keepalive from the client shows that
    // the thread has connected and is in its loop, so the checks below don't race with it.
    ASSERT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return !fs.frames_of(L4VPN_KEEPALIVE, false).empty(); }));
    EXPECT_TRUE(thread_named("l4vpn tunnel th"));
    // The main session's connection and the layer-4 one.
    auto log = gw_->log();
    EXPECT_EQ(log.connections.size(), 2u);
    // Two connections but one tunnel: the main session's connection carries no layer-4 tunnel.
    EXPECT_EQ(fs_->tunnels().size(), 1u);
    // Comparing the two offsets ties the expected address and port to the first Host header of the
    // request.
    EXPECT_EQ(fs_->tunnels()[0].request.find("Host: 127.0.0.1:" + std::to_string(gw_->tcp_port()) +
                                             "\r\n"),
              fs_->tunnels()[0].request.find("Host: "));
    uint32_t status = 0;
    // The current session is the copy inside l4vpn_data, not the main session that start_l4vpn was
    // given.
    EXPECT_EQ(l4vpn_current_session(&status), &l4vpn_data.sess_copy);
    EXPECT_EQ(status, static_cast<uint32_t>(VPN_STATUS_CONNECTED));
    // Half of the 60 set above, taken over when the session was copied.
    EXPECT_EQ(l4vpn_data.keepalive, 30u);
    EXPECT_EQ(start_l4vpn(&g_l3vpn_data, nullptr, 0), 25);

    // Listeners work through the copy.
    backend_listener backend;
    local_connection conn = connect_through(backend);
    ASSERT_GE(conn.client, 0);
    ASSERT_TRUE(send_all(conn.client, "ping"));
    EXPECT_EQ(read_exactly(conn.server, 4), "ping");

    EXPECT_EQ(stop_l4vpn(&g_l3vpn_data), 0);
    EXPECT_EQ(l4vpn_current_session(nullptr), nullptr);
    // Checked without waiting: stop_l4vpn must not return before the thread is gone.
    EXPECT_FALSE(thread_named("l4vpn tunnel th"));
    EXPECT_TRUE(closed_by_peer(conn.client));
    EXPECT_EQ(stop_l4vpn(&g_l3vpn_data), 26);
    // The main session's own connection stays.
    EXPECT_NE(sess().ssl, nullptr);
}

TEST_F(BesideL3, SecondConnectionChecksTheGatewayLikeTheFirst) {
    start_gateway();
    const struct {
        const char* name;
        std::string ca;
        bool connects;
    } cases[] = {{"the gateway's CA", pki_.ca_cert, true},
                 {"another CA", pki_.other_ca_cert, false}};
    for (const auto& c : cases) {
        connect_main(VPN_FLAG_L4_BESIDE_L3);
        // Set after the main session has connected and before start_l4vpn copies it, so the CA and
        // the host name under test bear on the second connection only.
        sess().flags |= VPN_FLAG_VERIFY_SERVER;
        snprintf(sess().ca_cert_path, sizeof sess().ca_cert_path, "%s", c.ca.c_str());
        snprintf(sess().host, sizeof sess().host, "localhost");
        // The gateway serves both cases and keeps the tunnels of the first, so the second compares
        // with this count instead of with 0.
        size_t tunnels = fs_->tunnels().size();
        // A wrong CA still gives 0 here, because the connection is made on the new thread. The
        // failure shows only in how that thread ends.
        ASSERT_EQ(start_l4vpn(&g_l3vpn_data, nullptr, 0), 0) << c.name;
        if (c.connects) {
            EXPECT_TRUE(fs_->wait_for([&](const frame_server& fs) {
                return fs.tunnels().size() > tunnels;
            })) << c.name;
            EXPECT_EQ(stop_l4vpn(&g_l3vpn_data), 0);
        } else {
            // The thread ends on its own and leaves no session behind.
            EXPECT_TRUE(eventually([] { return l4vpn_current_session(nullptr) == nullptr; }))
                << c.name;
            // Waited for on its own, so the tunnel count below is read when the thread can add
            // nothing to it.
            EXPECT_TRUE(eventually([] { return l4vpn_data.sess_copy.thread == 0; }));
            EXPECT_EQ(fs_->tunnels().size(), tunnels) << c.name;
        }
    }
}

TEST_F(BesideL3, GatewayEndOfTheTunnelEndsTheThread) {
    start_gateway();
    connect_main(VPN_FLAG_L4_BESIDE_L3);
    g_l3vpn_data.config.keepalive_interval = 60;
    ASSERT_EQ(start_l4vpn(&g_l3vpn_data, nullptr, 0), 0);
    ASSERT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return !fs.frames_of(L4VPN_KEEPALIVE, false).empty(); }));
    // Action 12 ends the session from the gateway's side. The thread must clean up by itself: no
    // session, no thread, the killed mark set, and 26 from a later stop.
    fs_->send(0, {frame_server::frame(12)});
    EXPECT_TRUE(eventually([] { return l4vpn_current_session(nullptr) == nullptr; }));
    EXPECT_TRUE(eventually([] { return !thread_named("l4vpn tunnel th"); }));
    EXPECT_EQ(is_l4vpn_session_killed(), 1);
    EXPECT_EQ(stop_l4vpn(&g_l3vpn_data), 26);
}

// When layer 4 ends it asks for the layer-3 status once and stops layer 3 only if that is
// connected or both connected. With null hooks it must neither ask nor stop.
TEST_F(BesideL3, ItsEndStopsAConnectedLayer3SessionThroughTheEnginesHooks) {
    const struct {
        const char* name;
        int l3_status;
        bool engine;
        int stops;
    } cases[] = {
        {"connected", VPN_STATUS_CONNECTED, true, 1},
        {"both connected", VPN_STATUS_BOTH_CONNECTED, true, 1},
        {"reconnecting", VPN_STATUS_RECONNECTING, true, 0},
        {"idle", VPN_STATUS_IDLE, true, 0},
        {"no engine: layer 4 ends alone", VPN_STATUS_CONNECTED, false, 0},
    };
    // Puts the real hooks back on every way out of the test, a failed ASSERT included, so later
    // tests don't call the doubles.
    struct hooks_kept {
        l4vpn_hooks saved = g_l4vpn_hooks;
        ~hooks_kept() { g_l4vpn_hooks = saved; }
    } kept;
    start_gateway();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_l3_status = c.l3_status;
        g_l3_status_asked = 0;
        g_l3_stops = 0;
        g_l4vpn_hooks = c.engine ? l4vpn_hooks{l3_status_double, l3_stop_double}
                                 : l4vpn_hooks{nullptr, nullptr};
        connect_main(VPN_FLAG_L4_BESIDE_L3);
        g_l3vpn_data.config.keepalive_interval = 60;
        // Keepalives of earlier cases are still in the log, so the wait below looks for growth and
        // not for a first frame.
        size_t keepalives = sent(L4VPN_KEEPALIVE).size();
        ASSERT_EQ(start_l4vpn(&g_l3vpn_data, nullptr, 0), 0);
        // Taken while the tunnel is up, as the field goes back to 0 when the thread ends. The
        // atomic load matches a field that another thread may change.
        thrd_t thread = __atomic_load_n(&l4vpn_data.sess_copy.thread, __ATOMIC_ACQUIRE);
        ASSERT_TRUE(eventually([&] { return sent(L4VPN_KEEPALIVE).size() > keepalives; }));
        fs_->send(newest_tunnel(), {frame_server::frame(12)});
        // The thread layer's own record of the end orders the thread's last
        // reads of the hooks before the next case sets them.
        EXPECT_TRUE(eventually([&] { return thrd_is_running(thread) == 0; }));
        EXPECT_EQ(g_l3_status_asked, c.engine ? 1 : 0);
        EXPECT_EQ(g_l3_stops, c.stops);
        EXPECT_EQ(stop_l4vpn(&g_l3vpn_data), 26);
    }
}

}  // namespace
}  // namespace l4test
