// The WireGuard and IPsec lists over the gateway's list requests on a copy of
// the logged-in session: the session id the request names, the records the
// replies fill, and the ACL file refreshed after a list with tunnels.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "fixed_clock.h"
#include "log_capture.h"
#include "platform/clock_double.h"
#include "product_fixture.h"
#include "test_util.h"
#include "vpn_product.h"

namespace {

using namespace product_test;

// The time text of 20:05:09 UTC on 3 April 2024 with 1,234,567 ms of processor time.
constexpr char kTimeText[] = "202443280509567";

std::string wg_reply(const std::string& elements) {
    return "{\"error\":0,\"data\":{\"wireguards\":[" + elements + "]}}";
}

class WireGuardGateway : public ProductGatewayTest {
  protected:
    void SetUp() override {
        ProductGatewayTest::SetUp();
        clock_.emplace();
        clock_->wall_at(april_3_at_20_05_09());
        clock_->cpu_at(1234567L);
        saved_pause_ms_ = product_timing_settings().acl_refetch_pause_ms;
        serve_logged_in();
    }
    void TearDown() override {
        clock_.reset();
        product_timing_settings().acl_refetch_pause_ms = saved_pause_ms_;
        ProductGatewayTest::TearDown();
    }
    int wg_list(const char* session_id, const char* vsite = "site-1") {
        return dovev_get_wireguard_list(kCookie.c_str(), vsite, session_id, wg_.get());
    }
    std::string acl_file() const { return tervox_test::state_dir() + "/acl_rule"; }
    // A list request byte for byte: `target`, and the WireGuard service's
    // agent when `wireguard`.
    std::string list_request(const std::string& target, bool wireguard = false) const {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host_port() +
               "\r\nConnection: Keep-Alive\r\n" + (wireguard ? "User-Agent: brisquel-wg\r\n" : "") +
               "Cookie: " + kCookie + ";QZStandalone=true;SPA-Session=" + spa_ + "\r\n\r\n";
    }

