// SM3 (GB/T 32905) block function, HMAC-SM3 and the constant-time record MAC.
#include "record_mac.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "gm/sm3_lanes.h"

namespace gmtls {
namespace {

// Constant-time masks: all ones or all zeros.
inline uint8_t ct_msb_to_mask(size_t a) {
    return static_cast<uint8_t>(0 - (a >> (sizeof(size_t) * 8 - 1)));
}
inline uint8_t ct_lt(size_t a, size_t b) {
    return ct_msb_to_mask(a ^ ((a ^ b) | ((a - b) ^ b)));
}
inline uint8_t ct_ge(size_t a, size_t b) {
    return static_cast<uint8_t>(~ct_lt(a, b));
}
inline uint8_t ct_is_zero(size_t a) {
    return ct_msb_to_mask(~a & (a - 1));
}
inline uint8_t ct_eq(size_t a, size_t b) {
    return ct_is_zero(a ^ b);
}
inline uint8_t ct_select(uint8_t mask, uint8_t a, uint8_t b) {
    return static_cast<uint8_t>((mask & a) | (~mask & b));
}

// Padding may hide up to 256 bytes, so this many final blocks are worked in constant time.
constexpr size_t kVarianceBlocks = (255 + 1 + kSm3DigestLen + kSm3BlockLen - 1) / kSm3BlockLen + 1;
constexpr size_t kLengthFieldLen = 8;

}  // namespace

void hmac_sm3_set_key(hmac_sm3_key* k, const uint8_t* key, size_t key_len) {
    uint8_t pad[kSm3BlockLen] = {};
    if (key_len > kSm3BlockLen) {
        sm3_stream s;
        sm3_stream_init(&s);
        sm3_stream_update(&s, key, key_len);
        sm3_stream_final(&s, pad);
    } else if (key_len > 0) {
        memcpy(pad, key, key_len);
    }
    for (auto& b : pad)
        b ^= 0x36;
    gm::sm3_state_init(&k->inner);
    gm::sm3_compress(&k->inner, pad, 1);
    for (auto& b : pad)
        b ^= 0x36 ^ 0x5c;
    gm::sm3_state_init(&k->outer);
    gm::sm3_compress(&k->outer, pad, 1);
    OPENSSL_cleanse(pad, sizeof pad);
}

void hmac_sm3_key_clear(hmac_sm3_key* k) {
    OPENSSL_cleanse(k, sizeof *k);
}

void hmac_sm3(const hmac_sm3_key& k, const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len,
              uint8_t out[kSm3DigestLen]) {
    sm3_stream s{k.inner, {}, 0, kSm3BlockLen};
    sm3_stream_update(&s, a, a_len);
    sm3_stream_update(&s, b, b_len);
    uint8_t inner[kSm3DigestLen];
    sm3_stream_final(&s, inner);
    s = sm3_stream{k.outer, {}, 0, kSm3BlockLen};
    sm3_stream_update(&s, inner, sizeof inner);
    sm3_stream_final(&s, out);
}

namespace {

// Block `i` of the inner hash's input after the ipad block: header || data,
// 0x80, zeros, the bit length. Whole blocks of data are read where they lie;
// the few others (the first, the last one or two) are put together in `scratch`.
const uint8_t* inner_block(const uint8_t* header, const uint8_t* data, size_t len, size_t blocks,
                           size_t i, uint8_t scratch[kSm3BlockLen]) {
    const size_t at = i * kSm3BlockLen;
    const size_t message_len = kMacHeaderLen + len;
    if (at >= kMacHeaderLen && at + kSm3BlockLen <= message_len)
        return data + (at - kMacHeaderLen);
    const size_t length_at = blocks * kSm3BlockLen - kLengthFieldLen;
    const uint64_t bits = 8 * (uint64_t{kSm3BlockLen} + message_len);
    for (size_t j = 0; j < kSm3BlockLen; ++j) {
        const size_t q = at + j;
        uint8_t b = 0;
        if (q < kMacHeaderLen)
            b = header[q];
        else if (q < message_len)
            b = data[q - kMacHeaderLen];
        else if (q == message_len)
            b = 0x80;
        else if (q >= length_at)
            b = static_cast<uint8_t>(bits >> (8 * (kLengthFieldLen - 1 - (q - length_at))));
        scratch[j] = b;
    }
    return scratch;
}

}  // namespace

void hmac_sm3_lanes(const hmac_sm3_key& k, const uint8_t* const header[],
                    const uint8_t* const data[], const size_t len[], size_t count,
                    uint8_t* const out[]) {
    constexpr size_t kLanes = gm::SM3_LANES;
    if (!gm::sm3_lanes_available()) {
        for (size_t l = 0; l < count; ++l)
            hmac_sm3(k, header[l], kMacHeaderLen, data[l], len[l], out[l]);
        return;
    }
    // Lanes without a record, or whose record is done, hash a block of zeros.
    static const uint8_t kIdle[kSm3BlockLen] = {};
    alignas(32) uint8_t scratch[kLanes][kSm3BlockLen];
    uint8_t inner[kLanes][kSm3DigestLen];
    size_t blocks[kLanes] = {};
    size_t most = 0;
    gm::sm3_lanes_state st;
    for (size_t l = 0; l < kLanes; ++l) {
        gm::sm3_lanes_set(&st, l, k.inner);
        if (l < count) {
            blocks[l] = (kMacHeaderLen + len[l] + 1 + kLengthFieldLen + kSm3BlockLen - 1) /
                        kSm3BlockLen;
            most = std::max(most, blocks[l]);
        }
    }
    const uint8_t* in[kLanes];
    for (size_t i = 0; i < most; ++i) {
        for (size_t l = 0; l < kLanes; ++l) {
            in[l] = l < count && i < blocks[l]
                        ? inner_block(header[l], data[l], len[l], blocks[l], i, scratch[l])
                        : kIdle;
        }
        gm::sm3_lanes_compress(&st, in);
        for (size_t l = 0; l < count; ++l) {
            if (i + 1 == blocks[l])
                gm::sm3_state_bytes(gm::sm3_lanes_get(st, l), inner[l]);
        }
    }
    // The outer hash: the inner digest after the opad block, one block each.
    const uint64_t outer_bits = 8 * uint64_t{kSm3BlockLen + kSm3DigestLen};
    for (size_t l = 0; l < kLanes; ++l) {
        gm::sm3_lanes_set(&st, l, k.outer);
        in[l] = kIdle;
        if (l >= count)
            continue;
        memset(scratch[l], 0, kSm3BlockLen);
        memcpy(scratch[l], inner[l], kSm3DigestLen);
        scratch[l][kSm3DigestLen] = 0x80;
        for (size_t j = 0; j < kLengthFieldLen; ++j)
            scratch[l][kSm3BlockLen - 1 - j] = static_cast<uint8_t>(outer_bits >> (8 * j));
        in[l] = scratch[l];
    }
    gm::sm3_lanes_compress(&st, in);
    for (size_t l = 0; l < count; ++l)
        gm::sm3_state_bytes(gm::sm3_lanes_get(st, l), out[l]);
    OPENSSL_cleanse(scratch, sizeof scratch);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(&st, sizeof st);
}

void hmac_sm3_cbc_record(const hmac_sm3_key& k, const uint8_t header[kMacHeaderLen],
                         const uint8_t* data, size_t data_len, size_t public_len,
                         uint8_t out[kSm3DigestLen]) {
    // Offsets count from the start of the header; the ipad block is already in k.inner.
    const size_t total_max = public_len + kMacHeaderLen;
    const size_t max_mac_bytes = total_max - kSm3DigestLen - 1;
    const size_t num_blocks =
        (max_mac_bytes + 1 + kLengthFieldLen + kSm3BlockLen - 1) / kSm3BlockLen;
    const size_t mac_end_offset = data_len + kMacHeaderLen;  // where 0x80 goes
    const size_t c = mac_end_offset % kSm3BlockLen;
    const size_t index_a = mac_end_offset / kSm3BlockLen;
    const size_t index_b = (mac_end_offset + kLengthFieldLen) / kSm3BlockLen;

    size_t first_variable = 0;
    size_t pos = 0;
    sm3_state st = k.inner;
    if (num_blocks > kVarianceBlocks) {
        first_variable = num_blocks - kVarianceBlocks;
        pos = kSm3BlockLen * first_variable;
        uint8_t first[kSm3BlockLen];
        memcpy(first, header, kMacHeaderLen);
        memcpy(first + kMacHeaderLen, data, kSm3BlockLen - kMacHeaderLen);
        gm::sm3_compress(&st, first, 1);
        gm::sm3_compress(&st, data + kSm3BlockLen - kMacHeaderLen, first_variable - 1);
    }

    uint64_t bits = 8 * (uint64_t{mac_end_offset} + kSm3BlockLen);
    uint8_t length_bytes[kLengthFieldLen];
    for (size_t i = 0; i < kLengthFieldLen; ++i)
        length_bytes[kLengthFieldLen - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));

