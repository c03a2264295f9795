// The tunnel open and the configuration exchange against the test gateway:
// the request bytes, the reply's choice of form, the framing of both
// exchanges, and the DNS override that follows them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "log_capture.h"
#include "test_gateway/netdev.h"
#include "tunnel_fixture.h"
#include "vpn_spa.h"
#include "vpn_tunnel_open.h"
#include "wire_io.h"

namespace {

using namespace tunnel_test;
using test_gateway::json_addr;

std::vector<std::string> dns_texts(const l3vpn_config& cfg) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < cfg.dns_servers.v4_count; ++i) out.push_back(dotted(cfg.dns_servers.v4[i]));
    return out;
}

// The result is compared with the received request as a whole, so header order, spacing and line
// ends all count. The cookie, host name and client id repeat what connect_session puts into the
// session.
std::string request_with(const std::string& host_line, const std::string& spa,
                         const char* appid = "QRTVPN") {
    return "GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\n" + host_line +
           "\r\nCookie: QZStandalone=true;SPA-Session=" + spa +
           ";QZsession=ab+cd_ef123456\r\nx-devtype: 5\r\nappid: " + appid + "\r\nclientid: " +
           kClientId + "\r\ncpuid: " + kClientId +
           "\r\nhostname: test-host\r\nPAYLOAD-IP-VERSION: 6\r\n\r\n";
}

class TunnelOpen : public TunnelTest {
protected:
    // A fresh connection of the global session to the running gateway.
    void reconnect() {
        vpn_session& s = data()->sess;
        // The old connection is released before a new one is made in the same record. Unlike
        // connect(), this keeps the rest of the session, such as custom_dns, from one exchange to
        // the next.
        vpn_conn_release(&s);
        // The host cases overwrite this port to shape the Host line, with 0 in one of them, so the
        // gateway's real port goes back in before each connect.
        s.server_addr.sin_port = htons(gw_->tcp_port());
        s.manually_stop = 0;
        ASSERT_EQ(ssl_connect_try_all_methods(&s), 0);
    }
};

TEST_F(TunnelOpen, RequestNamesTheGatewayInEachHostForm) {
    // A 403 ends the open with 40 right after the request, so each case gets its request recorded
    // without going through the configuration exchange.
    setup_->open_reply = "HTTP/1.1 403 Forbidden";
    connect();
    struct host_case {
        const char* name;
        const char* host;
        const char* domain;
        uint16_t v4_port;
        uint16_t v6_port;
        bool spa;
        uint32_t ipsec;
        std::string host_line;
    } cases[] = {
        {"port 443 is left out", "192.0.2.10", "", 443, 0, false, 0, "Host: 192.0.2.10"},
        {"another port is written", "192.0.2.10", "", 8443, 0, false, 0, "Host: 192.0.2.10:8443"},
        {"an IPv6 domain in brackets", "192.0.2.10", "fd00::1", 443, 0, false, 0, "Host: [fd00::1]"},
        {"brackets and port", "", "fd00::1", 8443, 0, true, 0, "Host: [fd00::1]:8443"},
        {"the domain before the host", "192.0.2.10", "vpn.example", 443, 0, true, 1,
         "Host: vpn.example"},
        {"the IPv6 port when the IPv4 one is 0", "gw.example", "", 0, 9443, false, 0,
         "Host: gw.example:9443"},
    };
    // The gateway's list of requests grows across the cases, so this is the index of the current
    // case's request. The wait below is needed because the gateway records on its own side,
    // possibly after the client has returned.
    size_t opens = 0;
    for (const auto& c : cases) {
        reconnect();
        vpn_session& s = data()->sess;
        // These fields are changed after the connect, so they shape the text of the request while
        // the connection still leads to the test gateway.
        snprintf(s.host, sizeof s.host, "%s", c.host);
        snprintf(s.domain, sizeof s.domain, "%s", c.domain);
        s.server_addr.sin_port = htons(c.v4_port);
        s.server_addr6.sin6_port = htons(c.v6_port);
        data()->ipsec_enable = c.ipsec;
        // SPA information would otherwise carry over from one case to the next and put a session
        // into a request that expects an empty one.
        dovev_clear_spa_info();
        if (c.spa) set_spa_session("192.0.2.10", 443, 1, 0x0102, 1, 2, "k");
        // The address and port match those given to set_spa_session and not the case's own, so the
        // session is found even where the case's host is empty and its port is 8443.
        dovev_set_host_info("192.0.2.10", 443);
        EXPECT_EQ(get_vpn_config(data()), 40) << c.name;
        ASSERT_TRUE(setup_->wait_for([&](const auto& seen) { return seen.open_requests.size() > opens; }));
        // The text is plain hex with fixed widths: 0x0102 in four digits, 1 in eight and 2 in
        // sixteen, 28 characters in all.
        std::string spa = c.spa ? "0102000000010000000000000002" : "";
        EXPECT_EQ(setup_->seen().open_requests[opens],
                  request_with(c.host_line, spa, c.ipsec ? "IPSec" : "QRTVPN"))
            << c.name;
        ++opens;
    }
}

