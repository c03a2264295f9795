// The field and scalar arithmetic under the SM2 operations, against OpenSSL's
// numbers: products, squares, sums, differences and inverses modulo p and n,
// for random values and the values next to the moduli.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/rand.h>

#include <vector>

#include "gm/ossl_ptr.h"
#include "sm2/sm2_arith.h"

namespace {

using namespace gm::sm2;

BignumPtr to_bn(const u256& x) {
    uint8_t be[32];
    u256_to_be(x, be);
    return BignumPtr(BN_bin2bn(be, 32, nullptr));
}

u256 from_bn(const BIGNUM* bn) {
    uint8_t be[32];
    BN_bn2binpad(bn, be, 32);
    return u256_from_be(be);
}

u256 random_u256() {
    uint8_t be[32];
    RAND_bytes(be, sizeof be);
    return u256_from_be(be);
}

// Values below the modulus m: random ones, and 0, 1, 2, m - 2, m - 1.
std::vector<u256> values_below(const u256& m) {
    BignumPtr mb = to_bn(m);
    std::vector<u256> out;
    for (unsigned long small : {0ul, 1ul, 2ul})
        out.push_back(u256{{small, 0, 0, 0}});
    for (unsigned long below : {1ul, 2ul}) {
        BignumPtr v(BN_dup(mb.get()));
        BN_sub_word(v.get(), below);
        out.push_back(from_bn(v.get()));
    }
    BnCtxPtr ctx(BN_CTX_new());
    for (int i = 0; i < 200; ++i) {
        BignumPtr v = to_bn(random_u256());
        BN_nnmod(v.get(), v.get(), mb.get(), ctx.get());
        out.push_back(from_bn(v.get()));
    }
    return out;
}

template <class M>
void check_against_openssl(const u256& modulus) {
    BnCtxPtr ctx(BN_CTX_new());
    BignumPtr m = to_bn(modulus), want(BN_new());
    const std::vector<u256> values = values_below(modulus);
    for (size_t i = 0; i < values.size(); ++i) {
        const u256& x = values[i];
        const u256& y = values[(i * 7 + 3) % values.size()];
        const residue<M> a = to_mont<M>(x), b = to_mont<M>(y);
        BignumPtr xb = to_bn(x), yb = to_bn(y);
        ASSERT_TRUE(u256_eq(from_mont(a), x));
        BN_mod_mul(want.get(), xb.get(), yb.get(), m.get(), ctx.get());
        EXPECT_TRUE(u256_eq(from_mont(mul(a, b)), from_bn(want.get()))) << i;
        BN_mod_sqr(want.get(), xb.get(), m.get(), ctx.get());
        EXPECT_TRUE(u256_eq(from_mont(sqr(a)), from_bn(want.get()))) << i;
        BN_mod_add(want.get(), xb.get(), yb.get(), m.get(), ctx.get());
        EXPECT_TRUE(u256_eq(from_mont(add(a, b)), from_bn(want.get()))) << i;
        BN_mod_sub(want.get(), xb.get(), yb.get(), m.get(), ctx.get());
        EXPECT_TRUE(u256_eq(from_mont(sub(a, b)), from_bn(want.get()))) << i;
        if (!BN_is_zero(xb.get())) {
            BN_mod_inverse(want.get(), xb.get(), m.get(), ctx.get());
            EXPECT_TRUE(u256_eq(from_mont(inverse(a)), from_bn(want.get()))) << i;
        } else {
            EXPECT_TRUE(is_zero(inverse(a)));
        }
    }
    // Any 256-bit value goes in reduced.
    const u256 all_ones = {{~0ull, ~0ull, ~0ull, ~0ull}};
    BignumPtr ones = to_bn(all_ones);
    BN_nnmod(want.get(), ones.get(), m.get(), ctx.get());
    EXPECT_TRUE(u256_eq(from_mont(to_mont<M>(all_ones)), from_bn(want.get())));
}

TEST(Sm2Arithmetic, FieldMatchesOpenSsl) {
    check_against_openssl<field_modulus>(kP);
}

TEST(Sm2Arithmetic, ScalarsMatchOpenSsl) {
    check_against_openssl<order_modulus>(kN);
}

TEST(Sm2Arithmetic, ConstantTimeHelpers) {
    EXPECT_EQ(ct_is_zero(0), ~limb(0));
    EXPECT_EQ(ct_is_zero(1), limb(0));
    EXPECT_EQ(ct_is_zero(limb(1) << 63), limb(0));
    const u256 p_minus_1 = {{kP.v[0] - 1, kP.v[1], kP.v[2], kP.v[3]}};
    EXPECT_EQ(u256_lt(p_minus_1, kP), ~limb(0));
    EXPECT_EQ(u256_lt(kP, kP), limb(0));
    EXPECT_EQ(u256_lt(kN, kP), ~limb(0));
}

}  // namespace
