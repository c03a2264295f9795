// The layer-3 tunnel end to end, in three network namespaces: the client (a
// program playing the daemon) in cli, the test gateway with its own device in
// gw, ping, iperf3 and a TCP echo server in res. Traffic crosses the TLS
// tunnel both ways, survives a gateway drop, and reconnects leave nothing
// behind; it crosses the scrambled UDP and the DTLS speed tunnels, falls back
// to TLS when the speed tunnel falls silent; in stack mode a connection of
// the in-process stack reaches the echo server; and the harness's delayed
// link carries the running tunnel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "e2e_process.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr char kRes[] = "10.201.2.2";

class L3TunnelEndToEnd : public ::testing::Test {
protected:
    // What a fixture adds to the gateway's and the client's command lines.
    virtual std::vector<std::string> gateway_options() { return {}; }
    virtual std::vector<std::string> client_options() { return {}; }

    void SetUp() override {
        if (e2e::run("", {TERVOX_L3_HARNESS, "check"}, 10s) != 0)
            GTEST_SKIP() << "needs root, /dev/net/tun and network namespaces";
        tag_ = "e" + std::to_string(getpid() % 10000000);
        ASSERT_EQ(e2e::run("", {TERVOX_L3_HARNESS, "up", tag_}, 20s), 0);
        up_ = true;
        // Its certificates under the test's root (the program's own default
        // is a new folder in the system's temporary folder).
        std::vector<std::string> gateway = {TERVOX_TEST_GATEWAY, "--bind", "10.201.1.1", "--l3tunnel",
                                            "--tun-addr", "10.201.3.1/24", "--client-ip",
                                            "10.201.3.2/24", "--include", "10.201.2.0/24", "--mtu",
                                            "1400", "--pki", tervox_test::root() + "/gateway-pki"};
        for (const std::string& o : gateway_options()) gateway.push_back(o);
        ASSERT_TRUE(gateway_.start(ns("gw"), gateway));
        std::string ready = gateway_.wait_line("tcp_port=", 20s);
        std::string port = ready.substr(0, ready.find(' ')).substr(9);
        ASSERT_FALSE(port.empty()) << ready;
        std::vector<std::string> client = {TERVOX_L3_CLIENT, "--host", "10.201.1.1", "--port", port,
                                           "--mtu", "1400"};
        for (const std::string& o : client_options()) client.push_back(o);
        ASSERT_TRUE(client_.start(ns("cli"), client));
        first_ = client_.wait_line("connected 1 ", 20s);
        ASSERT_FALSE(first_.empty()) << "the tunnel did not come up";
    }
    void TearDown() override {
        client_.say("stop\n");
        client_.stop();
        gateway_.stop();
        if (up_) e2e::run("", {TERVOX_L3_HARNESS, "down", tag_}, 20s);
    }
    std::string ns(const char* role) { return "tvx-" + tag_ + "-" + role; }

