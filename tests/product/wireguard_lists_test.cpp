// The WireGuard and IPsec list texts as the records hold them.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "log_capture.h"
#include "vpn_product.h"

namespace {

std::string tunnel(int port, const std::string& ip, const std::string& extra = "") {
    return "{\"port\":" + std::to_string(port) + ",\"ip\":\"" + ip + "\",\"pub_key\":\"K" + ip +
           "\"" + extra + "}";
}

std::string wg_text(const std::string& elements) {
    return "{\"error\":0,\"data\":{\"wireguards\":[" + elements + "]}}";
}

class WireGuardText : public ::testing::Test {
protected:
    int read(const std::string& text) {
        memset(list_.get(), 0, sizeof *list_);
        return read_wireguard_list(text.c_str(), list_.get());
    }
    std::unique_ptr<wireguard_list> list_ = std::make_unique<wireguard_list>();
};

TEST_F(WireGuardText, ATunnelWithoutAPortIsNotCountedAndOverwritten) {
    ASSERT_EQ(0, read(wg_text(tunnel(51820, "10.0.0.1", ",\"wg_desc\":\"first\"") + "," +
                              tunnel(0, "10.0.0.2", ",\"wg_desc\":\"no port\"") + "," +
                              "{\"port\":51822,\"ip\":\"10.0.0.3\"}" + "," + tunnel(0, "10.0.0.4"))));
    ASSERT_EQ(2u, list_->count);
    EXPECT_EQ(51820u, list_->entries[0].port);
    EXPECT_STREQ("first", list_->entries[0].description);
    EXPECT_STREQ("10.0.0.3", list_->entries[1].ip);
    EXPECT_STREQ("", list_->entries[1].pub_key) << "nothing of the element it replaced";
    EXPECT_STREQ("", list_->entries[1].description);
    EXPECT_STREQ("", list_->entries[2].ip) << "a last uncounted element leaves nothing";
    EXPECT_EQ(0u, list_->entries[0].reserved);
}

TEST_F(WireGuardText, TheRecordHoldsTenTunnels) {
    std::string elements;
    for (int i = 1; i <= 12; ++i)
        elements += (i > 1 ? "," : "") + tunnel(50000 + i, "10.0.1." + std::to_string(i));
    tervox_test::log_capture log;
    ASSERT_EQ(0, read(wg_text(elements)));
    EXPECT_EQ(10u, list_->count);
    EXPECT_STREQ("10.0.1.10", list_->entries[9].ip);
    EXPECT_TRUE(log.has(VPN_LOG_WARNING, "dovev_get_wireguard_list: the record holds 10 tunnels, "
                                         "the rest are left out\n"));
}

TEST_F(WireGuardText, TextsAreCutToTheirFields) {
    std::string desc(300, 'd');
    ASSERT_EQ(0, read(wg_text(tunnel(1, std::string(200, '1'), ",\"wg_desc\":\"" + desc + "\""))));
    EXPECT_EQ(std::string(256, 'd'), list_->entries[0].description);
    EXPECT_EQ(std::string(127, '1'), list_->entries[0].ip);
}

TEST_F(WireGuardText, RepliesThatAreNoList) {
    struct {
        const char* name;
        std::string text;
        int want;
    } cases[] = {
        {"not json", "HTTP/1.1 502 Bad Gateway", 13},
        {"no error", "{\"data\":{\"wireguards\":[]}}", 13},
        {"the gateway's error", "{\"error\":7,\"data\":{}}", 7},
        {"no data", "{\"error\":0}", 13},
        {"no array", "{\"error\":0,\"data\":{\"wireguards\":{}}}", 13},
        {"empty", wg_text(""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, read(c.text));
        EXPECT_EQ(0u, list_->count);
    }
}

TEST(IpsecText, AnArrayOfOneObjectIsThatObject) {
    auto list = std::make_unique<ipsec_list>();
    memset(list.get(), 0, sizeof *list);
    EXPECT_EQ(0, read_ipsec_list("[{\"name\":\"office\",\"port\":4500}]", list.get()));
    EXPECT_STREQ("office", list->name);
    EXPECT_EQ(4500u, list->port);
    EXPECT_EQ(0u, list->valid) << "no address, description or ike";

    memset(list.get(), 0, sizeof *list);
    EXPECT_EQ(0, read_ipsec_list("{\"name\":\"n\",\"description\":\"d\",\"status\":\"up\",\"address\":"
                                 "\"1.2.3.4\",\"port\":\"500\",\"ike\":\"v2\"}",
                                 list.get()));
    EXPECT_EQ(1u, list->valid);
    EXPECT_STREQ("1.2.3.4", list->address);
    EXPECT_STREQ("up", list->status);
    EXPECT_EQ(0u, list->port) << "a port that is no number is skipped";

    EXPECT_EQ(1, read_ipsec_list("", list.get()));
    EXPECT_EQ(1, read_ipsec_list("[{\"name\":", list.get()));
    memset(list.get(), 0, sizeof *list);
    std::string long_name(300, 'n');
    EXPECT_EQ(0, read_ipsec_list(("{\"name\":\"" + long_name + "\"}").c_str(), list.get()));
    EXPECT_EQ(std::string(255, 'n'), list->name);
}

TEST(WireGuardList, BadArguments) {
    auto list = std::make_unique<wireguard_list>();
    EXPECT_EQ(13, dovev_get_wireguard_list(nullptr, "vs", "id", list.get()));
    EXPECT_EQ(13, dovev_get_wireguard_list("QZsession=a", "vs", "id", nullptr));
    auto ipsec = std::make_unique<ipsec_list>();
    EXPECT_EQ(13, dovev_get_ipsec_list("QZsession=a", 0, "id", ipsec.get()));
    EXPECT_EQ(13, dovev_get_ipsec_list("QZsession=a", 1, nullptr, ipsec.get()));
    EXPECT_EQ(13, dovev_get_ipsec_list(nullptr, 1, "id", ipsec.get()));
}

}  // namespace
