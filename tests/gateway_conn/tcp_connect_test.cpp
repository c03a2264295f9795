// The gateway TCP connect: results, the stop flag, signals and the
// zero-trust values it records.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_gateway/client_helpers.h"
#include "test_gateway/gateway.h"
#include "test_gateway/socket_sizing.h"
#include "test_util.h"
#include "vpn_conn.h"

namespace {

// Binds to port 0 so that the kernel picks a free port, and reports it through port in host order.
// On failure it returns -1 and leaves port untouched; the IPv6 tests use that to detect a machine
// without an IPv6 loopback. Connections are never accepted, only queued by the kernel, which is
// enough for a client's connect to succeed.
int listener(const char* addr, int family, uint16_t* port) {
    int fd = socket(family, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
        in4->sin_family = AF_INET;
        inet_pton(AF_INET, addr, &in4->sin_addr);
        len = sizeof *in4;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr, &in6->sin6_addr);
        len = sizeof *in6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    // The port is known only after bind, so the address is read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

// Reads the file anew at each call, so a check sees what the latest connect has recorded.
std::string state(const char* name) { return tervox_test::read_file(tervox_test::state_dir() + "/" + name); }

TEST(TcpConnect, ConnectsAndRecordsBothAddresses) {
    uint16_t port = 0;
    int lfd = listener("127.0.0.1", AF_INET, &port);
    ASSERT_GE(lfd, 0);
    auto sess = test_gateway::session_for(port);
    EXPECT_EQ(sock_connect(sess.get(), 3), 0);
    // Descriptor 0 doesn't count as a connected socket, hence greater than 0 and not merely
    // non-negative.
    EXPECT_GT(sess->sock, 0);
    EXPECT_EQ(state("csip"), "127.0.0.1");
    EXPECT_EQ(state("vsite_ip"), "127.0.0.1:" + std::to_string(port));
    close(sess->sock);
    close(lfd);
}

TEST(TcpConnect, Ipv6GatewayInBrackets) {
    uint16_t port = 0;
    int lfd = listener("::1", AF_INET6, &port);
    if (lfd < 0) GTEST_SKIP() << "no IPv6 loopback here";
    auto sess = test_gateway::session_for(port, "::1");
    EXPECT_EQ(sock_connect(sess.get(), 3), 0);
    EXPECT_EQ(state("csip"), "::1");
    // The brackets separate the port from the colons of the address. The csip value has no port
    // and stays bare.
    EXPECT_EQ(state("vsite_ip"), "[::1]:" + std::to_string(port));
    close(sess->sock);
    close(lfd);
}

TEST(TcpConnect, RefusedAndSilentGateways) {
    uint16_t refused = tervox_test::free_port(false);
    auto sess = test_gateway::session_for(refused);
    int rc = sock_connect(sess.get(), 3);
    // A refusal may be reported as 16 or as 81, but the session's error must agree with what was
    // returned. The gateway address is recorded even though the connect failed, and the socket is
    // left for the caller to close.
    EXPECT_TRUE(rc == 16 || rc == 81) << rc;
    EXPECT_EQ(sess->error, rc);
    EXPECT_EQ(state("vsite_ip"), "127.0.0.1:" + std::to_string(refused));
    close(sess->sock);

    test_gateway::silent_listener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    sess = test_gateway::session_for(silent.port());
    auto start = std::chrono::steady_clock::now();
    // The second argument is the wait in seconds: a gateway that never answers ends in 81 after
    // about one second.
    EXPECT_EQ(sock_connect(sess.get(), 1), 81);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(sess->error, 81);
    close(sess->sock);
}

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process
// instead of interrupting the wait.
void on_signal(int) {}

TEST(TcpConnect, StopFlagAndSignalEndTheWaitWith41) {
    test_gateway::silent_listener silent("127.0.0.1");
    ASSERT_TRUE(silent.ok());
    auto sess = test_gateway::session_for(silent.port());
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // An atomic store, because the connecting thread reads the flag at the same time. Relaxed
        // order is enough, as no other data is handed over with it.
        __atomic_store_n(&sess->manually_stop, 1u, __ATOMIC_RELAXED);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock_connect(sess.get(), 3), 41);
    // Well below the 3 second wait, so it was the flag set after 200 ms that ended the connect and
    // not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_EQ(sess->error, 41);
    // The thread holds sess by reference, so it must be finished before sess is given a new
    // session below.
    stopper.join();
    close(sess->sock);

    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART: the wait sees EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    sess = test_gateway::session_for(silent.port());
    pthread_t self = pthread_self();
    // A signal that lands before the wait begins is lost to it, so one is
    // sent every 100 ms until the connect has returned.
    std::atomic<bool> returned{false};
    std::thread signaller([self, &returned] {
        while (!returned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Aimed at the connecting thread; a signal sent to the whole process could be
            // delivered to another thread and leave the wait undisturbed. The second look at
            // returned avoids most signals after the connect is over.
            if (!returned) pthread_kill(self, SIGUSR1);
        }
    });
    EXPECT_EQ(sock_connect(sess.get(), 3), 41);
    returned = true;
    EXPECT_EQ(sess->error, 41);
    signaller.join();
    close(sess->sock);
}

TEST(TcpConnect, ClosedStandardInputLeavesDescriptorZeroUnused) {
    uint16_t port = 0;
    int lfd = listener("127.0.0.1", AF_INET, &port);
    ASSERT_GE(lfd, 0);
    int saved = dup(0);
    // A new descriptor takes the lowest free number, so the next socket opened would be 0. The
    // connect has to end up with another one, and the checks wait until standard input is
    // restored.
    close(0);
    auto sess = test_gateway::session_for(port);
    int rc = sock_connect(sess.get(), 3);
    dup2(saved, 0);  // also closes the socket that took descriptor 0
    close(saved);
    EXPECT_EQ(rc, 0);
    EXPECT_GT(sess->sock, 0);
    close(sess->sock);
    close(lfd);
}

using test_gateway::buffer_sizing;
using test_gateway::kFixedBufferAsReported;
using test_gateway::sizing_of;

// A socket the kernel sizes by itself, connected to the same listener.
buffer_sizing kernel_sizing(int family, const vpn_session& to) {
    int fd = socket(family, SOCK_STREAM, IPPROTO_TCP);
    bool v4 = family == AF_INET;
    int rc = connect(fd, v4 ? reinterpret_cast<const sockaddr*>(&to.server_addr)
                            : reinterpret_cast<const sockaddr*>(&to.server_addr6),
                     v4 ? sizeof to.server_addr : sizeof to.server_addr6);
    buffer_sizing b = rc == 0 ? sizing_of(fd) : buffer_sizing{};
    close(fd);
    return b;
}

// The running session's connection carries the tunnel and leaves its buffers
// to the kernel's autotuning; every other record's gets the fixed 64 KiB,
// which the kernel reports doubled.
TEST(TcpConnect, OnlyTheRunningSessionLeavesItsBuffersToTheKernel) {
    // The -1 stands for a window scale left out of the comparison; the measured value is
    // overwritten with -1 further down to match.
    const buffer_sizing fixed{kFixedBufferAsReported, kFixedBufferAsReported, -1};
    struct buffer_case {
        const char* name;
        const char* addr;
        int family;
        bool running;
        uint32_t server_type;
    } cases[] = {
        {"running session, IPv4", "127.0.0.1", AF_INET, true, 0},
        {"running session, IPv6", "::1", AF_INET6, true, 0},
        {"a copy of the record, IPv4", "127.0.0.1", AF_INET, false, 0},
        {"a copy of the record, IPv6", "::1", AF_INET6, false, 0},
        {"a sign-on connection (DUMMY_DEVICE)", "127.0.0.1", AF_INET, false, 4},
    };
    for (const buffer_case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t port = 0;
        int lfd = listener(c.addr, c.family, &port);
        if (lfd < 0 && c.family == AF_INET6) continue;  // no IPv6 loopback here
        ASSERT_GE(lfd, 0);
        auto sess = test_gateway::session_for(port, c.addr);
        sess->server_type = c.server_type;
        buffer_sizing kernel = kernel_sizing(c.family, *sess);
        // If the kernel's own size equalled the fixed one, the two kinds of connection could not
        // be told apart and the test would prove nothing.
        ASSERT_NE(kernel.send_bytes, kFixedBufferAsReported) << "this kernel's default looks fixed";
        if (c.running) {
            test_gateway::running_session_as running(*sess);
            ASSERT_EQ(sock_connect(running.get(), 3), 0);
            // Compares the window scale as well, unlike the fixed case, since here nothing about
            // the socket should differ from the baseline.
            EXPECT_EQ(sizing_of(running.get()->sock), kernel);
        } else {
            ASSERT_EQ(sock_connect(sess.get(), 3), 0);
            buffer_sizing got = sizing_of(sess->sock);
            got.receive_wscale = -1;  // what a fixed buffer offers is the kernel's choice
            EXPECT_EQ(got, fixed);
            close(sess->sock);
        }
        close(lfd);
    }
}

TEST(TcpConnect, SocketHelpers) {
    // Failures have two codes: 42 for a negative descriptor, and 1 for a plausible number that is
    // no longer open, as at the end. The second argument is 1 for blocking and 0 for non-blocking,
    // the reverse of the O_NONBLOCK flag.
    EXPECT_EQ(sock_set_block(-1, 1), 42);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(sock_set_block(fd, 0), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(sock_set_block(fd, 1), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    EXPECT_EQ(sock_set_block(fd, 1), 1);
}

}  // namespace
