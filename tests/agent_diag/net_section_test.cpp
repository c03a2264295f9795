// The [net] section, each test in a network namespace of its own: every
// probe target is at loopback, and nothing leaves the machine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diag_test_util.h"
#include "diagnose_net.h"
#include "diagnose_report.h"
#include "log_capture.h"
#include "net_fixtures.h"
#include "platform/diag_sources.h"
#include "test_gateway/gateway.h"
#include "test_util.h"

namespace {

using agent_diag_test::expect_lines_match;
using agent_diag_test::joined;
using agent_diag_test::loopback_site;
using agent_diag_test::report_lines;

// Each test starts from the same ground: a namespace with only loopback, default settings and two
// name servers. A test changes what it needs (interfaces, resolv.conf, profile) and then calls
// run(), whose report it compares with head() and the site and route lines it expects.
class NetSection : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!agent_diag_test::enter_private_network(&why))
            GTEST_SKIP() << why;
        agent_diag_test::write_diag_settings({});
        // Tests that leave resolv.conf alone expect these two servers in the dns line, in this
        // order and joined by a comma.
        agent_diag_test::set_resolv_conf("nameserver 10.0.0.11\nnameserver 10.0.0.1\n");
        setenv("USER", "tester", 1);
    }

    // diagnoseInit() has to come first, since it creates the report that diagnoseNet() writes to.
    // The SPA reset lets several runs in one process each start as if no section had run before.
    std::vector<std::string> run() {
        EXPECT_EQ(diagnoseInit(), 0);
        diagnose_spa_reset();
        diagnoseNet();
        return report_lines();
    }

    static std::vector<std::string> head(const std::string& ip, const std::string& dns) {
        return agent_diag_test::net_head(ip, dns);
    }

    // The route lines as netstat prints this namespace's table now.
    static std::vector<std::string> route_lines() {
        // A netstat that fails gives an empty string. Both searches below then miss, npos + 1
        // wraps to 0, and the result is the closing quote alone, which the size check in the first
        // test catches.
        std::string out = program_output({"netstat", "-nr", "-f", "inet"}).value_or("");
        size_t columns = out.find("Destination");
        std::string rows = out.substr(out.find('\n', columns) + 1);
        std::vector<std::string> lines;
        std::string first = "route=\"";
        size_t start = 0;
        while (start < rows.size()) {
            size_t eol = rows.find('\n', start);
            lines.push_back((lines.empty() ? first : "") + rows.substr(start, eol - start));
            start = eol + 1;
        }
        // The closing quote stands on a line of its own, so N rows of the table give N + 1 lines.
        // Only the first row carries the route=" prefix.
        lines.push_back("\"");
        return lines;
    }

};

TEST_F(NetSection, LanAddressesNameServersProbesAndRoutes) {
    ASSERT_TRUE(agent_diag_test::add_veth("en0", "10.9.8.7/24", true, "vpn0", "10.9.11.1/24", true));
    ASSERT_TRUE(agent_diag_test::add_veth("eth1", "10.9.9.1/16", true, "wlan0", "10.9.10.1/24",
                                          false));
    agent_diag_test::set_resolv_conf(
        "nameserver 10.0.0.11\nnameserver 10.0.0.1\nnameserver 10.0.0.11\n");
    // The table is read after the interfaces are up and before the run, so the expected rows are
    // those that diagnoseNet() will meet. Reading it before add_veth() would miss the connected
    // routes.
    std::vector<std::string> routes = route_lines();
    // One of the three lines is the closing quote, so this asks for at least two real rows.
    ASSERT_GE(routes.size(), 3u) << "the veths' routes are missing";
    // A tunnel (vpn0) and a LAN interface that is down (wlan0) do not count.
    expect_lines_match(run(), joined(head("10.9.8.7/255.255.255.0;10.9.9.1/255.255.0.0;",
                                          "10.0.0.11,10.0.0.1"),
                                     joined({"site-host=notconfigured", "site-ip-count=0"},
                                            routes)));
}

