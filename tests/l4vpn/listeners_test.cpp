// Local listeners: made, shared, updated and closed, also from several
// threads while the loop accepts; and the TCP entry calls that make them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dovev_vpn.h"
#include "l4vpn_fixture.h"
#include "log_capture.h"
#include "test_util.h"

namespace l4test {
namespace {

// Tests that need a live loop call start_run first, as l4vpn_proxy_create answers 1 while no
// session runs. Its flags, as used here: 0 makes or shares a listener for a destination, 1 makes
// one without a destination, and 2 gives the listener on the passed local port a new destination.
class Listeners : public L4vpnTest {
  protected:
    void start_run(frame_script script = {}) {
        start_gateway(std::move(script));
        connect_main();
        run_inline();
        ASSERT_TRUE(wait_ready());
    }
};

TEST_F(Listeners, WithoutARunningSessionNothingIsMade) {
    uint32_t ip = 0;
    // Preset to a non-zero value, so the check for 0 below proves that the refused call cleared
    // it.
    uint16_t port = htons(4321);
    EXPECT_EQ(l4vpn_proxy_create("127.0.0.1", htons(80), &ip, &port, 0), 1);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(l4vpn_proxy_close("127.0.0.1", 4321), 17);
    // Cleaning up with no listener and no session must simply return.
    l4vpn_listen_cleanup();
}

TEST_F(Listeners, SessionNotConnectedMakesNone) {
    start_run();
    // The loop keeps running; the status alone makes the create fail, and restoring it below makes
    // the same call succeed.
    sess().status = VPN_STATUS_RECONNECTING;
    uint32_t ip = 0;
    uint16_t port = htons(4321);
    EXPECT_EQ(l4vpn_proxy_create("127.0.0.1", htons(80), &ip, &port, 0), 1);
    EXPECT_EQ(port, 0);
    sess().status = VPN_STATUS_BOTH_CONNECTED;
    EXPECT_EQ(l4vpn_proxy_create("127.0.0.1", htons(80), &ip, &port, 0), 0);
    EXPECT_NE(port, 0);
}

TEST_F(Listeners, SameDestinationTwiceSharesOneLocalPort) {
    start_run();
    tervox_test::log_capture logs(VPN_LOG_INFO);
    uint16_t first = listener_to("127.0.0.1", 8443);
    uint16_t second = listener_to("127.0.0.1", 8443);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "sock proxy (tcp) 127.0.0.1:" + std::to_string(first) +
                                           " <--> 127.0.0.1:8443 (already bind)\n"));
    // The port is part of what makes a destination the same: 8444 on the same host gets a listener
    // of its own.
    EXPECT_NE(listener_to("127.0.0.1", 8444), first);
}

TEST_F(Listeners, ListenerWithoutDestinationClosesConnectionsUntilUpdated) {
    start_run();
    backend_listener backend;
    uint16_t local = listener_to(nullptr, 0, 1);
    int early = connect_local(local);
    ASSERT_GE(early, 0);
    EXPECT_TRUE(closed_by_peer(early));
    close(early);
    // The connection was closed on the client's side of the tunnel; the gateway was never asked to
    // open anything.
    EXPECT_TRUE(sent(L4VPN_CONN_OPEN).empty());

    uint32_t ip = 0;
    // For an update the port is an input that picks the listener, and it must come back unchanged,
    // so clients can keep the local port they know.
    uint16_t port = htons(local);
    ASSERT_EQ(l4vpn_proxy_create("127.0.0.1", htons(backend.port()), &ip, &port, 2), 0);
    EXPECT_EQ(ntohs(port), local);
    int client = connect_local(local);
    ASSERT_GE(client, 0);
    int server = backend.accept_one();
    ASSERT_GE(server, 0);
    // The accept shows only that the gateway reached the backend; the ready frame tells the other
    // end of the tunnel that data may flow.
    ASSERT_TRUE(fs_->wait_for(
        [](const frame_server& fs) { return !fs.frames_of(L4VPN_BACKEND_READY, true).empty(); }));
    ASSERT_TRUE(send_all(client, "hello"));
    EXPECT_EQ(read_exactly(server, 5), "hello");
    close(client);
    close(server);
}

