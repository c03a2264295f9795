// The knock end to end against the test gateway's SPA responder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "test_gateway/client_helpers.h"
#include "test_gateway/gateway.h"
#include "test_util.h"
#include "vpn_conn.h"
#include "vpn_spa.h"

namespace {

using test_gateway::gateway;
using test_gateway::spa_mode;

constexpr int kVpnPort = 8443;

struct responder {
    explicit responder(spa_mode mode, uint32_t code = 0, const char* addr = "127.0.0.1") {
        test_gateway::scenario sc;
        sc.bind_addr = addr;
        sc.tls = false;
        sc.spa.enabled = true;
        sc.spa.mode = mode;
        sc.spa.error_code = code;
        sc.spa.secret = "spa-secret";
        sc.spa.password = "user-pass";
        gw = std::make_unique<gateway>(sc);
        started = gw->start();
    }
    std::unique_ptr<gateway> gw;
    bool started = false;
};

// The store, the current gateway and the address cache last the process:
// each test knocks with none of an earlier test's.
class SpaKnock : public ::testing::Test {
protected:
    void SetUp() override {
        memset(g_spa_session, 0, sizeof g_spa_session);
        spa_memory_info_clear();
        g_vpn_viste_host[0] = '\0';
        g_vpn_viste_port = 0;
    }
};

int knock(const responder& r, const char* host = "127.0.0.1", int timeout = 1, int retry = 1,
          const char* devid = "device-7") {
    return dovev_vpn_start_spa("alice", "user-pass", devid, r.gw->spa_port(), kVpnPort, host,
                               "gw.example", "spa-secret", timeout, retry);
}

TEST_F(SpaKnock, AcknowledgedKnockStoresTheSessionAndFillsTheCache) {
    responder r(spa_mode::ack);
    ASSERT_TRUE(r.started);
    int res = knock(r);
    EXPECT_EQ(res, 16);  // the length of the answer: the knock went through
    auto log = r.gw->log();
    ASSERT_EQ(log.knocks.size(), 1u);
    const auto& k = log.knocks[0];
    EXPECT_EQ(k.version, 2);
    EXPECT_TRUE(k.check_ok);
    EXPECT_TRUE(k.marker_ok);
    EXPECT_TRUE(k.mac_ok);
    EXPECT_EQ(k.user, "alice");
    EXPECT_EQ(k.password, "user-pass");
    EXPECT_EQ(k.devid, "device-7");
    EXPECT_EQ(k.port_b, kVpnPort);
    EXPECT_EQ(k.sess_value, 0u);  // a new session is asked for

    // Stored under the knocked address and TCP port, with the derived session.
    dovev_set_host_info("127.0.0.1", kVpnPort);
    char cookie[64] = {0};
    ASSERT_EQ(dovev_get_spa_sess(cookie, sizeof cookie), 0);
    char expect[64];
    snprintf(expect, sizeof expect, "0102%08x%016llx", k.rand_value,
             static_cast<unsigned long long>(k.derived_session));
    EXPECT_STREQ(cookie, expect);
    EXPECT_STREQ(g_spa_memory_info.host, "127.0.0.1");
    EXPECT_STREQ(g_spa_memory_info.ip, "127.0.0.1");

    // The next knock reuses the cache and the stored session.
    tervox_test::log_capture logs;
    EXPECT_EQ(knock(r), 16);
    EXPECT_TRUE(logs.has(VPN_LOG_INFO,
                         "dovev_vpn_start_spa: using spa dns cache: host: 127.0.0.1, ip: 127.0.0.1\n"));
    auto again = r.gw->log();
    ASSERT_EQ(again.knocks.size(), 2u);
    EXPECT_EQ(again.knocks[1].rand_value, k.rand_value);
    EXPECT_EQ(again.knocks[1].sess_value, k.derived_session);
}

TEST_F(SpaKnock, AnswersAndTheirResults) {
    const struct {
        const char* name;
        spa_mode mode;
        uint32_t code;
        int result;
    } cases[] = {
        {"reason 7", spa_mode::error, 7, 7},
        {"reason above 9", spa_mode::error, 42, 1},
        {"five bytes of garbage", spa_mode::garbage, 0, 5},
        {"a version-1 answer", spa_mode::v1_answer, 0, 232},
        {"silence", spa_mode::silence, 0, 0},
        {"an answer from another port", spa_mode::other_port, 0, 0},
    };
    for (const auto& c : cases) {
        responder r(c.mode, c.code);
        ASSERT_TRUE(r.started);
        strcpy(g_spa_memory_info.host, "stale");
        strcpy(g_spa_memory_info.ip, "10.0.0.1");
        EXPECT_EQ(knock(r), c.result) << c.name;
        EXPECT_EQ(r.gw->log().knocks.size(), 1u) << c.name;
        if (c.mode != spa_mode::garbage && c.mode != spa_mode::v1_answer) {
            EXPECT_EQ(g_spa_memory_info.host[0], '\0') << c.name;
        }
    }
}

TEST_F(SpaKnock, ArgumentsAndPasses) {
    responder r(spa_mode::silence);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(knock(r, "127.0.0.1", 1, 0), 0);  // no pass: nothing sent
    EXPECT_EQ(dovev_vpn_start_spa(nullptr, "p", "d", r.gw->spa_port(), kVpnPort, "127.0.0.1",
                                  "gw", "k", 1, 1),
              0);
    std::string long_host(256, 'a');
    EXPECT_EQ(knock(r, long_host.c_str()), 0);
    EXPECT_EQ(knock(r, "no-such-host.invalid"), -2);
    EXPECT_TRUE(r.gw->log().knocks.empty());

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(knock(r, "127.0.0.1", 0, 2), 0);  // a time-out of 0 waits one second
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_EQ(r.gw->log().knocks.size(), 2u);
}

TEST_F(SpaKnock, EmptyDeviceIdSendsAFreshOne) {
    responder r(spa_mode::ack);
    ASSERT_TRUE(r.started);
    knock(r, "127.0.0.1", 1, 1, "");
    knock(r, "127.0.0.1", 1, 1, "");
    auto log = r.gw->log();
    ASSERT_EQ(log.knocks.size(), 2u);
    EXPECT_FALSE(log.knocks[0].devid.empty());
    EXPECT_NE(log.knocks[0].devid, log.knocks[1].devid);
}

TEST_F(SpaKnock, PassEndsWhenTheLastAddressAnswers) {
    test_gateway::private_hosts_file hosts(
        "127.0.0.2 spa.test\n127.0.0.3 spa.test\n127.0.0.4 spa.test\n", tervox_test::root());
    if (!hosts)
        GTEST_SKIP() << "needs root and mount namespaces for a private hosts file";
    responder silent1(spa_mode::silence, 0, "127.0.0.2");
    ASSERT_TRUE(silent1.started);
    test_gateway::scenario sc;
    sc.tls = false;
    sc.spa.enabled = true;
    sc.spa.secret = "spa-secret";
    sc.spa.password = "user-pass";
    sc.spa.port = silent1.gw->spa_port();
    sc.bind_addr = "127.0.0.3";
    sc.spa.mode = spa_mode::silence;
    gateway silent2(sc);
    sc.bind_addr = "127.0.0.4";
    sc.spa.mode = spa_mode::ack;
    gateway answering(sc);
    ASSERT_TRUE(silent2.start());
    ASSERT_TRUE(answering.start());
    EXPECT_EQ(dovev_vpn_start_spa("alice", "user-pass", "d", silent1.gw->spa_port(), kVpnPort,
                                  "spa.test", "gw", "spa-secret", 1, 3),
              16);
    // One pass: each address got one packet, in resolution order.
    EXPECT_EQ(silent1.gw->log().knocks.size(), 1u);
    EXPECT_EQ(silent2.log().knocks.size(), 1u);
    EXPECT_EQ(answering.log().knocks.size(), 1u);
    EXPECT_EQ(g_spa_memory_info.host[0], '\0');  // several addresses: no cache
    dovev_set_host_info("127.0.0.4", kVpnPort);
    char cookie[64] = {0};
    EXPECT_EQ(dovev_get_spa_sess(cookie, sizeof cookie), 0);
}

TEST_F(SpaKnock, SessionValuesAreMaskedInTheLog) {
    responder r(spa_mode::ack);
    ASSERT_TRUE(r.started);
    tervox_test::log_capture logs;
    knock(r);
    knock(r);
    auto k = r.gw->log().knocks.at(0);
    char rand_hex[16], sess_hex[32];
    snprintf(rand_hex, sizeof rand_hex, "%x", k.rand_value);
    snprintf(sess_hex, sizeof sess_hex, "%llx", static_cast<unsigned long long>(k.derived_session));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.message.find(sess_hex), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("rand:" + std::string(rand_hex)), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("user-pass"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("spa-secret"), std::string::npos) << line.message;
    }
}

}  // namespace

