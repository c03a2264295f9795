// The record layer's cipher and MAC choices: libgcrypt's SM4 and SM3 where
// they are chosen, OpenSSL's and our own otherwise, give the same bytes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "gm_crypto_ops.h"
#include "record_crypto.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(size_t n) {
    bytes r(n);
    RAND_bytes(r.data(), static_cast<int>(n));
    return r;
}

const gmtls::record_crypto_choice kEveryChoice[] = {{false, false}, {true, true}};

TEST(RecordCrypto, EveryChoiceGivesTheSameBytes) {
    const EVP_CIPHER* sm4 = gmtls::gmc::sm4_cbc();
    ASSERT_NE(sm4, nullptr);
    const bytes key = random_bytes(16), iv = random_bytes(16), mac_key = random_bytes(32);
    const bytes header = random_bytes(gmtls::kMacHeaderLen);
    for (size_t len : {size_t{16}, size_t{48}, size_t{4096}, size_t{16384 + 48}}) {
        const bytes plain = random_bytes(len);
        std::vector<bytes> sealed, opened, macs;
        for (const auto& choice : kEveryChoice) {
            gmtls::record_crypto w, r;
            ASSERT_TRUE(gmtls::record_crypto_init_as(&w, choice, sm4, true, true, key.data(),
                                                     iv.data(), mac_key.data(), mac_key.size()));
            ASSERT_TRUE(gmtls::record_crypto_init_as(&r, choice, sm4, true, false, key.data(),
                                                     iv.data(), mac_key.data(), mac_key.size()));
            bytes data = plain, mac(32);
            ASSERT_TRUE(gmtls::record_mac_sent(&w, header.data(), data.data(), len, mac.data()));
            // Two records under one key: the IV given is the one used.
            for (int record = 0; record < 2; ++record) {
                ASSERT_TRUE(gmtls::record_cbc(&w, iv.data(), data.data(), len));
                if (record == 0)
                    sealed.push_back(data);
                ASSERT_TRUE(gmtls::record_cbc(&r, iv.data(), data.data(), len));
                if (record == 0)
                    opened.push_back(data);
                data = plain;
            }
            macs.push_back(mac);
            gmtls::record_crypto_clear(&w);
            gmtls::record_crypto_clear(&r);
        }
        EXPECT_EQ(sealed[0], sealed[1]) << len;
        EXPECT_EQ(opened[0], plain) << len;
        EXPECT_EQ(opened[1], plain) << len;
        EXPECT_EQ(macs[0], macs[1]) << len;
        // The sealed bytes are SM4-CBC's.
        bytes reference(len + 16);
        int n = 0;
        EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv.data());
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        EVP_EncryptUpdate(ctx.get(), reference.data(), &n, plain.data(), static_cast<int>(len));
        reference.resize(static_cast<size_t>(n));
        EXPECT_EQ(sealed[0], reference) << len;
    }
}

}  // namespace
