// Name lookups that never reach a server: address texts and the static host
// entries, through gethostbyname, gethostbyname_r and getaddrinfo; and the
// server slots themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "stack_net.h"
#include "vpn_lwip.h"

namespace {

using lwip_test::ip;
using lwip_test::stack_fd;

std::string addr_text(const struct sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr, buf,
                  sizeof buf);
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr, buf,
                  sizeof buf);
    }
    return buf;
}

uint16_t port_of(const struct sockaddr* sa) {
    return ntohs(sa->sa_family == AF_INET
                     ? reinterpret_cast<const struct sockaddr_in*>(sa)->sin_port
                     : reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_port);
}

class HostTable : public ::testing::Test {
  protected:
    void SetUp() override {
        lwip_test::start_wired_pair();
        // The table lasts the process: entries an earlier test added go first.
        for (const char* name : {"portal.corp.test", "files.corp.test", "v6only.corp.test"})
            dns_local_removehost(name, nullptr);
        ip_addr_t a = ip("10.20.30.40"), b = ip("10.20.30.41"), v6 = ip("fd00::77");
        ASSERT_EQ(dns_local_addhost("portal.corp.test", &a), ERR_OK);
        ASSERT_EQ(dns_local_addhost("files.corp.test", &a), ERR_OK);
        ASSERT_EQ(dns_local_addhost("files.corp.test", &b), ERR_OK);
        ASSERT_EQ(dns_local_addhost("v6only.corp.test", &v6), ERR_OK);
    }
};

TEST_F(HostTable, GethostbynameGivesACompleteIpv4Record) {
    struct hostent* h = dovev_vpn_gethostbyname("PORTAL.corp.TEST");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "PORTAL.corp.TEST");
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(h->h_length, 4);
    ASSERT_NE(h->h_aliases, nullptr);
    EXPECT_EQ(h->h_aliases[0], nullptr);
    ASSERT_NE(h->h_addr_list[0], nullptr);
    EXPECT_EQ(h->h_addr_list[1], nullptr);
    const uint8_t expected[4] = {10, 20, 30, 40};
    EXPECT_EQ(memcmp(h->h_addr_list[0], expected, 4), 0);

    // The newest entry of a name wins; an address text needs no entry.
    h = dovev_vpn_gethostbyname("files.corp.test");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(uint8_t(h->h_addr_list[0][3]), 41);
    h = dovev_vpn_gethostbyname("192.0.2.9");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(uint8_t(h->h_addr_list[0][3]), 9);

    // No IPv4 entry and no server to ask.
    h_errno = 0;
    EXPECT_EQ(dovev_vpn_gethostbyname("v6only.corp.test"), nullptr);
    EXPECT_EQ(h_errno, HOST_NOT_FOUND);
    EXPECT_EQ(dovev_vpn_gethostbyname("unknown.corp.test"), nullptr);
    EXPECT_EQ(dovev_vpn_gethostbyname(""), nullptr);
}

TEST_F(HostTable, RemovehostByAddressOrWholeName) {
    ip_addr_t b = ip("10.20.30.41"), other = ip("10.9.9.9");
    EXPECT_EQ(dns_local_removehost("files.corp.test", &other), 0);
    EXPECT_EQ(dns_local_removehost("FILES.corp.test", &b), 1);
    struct hostent* h = dovev_vpn_gethostbyname("files.corp.test");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(uint8_t(h->h_addr_list[0][3]), 40);

    ip_addr_t a = ip("10.20.30.40");
    ASSERT_EQ(dns_local_addhost("files.corp.test", &a), ERR_OK);
    EXPECT_EQ(dns_local_removehost("files.corp.test", nullptr), 2);
    EXPECT_EQ(dovev_vpn_gethostbyname("files.corp.test"), nullptr);
    EXPECT_NE(dovev_vpn_gethostbyname("portal.corp.test"), nullptr);
}

TEST_F(HostTable, AddhostRefusesWhatNoLookupCouldUse) {
    ip_addr_t a = ip("10.1.1.1");
    const std::string longest(255, 'a'), too_long(256, 'a');
    EXPECT_EQ(dns_local_addhost(nullptr, &a), ERR_ARG);
    EXPECT_EQ(dns_local_addhost("", &a), ERR_ARG);
    EXPECT_EQ(dns_local_addhost("x.test", nullptr), ERR_ARG);
    EXPECT_EQ(dns_local_addhost(too_long.c_str(), &a), ERR_ARG);
    EXPECT_EQ(dns_local_addhost(longest.c_str(), &a), ERR_OK);
    EXPECT_NE(dovev_vpn_gethostbyname(longest.c_str()), nullptr);
}

