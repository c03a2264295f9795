// The SPA knock of the real agent against the test gateway's SPA service.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent_process.h"
#include "spa_constants.h"
#include "test_gateway/client_helpers.h"
#include "test_gateway/gateway.h"
#include "test_util.h"

namespace {

// The knock of "startspa" against the test gateway's SPA service.
class SpaStart : public ::testing::Test {
protected:
    // Starts a gateway with its SPA service on and TLS off, so no certificates have to be made.
    // The code matters for the refusing mode, where the agent prints it. The caller must keep the
    // returned gateway as long as knocks are sent to it.
    std::unique_ptr<test_gateway::gateway> start(test_gateway::spa_mode mode, uint32_t code = 0) {
        test_gateway::scenario sc;
        sc.tls = false;
        sc.spa.enabled = true;
        sc.spa.mode = mode;
        sc.spa.error_code = code;
        sc.spa.secret = kSecret;
        sc.spa.password = kPassword;
        auto gw = std::make_unique<test_gateway::gateway>(sc);
        // An ASSERT can't be used in a function that returns a value, so a failed start is
        // recorded and the test goes on.
        EXPECT_TRUE(gw->start());
        return gw;
    }
    // The secret and the password are passed apart from the arguments, one per line with the
    // secret first.
    static agent_test::run_result knock(const std::string& host, uint16_t spa_port) {
        return agent_test::run_agent({"tervoxagent", "startspa", host, std::to_string(spa_port),
                                      "443", "ann"},
                                     std::string(kSecret) + "\n" + kPassword + "\n");
    }
    // Builds the session text the agent should print from what the gateway saw: 4 digits of
    // version, 8 of the random value and 16 of the session, 28 in all, which fits the 32 bytes
    // with its end.
    static std::string session_of(const test_gateway::knock_seen& k) {
        char text[32];
        snprintf(text, sizeof text, "%04x%08x%016llx", kSpaVersion2, k.rand_value,
                 static_cast<unsigned long long>(k.derived_session));
        return text;
    }
    static constexpr const char* kSecret = "Kx9-secret";
    static constexpr const char* kPassword = "Pw7-secret";
};

TEST_F(SpaStart, AcceptedKnockOfAnAddress) {
    auto gw = start(test_gateway::spa_mode::ack);
    agent_test::run_result run = knock("127.0.0.1", gw->spa_port());
    auto knocks = gw->log().knocks;
    // The assertion guards the accesses to knocks[0] below, and shows that one run knocks once.
    ASSERT_EQ(knocks.size(), 1u);
    EXPECT_TRUE(knocks[0].mac_ok);
    EXPECT_EQ(knocks[0].user, "ann");
    EXPECT_EQ(knocks[0].password, kPassword);
    // The session is new for each knock, so it has to be worked out from the recorded one. The
    // output has no line end.
    EXPECT_EQ(run.out, "success:" + session_of(knocks[0]));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // Only the secrets' lengths reach the log.
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(tervox_test::state_dir()))
        if (entry.path().extension() == ".log") log += tervox_test::read_file(entry.path());
    EXPECT_EQ(log.find(kSecret), std::string::npos);
    EXPECT_EQ(log.find(kPassword), std::string::npos);
    EXPECT_NE(log.find("vpn_connectspa_routine_auto: spa result: "), std::string::npos);
}

TEST_F(SpaStart, AcceptedKnockOfAName) {
    // The hosts file has to be in place before the agent looks up the name, and the object stays
    // alive until the test ends.
    test_gateway::private_hosts_file hosts("127.0.0.1 gateway.test\n", tervox_test::root());
    if (!hosts)
        GTEST_SKIP() << "needs root and mount namespaces for a private hosts file";
    auto gw = start(test_gateway::spa_mode::ack);
    agent_test::run_result run = knock("gateway.test", gw->spa_port());
    auto knocks = gw->log().knocks;
    ASSERT_EQ(knocks.size(), 1u);
    EXPECT_EQ(run.out, "success:" + session_of(knocks[0]));
}

// A refusal prints the gateway's code, here 6. No answer and a host name of 300 characters both
// print 0. The refused run still exits with 0, so a caller must read the text to learn the
// outcome.
TEST_F(SpaStart, RefusedAndUnansweredKnocks) {
    auto refusing = start(test_gateway::spa_mode::error, 6);
    agent_test::run_result run = knock("127.0.0.1", refusing->spa_port());
    EXPECT_EQ(run.out, "failed:6");
    EXPECT_EQ(run.status, 0);
    auto silent = start(test_gateway::spa_mode::silence);
    EXPECT_EQ(knock("127.0.0.1", silent->spa_port()).out, "failed:0");
    EXPECT_EQ(knock(std::string(300, 'h'), silent->spa_port()).out, "failed:0");
}

}  // namespace