TEST_F(TunnelOpen, TheLoggedRequestShowsLengthsForTheCookieSpaSessionAndClientId) {
    setup_->open_reply = "HTTP/1.1 403 Forbidden";
    connect();
    tervox_test::log_capture logs;
    EXPECT_EQ(get_vpn_config(data()), 40);
    // The client id is 36 characters long. The 24 bytes in the cookie line are the whole session
    // cookie, "QZsession=" with 10 characters and its value with 14.
    std::string masked_id = "<hidden, 36 bytes>";
    EXPECT_TRUE(logs.has(
        VPN_LOG_INFO,
        "get_xq_config: open tunnel request: [GET /prx/000/http/localhost/vpntunnel HTTP/1.1\r\n"
        "Host: 127.0.0.1:" +
            std::to_string(gw_->tcp_port()) +
            "\r\nCookie: QZStandalone=true;SPA-Session=<hidden, 0 bytes>;<hidden, 24 bytes>\r\n"
            "x-devtype: 5\r\nappid: QRTVPN\r\nclientid: " +
            masked_id + "\r\ncpuid: " + masked_id +
            "\r\nhostname: test-host\r\nPAYLOAD-IP-VERSION: 6\r\n\r\n]\n"));
    // The search covers each captured line, so the id must not slip out through some other message
    // of the open either.
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.message.find(kClientId), std::string::npos) << line.message;
}

// A 302 ends with 6 and a 404 with 40. A 201 switches the session to JSON, and a 200 leaves
// json_config as it was, which is why the cases set the flag beforehand.
TEST_F(TunnelOpen, ReplyStatusPicksTheForm) {
    struct reply_case {
        const char* name;
        const char* reply;
        uint32_t json_before;
        int expected;
        uint32_t json_after;
    } cases[] = {
        {"redirect is a dead session", "HTTP/1.1 302 Redirect\r\nLocation: /", 0, 6, 0},
        {"201 in lower case selects JSON", "http/1.1 201 ok", 0, 0, 1},
        {"200 after an earlier 201 keeps JSON", "HTTP/1.1 200 OK", 1, 0, 1},
        {"another status", "HTTP/1.1 404 Not Found", 0, 40, 0},
    };
    for (const auto& c : cases) {
        setup_ = std::make_shared<test_gateway::l3_tunnel_setup>();
        setup_->open_reply = c.reply;
        setup_->close_after_config = true;
        connect();
        // This has to follow connect(), which copies a fresh session over the whole record and
        // would wipe the flag.
        data()->sess.json_config = c.json_before;
        EXPECT_EQ(get_vpn_config(data()), c.expected) << c.name;
        EXPECT_EQ(data()->sess.json_config, c.json_after) << c.name;
        // TearDown is called by hand to end the case, and it must come before the memset: the
        // connection and the lists are released through pointers in the record, and zeroing first
        // would leak them. The fixture's own TearDown later finds a zeroed record.
        TearDown();
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
    }
}

