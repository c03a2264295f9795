// The probes and system facts of the diagnose report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag_test_util.h"
#include "diagnose_probes.h"
#include "log_capture.h"
#include "net_fixtures.h"
#include "platform/diag_sources.h"
#include "test_util.h"

namespace {

using agent_diag_test::fake_runs;
using agent_diag_test::install_fake_program;
using agent_diag_test::set_fake_output;
using tervox_test::log_capture;

// Holds no rtt line, so on its own it stands for a ping that printed no figures, and the expected
// delay is -1.
const char kLinuxStats[] =
    "PING 10.1.2.3 (10.1.2.3) 56(84) bytes of data.\n"
    "64 bytes from 10.1.2.3: icmp_seq=1 ttl=64 time=12.9 ms\n"
    "\n"
    "--- 10.1.2.3 ping statistics ---\n"
    "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n";

std::string linux_stats(const char* avg) {
    return std::string(kLinuxStats) + "rtt min/avg/max/mdev = 1.000/" + avg + "/13.000/0.000 ms\n";
}

// Each call pings twice, and the later pass that has a statistics line wins. The average is the
// second figure after "= ", cut to whole milliseconds: 5.999 gives 5. Without a usable figure the
// result is -1.
TEST(IcmpDelay, LastPassWithStatisticsGivesTheFigure) {
    struct Case {
        const char* name;
        std::string pass1;
        std::string pass2;
        int delay;
    } cases[] = {
        {"answers in the first pass only", linux_stats("12.9"), "", 12},
        {"answers in the second pass only", "", linux_stats("7.5"), 7},
        {"answers in both: the second counts", linux_stats("3.0"), linux_stats("5.999"), 5},
        {"no answer", std::string(kLinuxStats), "", -1},
        {"macOS statistics line",
         "round-trip min/avg/max/stddev = 1.000/12.900/13.000/0.100 ms\n", "", 12},
        {"average that is no number", "rtt min/avg/max/mdev = 1.0/abc/2.0/0.0 ms\n", "", -1},
        {"second slash missing", "rtt min/avg/max/mdev = 1.000 ms\n", "", -1},
        {"no '= '", "round-trip 1/2/3\n", "", -1},
        {"statistics word elsewhere is no statistics", "x rtt min/avg/max/mdev = 1/2/3/4\n", "",
         -1},
    };
    install_fake_program("ping");
    // The fake's run count carries on from case to case, so this number must too: the first case
    // uses outputs 1 and 2, the second 3 and 4. Resetting it would give later cases no output at
    // all.
    int run = 0;
    for (const auto& c : cases) {
        set_fake_output("ping", ++run, c.pass1);
        set_fake_output("ping", ++run, c.pass2);
        int passes = 0;
        EXPECT_EQ(get_icmp_delay("10.1.2.3", &passes), c.delay) << c.name;
        // The second pass runs even when the first has already answered.
        EXPECT_EQ(passes, 2) << c.name;
    }
}

// The fake ping records its arguments, which shows which hosts are pinged, in what order and with
// which options.
TEST(IcmpDelay, PingRunsWithAnArgumentVector) {
    agent_diag_test::loopback_targets targets;
    targets.public1_host = "ntp.probe.test";
    targets.public2_addr = "192.0.2.53";
    agent_diag_test::write_diag_settings(targets);
    install_fake_program("ping");
    log_capture logs;
    int passes = 0;
    get_icmp_delay("10.1.2.3", &passes);
    get_icmp_delay("fe80::1", &passes);
    get_icmp_delay("", &passes);
    get_icmp_delay("-f", &passes);
    get_icmp_delay("10.1.2.3; reboot", &passes);
    // An empty host falls back to the two public targets of the settings, one run each. "-f"
    // appears in no run, so a host that looks like an option is not pinged. "; reboot" arrives as
    // plain argument text, which shows that no shell has parsed it. An IPv6 address adds -6.
    EXPECT_EQ(fake_runs("ping"), (std::vector<std::string>{
                                     "-c 1 -W 2 -- 10.1.2.3",
                                     "-c 1 -W 2 -- 10.1.2.3",
                                     "-6 -c 1 -W 2 -- fe80::1",
                                     "-6 -c 1 -W 2 -- fe80::1",
                                     "-c 1 -W 2 -- ntp.probe.test",
                                     "-c 1 -W 2 -- 192.0.2.53",
                                     "-c 1 -W 2 -- 10.1.2.3; reboot",
                                     "-c 1 -W 2 -- 10.1.2.3; reboot",
                                 }));
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "get_intel_connection_status(icmp) cmd=[ping -c 1 -W 2 -- "
                                       "10.1.2.3]\n"));
    EXPECT_TRUE(logs.has(VPN_LOG_INFO,
                         "get_icmp_delay: use ICMPv6 version [ping6] command on macOS\n"));
    // The fake had no prepared output for these runs, so the status could not be read.
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "get_intel_connection_status(icmp): get intel connection "
                                       "status from cmd failed!\n"));
}

