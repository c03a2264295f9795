// The record layer's CBC cipher and HMAC-SM3, chosen once (see record_crypto.h).
#include "record_crypto.h"

#include <gcrypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "gm/sm3_lanes.h"
#include "gm/sms4_lanes.h"

namespace gmtls {
namespace {

// libgcrypt is started once for the process, without secure memory: the keys
// it holds live in ordinary memory that it wipes on close, as OpenSSL's do.
bool gcrypt_ready() {
    static bool ready = false;
    static std::once_flag once;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
            if (gcry_check_version(GCRYPT_VERSION) == nullptr)
                return;
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        ready = true;
    });
    return ready;
}

// Whether libgcrypt reports every one of the hardware features named.
bool gcrypt_has(const char* const* features, size_t count) {
    char* config = gcry_get_config(0, "hwflist");
    if (config == nullptr)
        return false;
    bool all = true;
    for (size_t i = 0; i < count && all; ++i)
        all = strstr(config, features[i]) != nullptr;
    gcry_free(config);
    return all;
}

// Lanes pay from this many records on: for fewer, OpenSSL's SM4 or
// libgcrypt's SM3 taking one record after the other is as fast (the lanes rows
// of bench/gm_crypto against the serial limit of bench/gm_tls).
constexpr size_t kMinSm4Lanes = 3;
constexpr size_t kMinSm3Lanes = 4;

record_crypto_choice choose() {
    record_crypto_choice c{};
    c.sm4_lanes_encrypt = gm::sms4_lanes_available();
    c.sm3_lanes_mac = gm::sm3_lanes_available();
    if (!gcrypt_ready())
        return c;
    static const char* const sm4_features[] = {"intel-aesni", "intel-avx"};
    static const char* const sm3_features[] = {"intel-avx", "intel-bmi2"};
    c.gcrypt_sm4_decrypt = gcrypt_has(sm4_features, 2);
    c.gcrypt_sm3_mac = gcrypt_has(sm3_features, 2);
    return c;
}

gcry_cipher_hd_t cipher_handle(const record_crypto* c) {
    return static_cast<gcry_cipher_hd_t>(c->gcrypt_cipher);
}
gcry_md_hd_t mac_handle(const record_crypto* c) {
    return static_cast<gcry_md_hd_t>(c->gcrypt_mac);
}

}  // namespace

const record_crypto_choice& record_crypto_chosen() {
    static const record_crypto_choice chosen = choose();
    return chosen;
}

bool record_crypto_init(record_crypto* c, const EVP_CIPHER* cipher, bool sm4, bool write,
                        const uint8_t* key, const uint8_t* iv, const uint8_t* mac_key,
                        size_t mac_key_len) {
    // libgcrypt's parts are asked for here and confirmed on opening, so that
    // the choice does not start it either.
    const record_crypto_choice lazy{true, true, gm::sms4_lanes_available(),
                                    gm::sm3_lanes_available()};
    if (!record_crypto_init_as(c, lazy, cipher, sm4, write, key, iv, mac_key, mac_key_len))
        return false;
    c->gcrypt_needs_hw = c->gcrypt_pending;
    return true;
}

bool record_crypto_init_as(record_crypto* c, const record_crypto_choice& choice,
                           const EVP_CIPHER* cipher, bool sm4, bool write, const uint8_t* key,
                           const uint8_t* iv, const uint8_t* mac_key, size_t mac_key_len) {
    record_crypto_clear(c);
    record_crypto_choice chosen = choice;
    chosen.sm4_lanes_encrypt &= gm::sms4_lanes_available();
    chosen.sm3_lanes_mac &= gm::sm3_lanes_available();
    c->write = write;
    c->evp = EVP_CIPHER_CTX_new();
    if (c->evp == nullptr || EVP_CipherInit_ex(c->evp, cipher, nullptr, key, iv, write) != 1 ||
        EVP_CIPHER_CTX_set_padding(c->evp, 0) != 1) {
        record_crypto_clear(c);
        return false;
    }
    hmac_sm3_set_key(&c->mac, mac_key, mac_key_len);
    // One part at most per direction: decryption received, or the MAC sent.
    const uint8_t* gcrypt_key = nullptr;
    size_t gcrypt_key_len = 0;
    if (sm4 && !write && chosen.gcrypt_sm4_decrypt) {
        gcrypt_key = key;
        gcrypt_key_len = 16;
    } else if (write && chosen.gcrypt_sm3_mac && mac_key_len <= sizeof c->gcrypt_key) {
        gcrypt_key = mac_key;
        gcrypt_key_len = mac_key_len;
    }
    if (gcrypt_key != nullptr) {
        memcpy(c->gcrypt_key, gcrypt_key, gcrypt_key_len);
        c->gcrypt_key_len = gcrypt_key_len;
        c->gcrypt_after = kGcryptAfterBytes;
        c->gcrypt_pending = true;
    }
    if (sm4 && write && chosen.sm4_lanes_encrypt) {
        gm::sms4_lanes_set_key(c->lanes_rk, key);
        c->sm4_lanes = true;
    }
    c->sm3_lanes = chosen.sm3_lanes_mac;
    return true;
}

