// Point arithmetic of sm2p256v1 in Jacobian coordinates (a = -3 formulas) and
// its scalar multiplications.
//
// Secret scalars go through base_mul and point_mul only. Both read every table
// entry of a window and keep the wanted one by masking, recode the scalar into
// signed digits without branches, and track "still at infinity" as a mask. Their
// additions never meet the doubling case: for a scalar below n the partial sum
// and the multiple being added cannot be the same point (their multipliers differ
// as integers and both stay below n).
#include "sm2/sm2_point.h"

#include "gm/sm2_kap.h"
#include "sm2/sm2_comb.h"

namespace gm::sm2 {
namespace {

using field = field_modulus;

// ---- the curve ----

struct curve_constants {
    fe b;
    affine_point g;
};

const curve_constants& constants() {
    static const curve_constants c = [] {
        curve_constants k;
        k.b = to_mont<field>(u256_from_be(sm2b));
        k.g.x = to_mont<field>(u256_from_be(sm2Gx));
        k.g.y = to_mont<field>(u256_from_be(sm2Gy));
        return k;
    }();
    return c;
}

inline fe twice(const fe& a) {
    return add(a, a);
}

inline jacobian_point select_point(limb mask, const jacobian_point& a, const jacobian_point& b) {
    return jacobian_point{select(mask, a.X, b.X), select(mask, a.Y, b.Y),
                          select(mask, a.Z, b.Z)};
}

// ---- formulas ----

// dbl-2001-b: 3M + 5S. Infinity (Z = 0) stays at infinity.
void point_double(jacobian_point& r, const jacobian_point& a) {
    const fe delta = sqr(a.Z);
    const fe gamma = sqr(a.Y);
    const fe beta = mul(a.X, gamma);
    fe alpha = mul(sub(a.X, delta), add(a.X, delta));
    alpha = add(twice(alpha), alpha);
    const fe beta4 = twice(twice(beta));
    const fe x3 = sub(sqr(alpha), twice(beta4));
    const fe z3 = sub(sub(sqr(add(a.Y, a.Z)), gamma), delta);
    const fe gamma8 = twice(twice(twice(sqr(gamma))));
    const fe y3 = sub(mul(alpha, sub(beta4, x3)), gamma8);
    r = jacobian_point{x3, y3, z3};
}

// add-2007-bl: 11M + 5S. Wrong when a or b is at infinity or a = b; `h_zero` and
// `r_zero` (masks) tell the doubling case (both) and the opposite case (h only).
void add_core(jacobian_point& out, const jacobian_point& a, const jacobian_point& b, limb& h_zero,
              limb& r_zero) {
    const fe z1z1 = sqr(a.Z);
    const fe z2z2 = sqr(b.Z);
    const fe u1 = mul(a.X, z2z2);
    const fe u2 = mul(b.X, z1z1);
    const fe s1 = mul(mul(a.Y, b.Z), z2z2);
    const fe s2 = mul(mul(b.Y, a.Z), z1z1);
    const fe h = sub(u2, u1);
    const fe i = sqr(twice(h));
    const fe j = mul(h, i);
    const fe r = twice(sub(s2, s1));
    const fe v = mul(u1, i);
    const fe x3 = sub(sub(sqr(r), j), twice(v));
    const fe y3 = sub(mul(r, sub(v, x3)), twice(mul(s1, j)));
    const fe z3 = mul(sub(sub(sqr(add(a.Z, b.Z)), z1z1), z2z2), h);
    h_zero = is_zero(h);
    r_zero = is_zero(r);
    out = jacobian_point{x3, y3, z3};
}

// madd-2007-bl, b affine: 7M + 4S. The same exceptions as add_core.
void madd_core(jacobian_point& out, const jacobian_point& a, const affine_point& b, limb& h_zero,
               limb& r_zero) {
    const fe z1z1 = sqr(a.Z);
    const fe u2 = mul(b.x, z1z1);
    const fe s2 = mul(mul(b.y, a.Z), z1z1);
    const fe h = sub(u2, a.X);
    const fe hh = sqr(h);
    const fe i = twice(twice(hh));
    const fe j = mul(h, i);
    const fe r = twice(sub(s2, a.Y));
    const fe v = mul(a.X, i);
    const fe x3 = sub(sub(sqr(r), j), twice(v));
    const fe y3 = sub(mul(r, sub(v, x3)), twice(mul(a.Y, j)));
    const fe z3 = sub(sub(sqr(add(a.Z, h)), z1z1), hh);
    h_zero = is_zero(h);
    r_zero = is_zero(r);
    out = jacobian_point{x3, y3, z3};
}

// ---- scalar recoding ----

// Bits [lowest, lowest + width) of k; bit -1 and bits from 256 on read as zero.
// The position is public.
inline unsigned window_bits(const u256& k, int lowest, int width) {
    const limb mask = (limb(1) << width) - 1;
    if (lowest < 0)
        return unsigned((k.v[0] << 1) & mask);
    const int w = lowest / 64, off = lowest % 64;
    if (w >= kLimbs)
        return 0;
    limb x = k.v[w] >> off;
    if (off + width > 64 && w + 1 < kLimbs)
        x |= k.v[w + 1] << (64 - off);
    return unsigned(x & mask);
}

// Booth recoding of a (w + 1)-bit window into a magnitude 0..2^(w-1) and a sign
// (1 for negative), without branches.
inline void booth(unsigned v, int w, limb& sign, limb& digit) {
    const unsigned s = 0u - ((v >> w) & 1u);
    unsigned d = (1u << (w + 1)) - 1u - v;
    d = (d & s) | (v & ~s);
    d = (d >> 1) + (d & 1u);
    sign = s & 1u;
    digit = d;
}

// ---- the fixed-base comb (sm2_comb.h) ----

// table[digit - 1] by masking over all entries; zero for digit 0.
void select_affine(affine_point& out, const affine_point* table, limb digit) {
    limb acc[8] = {};
    for (int j = 0; j < kCombEntries; ++j) {
        const limb mask = ct_eq(limb(j + 1), digit);
        for (int k = 0; k < kLimbs; ++k) {
            acc[k] |= table[j].x.v[k] & mask;
            acc[kLimbs + k] |= table[j].y.v[k] & mask;
        }
    }
    for (int k = 0; k < kLimbs; ++k) {
        out.x.v[k] = acc[k];
        out.y.v[k] = acc[kLimbs + k];
    }
}

// ---- variable-base windows ----

constexpr int kWindowBits = 5;
constexpr int kWindows = 52;  // 5 * 52 = 260 bits
constexpr int kWindowEntries = 1 << (kWindowBits - 1);

void select_jacobian(jacobian_point& out, const jacobian_point* table, limb digit) {
    limb acc[12] = {};
    for (int j = 0; j < kWindowEntries; ++j) {
        const limb mask = ct_eq(limb(j + 1), digit);
        for (int k = 0; k < kLimbs; ++k) {
            acc[k] |= table[j].X.v[k] & mask;
            acc[kLimbs + k] |= table[j].Y.v[k] & mask;
            acc[2 * kLimbs + k] |= table[j].Z.v[k] & mask;
        }
    }
    for (int k = 0; k < kLimbs; ++k) {
        out.X.v[k] = acc[k];
        out.Y.v[k] = acc[kLimbs + k];
        out.Z.v[k] = acc[2 * kLimbs + k];
    }
}

// ---- public scalars ----

// Width-5 NAF of k (odd digits in [-15, 15]); the number of digits.
int wnaf(int8_t out[258], const u256& k) {
    limb x[5] = {k.v[0], k.v[1], k.v[2], k.v[3], 0};
    int len = 0;
    while ((x[0] | x[1] | x[2] | x[3] | x[4]) != 0) {
        int d = 0;
        if (x[0] & 1) {
            d = int(x[0] & 31);
            if (d >= 16)
                d -= 32;
            limb carry = 0;
            if (d > 0) {
                limb borrow = 0;
                x[0] = subb(x[0], limb(d), borrow);
                for (int i = 1; i < 5; ++i)
                    x[i] = subb(x[i], 0, borrow);
            } else {
                x[0] = addc(x[0], limb(-d), carry);
                for (int i = 1; i < 5; ++i)
                    x[i] = addc(x[i], 0, carry);
            }
        }
        out[len++] = int8_t(d);
        for (int i = 0; i < 4; ++i)
            x[i] = (x[i] >> 1) | (x[i + 1] << 63);
        x[4] >>= 1;
    }
    return len;
}

jacobian_point negated(const jacobian_point& p) {
    return jacobian_point{p.X, neg(p.Y), p.Z};
}

}  // namespace

const fe& curve_b() {
    return constants().b;
}

const affine_point& base_point() {
    return constants().g;
}

limb on_curve(const affine_point& p) {
    const fe x3 = mul(sqr(p.x), p.x);
    fe rhs = sub(x3, add(twice(p.x), p.x));
    rhs = add(rhs, constants().b);
    return equal(sqr(p.y), rhs);
}

bool point_decode(affine_point& out, const uint8_t* in, size_t len) {
    if (in == nullptr)
        return false;
    if (len == 65 && in[0] == 0x04) {
        const u256 x = u256_from_be(in + 1), y = u256_from_be(in + 33);
        if (!u256_lt(x, kP) || !u256_lt(y, kP))
            return false;
        out.x = to_mont<field>(x);
        out.y = to_mont<field>(y);
        return on_curve(out) != 0;
    }
    if (len == 33 && (in[0] == 0x02 || in[0] == 0x03)) {
        const u256 x = u256_from_be(in + 1);
        if (!u256_lt(x, kP))
            return false;
        out.x = to_mont<field>(x);
        fe rhs = sub(mul(sqr(out.x), out.x), add(twice(out.x), out.x));
        rhs = add(rhs, constants().b);
        // p = 3 (mod 4): a square root is rhs^((p + 1) / 4), when there is one.
        static constexpr u256 kSqrtExponent = {
            {0x4000000000000000, 0xffffffffc0000000, 0xffffffffffffffff, 0x3fffffffbfffffff}};
        fe y = pow_public(rhs, kSqrtExponent);
        if (!equal(sqr(y), rhs))
            return false;
        if ((from_mont(y).v[0] & 1) != (in[0] & 1u)) {
            if (is_zero(y))
                return false;
            y = neg(y);
        }
        out.y = y;
        return true;
    }
    return false;
}

void point_encode(const affine_point& p, uint8_t out[65]) {
    out[0] = 0x04;
    u256_to_be(from_mont(p.x), out + 1);
    u256_to_be(from_mont(p.y), out + 33);
}

limb to_affine(affine_point& out, const jacobian_point& p) {
    const limb at_infinity = is_zero(p.Z);
    const fe zinv = inverse(p.Z);
    const fe zinv2 = sqr(zinv);
    out.x = mul(p.X, zinv2);
    out.y = mul(mul(p.Y, zinv2), zinv);
    return at_infinity;
}

void base_mul(jacobian_point& out, const u256& k) {
    const comb_table& table = kBaseComb;
    const fe one_m = one<field>();
    jacobian_point acc{};
    limb acc_infinity = ~limb(0);
    for (int i = 0; i < kCombWindows; ++i) {
        limb sign, digit;
        booth(window_bits(k, kCombBits * i - 1, kCombBits + 1), kCombBits, sign, digit);
        affine_point t;
        select_affine(t, table.rows[i], digit);
        t.y = select(value_barrier(limb(0) - sign), neg(t.y), t.y);
        jacobian_point sum;
        limb h_zero, r_zero;
        madd_core(sum, acc, t, h_zero, r_zero);
        const limb no_digit = ct_is_zero(digit);
        const jacobian_point fresh{t.x, t.y, one_m};
        acc = select_point(no_digit, acc, select_point(acc_infinity, fresh, sum));
        acc_infinity &= no_digit;
    }
    acc.Z = select(acc_infinity, fe{}, acc.Z);
    out = acc;
}

void point_mul(jacobian_point& out, const affine_point& p, const u256& k) {
    // table[j] = (j + 1) * P; P is public, so building it may take any path.
    jacobian_point table[kWindowEntries];
    table[0] = to_jacobian(p);
    for (int j = 1; j < kWindowEntries; ++j) {
        if ((j + 1) % 2 == 0)
            point_double(table[j], table[(j + 1) / 2 - 1]);
        else
            point_add_public(table[j], table[j - 1], table[0]);
    }
    jacobian_point acc{};
    limb acc_infinity = ~limb(0);
    for (int i = kWindows - 1; i >= 0; --i) {
        if (i != kWindows - 1) {
            for (int d = 0; d < kWindowBits; ++d)
                point_double(acc, acc);
        }
        limb sign, digit;
        booth(window_bits(k, kWindowBits * i - 1, kWindowBits + 1), kWindowBits, sign, digit);
        jacobian_point t;
        select_jacobian(t, table, digit);
        t.Y = select(value_barrier(limb(0) - sign), neg(t.Y), t.Y);
        jacobian_point sum;
        limb h_zero, r_zero;
        add_core(sum, acc, t, h_zero, r_zero);
        const limb no_digit = ct_is_zero(digit);
        acc = select_point(no_digit, acc, select_point(acc_infinity, t, sum));
        acc_infinity &= no_digit;
    }
    acc.Z = select(acc_infinity, fe{}, acc.Z);
    out = acc;
}

void point_add_public(jacobian_point& out, const jacobian_point& a, const jacobian_point& b) {
    if (is_infinity(a)) {
        out = b;
        return;
    }
    if (is_infinity(b)) {
        out = a;
        return;
    }
    limb h_zero, r_zero;
    jacobian_point sum;
    add_core(sum, a, b, h_zero, r_zero);
    if (h_zero && r_zero) {
        point_double(out, a);
        return;
    }
    if (h_zero) {
        out = jacobian_point{};
        return;
    }
    out = sum;
}

void point_mul_public(jacobian_point& out, const affine_point& p, const u256& k) {
    // Odd multiples P, 3P, ..., 15P.
    jacobian_point odd[8];
    odd[0] = to_jacobian(p);
    jacobian_point twice_p;
    point_double(twice_p, odd[0]);
    for (int j = 1; j < 8; ++j)
        point_add_public(odd[j], odd[j - 1], twice_p);
    int8_t digits[258];
    const int len = wnaf(digits, k);
    jacobian_point acc{};
    for (int i = len - 1; i >= 0; --i) {
        if (!is_infinity(acc))
            point_double(acc, acc);
        const int d = digits[i];
        if (d > 0)
            point_add_public(acc, acc, odd[(d - 1) / 2]);
        else if (d < 0)
            point_add_public(acc, acc, negated(odd[(-d - 1) / 2]));
    }
    out = acc;
}

void double_mul_public(jacobian_point& out, const u256& u1, const affine_point& q,
                       const u256& u2) {
    const comb_table& table = kBaseComb;
    jacobian_point acc{};
    for (int i = 0; i < kCombWindows; ++i) {
        limb sign, digit;
        booth(window_bits(u1, kCombBits * i - 1, kCombBits + 1), kCombBits, sign, digit);
        if (digit == 0)
            continue;
        affine_point t = table.rows[i][digit - 1];
        if (sign)
            t.y = neg(t.y);
        if (is_infinity(acc)) {
            acc = to_jacobian(t);
            continue;
        }
        limb h_zero, r_zero;
        jacobian_point sum;
        madd_core(sum, acc, t, h_zero, r_zero);
        if (h_zero)
            point_add_public(sum, acc, to_jacobian(t));
        acc = sum;
    }
    jacobian_point second;
    point_mul_public(second, q, u2);
    point_add_public(out, acc, second);
}

}  // namespace gm::sm2