// Run 2 has no prepared output, so the figure of run 1 must survive an empty second pass.
TEST(IcmpDelay, LogsWhatPingPrinted) {
    install_fake_program("ping");
    set_fake_output("ping", 1, linux_stats("12.9"));
    log_capture logs;
    int passes = 0;
    EXPECT_EQ(get_icmp_delay("10.1.2.3", &passes), 12);
    EXPECT_TRUE(logs.has(VPN_LOG_INFO,
                         "get_intel_connection_status(icmp) buffer =[PING 10.1.2.3 (10.1.2.3) "
                         "56(84) bytes of data.]\n"));
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "get_intel_connection_status(icmp) ip=[10.1.2.3]\n"));
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "get_icmp_delay: found round-trip stats\n"));
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "get_icmp_delay: avg=[12.900000]ms\n"));
}

TEST(IcmpDelay, RealPingOfLoopback) {
    int passes = 0;
    // A loopback round trip is often under one millisecond and is then cut to 0, so 0 counts as an
    // answer; -1 would be the failure.
    EXPECT_GE(get_icmp_delay("127.0.0.1", &passes), 0);
    EXPECT_EQ(passes, 2);
}

TEST(DnsAddress, NameServersOfTheResolverOnceEach) {
    struct Case {
        const char* name;
        std::string conf;
        std::string dns;
    } cases[] = {
        {"in file order", "nameserver 10.0.0.2\nnameserver 10.0.0.1\n", "10.0.0.2,10.0.0.1"},
        {"the same server twice", "nameserver 10.0.0.1\nsearch lan\nnameserver 10.0.0.1\n",
         "10.0.0.1"},
        {"10.0.0.1 after 10.0.0.11", "nameserver 10.0.0.11\nnameserver 10.0.0.1\n",
         "10.0.0.11,10.0.0.1"},
        {"comments, blanks, options", "# nameserver 9.9.9.9\n; nameserver 8.8.8.8\n"
                                      "  nameserver\t192.0.2.1  # lan\r\nnameservers 1.1.1.1\n"
                                      "nameserver\noptions edns0\nnameserver fe80::1%eth0\n",
         "192.0.2.1,fe80::1%eth0"},
        {"none", "search lan\n", ""},
    };
    for (const auto& c : cases) {
        agent_diag_test::set_resolv_conf(c.conf);
        EXPECT_EQ(get_dns_address(), c.dns) << c.name;
    }
    // An empty file and a missing one both give an empty string; just the log tells them apart, as
    // a warning or an error.
    log_capture logs;
    agent_diag_test::set_resolv_conf("");
    EXPECT_EQ(get_dns_address(), "");
    EXPECT_TRUE(logs.has(VPN_LOG_WARNING, "get_dns_address: dns result is empty\n"));
    setenv("TERVOX_SYSROOT", (tervox_test::root() + "/no-such-tree").c_str(), 1);
    EXPECT_EQ(get_dns_address(), "");
    EXPECT_TRUE(logs.has(VPN_LOG_ERROR, "get_dns_address: cannot open bash to get result\n"));
}

// The rows start after the line holding "Destination". Without that word the output is returned
// unchanged; with the word but no LF after it there are no rows.
TEST(RouteTable, RowsAfterTheColumnLine) {
    struct Case {
        const char* name;
        std::string output;
        std::string rows;
    } cases[] = {
        {"Linux netstat",
         "Kernel IP routing table\n"
         "Destination     Gateway         Genmask         Flags   MSS Window  irtt Iface\n"
         "0.0.0.0         192.0.2.1       0.0.0.0         UG        0 0          0 eth0\n"
         "192.0.2.0       0.0.0.0         255.255.255.0   U         0 0          0 eth0\n",
         "0.0.0.0         192.0.2.1       0.0.0.0         UG        0 0          0 eth0\n"
         "192.0.2.0       0.0.0.0         255.255.255.0   U         0 0          0 eth0\n"},
        {"no Destination: the whole output", "weird\noutput\n", "weird\noutput\n"},
        {"no rows", "Kernel IP routing table\nDestination Gateway\n", ""},
        {"column line without LF", "Destination Gateway", ""},
        {"empty", "", ""},
    };
    install_fake_program("netstat");
    int run = 0;
    for (const auto& c : cases) {
        set_fake_output("netstat", ++run, c.output);
        EXPECT_EQ(get_route(), c.rows) << c.name;
    }
    EXPECT_EQ(fake_runs("netstat").front(), "-nr -f inet");
}