void record_crypto_clear(record_crypto* c) {
    EVP_CIPHER_CTX_free(c->evp);
    c->evp = nullptr;
    gcry_cipher_close(cipher_handle(c));  // wipes the key schedule
    c->gcrypt_cipher = nullptr;
    gcry_md_close(mac_handle(c));
    c->gcrypt_mac = nullptr;
    OPENSSL_cleanse(c->gcrypt_key, sizeof c->gcrypt_key);
    c->gcrypt_key_len = 0;
    c->gcrypt_pending = false;
    c->gcrypt_needs_hw = false;
    hmac_sm3_key_clear(&c->mac);
    OPENSSL_cleanse(c->lanes_rk, sizeof c->lanes_rk);
    c->sm4_lanes = false;
    c->sm3_lanes = false;
}

namespace {

// Opens the direction's libgcrypt part, once. Where libgcrypt cannot take it,
// the direction goes on as it was, with the same bytes.
void open_gcrypt(record_crypto* c) {
    c->gcrypt_pending = false;
    bool usable = gcrypt_ready();
    if (usable && c->gcrypt_needs_hw) {
        const record_crypto_choice& hw = record_crypto_chosen();
        usable = c->write ? hw.gcrypt_sm3_mac : hw.gcrypt_sm4_decrypt;
    }
    if (usable && !c->write) {
        gcry_cipher_hd_t h = nullptr;
        if (gcry_cipher_open(&h, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_CBC, 0) == 0 &&
            gcry_cipher_setkey(h, c->gcrypt_key, c->gcrypt_key_len) == 0)
            c->gcrypt_cipher = h;
        else
            gcry_cipher_close(h);
    } else if (usable) {
        gcry_md_hd_t h = nullptr;
        if (gcry_md_open(&h, GCRY_MD_SM3, GCRY_MD_FLAG_HMAC) == 0 &&
            gcry_md_setkey(h, c->gcrypt_key, c->gcrypt_key_len) == 0)
            c->gcrypt_mac = h;
        else
            gcry_md_close(h);
    }
    OPENSSL_cleanse(c->gcrypt_key, sizeof c->gcrypt_key);
    c->gcrypt_key_len = 0;
}

// Counts a record towards libgcrypt's opening; the record that reaches
// kGcryptAfterBytes is the first libgcrypt takes.
void count_for_gcrypt(record_crypto* c, size_t len) {
    if (!c->gcrypt_pending)
        return;
    if (len < c->gcrypt_after) {
        c->gcrypt_after -= len;
        return;
    }
    open_gcrypt(c);
}

}  // namespace

bool record_cbc(record_crypto* c, const uint8_t iv[16], uint8_t* data, size_t len) {
    if (!c->write)
        count_for_gcrypt(c, len);
    if (gcry_cipher_hd_t h = cipher_handle(c)) {
        return gcry_cipher_setiv(h, iv, 16) == 0 &&
               gcry_cipher_decrypt(h, data, len, nullptr, 0) == 0;
    }
    int outl = 0;
    return c->evp != nullptr && EVP_CipherInit_ex(c->evp, nullptr, nullptr, nullptr, iv, -1) == 1 &&
           EVP_CipherUpdate(c->evp, data, &outl, data, static_cast<int>(len)) == 1 &&
           static_cast<size_t>(outl) == len;
}

