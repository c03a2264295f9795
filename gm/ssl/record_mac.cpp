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
// A value the compiler cannot see through: without it, it may walk the
// padding with an index counted from the secret length, an address formed from
// the secret that the memcheck check flags.
inline size_t value_barrier(size_t a) {
    __asm__("" : "+r"(a));
    return a;
}

// Padding may hide up to 256 bytes, so this many final blocks are worked in constant time.
constexpr size_t kMaxCbcPadding = 256;
constexpr size_t kVarianceBlocks =
    (kMaxCbcPadding + kSm3DigestLen + kSm3BlockLen - 1) / kSm3BlockLen + 1;
constexpr size_t kLengthFieldLen = 8;
// Lanes without a record, or whose record is done, hash a block of zeros.
constexpr uint8_t kIdleBlock[kSm3BlockLen] = {};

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

namespace {

// The outer hash of each lane's record: its inner digest after the opad block,
// one block each, the lanes side by side.
void outer_in_lanes(const hmac_sm3_key& k, gm::sm3_lanes_state* st,
                    const uint8_t (*inner)[kSm3DigestLen], size_t count,
                    uint8_t (*scratch)[kSm3BlockLen], uint8_t* const out[]) {
    const uint64_t outer_bits = 8 * uint64_t{kSm3BlockLen + kSm3DigestLen};
    const uint8_t* in[gm::SM3_LANES];
    for (size_t l = 0; l < gm::SM3_LANES; ++l) {
        gm::sm3_lanes_set(st, l, k.outer);
        in[l] = kIdleBlock;
        if (l >= count)
            continue;
        memset(scratch[l], 0, kSm3BlockLen);
        memcpy(scratch[l], inner[l], kSm3DigestLen);
        scratch[l][kSm3DigestLen] = 0x80;
        for (size_t j = 0; j < kLengthFieldLen; ++j)
            scratch[l][kSm3BlockLen - 1 - j] = static_cast<uint8_t>(outer_bits >> (8 * j));
        in[l] = scratch[l];
    }
    gm::sm3_lanes_compress(st, in);
    for (size_t l = 0; l < count; ++l)
        gm::sm3_state_bytes(gm::sm3_lanes_get(*st, l), out[l]);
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
                        : kIdleBlock;
        }
        gm::sm3_lanes_compress(&st, in);
        for (size_t l = 0; l < count; ++l) {
            if (i + 1 == blocks[l])
                gm::sm3_state_bytes(gm::sm3_lanes_get(st, l), inner[l]);
        }
    }
    outer_in_lanes(k, &st, inner, count, scratch, out);
    OPENSSL_cleanse(scratch, sizeof scratch);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(&st, sizeof st);
}