// Just one LF is taken off: output ending in two keeps the first. Empty output stays empty.
TEST(OsArch, UnameWithoutItsLastLineFeed) {
    install_fake_program("uname");
    set_fake_output("uname", 1, "x86_64 i386\n");
    set_fake_output("uname", 2, "x86_64 i386\n\n");
    set_fake_output("uname", 3, "");
    EXPECT_EQ(get_os_arch(), "x86_64 i386");
    EXPECT_EQ(get_os_arch(), "x86_64 i386\n");
    EXPECT_EQ(get_os_arch(), "");
    EXPECT_EQ(fake_runs("uname").front(), "-mp");
}

// The full report expects this same text in its clientVersion line, so a version change touches
// both tests.
TEST(ClientVersion, IsTheFixedText) {
    log_capture logs;
    EXPECT_EQ(getTervoxversion(), "2.3.17");
    EXPECT_TRUE(logs.has(VPN_LOG_INFO, "getTervoxversion: version:2.3.17\n"));
}

TEST(OsArch, RealUname) {
    std::string arch = get_os_arch();
    std::string machine = program_output({"uname", "-m"}).value_or("");
    // Guards the size() - 1 below, which would wrap around for an empty string.
    ASSERT_FALSE(machine.empty());
    // The machine name must be the start of the longer output. For "x86_64\n", 7 characters long,
    // the first 6 of arch are compared.
    EXPECT_EQ(arch.substr(0, machine.size() - 1) + "\n", machine);
    EXPECT_EQ(arch.find('\n'), std::string::npos);
}

// Accepted text is four parts of one to three digits, each at most 255, with nothing before or
// after. Leading zeros pass as long as the part fits: 010 is taken, 0001 is not.
TEST(HostIsIp, DottedQuadTable) {
    struct Case {
        const char* text;
        bool is_ip;
    } cases[] = {
        {"1.2.3.4", true},       {"255.255.255.255", true}, {"010.001.0.9", true},
        {"0.0.0.0", true},       {"256.1.1.1", false},      {"1.2.3", false},
        {"1.2.3.4.", false},     {"1..2.3", false},         {"1.2.3.4567", false},
        {"a.b.c.d", false},      {"1.2.3.4 ", false},       {" 1.2.3.4", false},
        {"1.2.3.-4", false},     {"0001.2.3.4", false},     {"111.222.111.2222", false},
        {"1.2.3.4.5", false},    {"", false},               {"1234567890123456", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host_is_ip(c.text), c.is_ip) << "[" << c.text << "]";
    EXPECT_FALSE(host_is_ip(nullptr));
}

// Each address is followed by ';', the last one too, and a host without an IPv4 address gives an
// empty string.
TEST(HostIp, AddressesOfAHost) {
    log_capture logs;
    EXPECT_EQ(agent::get_host_ip("10.1.2.3"), "10.1.2.3;");
    // This address has the same bits as INADDR_NONE, the error value of inet_addr, yet must be
    // returned as an address.
    EXPECT_EQ(agent::get_host_ip("255.255.255.255"), "255.255.255.255;");
    EXPECT_EQ(agent::get_host_ip("localhost"), "127.0.0.1;");
    EXPECT_EQ(agent::get_host_ip("::1"), "");  // IPv6 results are passed over
    EXPECT_EQ(agent::get_host_ip(""), "");
    bool warned = false;
    // A prefix test, because the text after "getaddrinfo: " comes from the system library and may
    // differ between systems.
    for (const auto& line : logs.lines())
        warned |= line.level == VPN_LOG_WARNING && line.message.rfind("getaddrinfo: ", 0) == 0;
    EXPECT_TRUE(warned);
}

TEST(HostIp, EveryIpv4AddressInResolverOrder) {
    std::string why;
    // With only loopback in the namespace, the lookups below can't reach an outside DNS server.
    if (!agent_diag_test::enter_private_network(&why))
        GTEST_SKIP() << why;
    // The IPv6 line sits between the two IPv4 ones, so the result shows that it is dropped and the
    // order kept.
    agent_diag_test::private_hosts hosts("127.0.0.2 site.test\n::1 site.test\n127.0.0.3 site.test\n");
    if (!hosts)
        GTEST_SKIP() << "a hosts file of the test's own needs root and mount namespaces";
    EXPECT_EQ(agent::get_host_ip("site.test"), "127.0.0.2;127.0.0.3;");
    // Capture starts after the successful lookup, so the warning can come from the failing one
    // alone.
    log_capture logs;
    EXPECT_EQ(agent::get_host_ip("no-such-site.invalid"), "");
    bool warned = false;
    for (const auto& line : logs.lines())
        warned |= line.level == VPN_LOG_WARNING && line.message.rfind("getaddrinfo: ", 0) == 0;
    EXPECT_TRUE(warned);
}

}  // namespace
