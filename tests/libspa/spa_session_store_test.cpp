// The SPA session store and the SPA-Session value.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vpn_conn.h"
#include "vpn_spa.h"

namespace {

// The store and the current gateway last the process: each test starts empty.
class SpaStore : public ::testing::Test {
protected:
    void SetUp() override {
        memset(g_spa_session, 0, sizeof g_spa_session);
        g_vpn_viste_host[0] = '\0';
        g_vpn_viste_port = 0;
    }
};

void save(const char* host, int port, uint32_t rand_value, uint64_t sess, const char* key = "k") {
    set_spa_session(host, port, 1, 0x0102, rand_value, sess, key);
}

TEST_F(SpaStore, EmptyStoreHasNoSession) {
    dovev_set_host_info("10.0.0.1", 443);
    char cookie[64];
    EXPECT_EQ(dovev_get_spa_sess(cookie, sizeof cookie), -1);
    uint8_t enc[16];
    EXPECT_EQ(dovev_get_spa_sess_encrypt(enc, sizeof enc), -1);
    uint8_t field[32] = {0};
    EXPECT_EQ(dovev_get_spa_sess_32Hex(2, field, sizeof field), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 32), std::string(32, '\xff'));
    EXPECT_EQ(dovev_get_spa_sess_32Hex(1, field, sizeof field), 0);
}

TEST_F(SpaStore, CookieValueIs28LowerCaseHexDigits) {
    save("10.0.0.1", 443, 0xAB, 0x1234);
    dovev_set_host_info("10.0.0.1", 443);
    char cookie[64];
    memset(cookie, 'z', sizeof cookie);
    ASSERT_EQ(dovev_get_spa_sess(cookie, sizeof cookie), 0);
    EXPECT_STREQ(cookie, "0102000000ab0000000000001234");
    EXPECT_EQ(strlen(cookie), 28u);

    char exact[28];
    memset(exact, 'z', sizeof exact);
    EXPECT_EQ(dovev_get_spa_sess(exact, 28), 0);
    EXPECT_EQ(std::string(exact, 28), "0102000000ab0000000000001234");
    char small[27];
    EXPECT_EQ(dovev_get_spa_sess(small, 27), -1);
}

TEST_F(SpaStore, KeyedByExactHostTextAndPort) {
    save("10.0.0.1", 443, 1, 2);
    char cookie[64] = {0};
    const struct {
        const char* host;
        int port;
        int result;
    } lookups[] = {{"10.0.0.1", 443, 0}, {"gateway.example", 443, -1}, {"10.0.0.1", 8443, -1}};
    for (const auto& l : lookups) {
        dovev_set_host_info(l.host, l.port);
        EXPECT_EQ(dovev_get_spa_sess(cookie, sizeof cookie), l.result) << l.host << ":" << l.port;
    }
}

TEST_F(SpaStore, AgentSettersUseTheCurrentGateway) {
    dovev_set_host_info("10.0.0.9", 443);
    dovev_set_spa_sess_hex(spa_sess_value{0, 5, 6});
    EXPECT_EQ(+dovev_get_spa_sess_hex().version, 0x0102);
    dovev_set_host_info("10.0.0.8", 443);
    dovev_set_spa_sess_hex(spa_sess_value{0, 0, 6});
    EXPECT_EQ(+dovev_get_spa_sess_hex().version, 0);

    const char* long_key = "0123456789012345678901234567890123456789";
    dovev_set_spa_sess_encrypt_key(long_key, 40);
    char key[32];
    dovev_get_spa_sess_encrypt_key(key, sizeof key);
    EXPECT_EQ(std::string(key), std::string(long_key, 31));
    EXPECT_EQ(get_spa_index_size(), 2);
}