TEST_F(Listeners, FailedUpdateLeavesNoDestination) {
    frame_script script;
    script.addresses = {{"app.internal", inet_addr("127.0.0.1")}};
    start_run(script);
    backend_listener backend;
    uint16_t local = listener_to("127.0.0.1", backend.port());
    uint32_t ip = 0;
    uint16_t port = htons(local);
    // The tunnel service does not know the name: all ones, kept as the address.
    EXPECT_EQ(l4vpn_proxy_create("no.such.name", htons(backend.port()), &ip, &port, 2), 24);
    // The listener stays open but has lost its earlier, working destination, so the connect
    // succeeds and the loop then closes the connection.
    int client = connect_local(local);
    ASSERT_GE(client, 0);
    EXPECT_TRUE(closed_by_peer(client));
    close(client);
    EXPECT_TRUE(sent(L4VPN_CONN_OPEN).empty());
    // A name the service knows makes it usable again.
    EXPECT_EQ(l4vpn_proxy_create("app.internal", htons(backend.port()), &ip, &port, 2), 0);
    client = connect_local(local);
    ASSERT_GE(client, 0);
    int server = backend.accept_one();
    EXPECT_GE(server, 0);
    close(client);
    if (server >= 0)
        close(server);
    // Updating a port no listener has.
    port = htons(1);
    EXPECT_EQ(l4vpn_proxy_create("127.0.0.1", htons(80), &ip, &port, 2), 17);
}

TEST_F(Listeners, NamesResolveThroughTheTunnelService) {
    frame_script script;
    script.addresses = {{"app.internal", inet_addr("127.0.0.1")}};
    start_run(script);
    backend_listener backend;
    uint16_t local = listener_to("app.internal", backend.port());
    auto tunnels = fs_->tunnels();
    // The main tunnel is the first; resolving the name opened the second, marked as a service
    // tunnel.
    ASSERT_EQ(tunnels.size(), 2u);
    EXPECT_TRUE(tunnels[1].service);
    int client = connect_local(local);
    ASSERT_GE(client, 0);
    int server = backend.accept_one();
    EXPECT_GE(server, 0);
    close(client);
    if (server >= 0)
        close(server);
    uint32_t ip = 0;
    uint16_t port = 0;
    EXPECT_EQ(l4vpn_proxy_create("unknown.internal", htons(80), &ip, &port, 0), 24);
}

TEST_F(Listeners, CloseByLocalPortAndCleanup) {
    start_run();
    uint16_t a = listener_to("127.0.0.1", 1001);
    uint16_t b = listener_to("127.0.0.1", 1002);
    EXPECT_EQ(l4vpn_proxy_close("127.0.0.1", a), 0);
    // The entry is gone as soon as the first close returns, so a second one finds nothing. The
    // socket itself may close a little later, hence the polling on the next line.
    EXPECT_EQ(l4vpn_proxy_close("127.0.0.1", a), 17);
    EXPECT_TRUE(eventually([&] { return !tervox_test::tcp_port_open(a); }));
    EXPECT_TRUE(tervox_test::tcp_port_open(b));
    l4vpn_listen_cleanup();
    EXPECT_TRUE(eventually([&] { return !tervox_test::tcp_port_open(b); }));
    // Listeners outlive a run: one made during it is still there after.
    uint16_t c = listener_to("127.0.0.1", 1003);
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(tervox_test::tcp_port_open(c));
}

TEST_F(Listeners, CreatesAndClosesRaceTheLoopsAccepts) {
    start_run();
    backend_listener backend;
    std::atomic<bool> stop{false};
    // Keeps emptying the backend's accept queue while the workers connect. The 50 ms timeout lets
    // it notice `stop` soon after the workers are done.
    std::thread acceptor([&] {
        while (!stop) {
            int fd = backend.accept_one(50);
            if (fd >= 0)
                close(fd);
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                uint32_t ip = 0;
                uint16_t port = 0;
                // Even rounds ask for the shared backend, odd rounds for a listener without a
                // destination, so both kinds are made and closed under the loop.
                int flags = (i % 2 == 0) ? 0 : 1;
                const char* host = flags == 0 ? "127.0.0.1" : nullptr;
                // Odd rounds get ports that no other worker uses: worker 2 in round 5 asks for
                // 2205, and rounds stay below 40, so the ranges never meet. Even rounds all name
                // the same backend and therefore share a listener.
                uint16_t dest =
                    static_cast<uint16_t>(flags == 0 ? backend.port() : 2000 + w * 100 + i);
                if (l4vpn_proxy_create(host, htons(dest), &ip, &port, flags) != 0)
                    continue;
                // Another worker may already have closed the shared listener, so a refused
                // connection is no failure here, and the result of the close below is not checked
                // either.
                int client = connect_local(ntohs(port));
                if (client >= 0)
                    close(client);
                l4vpn_proxy_close("127.0.0.1", ntohs(port));
            }
        });
    for (auto& t : workers)
        t.join();
    // Set only after the workers are joined, so the backend is served for as long as they may
    // connect.
    stop = true;
    acceptor.join();
    EXPECT_FALSE(run_done());
    // The loop still serves: a fresh listener relays.
    backend_listener last;
    uint16_t local = listener_to("127.0.0.1", last.port());
    int client = connect_local(local);
    ASSERT_GE(client, 0);
    int server = last.accept_one();
    EXPECT_GE(server, 0);
    close(client);
    if (server >= 0)
        close(server);
}