namespace {

// Up to SMS4_MAX_LANES records: all of them in lanes while enough have blocks
// left, then the last few one after the other, each chain going on from where
// the lanes left it.
bool cbc_in_lanes(record_crypto* c, const record_cbc_job* jobs, size_t count) {
    constexpr size_t kBlock = gm::SMS4_BLOCK_SIZE;
    unsigned char chain[gm::SMS4_MAX_LANES][kBlock];
    size_t done[gm::SMS4_MAX_LANES] = {};
    for (size_t i = 0; i < count; ++i)
        memcpy(chain[i], jobs[i].iv, kBlock);
    for (;;) {
        size_t lane_job[gm::SMS4_MAX_LANES];
        size_t lanes = 0;
        size_t steps = SIZE_MAX;
        for (size_t i = 0; i < count; ++i) {
            const size_t left = jobs[i].len / kBlock - done[i];
            if (left > 0) {
                lane_job[lanes++] = i;
                steps = std::min(steps, left);
            }
        }
        if (lanes < kMinSm4Lanes)
            break;
        unsigned char* data[gm::SMS4_MAX_LANES];
        unsigned char lane_chain[gm::SMS4_MAX_LANES][kBlock];
        for (size_t l = 0; l < lanes; ++l) {
            data[l] = jobs[lane_job[l]].data + kBlock * done[lane_job[l]];
            memcpy(lane_chain[l], chain[lane_job[l]], kBlock);
        }
        gm::sms4_cbc_encrypt_lanes(c->lanes_rk, data, lane_chain, lanes, steps);
        for (size_t l = 0; l < lanes; ++l) {
            memcpy(chain[lane_job[l]], lane_chain[l], kBlock);
            done[lane_job[l]] += steps;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t from = kBlock * done[i];
        if (from < jobs[i].len &&
            !record_cbc(c, chain[i], jobs[i].data + from, jobs[i].len - from))
            return false;
    }
    return true;
}

}  // namespace

bool record_cbc_batch(record_crypto* c, const record_cbc_job* jobs, size_t count) {
    if (!c->sm4_lanes || count < kMinSm4Lanes) {
        for (size_t i = 0; i < count; ++i) {
            if (!record_cbc(c, jobs[i].iv, jobs[i].data, jobs[i].len))
                return false;
        }
        return true;
    }
    for (size_t at = 0; at < count; at += gm::SMS4_MAX_LANES) {
        if (!cbc_in_lanes(c, jobs + at, std::min(count - at, gm::SMS4_MAX_LANES)))
            return false;
    }
    return true;
}

bool record_mac_sent(record_crypto* c, const uint8_t header[kMacHeaderLen], const uint8_t* data,
                     size_t len, uint8_t out[kSm3DigestLen]) {
    count_for_gcrypt(c, kMacHeaderLen + len);
    gcry_md_hd_t h = mac_handle(c);
    if (h == nullptr) {
        hmac_sm3(c->mac, header, kMacHeaderLen, data, len, out);
        return true;
    }
    // The reset starts from the key's pads again.
    gcry_md_reset(h);
    gcry_md_write(h, header, kMacHeaderLen);
    gcry_md_write(h, data, len);
    const unsigned char* mac = gcry_md_read(h, GCRY_MD_SM3);
    if (mac == nullptr)
        return false;
    memcpy(out, mac, kSm3DigestLen);
    return true;
}

bool record_mac_sent_batch(record_crypto* c, const record_mac_job* jobs, size_t count) {
    size_t at = 0;
    // Whole groups of lanes while enough records are left for lanes to pay.
    while (c->sm3_lanes && count - at >= kMinSm3Lanes) {
        const size_t group = std::min(count - at, gm::SM3_LANES);
        const uint8_t* header[gm::SM3_LANES];
        const uint8_t* data[gm::SM3_LANES];
        size_t len[gm::SM3_LANES];
        uint8_t* out[gm::SM3_LANES];
        for (size_t l = 0; l < group; ++l) {
            const record_mac_job& j = jobs[at + l];
            header[l] = j.header;
            data[l] = j.data;
            len[l] = j.len;
            out[l] = j.out;
        }
        hmac_sm3_lanes(c->mac, header, data, len, group, out);
        at += group;
    }
    for (; at < count; ++at) {
        const record_mac_job& j = jobs[at];
        if (!record_mac_sent(c, j.header, j.data, j.len, j.out))
            return false;
    }
    return true;
}

void record_mac_received_batch(const record_crypto* c, const cbc_record_mac_job* jobs,
                               size_t count) {
    size_t at = 0;
    while (c->sm3_lanes && count - at >= kMinSm3Lanes) {
        const size_t group = std::min(count - at, gm::SM3_LANES);
        hmac_sm3_cbc_record_lanes(c->mac, jobs + at, group);
        at += group;
    }
    for (; at < count; ++at) {
        const cbc_record_mac_job& j = jobs[at];
        hmac_sm3_cbc_record(c->mac, j.header, j.data, j.data_len, j.public_len, j.out);
    }
}

}  // namespace gmtls
