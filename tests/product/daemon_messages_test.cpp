// The VPN daemon's request texts, byte for byte, and what the three daemon
// calls log.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "log_capture.h"
#include "vpn_product.h"

namespace {

// The stop request for one logout flag. The buffer starts zeroed, and the result also serves as
// the expected text for the truncation and log-length tests.
std::string stop_text(int logout) {
    char out[1024] = {0};
    EXPECT_EQ(0, get_stopVPN_message(logout, out, sizeof out));
    return out;
}

// A start record with only these three members set. The zero fill matters: other members reach the
// JSON too, and must appear there as empty strings and zeros.
l4vpn_para start_record(const char* host, uint32_t port, const char* session) {
    l4vpn_para p;
    memset(&p, 0, sizeof p);
    snprintf(p.host, sizeof p.host, "%s", host);
    p.port = port;
    snprintf(p.session, sizeof p.session, "%s", session);
    return p;
}

// Logout 0 adds a flags member of 16384 beside action 7; logout 1 leaves the member out altogether
// instead of writing 0.
TEST(DaemonMessages, StopKeepsTheGatewaySessionOnlyWithoutLogout) {
    EXPECT_EQ("{\n\t\"data\":\t{\n\t\t\"action\":\t7,\n\t\t\"flags\":\t16384\n\t},\n\t\"error\":\t0,"
              "\n\t\"message\":\t\"stop vpn\"\n}",
              stop_text(0));
    EXPECT_EQ("{\n\t\"data\":\t{\n\t\t\"action\":\t7\n\t},\n\t\"error\":\t0,\n\t\"message\":\t\"stop "
              "vpn\"\n}",
              stop_text(1));
}

TEST(DaemonMessages, StatusQuery) {
    char out[512] = {0};
    EXPECT_EQ(0, get_statusVPN_message(out, sizeof out));
    EXPECT_STREQ("{\n\t\"data\":\t{\n\t\t\"action\":\t8\n\t},\n\t\"error\":\t0,\n\t\"message\":\t"
                 "\"get vpn status\"\n}",
                 out);
    tervox_test::log_capture log;
    // The call logs the same text that get_statusVPN_message builds, so the argument 77 does not
    // show in it.
    EXPECT_EQ(0, tervox_get_l3vpn_status(77));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, std::string("tervox_get_l3vpn_status: get vpn status message [") +
                                          out + "]\n"));
}

// The site object is compared as one text, so the order, the tabs and the value types are all
// fixed. Although the record is zero filled, reconntime comes out as 300 and server_type as 2:
// these two are supplied while the message is built.
TEST(DaemonMessages, StartCarriesTheSiteMembersInOrder) {
    l4vpn_para p = start_record("gw", 443, "");
    p.ssl_protocol = 6;
    p.tunneltype = 3;
    p.adaptertype = 4;
    char out[16384] = {0};
    EXPECT_EQ(0, get_startVPN_message(out, sizeof out, p));
    std::string site =
        "\t\t\"site\":\t{\n"
        "\t\t\t\"alias\":\t\"\",\n\t\t\t\"awg\":\t0,\n\t\t\t\"capath\":\t\"\",\n"
        "\t\t\t\"certpassword\":\t\"\",\n\t\t\t\"certpath\":\t\"\",\n\t\t\t\"clientid\":\t\"\",\n"
        "\t\t\t\"domain\":\t\"\",\n\t\t\t\"enablednsproxy\":\t0,\n\t\t\t\"host\":\t\"gw\",\n"
        "\t\t\t\"method\":\t\"\",\n\t\t\t\"name\":\t\"\",\n\t\t\t\"password\":\t\"\",\n"
        "\t\t\t\"port\":\t443,\n\t\t\t\"proxydomain\":\t\"\",\n\t\t\t\"proxyhost\":\t\"\",\n"
        "\t\t\t\"proxypassword\":\t\"\",\n\t\t\t\"proxyport\":\t0,\n\t\t\t\"proxyusername\":\t\"\",\n"
        "\t\t\t\"reconncount\":\t0,\n\t\t\t\"reconninterval\":\t0,\n\t\t\t\"reconntime\":\t300,\n"
        "\t\t\t\"server_type\":\t2,\n\t\t\t\"session\":\t\"\",\n\t\t\t\"sslproto\":\t6,\n"
        "\t\t\t\"tunneltype\":\t3,\n\t\t\t\"adaptertype\":\t4,\n\t\t\t\"username\":\t\"\",\n"
        "\t\t\t\"validcode\":\t\"\"\n\t\t},\n";
    std::string expected =
        "{\n\t\"data\":\t{\n\t\t\"action\":\t6,\n" + site +
        "\t\t\"skf\":\t{\n\t\t\t\"dev\":\t\"\",\n\t\t\t\"driver\":\t\"\"\n\t\t},\n"
        "\t\t\"wg\":\t{\n\t\t\t\"ip\":\t\"\",\n\t\t\t\"port\":\t0,\n\t\t\t\"pub_key\":\t\"\",\n"
        "\t\t\t\"session_id\":\t\"\",\n\t\t\t\"site_name\":\t\"\",\n\t\t\t\"wg_desc\":\t\"\",\n"
        "\t\t\t\"wg_name\":\t\"\"\n\t\t}\n\t},\n\t\"error\":\t0,\n\t\"message\":\t\"start vpn\"\n}";
    EXPECT_EQ(expected, out);
}

