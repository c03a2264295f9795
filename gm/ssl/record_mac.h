// HMAC-SM3 of the record layer, with the constant-time form that checks a
// CBC record without telling how much padding it carried.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gm/sm3.h"

namespace gmtls {

inline constexpr size_t kSm3BlockLen = gm::SM3_BLOCK_LEN;
inline constexpr size_t kSm3DigestLen = gm::SM3_DIGEST_LEN;
inline constexpr size_t kMacHeaderLen = 13;  // seq(8) type(1) version(2) length(2)

using sm3_state = gm::sm3_state;
using sm3_stream = gm::sm3_ctx;
inline void sm3_stream_init(sm3_stream* s) {
    gm::sm3_init(s);
}
inline void sm3_stream_update(sm3_stream* s, const uint8_t* data, size_t len) {
    gm::sm3_update(s, data, len);
}
inline void sm3_stream_final(sm3_stream* s, uint8_t out[kSm3DigestLen]) {
    gm::sm3_final(s, out);
}

// A key's HMAC pads, hashed once: the states after the ipad and opad blocks.
struct hmac_sm3_key {
    sm3_state inner;
    sm3_state outer;
};
void hmac_sm3_set_key(hmac_sm3_key* k, const uint8_t* key, size_t key_len);
void hmac_sm3_key_clear(hmac_sm3_key* k);

// HMAC-SM3 over the concatenation of up to two parts.
void hmac_sm3(const hmac_sm3_key& k, const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len,
              uint8_t out[kSm3DigestLen]);

// HMAC-SM3 of header[i] || data[i][0, len[i]) for `count` records (up to
// gm::SM3_LANES), computed side by side in lanes where the processor has them
// (gm::sm3_lanes_available); the same bytes as hmac_sm3 of each.
void hmac_sm3_lanes(const hmac_sm3_key& k, const uint8_t* const header[],
                    const uint8_t* const data[], const size_t len[], size_t count,
                    uint8_t* const out[]);

// The MAC of header || data[0, data_len) where data_len is secret: `data` holds
// `public_len` bytes (plaintext, MAC and padding) and the work done depends only
// on public_len. `header` already carries data_len in its last two bytes.
void hmac_sm3_cbc_record(const hmac_sm3_key& k, const uint8_t header[kMacHeaderLen],
                         const uint8_t* data, size_t data_len, size_t public_len,
                         uint8_t out[kSm3DigestLen]);

// The expected MAC of one received CBC record (hmac_sm3_cbc_record): `data`
// holds `public_len` bytes, of which the MAC covers the secret `data_len`.
struct cbc_record_mac_job {
    const uint8_t* header;  // kMacHeaderLen bytes, data_len in the last two
    const uint8_t* data;
    size_t data_len;
    size_t public_len;
    uint8_t* out;  // kSm3DigestLen bytes
};
// hmac_sm3_cbc_record of `count` records (up to gm::SM3_LANES) side by side in
// lanes where the processor has them; the work depends only on public_len.
void hmac_sm3_cbc_record_lanes(const hmac_sm3_key& k, const cbc_record_mac_job* jobs, size_t count);

// A decrypted CBC record's padding (`data_len` >= 48 bytes after the IV),
// checked in constant time: where the MAC starts, which is the length it
// covers (as if unpadded when the padding is bad), and 0xff when it is good.
struct cbc_record_padding {
    size_t mac_at;
    uint8_t good;
};
cbc_record_padding cbc_record_unpad(const uint8_t* data, size_t data_len);
// Whether the padding is good and the MAC at mac_at is `expect`: the one
// result of a record's check that may be branched on.
bool cbc_record_verdict(const uint8_t* data, size_t data_len, const cbc_record_padding& padding,
                        const uint8_t expect[kSm3DigestLen]);

}  // namespace gmtls