TEST_F(TunnelOpen, JsonExchangeFillsTheRecord) {
    // 16777472 is 0x01000100, so it contains the 256 bit that the open asks for; a flag of 1 alone
    // is refused in the failure cases below.
    setup_->common_payload =
        R"({"netpool_flag":16777472,"keepalive_interval":20,"allow_speed_tunnel":1,)"
        R"("cur_acsmode":"full","hostmap":{"ipv4":[{"hostname":"wiki.corp","ip":)" +
        std::to_string(json_addr("10.1.1.1")) + R"(}]},"launch_cmd":["a","b"]})";
    // '^' is a network reply type the client accepts, while 'V' ends the open with 40 in the
    // failure cases.
    setup_->network_type = '^';
    setup_->network_payload =
        R"({"client_ipv4":)" + std::to_string(json_addr("10.1.2.3")) + R"(,"client_ipv4_mask":)" +
        std::to_string(json_addr("255.255.255.0")) +
        R"(,"include_network_resource":{"ipv4":[{"resource_type":0,"ip":)" +
        std::to_string(json_addr("10.2.0.0")) + R"(,"mask":)" + std::to_string(json_addr("255.255.0.0")) +
        R"(}]},"dns_servers":[{"ipv4":[)" + std::to_string(json_addr("10.0.0.53")) + "]}]}";
    setup_->close_after_config = true;
    connect();
    ASSERT_EQ(get_vpn_config(data()), 0);
    const l3vpn_config& cfg = data()->config;
    EXPECT_EQ(data()->sess.json_config, 1u);
    EXPECT_EQ(cfg.netpool_flag, 16777472u);
    EXPECT_EQ(cfg.keepalive_interval, 20u);
    EXPECT_EQ(cfg.allow_speed_tunnel, 1);
    EXPECT_STREQ(cfg.cur_acsmode, "full");
    ASSERT_EQ(cfg.hostmap.v4_count, 1u);
    EXPECT_STREQ(cfg.hostmap.v4[0]->name, "wiki.corp");
    EXPECT_EQ(cfg.launch_cmd.count, 2u);
    EXPECT_EQ(dotted(cfg.virtual_ip), "10.1.2.3");
    EXPECT_EQ(dotted(cfg.gateway), "10.1.2.1");
    ASSERT_EQ(cfg.include_networks.v4_count, 1u);
    EXPECT_EQ(dotted(cfg.include_networks.v4[0].net), "10.2.0.0");
    EXPECT_EQ(dns_texts(cfg), std::vector<std::string>{"10.0.0.53"});
    auto seen = setup_->seen();
    ASSERT_EQ(seen.common_requests.size(), 1u);
    // The common request is 16 bytes, the type and 15 zeroes. The zeroes need a counted string,
    // since one built from a plain literal would stop at the first of them.
    EXPECT_EQ(seen.common_requests[0], std::string("P") + std::string(15, '\0'));
    ASSERT_EQ(seen.network_requests.size(), 1u);
    // The rest of this request depends on the machine's interfaces, so only the type is checked
    // here. The NetworkRequest tests compare all 48 bytes.
    EXPECT_EQ(seen.network_requests[0][0], 'T');
}

TEST_F(TunnelOpen, ExchangeFailuresEndWithTheirCodes) {
    // Content the client refuses ends with 40, and a connection lost in the middle of a payload
    // ends with 2. The network header case carries a valid flag of 256, so that the common
    // exchange passes and the refusal comes from the second header.
    struct failure_case {
        const char* name;
        char common_type;
        std::string common;
        int64_t common_length;
        char network_type;
        int expected;
    } cases[] = {
        {"common header of another type", 'X', "{}", -1, 'U', 40},
        {"empty JSON text", 'Q', "", 0, 'U', 40},
        {"JSON that does not parse", 'Q', "{\"netpool_flag\":", -1, 'U', 40},
        {"netpool flag without layer 3", 'Q', R"({"netpool_flag":1})", -1, 'U', 40},
        {"netpool flag 0", 'Q', R"({"netpool_flag":0})", -1, 'U', 40},
        {"no netpool flag", 'Q', R"({"keepalive_interval":5})", -1, 'U', 40},
        {"network header of another type", 'Q', R"({"netpool_flag":256})", -1, 'V', 40},
        {"the gateway closes inside the payload", 'Q', R"({"netpool_flag":256})", 4096, 'U', 2},
    };
    for (const auto& c : cases) {
        setup_ = std::make_shared<test_gateway::l3_tunnel_setup>();
        setup_->common_type = c.common_type;
        setup_->common_payload = c.common;
        setup_->common_length = c.common_length;
        setup_->network_type = c.network_type;
        // Only the last case closes early: it announces 4096 bytes and sends 20, so the client is
        // still reading when the close arrives. In the other cases a close here could hide the
        // refusal being tested.
        setup_->close_after_common = c.expected == 2;
        setup_->close_after_config = true;
        connect();
        EXPECT_EQ(get_vpn_config(data()), c.expected) << c.name;
        TearDown();
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
    }
}

