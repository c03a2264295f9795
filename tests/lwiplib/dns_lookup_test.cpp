// Lookups that reach a DNS server: a responder on the stack's own interface
// answers with crafted replies, or keeps silent.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "dns_responder.h"
#include "platform/clock_double.h"
#include "stack_net.h"
#include "vpn_lwip.h"

namespace {

using lwip_test::bytes;
using lwip_test::dns_responder;
using lwip_test::ip;
using lwip_test::make_reply;
using lwip_test::ms_since;
using lwip_test::query_type;
using lwip_test::record;
using clock_type = std::chrono::steady_clock;

constexpr unsigned kAttemptMs = 500;
constexpr unsigned kAttempts = 2;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAAAA = 28;

const bytes kAddr4 = {10, 9, 8, 7};
const bytes kAddr6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
const char* const kName = "www.example.test";

std::string first_addr(const struct hostent* h) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, h->h_addr_list[0], buf, sizeof buf);
    return buf;
}

std::string addr_text(const struct addrinfo* ai) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                  sizeof buf);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr, buf,
                  sizeof buf);
    }
    return buf;
}

// Answers A queries with kAddr4.
std::vector<bytes> answer_a(const bytes& q, const struct sockaddr_storage&) {
    return {make_reply(q, lwip_test::kReplyOk, {{kTypeA, kAddr4}})};
}

class DnsLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        lwip_test::start_wired_pair();
        tunlayer_dns_set_timing(kAttemptMs, kAttempts);
        // Servers and entries last the process: an earlier test's go first.
        dns_clearserver();
        dns_local_removehost(kName, nullptr);
    }
    void TearDown() override { dns_clearserver(); }
    void use_servers(std::initializer_list<const char*> servers) {
        u8_t slot = 0;
        for (const char* s : servers) {
            ip_addr_t addr = ip(s);
            dns_setserver(slot++, &addr);
        }
    }
};

