// SM4-CBC in lanes against OpenSSL's SM4-CBC: random keys and IVs, every lane
// count, lengths around block multiples up to a whole sealed record.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "gm/sms4.h"
#include "gm/sms4_lanes.h"
#include "gm_test_util.h"

namespace {

using gm_test::bytes;
using gm_test::evp_crypt;
using gm_test::random_bytes;

using chain_block = std::array<unsigned char, 16>;
unsigned char (*chains(std::vector<chain_block>& v))[16] {
    return reinterpret_cast<unsigned char (*)[16]>(v.data());
}

class Sms4Lanes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!gm::sms4_lanes_available())
            GTEST_SKIP() << "this processor lacks AES-NI or AVX2: the SM4 lanes are not used";
    }
};

// The lanes' schedule, and one block through it.
TEST_F(Sms4Lanes, KeyScheduleMatchesTheTableSchedule) {
    for (int round = 0; round < 64; ++round) {
        bytes key = random_bytes(16);
        uint32_t lanes_rk[32], table_rk[32];
        gm::sms4_lanes_set_key(lanes_rk, key.data());
        gm::sms4_set_encrypt_key(table_rk, key.data());
        ASSERT_EQ(bytes(reinterpret_cast<uint8_t*>(lanes_rk), reinterpret_cast<uint8_t*>(lanes_rk) + 128),
                  bytes(reinterpret_cast<uint8_t*>(table_rk), reinterpret_cast<uint8_t*>(table_rk) + 128))
            << round;
    }
}

TEST_F(Sms4Lanes, StandardExample) {
    const bytes key = gm_test::hex("0123456789abcdeffedcba9876543210");
    uint32_t rk[32];
    gm::sms4_lanes_set_key(rk, key.data());
    bytes block = key;
    unsigned char iv[1][16] = {};
    unsigned char* data[1] = {block.data()};
    gm::sms4_cbc_encrypt_lanes(rk, data, iv, 1, 1);
    EXPECT_EQ(gm_test::to_hex(block), "681EDF34D206965E86B3E94F536E4246");
    EXPECT_EQ(bytes(iv[0], iv[0] + 16), block);
}

// Each lane its own key-sharing chain: every lane equals OpenSSL's CBC of it,
// and the chaining value left behind is the lane's last ciphertext block.
TEST_F(Sms4Lanes, EveryLaneCountAndLengthMatchesOpenSslCbc) {
    // A record of 16 KiB sealed: plaintext, the 32-byte MAC, 16 bytes of padding.
    const size_t kRecordBlocks = (16384 + 32 + 16) / 16;
    const size_t lengths_blocks[] = {0,   1,   2,   3,   4,   7,    8,    9,
                                     15,  16,  17,  31,  33,  255,  256,  257,
                                     511, 512, 513, 1024, kRecordBlocks - 1, kRecordBlocks};
    const EVP_CIPHER* cbc = EVP_sm4_cbc();
    ASSERT_NE(cbc, nullptr);
    for (size_t lanes = 1; lanes <= gm::SMS4_MAX_LANES; ++lanes) {
        for (size_t blocks : lengths_blocks) {
            const bytes key = random_bytes(16);
            uint32_t rk[32];
            gm::sms4_lanes_set_key(rk, key.data());
            std::vector<bytes> plain(lanes), buf(lanes);
            std::vector<unsigned char*> data(lanes);
            std::vector<chain_block> iv(lanes);
            std::vector<bytes> first_iv(lanes);
            for (size_t i = 0; i < lanes; ++i) {
                plain[i] = random_bytes(16 * blocks);
                buf[i] = plain[i];
                data[i] = buf[i].data();
                first_iv[i] = random_bytes(16);
                memcpy(iv[i].data(), first_iv[i].data(), 16);
            }
            gm::sms4_cbc_encrypt_lanes(rk, data.data(), chains(iv), lanes, blocks);
            for (size_t i = 0; i < lanes; ++i) {
                const bytes expect = evp_crypt(cbc, key, first_iv[i], plain[i], 1);
                ASSERT_EQ(buf[i], expect) << lanes << " lanes, " << blocks << " blocks, lane " << i;
                const bytes last = blocks == 0 ? first_iv[i] : bytes(expect.end() - 16, expect.end());
                ASSERT_EQ(bytes(iv[i].begin(), iv[i].end()), last) << lanes << " lanes, lane " << i;
            }
        }
    }
}

// A chain cut over two calls, with another lane count the second time, is
// the same chain: the record layer goes on with fewer lanes once short records end.
TEST_F(Sms4Lanes, ChainsContinueAcrossCalls) {
    const EVP_CIPHER* cbc = EVP_sm4_cbc();
    const bytes key = random_bytes(16);
    uint32_t rk[32];
    gm::sms4_lanes_set_key(rk, key.data());
    const size_t lanes = 11, first = 5, second = 40;
    std::vector<bytes> plain(lanes), buf(lanes), first_iv(lanes);
    std::vector<unsigned char*> data(lanes);
    std::vector<chain_block> iv(lanes);
    for (size_t i = 0; i < lanes; ++i) {
        plain[i] = random_bytes(16 * (first + second));
        buf[i] = plain[i];
        data[i] = buf[i].data();
        first_iv[i] = random_bytes(16);
        memcpy(iv[i].data(), first_iv[i].data(), 16);
    }
    gm::sms4_cbc_encrypt_lanes(rk, data.data(), chains(iv), lanes, first);
    // Lane 0 stops; the other ten go on, eight of them in a narrower call.
    for (size_t i = 1; i < lanes; ++i)
        data[i] += 16 * first;
    gm::sms4_cbc_encrypt_lanes(rk, data.data() + 1, chains(iv) + 1, lanes - 1, second);
    const bytes lane0 = evp_crypt(cbc, key, first_iv[0],
                                  bytes(plain[0].begin(), plain[0].begin() + 16 * first), 1);
    EXPECT_EQ(bytes(buf[0].begin(), buf[0].begin() + 16 * first), lane0);
    EXPECT_EQ(bytes(buf[0].begin() + 16 * first, buf[0].end()),
              bytes(plain[0].begin() + 16 * first, plain[0].end()));
    for (size_t i = 1; i < lanes; ++i)
        EXPECT_EQ(buf[i], evp_crypt(cbc, key, first_iv[i], plain[i], 1)) << i;
}

}  // namespace