// A resolv.conf without a nameserver line gives "none" for dns, and loopback does not count as an
// address, so that field is "none" as well. With an empty route table the section writes
// route=default in place of the quoted rows.
TEST_F(NetSection, NothingConfiguredGivesNoneAndTheDefaultRoute) {
    agent_diag_test::set_resolv_conf("search lan\n");
    // The capture has to exist before run(), or the messages checked below would be missed.
    tervox_test::log_capture logs;
    expect_lines_match(run(), joined(head("none", "none"), {"site-host=notconfigured",
                                                            "site-ip-count=0", "route=default"}));
    EXPECT_TRUE(logs.has(VPN_LOG_WARNING, "route info is empty\n"));
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "diagnoseNet: finished\n"));
    // [net] came first, so it read the SPA settings for the run.
    EXPECT_TRUE(g_spa_already_start);
    // The message shows the flag as 0 while the check above finds it set afterwards, so it changed
    // during this run and was not left over from an earlier one.
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "start:detect site rtt, g_spa_already_start:0\n"));
}

TEST_F(NetSection, EveryAddressOfTheSiteGetsItsFourProbes) {
    // One name with two addresses makes the section number its probe lines. The object must
    // outlive run(), because the hosts file is replaced only while it lives.
    agent_diag_test::private_hosts hosts("127.0.0.2 site.test\n127.0.0.3 site.test\n");
    if (!hosts)
        GTEST_SKIP() << "a hosts file of the test's own needs root and mount namespaces";
    uint16_t closed = tervox_test::free_port(false);
    std::string port = std::to_string(closed);
    // The name, host and port share the prefix data\2\, and the name equals default_profile, which
    // ties this host and port to the chosen profile.
    agent_diag_test::write_profile("default_profile=Work\ndata\\2\\name=Work\n"
                                   "data\\2\\host=site.test\ndata\\2\\port=" + port + "\n");
    std::vector<std::string> site = {"site-host=site.test:" + port, "site-ip-count=2"};
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
        int n = address[8] == '2' ? 1 : 2;
        std::string a = address, k = std::to_string(n);
        site.push_back("icmp-ip" + k + "=" + a + "(#*ms)");
        // Nothing listens there: TCP, TLS and GM TLS all fail.
        site.push_back("tcp-ip" + k + "=" + a + "(-1ms)");
        site.push_back("rsa-ip" + k + "=" + a + "(-1ms)");
        site.push_back("sm2-ip" + k + "=" + a + "(-1ms)");
    }
    site.push_back("route=default");
    expect_lines_match(run(), joined(head("none", "10.0.0.11,10.0.0.1"), site));
}

// With no default_profile the bare host key is used, and a missing port becomes 443. Nothing in
// this namespace listens on 443, so the ping has a figure and the three TCP-based probes give -1.
TEST_F(NetSection, SiteWithoutPrefixOrPortTakesPlainKeysAndPort443) {
    agent_diag_test::write_profile("host=127.0.0.1\n");
    expect_lines_match(run(), joined(head("none", "10.0.0.11,10.0.0.1"),
                                     {"site-host=127.0.0.1:443", "site-ip-count=1",
                                      "icmp-ip1=127.0.0.1(#*ms)", "tcp-ip1=127.0.0.1(-1ms)",
                                      "rsa-ip1=127.0.0.1(-1ms)", "sm2-ip1=127.0.0.1(-1ms)",
                                      "route=default"}));
}

// The top-level name .invalid is reserved and never resolves. The configured host and port are
// still reported, followed by a count of 0 and no probe lines.
TEST_F(NetSection, UnresolvableSiteHasNoAddressLines) {
    agent_diag_test::write_profile("default_profile=W\np\\name=W\np\\host=no-such-site.invalid\n"
                                   "p\\port=8443\n");
    expect_lines_match(run(), joined(head("none", "10.0.0.11,10.0.0.1"),
                                     {"site-host=no-such-site.invalid:8443", "site-ip-count=0",
                                      "route=default"}));
}