    bool ping() {
        return e2e::run(ns("cli"), {"ping", "-c", "3", "-i", "0.2", "-W", "2", kRes}, 15s) == 0;
    }
    // The processes in the namespaces at both ends of the cli-gw link.
    std::set<std::string> link_processes() {
        std::set<std::string> pids;
        for (const char* role : {"cli", "gw"}) {
            e2e::child list;
            if (!list.start("", {"ip", "netns", "pids", ns(role)})) continue;
            std::string pid;
            while (list.read_line(&pid, 5s)) pids.insert(pid);
            list.stop();
        }
        return pids;
    }
    // cli's route to 10.201.9.0/24 as ip shows it, or empty.
    std::string link_route() {
        e2e::child show;
        std::string line;
        if (show.start(ns("cli"), {"ip", "route", "show", "10.201.9.0/24"})) show.read_line(&line, 5s);
        show.stop();
        return line;
    }
    // The shortest round trip of a few pings over the tunnel in ms, or -1
    // when they got no answer.
    double ping_min_ms() {
        e2e::child p;
        if (!p.start(ns("cli"), {"ping", "-n", "-c", "5", "-i", "0.2", "-W", "2", kRes})) return -1;
        std::string summary = p.wait_line("rtt min/avg/max/mdev = ", 20s);
        p.stop();
        if (summary.empty()) return -1;
        return std::stod(summary.substr(summary.find('=') + 2));
    }
    // One iperf3 run of `seconds` from cli to res (reverse: res to cli).
    bool iperf(bool reverse) {
        e2e::child server;
        if (!server.start(ns("res"), {"iperf3", "-s", "-1", "-B", kRes})) return false;
        std::vector<std::string> client = {"iperf3", "-c", kRes, "-t", "3"};
        if (reverse) client.push_back("-R");
        // The server takes a moment to listen: the client retries until it does.
        int rc = -1;
        for (int attempt = 0; attempt < 20 && rc != 0; ++attempt) {
            rc = e2e::run(ns("cli"), client, 20s);
            if (rc != 0) usleep(200 * 1000);
        }
        server.stop(5s);
        return rc == 0;
    }
    // The gateway's packet counts: {tls_in, tls_out, udp_in, udp_out}.
    std::vector<uint64_t> stats() {
        gateway_.say("stats\n");
        std::string line = gateway_.wait_line("stats ", 10s);
        std::vector<uint64_t> out;
        for (const char* key : {"tls_in=", "tls_out=", "udp_in=", "udp_out="}) {
            size_t at = line.find(key);
            out.push_back(at == std::string::npos ? 0 : std::stoull(line.substr(at + strlen(key))));
        }
        return out;
    }
    // Drops the gateway's tunnel and waits for tunnel number `n`.
    std::string drop_and_wait(int n) {
        gateway_.say("drop\n");
        return client_.wait_line("connected " + std::to_string(n) + " ", 20s);
    }

    std::string tag_;
    bool up_ = false;
    e2e::child gateway_;
    e2e::child client_;
    std::string first_;
};

TEST_F(L3TunnelEndToEnd, PingAndIperfBothWays) {
    EXPECT_TRUE(ping());
    EXPECT_TRUE(iperf(false));
    EXPECT_TRUE(iperf(true));
}

TEST_F(L3TunnelEndToEnd, GatewayDropReconnectsAndTrafficResumes) {
    ASSERT_TRUE(ping());
    ASSERT_FALSE(drop_and_wait(2).empty());
    EXPECT_TRUE(ping());
}

TEST_F(L3TunnelEndToEnd, TenReconnectsLeaveNoThreadOrDescriptorBehind) {
    std::string last;
    for (int n = 2; n <= 11; ++n) {
        last = drop_and_wait(n);
        ASSERT_FALSE(last.empty()) << "reconnect " << n - 1;
    }
    auto counts = [](const std::string& line) { return line.substr(line.find("fds=")); };
    EXPECT_EQ(counts(last), counts(first_));
    EXPECT_TRUE(ping());
}

// The harness's delayed link (two taps joined through vde) put on under the
// running tunnel and taken off again: the routes over the link come back
// with it, and the tunnel's pings take the delay both ways.
TEST_F(L3TunnelEndToEnd, ADelayedLinkCarriesTheTunnelAndComesOffAgain) {
    if (e2e::run("", {"sh", "-c", "command -v vde_switch && command -v wirefilter"}, 10s) != 0)
        GTEST_SKIP() << "needs vde_switch and wirefilter (vde2)";
    ASSERT_TRUE(ping());
    // A route of cli's over the link, as the benchmark's bare row adds one.
    ASSERT_EQ(e2e::run(ns("cli"), {"ip", "route", "add", "10.201.9.0/24", "via", "10.201.1.1"}, 10s), 0);
    const std::string route = link_route();
    ASSERT_EQ(route, "10.201.9.0/24 via 10.201.1.1 dev tvx" + tag_ + "c ");
    std::set<std::string> before = link_processes();
    ASSERT_EQ(e2e::run("", {TERVOX_L3_HARNESS, "delay", tag_, "10"}, 20s), 0);
    // The hub switch in cli, the filter and the sleep feeding it in gw.
    EXPECT_EQ(link_processes().size(), before.size() + 3);
    EXPECT_EQ(link_route(), route);
    double delayed_ms = ping_min_ms();
    EXPECT_GE(delayed_ms, 20.0) << "10 ms each way";
    EXPECT_LT(delayed_ms, 40.0);
    EXPECT_TRUE(iperf(true));

    ASSERT_EQ(e2e::run("", {TERVOX_L3_HARNESS, "undelay", tag_}, 20s), 0);
    EXPECT_EQ(link_processes(), before);
    EXPECT_EQ(link_route(), route);
    // The tunnel's connection first resends what the swap lost, and pings
    // wait behind the stream's backlog until it has drained.
    double plain_ms = -1;
    for (int attempt = 0; attempt < 10 && !(plain_ms >= 0 && plain_ms < 10.0); ++attempt)
        plain_ms = ping_min_ms();
    EXPECT_GE(plain_ms, 0.0);
    EXPECT_LT(plain_ms, 10.0);
}

