// Through a real squid, with Basic and with NTLM, to a TLS session with the
// test gateway behind it. Credentials come from event 25.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "proxy_test_util.h"
#include "test_gateway/gateway.h"
#include "test_gateway/pki.h"
#include "test_gateway/socket_sizing.h"
#include "test_util.h"
#include "vpn_conn.h"
#include "vpn_proxy.h"

namespace {

using namespace proxy_test;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret pass:word";
constexpr const char* kDomain = "CORP";
constexpr int kRefused = 82;
const std::string kBody = "hello through the proxy";

// The test gateway, squid in front of it, and a session record.
struct squid_setup {
    // "" when all runs; otherwise why squid cannot run here.
    std::string start(squid_proxy::scheme scheme) {
        credentials() = credentials_script{};
        test_gateway::scenario sc;
        sc.pki = test_gateway::make_pki(tervox_test::root() + "/pki");
        test_gateway::route hello{"GET", "/hello", test_gateway::plain_reply(kBody)};
        hello.reply.close_after = true;
        sc.routes.push_back(hello);
        gateway = std::make_unique<test_gateway::gateway>(sc);
        EXPECT_TRUE(gateway->start());

        squid = std::make_unique<squid_proxy>(scheme, kUser, kPassword);
        std::string why;
        if (!squid->start(&why))
            return why;
        EXPECT_EQ(dovev_vpn_set_proxy(PROXY_TYPE_HTTP, "127.0.0.1", squid->port(), nullptr, nullptr,
                                      nullptr),
                  0);
        sess = new_session();
        return "";
    }
    ~squid_setup() {
        if (sess && sess->sock > 0)
            close(sess->sock);
        dovev_vpn_set_proxy(PROXY_TYPE_NONE, nullptr, 0, nullptr, nullptr, nullptr);
        if (squid)
            squid->stop();
        if (gateway)
            gateway->stop();
    }
    // The session record aimed at the gateway, with the application's
    // credentials for squid.
    vpn_session* session_to_gateway() {
        credentials().user = kUser;
        credentials().password = kPassword;
        credentials().domain = kDomain;
        snprintf(sess->host, sizeof sess->host, "127.0.0.1");
        sess->port = gateway->tcp_port();
        return sess.get();
    }
    int connect_through_squid() {
        return proxy_connect(sess.get(), "127.0.0.1", gateway->tcp_port());
    }
    // A request over TLS on the tunnel, checked against the gateway's CA.
    void expect_tls_session() {
        ASSERT_GT(sess->sock, 0);
        std::string error;
        std::string page = tls_exchange(
            sess->sock, gateway->config().pki.ca_cert,
            "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", &error);
        ASSERT_TRUE(error.empty()) << error;
        EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
        EXPECT_NE(page.find(kBody), std::string::npos) << page;
        EXPECT_TRUE(gateway->wait_for([](const test_gateway::gateway_log& log) {
            return !log.connections.empty() && log.connections.back().tls_ok &&
                   !log.connections.back().requests.empty() &&
                   log.connections.back().requests[0].rfind("GET /hello ", 0) == 0;
        }));
    }
    std::unique_ptr<test_gateway::gateway> gateway;
    std::unique_ptr<squid_proxy> squid;
    std::unique_ptr<vpn_session> sess;
};

class ProxySquid : public ::testing::TestWithParam<squid_proxy::scheme> {
  protected:
    void SetUp() override {
        std::string why = setup_.start(GetParam());
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    squid_setup setup_;
};

TEST_P(ProxySquid, CredentialsFromTheApplication) {
    credentials().user = kUser;
    credentials().password = kPassword;
    credentials().domain = kDomain;
    ASSERT_EQ(setup_.connect_through_squid(), 0);
    EXPECT_EQ(credentials().calls, 1);
    EXPECT_EQ(credentials().request_addr, "127.0.0.1:" + std::to_string(setup_.squid->port()));
    setup_.expect_tls_session();

    // squid let the user through the tunnel and wrote down who it was: for
    // NTLM the domain and user it read from the AUTHENTICATE message.
    setup_.squid->stop();
    std::string log = setup_.squid->access_log();
    std::string who = GetParam() == squid_proxy::scheme::ntlm
                          ? std::string(kDomain) + "\\\\" + kUser
                          : std::string(kUser);
    EXPECT_NE(log.find("TCP_TUNNEL/200"), std::string::npos) << log;
    EXPECT_NE(log.find(" " + who + " "), std::string::npos) << log;
}

TEST_P(ProxySquid, RefusedEvent) {
    credentials().result = 1;
    EXPECT_EQ(setup_.connect_through_squid(), kRefused);
    EXPECT_EQ(credentials().calls, 1);
    EXPECT_EQ(setup_.sess->sock, -1);
}

// squid's NTLM helper checks the message flow, not the password: refusals
// of stored credentials are Basic's to show.
class ProxySquidBasic : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = setup_.start(squid_proxy::scheme::basic);
        if (!why.empty())
            GTEST_SKIP() << why;
    }
    squid_setup setup_;
};