TEST_F(TunnelOpen, JsonPayloadAboveTheLimitIsRefusedUnread) {
    tunnel_config_set_max_json_len(1024);
    setup_->common_payload = R"({"netpool_flag":256})";
    // The announced length is over the limit of 1024 while the text sent is only 20 bytes. The
    // code 8 therefore comes from the header alone, since a client that tried to read the payload
    // would wait for bytes that aren't sent.
    setup_->common_length = 4096;
    setup_->close_after_config = true;
    connect();
    EXPECT_EQ(get_vpn_config(data()), 8);
    // The limit is process-wide, so it is put back to 16 MiB for later tests. The check above is
    // an EXPECT so that this line runs even when it fails.
    tunnel_config_set_max_json_len(16u << 20);
}

TEST_F(TunnelOpen, LegacyFormAboveTheLimitEndsTheOpenWithNothingKept) {
    test_gateway::legacy_common_config common;
    common.keepalive_interval = 7;
    std::string record = test_gateway::legacy_common_bytes(common);
    // A host map of 16 MiB announced, and the record alone sent.
    wire_writer(record.data() + 40, 4).u32_le(16u << 20);
    // Since json_config is still 0 here, a 200 selects the legacy form.
    setup_->open_reply = "HTTP/1.1 200 OK";
    setup_->common_payload = record;
    // A client that went on to read the announced host map would meet this close, and the result
    // would not be the 8 of a refused size.
    setup_->close_after_common = true;
    connect();
    EXPECT_EQ(get_vpn_config(data()), 8);
    // The record that arrived holds an interval of 7, so a 0 here shows that the part already
    // received was dropped and not left behind half filled.
    EXPECT_EQ(data()->config.keepalive_interval, 0u);
    EXPECT_EQ(data()->config.netpool_flag, 0u);
}

TEST_F(TunnelOpen, LegacyExchangeReadsEverySection) {
    test_gateway::legacy_common_config common;
    common.keepalive_interval = 7;
    common.hostmap = {{test_gateway::ipv4_net("10.1.1.1"), "wiki"}, {0, "self"}};
    common.launch_cmds = {"up.sh"};
    common.allow_speed_tunnel = 1;
    test_gateway::legacy_network_config net;
    net.virtual_ip_net = test_gateway::ipv4_net("10.9.0.5");
    net.netmask_net = test_gateway::ipv4_net("255.255.255.0");
    net.include = {{test_gateway::ipv4_net("10.2.3.4"), test_gateway::ipv4_net("255.255.0.0"), 1}};
    net.dns = {test_gateway::ipv4_net("10.0.0.53")};
    // More WINS servers than the client keeps: drained, so the search domain
    // behind them is still read from the right place.
    net.wins.assign(65, test_gateway::ipv4_net("10.0.0.99"));
    net.search_domain = "corp.test";
    setup_->open_reply = "HTTP/1.1 200 OK";
    setup_->common_payload = test_gateway::legacy_common_bytes(common);
    setup_->network_payload = test_gateway::legacy_network_bytes(net);
    // L sizes nothing in the legacy form.
    setup_->common_length = 0x7FFFFFFF;
    setup_->close_after_config = true;
    connect();
    ASSERT_EQ(get_vpn_config(data()), 0);
    const l3vpn_config& cfg = data()->config;
    EXPECT_EQ(data()->sess.json_config, 0u);
    EXPECT_EQ(cfg.keepalive_interval, 7u);
    ASSERT_EQ(cfg.hostmap.v4_count, 2u);
    EXPECT_EQ(dotted(cfg.hostmap.v4[1]->ip), "127.0.0.1");
    EXPECT_EQ(cfg.launch_cmd.count, 1u);
    EXPECT_EQ(dotted(cfg.virtual_ip), "10.9.0.5");
    EXPECT_EQ(dotted(cfg.gateway), "10.9.0.1");
    ASSERT_EQ(cfg.include_networks.v4_count, 1u);
    EXPECT_EQ(dotted(cfg.include_networks.v4[0].net), "10.2.0.0");
    EXPECT_EQ(dns_texts(cfg), std::vector<std::string>{"10.0.0.53"});
    ASSERT_NE(cfg.search_domains, nullptr);
    EXPECT_STREQ(cfg.search_domains, "corp.test");
}