// Packets of the speed tunnel's kind: the gateway opens it when the client
// asks after its first tunnel came up.
class SpeedTunnelEndToEnd : public L3TunnelEndToEnd {
protected:
    void SetUp() override {
        L3TunnelEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(gateway_.wait_line("speed=" + kind() + " opened=1", 20s).empty())
            << "the speed tunnel did not open";
    }
    virtual std::string kind() = 0;
    // Ping and iperf3 both ways, most packets over the speed tunnel.
    void traffic_crosses_the_speed_tunnel() {
        std::vector<uint64_t> before = stats();
        EXPECT_TRUE(ping());
        EXPECT_TRUE(iperf(false));
        EXPECT_TRUE(iperf(true));
        std::vector<uint64_t> after = stats();
        uint64_t tls = after[0] - before[0] + after[1] - before[1];
        uint64_t udp = after[2] - before[2] + after[3] - before[3];
        EXPECT_GT(udp, 1000u);
        EXPECT_GT(udp, 10 * tls) << "tls " << tls << ", udp " << udp;
    }
};

class ScrambledUdpEndToEnd : public SpeedTunnelEndToEnd {
protected:
    std::vector<std::string> gateway_options() override { return {"--speed", "udp", "--speed-core", "7"}; }
    std::string kind() override { return "udp"; }
};

class DtlsEndToEnd : public SpeedTunnelEndToEnd {
protected:
    std::vector<std::string> gateway_options() override { return {"--speed", "dtls"}; }
    std::string kind() override { return "dtls"; }
};

// A keepalive interval of 2 s: three silent ones end the tunnel.
class SilentSpeedTunnelEndToEnd : public SpeedTunnelEndToEnd {
protected:
    std::vector<std::string> gateway_options() override {
        return {"--speed", "udp", "--keepalive", "2"};
    }
    std::string kind() override { return "udp"; }
};

TEST_F(ScrambledUdpEndToEnd, PingAndIperfBothWays) { traffic_crosses_the_speed_tunnel(); }

TEST_F(DtlsEndToEnd, PingAndIperfBothWays) { traffic_crosses_the_speed_tunnel(); }

TEST_F(SilentSpeedTunnelEndToEnd, FallsBackToTlsAndTrafficGoesOn) {
    ASSERT_TRUE(ping());
    gateway_.say("udp-silence\n");
    // 121 ends the tunnel; the next one does without the speed tunnel.
    ASSERT_FALSE(client_.wait_line("connected 2 ", 30s).empty());
    std::vector<uint64_t> before = stats();
    EXPECT_TRUE(ping());
    EXPECT_TRUE(iperf(false));
    std::vector<uint64_t> after = stats();
    EXPECT_GT(after[0] - before[0], 1000u) << "over TLS";
    EXPECT_EQ(after[2], before[2]) << "nothing over the silent speed tunnel";
}

// No tun device in cli: the tunnel ends in the client's in-process stack.
class StackModeEndToEnd : public L3TunnelEndToEnd {
protected:
    std::vector<std::string> client_options() override { return {"--stack"}; }
};

TEST_F(StackModeEndToEnd, AStackConnectionReachesAServerInTheFarNamespace) {
    e2e::child echo;
    ASSERT_TRUE(echo.start(ns("res"), {"socat", "TCP-LISTEN:7000,bind=10.201.2.2,reuseaddr,fork", "PIPE"}));
    // The server takes a moment to listen: the client tries again until it does.
    std::string answer;
    for (int attempt = 0; attempt < 20; ++attempt) {
        client_.say("tcp 10.201.2.2 7000 300000\n");
        answer = client_.wait_line("tcp ", 30s);
        if (answer != "tcp failed connect") break;
        usleep(200 * 1000);
    }
    EXPECT_EQ(answer, "tcp ok 300000");
    echo.stop(5s);
}

}  // namespace