namespace {

// The inner hash of a CBC record whose MACed length is secret, as blocks:
// those before the last kVarianceBlocks + 1 that the padding cannot reach are
// read as they are; the others are put together in constant time, and the
// digest after the block holding the length field is kept, masked.
struct cbc_record_plan {
    size_t total_max;       // header and the whole decrypted data
    size_t first_variable;  // the first block worked in constant time
    size_t steps;           // blocks hashed in all
    size_t index_a;         // the block where 0x80 goes (secret)
    size_t index_b;         // the block with the length field (secret)
    size_t c;               // 0x80's place in block index_a (secret)
    uint8_t length_bytes[kLengthFieldLen];
};

cbc_record_plan plan_cbc_record(size_t data_len, size_t public_len) {
    cbc_record_plan p{};
    p.total_max = public_len + kMacHeaderLen;
    const size_t max_mac_bytes = p.total_max - kSm3DigestLen - 1;
    const size_t num_blocks =
        (max_mac_bytes + 1 + kLengthFieldLen + kSm3BlockLen - 1) / kSm3BlockLen;
    const size_t mac_end_offset = data_len + kMacHeaderLen;  // where 0x80 goes
    p.c = mac_end_offset % kSm3BlockLen;
    p.index_a = mac_end_offset / kSm3BlockLen;
    p.index_b = (mac_end_offset + kLengthFieldLen) / kSm3BlockLen;
    p.first_variable = num_blocks > kVarianceBlocks ? num_blocks - kVarianceBlocks : 0;
    p.steps = p.first_variable + kVarianceBlocks + 1;
    const uint64_t bits = 8 * (uint64_t{mac_end_offset} + kSm3BlockLen);
    for (size_t i = 0; i < kLengthFieldLen; ++i)
        p.length_bytes[kLengthFieldLen - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    return p;
}

// Block i of the plan; the first one and the variable ones are built in `block`.
const uint8_t* cbc_record_block(const cbc_record_plan& p, const uint8_t* header,
                                const uint8_t* data, size_t i, uint8_t block[kSm3BlockLen]) {
    if (i < p.first_variable) {
        if (i > 0)
            return data + (i * kSm3BlockLen - kMacHeaderLen);
        memcpy(block, header, kMacHeaderLen);
        memcpy(block + kMacHeaderLen, data, kSm3BlockLen - kMacHeaderLen);
        return block;
    }
    const uint8_t is_block_a = ct_eq(i, p.index_a);
    const uint8_t is_block_b = ct_eq(i, p.index_b);
    size_t pos = i * kSm3BlockLen;
    for (size_t j = 0; j < kSm3BlockLen; ++j, ++pos) {
        uint8_t b = 0;
        if (pos < kMacHeaderLen)
            b = header[pos];
        else if (pos < p.total_max)
            b = data[pos - kMacHeaderLen];
        const uint8_t past_c = is_block_a & ct_ge(j, p.c);
        const uint8_t past_c1 = is_block_a & ct_ge(j, p.c + 1);
        b = ct_select(past_c, 0x80, b);
        b = static_cast<uint8_t>(b & ~past_c1);
        b &= static_cast<uint8_t>(~is_block_b | is_block_a);
        if (j >= kSm3BlockLen - kLengthFieldLen)
            b = ct_select(is_block_b, p.length_bytes[j - (kSm3BlockLen - kLengthFieldLen)], b);
        block[j] = b;
    }
    return block;
}

// After block i is hashed: its digest joins `inner` when i holds the length field.
void keep_if_last(const cbc_record_plan& p, size_t i, const sm3_state& st,
                  uint8_t inner[kSm3DigestLen]) {
    if (i < p.first_variable)
        return;
    const uint8_t is_block_b = ct_eq(i, p.index_b);
    uint8_t digest[kSm3DigestLen];
    gm::sm3_state_bytes(st, digest);
    for (size_t j = 0; j < kSm3DigestLen; ++j)
        inner[j] |= digest[j] & is_block_b;
}

}  // namespace

void hmac_sm3_cbc_record(const hmac_sm3_key& k, const uint8_t header[kMacHeaderLen],
                         const uint8_t* data, size_t data_len, size_t public_len,
                         uint8_t out[kSm3DigestLen]) {
    const cbc_record_plan p = plan_cbc_record(data_len, public_len);
    sm3_state st = k.inner;
    uint8_t block[kSm3BlockLen];
    uint8_t inner[kSm3DigestLen] = {};
    size_t i = 0;
    if (p.first_variable > 0) {
        // The blocks the padding cannot reach in one go, the ordinary way.
        gm::sm3_compress(&st, cbc_record_block(p, header, data, 0, block), 1);
        gm::sm3_compress(&st, data + kSm3BlockLen - kMacHeaderLen, p.first_variable - 1);
        i = p.first_variable;
    }
    for (; i < p.steps; ++i) {
        gm::sm3_compress(&st, cbc_record_block(p, header, data, i, block), 1);
        keep_if_last(p, i, st, inner);
    }
    sm3_stream s{k.outer, {}, 0, kSm3BlockLen};
    sm3_stream_update(&s, inner, sizeof inner);
    sm3_stream_final(&s, out);
}

void hmac_sm3_cbc_record_lanes(const hmac_sm3_key& k, const cbc_record_mac_job* jobs,
                               size_t count) {
    constexpr size_t kLanes = gm::SM3_LANES;
    if (!gm::sm3_lanes_available()) {
        for (size_t l = 0; l < count; ++l) {
            const cbc_record_mac_job& j = jobs[l];
            hmac_sm3_cbc_record(k, j.header, j.data, j.data_len, j.public_len, j.out);
        }
        return;
    }
    alignas(32) uint8_t scratch[kLanes][kSm3BlockLen];
    uint8_t inner[kLanes][kSm3DigestLen] = {};
    cbc_record_plan plan[kLanes];
    size_t most = 0;
    gm::sm3_lanes_state st;
    for (size_t l = 0; l < kLanes; ++l) {
        gm::sm3_lanes_set(&st, l, k.inner);
        if (l < count) {
            plan[l] = plan_cbc_record(jobs[l].data_len, jobs[l].public_len);
            most = std::max(most, plan[l].steps);
        }
    }
    // Every lane hashes as many blocks as its public length gives, then idles.
    const uint8_t* in[kLanes];
    for (size_t i = 0; i < most; ++i) {
        for (size_t l = 0; l < kLanes; ++l) {
            in[l] = l < count && i < plan[l].steps
                        ? cbc_record_block(plan[l], jobs[l].header, jobs[l].data, i, scratch[l])
                        : kIdleBlock;
        }
        gm::sm3_lanes_compress(&st, in);
        for (size_t l = 0; l < count; ++l) {
            if (i < plan[l].steps)
                keep_if_last(plan[l], i, gm::sm3_lanes_get(st, l), inner[l]);
        }
    }
    uint8_t* out[kLanes];
    for (size_t l = 0; l < count; ++l)
        out[l] = jobs[l].out;
    outer_in_lanes(k, &st, inner, count, scratch, out);
    OPENSSL_cleanse(scratch, sizeof scratch);
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(&st, sizeof st);
}

namespace {

// The received MAC, kSm3DigestLen bytes at the secret offset mac_at of data:
// one pass over the bytes it may be in collects it rotated by an offset that
// is secret too, then five masked rotations (16, 8, 4, 2, 1) put it straight.
void copy_mac(const uint8_t* data, size_t data_len, size_t mac_at, uint8_t out[kSm3DigestLen]) {
    static_assert(kSm3DigestLen == 32, "five rotations cover an offset below 32");
    constexpr size_t kWrap = kSm3DigestLen - 1;
    const size_t scan_from =
        data_len > kSm3DigestLen + kMaxCbcPadding ? data_len - (kSm3DigestLen + kMaxCbcPadding) : 0;
    uint8_t rotated[kSm3DigestLen] = {};
    uint8_t in_mac = 0;
    size_t rotation = 0;
    for (size_t i = scan_from, j = 0; i < data_len; ++i, j = (j + 1) & kWrap) {
        const uint8_t starts = ct_eq(i, mac_at);
        in_mac = static_cast<uint8_t>((in_mac | starts) & ~ct_ge(i, mac_at + kSm3DigestLen));
        rotation |= j & (0 - static_cast<size_t>(starts & 1));
        rotated[j] |= data[i] & in_mac;
    }
    for (int shift = 4; shift >= 0; --shift) {
        const size_t step = size_t{1} << shift;
        const uint8_t take = static_cast<uint8_t>(0 - ((rotation >> shift) & 1));
        uint8_t moved[kSm3DigestLen];
        for (size_t i = 0; i < kSm3DigestLen; ++i)
            moved[i] = rotated[(i + step) & kWrap];
        for (size_t i = 0; i < kSm3DigestLen; ++i)
            rotated[i] = static_cast<uint8_t>((moved[i] & take) | (rotated[i] & ~take));
    }
    memcpy(out, rotated, kSm3DigestLen);
}

}  // namespace

cbc_record_padding cbc_record_unpad(const uint8_t* data, size_t data_len) {
    const size_t pad = data[data_len - 1];
    uint8_t good = ct_ge(data_len, pad + 1 + kSm3DigestLen);
    const size_t to_check = data_len < kMaxCbcPadding ? data_len : kMaxCbcPadding;
    for (size_t i = 0; i < to_check; ++i) {
        uint8_t in_pad = ct_ge(value_barrier(pad), i);
        uint8_t b = data[data_len - 1 - i];
        good &= static_cast<uint8_t>(~(in_pad & (static_cast<uint8_t>(pad) ^ b)));
    }
    good = ct_eq(good, 0xff);
    // With bad padding the MAC is still computed, over the record as if unpadded.
    // The mask is widened first: 256 bytes of padding need nine bits.
    const size_t with_mac = data_len - ((0 - static_cast<size_t>(good & 1)) & (pad + 1));
    return {with_mac - kSm3DigestLen, good};
}

bool cbc_record_verdict(const uint8_t* data, size_t data_len, const cbc_record_padding& padding,
                        const uint8_t expect[kSm3DigestLen]) {
    uint8_t got[kSm3DigestLen];
    copy_mac(data, data_len, padding.mac_at, got);
    const uint8_t good =
        padding.good & ct_eq(static_cast<size_t>(CRYPTO_memcmp(got, expect, kSm3DigestLen)), 0);
    return good == 0xff;
}

}  // namespace gmtls
