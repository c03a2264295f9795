// The SM3 compression function, for the objects built from it: one for any
// x86-64, one with BMI2's rotations (rorx), chosen at run time, and eight
// lanes with AVX2 (sm3_lanes.cpp), whose word type brings its own operators
// and rotl: the rounds are templates over the word.
//
// Everything here has internal linkage and uses no library template, so the
// objects, compiled with different instruction sets, share no function the
// linker could pick from the wrong one.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gm/sm3.h"

namespace gm {
namespace {

inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}
template <typename W>
inline W p0(W x) {
    return x ^ rotl(x, 9) ^ rotl(x, 17);
}
template <typename W>
inline W p1(W x) {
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
template <bool Early, typename W>
inline void sm3_round(W a, W& b, W c, W& d, W e, W& f, W g, W& h, uint32_t t, W w, W w4) {
    const W a12 = rotl(a, 12);
    const W ss1 = rotl(a12 + e + W(t), 7);
    const W ff = Early ? (a ^ b ^ c) : ((a & b) | (c & (a | b)));
    const W gg = Early ? (e ^ f ^ g) : (((f ^ g) & e) ^ g);
    const W tt1 = ff + d + (ss1 ^ a12) + (w ^ w4);
    const W tt2 = gg + h + ss1 + w;
    b = rotl(b, 9);
    d = tt1;
    f = rotl(f, 19);
    h = p0(tt2);
}

// W[j + 16] into the slot of W[j]: the 16 words held are always W[j .. j+15].
template <typename W>
inline void sm3_expand(W* w, int j) {
    w[j & 15] = p1(w[j & 15] ^ w[(j + 7) & 15] ^ rotl(w[(j + 13) & 15], 15)) ^
                rotl(w[(j + 3) & 15], 7) ^ w[(j + 10) & 15];
}

template <bool Early, typename W>
inline void sm3_four_rounds(W& a, W& b, W& c, W& d, W& e, W& f, W& g, W& h, W* w, int j) {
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

// The 64 rounds on the message words w (W[0..15]) from the state v, which
// they update.
template <typename W>
inline void sm3_rounds(W v[8], W w[16]) {
    W a = v[0], b = v[1], c = v[2], d = v[3];
    W e = v[4], f = v[5], g = v[6], h = v[7];
#pragma GCC unroll 4
    for (int j = 0; j < 16; j += 4)
        sm3_four_rounds<true>(a, b, c, d, e, f, g, h, w, j);
#pragma GCC unroll 12
    for (int j = 16; j < 64; j += 4)
        sm3_four_rounds<false>(a, b, c, d, e, f, g, h, w, j);
    v[0] = v[0] ^ a;
    v[1] = v[1] ^ b;
    v[2] = v[2] ^ c;
    v[3] = v[3] ^ d;
    v[4] = v[4] ^ e;
    v[5] = v[5] ^ f;
    v[6] = v[6] ^ g;
    v[7] = v[7] ^ h;
}

inline void sm3_block(sm3_state* s, const uint8_t block[SM3_BLOCK_LEN]) {
    uint32_t w[16];
    for (int j = 0; j < 16; ++j)
        w[j] = load_word(block + 4 * j);
    sm3_rounds(s->h, w);
}

inline void sm3_blocks(sm3_state* s, const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += SM3_BLOCK_LEN)
        sm3_block(s, data);
}

}  // namespace
}  // namespace gm
