// SM2 signatures, encryption, key agreement and keys over our own arithmetic.
//
// Checks whose outcome depends on a secret (a nonce that gave r = 0, a shared
// point at infinity) are computed as masks and only then declassified: the
// outcome is public (it decides whether to retry or fail), the values are not.
#include "gm/sm2_core.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <string.h>

#include "gm/sm2_kap.h"
#include "gm/sm3.h"
#include "internal/bits.h"
#include "sm2/sm2_point.h"

namespace gm::sm2 {
namespace {

using field = field_modulus;
using order = order_modulus;

// n - 1: signing keys stay below it, since (1 + d) must be invertible.
constexpr u256 kNMinusOne = {{order_modulus::m[0] - 1, order_modulus::m[1], order_modulus::m[2],
                              order_modulus::m[3]}};
// A nonce source that keeps giving values of n or more is broken, not unlucky.
constexpr int kMaxDraws = 64;

// ENTL is two bytes of bits.
constexpr size_t kMaxIdLen = 8191;

struct scalar_bytes {
    uint8_t b[kScalarLen];
    ~scalar_bytes() { OPENSSL_cleanse(b, sizeof b); }
};

// All ones when 1 <= x < bound.
inline limb in_range(const u256& x, const u256& bound) {
    return ~u256_is_zero(x) & u256_lt(x, bound);
}

// A uniform scalar in [1, bound) from the CSPRNG, by rejection.
bool draw_scalar(uint8_t out[kScalarLen], const u256& bound) {
    for (int i = 0; i < kMaxDraws; ++i) {
        if (RAND_priv_bytes(out, int(kScalarLen)) != 1)
            return false;
        if (declassify(in_range(u256_from_be(out), bound)))
            return true;
    }
    return false;
}

// x̄ = 2^w + (x mod 2^w) with w = 127, for a public x.
u256 reduced_x(const fe& x) {
    u256 v = from_mont(x);
    v.v[1] = (v.v[1] & 0x7fffffffffffffff) | 0x8000000000000000;
    v.v[2] = v.v[3] = 0;
    return v;
}

// (x2, y2) as 64 bytes.
void shared_bytes(const affine_point& p, uint8_t out[64]) {
    u256_to_be(from_mont(p.x), out);
    u256_to_be(from_mont(p.y), out + 32);
}

// All ones when the bytes are all zero.
limb all_zero(const uint8_t* p, size_t len) {
    uint8_t acc = 0;
    for (size_t i = 0; i < len; ++i)
        acc |= p[i];
    return ct_is_zero(acc);
}

// C3 = SM3(x2 || M || y2).
void hash_c3(const uint8_t x2y2[64], const uint8_t* msg, size_t msg_len, uint8_t out[kDigestLen]) {
    sm3_ctx c;
    sm3_init(&c);
    sm3_update(&c, x2y2, 32);
    sm3_update(&c, msg, msg_len);
    sm3_update(&c, x2y2 + 32, 32);
    sm3_final(&c, out);
}

enum class sign_result { ok, retry, bad_input };

sign_result sign_once(const uint8_t d[kScalarLen], const uint8_t e[kDigestLen],
                      const uint8_t k[kScalarLen], uint8_t r_out[kScalarLen],
                      uint8_t s_out[kScalarLen]) {
    const u256 dv = u256_from_be(d), kv = u256_from_be(k);
    if (!declassify(in_range(dv, kNMinusOne) & in_range(kv, kN)))
        return sign_result::bad_input;
    jacobian_point kg;
    base_mul(kg, kv);
    affine_point p1;
    to_affine(p1, kg);  // k is in [1, n - 1]: never at infinity
    // r = (e + x1) mod n; both may exceed n and are reduced on the way in.
    const sc r = add(to_mont<order>(u256_from_be(e)), to_mont<order>(from_mont(p1.x)));
    const sc km = to_mont<order>(kv);
    const sc dm = to_mont<order>(dv);
    // s = (1 + d)^-1 (k - r d) mod n
    const sc s = mul(inverse(add(one<order>(), dm)), sub(km, mul(r, dm)));
    u256 rv = from_mont(r), sv = from_mont(s);
    // r and s are the signature; r + k = n is a property of the nonce alone.
    declassify(&rv, sizeof rv);
    declassify(&sv, sizeof sv);
    const limb r_plus_k_is_n = declassify(is_zero(add(r, km)));
    if (u256_is_zero(rv) || r_plus_k_is_n || u256_is_zero(sv))
        return sign_result::retry;
    u256_to_be(rv, r_out);
    u256_to_be(sv, s_out);
    return sign_result::ok;
}

// The bytes of a DER INTEGER in its shortest form, read as a non-negative value
// of at most 32 bytes. Anything OpenSSL would re-encode differently is refused.
bool read_der_integer(const uint8_t*& p, const uint8_t* end, uint8_t out[kScalarLen]) {
    if (end - p < 2 || p[0] != 0x02)
        return false;
    size_t len = p[1];
    // Long lengths are either not DER or too long for a scalar.
    if ((len & 0x80) != 0 || len == 0 || size_t(end - p - 2) < len)
        return false;
    const uint8_t* c = p + 2;
    p = c + len;
    if ((c[0] & 0x80) != 0)
        return false;
    if (c[0] == 0 && len > 1) {
        if ((c[1] & 0x80) == 0)
            return false;
        ++c;
        --len;
    }
    if (len > kScalarLen)
        return false;
    memset(out, 0, kScalarLen);
    memcpy(out + kScalarLen - len, c, len);
    return true;
}

size_t write_der_integer(const uint8_t v[kScalarLen], uint8_t* out) {
    size_t skip = 0;
    while (skip < kScalarLen - 1 && v[skip] == 0)
        ++skip;
    const size_t len = kScalarLen - skip;
    const size_t pad = (v[skip] & 0x80) != 0 ? 1 : 0;
    out[0] = 0x02;
    out[1] = uint8_t(len + pad);
    out[2] = 0;
    memcpy(out + 2 + pad, v + skip, len);
    return 2 + pad + len;
}

bool decode(affine_point& p, const uint8_t* bytes, size_t len) {
    return point_decode(p, bytes, len);
}

}  // namespace

bool point_from_bytes(const uint8_t* in, size_t len, uint8_t out[kPointLen]) {
    affine_point p;
    if (!decode(p, in, len))
        return false;
    point_encode(p, out);
    return true;
}

bool point_compress(const uint8_t in[kPointLen], uint8_t out[kCompressedPointLen]) {
    affine_point p;
    if (!decode(p, in, kPointLen))
        return false;
    out[0] = uint8_t(0x02 | (in[kPointLen - 1] & 1));
    memcpy(out + 1, in + 1, 32);
    return true;
}

bool public_from_private(const uint8_t d[kScalarLen], uint8_t pub[kPointLen]) {
    const u256 dv = u256_from_be(d);
    if (!declassify(in_range(dv, kN)))
        return false;
    jacobian_point q;
    base_mul(q, dv);
    affine_point a;
    to_affine(a, q);
    point_encode(a, pub);
    declassify(pub, kPointLen);
    return true;
}

bool generate_key(uint8_t d[kScalarLen], uint8_t pub[kPointLen]) {
    return draw_scalar(d, kNMinusOne) && public_from_private(d, pub);
}

bool z_value(const uint8_t* id, size_t id_len, const uint8_t pub[kPointLen],
             uint8_t z[kDigestLen]) {
    if (id_len > kMaxIdLen)
        return false;
    const uint8_t entl[2] = {uint8_t((id_len * 8) >> 8), uint8_t(id_len * 8)};
    sm3_ctx c;
    sm3_init(&c);
    sm3_update(&c, entl, sizeof entl);
    sm3_update(&c, id, id_len);
    sm3_update(&c, sm2a, 32);
    sm3_update(&c, sm2b, 32);
    sm3_update(&c, sm2Gx, 32);
    sm3_update(&c, sm2Gy, 32);
    sm3_update(&c, pub + 1, 64);
    sm3_final(&c, z);
    return true;
}

void message_digest(const uint8_t z[kDigestLen], const uint8_t* msg, size_t msg_len,
                    uint8_t e[kDigestLen]) {
    sm3_ctx c;
    sm3_init(&c);
    sm3_update(&c, z, kDigestLen);
    sm3_update(&c, msg, msg_len);
    sm3_final(&c, e);
}

bool sign_digest_with_nonce(const uint8_t d[kScalarLen], const uint8_t e[kDigestLen],
                            const uint8_t k[kScalarLen], uint8_t r[kScalarLen],
                            uint8_t s[kScalarLen]) {
    return sign_once(d, e, k, r, s) == sign_result::ok;
}

bool sign_digest(const uint8_t d[kScalarLen], const uint8_t e[kDigestLen], uint8_t r[kScalarLen],
                 uint8_t s[kScalarLen]) {
    scalar_bytes k;
    for (int i = 0; i < kMaxDraws; ++i) {
        if (!draw_scalar(k.b, kN))
            return false;
        switch (sign_once(d, e, k.b, r, s)) {
            case sign_result::ok:
                return true;
            case sign_result::bad_input:
                return false;
            case sign_result::retry:
                break;
        }
    }
    return false;
}

bool verify_digest(const uint8_t* pub, size_t pub_len, const uint8_t e[kDigestLen],
                   const uint8_t r[kScalarLen], const uint8_t s[kScalarLen]) {
    affine_point q;
    if (!decode(q, pub, pub_len))
        return false;
    const u256 rv = u256_from_be(r), sv = u256_from_be(s);
    if (!in_range(rv, kN) || !in_range(sv, kN))
        return false;
    const sc rm = to_mont<order>(rv);
    const sc t = add(rm, to_mont<order>(sv));
    if (is_zero(t))
        return false;
    jacobian_point sum;
    double_mul_public(sum, sv, q, from_mont(t));
    if (is_infinity(sum))
        return false;
    // r = (e + x1) mod n, so x1 is c = (r - e) mod n or, below p, c + n. Checked
    // against X / Z^2 without an inversion.
    const u256 c = from_mont(sub(rm, to_mont<order>(u256_from_be(e))));
    const fe zz = sqr(sum.Z);
    if (equal(mul(to_mont<field>(c), zz), sum.X))
        return true;
    limb carry = 0;
    u256 c_plus_n;
    for (int i = 0; i < kLimbs; ++i)
        c_plus_n.v[i] = addc(c.v[i], kN.v[i], carry);
    return carry == 0 && u256_lt(c_plus_n, kP) &&
           equal(mul(to_mont<field>(c_plus_n), zz), sum.X);
}

bool signature_from_der(const uint8_t* der, size_t der_len, uint8_t r[kScalarLen],
                        uint8_t s[kScalarLen]) {
    if (der == nullptr || der_len < 2 || der[0] != 0x30 || (der[1] & 0x80) != 0 ||
        size_t(der[1]) != der_len - 2)
        return false;
    const uint8_t* p = der + 2;
    const uint8_t* end = der + der_len;
    return read_der_integer(p, end, r) && read_der_integer(p, end, s) && p == end;
}

size_t signature_to_der(const uint8_t r[kScalarLen], const uint8_t s[kScalarLen],
                        uint8_t out[kMaxDerSignatureLen]) {
    size_t len = write_der_integer(r, out + 2);
    len += write_der_integer(s, out + 2 + len);
    out[0] = 0x30;
    out[1] = uint8_t(len);
    return len + 2;
}

void kdf(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) {
    uint8_t block[kDigestLen];
    for (uint32_t ct = 1; out_len > 0; ++ct) {
        uint8_t counter[4];
        store_be32(counter, ct);
        sm3_ctx c;
        sm3_init(&c);
        sm3_update(&c, in, in_len);
        sm3_update(&c, counter, sizeof counter);
        sm3_final(&c, block);
        const size_t take = out_len < kDigestLen ? out_len : kDigestLen;
        memcpy(out, block, take);
        out += take;
        out_len -= take;
    }
    OPENSSL_cleanse(block, sizeof block);
}

bool random_scalar(uint8_t k[kScalarLen]) {
    return draw_scalar(k, kN);
}

bool encryption_points(const uint8_t* pub, size_t pub_len, const uint8_t k[kScalarLen],
                       uint8_t c1[kPointLen], uint8_t x2y2[64]) {
    affine_point p;
    const u256 kv = u256_from_be(k);
    if (!decode(p, pub, pub_len) || !declassify(in_range(kv, kN)))
        return false;
    jacobian_point j;
    affine_point a;
    base_mul(j, kv);
    to_affine(a, j);
    point_encode(a, c1);
    declassify(c1, kPointLen);
    // P has prime order and is not at infinity, so neither is [k]P.
    point_mul(j, p, kv);
    to_affine(a, j);
    shared_bytes(a, x2y2);
    return true;
}

bool decryption_point(const uint8_t d[kScalarLen], const uint8_t c1[kPointLen], uint8_t x2y2[64]) {
    affine_point p;
    const u256 dv = u256_from_be(d);
    if (!decode(p, c1, kPointLen) || !declassify(in_range(dv, kN)))
        return false;
    jacobian_point j;
    point_mul(j, p, dv);
    affine_point a;
    to_affine(a, j);
    shared_bytes(a, x2y2);
    return true;
}

bool encrypt_with_nonce(const uint8_t* pub, size_t pub_len, const uint8_t* msg, size_t msg_len,
                        const uint8_t k[kScalarLen], uint8_t c1[kPointLen],
                        uint8_t c3[kDigestLen], uint8_t* c2) {
    uint8_t x2y2[64];
    // Nothing to hide gives no ciphertext, as with OpenSSL's SM2.
    if (msg_len == 0 || !encryption_points(pub, pub_len, k, c1, x2y2))
        return false;
    kdf(x2y2, sizeof x2y2, c2, msg_len);
    // A mask of zeros would send the message in clear: another k is needed.
    if (declassify(all_zero(c2, msg_len))) {
        OPENSSL_cleanse(x2y2, sizeof x2y2);
        return false;
    }
    for (size_t i = 0; i < msg_len; ++i)
        c2[i] ^= msg[i];
    hash_c3(x2y2, msg, msg_len, c3);
    OPENSSL_cleanse(x2y2, sizeof x2y2);
    return true;
}

bool encrypt(const uint8_t* pub, size_t pub_len, const uint8_t* msg, size_t msg_len,
             uint8_t c1[kPointLen], uint8_t c3[kDigestLen], uint8_t* c2) {
    affine_point p;
    if (msg_len == 0 || !decode(p, pub, pub_len))
        return false;
    scalar_bytes k;
    for (int i = 0; i < kMaxDraws; ++i) {
        if (!draw_scalar(k.b, kN))
            return false;
        if (encrypt_with_nonce(pub, pub_len, msg, msg_len, k.b, c1, c3, c2))
            return true;
    }
    return false;
}

bool decrypt(const uint8_t d[kScalarLen], const uint8_t c1[kPointLen], const uint8_t c3[kDigestLen],
             const uint8_t* c2, size_t c2_len, uint8_t* msg) {
    uint8_t x2y2[64];
    if (c2_len == 0 || !decryption_point(d, c1, x2y2)) {
        memset(msg, 0, c2_len);
        return false;
    }
    kdf(x2y2, sizeof x2y2, msg, c2_len);
    for (size_t i = 0; i < c2_len; ++i)
        msg[i] ^= c2[i];
    uint8_t u[kDigestLen];
    hash_c3(x2y2, msg, c2_len, u);
    OPENSSL_cleanse(x2y2, sizeof x2y2);
    const bool good = declassify(ct_is_zero(limb(CRYPTO_memcmp(u, c3, kDigestLen)))) != 0;
    if (!good)
        OPENSSL_cleanse(msg, c2_len);
    return good;
}

bool agreement_point(const uint8_t d[kScalarLen], const uint8_t r[kScalarLen],
                     const uint8_t* own_ephemeral, size_t own_ephemeral_len,
                     const uint8_t* peer_static, size_t peer_static_len,
                     const uint8_t* peer_ephemeral, size_t peer_ephemeral_len, uint8_t v[64]) {
    affine_point ra, pb, rb;
    if (!decode(ra, own_ephemeral, own_ephemeral_len) ||
        !decode(pb, peer_static, peer_static_len) ||
        !decode(rb, peer_ephemeral, peer_ephemeral_len))
        return false;
    // t = h (d + x̄1 r) mod n, h = 1.
    const sc t = add(to_mont<order>(u256_from_be(d)),
                     mul(to_mont<order>(reduced_x(ra.x)), to_mont<order>(u256_from_be(r))));
    // P_B + [x̄2]R_B is public.
    jacobian_point q;
    point_mul_public(q, rb, reduced_x(rb.x));
    point_add_public(q, q, to_jacobian(pb));
    affine_point qa;
    if (to_affine(qa, q))
        return false;
    jacobian_point vj;
    point_mul(vj, qa, from_mont(t));
    affine_point va;
    if (declassify(to_affine(va, vj)))
        return false;
    shared_bytes(va, v);
    return true;
}

}  // namespace gm::sm2
