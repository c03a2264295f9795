// Name resolution, the address race and connect-time ranking. The races use
// a private hosts file (root and a mount namespace) with several loopback
// addresses, some silent, some refusing, one listening.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "test_gateway/client_helpers.h"
#include "test_gateway/gateway.h"
#include "test_util.h"
#include "vpn_conn.h"
#include "vpn_globals.h"

namespace {

// Gives a listening IPv4 socket, or -1 after closing it when bind or listen fails. It is
// non-blocking so that was_connected can ask without waiting. The kernel completes handshakes by
// itself up to the backlog, so a client connects although nobody has called accept yet.
int listen_on(const char* addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Takes one connection off the queue if there is one. On an empty queue the non-blocking accept
// fails at once, which is the "no" answer; a blocking listener would hang here. Each call uses up
// the connection it reports.
bool was_connected(int lfd) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string addr_of(const vpn_session* s) {
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &s->server_addr.sin_addr, text, sizeof text);
    return text;
}

// Writes through a reference into the shared settings, so it has to run before the call under
// test. The race then lasts at most about 10 polls of 100 ms, one second, which the elapsed-time
// check in RaceWithoutAWinner relies on.
void short_waits() {
    gateway_conn_timing& t = gateway_conn_timing_settings();
    t.probe_wait_ms = 500;
    t.race_poll_count = 10;
    t.race_poll_interval_ms = 100;
}

TEST(Resolve, PlainResolvers) {
    host_ip_info v4 = get_host_ip("127.0.0.1", 0);
    EXPECT_EQ(v4.count, 1u);
    EXPECT_EQ(v4.ip[0].addr, htonl(INADDR_LOOPBACK));
    EXPECT_STREQ(v4.ip_text[0], "127.0.0.1");
    // The scope suffix after the percent sign has to survive in the text, because a link-local
    // address can't be connected to without its interface.
    host_ip_info v6 = get_host_ip("fe80::1%lo", 1);
    EXPECT_EQ(v6.count, 1u);
    EXPECT_STREQ(v6.ip_text[0], "fe80::1%lo");
    // A null host and an unresolvable one both give a count of 0. The .invalid domain is reserved
    // and never resolves, so the check doesn't depend on the network.
    EXPECT_EQ(get_host_ip(nullptr, 0).count, 0u);
    EXPECT_EQ(get_host_ip("no-such-host.invalid", 0).count, 0u);
    char out[64] = {0};
    EXPECT_EQ(get_host_ip_ipv6("127.0.0.1", out), 1);
    EXPECT_STREQ(out, "127.0.0.1");
    EXPECT_EQ(get_host_ip_ipv6("", out), 0);
    EXPECT_EQ(is_ipv6_host("::1"), 1);
    EXPECT_EQ(is_ipv6_host(nullptr), 0);
}

TEST(Resolve, SingleAddressAndShortCut) {
    auto s = test_gateway::session_for(8443);
    // Cleared so that the address checked below can only have come from set_host_ip.
    s->server_addr = {};
    strcpy(g_l3vpn_memory_info.host, "127.0.0.1");
    strcpy(g_l3vpn_memory_info.ip, "127.0.0.1");
    EXPECT_EQ(set_host_ip(s.get(), 0), 0);
    EXPECT_EQ(addr_of(s.get()), "127.0.0.1");
    EXPECT_EQ(ntohs(s->server_addr.sin_port), 8443);
    EXPECT_EQ(g_l3vpn_memory_info.host[0], '\0');  // one address never fills the cache
    EXPECT_STREQ(g_vpn_viste_host, "127.0.0.1");
    EXPECT_EQ(g_vpn_viste_port, 8443);

    snprintf(s->host, sizeof s->host, "no-such-host.invalid");
    EXPECT_EQ(set_host_ip(s.get(), 0), 24);
    snprintf(s->domain, sizeof s->domain, "127.0.0.1");
    // The host still can't be resolved, so success here shows that a second argument of 1 makes
    // the call resolve domain instead.
    EXPECT_EQ(set_host_ip(s.get(), 1), 0);

    // A daemon tunnel session takes the current gateway when the port matches.
    save_l3vpn_host_info("10.2.3.4", 8443);
    s->flags = VPN_FLAG_DAEMON_L3;
    EXPECT_EQ(set_host_ip(s.get(), 0), 0);
    EXPECT_EQ(addr_of(s.get()), "10.2.3.4");
    s->port = 443;
    s->server_addr.sin_addr.s_addr = htonl(0x0a000001);
    EXPECT_EQ(set_host_ip(s.get(), 0), 0);
    EXPECT_EQ(addr_of(s.get()), "10.0.0.1");
}

TEST(Resolve, RaceTakesTheListeningAddressAndLeavesOtherRecordsAlone) {
    test_gateway::private_hosts_file hosts(
        "127.0.0.2 race.test\n127.0.0.3 race.test\n127.0.0.4 race.test\n127.0.0.5 race.test\n",
        tervox_test::root());
    if (!hosts)
        GTEST_SKIP() << "needs root and mount namespaces for a private hosts file";
    short_waits();
    uint16_t port = tervox_test::free_port(false);
    test_gateway::silent_listener silent("127.0.0.2", port);
    ASSERT_TRUE(silent.ok());
    int listening = listen_on("127.0.0.3", port);
    int fourth = listen_on("127.0.0.5", port);
    ASSERT_GE(listening, 0);
    ASSERT_GE(fourth, 0);

    // Marker values in the global session: the race must write its winner to the session it was
    // given, and these must come through unchanged.
    g_l3vpn_data.sess.server_addr.sin_addr.s_addr = htonl(0x0a0a0a0a);
    g_l3vpn_data.sess.port = 0;
    auto portal = test_gateway::session_for(port);
    snprintf(portal->host, sizeof portal->host, "race.test");
    portal->server_addr.sin_addr.s_addr = htonl(0x0b0b0b0b);  // a stale address
    EXPECT_EQ(set_host_ip(portal.get(), 0), 0);
    EXPECT_EQ(addr_of(portal.get()), "127.0.0.3");
    EXPECT_EQ(ntohs(portal->server_addr.sin_port), port);
    EXPECT_EQ(g_l3vpn_data.sess.server_addr.sin_addr.s_addr, htonl(0x0a0a0a0a));
    EXPECT_EQ(g_l3vpn_data.sess.port, 0u);
    EXPECT_STREQ(g_l3vpn_memory_info.host, "race.test");
    EXPECT_STREQ(g_l3vpn_memory_info.ip, "127.0.0.3");
    EXPECT_STREQ(g_vpn_viste_host, "127.0.0.3");
    EXPECT_FALSE(was_connected(fourth));  // a fourth address is never probed

    // The cache: the next call resolves the cached text (one address) and
    // empties the cache; the one after races again.
    portal->server_addr = {};
    EXPECT_EQ(set_host_ip(portal.get(), 0), 0);
    EXPECT_EQ(addr_of(portal.get()), "127.0.0.3");
    EXPECT_EQ(g_l3vpn_memory_info.host[0], '\0');
    // The cache was emptied by the previous call, so this one has to race again, and its winner
    // fills the cache once more.
    EXPECT_EQ(set_host_ip(portal.get(), 0), 0);
    EXPECT_STREQ(g_l3vpn_memory_info.host, "race.test");
    close(listening);
    close(fourth);
}

TEST(Resolve, RaceWithoutAWinner) {
    test_gateway::private_hosts_file hosts("127.0.0.2 none.test\n127.0.0.3 none.test\n",
                                           tervox_test::root());
    if (!hosts)
        GTEST_SKIP() << "needs root and mount namespaces for a private hosts file";
    short_waits();
    auto s = test_gateway::session_for(tervox_test::free_port(false));
    snprintf(s->host, sizeof s->host, "none.test");
    auto start = std::chrono::steady_clock::now();
    // Nothing listens on either address, so both refuse at once, yet the call goes on for the full
    // polling time before it returns 16. The limit of 900 ms leaves some slack below the 1000 ms
    // set by short_waits.
    EXPECT_EQ(set_host_ip(s.get(), 0), 16);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(Ranking, TimesEachAddress) {
    uint16_t port = tervox_test::free_port(false);
    int lfd = listen_on("127.0.0.1", port);
    ASSERT_GE(lfd, 0);
    // The address is passed in network byte order, the port in host order. The same call is
    // repeated once the listener is closed, so the two results differ only by the listener.
    int t = get_conn_by_ip(htonl(INADDR_LOOPBACK), port);
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 1000);
    close(lfd);
    EXPECT_EQ(get_conn_by_ip(htonl(INADDR_LOOPBACK), port), CONN_TIME_UNREACHABLE);
    char ip[16] = {0};
    // get_host_conntime answers 0 for a host it can't use, while get_host_conntime2 answers
    // CONN_TIME_UNREACHABLE, so callers can't test both in the same way.
    EXPECT_EQ(get_host_conntime(nullptr, 443, ip), 0);
    EXPECT_EQ(get_host_conntime("no-such-host.invalid", 443, ip), 0);
    int t2 = 0, t3 = 0;
    char ip2[16] = {0}, ip3[16] = {0};
    EXPECT_EQ(get_host_conntime2("no-such-host.invalid", 443, ip, &t2, ip2, &t3, ip3),
              CONN_TIME_UNREACHABLE);
    // The listener is closed by now, so the one address is unreachable but its text is still
    // filled in. Missing second and third addresses get the same time with an empty text; only the
    // text tells a missing address from an unreachable one.
    EXPECT_EQ(get_host_conntime2("127.0.0.1", port, ip, &t2, ip2, &t3, ip3), CONN_TIME_UNREACHABLE);
    EXPECT_STREQ(ip, "127.0.0.1");
    EXPECT_EQ(t2, CONN_TIME_UNREACHABLE);
    EXPECT_EQ(t3, CONN_TIME_UNREACHABLE);
    EXPECT_EQ(ip2[0], '\0');
    EXPECT_GT(get_current_time(), 0u);
}

TEST(Ranking, FastestOfThreeAddresses) {
    test_gateway::private_hosts_file hosts(
        "127.0.0.2 rank.test\n127.0.0.3 rank.test\n127.0.0.4 rank.test\n127.0.0.5 rank.test\n",
        tervox_test::root());
    if (!hosts)
        GTEST_SKIP() << "needs root and mount namespaces for a private hosts file";
    short_waits();
    uint16_t port = tervox_test::free_port(false);
    int listening = listen_on("127.0.0.3", port);
    int fourth = listen_on("127.0.0.5", port);
    char ip1[16] = {0}, ip2[16] = {0}, ip3[16] = {0};
    int t2 = 0, t3 = 0;
    int t1 = get_host_conntime2("rank.test", port, ip1, &t2, ip2, &t3, ip3);
    EXPECT_LT(t1, CONN_TIME_UNREACHABLE);
    EXPECT_STREQ(ip1, "127.0.0.3");
    EXPECT_STREQ(ip2, "127.0.0.2");  // equal times: the lower index first
    EXPECT_STREQ(ip3, "127.0.0.4");
    EXPECT_EQ(t2, CONN_TIME_UNREACHABLE);
    EXPECT_EQ(t3, CONN_TIME_UNREACHABLE);
    EXPECT_TRUE(was_connected(listening));
    EXPECT_FALSE(was_connected(fourth));
    close(listening);
    close(fourth);
}

}  // namespace