TEST_F(HostTable, GethostbynameRFitsTheRecordInTheCallersBuffer) {
    const char* name = "portal.corp.test";
    struct hostent ent {};
    struct hostent* result = nullptr;
    int herr = 0;
    // Find the smallest buffer that works, from an odd start so the
    // alignment gap counts; one byte less must fail with ERANGE.
    alignas(16) char storage[512];
    char* buf = storage + 1;
    size_t smallest = 0;
    for (size_t len = 1; len < sizeof storage - 1; ++len) {
        if (dovev_vpn_gethostbyname_r(name, &ent, buf, len, &result, &herr) == 0) {
            smallest = len;
            break;
        }
        ASSERT_EQ(herr, ERANGE);
        ASSERT_EQ(result, nullptr);
    }
    ASSERT_GT(smallest, strlen(name) + 1);
    ASSERT_EQ(result, &ent);
    EXPECT_STREQ(ent.h_name, name);
    EXPECT_GE(ent.h_name, buf);
    EXPECT_LE(ent.h_name + strlen(name) + 1, buf + smallest);
    EXPECT_EQ(ent.h_length, 4);
    EXPECT_EQ(uint8_t(ent.h_addr_list[0][0]), 10);
    EXPECT_EQ(ent.h_addr_list[1], nullptr);

    EXPECT_EQ(dovev_vpn_gethostbyname_r("unknown.corp.test", &ent, storage, sizeof storage, &result,
                                        &herr),
              -1);
    EXPECT_EQ(herr, HOST_NOT_FOUND);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(dovev_vpn_gethostbyname_r(nullptr, &ent, storage, sizeof storage, &result, &herr),
              -1);
    EXPECT_EQ(herr, EINVAL);
    EXPECT_EQ(dovev_vpn_gethostbyname_r(name, &ent, storage, sizeof storage, nullptr, &herr), -1);
    EXPECT_EQ(herr, EINVAL);
}