TEST_F(ProxySquidBasic, StoredCredentialsRefusedThenTheApplications) {
    ASSERT_EQ(dovev_vpn_set_proxy(PROXY_TYPE_HTTP, "127.0.0.1", setup_.squid->port(), kUser,
                                  "wrong", nullptr),
              0);
    credentials().user = kUser;
    credentials().password = kPassword;
    ASSERT_EQ(setup_.connect_through_squid(), 0);
    EXPECT_EQ(credentials().calls, 1);
    setup_.expect_tls_session();
}

TEST_F(ProxySquidBasic, StoredCredentialsAccepted) {
    ASSERT_EQ(dovev_vpn_set_proxy(PROXY_TYPE_HTTP, "127.0.0.1", setup_.squid->port(), kUser,
                                  kPassword, nullptr),
              0);
    ASSERT_EQ(setup_.connect_through_squid(), 0);
    EXPECT_EQ(credentials().calls, 0);
    setup_.expect_tls_session();
}

// The whole session connect: sock_connect takes the proxy branch, the marked
// ClientHello and the TLS handshake run through the tunnel, and the proxy,
// not the gateway, is the socket's peer, so no zero-trust value is written.
TEST_P(ProxySquid, SessionConnectGoesThroughTheProxy) {
    vpn_session* sess = setup_.session_to_gateway();
    sess->flags = VPN_FLAG_NO_FFFFF;  // the marked ClientHello is always sent
    ASSERT_EQ(ssl_connect_try_all_methods(sess), 0);
    EXPECT_NE(sess->ssl, nullptr);
    EXPECT_FALSE(tervox_test::file_exists(tervox_test::state_dir() + "/csip"));
    EXPECT_FALSE(tervox_test::file_exists(tervox_test::state_dir() + "/vsite_ip"));
    EXPECT_TRUE(setup_.gateway->wait_for([](const test_gateway::gateway_log& log) {
        return !log.connections.empty() && log.connections.back().marked_hello.size() == MARKED_CLIENT_HELLO_LEN &&
               log.connections.back().tls_ok;
    }));
    vpn_conn_release(sess);
    EXPECT_EQ(sess->ssl, nullptr);
}

// Through the proxy too, the running session's socket, which carries the
// tunnel, is left to the kernel's autotuning and a copy's gets 64 KiB.
TEST_P(ProxySquid, OnlyTheRunningSessionLeavesItsBuffersToTheKernel) {
    using test_gateway::kFixedBufferAsReported;
    vpn_session* sess = setup_.session_to_gateway();
    {
        test_gateway::running_session_as running(*sess);
        ASSERT_EQ(sock_connect(running.get(), 3), 0);
        // The kernel sizes the send buffer for the path, past a fixed one.
        EXPECT_GT(test_gateway::sizing_of(running.get()->sock).send_bytes, kFixedBufferAsReported);
    }
    ASSERT_EQ(sock_connect(sess, 3), 0);
    test_gateway::buffer_sizing got = test_gateway::sizing_of(sess->sock);
    EXPECT_EQ(got.send_bytes, kFixedBufferAsReported);
    EXPECT_EQ(got.receive_bytes, kFixedBufferAsReported);
}

INSTANTIATE_TEST_SUITE_P(Schemes, ProxySquid,
                         ::testing::Values(squid_proxy::scheme::basic, squid_proxy::scheme::ntlm),
                         [](const auto& info) {
                             return info.param == squid_proxy::scheme::basic ? "Basic" : "Ntlm";
                         });

}  // namespace
