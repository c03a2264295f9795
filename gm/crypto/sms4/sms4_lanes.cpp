// SM4-CBC in lanes (see sms4_lanes.h). Built with AES-NI and AVX2; called only
// where the processor has them.
//
// The S-box: SM4's is S(x) = A·inv(A·x + c) + c over GF(2^8) mod
// x^8+x^7+x^6+x^5+x^4+x^2+1, AES's SubBytes is B·inv(x) + 0x63 mod
// x^8+x^4+x^3+x+1. A linear isomorphism between the two fields turns one inverse
// into the other, so S(x) = post(SubBytes(pre(x))) for two affine maps, each
// applied as two 16-entry nibble shuffles held in registers. AESENCLAST with a
// zero key is SubBytes after ShiftRows; the byte moves of ShiftRows are undone
// inside the shuffles of the linear transform that follows.
#include "gm/sms4_lanes.h"

#include <string.h>

#include "internal/bits.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace gm {

#if defined(__x86_64__)
namespace {

// f(x) = lo[x & 15] ^ hi[x >> 4]; the constant term sits in lo.
alignas(16) constexpr uint8_t kPreLo[16] = {0x3e, 0xb2, 0x0e, 0x82, 0xbb, 0x37, 0x8b, 0x07,
                                            0xa1, 0x2d, 0x91, 0x1d, 0x24, 0xa8, 0x14, 0x98};
alignas(16) constexpr uint8_t kPreHi[16] = {0x00, 0xdc, 0x2e, 0xf2, 0xc5, 0x19, 0xeb, 0x37,
                                            0x08, 0xd4, 0x26, 0xfa, 0xcd, 0x11, 0xe3, 0x3f};
alignas(16) constexpr uint8_t kPostLo[16] = {0x6c, 0xd4, 0xa6, 0x1e, 0x52, 0xea, 0x98, 0x20,
                                             0x0b, 0xb3, 0xc1, 0x79, 0x35, 0x8d, 0xff, 0x47};
alignas(16) constexpr uint8_t kPostHi[16] = {0x00, 0xe0, 0x50, 0xb0, 0x9d, 0x7d, 0xcd, 0x2d,
                                             0xc0, 0x20, 0x90, 0x70, 0x5d, 0xbd, 0x0d, 0xed};

struct shuffle_mask {
    alignas(16) uint8_t b[16];
};

// InvShiftRows, then a left rotation of each 32-bit word by `bytes` bytes.
constexpr shuffle_mask inv_shift_rows_rol(int bytes) {
    constexpr uint8_t inv_shift_rows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
    shuffle_mask m{};
    for (int i = 0; i < 16; ++i)
        m.b[i] = inv_shift_rows[(i & ~3) | ((i - bytes) & 3)];
    return m;
}
constexpr shuffle_mask kUnshift = inv_shift_rows_rol(0);
constexpr shuffle_mask kUnshiftRol8 = inv_shift_rows_rol(1);
constexpr shuffle_mask kUnshiftRol16 = inv_shift_rows_rol(2);
constexpr shuffle_mask kUnshiftRol24 = inv_shift_rows_rol(3);
// The words are big-endian in memory.
alignas(16) constexpr uint8_t kByteSwap32[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

inline __m256i both_halves(const uint8_t t[16]) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

struct lane_constants {
    __m256i nibble, pre_lo, pre_hi, post_lo, post_hi, unshift, unshift_rol8, unshift_rol16,
        unshift_rol24, byte_swap;
    lane_constants()
        : nibble(_mm256_set1_epi8(0x0f)),
          pre_lo(both_halves(kPreLo)),
          pre_hi(both_halves(kPreHi)),
          post_lo(both_halves(kPostLo)),
          post_hi(both_halves(kPostHi)),
          unshift(both_halves(kUnshift.b)),
          unshift_rol8(both_halves(kUnshiftRol8.b)),
          unshift_rol16(both_halves(kUnshiftRol16.b)),
          unshift_rol24(both_halves(kUnshiftRol24.b)),
          byte_swap(both_halves(kByteSwap32)) {}
};

inline __m256i affine(__m256i x, __m256i lo, __m256i hi, __m256i nibble) {
    const __m256i low = _mm256_and_si256(x, nibble);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    return _mm256_xor_si256(_mm256_shuffle_epi8(lo, low), _mm256_shuffle_epi8(hi, high));
}

// The S-box on every byte, the bytes then moved as ShiftRows moves them.
inline __m256i sbox_shifted(__m256i x, const lane_constants& k) {
    x = affine(x, k.pre_lo, k.pre_hi, k.nibble);
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(x), zero);
    const __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(x, 1), zero);
    x = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    return affine(x, k.post_lo, k.post_hi, k.nibble);
}