TEST_F(TunnelOpen, CustomDnsReplacesTheGatewaysServersOnEveryExchange) {
    // Empty pieces between semicolons are skipped without using a slot, but a piece that isn't an
    // address does take one and reads as 255.255.255.255.
    struct dns_case {
        const char* name;
        std::string custom;
        std::vector<std::string> expected;
    } cases[] = {
        {"two servers", "10.0.0.1;10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
        {"empty pieces and a bad one", ";10.0.0.1;;nonsense;", {"10.0.0.1", "255.255.255.255"}},
        {"twenty pieces keep sixteen", "", {}},
    };
    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += "10.0.1." + std::to_string(i) + ";";
    cases[2].custom = twenty;
    for (int i = 1; i <= 16; ++i) cases[2].expected.push_back("10.0.1." + std::to_string(i));

    // The gateway's own server is in none of the expected lists, so a custom list that was merely
    // added to it would fail.
    setup_->network_payload = R"({"dns_servers":[{"ipv4":[)" + std::to_string(json_addr("10.0.0.53")) + "]}]}";
    setup_->close_after_config = true;
    connect();
    for (const auto& c : cases) {
        snprintf(data()->sess.custom_dns, sizeof data()->sess.custom_dns, "%s", c.custom.c_str());
        // The first exchange and one after a reconnect, from an empty record.
        for (int round = 0; round < 2; ++round) {
            // The gateway closes after each configuration, so a new connection is needed for every
            // round. The custom list stays in the session throughout, which shows that it is
            // applied again each time.
            reconnect();
            l3vpn_config_free(&data()->config);
            ASSERT_EQ(get_vpn_config(data()), 0) << c.name;
            EXPECT_EQ(dns_texts(data()->config), c.expected) << c.name << " round " << round;
        }
    }
}

TEST_F(TunnelOpen, HostMapEntriesNameNetpoolDnsServers) {
    setup_->common_payload =
        R"({"netpool_flag":256,"hostmap":{"ipv4":[{"hostname":"10.0.0.53","ip":)" +
        std::to_string(json_addr("0.0.0.7")) + R"(},{"hostname":"*.corp","ip":)" +
        std::to_string(json_addr("0.0.0.7")) + R"(},{"hostname":"intranet","ip":)" +
        std::to_string(json_addr("10.1.1.1")) + "}]}}";
    setup_->network_payload = R"({"dns_servers":[{"ipv4":[)" + std::to_string(json_addr("10.9.9.9")) +
                              "," + std::to_string(json_addr("10.9.9.8")) + "]}]}";
    setup_->close_after_config = true;
    connect();
    ASSERT_EQ(get_vpn_config(data()), 0);
    EXPECT_EQ(dns_texts(data()->config), std::vector<std::string>{"10.0.0.53"});
}

// ---- The 48-byte network request, in a namespace of known interfaces --------

int run(std::vector<std::string> argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        // execvp finds the end of the arguments by this null pointer.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if the exec failed. _exit leaves without running the parent's exit handlers
        // or flushing its copied output buffers, and 127 tells the caller that the program could
        // not be run.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and yields -1, so it can't pass for a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string mac_bytes(const std::string& ifname) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname.c_str());
    // The socket sends nothing; it is only a handle for the ioctl. It looks up the name in the
    // calling thread's current namespace, so this works for tvxn0 only after the switch back to
    // the client's. If the lookup fails, the zeroed ifreq gives six zero bytes.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    return std::string(ifr.ifr_hwaddr.sa_data, 6);
}

// The client in a namespace with two Ethernet interfaces of known addresses;
// the gateway, in a second namespace, behind the first of them.
class NetworkRequest : public TunnelOpen {
protected:
    // Set in the constructor because the base SetUp already puts this address into the
    // certificate, and start_gateway then binds to it.
    NetworkRequest() { bind_addr_ = "10.77.2.2"; }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "network namespaces are not available here";
        // unshare moves only the calling thread, hence thread-self. The open descriptor keeps the
        // first namespace reachable once the next unshare has left it, and is the way back later.
        int client_ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(client_ns, 0);
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        ASSERT_TRUE(test_gateway::netdev_set_up("lo"));
        // The ip command is another process and can't use the descriptor's number, which is closed
        // on exec anyway. The path through this process's /proc entry still names the namespace
        // from there.
        std::string client_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(client_ns);
        for (const auto& [inner, outer, addr] :
             {std::tuple{"tvxn0", "tvxn1", "10.77.2.2"}, std::tuple{"tvxn2", "tvxn3", "10.77.3.2"}}) {
            // Both ends are created in the gateway's namespace. The outer one stays with its
            // address, and the inner one is moved to the client.
            ASSERT_EQ(run({"ip", "link", "add", outer, "type", "veth", "peer", "name", inner}), 0);
            ASSERT_TRUE(test_gateway::netdev_set_ipv4(outer, test_gateway::ipv4_net(addr),
                                                      test_gateway::ipv4_net("255.255.255.0")));
            ASSERT_TRUE(test_gateway::netdev_set_up(outer));
            ASSERT_EQ(run({"ip", "link", "set", inner, "netns", client_path}), 0);
        }
        TunnelOpen::SetUp();
        setup_->close_after_config = true;
        start_gateway();
        // Back in the client's namespace; the gateway's threads stay in theirs.
        ASSERT_EQ(setns(client_ns, CLONE_NEWNET), 0);
        close(client_ns);
        ASSERT_TRUE(test_gateway::netdev_set_up("lo"));
        for (const auto& [inner, addr] : {std::pair{"tvxn0", "10.77.2.1"}, std::pair{"tvxn2", "10.77.3.1"}}) {
            // The inner ends get their addresses only now, because moving an interface to another
            // namespace drops the ones it had.
            ASSERT_TRUE(test_gateway::netdev_set_ipv4(inner, test_gateway::ipv4_net(addr),
                                                      test_gateway::ipv4_net("255.255.255.0")));
            ASSERT_TRUE(test_gateway::netdev_set_up(inner));
        }
        // The connect comes last, since it needs tvxn0 up with its address to reach 10.77.2.2.
        connect_session();
    }

    // Builds the expected 48 bytes: the type at 0, two address slots at 20 and 24 in network
    // order, and the six MAC bytes at 40. Bytes not set here stay zero and are compared too, so an
    // extra address in the request would fail. The MAC is that of tvxn0, the interface on the
    // gateway's subnet.
    std::string request(uint32_t first, uint32_t second, uint8_t type = 'T') {
        std::string r(48, '\0');
        r[0] = static_cast<char>(type);
        r[12] = 32;
        memcpy(r.data() + 20, &first, 4);
        memcpy(r.data() + 24, &second, 4);
        std::string mac = mac_bytes("tvxn0");
        memcpy(r.data() + 40, mac.data(), 6);
        return r;
    }
};

