// SM4: 32 rounds unrolled, the S-box applied with four byte lookups per round and
// no precomputed round tables.
#include "gm/sms4.h"
#include "gm/sms4_lanes.h"
#include "internal/bits.h"

namespace gm {
namespace {

// Encrypts or decrypts single 16-byte blocks with 32 round keys that the caller derives first and
// keeps. Both key setups run the same schedule; the decrypting one stores the result backwards,
// and sms4_encrypt then serves for both directions. Rounds and schedule share the S-box step tau
// and differ in the rotations that follow it. Nothing is kept between calls.
constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

constexpr uint32_t kFK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// CK_i: byte j of word i is (4i + j) * 7 mod 256.
struct ck_table {
    uint32_t word[SMS4_NUM_ROUNDS];
};
constexpr ck_table make_ck() {
    ck_table t{};
    for (int i = 0; i < SMS4_NUM_ROUNDS; ++i) {
        // Each pass shifts the earlier bytes up, so byte 0 ends at the top: word 0 is 0x00070e15
        // and word 1 is 0x1c232a31. The mask matters once the product passes 255: for i = 9, j =
        // 1, 37 * 7 = 259 gives 0x03.
        for (int j = 0; j < 4; ++j)
            t.word[i] = (t.word[i] << 8) | (((4 * i + j) * 7) & 0xff);
    }
    return t;
}
constexpr ck_table kCK = make_ck();

// Each byte is replaced on its own and keeps its place, so 0x00000001 becomes 0xd6d6d690. Mixing
// between bytes is left to the rotations in round_t and key_t.
inline uint32_t tau(uint32_t a) {
    return (uint32_t(kSbox[a >> 24]) << 24) | (uint32_t(kSbox[(a >> 16) & 0xff]) << 16) |
           (uint32_t(kSbox[(a >> 8) & 0xff]) << 8) | kSbox[a & 0xff];
}

// T of the rounds and T' of the key schedule.
inline uint32_t round_t(uint32_t a) {
    uint32_t b = tau(a);
    // Spreads each substituted bit to five positions: b = 1 would give 0x01040405.
    return b ^ rotl32(b, 2) ^ rotl32(b, 10) ^ rotl32(b, 18) ^ rotl32(b, 24);
}

inline uint32_t key_t(uint32_t a) {
    uint32_t b = tau(a);
    // Two rotations here against four in round_t: b = 1 would give 0x00802001. Swapping the two
    // functions would still compile but yield a different cipher.
    return b ^ rotl32(b, 13) ^ rotl32(b, 23);
}

// Four rounds with the words renamed instead of moved.
#define SMS4_ROUNDS4(x0, x1, x2, x3, rk, i)        \
    x0 ^= round_t(x1 ^ x2 ^ x3 ^ (rk)[(i) + 0]); \
    x1 ^= round_t(x2 ^ x3 ^ x0 ^ (rk)[(i) + 1]); \
    x2 ^= round_t(x3 ^ x0 ^ x1 ^ (rk)[(i) + 2]); \
    x3 ^= round_t(x0 ^ x1 ^ x2 ^ (rk)[(i) + 3])

// Each step updates one key word and stores it as a round key, and the next step already uses the
// new value, so the four statements cannot be reordered. Afterwards k0 to k3 hold the newest four
// words in order, which lets every call pass the same arguments. It expands to several statements,
// so an unbraced if would guard only the first.
#define SMS4_KEY4(k0, k1, k2, k3, rk, i)                       \
    (rk)[(i) + 0] = k0 ^= key_t(k1 ^ k2 ^ k3 ^ kCK.word[(i) + 0]); \
    (rk)[(i) + 1] = k1 ^= key_t(k2 ^ k3 ^ k0 ^ kCK.word[(i) + 1]); \
    (rk)[(i) + 2] = k2 ^= key_t(k3 ^ k0 ^ k1 ^ kCK.word[(i) + 2]); \
    (rk)[(i) + 3] = k3 ^= key_t(k0 ^ k1 ^ k2 ^ kCK.word[(i) + 3])

}  // namespace

void sms4_set_encrypt_key(uint32_t rk[SMS4_NUM_ROUNDS], const unsigned char key[SMS4_KEY_LENGTH]) {
    uint32_t k0 = load_be32(key) ^ kFK[0];
    uint32_t k1 = load_be32(key + 4) ^ kFK[1];
    uint32_t k2 = load_be32(key + 8) ^ kFK[2];
    uint32_t k3 = load_be32(key + 12) ^ kFK[3];
    // The offsets must run upwards from 0 to 28, since each group continues from the words the
    // previous one left.
    SMS4_KEY4(k0, k1, k2, k3, rk, 0);
    SMS4_KEY4(k0, k1, k2, k3, rk, 4);
    SMS4_KEY4(k0, k1, k2, k3, rk, 8);
    SMS4_KEY4(k0, k1, k2, k3, rk, 12);
    SMS4_KEY4(k0, k1, k2, k3, rk, 16);
    SMS4_KEY4(k0, k1, k2, k3, rk, 20);
    SMS4_KEY4(k0, k1, k2, k3, rk, 24);
    SMS4_KEY4(k0, k1, k2, k3, rk, 28);
}

int sms4_set_decrypt_key(uint32_t rk[SMS4_NUM_ROUNDS], const unsigned char key[SMS4_KEY_LENGTH]) {
    // The schedule only runs forwards, so it is completed here before being reversed: rk[0] takes
    // forward[31] and rk[31] takes forward[0].
    uint32_t forward[SMS4_NUM_ROUNDS];
    sms4_set_encrypt_key(forward, key);
    for (int i = 0; i < SMS4_NUM_ROUNDS; ++i)
        rk[i] = forward[SMS4_NUM_ROUNDS - 1 - i];
    return 1;
}

// A round XORs into one word a value made from the other three and a round key, so repeating it
// with the same key cancels it. Reversed keys together with the reversed output words therefore
// undo the whole block.
void sms4_encrypt(const unsigned char in[SMS4_BLOCK_SIZE], unsigned char out[SMS4_BLOCK_SIZE],
                  const uint32_t rk[SMS4_NUM_ROUNDS]) {
    // The whole input is loaded before anything is stored, so in and out may be the same buffer.
    uint32_t x0 = load_be32(in);
    uint32_t x1 = load_be32(in + 4);
    uint32_t x2 = load_be32(in + 8);
    uint32_t x3 = load_be32(in + 12);
    SMS4_ROUNDS4(x0, x1, x2, x3, rk, 0);
    SMS4_ROUNDS4(x0, x1, x2, x3, rk, 4);
    SMS4_ROUNDS4(x0, x1, x2, x3, rk, 8);
    SMS4_ROUNDS4(x0, x1, x2, x3, rk, 12);
    SMS4_ROUNDS4(x0, x1, x2, x3, rk, 16);
    SMS4_ROUNDS4(x0, x1, x2, x3, rk, 20);
    SMS4_ROUNDS4(x0, x1, x2, x3, rk, 24);
    SMS4_ROUNDS4(x0, x1, x2, x3, rk, 28);
    // Output order X35, X34, X33, X32.
    store_be32(out, x3);
    store_be32(out + 4, x2);
    store_be32(out + 8, x1);
    store_be32(out + 12, x0);
}

bool sms4_lanes_available() {
#if defined(__x86_64__)
    // Both features are required, and the answer is worked out once, on the first call.
    static const bool available = __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

}  // namespace gm
