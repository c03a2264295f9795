// SM3 (GB/T 32905): the block function and the streaming digest.
#include <openssl/crypto.h>
#include <string.h>

#include "gm/sm3.h"
#include "gm/sm3_lanes.h"
#include "internal/bits.h"
#include "sm3/sm3_local.h"
#include "sm3/sm3_rounds.h"

namespace gm {
namespace {

// Hashes a byte stream by carrying eight state words, a byte count and a partial block in sm3_ctx.
// sm3_update tops up the partial block, compresses whole blocks straight from the caller's memory
// and keeps the tail; sm3_final pads, compresses and writes the state out big-endian. A context
// needs sm3_init first, and again before reuse, because sm3_final empties the buffer but leaves
// the state and the count as they are.
constexpr uint32_t kIv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
constexpr size_t kLengthFieldLen = 8;

}  // namespace

void sm3_state_init(sm3_state* s) {
    memcpy(s->h, kIv, sizeof kIv);
}

void sm3_compress_generic(sm3_state* s, const uint8_t* data, size_t blocks) {
    sm3_blocks(s, data, blocks);
}

void sm3_compress(sm3_state* s, const uint8_t* data, size_t blocks) {
    // BMI2's rotations leave their source alone, which saves a move in nearly
    // every step of a round.
#if defined(__x86_64__)
    static void (*const compress)(sm3_state*, const uint8_t*, size_t) =
        __builtin_cpu_supports("bmi2") ? sm3_compress_bmi2 : sm3_compress_generic;
    compress(s, data, blocks);
#else
    sm3_blocks(s, data, blocks);
#endif
}

bool sm3_lanes_available() {
#if defined(__x86_64__)
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    // False here does not mean that sm3_lanes_compress is absent: off x86-64 it runs the lanes one
    // after another, so it gains nothing.
    return false;
#endif
}

void sm3_state_bytes(const sm3_state& s, uint8_t out[SM3_DIGEST_LEN]) {
    for (int i = 0; i < 8; ++i)
        store_be32(out + 4 * i, s.h[i]);
}

void sm3_init(sm3_ctx* c) {
    sm3_state_init(&c->st);
    c->buf_len = 0;
    c->total = 0;
}

void sm3_update(sm3_ctx* c, const void* data_in, size_t len) {
    const uint8_t* data = static_cast<const uint8_t*>(data_in);
    if (len == 0)
        return;
    c->total += len;
    if (c->buf_len > 0) {
        size_t n = SM3_BLOCK_LEN - c->buf_len;
        if (n > len)
            n = len;
        memcpy(c->buf + c->buf_len, data, n);
        c->buf_len += n;
        data += n;
        len -= n;
        // A full block is never left waiting: with 60 bytes held and 10 arriving, 4 complete the
        // block and 6 go on to the tail below. sm3_final relies on this for room to add its 0x80.
        if (c->buf_len < SM3_BLOCK_LEN)
            return;
        sm3_compress(&c->st, c->buf, 1);
        c->buf_len = 0;
    }
    const size_t whole = len / SM3_BLOCK_LEN;
    sm3_compress(&c->st, data, whole);
    data += whole * SM3_BLOCK_LEN;
    len -= whole * SM3_BLOCK_LEN;
    if (len > 0) {
        memcpy(c->buf, data, len);
        c->buf_len = len;
    }
}

void sm3_final(sm3_ctx* c, uint8_t out[SM3_DIGEST_LEN]) {
    const uint64_t bits = c->total * 8;
    c->buf[c->buf_len++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes held, the marker makes 56 and the length
    // still fits; with 56 it makes 57, so this block is zero-filled and compressed and the length
    // goes into another.
    if (c->buf_len > SM3_BLOCK_LEN - kLengthFieldLen) {
        memset(c->buf + c->buf_len, 0, SM3_BLOCK_LEN - c->buf_len);
        sm3_compress(&c->st, c->buf, 1);
        c->buf_len = 0;
    }
    memset(c->buf + c->buf_len, 0, SM3_BLOCK_LEN - kLengthFieldLen - c->buf_len);
    store_be64(c->buf + SM3_BLOCK_LEN - kLengthFieldLen, bits);
    sm3_compress(&c->st, c->buf, 1);
    sm3_state_bytes(c->st, out);
    // The buffer may have held key material (HMAC pads, shared points).
    OPENSSL_cleanse(c->buf, sizeof c->buf);
    c->buf_len = 0;
}

void sm3_digest(const void* data, size_t len, uint8_t out[SM3_DIGEST_LEN]) {
    sm3_ctx c;
    sm3_init(&c);
    sm3_update(&c, data, len);
    sm3_final(&c, out);
}

}  // namespace gm
