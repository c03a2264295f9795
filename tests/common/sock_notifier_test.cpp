#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "log_capture.h"
#include "vpn_util.h"

namespace {

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

class NativeNotifier : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sock_notifier_init(&n_, 1), 0); }
    void TearDown() override { sock_notifier_destroy(&n_); }
    sock_notifier n_{};
};

TEST_F(NativeNotifier, ReceivingSocketIsBoundToLoopback) {
    EXPECT_EQ(n_.native, 1);
    EXPECT_GE(n_.recv_sock, 0);
    EXPECT_GE(n_.send_sock, 0);
    EXPECT_NE(n_.recv_sock, n_.send_sock);
    EXPECT_EQ(n_.addr.sin_family, AF_INET);
    EXPECT_EQ(n_.addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_NE(n_.addr.sin_port, 0);

    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(n_.recv_sock, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(memcmp(&bound, &n_.addr, sizeof bound), 0);
}

TEST_F(NativeNotifier, ThreeNotifiesLeaveThreeOneByteDatagrams) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sock_notifier_notify(&n_), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(readable(n_.recv_sock, 1000)) << i;
        unsigned char peek[4] = {};
        EXPECT_EQ(recv(n_.recv_sock, peek, sizeof peek, MSG_PEEK | MSG_TRUNC), 1);
        EXPECT_EQ(peek[0], 1);
        EXPECT_EQ(sock_notifier_recv(&n_), 0) << i;
    }
    EXPECT_FALSE(readable(n_.recv_sock, 0));
}

TEST_F(NativeNotifier, WakesAPollOnAnotherThread) {
    int woke = -1;
    std::thread loop([&] {
        woke = readable(n_.recv_sock, 5000) ? sock_notifier_recv(&n_) : -2;
    });
    EXPECT_EQ(sock_notifier_notify(&n_), 0);
    loop.join();
    EXPECT_EQ(woke, 0);
}

TEST_F(NativeNotifier, DatagramsFromOtherSocketsDoNotWakeIt) {
    int stranger = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(stranger, 0);
    unsigned char byte = 1;
    sendto(stranger, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&n_.addr), sizeof n_.addr);
    close(stranger);
    EXPECT_FALSE(readable(n_.recv_sock, 200));

    ASSERT_EQ(sock_notifier_notify(&n_), 0);
    EXPECT_TRUE(readable(n_.recv_sock, 1000));
    EXPECT_EQ(sock_notifier_recv(&n_), 0);
}

TEST_F(NativeNotifier, DestroyClosesBothAndClearsTheRecord) {
    int recv_fd = n_.recv_sock;
    int send_fd = n_.send_sock;
    ASSERT_EQ(sock_notifier_destroy(&n_), 0);
    EXPECT_FALSE(is_open(recv_fd));
    EXPECT_FALSE(is_open(send_fd));
    EXPECT_EQ(n_.recv_sock, -1);
    EXPECT_EQ(n_.send_sock, -1);
    EXPECT_EQ(n_.native, 0);
    sockaddr_in zero{};
    EXPECT_EQ(memcmp(&n_.addr, &zero, sizeof zero), 0);
}

TEST_F(NativeNotifier, SendAndReceiveFailuresAreReported) {
    sock_notifier_destroy(&n_);
    n_.native = 1;
    tervox_test::log_capture log;
    EXPECT_EQ(sock_notifier_notify(&n_), 1);
    EXPECT_EQ(sock_notifier_recv(&n_), 1);
    std::vector<tervox_test::log_line> want = {
        {VPN_LOG_ERROR, "sock notifier send faield, errno " + std::to_string(EBADF) + "\n"},
        {VPN_LOG_ERROR, "sock notifier recv faield, errno " + std::to_string(EBADF) + "\n"}};
    EXPECT_EQ(log.lines(), want);
}

TEST(SockNotifier, NullRecordIsAParameterError) {
    EXPECT_EQ(sock_notifier_init(nullptr, 1), 42);
    EXPECT_EQ(sock_notifier_notify(nullptr), 42);
    EXPECT_EQ(sock_notifier_recv(nullptr), 42);
    EXPECT_EQ(sock_notifier_destroy(nullptr), 42);
}

TEST(SockNotifier, WithoutTheStacksCallsAStackNotifierFailsAndSoDoesEveryCallOnIt) {
    // A program that links the stack has its calls set before main; this one
    // may not, and the test makes sure.
    const notifier_socket_ops* saved = g_notifier_stack_ops;
    g_notifier_stack_ops = nullptr;
    tervox_test::log_capture log;
    sock_notifier n{};
    EXPECT_EQ(sock_notifier_init(&n, 0), 1);
    EXPECT_EQ(n.recv_sock, -1);
    EXPECT_EQ(n.send_sock, -1);
    EXPECT_EQ(sock_notifier_notify(&n), 1);
    EXPECT_EQ(sock_notifier_recv(&n), 1);
    EXPECT_EQ(sock_notifier_destroy(&n), 0);
    g_notifier_stack_ops = saved;
    std::vector<tervox_test::log_line> want = {
        {VPN_LOG_ERROR, "sock notifier, failed to create socket.\n"},
        {VPN_LOG_ERROR, "sock notifier send faield, errno " + std::to_string(EBADF) + "\n"},
        {VPN_LOG_ERROR, "sock notifier recv faield, errno " + std::to_string(EBADF) + "\n"}};
    EXPECT_EQ(log.lines(), want);
}

TEST(SockNotifier, ShortOfDescriptorsItClosesWhatItOpened) {
    // Room for exactly one more descriptor: the receiving socket opens, the
    // sending one cannot.
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    tervox_test::log_capture log;
    sock_notifier n{};
    int rc = sock_notifier_init(&n, 1);
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe >= 0) close(probe);
    setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(rc, 1);
    EXPECT_EQ(n.recv_sock, -1);
    EXPECT_EQ(n.send_sock, -1);
    EXPECT_GE(probe, 0) << "the receiving socket was left open";
    std::vector<tervox_test::log_line> want = {
        {VPN_LOG_ERROR, "sock notifier, failed to create socket.\n"}};
    EXPECT_EQ(log.lines(), want);
}

}  // namespace
