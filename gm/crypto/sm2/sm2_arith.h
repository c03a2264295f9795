// Arithmetic modulo the two primes of sm2p256v1, the field prime p and the group
// order n, on four 64-bit limbs (least significant first).
//
// Secrets (private keys, nonces, shared points) pass through here, so every
// operation runs the same instructions and touches the same memory whatever the
// values: no branch and no table index depends on a limb, and choices are made
// by masking. Only the exponents of `pow_public` may steer the code, and they are
// constants of the curve.
#pragma once

#include <stddef.h>
#include <stdint.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#if defined(__has_include)
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define GM_SM2_HAVE_MEMCHECK 1
#endif
#endif

namespace gm::sm2 {

using limb = uint64_t;
using dlimb = unsigned __int128;
inline constexpr int kLimbs = 4;

// A plain 256-bit integer.
struct u256 {
    limb v[kLimbs];
};

// ---- constant-time helpers ----

// Keeps the compiler from turning a mask back into a branch.
inline limb value_barrier(limb x) {
    __asm__("" : "+r"(x));
    return x;
}

// All ones when x is zero, else zero.
inline limb ct_is_zero(limb x) {
    return value_barrier(limb(0) - (((~x) & (x - 1)) >> 63));
}
inline limb ct_eq(limb a, limb b) {
    return ct_is_zero(a ^ b);
}

// Marks bytes that derive from a secret but may be shown (a signature, a result
// flag) as public for a memory checker that tracks secrets as undefined; nothing
// otherwise.
inline void declassify(const void* p, size_t len) {
#ifdef GM_SM2_HAVE_MEMCHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(p, len);
#else
    (void)p;
    (void)len;
#endif
}
inline limb declassify(limb x) {
    declassify(&x, sizeof x);
    return x;
}

// Carry chains: with the x86-64 intrinsics the compiler emits adc and sbb; its
// code for the same through 128-bit integers is several times slower.
#if defined(__x86_64__)
inline limb addc(limb a, limb b, limb& carry) {
    unsigned long long out;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &out);
    return out;
}
inline limb subb(limb a, limb b, limb& borrow) {
    unsigned long long out;
    borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &out);
    return out;
}
#else
inline limb addc(limb a, limb b, limb& carry) {
    dlimb s = dlimb(a) + b + carry;
    carry = limb(s >> 64);
    return limb(s);
}
inline limb subb(limb a, limb b, limb& borrow) {
    dlimb d = dlimb(a) - b - borrow;
    borrow = limb(d >> 64) & 1;
    return limb(d);
}
#endif

// ---- plain integers ----

inline u256 u256_from_be(const uint8_t in[32]) {
    u256 r;
    for (int i = 0; i < kLimbs; ++i) {
        const uint8_t* p = in + 8 * (kLimbs - 1 - i);
        limb x = 0;
        for (int j = 0; j < 8; ++j)
            x = (x << 8) | p[j];
        r.v[i] = x;
    }
    return r;
}

inline void u256_to_be(const u256& a, uint8_t out[32]) {
    for (int i = 0; i < kLimbs; ++i) {
        uint8_t* p = out + 8 * (kLimbs - 1 - i);
        for (int j = 0; j < 8; ++j)
            p[j] = uint8_t(a.v[i] >> (56 - 8 * j));
    }
}

// All ones when a < b.
inline limb u256_lt(const u256& a, const u256& b) {
    limb borrow = 0;
    for (int i = 0; i < kLimbs; ++i)
        (void)subb(a.v[i], b.v[i], borrow);
    return value_barrier(limb(0) - borrow);
}

inline limb u256_is_zero(const u256& a) {
    return ct_is_zero(a.v[0] | a.v[1] | a.v[2] | a.v[3]);
}

inline limb u256_eq(const u256& a, const u256& b) {
    return ct_is_zero((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) |
                      (a.v[3] ^ b.v[3]));
}

