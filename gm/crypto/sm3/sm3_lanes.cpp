// SM3 in eight lanes (see sm3_lanes.h): the rounds of sm3_rounds.h on a word
// type of eight 32-bit lanes. Built with AVX2; called only where the
// processor has it.
#include "gm/sm3_lanes.h"

#include "sm3/sm3_rounds.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace gm {

void sm3_lanes_set(sm3_lanes_state* s, size_t lane, const sm3_state& from) {
    for (int j = 0; j < 8; ++j)
        s->word[j][lane] = from.h[j];
}

sm3_state sm3_lanes_get(const sm3_lanes_state& s, size_t lane) {
    sm3_state st;
    for (int j = 0; j < 8; ++j)
        st.h[j] = s.word[j][lane];
    return st;
}

#if defined(__x86_64__)
namespace {

struct lane_word {
    __m256i v;
    lane_word() = default;
    explicit lane_word(__m256i x) : v(x) {}
    // The round constants, the same in every lane.
    explicit lane_word(uint32_t x) : v(_mm256_set1_epi32(static_cast<int>(x))) {}
};
inline lane_word operator+(lane_word a, lane_word b) {
    return lane_word(_mm256_add_epi32(a.v, b.v));
}
inline lane_word operator^(lane_word a, lane_word b) {
    return lane_word(_mm256_xor_si256(a.v, b.v));
}
inline lane_word operator&(lane_word a, lane_word b) {
    return lane_word(_mm256_and_si256(a.v, b.v));
}
inline lane_word operator|(lane_word a, lane_word b) {
    return lane_word(_mm256_or_si256(a.v, b.v));
}
// The count in a register: a Debug build does not fold it into an immediate.
inline lane_word rotl(lane_word x, int n) {
    return lane_word(_mm256_or_si256(_mm256_sll_epi32(x.v, _mm_cvtsi32_si128(n)),
                                     _mm256_srl_epi32(x.v, _mm_cvtsi32_si128(32 - n))));
}

// Words `first`..`first + 7` of every lane's block, big-endian, lane l in
// element l.
void load_words(const uint8_t* const block[SM3_LANES], int first, lane_word out[8]) {
    const __m256i byte_swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                               3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m256i r[8];
    for (size_t l = 0; l < SM3_LANES; ++l)
        r[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[l] + 4 * first));
    // An 8x8 transpose of 32-bit words: pairs, then quads, then the halves.
    __m256i t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        out[i] = lane_word(_mm256_shuffle_epi8(_mm256_permute2x128_si256(u[i], u[i + 4], 0x20), byte_swap));
        out[i + 4] = lane_word(_mm256_shuffle_epi8(_mm256_permute2x128_si256(u[i], u[i + 4], 0x31), byte_swap));
    }
}

}  // namespace

void sm3_lanes_compress(sm3_lanes_state* s, const uint8_t* const block[SM3_LANES]) {
    lane_word w[16], v[8];
    load_words(block, 0, w);
    load_words(block, 8, w + 8);
    for (int j = 0; j < 8; ++j)
        v[j] = lane_word(_mm256_load_si256(reinterpret_cast<const __m256i*>(s->word[j])));
    sm3_rounds(v, w);
    for (int j = 0; j < 8; ++j)
        _mm256_store_si256(reinterpret_cast<__m256i*>(s->word[j]), v[j].v);
}

#else

void sm3_lanes_compress(sm3_lanes_state* s, const uint8_t* const block[SM3_LANES]) {
    for (size_t l = 0; l < SM3_LANES; ++l) {
        sm3_state st = sm3_lanes_get(*s, l);
        sm3_blocks(&st, block[l], 1);
        sm3_lanes_set(s, l, st);
    }
}

#endif

}  // namespace gm