TEST_F(NetworkRequest, ListsTheLocalAddressesAndTheMacOfTheSessionsInterface) {
    ASSERT_EQ(get_vpn_config(data()), 0);
    auto seen = setup_->seen();
    ASSERT_EQ(seen.network_requests.size(), 1u);
    EXPECT_EQ(seen.network_requests[0],
              request(test_gateway::ipv4_net("10.77.2.1"), test_gateway::ipv4_net("10.77.3.1")));
}

TEST_F(NetworkRequest, SkipsThePreviousVirtualAddressAndMarksWireGuard) {
    // The old virtual address is set to the real one of tvxn2, so leaving it out is visible: the
    // test above expects this same address in the second slot.
    data()->config.virtual_ip = test_gateway::ipv4_net("10.77.3.1");
    data()->ipsec_enable = 1;
    // Starting from 2 shows that the open itself sets the value to 1. With ipsec_enable on, the
    // request type also changes from 'T' to ']'.
    g_wg_running = 2;
    ASSERT_EQ(get_vpn_config(data()), 0);
    EXPECT_EQ(g_wg_running, 1);
    auto seen = setup_->seen();
    ASSERT_EQ(seen.network_requests.size(), 1u);
    // One address left: the WireGuard mark stays in the second slot.
    EXPECT_EQ(seen.network_requests[0], request(test_gateway::ipv4_net("10.77.2.1"), 1, ']'));
}

}  // namespace