// r = mask ? a : b
inline void u256_select(u256& r, limb mask, const u256& a, const u256& b) {
    for (int i = 0; i < kLimbs; ++i)
        r.v[i] = (a.v[i] & mask) | (b.v[i] & ~mask);
}

// ---- the two moduli ----

// p = 2^256 - 2^224 - 2^96 + 2^64 - 1. Its low limb is all ones, so -p^-1 is 1
// modulo 2^64 and the Montgomery factor of each reduction step is the low limb.
struct field_modulus {
    static constexpr limb m[kLimbs] = {0xffffffffffffffff, 0xffffffff00000000, 0xffffffffffffffff,
                                       0xfffffffeffffffff};
    static constexpr limb m0inv = 1;
    // 2^256 mod p (one in Montgomery form) and 2^512 mod p (the conversion factor).
    static constexpr limb r1[kLimbs] = {0x0000000000000001, 0x00000000ffffffff, 0x0000000000000000,
                                        0x0000000100000000};
    static constexpr limb r2[kLimbs] = {0x0000000200000003, 0x00000002ffffffff, 0x0000000100000001,
                                        0x0000000400000002};
};

// n, the order of the base point.
struct order_modulus {
    static constexpr limb m[kLimbs] = {0x53bbf40939d54123, 0x7203df6b21c6052b, 0xffffffffffffffff,
                                       0xfffffffeffffffff};
    static constexpr limb m0inv = 0x327f9e8872350975;
    static constexpr limb r1[kLimbs] = {0xac440bf6c62abedd, 0x8dfc2094de39fad4, 0x0000000000000000,
                                        0x0000000100000000};
    static constexpr limb r2[kLimbs] = {0x901192af7c114f20, 0x3464504ade6fa2fa, 0x620fc84c3affe0d4,
                                        0x1eb5e412a22b3d3b};
};

inline constexpr u256 kP = {{field_modulus::m[0], field_modulus::m[1], field_modulus::m[2],
                             field_modulus::m[3]}};
inline constexpr u256 kN = {{order_modulus::m[0], order_modulus::m[1], order_modulus::m[2],
                             order_modulus::m[3]}};

// A residue modulo M in Montgomery form (x * 2^256 mod M), always below M.
template <class M>
struct residue {
    limb v[kLimbs];
};
using fe = residue<field_modulus>;  // field elements
using sc = residue<order_modulus>;  // scalars