// T = L(tau(x)), L(b) = b ^ (b <<< 2) ^ (b <<< 10) ^ (b <<< 18) ^ (b <<< 24)
//                     = b ^ (b <<< 24) ^ ((b ^ (b <<< 8) ^ (b <<< 16)) <<< 2).
inline __m256i round_t(__m256i x, const lane_constants& k) {
    const __m256i s = sbox_shifted(x, k);
    const __m256i b = _mm256_shuffle_epi8(s, k.unshift);
    __m256i m = _mm256_xor_si256(_mm256_xor_si256(b, _mm256_shuffle_epi8(s, k.unshift_rol8)),
                                 _mm256_shuffle_epi8(s, k.unshift_rol16));
    m = _mm256_or_si256(_mm256_slli_epi32(m, 2), _mm256_srli_epi32(m, 30));
    return _mm256_xor_si256(_mm256_xor_si256(b, _mm256_shuffle_epi8(s, k.unshift_rol24)), m);
}

// Rows of four 32-bit words into columns, in each 128-bit half.
inline void transpose(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
    const __m256i t0 = _mm256_unpacklo_epi32(a, b);
    const __m256i t1 = _mm256_unpacklo_epi32(c, d);
    const __m256i t2 = _mm256_unpackhi_epi32(a, b);
    const __m256i t3 = _mm256_unpackhi_epi32(c, d);
    a = _mm256_unpacklo_epi64(t0, t1);
    b = _mm256_unpackhi_epi64(t0, t1);
    c = _mm256_unpacklo_epi64(t2, t3);
    d = _mm256_unpackhi_epi64(t2, t3);
}