TEST_F(Listeners, FailedAcceptTakesTheListenerOutAndClosesIt) {
    // Capturing from before the run: its first keepalive may come at once.
    tervox_test::log_capture logs(VPN_LOG_INFO);
    start_run();
    uint16_t local = listener_to("127.0.0.1", 1004);
    // The frame reader has run once before the limit drops: the sanitizer's
    // first type check of a class wants a descriptor of its own.
    ASSERT_TRUE(eventually([&] { return logs.has(VPN_LOG_INFO, "l4vpn session keepalive\n"); }));
    // The client's socket takes the lowest free descriptor; the accept would
    // need the next one, which the limit forbids.
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    // Frees the number again: the probe only finds out which descriptor the next open will get.
    close(probe);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // The limit is one above the highest number allowed. If the probe got 20, the limit becomes
    // 21: the client takes 20, and the accept would need 21 and fails. Descriptors already open
    // keep working.
    low.rlim_cur = static_cast<rlim_t>(probe + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    int client = connect_local(local);
    // The outcome is only stored here. An ASSERT would leave the test before the limit is
    // restored, and the limit holds for the whole process, later tests included.
    bool stopped = client >= 0 && eventually([&] {
                       return logs.has(VPN_LOG_INFO,
                                       "l4vpn accept failed, listen on 127.0.0.1:1004 stopped\n");
                   });
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_GE(client, 0);
    close(client);
    ASSERT_TRUE(stopped);
    // Closed and freed: nothing listens there any more, and a close finds nothing.
    EXPECT_TRUE(eventually([&] { return !tervox_test::tcp_port_open(local); }));
    // The loop has already removed the entry itself, so this close gets the same 17 as one for a
    // port that was never made.
    EXPECT_EQ(l4vpn_proxy_close("127.0.0.1", local), 17);
    EXPECT_FALSE(run_done());
}

TEST_F(Listeners, TcpEntryCallsMakeLayer4ListenersBesideLayer3) {
    start_run();
    uint32_t ip = 0;
    uint16_t port = 0;
    // Changed after the run is up: the entry calls look at the flags when called, so one run can
    // show both branches.
    sess().flags = VPN_FLAG_L4_BESIDE_L3;
    ASSERT_EQ(dovev_vpn_tcp_proxy_entry_create("127.0.0.1", htons(9000), &ip, &port), 0);
    EXPECT_EQ(ip, htonl(INADDR_LOOPBACK));
    ASSERT_NE(port, 0);
    EXPECT_TRUE(tervox_test::tcp_port_open(ntohs(port)));
    uint16_t again = 0;
    // Sharing works across both entry calls: the same destination gives back the port that the
    // first call made.
    ASSERT_EQ(dovev_vpn_tcp_proxy_entry_create2("127.0.0.1", htons(9000), &ip, &again, 0), 0);
    EXPECT_EQ(again, port);
    // The close reaches the layer-4 listener; a second close finds nothing.
    EXPECT_EQ(dovev_vpn_tcp_proxy_entry_close(htonl(INADDR_LOOPBACK), port), 0);
    EXPECT_TRUE(eventually([&] { return !tervox_test::tcp_port_open(ntohs(port)); }));
    EXPECT_EQ(dovev_vpn_tcp_proxy_entry_close(htonl(INADDR_LOOPBACK), port), 17);
    // Port 0 names no listener and counts as success, unlike an unknown port, which gives 17.
    EXPECT_EQ(dovev_vpn_tcp_proxy_entry_close(htonl(INADDR_LOOPBACK), 0), 0);

    // Without the layer-4 flag the port proxy answers: its entry, its close.
    sess().flags = VPN_FLAG_PORT_PROXY;
    // Cleared so that the non-zero check proves this call filled it in, not the layer-4 one
    // before.
    port = 0;
    ASSERT_EQ(dovev_vpn_tcp_proxy_entry_create("127.0.0.1", htons(9000), &ip, &port), 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(dovev_vpn_tcp_proxy_entry_close(htonl(INADDR_LOOPBACK), port), 0);
    EXPECT_EQ(dovev_vpn_tcp_proxy_entry_close(htonl(INADDR_LOOPBACK), port), 17);
    // A port that never had an entry gets the same 17 as one already closed.
    EXPECT_EQ(dovev_vpn_tcp_proxy_entry_close(htonl(INADDR_LOOPBACK), htons(1234)), 17);
}

}  // namespace
}  // namespace l4test