// The site at the test gateway: a TCP connect, a TLS and a GM TLS handshake,
// each with its real figure; a handshake the gateway refuses gives -1.
TEST_F(NetSection, SiteProbesOfTheTestGateway) {
    struct Case {
        const char* name;
        bool standard_tls;
        bool gm_tls;
    } cases[] = {
        {"both flavours", true, true},
        {"GM TLS refused", true, false},
        {"standard TLS refused", false, true},
    };
    // Every case has a gateway of its own on a new port, so the profile is written again each time
    // round.
    for (const auto& c : cases) {
        test_gateway::scenario sc;
        sc.standard_tls = c.standard_tls;
        sc.gm_tls = c.gm_tls;
        agent_diag_test::add_gateway_pkis(&sc);
        test_gateway::gateway gw(sc);
        ASSERT_TRUE(gw.start());
        std::string port = std::to_string(gw.tcp_port());
        agent_diag_test::write_profile("default_profile=W\np\\name=W\np\\host=127.0.0.1\n"
                                       "p\\port=" + port + "\n");
        std::string rsa = c.standard_tls ? "#*" : "-1";
        std::string sm2 = c.gm_tls ? "#*" : "-1";
        expect_lines_match(run(), joined(joined(head("none", "10.0.0.11,10.0.0.1"),
                                                loopback_site(gw.tcp_port(), "#*", rsa, sm2)),
                                         {"route=default"}));
        test_gateway::gateway_log log;
        log.connections = agent_diag_test::ended_connections(gw, 3);
        // The checks below index the three connections, which are expected in the order plain
        // connect, TLS, GM TLS. A smaller count has to stop the test here.
        ASSERT_EQ(log.connections.size(), 3u) << c.name;
        EXPECT_TRUE(log.connections[0].marked_hello.empty() &&
                    log.connections[0].offered_suites.empty())
            << c.name << ": the plain connect sent something";
        EXPECT_EQ(log.connections[1].tls_ok, c.standard_tls) << c.name;
        EXPECT_FALSE(log.connections[1].gm) << c.name;
        // GM TLS records carry version 0x0101, while standard TLS has 3 as the major version. This
        // shows that a GM hello was sent even in the case where the gateway refuses the handshake.
        EXPECT_EQ(log.connections[2].hello_record_version, 0x0101) << c.name;
        EXPECT_EQ(log.connections[2].tls_ok, c.gm_tls) << c.name;
        // A cipher is compared only when the handshake is meant to succeed.
        if (c.gm_tls) {
            EXPECT_EQ(log.connections[2].cipher, "ECC-SM4-SM3") << c.name;
        }
    }
}

TEST_F(NetSection, LongNameServerListIsCutAt1023Bytes) {
    std::string conf, dns;
    for (int i = 0; i < 150; ++i) {
        std::string server = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        conf += "nameserver " + server + "\n";
        dns += (dns.empty() ? "" : ",") + server;
    }
    agent_diag_test::set_resolv_conf(conf);
    run();
    std::string text = tervox_test::read_file(g_diagnose_file);
    size_t at = text.find("dns=\"");
    ASSERT_NE(at, std::string::npos);
    // The 1023 bytes include the five of dns=", so 1018 characters of the list remain. The closing
    // quote and the line end are cut off too, which is why the next key follows directly.
    EXPECT_EQ(text.substr(at, 1023), ("dns=\"" + dns).substr(0, 1023));
    EXPECT_EQ(text.substr(at + 1023, 12), "public1addr=");
}

TEST_F(NetSection, ReportThatCannotBeOpenedIsSkipped) {
    ASSERT_EQ(diagnoseInit(), 0);
    ASSERT_EQ(unlink(g_diagnose_file), 0);
    // A directory in the report's place cannot be opened for writing even by root, whom file
    // permissions would not stop.
    ASSERT_EQ(mkdir(g_diagnose_file, 0700), 0);
    tervox_test::stdout_capture out;
    diagnoseNet();
    EXPECT_EQ(out.stop(), "open ini error\n");
}

}  // namespace