TEST_F(DnsLookup, AsksTheServerWithOneWellFormedQuestion) {
    dns_responder server(lwip_test::kAddrA, answer_a);
    use_servers({lwip_test::kAddrA});

    struct hostent* h = dovev_vpn_gethostbyname(kName);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(first_addr(h), "10.9.8.7");
    EXPECT_STREQ(h->h_name, kName);

    auto queries = server.queries();
    ASSERT_EQ(queries.size(), 1u);
    // Everything but the random id: recursion desired, one question, A, IN.
    const bytes expected_tail = {0x01, 0x00, 0,   1,   0,   0,   0,   0,   0,   0,   3,
                                 'w',  'w',  'w', 7,   'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                 4,    't',  'e', 's', 't', 0,   0,   1,   0,   1};
    EXPECT_EQ(bytes(queries[0].begin() + 2, queries[0].end()), expected_tail);
    // From a random high port of the stack's side of the wire.
    const struct sockaddr_storage from = server.last_client();
    const auto& from4 = reinterpret_cast<const struct sockaddr_in&>(from);
    ASSERT_EQ(from.ss_family, AF_INET);
    EXPECT_EQ(from4.sin_addr.s_addr, lwip_test::ipv4(lwip_test::kAddrB, 0).sin_addr.s_addr);
    EXPECT_GE(ntohs(from4.sin_port), 49152);

    // Both crossed the interfaces: the query as the server read it, and the
    // reply the server sent (IPv4 header 20 bytes, UDP header 8).
    bytes query_on_wire, reply_on_wire;
    for (const auto& pkt : lwip_test::wire_packets()) {
        if (pkt.size() < 28 || pkt[9] != IPPROTO_UDP)
            continue;
        const bytes payload(pkt.begin() + 28, pkt.end());
        if (pkt[22] == 0 && pkt[23] == 53)
            query_on_wire = payload;
        if (pkt[20] == 0 && pkt[21] == 53)
            reply_on_wire = payload;
    }
    EXPECT_EQ(query_on_wire, queries[0]);
    EXPECT_EQ(reply_on_wire, answer_a(queries[0], from)[0]);
}

TEST_F(DnsLookup, AsksAnIpv6ServerOverIpv6) {
    dns_responder server(lwip_test::kAddr6A, answer_a);
    use_servers({lwip_test::kAddr6A});

    struct hostent* h = dovev_vpn_gethostbyname(kName);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(first_addr(h), "10.9.8.7");
    ASSERT_EQ(server.queries().size(), 1u);
    EXPECT_EQ(server.last_client().ss_family, AF_INET6);
}

TEST_F(DnsLookup, FollowsACnameChainToTheAddress) {
    // cdn.example.test as CNAME target, then its A record.
    const bytes target = {3, 'c', 'd', 'n', 0xc0, 16};  // "cdn" + pointer to "example.test"
    dns_responder server(lwip_test::kAddrA, [&](const bytes& q, const struct sockaddr_storage&) {
        const size_t target_offset = q.size() + 12;  // where the CNAME's data lands
        return std::vector<bytes>{
            make_reply(q, lwip_test::kReplyOk,
                       {{kTypeCname, target},
                        {kTypeA,
                         kAddr4,
                         {uint8_t(0xc0 | (target_offset >> 8)), uint8_t(target_offset & 0xff)}}})};
    });
    use_servers({lwip_test::kAddrA});

    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    ASSERT_EQ(dovev_vpn_getaddrinfo(kName, "443", &hints, &res), 0);
    EXPECT_EQ(addr_text(res), "10.9.8.7");
    dovev_vpn_freeaddrinfo(res);
}

TEST_F(DnsLookup, AnyFamilyFallsBackToIpv6WithoutAnIpv4Answer) {
    dns_responder server(lwip_test::kAddrA, [](const bytes& q, const struct sockaddr_storage&) {
        if (query_type(q) == kTypeAAAA) {
            return std::vector<bytes>{make_reply(q, lwip_test::kReplyOk, {{kTypeAAAA, kAddr6}})};
        }
        return std::vector<bytes>{make_reply(q, lwip_test::kReplyOk, {})};
    });
    use_servers({lwip_test::kAddrA});

    struct addrinfo* res = nullptr;
    ASSERT_EQ(dovev_vpn_getaddrinfo(kName, nullptr, nullptr, &res), 0);
    EXPECT_EQ(res->ai_family, AF_INET6);
    EXPECT_EQ(addr_text(res), "fd00::5");
    dovev_vpn_freeaddrinfo(res);
    auto queries = server.queries();
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(query_type(queries[0]), kTypeA);
    EXPECT_EQ(query_type(queries[1]), kTypeAAAA);

    // Asked for IPv4 alone, the same server gives nothing.
    EXPECT_EQ(dovev_vpn_gethostbyname(kName), nullptr);
}

TEST_F(DnsLookup, NameErrorFailsAtOnce) {
    dns_responder server(lwip_test::kAddrA, [](const bytes& q, const struct sockaddr_storage&) {
        return std::vector<bytes>{make_reply(q, lwip_test::kReplyNxdomain, {})};
    });
    ip_addr_t never_asked = ip(lwip_test::kAddrNobody);
    use_servers({lwip_test::kAddrA});
    dns_setserver(1, &never_asked);

    auto start = clock_type::now();
    h_errno = 0;
    EXPECT_EQ(dovev_vpn_gethostbyname(kName), nullptr);
    EXPECT_EQ(h_errno, HOST_NOT_FOUND);
    EXPECT_LT(ms_since(start), int64_t{kAttemptMs});
    EXPECT_EQ(server.queries().size(), 1u);
}

// Replies that carry our id and question but do not hold together.
struct malformed_case {
    const char* name;
    bytes (*make)(const bytes& query);
};

const malformed_case kMalformed[] = {
    {"address of five bytes",
     [](const bytes& q) {
         return make_reply(q, lwip_test::kReplyOk, {{kTypeA, {10, 9, 8, 7, 6}}});
     }},
    {"owner name pointing at itself",
     [](const bytes& q) {
         const size_t at = q.size();  // the answer starts where the question ends
         return make_reply(q, lwip_test::kReplyOk,
                           {{kTypeA, kAddr4, {uint8_t(0xc0 | (at >> 8)), uint8_t(at & 0xff)}}});
     }},
    {"record cut short",
     [](const bytes& q) {
         bytes r = make_reply(q, lwip_test::kReplyOk, {{kTypeA, kAddr4}});
         r.resize(r.size() - 2);
         return r;
     }},
    {"more answers counted than sent",
     [](const bytes& q) {
         bytes r = make_reply(q, lwip_test::kReplyOk, {{kTypeA, kAddr4}});
         r[7] = 2;
         return r;
     }},
};

void PrintTo(const malformed_case& c, std::ostream* os) {
    *os << c.name;
}

class DnsMalformed : public DnsLookup, public ::testing::WithParamInterface<malformed_case> {};

TEST_P(DnsMalformed, IsRefusedAndTheLookupFailsInTime) {
    dns_responder server(lwip_test::kAddrA, [](const bytes& q, const struct sockaddr_storage&) {
        return std::vector<bytes>{GetParam().make(q)};
    });
    use_servers({lwip_test::kAddrA});

    auto start = clock_type::now();
    EXPECT_EQ(dovev_vpn_gethostbyname(kName), nullptr);
    const int64_t took = ms_since(start);
    EXPECT_GE(took, int64_t{kAttemptMs * kAttempts} - 10);
    EXPECT_LT(took, int64_t{kAttemptMs * kAttempts} + 1000);
    // Each attempt asked again, having skipped the bad reply.
    EXPECT_EQ(server.queries().size(), size_t{kAttempts});
}

INSTANTIATE_TEST_SUITE_P(Replies, DnsMalformed, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& c : n) {
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             }
                             return n;
                         });