    uint8_t inner[kSm3DigestLen] = {};
    for (size_t i = first_variable; i <= first_variable + kVarianceBlocks; ++i) {
        uint8_t block[kSm3BlockLen];
        const uint8_t is_block_a = ct_eq(i, index_a);
        const uint8_t is_block_b = ct_eq(i, index_b);
        for (size_t j = 0; j < kSm3BlockLen; ++j, ++pos) {
            uint8_t b = 0;
            if (pos < kMacHeaderLen)
                b = header[pos];
            else if (pos < total_max)
                b = data[pos - kMacHeaderLen];
            const uint8_t past_c = is_block_a & ct_ge(j, c);
            const uint8_t past_c1 = is_block_a & ct_ge(j, c + 1);
            b = ct_select(past_c, 0x80, b);
            b = static_cast<uint8_t>(b & ~past_c1);
            b &= static_cast<uint8_t>(~is_block_b | is_block_a);
            if (j >= kSm3BlockLen - kLengthFieldLen)
                b = ct_select(is_block_b, length_bytes[j - (kSm3BlockLen - kLengthFieldLen)], b);
            block[j] = b;
        }
        gm::sm3_compress(&st, block, 1);
        uint8_t digest[kSm3DigestLen];
        gm::sm3_state_bytes(st, digest);
        for (size_t j = 0; j < kSm3DigestLen; ++j)
            inner[j] |= digest[j] & is_block_b;
    }
    sm3_stream s{k.outer, {}, 0, kSm3BlockLen};
    sm3_stream_update(&s, inner, sizeof inner);
    sm3_stream_final(&s, out);
}

}  // namespace gmtls
