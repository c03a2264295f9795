// The layer-3 tunnel end to end, in three network namespaces: the client (a
// program playing the daemon) in cli, the test gateway with its own device in
// gw, ping and iperf3 targets in res. Traffic crosses the TLS tunnel both
// ways, survives a gateway drop, and reconnects leave nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e_process.h"

namespace {

using namespace std::chrono_literals;

constexpr char kRes[] = "10.201.2.2";

class L3TunnelEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (e2e::run("", {TERVOX_L3_HARNESS, "check"}, 10s) != 0)
            GTEST_SKIP() << "needs root, /dev/net/tun and network namespaces";
        tag_ = "e" + std::to_string(getpid() % 10000000);
        ASSERT_EQ(e2e::run("", {TERVOX_L3_HARNESS, "up", tag_}, 20s), 0);
        up_ = true;
        ASSERT_TRUE(gateway_.start(ns("gw"), {TERVOX_TEST_GATEWAY, "--bind", "10.201.1.1", "--l3tunnel",
                                              "--tun-addr", "10.201.3.1/24", "--client-ip",
                                              "10.201.3.2/24", "--include", "10.201.2.0/24", "--mtu",
                                              "1400"}));
        std::string ready = gateway_.wait_line("tcp_port=", 20s);
        std::string port = ready.substr(0, ready.find(' ')).substr(9);
        ASSERT_FALSE(port.empty()) << ready;
        ASSERT_TRUE(client_.start(ns("cli"), {TERVOX_L3_CLIENT, "--host", "10.201.1.1", "--port", port,
                                              "--mtu", "1400"}));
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

}  // namespace
