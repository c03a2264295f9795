// The legacy binary configuration over bytes in hand: each section of the
// common and the network record, the edge cases of their lengths, and the
// limits that keep a gateway's numbers from sizing the client's memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "test_gateway/l3_tunnel.h"
#include "tunnel_fixture.h"
#include "tunnel_config_internal.h"
#include "test_gateway/netdev.h"
#include "vpn_globals.h"
#include "vpn_tunnel_config.h"
#include "vpn_tunnel_open.h"
#include "wire_io.h"
#include "log_capture.h"

namespace {

using tunnel_test::dotted;
using test_gateway::ipv4_net;
using test_gateway::legacy_common_config;
using test_gateway::legacy_network_config;

// Feeds hand-built binary records to the legacy configuration readers and checks the return codes,
// the fields left in the global g_l3vpn_data.config, and how much input was consumed. Some tests
// parse a whole common or network record; others call one section reader on a
// memory_config_source. Test-gateway helpers build well-formed records, and the functions here
// patch their lengths or counts so that the announcement and the body disagree. Patched header
// fields are little-endian, while lengths inside the sections are big-endian. The sections follow
// one another without markers, so several tests read a later section to prove that an earlier one
// was consumed exactly.
std::string be32(uint32_t v) {
    uint8_t b[4];
    // The most significant byte goes first: 256 becomes 00 00 01 00.
    wire_writer(b, 4).u32_be(v);
    return std::string(reinterpret_cast<char*>(b), 4);
}

// The 56-byte record with the given section lengths, then `sections`.
std::string common_with(uint32_t hostmap_len, uint32_t launch_len, uint32_t disconnect_len,
                        const std::string& sections, uint32_t netpool = 0x100) {
    legacy_common_config c;
    c.netpool_flag = netpool;
    // Cutting at 56 leaves the fixed head alone, so that the caller's bytes are the whole of what
    // follows it.
    std::string rec = test_gateway::legacy_common_bytes(c).substr(0, 56);
    // Bytes 40 to 51 of the head hold the three section lengths, four bytes each, in the order in
    // which the sections follow.
    wire_writer w(rec.data() + 40, 12);
    w.u32_le(hostmap_len).u32_le(launch_len).u32_le(disconnect_len);
    // The lengths are not compared with the size of the sections, which lets a caller announce
    // more or less than it sends.
    return rec + sections;
}

class LegacyConfig : public ::testing::Test {
protected:
    void SetUp() override {
        // The loops below call SetUp for each row as well. The memset drops pointers without
        // freeing them, so a row has to end with TearDown before the next one starts.
        memset(&g_l3vpn_data, 0, sizeof g_l3vpn_data);
        // This is the address that a host-map entry with address 0 is expected to resolve to.
        g_l3vpn_data.sess.server_addr.sin_addr.s_addr = ipv4_net("192.0.2.1");
    }
    void TearDown() override { l3vpn_config_free(&g_l3vpn_data.config); }
    l3vpn_data* data() { return &g_l3vpn_data; }
    const l3vpn_config& cfg() { return g_l3vpn_data.config; }
};

TEST_F(LegacyConfig, CommonSections) {
    struct common_case {
        const char* name;
        // A function rather than a finished text, so a row's record is built when the loop reaches
        // it.
        std::function<std::string()> bytes;
        int expected;
        std::function<void(const l3vpn_config&)> check;
    } cases[] = {
        {"two host-map entries in 29 bytes",
         [] {
             legacy_common_config c;
             c.hostmap = {{ipv4_net("10.1.1.1"), "wiki"}, {ipv4_net("0.0.0.7"), "10.0.0.53"}};
             return test_gateway::legacy_common_bytes(c);
         },
         0,
         [](const l3vpn_config& c) {
             ASSERT_EQ(c.hostmap.v4_count, 2u);
             EXPECT_STREQ(c.hostmap.v4[0]->name, "wiki");
             EXPECT_EQ(dotted(c.hostmap.v4[0]->ip), "10.1.1.1");
             EXPECT_STREQ(c.hostmap.v4[1]->name, "10.0.0.53");
             EXPECT_EQ(c.hostmap.v6_count, 0u);
         }},
        {"address 0 maps to the gateway",
         [] {
             legacy_common_config c;
             // The whole address has to be 0 for the gateway's own to take its place.
             c.hostmap = {{0, "self.corp"}};
             return test_gateway::legacy_common_bytes(c);
         },
         0, [](const l3vpn_config& c) { EXPECT_EQ(dotted(c.hostmap.v4[0]->ip), "192.0.2.1"); }},
        {"40 host-map entries grow the array",
         [] {
             legacy_common_config c;
             for (int i = 0; i < 40; ++i) c.hostmap.push_back({ipv4_net("10.0.0.1"), "h" + std::to_string(i)});
             return test_gateway::legacy_common_bytes(c);
         },
         0,
         [](const l3vpn_config& c) {
             ASSERT_EQ(c.hostmap.v4_count, 40u);
             // The last entry still has its own name, so growing the array neither lost nor
             // reordered entries.
             EXPECT_STREQ(c.hostmap.v4[39]->name, "h39");
         }},
        {"20 launch commands keep 15 and consume all",
         [] {
             legacy_common_config c;
             for (int i = 0; i < 20; ++i) c.launch_cmds.push_back("cmd" + std::to_string(i));
             c.disconnect_cmds = {"down"};
             return test_gateway::legacy_common_bytes(c);
         },
         0,
         [](const l3vpn_config& c) {
             // cmd0 to cmd14 are kept, and the slot behind them is null, which ends the list for a
             // reader that does not use the count.
             ASSERT_EQ(c.launch_cmd.count, 15u);
             EXPECT_STREQ(c.launch_cmd.cmds[14], "cmd14");
             EXPECT_EQ(c.launch_cmd.cmds[15], nullptr);
             // The disconnect section begins where the launch section ends. "down" can be read
             // from its start because the five commands that were not kept were consumed too.
             ASSERT_EQ(c.disconnect_cmd.count, 1u);
             EXPECT_STREQ(c.disconnect_cmd.cmds[0], "down");
         }},
        {"keepalive and speed-tunnel bytes",
         [] {
             legacy_common_config c;
             c.keepalive_interval = 45;
             c.allow_speed_tunnel = 1;
             c.speed_tunnel_encryption = 1;
             return test_gateway::legacy_common_bytes(c);
         },
         0,
         [](const l3vpn_config& c) {
             EXPECT_EQ(c.keepalive_interval, 45u);
             EXPECT_EQ(c.allow_speed_tunnel, 1);
             EXPECT_EQ(c.speed_tunnel_encryption, 1);
             EXPECT_EQ(c.netpool_flag, 0x100u);
         }},
        {"layer 3 not enabled", [] { return common_with(0, 0, 0, "", 0x1); }, 40,
         [](const l3vpn_config& c) { EXPECT_EQ(c.netpool_flag, 0u); }},
        {"a short record", [] { return common_with(0, 0, 0, "").substr(0, 55); }, 2,
         [](const l3vpn_config&) {}},
        {"a host name over 255 bytes",
         [] { return common_with(8 + 256, 0, 0, std::string(4, '\1') + be32(256) + std::string(256, 'a')); },
         0, [](const l3vpn_config& c) { EXPECT_EQ(c.hostmap.v4_count, 0u); }},
        {"a host-map entry past its section end",
         [] { return common_with(12, 0, 0, std::string(4, '\1') + be32(9) + "abcdefghi"); }, 0,
         [](const l3vpn_config& c) { EXPECT_EQ(c.hostmap.v4_count, 0u); }},
        {"a command length that wraps",
         [] { return common_with(0, 8, 0, be32(0xFFFFFFFF) + "abcd"); }, 0,
         [](const l3vpn_config& c) { EXPECT_EQ(c.launch_cmd.count, 0u); }},
    };
    // The rows with a broken host-map entry or command expect 0: a failed section leaves its list
    // empty but does not fail the form. A head cut to 55 of its 56 bytes does, with 2, and a
    // netpool flag of 0x1 gives 40.
    for (const auto& c : cases) {
        SetUp();
        EXPECT_EQ(legacy_common_from_bytes(data(), c.bytes()), c.expected) << c.name;
        c.check(cfg());
        TearDown();
    }
}

// A source that says the session is being stopped after its first read.
class stopping_source : public config_source {
public:
    explicit stopping_source(std::string_view bytes) : inner_(bytes) {}
    int readn(void* buf, size_t n) override {
        // The read is counted before it is made, so even a failed one raises the stop.
        reads_++;
        return inner_.readn(buf, n);
    }
    // False until the first read, so a reader gets into its section before it learns of the stop.
    bool stopping() override { return reads_ > 0; }

private:
    memory_config_source inner_;
    int reads_ = 0;
};

TEST_F(LegacyConfig, ReadersReportTheirLimits) {
    using reader = std::function<int(l3vpn_data*, config_source&)>;
    std::string host = std::string(4, '\1') + be32(4) + "wiki";
    // What follows a section: a reader that failed must leave exactly this.
    const std::string next = "next";
    // One byte over the limit for a text, the smallest size that has to be refused.
    std::string long_text(kLegacyTextMax + 1, 't');
    // Success is not a single value: several readers return the count of their last read, such as
    // 4 for the name "wiki" or 12 for three DNS servers, while the search domain returns 0. On
    // failure, 2 stands for data that ends too early or an entry that does not fit its section,
    // and 23 for a size over a limit.
    struct reader_case {
        const char* name;
        reader read;
        std::string bytes;
        int expected;
        // Worked example: with a section of 10 bytes, the 8-byte head is read and 2 bytes remain.
        // The name needs 4, so those 2 are drained, and the other 2 of "wiki" plus the 4 of "next"
        // stay unread. Where the input itself is too short for a read, as with 6 bytes of a head,
        // the bytes stay in the source.
        size_t left;  // bytes the reader must leave unread
    } cases[] = {
        {"host map: the last read's count", [](auto* d, auto& s) { return read_legacy_hostmap(d, s, 12); },
         host, 4, 0},
        {"host map: a name over 255 drains the section",
         [](auto* d, auto& s) { return read_legacy_hostmap(d, s, 264); },
         std::string(4, '\1') + be32(256) + std::string(256, 'a') + next, 23, 4},
        {"host map: a name past the section end drains it",
         [](auto* d, auto& s) { return read_legacy_hostmap(d, s, 10); }, host + next, 2, 2 + 4},
        {"host map: a head past the section end drains it",
         [](auto* d, auto& s) { return read_legacy_hostmap(d, s, 4); }, host + next, 2, 8 + 4},
        {"host map: a short head", [](auto* d, auto& s) { return read_legacy_hostmap(d, s, 12); },
         host.substr(0, 6), 2, 6},
        {"commands: a length that wraps drains the section",
         [](auto* d, auto& s) { return read_legacy_commands(d, s, 8, 1); }, be32(0xFFFFFFFF) + "abcd" + next,
         2, 4},
        {"commands: a length field past the section end drains it",
         [](auto* d, auto& s) { return read_legacy_commands(d, s, 2, 1); }, be32(2) + "ab" + next, 2, 4 + 4},
        {"commands: a command over 64 KiB drains the section",
         [](auto* d, auto& s) { return read_legacy_commands(d, s, 4 + kLegacyTextMax + 1 + 6, 1); },
         be32(kLegacyTextMax + 1) + long_text + be32(2) + "ok" + next, 23, 4},
        {"commands: 4 GiB announced allocate nothing",
         [](auto* d, auto& s) { return read_legacy_commands(d, s, 0xFFFFFFFF, 0); }, be32(0xFFFFFFF0) + "abcd",
         23, 4},
        {"commands: an empty section", [](auto* d, auto& s) { return read_legacy_commands(d, s, 0, 0); },
         "", 0, 0},
        {"networks: fewer records than announced",
         [](auto* d, auto& s) { return read_legacy_networks(d, s, 3, 1); }, std::string(560, '\0'), 2, 0},
        {"inside proxy: a text over the limit is drained with its terminator",
         [](auto* d, auto& s) { return read_legacy_inside_proxy(d, s, 1); },
         be32(1) + be32(kLegacyTextMax + 1) + long_text + '\0' + next, 23, 4},
        {"inside proxy: the limit itself", [](auto* d, auto& s) { return read_legacy_inside_proxy(d, s, 1); },
         be32(1) + be32(kLegacyTextMax) + long_text + next, static_cast<int>(kLegacyTextMax) + 1, 4},
        {"DNS: the last read's count", [](auto* d, auto& s) { return read_legacy_dns(d, s, 3); },
         std::string(12, '\x0a'), 12, 0},
        {"WINS: 64 fit", [](auto* d, auto& s) { return read_legacy_wins(d, s, 64); }, std::string(256, '\1'),
         256, 0},
        {"WINS: 65 are drained", [](auto* d, auto& s) { return read_legacy_wins(d, s, 65); },
         std::string(260, '\1') + next, 23, 4},
        {"search domain: over the limit is drained",
         [](auto* d, auto& s) { return read_legacy_search_domain(d, s, kLegacyTextMax + 1); }, long_text + next,
         23, 4},
        {"search domain: read", [](auto* d, auto& s) { return read_legacy_search_domain(d, s, 3); }, "abc",
         0, 0},
    };
    for (const auto& c : cases) {
        SetUp();
        memory_config_source src(c.bytes);
        // The proxy row at the limit expects the limit plus 1, because the terminator is read
        // along with the text. The commands row with length 0xFFFFFFFF guards the sum: adding the
        // 4-byte length field in 32 bits would give 3, which seems to fit a section of 8.
        EXPECT_EQ(c.read(data(), src), c.expected) << c.name;
        // One byte more than should be left, so that the probe for surplus input has somewhere to
        // write.
        std::string rest(c.left + 1, '\0');
        // This fails if the reader consumed too much, and the next check fails if it consumed too
        // little. Together they pin the position exactly.
        EXPECT_EQ(src.readn(rest.data(), c.left), static_cast<int>(c.left)) << c.name;
        EXPECT_EQ(src.readn(rest.data(), 1), -1) << c.name << ": more left than expected";
        TearDown();
    }
    // The source holds a complete entry, so the 41 comes from the stop and not from missing data.
    stopping_source stop(host);
    EXPECT_EQ(read_legacy_hostmap(data(), stop, 12), 41);
    // The stop is recorded in the session as well as returned.
    EXPECT_EQ(data()->sess.error, 41);
}

TEST_F(LegacyConfig, NetworkSections) {
    struct network_case {
        const char* name;
        std::function<legacy_network_config()> config;
        std::function<void(const l3vpn_config&)> check;
    } cases[] = {
        {"fixed fields",
         [] {
             legacy_network_config n;
             // Resource flags of 3 lead to a full tunnel even though no include record is sent.
             n.resource_flags = 3;
             n.virtual_ip_net = ipv4_net("10.1.2.3");
             n.netmask_net = ipv4_net("255.255.255.0");
             return n;
         },
         [](const l3vpn_config& c) {
             EXPECT_EQ(c.resource_group_flag, 3u);
             EXPECT_EQ(c.full_tunnel, 1);
             EXPECT_EQ(dotted(c.virtual_ip), "10.1.2.3");
             EXPECT_EQ(dotted(c.netmask), "255.255.255.0");
             EXPECT_EQ(dotted(c.gateway), "10.1.2.1");
             EXPECT_EQ(c.pppoe, 0);
             // The legacy form fills none of the JSON-only fields.
             EXPECT_EQ(c.client_ipv6[0], '\0');
             EXPECT_EQ(c.cur_acsmode[0], '\0');
             EXPECT_EQ(c.network_detect_servers.v4, nullptr);
         }},
        {"a record of type 2 is consumed and skipped; 0/0 is a full tunnel",
         [] {
             legacy_network_config n;
             // Three records go in: one of type 2, one of 0/0 and one whose address has host bits
             // set. The 0/0 record asks for all traffic and so turns the full tunnel on.
             n.include = {{ipv4_net("10.5.5.5"), ipv4_net("255.255.255.0"), 2},
                          {0, 0, 1},
                          {ipv4_net("10.1.2.3"), ipv4_net("255.255.0.0"), 0}};
             n.exclude = {{ipv4_net("10.9.0.0"), ipv4_net("255.255.0.0"), 0}};
             return n;
         },
         [](const l3vpn_config& c) {
             ASSERT_EQ(c.include_networks.v4_count, 2u);
             EXPECT_EQ(c.full_tunnel, 1);
             EXPECT_EQ(dotted(c.include_networks.v4[1].net), "10.1.0.0");
             EXPECT_EQ(c.include_networks.v4[1].domain[0], '\0');
             ASSERT_EQ(c.exclude_networks.v4_count, 1u);
             EXPECT_EQ(dotted(c.exclude_networks.v4[0].mask), "255.255.0.0");
         }},
        {"loopback DNS servers are dropped",
         [] {
             legacy_network_config n;
             n.dns = {ipv4_net("127.0.0.1"), ipv4_net("10.0.0.53"), ipv4_net("10.0.0.54")};
             return n;
         },
         [](const l3vpn_config& c) {
             // The servers behind the dropped one move up, so there is no gap at index 0, and the
             // slot after the last stays 0.
             ASSERT_EQ(c.dns_servers.v4_count, 2u);
             EXPECT_EQ(dotted(c.dns_servers.v4[0]), "10.0.0.53");
             EXPECT_EQ(dotted(c.dns_servers.v4[1]), "10.0.0.54");
             EXPECT_EQ(c.dns_servers.v4[2], 0u);
         }},
        {"over 100 DNS servers keep 100 and drain the rest",
         [] {
             legacy_network_config n;
             for (int i = 0; i < 150; ++i) n.dns.push_back(ipv4_net("10.0.1.1") + (static_cast<uint32_t>(i) << 24));
             n.search_domain = "after.dns";
             return n;
         },
         [](const l3vpn_config& c) {
             // The search domain lies behind the servers, so its text comes out right only if the
             // 50 servers over the limit were read as well.
             EXPECT_EQ(c.dns_servers.v4_count, 100u);
             ASSERT_NE(c.search_domains, nullptr);
             EXPECT_STREQ(c.search_domains, "after.dns");
         }},
        {"65 WINS servers are drained",
         [] {
             legacy_network_config n;
             // One more than the 64 that fit. The reader reports this as a failure, yet the form
             // goes on and reads the search domain.
             n.wins.assign(65, ipv4_net("10.0.0.9"));
             n.search_domain = "after.wins";
             return n;
         },
         [](const l3vpn_config& c) {
             ASSERT_NE(c.search_domains, nullptr);
             EXPECT_STREQ(c.search_domains, "after.wins");
         }},
        {"the inside proxy text is terminated",
         [] {
             legacy_network_config n;
             n.has_proxy = true;
             n.proxy_type = 2;
             n.proxy_text = "http://proxy.corp:8080";
             n.search_domain = "x";
             return n;
         },
         [](const l3vpn_config& c) {
             EXPECT_EQ(c.inside_proxy_type, 2u);
             ASSERT_NE(c.inside_proxy, nullptr);
             // The comparison needs a terminator right after the text. The search domain "x" then
             // shows that the terminator in the stream was consumed too and did not become part of
             // the next section.
             EXPECT_STREQ(c.inside_proxy, "http://proxy.corp:8080");
             EXPECT_STREQ(c.search_domains, "x");
         }},
        {"an empty search domain leaves the text alone", [] { return legacy_network_config{}; },
         [](const l3vpn_config& c) { EXPECT_STREQ(c.search_domains, "kept"); }},
    };
    for (const auto& c : cases) {
        SetUp();
        // Set before the parse so that a row without a search domain can show the old text
        // untouched. It is a heap copy because TearDown hands the config to l3vpn_config_free.
        data()->config.search_domains = strdup("kept");
        EXPECT_EQ(legacy_network_from_bytes(data(), test_gateway::legacy_network_bytes(c.config())), 0)
            << c.name;
        SCOPED_TRACE(c.name);
        c.check(cfg());
        TearDown();
    }
}

TEST_F(LegacyConfig, AnnouncedCountsSizeNothingUpFront) {
    legacy_network_config n;
    n.include = {{ipv4_net("10.1.0.0"), ipv4_net("255.255.0.0"), 0},
                 {ipv4_net("10.2.0.0"), ipv4_net("255.255.0.0"), 0}};
    std::string bytes = test_gateway::legacy_network_bytes(n);
    // Fifty thousand records announced (14 MB, within the payload limit), two sent.
    wire_writer(bytes.data() + 4, 4).u32_le(50000);
    // Running out of data inside the section does not fail the form, and the two records that did
    // arrive are kept.
    EXPECT_EQ(legacy_network_from_bytes(data(), bytes), 0);
    EXPECT_EQ(cfg().include_networks.v4_count, 2u);

    // The second half needs an empty config, and the records kept above have to be freed before
    // SetUp clears their pointer.
    TearDown();
    SetUp();
    legacy_network_config big;
    big.search_domain = "x";
    bytes = test_gateway::legacy_network_bytes(big);
    // Offset 32 holds the length of the search domain. It announces one byte over the text limit
    // while a single byte is sent, so the text is refused by its length and the field stays null.
    wire_writer(bytes.data() + 32, 4).u32_le(kLegacyTextMax + 1);
    EXPECT_EQ(legacy_network_from_bytes(data(), bytes), 0);
    EXPECT_EQ(cfg().search_domains, nullptr);
}

// The network record of `n` with the count or length at `offset` patched.
std::string network_announcing(const legacy_network_config& n, size_t offset, uint32_t value) {
    std::string bytes = test_gateway::legacy_network_bytes(n);
    // The tests use offset 4 for the include count, 24 for the DNS count and 32 for the
    // search-domain length. The body stays as it was, so it no longer matches the announcement.
    wire_writer(bytes.data() + offset, 4).u32_le(value);
    return bytes;
}

std::string host_entry(uint32_t ip_net, const std::string& name, uint32_t announced_len) {
    // The address is already in network order, so its bytes are copied as they lie in memory,
    // without a conversion.
    std::string ip(reinterpret_cast<const char*>(&ip_net), 4);
    // The announced length is separate from the name so that a test can claim 40 bytes and send 4.
    return ip + be32(announced_len) + name;
}

// Here the length is always the true one: "up.sh" gives 00 00 00 05 and five characters, 9 bytes
// in all.
std::string command_entry(const std::string& text) { return be32(static_cast<uint32_t>(text.size())) + text; }

// A common record with `hostmap` as its host-map section and one launch
// command, "up.sh", behind it.
std::string hostmap_then_up_sh(const std::string& hostmap) {
    std::string launch = command_entry("up.sh");
    // Both section lengths are true. Damage can therefore sit inside a host-map entry while the
    // start of the launch section stays well defined.
    return common_with(static_cast<uint32_t>(hostmap.size()), static_cast<uint32_t>(launch.size()), 0,
                       hostmap + launch);
}

void no_hosts_and_up_sh(const l3vpn_config& c) {
    // The count is 0 even when a good entry follows the bad one, because the rest of a failed
    // section is drained and not searched for further entries.
    EXPECT_EQ(c.hostmap.v4_count, 0u);
    ASSERT_EQ(c.launch_cmd.count, 1u);
    EXPECT_STREQ(c.launch_cmd.cmds[0], "up.sh");
}

// Gateways that announce more than the client takes, or whose entry fails
// inside a section: the form is refused with nothing kept, or the failed
// section is read to its end so the next one is read from its own start.
TEST_F(LegacyConfig, HostileFormsAreRefusedOrReadToTheirEnd) {
    // The limit covers the 56-byte head and the sections together. Sections of limit - 56 bytes
    // are just accepted, and one byte more gives 8.
    const uint32_t limit = static_cast<uint32_t>(tunnel_config_max_json_len());
    legacy_network_config vip;
    // A nonzero address in the record gives the refused forms something to show: if virtual_ip is
    // still 0, nothing was stored before the refusal.
    vip.virtual_ip_net = ipv4_net("10.9.0.5");
    struct hostile_case {
        const char* name;
        bool network;
        std::function<std::string()> bytes;
        int expected;
        std::function<void(const l3vpn_config&)> check;
    } cases[] = {
        {"common: one byte over the limit", false, [=] { return common_with(limit - 56 + 1, 0, 0, ""); }, 8,
         [](const l3vpn_config& c) {
             // The size is checked before any field is written, so the flag stays 0 and the
             // interval keeps the 99 that the loop put there.
             EXPECT_EQ(c.netpool_flag, 0u);
             EXPECT_EQ(c.keepalive_interval, 99u);
             EXPECT_EQ(c.hostmap.v4, nullptr);
         }},
        {"common: the limit itself is read", false, [=] { return common_with(limit - 56, 0, 0, ""); }, 0,
         [](const l3vpn_config& c) {
             // The announced sections never arrive, but the head is valid, so its fields are kept
             // and the form returns 0 with an empty host map.
             EXPECT_EQ(c.netpool_flag, 0x100u);
             EXPECT_EQ(c.hostmap.v4_count, 0u);
         }},
        {"common: 4 GiB of launch commands", false, [] { return common_with(0, 0xFFFFFFFF, 0, ""); }, 8,
         [](const l3vpn_config& c) { EXPECT_EQ(c.launch_cmd.cmds, nullptr); }},
        {"common: lengths whose sum wraps 32 bits", false,
         [] { return common_with(0x80000000, 0x80000000, 0x10, ""); }, 8,
         [](const l3vpn_config& c) { EXPECT_EQ(c.netpool_flag, 0u); }},
        {"network: four thousand million include records", true,
         [=] { return network_announcing(vip, 4, 0xFFFFFFFF); }, 8,
         [](const l3vpn_config& c) {
             // The sizes have to be added up in more than 32 bits. In the DNS row below,
             // 0x40000001 servers of 4 bytes would wrap to 4, and in the common row above, the
             // three lengths would wrap to 16; both would pass as small.
             EXPECT_EQ(c.virtual_ip, 0u);
             EXPECT_EQ(c.include_networks.v4, nullptr);
         }},
        {"network: DNS servers whose size wraps 32 bits", true,
         [=] { return network_announcing(vip, 24, 0x40000001); }, 8,
         [](const l3vpn_config& c) { EXPECT_EQ(c.virtual_ip, 0u); }},
        {"network: a search domain over the limit", true, [=] { return network_announcing(vip, 32, limit); }, 8,
         [](const l3vpn_config& c) { EXPECT_EQ(c.virtual_ip, 0u); }},
        {"a host name over 255: the commands are read from their own start", false,
         [] {
             // A name of 256 bytes is one over the limit. The valid "wiki" entry behind it has to
             // be drained along with it for the launch command to be found.
             return hostmap_then_up_sh(host_entry(ipv4_net("10.1.1.1"), std::string(256, 'h'), 256) +
                                       host_entry(ipv4_net("10.1.1.2"), "wiki", 4));
         },
         0, no_hosts_and_up_sh},
        {"a host name past its section: the commands are read from their own start", false,
         [] { return hostmap_then_up_sh(host_entry(ipv4_net("10.1.1.1"), "wiki", 40)); }, 0,
         no_hosts_and_up_sh},
        {"a launch command over 64 KiB: the disconnect commands are read from their own start", false,
         [] {
             // The short command "x" follows the oversized one in the same section, so it is
             // dropped as well and the launch count stays 0.
             std::string launch = command_entry(std::string(kLegacyTextMax + 1, 'c')) + command_entry("x");
             std::string disconnect = command_entry("down.sh");
             return common_with(0, static_cast<uint32_t>(launch.size()),
                                static_cast<uint32_t>(disconnect.size()), launch + disconnect);
         },
         0,
         [](const l3vpn_config& c) {
             EXPECT_EQ(c.launch_cmd.count, 0u);
             ASSERT_EQ(c.disconnect_cmd.count, 1u);
             EXPECT_STREQ(c.disconnect_cmd.cmds[0], "down.sh");
         }},
        {"more host-map entries than the JSON form keeps: 1,024 kept, all read", false,
         [] {
             legacy_common_config c;
             for (int i = 0; i < 1100; ++i) c.hostmap.push_back({ipv4_net("10.0.0.1"), "h" + std::to_string(i)});
             c.launch_cmds = {"up.sh"};
             return test_gateway::legacy_common_bytes(c);
         },
         0,
         [](const l3vpn_config& c) {
             // The first 1,024 entries are kept, h0 to h1023. The other 76 are still read, or
             // "up.sh" would not be found behind them.
             ASSERT_EQ(c.hostmap.v4_count, 1024u);
             EXPECT_STREQ(c.hostmap.v4[1023]->name, "h1023");
             ASSERT_EQ(c.launch_cmd.count, 1u);
             EXPECT_STREQ(c.launch_cmd.cmds[0], "up.sh");
         }},
        {"an inside proxy over 64 KiB: the DNS servers are read from their own start", true,
         [] {
             legacy_network_config n;
             n.has_proxy = true;
             n.proxy_text.assign(kLegacyTextMax + 1, 'p');
             n.dns = {ipv4_net("10.0.0.53")};
             n.search_domain = "corp.test";
             return test_gateway::legacy_network_bytes(n);
         },
         0,
         [](const l3vpn_config& c) {
             // The refused proxy leaves its pointer null. The DNS server and the search domain
             // behind it show that its text and terminator were drained.
             EXPECT_EQ(c.inside_proxy, nullptr);
             ASSERT_EQ(c.dns_servers.v4_count, 1u);
             EXPECT_EQ(dotted(c.dns_servers.v4[0]), "10.0.0.53");
             EXPECT_STREQ(c.search_domains, "corp.test");
         }},
    };
    for (const auto& c : cases) {
        SetUp();
        // A marker for the refused common forms: 99 survives unless the parser wrote the interval.
        data()->config.keepalive_interval = 99;
        std::string bytes = c.bytes();
        int rc = c.network ? legacy_network_from_bytes(data(), bytes) : legacy_common_from_bytes(data(), bytes);
        EXPECT_EQ(rc, c.expected) << c.name;
        SCOPED_TRACE(c.name);
        c.check(cfg());
        TearDown();
    }
}

// Per-entry lines stop after 1,024 of a section; the rest is told in one line.
TEST_F(LegacyConfig, SectionsLogAtMost1024EntryLines) {
    legacy_common_config common;
    // An entry takes 8 + 1 bytes, so 1,100 of them give the 9900 in the expected log line. The
    // launch commands take 4 + 2 bytes each, and 1,030 of them give 6180.
    for (int i = 0; i < 1100; ++i) common.hostmap.push_back({ipv4_net("10.0.0.1"), "h"});
    common.launch_cmds.assign(1030, "up");
    legacy_network_config net;
    net.include.assign(1030, {ipv4_net("10.1.0.0"), ipv4_net("255.255.0.0"), 0});
    // The excluded records have a type other than the included ones, which selects another log
    // line; those lines count towards the same limit.
    net.exclude.assign(1030, {ipv4_net("10.2.0.0"), ipv4_net("255.255.0.0"), 7});

    // The capture has to exist before the two parses. They run in this order on the same data, so
    // the lines of the common record come first.
    tervox_test::log_capture logs(VPN_LOG_INFO);
    ASSERT_EQ(legacy_common_from_bytes(data(), test_gateway::legacy_common_bytes(common)), 0);
    ASSERT_EQ(legacy_network_from_bytes(data(), test_gateway::legacy_network_bytes(net)), 0);
    std::vector<std::string> lines;
    for (const auto& l : logs.lines())
        if (l.level == VPN_LOG_INFO) lines.push_back(l.message);

    // The lines from `first` up to the next one starting with `until`.
    auto section = [&](const std::string& first, const std::string& until) {
        std::vector<std::string> out;
        // The first line has to match in full. If it is missing, the result is empty and the
        // comparison shows the whole expected list.
        auto at = std::find(lines.begin(), lines.end(), first);
        for (; at != lines.end(); ++at) {
            // The first line is exempt from the end test because it can itself start with `until`:
            // the launch section begins and ends at a "data len" line, and without the exemption
            // the result would be empty.
            if (!out.empty() && at->rfind(until, 0) == 0) break;
            out.push_back(*at);
        }
        return out;
    };
    auto expected = [](const std::string& first, size_t count, const std::string& each,
                       const std::vector<std::string>& after) {
        std::vector<std::string> out{first};
        // One line repeated is enough, since the entries within each section are identical.
        out.insert(out.end(), count, each);
        out.insert(out.end(), after.begin(), after.end());
        return out;
    };
    // 1,024 entry lines and the 76 named in the summary make up the 1,100 entries sent.
    EXPECT_EQ(section("get_xq_hostmap: data len [9900]\n", "get_xq_launch_command"),
              expected("get_xq_hostmap: data len [9900]\n", 1024, "hostmap: [h] <--> [10.0.0.1]\n",
                       {"get_xq_hostmap: 76 more entries dropped\n"}));
    std::vector<std::string> commands = expected("get_xq_launch_command: data len [6180]\n", 15,
                                                 "launch command: [up]\n", {});
    // Commands that are read but not kept are logged too and share the limit: 15 kept, 1,009
    // dropped and 6 left to the summary line give 1,030.
    commands.insert(commands.end(), 1024 - 15, "launch command: [up] (dropped)\n");
    commands.push_back("get_xq_launch_command: 6 more commands not logged\n");
    EXPECT_EQ(section("get_xq_launch_command: data len [6180]\n", "get_xq_launch_command: data len"), commands);
    // The tunnel mode is logged after the summary, so the cut in the entry lines does not swallow
    // it. No record is 0/0, so the mode is split tunnel.
    EXPECT_EQ(section("get_xq_network: include network number [1030]\n", "Exclude"),
              expected("get_xq_network: include network number [1030]\n", 1024, "network: 10.1.0.0/255.255.0.0\n",
                       {"get_xq_network: 6 more records not logged\n", "get_xq_network: tunnel node: split tunnel\n"}));
    EXPECT_EQ(section("get_xq_network: exclude network number [1030]\n", "get_xq_inside_proxy"),
              expected("get_xq_network: exclude network number [1030]\n", 1024, "get_xq_network: res type:7\n",
                       {"get_xq_network: 6 more records not logged\n", "get_xq_network: tunnel node: split tunnel\n"}));
}

}  // namespace