TEST(DaemonMessages, ALongSessionIsCarriedWholeAndEscaped) {
    // 10 + 490 + 3 = 503 characters, which must fit p.session together with a zero. The quote and
    // the backslash each gain a backslash, so 505 characters stand in the JSON.
    std::string session = "QZsession=" + std::string(490, 'a') + "\"q\\";
    l4vpn_para p = start_record("gw", 8443, session.c_str());
    char out[16384] = {0};
    get_startVPN_message(out, sizeof out, p);
    std::string text(out);
    EXPECT_NE(std::string::npos,
              text.find("\"session\":\t\"QZsession=" + std::string(490, 'a') + "\\\"q\\\\\",\n"));
}

TEST(DaemonMessages, AShortBufferGetsItsLengthLessOneAndAZero) {
    std::string whole = stop_text(1);
    char out[16];
    memset(out, 'x', sizeof out);
    // Length 10 gives nine characters and a zero at out[9]; out[10] keeps its filler. The result
    // is 0 even for a cut text.
    EXPECT_EQ(0, get_stopVPN_message(1, out, 10));
    EXPECT_EQ(whole.substr(0, 9), std::string(out));
    EXPECT_EQ('x', out[10]) << "nothing past the given length";
    memset(out, 'x', sizeof out);
    EXPECT_EQ(0, get_stopVPN_message(1, out, 1));
    EXPECT_EQ('\0', out[0]);
    // A null buffer is accepted too and also returns 0.
    EXPECT_EQ(0, get_stopVPN_message(1, nullptr, 10));
}

// The session goes into the record but must stay out of the log. The scan at the end covers the
// lines of both calls, so it has to come after them.
TEST(DaemonMessages, TheDaemonCallsLogLengthsNotTheSession) {
    tervox_test::log_capture log;
    l4vpn_para p = start_record("gw.example", 443, "QZsession=very+secret_1");
    p.ssl_protocol = 2;
    EXPECT_EQ(0, tervox_start_l3vpn(p));
    EXPECT_EQ(0, tervox_stop_l3vpn(0));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "tervox_start_l3vpn: host:gw.example, port:443, ssl protocol:2.\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "tervox_stop_l3vpn: logout flag=0.\n"));
    // The expected length is that of the text for flag 0, which is longer than the one for flag 1
    // by the flags member.
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "tervox_stop_l3vpn: stop vpn message len:" +
                                          std::to_string(stop_text(0).size()) + "\n"));
    for (const auto& line : log.lines())
        EXPECT_EQ(std::string::npos, line.message.find("very+secret")) << line.message;
}

}  // namespace