TEST_F(DnsLookup, SilentServerFailsWithinTheTimeout) {
    use_servers({lwip_test::kAddrNobody});
    auto start = clock_type::now();
    struct addrinfo* res = nullptr;
    EXPECT_EQ(dovev_vpn_getaddrinfo(kName, nullptr, nullptr, &res), EAI_FAIL);
    EXPECT_EQ(res, nullptr);
    const int64_t took = ms_since(start);
    // A silent server is not asked a second time for IPv6.
    EXPECT_GE(took, int64_t{kAttemptMs * kAttempts} - 10);
    EXPECT_LT(took, int64_t{kAttemptMs * kAttempts} + 1000);
}

TEST_F(DnsLookup, NextServerAnswersWhenTheFirstIsSilentOrFails) {
    dns_responder failing(lwip_test::kAddrB, [](const bytes& q, const struct sockaddr_storage&) {
        return std::vector<bytes>{make_reply(q, lwip_test::kReplyServfail, {})};
    });
    dns_responder good(lwip_test::kAddrA, answer_a);
    use_servers({lwip_test::kAddrNobody, lwip_test::kAddrB, lwip_test::kAddrA});

    struct hostent* h = dovev_vpn_gethostbyname(kName);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(first_addr(h), "10.9.8.7");
    EXPECT_EQ(failing.queries().size(), 1u);
    EXPECT_EQ(good.queries().size(), 1u);
}

TEST_F(DnsLookup, RepliesFromElsewhereOrWithAnotherIdAreSkipped) {
    lwip_test::stack_fd forger(lwip_test::bound_socket(SOCK_DGRAM, lwip_test::kAddrA, 5353));
    const bytes forged_addr = {6, 6, 6, 6};
    dns_responder server(lwip_test::kAddrA, [&](const bytes& q,
                                                const struct sockaddr_storage& from) {
        // The right id and question, but from another port of the server.
        bytes forged = make_reply(q, lwip_test::kReplyOk, {{kTypeA, forged_addr}});
        dovev_vpn_sendto(forger.get(), forged.data(), forged.size(), 0,
                         reinterpret_cast<const struct sockaddr*>(&from),
                         sizeof(struct sockaddr_in));
        bytes wrong_id = forged;
        wrong_id[0] ^= 0x5a;
        return std::vector<bytes>{wrong_id, make_reply(q, lwip_test::kReplyOk, {{kTypeA, kAddr4}})};
    });
    use_servers({lwip_test::kAddrA});

    struct hostent* h = dovev_vpn_gethostbyname(kName);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(first_addr(h), "10.9.8.7");
}

TEST_F(DnsLookup, AnAttemptEndsWhenTheClockPassesItsTime) {
    tunlayer_dns_set_timing(60000, 1);
    clock_double clock;
    dns_responder server(lwip_test::kAddrA, [&](const bytes& q, const struct sockaddr_storage&) {
        bytes wrong_id = make_reply(q, lwip_test::kReplyOk, {{kTypeA, kAddr4}});
        wrong_id[0] ^= 0x5a;
        // A minute passes before the replies arrive: the good one comes too late.
        clock.advance_ms(61000);
        return std::vector<bytes>{wrong_id, make_reply(q, lwip_test::kReplyOk, {{kTypeA, kAddr4}})};
    });
    use_servers({lwip_test::kAddrA});
    EXPECT_EQ(dovev_vpn_gethostbyname(kName), nullptr);
    EXPECT_EQ(server.queries().size(), 1u);
}

TEST_F(DnsLookup, StaticEntryIsFoundWithoutAskingAndEmptySlotsAskNobody) {
    dns_responder server(lwip_test::kAddrA, answer_a);
    use_servers({lwip_test::kAddrA});
    ip_addr_t pinned = ip("10.1.2.3");
    ASSERT_EQ(dns_local_addhost(kName, &pinned), ERR_OK);
    struct hostent* h = dovev_vpn_gethostbyname(kName);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(first_addr(h), "10.1.2.3");
    EXPECT_TRUE(server.queries().empty());

    dns_clearserver();
    auto start = clock_type::now();
    EXPECT_EQ(dovev_vpn_gethostbyname("other.example.test"), nullptr);
    EXPECT_LT(ms_since(start), int64_t{kAttemptMs});
    EXPECT_TRUE(server.queries().empty());
}

TEST_F(DnsLookup, NamesNoQueryCanCarryFailWithoutAsking) {
    dns_responder server(lwip_test::kAddrA, answer_a);
    use_servers({lwip_test::kAddrA});
    const std::string long_label = std::string(64, 'a') + ".test";
    for (const std::string& name : {std::string("a..test"), std::string(".test"), long_label}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dovev_vpn_gethostbyname(name.c_str()), nullptr);
    }
    EXPECT_TRUE(server.queries().empty());
}

}  // namespace
