// SM3 (GB/T 32905): the block function and the streaming digest.
#include <openssl/crypto.h>
#include <string.h>

#include <array>
#include <bit>

#include "gm/sm3.h"
#include "internal/bits.h"

namespace gm {
namespace {

constexpr uint32_t kIv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
constexpr size_t kLengthFieldLen = 8;

inline uint32_t rotl(uint32_t x, int n) {
    return std::rotl(x, n);
}
inline uint32_t p0(uint32_t x) {
    return x ^ rotl(x, 9) ^ rotl(x, 17);
}
inline uint32_t p1(uint32_t x) {
    return x ^ rotl(x, 15) ^ rotl(x, 23);
}

// T_j rotated left by j, for every round.
constexpr auto kRoundConstants = [] {
    std::array<uint32_t, 64> t{};
    for (int j = 0; j < 64; ++j)
        t[j] = std::rotl(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
    return t;
}();

// One round without moving registers: the callers rotate the roles instead,
// so B, D, F and H are the only words written.
template <bool Early>
inline void sm3_round(uint32_t a, uint32_t& b, uint32_t c, uint32_t& d, uint32_t e, uint32_t& f,
                      uint32_t g, uint32_t& h, uint32_t t, uint32_t w, uint32_t w4) {
    const uint32_t a12 = rotl(a, 12);
    const uint32_t ss1 = rotl(a12 + e + t, 7);
    const uint32_t ff = Early ? (a ^ b ^ c) : ((a & b) | (c & (a | b)));
    const uint32_t gg = Early ? (e ^ f ^ g) : (((f ^ g) & e) ^ g);
    const uint32_t tt1 = ff + d + (ss1 ^ a12) + (w ^ w4);
    const uint32_t tt2 = gg + h + ss1 + w;
    b = rotl(b, 9);
    d = tt1;
    f = rotl(f, 19);
    h = p0(tt2);
}

// W[j + 16] into the slot of W[j]: the 16 words held are always W[j .. j+15].
inline void sm3_expand(uint32_t* w, int j) {
    w[j & 15] = p1(w[j & 15] ^ w[(j + 7) & 15] ^ rotl(w[(j + 13) & 15], 15)) ^
                rotl(w[(j + 3) & 15], 7) ^ w[(j + 10) & 15];
}

template <bool Early>
inline void sm3_four_rounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                            uint32_t& f, uint32_t& g, uint32_t& h, uint32_t* w, int j) {
    const auto& t = kRoundConstants;
    // W[68] is the last word any round takes, so expansion stops after W[67].
    auto step = [&](int k) {
        if (j + k < 52)
            sm3_expand(w, j + k);
    };
    sm3_round<Early>(a, b, c, d, e, f, g, h, t[j], w[j & 15], w[(j + 4) & 15]);
    step(0);
    sm3_round<Early>(d, a, b, c, h, e, f, g, t[j + 1], w[(j + 1) & 15], w[(j + 5) & 15]);
    step(1);
    sm3_round<Early>(c, d, a, b, g, h, e, f, t[j + 2], w[(j + 2) & 15], w[(j + 6) & 15]);
    step(2);
    sm3_round<Early>(b, c, d, a, f, g, h, e, t[j + 3], w[(j + 3) & 15], w[(j + 7) & 15]);
    step(3);
}

void sm3_block(sm3_state* s, const uint8_t block[SM3_BLOCK_LEN]) {
    uint32_t w[16];
    for (int j = 0; j < 16; ++j)
        w[j] = load_be32(block + 4 * j);
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
    uint32_t e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
#pragma GCC unroll 4
    for (int j = 0; j < 16; j += 4)
        sm3_four_rounds<true>(a, b, c, d, e, f, g, h, w, j);
#pragma GCC unroll 12
    for (int j = 16; j < 64; j += 4)
        sm3_four_rounds<false>(a, b, c, d, e, f, g, h, w, j);
    s->h[0] ^= a;
    s->h[1] ^= b;
    s->h[2] ^= c;
    s->h[3] ^= d;
    s->h[4] ^= e;
    s->h[5] ^= f;
    s->h[6] ^= g;
    s->h[7] ^= h;
}

}  // namespace

void sm3_state_init(sm3_state* s) {
    memcpy(s->h, kIv, sizeof kIv);
}

void sm3_compress(sm3_state* s, const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += SM3_BLOCK_LEN)
        sm3_block(s, data);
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
        if (c->buf_len < SM3_BLOCK_LEN)
            return;
        sm3_block(&c->st, c->buf);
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
    if (c->buf_len > SM3_BLOCK_LEN - kLengthFieldLen) {
        memset(c->buf + c->buf_len, 0, SM3_BLOCK_LEN - c->buf_len);
        sm3_block(&c->st, c->buf);
        c->buf_len = 0;
    }
    memset(c->buf + c->buf_len, 0, SM3_BLOCK_LEN - kLengthFieldLen - c->buf_len);
    store_be64(c->buf + SM3_BLOCK_LEN - kLengthFieldLen, bits);
    sm3_block(&c->st, c->buf);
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
