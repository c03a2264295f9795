// The dynamic-ACL query through the in-process stack, against the test's own
// service interface.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>

#include "acl_responder.h"
#include "dovev_vpn.h"
#include "vpn_errors.h"
#include "vpn_globals.h"

namespace {

// The query is allowed only for a connected session with the port proxy flag, so SetUp writes both
// into the global session record by hand and TearDown clears it for the tests that follow. No
// login takes place.
class DynamicAcl : public ::testing::Test {
protected:
    void SetUp() override {
        acl_test::start_responder();
        g_l3vpn_data.sess.status = VPN_STATUS_CONNECTED;
        g_l3vpn_data.sess.flags = VPN_FLAG_PORT_PROXY;
    }
    void TearDown() override { memset(&g_l3vpn_data.sess, 0, sizeof g_l3vpn_data.sess); }
    const std::string query_ = "acl?user=alice";
};

TEST_F(DynamicAcl, TheAnswerIsCutToTheReplyLength) {
    acl_test::set_answer(std::string("0123456789abcdefghij"));
    char reply[32];
    memset(reply, 'x', sizeof reply);
    // len goes in as the number of bytes wanted and comes back as the number read: 16 of the 20
    // are stored and no zero is added, so reply[16] keeps its filler.
    int len = 16;
    EXPECT_EQ(0, dovev_vpn_dynamic_acl_send(query_.data(), static_cast<int>(query_.size()), 2,
                                            reply, &len));
    EXPECT_EQ(16, len);
    EXPECT_EQ("0123456789abcdef", std::string(reply, 16));
    EXPECT_EQ('x', reply[16]);
    // back() needs a non-empty list. The list grows for the whole process, so the newest entry is
    // the one to compare.
    ASSERT_FALSE(acl_test::queries().empty());
    EXPECT_EQ(query_, acl_test::queries().back()) << "one datagram, as given";
}

TEST_F(DynamicAcl, WithoutALengthFourBytesAreRead) {
    acl_test::set_answer("OKAY-more");
    char reply[16] = {0};
    EXPECT_EQ(0, dovev_vpn_dynamic_acl_send("q", 1, 2, reply, nullptr));
    EXPECT_STREQ("OKAY", reply);
    // A length of 0 counts as not given: four bytes are read and 4 is written back.
    int zero = 0;
    memset(reply, 0, sizeof reply);
    EXPECT_EQ(0, dovev_vpn_dynamic_acl_send("q", 1, 0, reply, &zero)) << "0 waits without limit";
    EXPECT_EQ(4, zero);
}

TEST_F(DynamicAcl, ShortOrMissingAnswers) {
    char reply[16];
    int len = sizeof reply;
    // Three bytes are fewer than the 16 asked for, which is a read error and leaves len as it was.
    acl_test::set_answer("abc");
    EXPECT_EQ(VPN_ERR_SOCKET_READ, dovev_vpn_dynamic_acl_send("q", 1, 2, reply, &len));
    EXPECT_EQ(16, len);
    acl_test::set_answer("");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VPN_ERR_SOCKET_READ, dovev_vpn_dynamic_acl_send("q", 1, 1, reply, &len));
    // A timeout of 1 has to be waited out; 900 ms leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(DynamicAcl, OnlyAConnectedSessionWithThePortProxy) {
    char reply[16];
    EXPECT_EQ(VPN_ERR_PARAMETER, dovev_vpn_dynamic_acl_send("q", 1, 1, nullptr, nullptr));
    g_l3vpn_data.sess.flags = 0;
    EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_dynamic_acl_send("q", 1, 1, reply, nullptr));
    g_l3vpn_data.sess.flags = VPN_FLAG_PORT_PROXY;
    for (uint32_t status : {VPN_STATUS_IDLE, VPN_STATUS_CONNECTING, VPN_STATUS_DISCONNECTED}) {
        g_l3vpn_data.sess.status = status;
        EXPECT_EQ(VPN_ERR_NOT_RUNNING, dovev_vpn_dynamic_acl_send("q", 1, 1, reply, nullptr));
    }
    g_l3vpn_data.sess.status = VPN_STATUS_BOTH_CONNECTED;
    acl_test::set_answer("1234");
    EXPECT_EQ(0, dovev_vpn_dynamic_acl_send("q", 1, 2, reply, nullptr));
}

}  // namespace