TEST_F(HostTable, GetaddrinfoCases) {
    struct {
        const char* name;
        const char* node;
        const char* service;
        int family;
        int flags;
        int expected_rc;
        int expected_family;
        const char* expected_addr;
        uint16_t expected_port;
    } cases[] = {
        {"entry, any family", "portal.corp.test", "443", AF_UNSPEC, 0, 0, AF_INET, "10.20.30.40",
         443},
        {"IPv6 entry", "v6only.corp.test", "80", AF_INET6, 0, 0, AF_INET6, "fd00::77", 80},
        {"IPv6 entry, any family", "v6only.corp.test", nullptr, AF_UNSPEC, 0, 0, AF_INET6,
         "fd00::77", 0},
        {"IPv4 asked, IPv6 entry only", "v6only.corp.test", nullptr, AF_INET, 0, EAI_FAIL, 0,
         nullptr, 0},
        {"numeric IPv4", "192.0.2.1", "65535", AF_UNSPEC, AI_NUMERICHOST, 0, AF_INET, "192.0.2.1",
         65535},
        {"numeric IPv6", "2001:db8::1", nullptr, AF_INET6, 0, 0, AF_INET6, "2001:db8::1", 0},
        {"numeric only, name given", "portal.corp.test", nullptr, AF_UNSPEC, AI_NUMERICHOST,
         EAI_NONAME, 0, nullptr, 0},
        {"numeric IPv4 asked as IPv6", "192.0.2.1", nullptr, AF_INET6, AI_NUMERICHOST, EAI_NONAME,
         0, nullptr, 0},
        {"no node, passive", nullptr, "8080", AF_INET, AI_PASSIVE, 0, AF_INET, "0.0.0.0", 8080},
        {"no node", nullptr, "8080", AF_UNSPEC, 0, 0, AF_INET, "127.0.0.1", 8080},
        {"no node, IPv6", nullptr, "8080", AF_INET6, 0, 0, AF_INET6, "::1", 8080},
        {"neither node nor service", nullptr, nullptr, AF_UNSPEC, 0, EAI_NONAME, 0, nullptr, 0},
        {"service by name", "portal.corp.test", "https", AF_UNSPEC, 0, EAI_SERVICE, 0, nullptr, 0},
        {"service zero", "portal.corp.test", "0", AF_UNSPEC, 0, EAI_SERVICE, 0, nullptr, 0},
        {"service above 65535", "portal.corp.test", "65536", AF_UNSPEC, 0, EAI_SERVICE, 0, nullptr,
         0},
        {"service with a sign", "portal.corp.test", "-80", AF_UNSPEC, 0, EAI_SERVICE, 0, nullptr,
         0},
        {"unix family", "portal.corp.test", nullptr, AF_UNIX, 0, EAI_FAMILY, 0, nullptr, 0},
        {"unknown name", "unknown.corp.test", nullptr, AF_UNSPEC, 0, EAI_FAIL, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct addrinfo hints {};
        hints.ai_family = c.family;
        hints.ai_flags = c.flags;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        struct addrinfo* res = reinterpret_cast<struct addrinfo*>(0x1);
        int rc = dovev_vpn_getaddrinfo(c.node, c.service, &hints, &res);
        ASSERT_EQ(rc, c.expected_rc);
        if (rc != 0) {
            EXPECT_EQ(res, nullptr);
            continue;
        }
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(res->ai_next, nullptr);
        EXPECT_EQ(res->ai_family, c.expected_family);
        EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
        EXPECT_EQ(res->ai_protocol, IPPROTO_TCP);
        EXPECT_EQ(res->ai_addr->sa_family, c.expected_family);
        EXPECT_EQ(res->ai_addrlen, c.expected_family == AF_INET ? sizeof(struct sockaddr_in)
                                                                : sizeof(struct sockaddr_in6));
        EXPECT_EQ(addr_text(res->ai_addr), c.expected_addr);
        EXPECT_EQ(port_of(res->ai_addr), c.expected_port);
        if (c.node != nullptr) {
            EXPECT_STREQ(res->ai_canonname, c.node);
        } else {
            EXPECT_EQ(res->ai_canonname, nullptr);
        }
        dovev_vpn_freeaddrinfo(res);
    }
    EXPECT_EQ(dovev_vpn_getaddrinfo("portal.corp.test", nullptr, nullptr, nullptr), EAI_FAIL);
    dovev_vpn_freeaddrinfo(nullptr);
}

TEST_F(HostTable, GetaddrinfoResultConnectsAsItStands) {
    ip_addr_t a = ip(lwip_test::kAddrA);
    ASSERT_EQ(dns_local_addhost("gateway.corp.test", &a), ERR_OK);
    stack_fd listener(lwip_test::listening_socket(lwip_test::kAddrA, 7301));

    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    ASSERT_EQ(dovev_vpn_getaddrinfo("gateway.corp.test", "7301", &hints, &res), 0);
    stack_fd client(dovev_vpn_socket(res->ai_family, res->ai_socktype, res->ai_protocol));
    EXPECT_EQ(dovev_vpn_connect(client.get(), res->ai_addr, res->ai_addrlen), 0) << errno;
    dovev_vpn_freeaddrinfo(res);
}

TEST(DnsServers, SlotsHoldAddressesUntilCleared) {
    for (u8_t i = 0; i < TUNLAYER_DNS_MAX_SERVERS; ++i) {
        EXPECT_TRUE(ip_addr_isany(dns_getserver(i)));
    }
    ip_addr_t first = ip("10.0.0.53"), last = ip("fd00::53");
    dns_setserver(0, &first);
    dns_setserver(TUNLAYER_DNS_MAX_SERVERS - 1, &last);
    dns_setserver(TUNLAYER_DNS_MAX_SERVERS, &first);  // no such slot: ignored
    EXPECT_TRUE(ip_addr_cmp(dns_getserver(0), &first));
    EXPECT_TRUE(ip_addr_cmp(dns_getserver(TUNLAYER_DNS_MAX_SERVERS - 1), &last));
    EXPECT_TRUE(ip_addr_isany(dns_getserver(TUNLAYER_DNS_MAX_SERVERS)));

    dns_setserver(0, nullptr);
    EXPECT_TRUE(ip_addr_isany(dns_getserver(0)));
    dns_clearserver();
    EXPECT_TRUE(ip_addr_isany(dns_getserver(TUNLAYER_DNS_MAX_SERVERS - 1)));
}

}  // namespace
