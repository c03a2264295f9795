// The record layer's cipher and MAC choices: libgcrypt's SM4 and SM3 where
// they are chosen, OpenSSL's and our own otherwise, the SM4 lanes for batches,
// give the same bytes.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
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

const gmtls::record_crypto_choice kEveryChoice[] = {{false, false, false, false},
                                                     {true, true, true, true}};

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

// A direction chosen for libgcrypt runs on OpenSSL's SM4 and our SM3 until it
// has moved kGcryptAfterBytes: a handshake's few small records never open it.
// The record that reaches the mark is libgcrypt's first, and the bytes are the
// same on both sides of it.
TEST(RecordCrypto, LibgcryptTakesOverOnceADirectionHasMovedEnough) {
    const EVP_CIPHER* sm4 = gmtls::gmc::sm4_cbc();
    ASSERT_NE(sm4, nullptr);
    const bytes key = random_bytes(16), iv = random_bytes(16), mac_key = random_bytes(32);
    const bytes header = random_bytes(gmtls::kMacHeaderLen);
    constexpr size_t kRecord = 16384 + 48;
    const gmtls::record_crypto_choice plain_choice{false, false, false, false};
    gmtls::record_crypto w, r, plain_w, plain_r;
    ASSERT_TRUE(gmtls::record_crypto_init_as(&plain_w, plain_choice, sm4, true, true, key.data(),
                                             iv.data(), mac_key.data(), mac_key.size()));
    ASSERT_TRUE(gmtls::record_crypto_init_as(&plain_r, plain_choice, sm4, true, false, key.data(),
                                             iv.data(), mac_key.data(), mac_key.size()));
    // The record layer's own choice: libgcrypt wherever this machine has it.
    ASSERT_TRUE(gmtls::record_crypto_init(&w, sm4, true, true, key.data(), iv.data(),
                                          mac_key.data(), mac_key.size()));
    ASSERT_TRUE(gmtls::record_crypto_init(&r, sm4, true, false, key.data(), iv.data(),
                                          mac_key.data(), mac_key.size()));
    const auto& chosen = gmtls::record_crypto_chosen();
    size_t moved = 0;
    // Finished-sized records first, then full ones past the mark, then odd ones.
    for (size_t len : {size_t{16}, size_t{64}, kRecord, kRecord, kRecord, kRecord, kRecord,
                       size_t{16}, size_t{48}, size_t{4096}}) {
        const bytes plain = random_bytes(len);
        bytes sealed = plain, expect_sealed = plain, mac(32), expect_mac(32);
        ASSERT_TRUE(gmtls::record_mac_sent(&w, header.data(), plain.data(), len, mac.data()));
        ASSERT_TRUE(gmtls::record_mac_sent(&plain_w, header.data(), plain.data(), len,
                                           expect_mac.data()));
        ASSERT_TRUE(gmtls::record_cbc(&plain_w, iv.data(), expect_sealed.data(), len));
        ASSERT_TRUE(gmtls::record_cbc(&w, iv.data(), sealed.data(), len));
        bytes opened = sealed;
        ASSERT_TRUE(gmtls::record_cbc(&r, iv.data(), opened.data(), len));
        moved += len;
        EXPECT_EQ(mac, expect_mac) << moved;
        EXPECT_EQ(sealed, expect_sealed) << moved;
        EXPECT_EQ(opened, plain) << moved;
        const bool past = moved >= gmtls::kGcryptAfterBytes;
        EXPECT_EQ(r.gcrypt_cipher != nullptr, past && chosen.gcrypt_sm4_decrypt) << moved;
        // The MAC counts the header too, so it crosses the mark at the same record.
        EXPECT_EQ(w.gcrypt_mac != nullptr, past && chosen.gcrypt_sm3_mac) << moved;
        EXPECT_EQ(w.gcrypt_cipher, nullptr);
    }
    for (auto* c : {&w, &r, &plain_w, &plain_r})
        gmtls::record_crypto_clear(c);
}

