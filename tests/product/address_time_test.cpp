// The lenient address check and the time text of the WireGuard session id.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "fixed_clock.h"
#include "platform/clock_double.h"
#include "vpn_product.h"

namespace {

using product_test::april_3_at_20_05_09;

// dovev_vpn_is_valid_ip accepts the word vpn, which is_valid_ip_address refuses. IPv4 needs
// exactly four parts of at most 255; IPv6 needs eight groups or a single :: standing for the rest,
// so 1:2:3:4:5:6:7 fails and 1::2:3:4:5:6:7 passes.
TEST(AddressCheck, Table) {
    struct {
        const char* text;
        int want;
    } cases[] = {
        {"1.2.3.4", 1},   {"1.2.3", 0},        {"256.1.1.1", 0},       {"vpn", 1},
        {"1.2.3.4.5", 0}, {"fe80::1::2", 0},   {"1:2:3:4:5:6:7:8", 1}, {"12345:1", 0},
        {"fe80::1", 1},   {".1.2.3", 0},       {"1.2.3.4444", 0},      {"12.34.56.789", 0},
        {"1:2:3:4:5:6:7", 0}, {"1::2:3:4:5:6:7", 1}, {"g::1", 0},   {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, dovev_vpn_is_valid_ip(c.text)) << c.text;
    EXPECT_EQ(0, dovev_vpn_is_valid_ip(nullptr));
    EXPECT_EQ(0, is_valid_ip_address(nullptr));
    EXPECT_EQ(0, is_valid_ip_address("vpn"));
    EXPECT_EQ(1, is_valid_ip_address("::1"));
    EXPECT_EQ(1, is_valid_ipv6_char('F'));
    EXPECT_EQ(0, is_valid_ipv6_char('g'));
}

TEST(TimeText, TheHourMovesEightWithoutWrapping) {
    clock_double clock;
    clock.wall_at(april_3_at_20_05_09());
    clock.cpu_at(1234567L);
    char buf[18];
    EXPECT_EQ(15, get_time_str(buf));
    // 2024, month 4 and day 3 unpadded, hour 20 + 8 = 28, then 05, 09 and the last three digits of
    // the CPU clock, 567 of 1234567.
    EXPECT_STREQ("202443280509567", buf);
    clock.cpu_at(4L);
    get_time_str(buf);
    EXPECT_STREQ("202443280509004", buf);
}

}  // namespace
