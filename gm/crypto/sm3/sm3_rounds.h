// The SM3 compression function, for the two objects built from it: one for
// any x86-64 and one with BMI2's rotations (rorx), chosen at run time.
//
// Everything here has internal linkage and uses no library template, so the
// two objects, compiled with different instruction sets, share no function
// the linker could pick from the wrong one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gm/sm3.h"

namespace gm {
namespace {

inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
inline uint32_t p0(uint32_t x) {
    return x ^ rotl(x, 9) ^ rotl(x, 17);
}
inline uint32_t p1(uint32_t x) {
    return x ^ rotl(x, 15) ^ rotl(x, 23);
}

// T_j rotated left by j, for every round.
struct round_constants {
    uint32_t t[64];
};
constexpr round_constants make_round_constants() {
    round_constants c{};
    for (int j = 0; j < 64; ++j) {
        const uint32_t base = j < 16 ? 0x79cc4519u : 0x7a879d8au;
        const int n = j % 32;
        c.t[j] = n == 0 ? base : (base << n) | (base >> (32 - n));
    }
    return c;
}
constexpr round_constants kRoundConstants = make_round_constants();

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
    const uint32_t* t = kRoundConstants.t;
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

inline uint32_t load_word(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void sm3_block(sm3_state* s, const uint8_t block[SM3_BLOCK_LEN]) {
    uint32_t w[16];
    for (int j = 0; j < 16; ++j)
        w[j] = load_word(block + 4 * j);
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

void sm3_blocks(sm3_state* s, const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += SM3_BLOCK_LEN)
        sm3_block(s, data);
}

}  // namespace
}  // namespace gm
