// The record layer's cipher and MAC choices: libgcrypt's SM4 and SM3 where
// they are chosen, OpenSSL's and our own otherwise, the SM4 lanes for batches,
// give the same bytes.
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

const gmtls::record_crypto_choice kEveryChoice[] = {{false, false, false}, {true, true, true}};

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

bytes sm4_cbc_reference(const bytes& key, const uint8_t* iv, const bytes& plain) {
    bytes out(plain.size() + 16);
    int n = 0;
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    EVP_EncryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Batches as the record layer makes them (full records and a shorter last
// one) and odd ones: every record comes out as SM4-CBC of it alone, with
// lanes or without, whichever the batch's shape leaves to lanes or to the
// serial tail.
TEST(RecordCrypto, BatchSealsEachRecordAsAlone) {
    static constexpr size_t kFull = 16384 + 32 + 16;
    struct shape {
        const char* name;
        std::vector<size_t> lens;
    };
    const shape shapes[] = {
        {"one record", {kFull}},
        {"two full", {kFull, kFull}},
        {"three full", {kFull, kFull, kFull}},
        {"two full and a short one", {kFull, kFull, 48}},
        {"three full and a short one", {kFull, kFull, kFull, 64}},
        {"eight full and one block", {kFull, kFull, kFull, kFull, kFull, kFull, kFull, kFull, 16}},
        {"sixteen full", std::vector<size_t>(16, kFull)},
        {"seventeen: sixteen full and a short one",
         [] {
             std::vector<size_t> v(16, kFull);
             v.push_back(80);
             return v;
         }()},
        {"mixed lengths", {16, 4096, kFull, 48, 1024, 16, 2064}},
        {"handshake-sized", {48, 96, 16}},
    };
    const EVP_CIPHER* sm4 = gmtls::gmc::sm4_cbc();
    for (const auto& choice : kEveryChoice) {
        for (const shape& sh : shapes) {
            const bytes key = random_bytes(16), mac_key = random_bytes(32);
            gmtls::record_crypto w;
            ASSERT_TRUE(gmtls::record_crypto_init_as(&w, choice, sm4, true, true, key.data(),
                                                     key.data(), mac_key.data(), mac_key.size()));
            std::vector<bytes> plain, data, ivs;
            std::vector<gmtls::record_cbc_job> jobs;
            for (size_t len : sh.lens) {
                plain.push_back(random_bytes(len));
                ivs.push_back(random_bytes(16));
            }
            data = plain;
            for (size_t i = 0; i < sh.lens.size(); ++i)
                jobs.push_back({ivs[i].data(), data[i].data(), sh.lens[i]});
            ASSERT_TRUE(gmtls::record_cbc_batch(&w, jobs.data(), jobs.size())) << sh.name;
            for (size_t i = 0; i < sh.lens.size(); ++i)
                ASSERT_EQ(data[i], sm4_cbc_reference(key, ivs[i].data(), plain[i]))
                    << sh.name << ", record " << i << (choice.sm4_lanes_encrypt ? ", lanes" : "");
            gmtls::record_crypto_clear(&w);
        }
    }
}

}  // namespace