// The sending direction's SM4 suite under fresh keys, with a choice given.
struct sending_keys {
    const bytes key = random_bytes(16), mac_key = random_bytes(32);
    gmtls::record_crypto crypto;
    bool ok;
    explicit sending_keys(const gmtls::record_crypto_choice& choice)
        : ok(gmtls::record_crypto_init_as(&crypto, choice, gmtls::gmc::sm4_cbc(), true, true,
                                          key.data(), key.data(), mac_key.data(),
                                          mac_key.size())) {}
    ~sending_keys() { gmtls::record_crypto_clear(&crypto); }
};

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
// one) and odd ones, sealed as it seals them: the MACs behind each record's
// data, then the CBC chains. Every record comes out as HMAC-SM3 and SM4-CBC of
// it alone, whichever parts of the batch lanes take and whichever go serially.
TEST(RecordCrypto, BatchSealsEachRecordAsAlone) {
    static constexpr size_t kFull = 16384;
    struct shape {
        const char* name;
        std::vector<size_t> lens;  // plaintext bytes of each record
    };
    const shape shapes[] = {
        {"one record", {kFull}},
        {"two full", {kFull, kFull}},
        {"three full", {kFull, kFull, kFull}},
        {"two full and a short one", {kFull, kFull, 100}},
        {"three full and a short one", {kFull, kFull, kFull, 16}},
        {"nine full and one byte", std::vector<size_t>{kFull, kFull, kFull, kFull, kFull, kFull,
                                                      kFull, kFull, kFull, 1}},
        {"sixteen full", std::vector<size_t>(16, kFull)},
        {"seventeen: sixteen full and a short one",
         [] {
             std::vector<size_t> v(16, kFull);
             v.push_back(80);
             return v;
         }()},
        // Where header, 0x80 and length field cross the MAC's block edges.
        {"mixed lengths", {0, 42, 51, 107, kFull, 5000, 115, 64, 63, 1, 2}},
        {"handshake-sized", {16, 64, 0}},
    };
    for (const auto& choice : kEveryChoice) {
        for (const shape& sh : shapes) {
            sending_keys keys(choice);
            ASSERT_TRUE(keys.ok);
            const size_t count = sh.lens.size();
            std::vector<bytes> headers, records, ivs;
            std::vector<gmtls::record_mac_job> macs;
            std::vector<gmtls::record_cbc_job> cbcs;
            for (size_t len : sh.lens) {
                const size_t pad = 16 - (len + 32) % 16;
                headers.push_back(random_bytes(gmtls::kMacHeaderLen));
                bytes rec = random_bytes(len);
                rec.resize(len + 32 + pad, static_cast<uint8_t>(pad - 1));
                records.push_back(rec);
                ivs.push_back(random_bytes(16));
            }
            for (size_t i = 0; i < count; ++i) {
                macs.push_back({headers[i].data(), records[i].data(), sh.lens[i],
                                records[i].data() + sh.lens[i]});
                cbcs.push_back({ivs[i].data(), records[i].data(), records[i].size()});
            }
            const std::vector<bytes> plain = records;
            ASSERT_TRUE(gmtls::record_mac_sent_batch(&keys.crypto, macs.data(), count)) << sh.name;
            std::vector<bytes> macced = records;
            ASSERT_TRUE(gmtls::record_cbc_batch(&keys.crypto, cbcs.data(), count)) << sh.name;
            for (size_t i = 0; i < count; ++i) {
                const auto mac_at = static_cast<long>(sh.lens[i]);
                bytes input = headers[i];
                input.insert(input.end(), plain[i].begin(), plain[i].begin() + mac_at);
                uint8_t expect[32];
                unsigned expect_len = 0;
                HMAC(EVP_sm3(), keys.mac_key.data(), static_cast<int>(keys.mac_key.size()),
                     input.data(), input.size(), expect, &expect_len);
                const std::string where = std::string(sh.name) + ", record " + std::to_string(i) +
                                          (choice.sm3_lanes_mac ? ", lanes" : ", serial");
                ASSERT_EQ(bytes(macced[i].begin() + mac_at, macced[i].begin() + mac_at + 32),
                          bytes(expect, expect + 32))
                    << where;
                ASSERT_EQ(records[i], sm4_cbc_reference(keys.key, ivs[i].data(), macced[i]))
                    << where;
            }
        }
    }
}

}  // namespace
