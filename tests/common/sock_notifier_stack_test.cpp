// Notifiers over sockets of the in-process stack. The stack runs here with
// one interface of its own that drops what it sends: loopback traffic, which
// the notifier uses, never leaves the stack.
#include <gtest/gtest.h>

#include <future>

extern "C" {
#include <lwip/ip4_addr.h>
#include <lwip/netif.h>
#include <lwip/tcpip.h>
}

#include "platform/tunlayer.h"
#include "vpn_lwip.h"
#include "vpn_util.h"

namespace {

err_t drop_output(struct netif*, struct pbuf*, const ip4_addr_t*) { return ERR_OK; }

err_t test_netif_init(struct netif* nif) {
    nif->name[0] = 't';
    nif->name[1] = 'n';
    nif->mtu = 1500;
    nif->output = drop_output;
    return ERR_OK;
}

// Runs on the stack's thread once it has started.
void add_test_netif(void* arg) {
    static struct netif nif;
    ip4_addr_t ip, mask, gw;
    IP4_ADDR(&ip, 10, 213, 0, 2);
    IP4_ADDR(&mask, 255, 255, 255, 0);
    IP4_ADDR(&gw, 10, 213, 0, 1);
    netif_add(&nif, &ip, &mask, &gw, nullptr, test_netif_init, tcpip_input);
    netif_set_default(&nif);
    netif_set_up(&nif);
    netif_set_link_up(&nif);
    static_cast<std::promise<void>*>(arg)->set_value();
}

class StackNotifier : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(tunlayer_start(), 0);
        std::promise<void> ready;
        ASSERT_EQ(tcpip_callback(add_test_netif, &ready), ERR_OK);
        ready.get_future().wait();
    }
};

TEST(StackNotifierWithoutStack, InitFailsPlainly) {
    // The stack never stops once started, and a whole run of this binary may
    // have started it: the check runs in a process of its own that has not.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            sock_notifier n{};
            int rc = sock_notifier_init(&n, 0);
            fprintf(stderr, "init %s, sockets %d %d\n", rc != 0 ? "failed" : "succeeded",
                    n.recv_sock, n.send_sock);
            exit(0);
        },
        testing::ExitedWithCode(0), "^init failed, sockets -1 -1\n$");
}

TEST_F(StackNotifier, ThreeNotifiesThreeRecvs) {
    sock_notifier n{};
    ASSERT_EQ(sock_notifier_init(&n, 0), 0);
    EXPECT_EQ(n.native, 0);
    EXPECT_GE(n.recv_sock, 0);
    EXPECT_GE(n.send_sock, 0);
    EXPECT_NE(n.addr.sin_port, 0);
    // A lost wake-up must fail the test, not hang it.
    struct timeval limit = {0, 500000};
    ASSERT_EQ(dovev_vpn_setsockopt(n.recv_sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sock_notifier_notify(&n), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sock_notifier_recv(&n), 0);
    EXPECT_EQ(sock_notifier_recv(&n), 1);  // nothing more was sent
    EXPECT_EQ(sock_notifier_destroy(&n), 0);
    EXPECT_EQ(n.recv_sock, -1);
    EXPECT_EQ(n.send_sock, -1);
}

}  // namespace