TEST_F(SpaStore, ValuesWithoutAnEntryStandUntilOneIsCreated) {
    dovev_set_host_info("10.0.0.7", 443);
    spa_session_record* r = dovev_set_spa_sess_hex2(7, 8, 0x0102);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(get_spa_index_size(), 0);
    dovev_set_spa_sess_encrypt_key("key", 3);
    EXPECT_EQ(get_spa_index_size(), 1);
    EXPECT_EQ(+dovev_get_spa_sess_hex().rand_value, 7u);
}

TEST_F(SpaStore, EncryptedSessionAndTheClientHelloField) {
    save("10.0.0.1", 443, 0xCAFE, 0xBEEF, "session-key");
    dovev_set_host_info("10.0.0.1", 443);
    uint8_t enc[20];
    memset(enc, 0x55, sizeof enc);
    ASSERT_EQ(dovev_get_spa_sess_encrypt(enc, sizeof enc), 0);
    EXPECT_EQ(enc[16], 0);  // cleared over the stated size
    char key[32] = {0};
    strcpy(key, "session-key");
    spa_sess_value back{};
    int len = 16;
    ASSERT_EQ(spa_crypt_session(0, key, enc, &len, &back), 0);
    EXPECT_EQ(+back.rand_value, 0xCAFEu);
    EXPECT_EQ(+back.sess_value, 0xBEEFu);

    for (int type : {1, 2}) {
        uint8_t field[32];
        ASSERT_EQ(dovev_get_spa_sess_32Hex(type, field, sizeof field), 1);
        std::string expect(15, '\xff');
        expect.push_back(type == 1 ? '\xfe' : '\xfd');
        expect.append(reinterpret_cast<char*>(enc), 16);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 32), expect) << type;
    }
}

TEST_F(SpaStore, EncryptedSessionNeedsEntryZero) {
    save("10.0.0.1", 443, 1, 2);
    save("10.0.0.2", 443, 3, 4);
    dovev_clear_spa_info();
    EXPECT_EQ(g_vpn_viste_port, 0);
    EXPECT_EQ(g_vpn_viste_host[0], '\0');
    dovev_set_host_info("10.0.0.2", 443);
    uint8_t enc[16];
    EXPECT_EQ(dovev_get_spa_sess_encrypt(enc, sizeof enc), -1);
    // The emptied entry hides the one behind it.
    char cookie[64];
    EXPECT_EQ(dovev_get_spa_sess(cookie, sizeof cookie), -1);
    // A missing gateway entry falls back to entry 0.
    save("10.0.0.3", 443, 9, 9);
    dovev_set_host_info("10.0.0.99", 443);
    EXPECT_EQ(+dovev_get_spa_sess_hex().rand_value, 9u);
}

TEST_F(SpaStore, FullStoreTurnsOverEntryZero) {
    char host[32];
    for (int i = 0; i < 255; ++i) {
        snprintf(host, sizeof host, "10.1.%d.%d", i / 250, i % 250);
        save(host, 443, static_cast<uint32_t>(i + 1), 1);
    }
    EXPECT_EQ(get_spa_index_size(), 255);
    dovev_set_host_info("10.0.0.1", 443);
    save("10.9.9.9", 443, 777, 1);
    EXPECT_EQ(std::string(g_spa_session[0].host), "10.9.9.9");
    EXPECT_EQ(+g_spa_session[0].value.rand_value, 777u);
    EXPECT_EQ(g_vpn_viste_host[0], '\0');
    EXPECT_EQ(g_vpn_viste_port, 0);
    EXPECT_EQ(get_spa_index_size(), 255);
}

TEST_F(SpaStore, FailedKnockActionsStoreNothing) {
    save("10.0.0.1", 443, 1, 2);
    for (int action : {0, 2, 3, 9}) set_spa_session("10.0.0.1", 443, action, 0, 0, 0, nullptr);
    EXPECT_EQ(+g_spa_session[0].value.rand_value, 1u);
    EXPECT_EQ(get_spa_index_size(), 1);
}

}  // namespace