    std::unique_ptr<wireguard_list> wg_ = std::make_unique<wireguard_list>();
    std::optional<clock_double> clock_;
    int saved_pause_ms_ = 0;
};

TEST_F(WireGuardGateway, TheSessionIdIsCutAfterItsFirstUnderscoreAndTimed) {
    product_timing_settings().acl_refetch_pause_ms = 0;
    tervox_test::log_capture log;
    const struct {
        const char* given;
        std::string sent;
    } cases[] = {
        {"ab_cd", std::string("ab_") + kTimeText},
        {"abcd", std::string("abcd") + kTimeText},
        {"a_b_c", std::string("a_") + kTimeText},
        {"_x", std::string("_") + kTimeText},
        {"", kTimeText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(0, wg_list(c.given));
        EXPECT_TRUE(log.has(VPN_LOG_INFO, "dovev_get_wireguard_list: sessionid length:[" +
                                              std::to_string(c.sent.size()) + "]\n"));
    }
    auto seen = pages_.requests(cp::kWgListPath);
    ASSERT_EQ(std::size(cases), seen.size());
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(list_request(std::string(cp::kWgListPath) +
                                   "?vsite_name=site-1&session_id=" + cases[i].sent,
                               true),
                  seen[i]);
    for (const auto& l : log.lines()) {
        EXPECT_EQ(std::string::npos, l.message.find(kCookie)) << l.message;
        EXPECT_EQ(std::string::npos, l.message.find(std::string("ab_") + kTimeText)) << l.message;
    }
}

TEST_F(WireGuardGateway, TunnelsFillTheRecordAndTheAclIsFetchedAfterASecond) {
    pages_.set_replies(
        "GET", cp::kWgListPath,
        {cp::page(
            wg_reply("{\"port\":51820,\"ip\":\"10.0.0.1\",\"pub_key\":\"K1=\",\"wg_name\":"
                     "\"my%20vpn\",\"wg_desc\":\"office\"},"
                     "{\"port\":0,\"ip\":\"10.0.0.2\",\"pub_key\":\"K2=\",\"wg_name\":\"gone\"},"
                     "{\"port\":51821,\"ip\":\"10.0.0.3\",\"wg_name\":\"a+b\"}"))});
    std::string acl(100000, 'r');
    for (size_t i = 0; i < acl.size(); i += 4096)
        acl[i] = ';';
    pages_.set_replies("GET", cp::kAclListPath,
                       {cp::page("var _QZ_str_errormsg = \"" + acl + "\";\n")});
    tervox_test::write_file(acl_file(), "stale rules");
    tervox_test::log_capture log;

    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0, wg_list("ab_cd"));
    auto took = std::chrono::steady_clock::now() - started;

    ASSERT_EQ(2u, wg_->count);
    const wireguard_entry& first = wg_->entries[0];
    EXPECT_EQ(51820u, first.port);
    EXPECT_STREQ("10.0.0.1", first.ip);
    EXPECT_STREQ("K1=", first.pub_key);
    EXPECT_STREQ("my vpn", first.name);
    EXPECT_STREQ("office", first.description);
    // The port-0 tunnel was not counted: the next one took its place whole.
    const wireguard_entry& second = wg_->entries[1];
    EXPECT_EQ(51821u, second.port);
    EXPECT_STREQ("10.0.0.3", second.ip);
    EXPECT_STREQ("", second.pub_key);
    EXPECT_STREQ("a b", second.name);
    EXPECT_STREQ("", second.description);
    EXPECT_STREQ("", wg_->entries[2].ip);
    EXPECT_TRUE(log.has(VPN_LOG_INFO, "dovev_get_wireguard_list: size: 2\n"));
    EXPECT_TRUE(log.has(VPN_LOG_INFO,
                        "dovev_get_wireguard_list: 10.0.0.1:51820, pub_key:K1=, "
                        "name:my vpn, desc:office\n"));

    ASSERT_EQ(1u, pages_.requests(cp::kAclListPath).size());
    EXPECT_EQ(list_request(cp::kAclListPath), pages_.requests(cp::kAclListPath)[0]);
    EXPECT_GE(took, std::chrono::milliseconds(1000)) << "the ACL waits a second after the list";
    // The gateway's 100,000 characters, nothing of the old file.
    std::string stored = tervox_test::read_file(acl_file());
    EXPECT_EQ(acl.size(), stored.size());
    EXPECT_TRUE(stored == acl);
}

TEST_F(WireGuardGateway, NoTunnelsNoAclAndAnEmptiedFile) {
    product_timing_settings().acl_refetch_pause_ms = 0;
    pages_.set_replies("GET", cp::kWgListPath,
                       {cp::page(wg_reply("{\"port\":0,\"ip\":\"10.0.0.2\"}"))});
    tervox_test::write_file(acl_file(), "stale rules");
    EXPECT_EQ(0, wg_list("ab_cd"));
    EXPECT_EQ(0u, wg_->count);
    EXPECT_STREQ("", wg_->entries[0].ip) << "the uncounted tunnel leaves nothing";
    EXPECT_TRUE(pages_.requests(cp::kAclListPath).empty());
    EXPECT_FALSE(tervox_test::file_exists(acl_file()));
}

TEST_F(WireGuardGateway, RepliesThatListNothing) {
    product_timing_settings().acl_refetch_pause_ms = 0;
    tervox_test::log_capture log;
    const struct {
        const char* name;
        test_gateway::scripted_reply reply;
        int want;
        int level;
        const char* line;
    } cases[] = {
        {"the gateway's error", cp::page("{\"error\":7,\"data\":{}}"), 7, VPN_LOG_ERROR,
         "dovev_get_wireguard_list: the wg error code(7) is not WG_ERROR_SUCCESS, exit\n"},
        {"not JSON", cp::page("{wireguards"), 13, VPN_LOG_ERROR,
         "dovev_get_wireguard_list: failed to parse json msg\n"},
        {"no error", cp::page("{\"data\":{\"wireguards\":[]}}"), 13, VPN_LOG_ERROR,
         "dovev_get_wireguard_list: failed to parse json msg: error\n"},
        {"no array", cp::page("{\"error\":0,\"data\":{}}"), 13, VPN_LOG_ERROR,
         "dovev_get_wireguard_list: failed to parse json msg: wireguards\n"},
        {"hang-up", lp::hang_up(), 13, VPN_LOG_INFO,
         "dovev_get_wireguard_list: there is no available wg list\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pages_.set_replies("GET", cp::kWgListPath, {c.reply});
        wg_->count = 5;
        EXPECT_EQ(c.want, wg_list("ab_cd"));
        EXPECT_EQ(0u, wg_->count) << "cleared before the fetch";
        EXPECT_TRUE(log.has(c.level, c.line));
    }
    EXPECT_TRUE(pages_.requests(cp::kAclListPath).empty());
}

TEST_F(WireGuardGateway, AnIpsecArrayOfOneObject) {
    auto ipsec = std::make_unique<ipsec_list>();
    memset(ipsec.get(), 'x', sizeof *ipsec);
    pages_.set_replies(
        "GET", cp::kIpsecListPath,
        {cp::page("[{\"name\":\"office\",\"port\":4500}]"),
         cp::page("[{\"name\":\"hq\",\"description\":\"head office\",\"status\":"
                  "\"up\",\"address\":\"198.51.100.7\",\"port\":500,\"ike\":\"v2\"}]")});
    ASSERT_EQ(0, dovev_get_ipsec_list(kCookie.c_str(), 1, "ab_cd", ipsec.get()));
    EXPECT_STREQ("office", ipsec->name);
    EXPECT_EQ(4500u, ipsec->port);
    EXPECT_EQ(0u, ipsec->valid) << "no address, description or ike";
    EXPECT_STREQ("", ipsec->description);
    EXPECT_STREQ("", ipsec->status);
    EXPECT_STREQ("", ipsec->address);
    for (size_t i = 0; i < sizeof ipsec->rest; ++i)
        ASSERT_EQ(0, ipsec->rest[i]) << "byte " << i;
    ASSERT_EQ(1u, pages_.requests(cp::kIpsecListPath).size());
    EXPECT_EQ(list_request(cp::kIpsecListPath), pages_.requests(cp::kIpsecListPath)[0]);

    ASSERT_EQ(0, dovev_get_ipsec_list(kCookie.c_str(), 1, "ab_cd", ipsec.get()));
    EXPECT_EQ(1u, ipsec->valid);
    EXPECT_STREQ("hq", ipsec->name);
    EXPECT_STREQ("head office", ipsec->description);
    EXPECT_STREQ("up", ipsec->status);
    EXPECT_STREQ("198.51.100.7", ipsec->address);
    EXPECT_EQ(500u, ipsec->port);

    pages_.set_replies("GET", cp::kIpsecListPath, {lp::hang_up()});
    EXPECT_EQ(1, dovev_get_ipsec_list(kCookie.c_str(), 1, "ab_cd", ipsec.get()))
        << "a failed fetch fails at the parse";
    EXPECT_STREQ("", ipsec->name);
}

}  // namespace