inline __m128i load16(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store16(unsigned char* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Groups of eight lanes: register i of group g holds lane 8g+i in its low half
// and lane 8g+i+4 in its high half; after the transpose, word j of every lane.
template <size_t Groups>
void cbc_steps(const uint32_t rk[SMS4_NUM_ROUNDS], unsigned char* p[], const size_t stride[],
               unsigned char (*chain)[SMS4_BLOCK_SIZE], size_t blocks) {
    const lane_constants k;
    __m256i c[Groups][4];
    for (size_t g = 0; g < Groups; ++g) {
        for (size_t i = 0; i < 4; ++i)
            c[g][i] = _mm256_set_m128i(load16(chain[8 * g + i + 4]), load16(chain[8 * g + i]));
    }
    for (size_t step = 0; step < blocks; ++step) {
        __m256i x[Groups][4];
        for (size_t g = 0; g < Groups; ++g) {
            for (size_t i = 0; i < 4; ++i) {
                const __m256i in =
                    _mm256_set_m128i(load16(p[8 * g + i + 4]), load16(p[8 * g + i]));
                x[g][i] = _mm256_shuffle_epi8(_mm256_xor_si256(in, c[g][i]), k.byte_swap);
            }
            transpose(x[g][0], x[g][1], x[g][2], x[g][3]);
        }
        // The groups' rounds side by side, so one group's latency hides behind the other's work.
        for (int r = 0; r < SMS4_NUM_ROUNDS; r += 4) {
            for (int j = 0; j < 4; ++j) {
                const __m256i key = _mm256_set1_epi32(static_cast<int>(rk[r + j]));
                for (size_t g = 0; g < Groups; ++g) {
                    __m256i* w = x[g];
                    const __m256i t = _mm256_xor_si256(
                        _mm256_xor_si256(w[(j + 1) & 3], w[(j + 2) & 3]),
                        _mm256_xor_si256(w[(j + 3) & 3], key));
                    w[j] = _mm256_xor_si256(w[j], round_t(t, k));
                }
            }
        }
        for (size_t g = 0; g < Groups; ++g) {
            // The output is X35, X34, X33, X32.
            __m256i y0 = x[g][3], y1 = x[g][2], y2 = x[g][1], y3 = x[g][0];
            transpose(y0, y1, y2, y3);
            const __m256i y[4] = {y0, y1, y2, y3};
            for (size_t i = 0; i < 4; ++i) {
                c[g][i] = _mm256_shuffle_epi8(y[i], k.byte_swap);
                store16(p[8 * g + i], _mm256_castsi256_si128(c[g][i]));
                store16(p[8 * g + i + 4], _mm256_extracti128_si256(c[g][i], 1));
            }
        }
        for (size_t i = 0; i < 8 * Groups; ++i)
            p[i] += stride[i];
    }
    for (size_t g = 0; g < Groups; ++g) {
        for (size_t i = 0; i < 4; ++i) {
            store16(chain[8 * g + i], _mm256_castsi256_si128(c[g][i]));
            store16(chain[8 * g + i + 4], _mm256_extracti128_si256(c[g][i], 1));
        }
    }
}

constexpr uint32_t kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

}  // namespace

void sms4_lanes_set_key(uint32_t rk[SMS4_NUM_ROUNDS], const unsigned char key[SMS4_KEY_LENGTH]) {
    const lane_constants k;
    uint32_t w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = load_be32(key + 4 * i) ^ kFK[i];
    for (int i = 0; i < SMS4_NUM_ROUNDS; ++i) {
        // CK_i: byte j is (4i + j) * 7 mod 256.
        uint32_t ck = 0;
        for (int j = 0; j < 4; ++j)
            ck = (ck << 8) | (((4 * i + j) * 7) & 0xff);
        const uint32_t a = w[(i + 1) & 3] ^ w[(i + 2) & 3] ^ w[(i + 3) & 3] ^ ck;
        // The same word in every column, so ShiftRows moves nothing.
        const __m256i s = sbox_shifted(_mm256_set1_epi32(static_cast<int>(a)), k);
        const uint32_t b = static_cast<uint32_t>(_mm256_cvtsi256_si32(s));
        w[i & 3] ^= b ^ rotl32(b, 13) ^ rotl32(b, 23);
        rk[i] = w[i & 3];
    }
}

void sms4_cbc_encrypt_lanes(const uint32_t rk[SMS4_NUM_ROUNDS], unsigned char* const data[],
                            unsigned char (*iv)[SMS4_BLOCK_SIZE], size_t lanes, size_t blocks) {
    if (lanes == 0 || blocks == 0)
        return;
    const size_t width = lanes > SMS4_MAX_LANES / 2 ? SMS4_MAX_LANES : SMS4_MAX_LANES / 2;
    unsigned char* p[SMS4_MAX_LANES];
    size_t stride[SMS4_MAX_LANES];
    unsigned char chain[SMS4_MAX_LANES][SMS4_BLOCK_SIZE] = {};
    // Unused lanes work on one block of their own, again and again.
    unsigned char idle[SMS4_MAX_LANES][SMS4_BLOCK_SIZE] = {};
    for (size_t i = 0; i < width; ++i) {
        const bool used = i < lanes;
        p[i] = used ? data[i] : idle[i];
        stride[i] = used ? SMS4_BLOCK_SIZE : 0;
        if (used)
            memcpy(chain[i], iv[i], SMS4_BLOCK_SIZE);
    }
    if (width == SMS4_MAX_LANES)
        cbc_steps<2>(rk, p, stride, chain, blocks);
    else
        cbc_steps<1>(rk, p, stride, chain, blocks);
    for (size_t i = 0; i < lanes; ++i)
        memcpy(iv[i], chain[i], SMS4_BLOCK_SIZE);
}

#else

void sms4_lanes_set_key(uint32_t[SMS4_NUM_ROUNDS], const unsigned char[SMS4_KEY_LENGTH]) {}
void sms4_cbc_encrypt_lanes(const uint32_t[SMS4_NUM_ROUNDS], unsigned char* const[],
                            unsigned char (*)[SMS4_BLOCK_SIZE], size_t, size_t) {}

#endif

}  // namespace gm