namespace {

// Knock, then connect: the marked ClientHello carries the session the knock
// stored, encrypted with the key made from the knock's secret.
TEST_F(SpaKnock, KnockThenConnectCarriesTheSession) {
    test_gateway::scenario sc;
    sc.pki = test_gateway::make_pki(tervox_test::root() + "/pki");
    sc.spa_only = true;
    sc.spa.enabled = true;
    sc.spa.secret = "spa-secret";
    sc.spa.password = "user-pass";
    gateway gw(sc);
    ASSERT_TRUE(gw.start());
    ASSERT_EQ(dovev_vpn_start_spa("alice", "user-pass", "d", gw.spa_port(), gw.tcp_port(),
                                  "127.0.0.1", "gw", "spa-secret", 1, 1),
              16);
    dovev_set_host_info("127.0.0.1", gw.tcp_port());
    auto sess = test_gateway::session_for(gw.tcp_port());
    ASSERT_EQ(ssl_connect_vpn(sess.get()), 0);
    ASSERT_TRUE(gw.wait_for([](const auto& l) { return !l.connections.empty(); }));
    auto log = gw.log();
    std::string hello = log.connections[0].marked_hello;
    ASSERT_EQ(hello.size(), 82u);
    EXPECT_EQ(hello.substr(44, 16), std::string(15, '\xff') + "\xfe");
    char key[32] = "spa-secret";
    uint8_t enc[16];
    memcpy(enc, hello.data() + 60, 16);
    int len = 16;
    spa_sess_value v{};
    ASSERT_EQ(spa_crypt_session(0, key, enc, &len, &v), 0);
    EXPECT_EQ(+v.version, 0x0102);
    EXPECT_EQ(+v.rand_value, log.knocks.at(0).rand_value);
    EXPECT_EQ(+v.sess_value, log.knocks.at(0).derived_session);
    vpn_conn_release(sess.get());
}

}  // namespace