namespace detail {

// r = t (five limbs, below 2M) reduced below M.
template <class M>
inline void reduce_once(limb r[kLimbs], limb t0, limb t1, limb t2, limb t3, limb t4) {
    limb borrow = 0;
    limb d0 = subb(t0, M::m[0], borrow);
    limb d1 = subb(t1, M::m[1], borrow);
    limb d2 = subb(t2, M::m[2], borrow);
    limb d3 = subb(t3, M::m[3], borrow);
    (void)subb(t4, 0, borrow);
    // borrow: t was below M, keep it.
    limb keep = value_barrier(limb(0) - borrow);
    r[0] = (t0 & keep) | (d0 & ~keep);
    r[1] = (t1 & keep) | (d1 & ~keep);
    r[2] = (t2 & keep) | (d2 & ~keep);
    r[3] = (t3 & keep) | (d3 & ~keep);
}

// Montgomery product a * b / 2^256 mod M (CIOS), for a, b below M.
template <class M>
inline void mont_mul_generic(limb r[kLimbs], const limb a[kLimbs], const limb b[kLimbs]) {
    limb t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    for (int i = 0; i < kLimbs; ++i) {
        const limb bi = b[i];
        dlimb c = dlimb(a[0]) * bi + t0;
        t0 = limb(c);
        c = dlimb(a[1]) * bi + t1 + limb(c >> 64);
        t1 = limb(c);
        c = dlimb(a[2]) * bi + t2 + limb(c >> 64);
        t2 = limb(c);
        c = dlimb(a[3]) * bi + t3 + limb(c >> 64);
        t3 = limb(c);
        c = dlimb(t4) + limb(c >> 64);
        t4 = limb(c);
        const limb t5 = limb(c >> 64);

        const limb m = t0 * M::m0inv;
        c = dlimb(m) * M::m[0] + t0;
        c = dlimb(m) * M::m[1] + t1 + limb(c >> 64);
        t0 = limb(c);
        c = dlimb(m) * M::m[2] + t2 + limb(c >> 64);
        t1 = limb(c);
        c = dlimb(m) * M::m[3] + t3 + limb(c >> 64);
        t2 = limb(c);
        c = dlimb(t4) + limb(c >> 64);
        t3 = limb(c);
        t4 = t5 + limb(c >> 64);
    }
    reduce_once<M>(r, t0, t1, t2, t3, t4);
}


#if defined(__x86_64__)
// The same on x86-64 in assembly, four rounds of (acc += a * b[i]; reduce one
// limb), the accumulator rotating through r8..r13. The compiler's code for the
// 128-bit C above spills and runs at less than half this speed.
//
// One round: acc += a * b[i] into six limbs, then m = acc[0] and acc = (acc +
// m * M) / 2^64. For p the reduction needs no multiplication: -p^-1 = 1 mod
// 2^64 and (p + 1) / 2^64 = 2^192 - 2^160 - 2^32 + 1, so the step adds
// m * (2^192 - 2^160 - 2^32 + 1) with shifts. For n it is the usual
// m = acc[0] * (-n^-1) and acc += m * n.
#define GM_SM2_MAC(I, A0, A1, A2, A3, A4, A5) \
    "xorl %%" A5 "d, %%" A5 "d\n\t"           \
    "movq 0(%[a]), %%rax\n\t"                 \
    "mulq " I "(%[b])\n\t"                    \
    "addq %%rax, %%" A0 "\n\t"                \
    "adcq $0, %%rdx\n\t"                      \
    "movq %%rdx, %%rcx\n\t"                   \
    "movq 8(%[a]), %%rax\n\t"                 \
    "mulq " I "(%[b])\n\t"                    \
    "addq %%rcx, %%" A1 "\n\t"                \
    "adcq $0, %%rdx\n\t"                      \
    "addq %%rax, %%" A1 "\n\t"                \
    "adcq $0, %%rdx\n\t"                      \
    "movq %%rdx, %%rcx\n\t"                   \
    "movq 16(%[a]), %%rax\n\t"                \
    "mulq " I "(%[b])\n\t"                    \
    "addq %%rcx, %%" A2 "\n\t"                \
    "adcq $0, %%rdx\n\t"                      \
    "addq %%rax, %%" A2 "\n\t"                \
    "adcq $0, %%rdx\n\t"                      \
    "movq %%rdx, %%rcx\n\t"                   \
    "movq 24(%[a]), %%rax\n\t"                \
    "mulq " I "(%[b])\n\t"                    \
    "addq %%rcx, %%" A3 "\n\t"                \
    "adcq $0, %%rdx\n\t"                      \
    "addq %%rax, %%" A3 "\n\t"                \
    "adcq %%rdx, %%" A4 "\n\t"                \
    "adcq $0, %%" A5 "\n\t"

// One reduction round for p: m = A0, and m * (2^192 - 2^160 - 2^32 + 1) goes
// into A1..A4; CARRY_ADD and CARRY_SUB take the carry and the borrow on up.
#define GM_SM2_REDUCE_P_ROUND(A0, A1, A2, A3, A4, CARRY_ADD, CARRY_SUB) \
    "movq %%" A0 ", %%rax\n\t"   \
    "shlq $32, %%rax\n\t"        \
    "movq %%" A0 ", %%rdx\n\t"   \
    "shrq $32, %%rdx\n\t"        \
    "addq %%" A0 ", %%" A1 "\n\t" \
    "adcq $0, %%" A2 "\n\t"      \
    "adcq $0, %%" A3 "\n\t"      \
    "adcq %%" A0 ", %%" A4 "\n\t" \
    CARRY_ADD                    \
    "subq %%rax, %%" A1 "\n\t"   \
    "sbbq %%rdx, %%" A2 "\n\t"   \
    "sbbq %%rax, %%" A3 "\n\t"   \
    "sbbq %%rdx, %%" A4 "\n\t"   \
    CARRY_SUB
#define GM_SM2_REDUCE_P(A0, A1, A2, A3, A4, A5)                                           \
    GM_SM2_REDUCE_P_ROUND(A0, A1, A2, A3, A4, "adcq $0, %%" A5 "\n\t", "sbbq $0, %%" A5 "\n\t")

// A0 + low(m * M[0]) is zero by the choice of m; A0's register then holds m.
#define GM_SM2_REDUCE_N(A0, A1, A2, A3, A4, A5) \
    "movq %%" A0 ", %%rax\n\t"                  \
    "imulq %[k], %%rax\n\t"                     \
    "movq %%rax, %%rcx\n\t"                     \
    "mulq 0(%[mod])\n\t"                        \
    "addq %%rax, %%" A0 "\n\t"                  \
    "adcq $0, %%rdx\n\t"                        \
    "movq %%rcx, %%" A0 "\n\t"                  \
    "movq %%rdx, %%rcx\n\t"                     \
    "movq %%" A0 ", %%rax\n\t"                  \
    "mulq 8(%[mod])\n\t"                        \
    "addq %%rcx, %%" A1 "\n\t"                  \
    "adcq $0, %%rdx\n\t"                        \
    "addq %%rax, %%" A1 "\n\t"                  \
    "adcq $0, %%rdx\n\t"                        \
    "movq %%rdx, %%rcx\n\t"                     \
    "movq %%" A0 ", %%rax\n\t"                  \
    "mulq 16(%[mod])\n\t"                       \
    "addq %%rcx, %%" A2 "\n\t"                  \
    "adcq $0, %%rdx\n\t"                        \
    "addq %%rax, %%" A2 "\n\t"                  \
    "adcq $0, %%rdx\n\t"                        \
    "movq %%rdx, %%rcx\n\t"                     \
    "movq %%" A0 ", %%rax\n\t"                  \
    "mulq 24(%[mod])\n\t"                       \
    "addq %%rcx, %%" A3 "\n\t"                  \
    "adcq $0, %%rdx\n\t"                        \
    "addq %%rax, %%" A3 "\n\t"                  \
    "adcq %%rdx, %%" A4 "\n\t"                  \
    "adcq $0, %%" A5 "\n\t"

// The result sits in r12 r13 r8 r9 with r10 above: subtract M and keep the
// difference unless that borrowed (cmov, no branch).
#define GM_SM2_FINAL                 \
    "movq %%r12, %%rax\n\t"          \
    "movq %%r13, %%rdx\n\t"          \
    "movq %%r8, %%rcx\n\t"           \
    "movq %%r9, %%r11\n\t"           \
    "subq 0(%[mod]), %%rax\n\t"      \
    "sbbq 8(%[mod]), %%rdx\n\t"      \
    "sbbq 16(%[mod]), %%rcx\n\t"     \
    "sbbq 24(%[mod]), %%r11\n\t"     \
    "sbbq $0, %%r10\n\t"             \
    "cmovcq %%r12, %%rax\n\t"        \
    "cmovcq %%r13, %%rdx\n\t"        \
    "cmovcq %%r8, %%rcx\n\t"         \
    "cmovcq %%r9, %%r11\n\t"         \
    "movq %%rax, 0(%[r])\n\t"        \
    "movq %%rdx, 8(%[r])\n\t"        \
    "movq %%rcx, 16(%[r])\n\t"       \
    "movq %%r11, 24(%[r])\n\t"

#define GM_SM2_CLEAR           \
    "xorl %%r8d, %%r8d\n\t"    \
    "xorl %%r9d, %%r9d\n\t"    \
    "xorl %%r10d, %%r10d\n\t"  \
    "xorl %%r11d, %%r11d\n\t"  \
    "xorl %%r12d, %%r12d\n\t"

// The four rounds with the accumulator rotating, then the final subtraction.
#define GM_SM2_MONT_MUL(REDUCE)                                \
    GM_SM2_CLEAR                                               \
    GM_SM2_MAC("0", "r8", "r9", "r10", "r11", "r12", "r13")    \
    REDUCE("r8", "r9", "r10", "r11", "r12", "r13")             \
    GM_SM2_MAC("8", "r9", "r10", "r11", "r12", "r13", "r8")    \
    REDUCE("r9", "r10", "r11", "r12", "r13", "r8")             \
    GM_SM2_MAC("16", "r10", "r11", "r12", "r13", "r8", "r9")   \
    REDUCE("r10", "r11", "r12", "r13", "r8", "r9")             \
    GM_SM2_MAC("24", "r11", "r12", "r13", "r8", "r9", "r10")   \
    REDUCE("r11", "r12", "r13", "r8", "r9", "r10")             \
    GM_SM2_FINAL

#define GM_SM2_CLOBBERS "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "cc", "memory"

// The modulus comes in as one pointer, not as four memory operands: unoptimised
// position-independent code loads each operand's address into a register of its
// own, and the square, which clobbers eleven, has too few left.

inline void mont_mul_p(limb r[kLimbs], const limb a[kLimbs], const limb b[kLimbs]) {
    __asm__ volatile(GM_SM2_MONT_MUL(GM_SM2_REDUCE_P)
                     :
                     : [r] "r"(r), [a] "r"(a), [b] "r"(b), [mod] "r"(field_modulus::m)
                     : GM_SM2_CLOBBERS);
}

inline void mont_mul_n(limb r[kLimbs], const limb a[kLimbs], const limb b[kLimbs]) {
    __asm__ volatile(GM_SM2_MONT_MUL(GM_SM2_REDUCE_N)
                     :
                     : [r] "r"(r), [a] "r"(a), [b] "r"(b), [mod] "r"(order_modulus::m),
                       [k] "m"(order_modulus::m0inv)
                     : GM_SM2_CLOBBERS);
}

// a^2 / 2^256 mod p: the ten products of a square (the six cross products
// doubled, then the four squares), then four reduction rounds over the 512
// bits in place. A third cheaper than the product.
inline void mont_sqr_p(limb r[kLimbs], const limb a[kLimbs]) {
    __asm__ volatile(
        // cross products a_i a_j (i < j) into r9..r14 (t1..t6)
        "movq 8(%[a]), %%rax\n\t"
        "mulq 0(%[a])\n\t"
        "movq %%rax, %%r9\n\t"
        "movq %%rdx, %%r10\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq 0(%[a])\n\t"
        "addq %%rax, %%r10\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %%r11\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq 0(%[a])\n\t"
        "addq %%rax, %%r11\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %%r12\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq 8(%[a])\n\t"
        "addq %%rax, %%r11\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %%rcx\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq 8(%[a])\n\t"
        "addq %%rax, %%r12\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rcx, %%r12\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %%r13\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq 16(%[a])\n\t"
        "addq %%rax, %%r13\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %%r14\n\t"
        // doubled, the top bit into r15 (t7)
        "xorl %%r15d, %%r15d\n\t"
        "addq %%r9, %%r9\n\t"
        "adcq %%r10, %%r10\n\t"
        "adcq %%r11, %%r11\n\t"
        "adcq %%r12, %%r12\n\t"
        "adcq %%r13, %%r13\n\t"
        "adcq %%r14, %%r14\n\t"
        "adcq $0, %%r15\n\t"
        // the squares a_i^2; the carry is kept in rcx across each mul
        "movq 0(%[a]), %%rax\n\t"
        "mulq %%rax\n\t"
        "movq %%rax, %%r8\n\t"
        "movq %%rdx, %%rcx\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %%rax\n\t"
        "addq %%rcx, %%r9\n\t"
        "adcq %%rax, %%r10\n\t"
        "adcq %%rdx, %%r11\n\t"
        "sbbq %%rcx, %%rcx\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %%rax\n\t"
        "negq %%rcx\n\t"
        "adcq %%rax, %%r12\n\t"
        "adcq %%rdx, %%r13\n\t"
        "sbbq %%rcx, %%rcx\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %%rax\n\t"
        "negq %%rcx\n\t"
        "adcq %%rax, %%r14\n\t"
        "adcq %%rdx, %%r15\n\t"
        // 512 bits in r8..r15; four reduction rounds, overflow into rcx
        "xorl %%ecx, %%ecx\n\t"
        GM_SM2_REDUCE_P_ROUND("r8", "r9", "r10", "r11", "r12",
            "adcq $0, %%r13\n\t" "adcq $0, %%r14\n\t" "adcq $0, %%r15\n\t" "adcq $0, %%rcx\n\t",
            "sbbq $0, %%r13\n\t" "sbbq $0, %%r14\n\t" "sbbq $0, %%r15\n\t" "sbbq $0, %%rcx\n\t")
        GM_SM2_REDUCE_P_ROUND("r9", "r10", "r11", "r12", "r13",
            "adcq $0, %%r14\n\t" "adcq $0, %%r15\n\t" "adcq $0, %%rcx\n\t",
            "sbbq $0, %%r14\n\t" "sbbq $0, %%r15\n\t" "sbbq $0, %%rcx\n\t")
        GM_SM2_REDUCE_P_ROUND("r10", "r11", "r12", "r13", "r14",
            "adcq $0, %%r15\n\t" "adcq $0, %%rcx\n\t",
            "sbbq $0, %%r15\n\t" "sbbq $0, %%rcx\n\t")
        GM_SM2_REDUCE_P_ROUND("r11", "r12", "r13", "r14", "r15",
            "adcq $0, %%rcx\n\t",
            "sbbq $0, %%rcx\n\t")
        // result r12 r13 r14 r15, rcx above: subtract p unless that borrows
        "movq %%r12, %%rax\n\t"
        "movq %%r13, %%rdx\n\t"
        "movq %%r14, %%r8\n\t"
        "movq %%r15, %%r9\n\t"
        "subq 0(%[mod]), %%rax\n\t"
        "sbbq 8(%[mod]), %%rdx\n\t"
        "sbbq 16(%[mod]), %%r8\n\t"
        "sbbq 24(%[mod]), %%r9\n\t"
        "sbbq $0, %%rcx\n\t"
        "cmovcq %%r12, %%rax\n\t"
        "cmovcq %%r13, %%rdx\n\t"
        "cmovcq %%r14, %%r8\n\t"
        "cmovcq %%r15, %%r9\n\t"
        "movq %%rax, 0(%[r])\n\t"
        "movq %%rdx, 8(%[r])\n\t"
        "movq %%r8, 16(%[r])\n\t"
        "movq %%r9, 24(%[r])\n\t"
        :
        : [r] "r"(r), [a] "r"(a), [mod] "r"(field_modulus::m)
        : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

#undef GM_SM2_MAC
#undef GM_SM2_REDUCE_P
#undef GM_SM2_REDUCE_P_ROUND
#undef GM_SM2_REDUCE_N
#undef GM_SM2_FINAL
#undef GM_SM2_CLEAR
#undef GM_SM2_MONT_MUL
#undef GM_SM2_CLOBBERS
#endif

template <class M>
inline void mont_mul(limb r[kLimbs], const limb a[kLimbs], const limb b[kLimbs]) {
#if defined(__x86_64__)
    if constexpr (M::m0inv == 1)
        mont_mul_p(r, a, b);
    else
        mont_mul_n(r, a, b);
#else
    mont_mul_generic<M>(r, a, b);
#endif
}

}  // namespace detail

template <class M>
inline residue<M> mul(const residue<M>& a, const residue<M>& b) {
    residue<M> r;
    detail::mont_mul<M>(r.v, a.v, b.v);
    return r;
}

template <class M>
inline residue<M> sqr(const residue<M>& a) {
#if defined(__x86_64__)
    if constexpr (M::m0inv == 1) {
        residue<M> r;
        detail::mont_sqr_p(r.v, a.v);
        return r;
    }
#endif
    return mul(a, a);
}

template <class M>
inline residue<M> add(const residue<M>& a, const residue<M>& b) {
    limb carry = 0;
    limb t0 = addc(a.v[0], b.v[0], carry);
    limb t1 = addc(a.v[1], b.v[1], carry);
    limb t2 = addc(a.v[2], b.v[2], carry);
    limb t3 = addc(a.v[3], b.v[3], carry);
    residue<M> r;
    detail::reduce_once<M>(r.v, t0, t1, t2, t3, carry);
    return r;
}

template <class M>
inline residue<M> sub(const residue<M>& a, const residue<M>& b) {
    limb borrow = 0;
    limb t0 = subb(a.v[0], b.v[0], borrow);
    limb t1 = subb(a.v[1], b.v[1], borrow);
    limb t2 = subb(a.v[2], b.v[2], borrow);
    limb t3 = subb(a.v[3], b.v[3], borrow);
    // Went below zero: add M back.
    const limb back = value_barrier(limb(0) - borrow);
    limb carry = 0;
    residue<M> r;
    r.v[0] = addc(t0, M::m[0] & back, carry);
    r.v[1] = addc(t1, M::m[1] & back, carry);
    r.v[2] = addc(t2, M::m[2] & back, carry);
    r.v[3] = addc(t3, M::m[3] & back, carry);
    return r;
}

template <class M>
inline residue<M> neg(const residue<M>& a) {
    return sub(residue<M>{}, a);
}

template <class M>
inline residue<M> one() {
    return residue<M>{{M::r1[0], M::r1[1], M::r1[2], M::r1[3]}};
}

// x below M into Montgomery form; x up to 2^256 - 1 is reduced as well.
template <class M>
inline residue<M> to_mont(const u256& x) {
    residue<M> r;
    detail::mont_mul<M>(r.v, x.v, M::r2);
    return r;
}

template <class M>
inline u256 from_mont(const residue<M>& a) {
    static constexpr limb kOne[kLimbs] = {1, 0, 0, 0};
    u256 r;
    detail::mont_mul<M>(r.v, a.v, kOne);
    return r;
}

template <class M>
inline limb is_zero(const residue<M>& a) {
    return ct_is_zero(a.v[0] | a.v[1] | a.v[2] | a.v[3]);
}

template <class M>
inline limb equal(const residue<M>& a, const residue<M>& b) {
    return ct_is_zero((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) |
                      (a.v[3] ^ b.v[3]));
}

// mask ? a : b
template <class M>
inline residue<M> select(limb mask, const residue<M>& a, const residue<M>& b) {
    residue<M> r;
    for (int i = 0; i < kLimbs; ++i)
        r.v[i] = (a.v[i] & mask) | (b.v[i] & ~mask);
    return r;
}

// a^e for a public exponent e (a constant of the curve), four bits at a time.
// The base may be secret: which table entry is taken depends on e alone.
template <class M>
residue<M> pow_public(const residue<M>& a, const u256& e) {
    residue<M> table[16];
    table[0] = one<M>();
    table[1] = a;
    for (int i = 2; i < 16; ++i)
        table[i] = mul(table[i - 1], a);
    residue<M> r = one<M>();
    for (int nibble = 63; nibble >= 0; --nibble) {
        if (nibble != 63) {
            for (int k = 0; k < 4; ++k)
                r = sqr(r);
        }
        const unsigned idx = unsigned(e.v[nibble / 16] >> (4 * (nibble % 16))) & 15;
        if (idx != 0)
            r = mul(r, table[idx]);
    }
    return r;
}

// a^-1 as a^(M - 2) (Fermat); zero gives zero.
template <class M>
residue<M> inverse(const residue<M>& a) {
    u256 e = {{M::m[0] - 2, M::m[1], M::m[2], M::m[3]}};
    return pow_public(a, e);
}

}  // namespace gm::sm2
