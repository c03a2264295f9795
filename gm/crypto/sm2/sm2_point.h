// Points of sm2p256v1 (y^2 = x^3 - 3x + b over p, prime order n, cofactor 1)
// and the scalar multiplications the SM2 operations need.
//
// Coordinates are Montgomery field elements. Jacobian points (X, Y, Z) stand for
// (X / Z^2, Y / Z^3); Z = 0 is the point at infinity.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sm2/sm2_arith.h"

namespace gm::sm2 {

struct affine_point {
    fe x, y;
};

struct jacobian_point {
    fe X, Y, Z;
};

// The curve's b and base point, in Montgomery form.
const fe& curve_b();
const affine_point& base_point();

// Reads 04 || x || y (65 bytes) or 02/03 || x (33 bytes). Refused: any other form
// or length, a coordinate of p or more, a point off the curve, a compressed x
// with no square root. The point at infinity has no encoding here, so every
// point read is a point of order n.
bool point_decode(affine_point& out, const uint8_t* in, size_t len);

// 04 || x || y.
void point_encode(const affine_point& p, uint8_t out[65]);

// Whether (x, y) satisfies the curve equation; all ones or zero.
limb on_curve(const affine_point& p);

// Affine coordinates of p; all ones when p was at infinity (the output is then
// zero). Constant time: the inversion is a fixed exponentiation.
limb to_affine(affine_point& out, const jacobian_point& p);

// [k]G for a secret k below n: a fixed-base comb over a constant table
// (sm2_comb.h); every entry of a window is read and the wanted one kept by
// masking.
void base_mul(jacobian_point& out, const u256& k);

// [k]P for a secret k below n and a public point P: fixed windows over a table of
// P's first sixteen multiples, selected by masking.
void point_mul(jacobian_point& out, const affine_point& p, const u256& k);

// Variable time, for public scalars (any value below 2^256) and public points.
void point_mul_public(jacobian_point& out, const affine_point& p, const u256& k);
// [u1]G + [u2]Q.
void double_mul_public(jacobian_point& out, const u256& u1, const affine_point& q,
                       const u256& u2);
// a + b with the doubling and opposite cases handled.
void point_add_public(jacobian_point& out, const jacobian_point& a, const jacobian_point& b);

inline jacobian_point to_jacobian(const affine_point& p) {
    return jacobian_point{p.x, p.y, one<field_modulus>()};
}

inline limb is_infinity(const jacobian_point& p) {
    return is_zero(p.Z);
}

}  // namespace gm::sm2
