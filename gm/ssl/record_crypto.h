// The record layer's block cipher in CBC mode and its HMAC-SM3, each direction
// through the fastest correct code on this machine. The choice is made once,
// here, from what libgcrypt reports of its accelerated code and what the
// processor has:
// - SM4-CBC decryption: libgcrypt's SM4 with AES-NI and AVX/AVX2, which works
//   on 8 or 16 blocks at once (CBC decryption is parallel); without those,
//   OpenSSL's.
// - SM4-CBC encryption: OpenSSL's for one record. CBC encryption is serial,
//   one block after the other, and there OpenSSL's single-block SM4 is the
//   faster. Several records sealed together run in lanes, one block of each
//   record per step, on our SM4 with AES-NI and AVX2 (gm/sms4_lanes.h).
// - SM1-CBC: our SM1 through OpenSSL's cipher object (no one else has SM1).
// - HMAC-SM3 of records sent: libgcrypt's SM3 with AVX and BMI2; without
//   those, our own. Several records sealed together: our SM3 in eight lanes
//   with AVX2 (gm/sm3_lanes.h).
// - HMAC-SM3 of records received: our own SM3 in the constant-time form that
//   hides the padding length, which needs the hash state between blocks;
//   several records read together in eight lanes with AVX2, in that form too.
// All of them give the same bytes; only the speed differs. libgcrypt's parts
// wait until a direction has moved kGcryptAfterBytes: starting it takes longer
// than it saves on the few small records of a handshake, which OpenSSL's SM4
// and our SM3 take meanwhile.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "record_mac.h"

namespace gmtls {

// What the choice came to, for the record and for the benchmark's report.
struct record_crypto_choice {
    bool gcrypt_sm4_decrypt;
    bool gcrypt_sm3_mac;
    bool sm4_lanes_encrypt;
    bool sm3_lanes_mac;
};
const record_crypto_choice& record_crypto_chosen();

// Bytes a direction moves before libgcrypt takes over where it was chosen:
// about what its start-up costs, at the difference in speed.
inline constexpr size_t kGcryptAfterBytes = 64 * 1024;

// One direction's cipher and MAC key. `cipher` is the suite's CBC cipher
// object; `sm4` tells whether it is SM4 (libgcrypt may take over).
struct record_crypto {
    bool write = false;
    EVP_CIPHER_CTX* evp = nullptr;
    void* gcrypt_cipher = nullptr;  // gcry_cipher_hd_t when libgcrypt decrypts
    void* gcrypt_mac = nullptr;     // gcry_md_hd_t when libgcrypt MACs sent records
    // libgcrypt chosen for this direction and not yet open: the key it will
    // be given, and the bytes left until then.
    bool gcrypt_pending = false;
    bool gcrypt_needs_hw = false;  // confirmed by record_crypto_chosen() on opening
    size_t gcrypt_after = 0;
    uint8_t gcrypt_key[32]{};
    size_t gcrypt_key_len = 0;
    hmac_sm3_key mac{};
    bool sm3_lanes = false;  // batches of records are MACed in lanes
    bool sm4_lanes = false;  // lanes_rk holds the SM4 schedule for batches
    uint32_t lanes_rk[32]{};
};

bool record_crypto_init(record_crypto* c, const EVP_CIPHER* cipher, bool sm4, bool write,
                        const uint8_t* key, const uint8_t* iv, const uint8_t* mac_key,
                        size_t mac_key_len);
// The same with a choice given (tests compare every choice; libgcrypt is taken
// only where it is usable, once the direction has moved kGcryptAfterBytes).
bool record_crypto_init_as(record_crypto* c, const record_crypto_choice& choice,
                           const EVP_CIPHER* cipher, bool sm4, bool write, const uint8_t* key,
                           const uint8_t* iv, const uint8_t* mac_key, size_t mac_key_len);
void record_crypto_clear(record_crypto* c);

// Encrypts or decrypts (the direction set at init) `len` bytes in place, a
// multiple of the block size, under a fresh IV.
bool record_cbc(record_crypto* c, const uint8_t iv[16], uint8_t* data, size_t len);

// One record of a batch: `len` bytes (a multiple of the block size) in place,
// under the record's own IV.
struct record_cbc_job {
    const uint8_t* iv;
    uint8_t* data;
    size_t len;
};
// Records one application write seals together: their CBC chains are
// independent, so they are encrypted side by side.
inline constexpr size_t kWriteBatchRecords = 16;
// Encrypts every job, as record_cbc would one after the other.
bool record_cbc_batch(record_crypto* c, const record_cbc_job* jobs, size_t count);

// HMAC-SM3 of header || data for a record being sent.
bool record_mac_sent(record_crypto* c, const uint8_t header[kMacHeaderLen], const uint8_t* data,
                     size_t len, uint8_t out[kSm3DigestLen]);

// The MAC of one record of a batch; `out` lies outside every job's data.
struct record_mac_job {
    const uint8_t* header;  // kMacHeaderLen bytes
    const uint8_t* data;
    size_t len;
    uint8_t* out;
};
// MACs every job, as record_mac_sent would one after the other.
bool record_mac_sent_batch(record_crypto* c, const record_mac_job* jobs, size_t count);

// Computes every job's MAC in constant time, side by side in lanes where
// enough records are received together.
void record_mac_received_batch(const record_crypto* c, const cbc_record_mac_job* jobs,
                               size_t count);

}  // namespace gmtls
